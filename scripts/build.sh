#!/usr/bin/env bash
# Configures and builds one flavour of morra.
#   build.sh [normal|asan|tsan] [extra cmake args...]
# Build trees: build/ (normal), build-asan/, build-tsan/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
shift || true
case $flavour in
  normal) dir=$top/build; san="" ;;
  asan) dir=$top/build-asan; san=address ;;
  tsan) dir=$top/build-tsan; san=thread ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
bench=ON
[[ -n $san ]] && bench=OFF
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORRA_SANITIZE="$san" -DMORRA_BENCH=$bench "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
