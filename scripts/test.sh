#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build with warnings as
# errors, then the AddressSanitizer+UBSan and ThreadSanitizer builds.
#   test.sh            all three
#   test.sh normal     only the normal build (also asan, tsan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
flavours=("$@")
((${#flavours[@]} == 0)) && flavours=(normal asan tsan)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for flavour in "${flavours[@]}"; do
  echo "=== $flavour build"
  dir=$("$top/scripts/build.sh" "$flavour" -DMORRA_WERROR=ON | tail -n 1)
  echo "=== $flavour tests"
  ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 300
done
