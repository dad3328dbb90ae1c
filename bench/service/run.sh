#!/usr/bin/env bash
# Call-event service throughput and idle cost.
#
#   bench/service/run.sh BUILD_DIR [N] [IDLE_SECONDS]
#
# Starts a private redis-server, the notification sink and the service (the
# program BUILD_DIR/cmd/morra when built, else BUILD_DIR/bench/service/
# service_driver), fills N (20000) answered call records, and measures calls
# per second until the sink has received all N notifications, next to
# `redis-benchmark -c 1 -P 1 -t rpop` on the same server (one poller doing one
# round trip per element bounds the service). Then the service's CPU seconds
# per 10,000 calls, and its CPU time and resident memory over IDLE_SECONDS (60)
# idle seconds. Every wait is bounded; everything started is stopped on exit.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR [N] [IDLE_SECONDS]}
n=${2:-20000}
idle=${3:-60}
build=$(cd "$build" && pwd)

if [[ -x $build/cmd/morra ]]; then
  service=("$build/cmd/morra")
else
  service=("$build/bench/service/service_driver")
fi
sink_bin=$build/bench/service/service_sink
for b in "${service[0]}" "$sink_bin"; do
  [[ -x $b ]] || { echo "missing $b: build service_driver and service_sink" >&2; exit 1; }
done

work=$(mktemp -d /tmp/morra-bench-service.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to $1 tenths of a second for the command to succeed.
wait_for() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Redis.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --daemonize no --loglevel warning >"$work/redis.log" 2>&1 &
pids+=($!)
wait_for 50 redis-cli -p "$redis_port" ping || { echo "redis did not start" >&2; exit 1; }

# The sink.
"$sink_bin" >"$work/sink.port" 2>"$work/sink.log" &
pids+=($!)
wait_for 50 test -s "$work/sink.port"
sink_port=$(head -1 "$work/sink.port")
sink_count() { curl -s --max-time 2 "http://127.0.0.1:$sink_port/count"; }

# The reference: one client, one request in flight, RPOP; measured before
# and after the service's run, and averaged (the machine may be shared).
rpop_bench() {
  redis-benchmark -p "$redis_port" -c 1 -P 1 -n "$n" -t rpop -q 2>/dev/null |
    tr '\r' '\n' | awk '/RPOP/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.]+$/) {print $i; exit}}'
}
rpop_before=$(rpop_bench)

# N answered calls: a detail record each and the id on the list.
awk -v n="$n" 'BEGIN {
  for (i = 1; i <= n; i++) {
    id = 1742371200 + i
    printf "SET call:cdr:detail:%d x-r%d-2-1-4-0-\r\n", id, i
    printf "LPUSH call:cdr:generated %d\r\n", id
  }
}' | redis-cli -p "$redis_port" --pipe >/dev/null
queued=$(redis-cli -p "$redis_port" llen call:cdr:generated)
[[ $queued == "$n" ]] || { echo "filled $queued of $n" >&2; exit 1; }

# The service, its debug log thrown away.
mkdir -p "$work/html" "$work/spool"
start_ns=$(date +%s%N)
# The program's management port on a free loopback port (ignored by the driver).
env QIR_ADDRESS=127.0.0.1 QIR_PORT="$(free_port)" REDIS_ADDR="127.0.0.1:$redis_port" TELV_DUSKA_ADDRESS="127.0.0.1:$sink_port" \
  TELV_HTML_BASE_DIR="$work/html" RECORDING_BASE_DIR="$work/spool" \
  "${service[@]}" >/dev/null 2>"$work/service.err" &
service_pid=$!
pids+=("$service_pid")

deadline=$((SECONDS + 300))
while :; do
  got=$(sink_count || echo 0)
  [[ $got -ge $n ]] && break
  if ((SECONDS > deadline)); then echo "only $got of $n notifications after 300 s" >&2; exit 1; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then cat "$work/service.err" >&2; exit 1; fi
  sleep 0.02
done
end_ns=$(date +%s%N)
busy_ticks=$(cpu_ticks "$service_pid")

rpop_after=$(rpop_bench)
rpop_rps=$(awk -v a="$rpop_before" -v b="$rpop_after" 'BEGIN {printf "%.0f", (a + b) / 2}')

elapsed=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
calls_rps=$(awk -v n="$n" -v e="$elapsed" 'BEGIN {printf "%.0f", n / e}')
ratio=$(awk -v a="$calls_rps" -v b="$rpop_rps" 'BEGIN {printf "%.2f", a / b}')
cpu_per_10k=$(awk -v t="$busy_ticks" -v hz="$ticks_per_second" -v n="$n" \
  'BEGIN {printf "%.2f", t / hz * 10000 / n}')

# Idle cost: both lists empty now.
idle_start=$(cpu_ticks "$service_pid")
rss_start=$(rss_kb "$service_pid")
sleep "$idle"
idle_ticks=$(($(cpu_ticks "$service_pid") - idle_start))
rss_end=$(rss_kb "$service_pid")
idle_cpu=$(awk -v t="$idle_ticks" -v hz="$ticks_per_second" 'BEGIN {printf "%.2f", t / hz}')
idle_pct=$(awk -v t="$idle_ticks" -v hz="$ticks_per_second" -v s="$idle" \
  'BEGIN {printf "%.3f", t / hz / s * 100}')

echo "service:            ${service[0]##*/} ($(nproc) processors available)"
echo "calls:              $n in ${elapsed} s = ${calls_rps} calls/s"
echo "redis-benchmark:    RPOP -c 1 -P 1 = ${rpop_rps} requests/s (before ${rpop_before}, after ${rpop_after})"
echo "ratio:              ${ratio} of the one-poller RPOP bound"
echo "cpu per 10k calls:  ${cpu_per_10k} s"
echo "idle ${idle} s:         cpu ${idle_cpu} s (${idle_pct}%), rss ${rss_start} kB -> ${rss_end} kB"
