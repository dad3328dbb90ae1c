#!/usr/bin/env bash
# Sets up, builds and runs morra in the foreground, out of the box.
# When REDIS_ADDR is unset and nothing answers on 127.0.0.1:6379, a private
# redis-server is started on a free loopback port (data in .run/redis) and
# stopped with the service. Unless set, the recording spool and the web
# application's html base point at .run/ instead of the system paths, and the
# management port listens on loopback only (QIR_ADDRESS=127.0.0.1).
# Arguments are passed to morra (for example -log morra.log).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" normal >/dev/null
state=$top/.run
mkdir -p "$state"
export RECORDING_BASE_DIR=${RECORDING_BASE_DIR:-$state/spool/monitor/}
export TELV_HTML_BASE_DIR=${TELV_HTML_BASE_DIR:-$state/html}
if [[ -z ${QIR_ADDRESS:-} && -z ${ZEQ_ADDRESS:-} ]]; then export QIR_ADDRESS=127.0.0.1; fi

redis_pid=""
cleanup() {
  [[ -n $redis_pid ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

if [[ -z ${REDIS_ADDR:-} ]] && ! (exec 3<>/dev/tcp/127.0.0.1/6379) 2>/dev/null; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$state/redis"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$state/redis" --save "" \
    --appendonly no --daemonize no >"$state/redis/redis.log" 2>&1 &
  redis_pid=$!
  for _ in $(seq 50); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  export REDIS_ADDR=127.0.0.1:$port
  echo "private redis-server on $REDIS_ADDR (log: $state/redis/redis.log)"
fi

"$top/build/cmd/morra" "$@" &
morra_pid=$!
trap 'kill -TERM $morra_pid 2>/dev/null' INT TERM
status=0
wait "$morra_pid" || status=$?
# A signal trapped above interrupts the first wait; wait for the real end.
while kill -0 "$morra_pid" 2>/dev/null; do wait "$morra_pid" || status=$?; done
exit $status
