#!/usr/bin/env bash
# Load test: the HTTP channel's health endpoint beside nginx answering the
# same body, alternating the two servers over several rounds (wrk POST,
# keep-alive, 1/16/256 connections), then medians and paired ratios.
#   bench/http/run.sh BUILD_DIR [ROUNDS]
# Environment: DURATION (default 5s), LEVELS (default "1 16 256"),
# MODES (default keepalive), NGINX_WORKERS (default auto).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
shared=${MORRA_SHARED_BENCH:-/work/shared/bench}
export DURATION=${DURATION:-5s} LEVELS=${LEVELS:-1 16 256} MODES=${MODES:-keepalive}
workers=${NGINX_WORKERS:-auto}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 50); do
    (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  return 1
}

morra_port=$(free_port)
"$build/bench/http/http_health_server" "$morra_port" > "$work/morra.log" 2>&1 &
pids+=($!)
nginx_port=$(free_port)
mkdir -p "$work/nginx"
"$shared/nginx-peer.sh" "$nginx_port" "$work/nginx" "$workers" > "$work/nginx.log" 2>&1 &
pids+=($!)
wait_port "$morra_port"
wait_port "$nginx_port"

results="$work/results.txt"
for round in $(seq "$rounds"); do
  # Alternate which server goes first.
  if (( round % 2 )); then order="morra nginx"; else order="nginx morra"; fi
  for server in $order; do
    port=$morra_port; [[ $server == nginx ]] && port=$nginx_port
    TAG="round=$round server=$server" "$shared/mgmt.sh" "127.0.0.1:$port" /-/healthy 2>/dev/null \
      | tee -a "$results"
  done
done

python3 - "$results" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    kv = dict(re.findall(r'(\w+)=(\S+)', line))
    if 'rps' not in kv:
        continue
    rows.setdefault((kv['mode'], int(kv['conns'])), []).append(kv)
print()
print(f"{'mode':<10}{'conns':>6}{'morra rps':>12}{'nginx rps':>12}{'rps ratio':>11}"
      f"{'morra p99':>11}{'nginx p99':>11}{'p99 ratio':>11}")
for (mode, conns), kvs in sorted(rows.items()):
    by = {}
    for kv in kvs:
        by.setdefault(kv['round'], {})[kv['server']] = kv
    paired = [r for r in by.values() if 'morra' in r and 'nginx' in r]
    med = lambda s, k: statistics.median(float(r[s][k]) for r in paired)
    rps_ratio = statistics.median(float(r['morra']['rps']) / float(r['nginx']['rps']) for r in paired)
    p99_ratio = statistics.median(float(r['morra']['p99_ms']) / max(float(r['nginx']['p99_ms']), 1e-9)
                                  for r in paired)
    print(f"{mode:<10}{conns:>6}{med('morra','rps'):>12.0f}{med('nginx','rps'):>12.0f}"
          f"{rps_ratio:>11.2f}{med('morra','p99_ms'):>11.2f}{med('nginx','p99_ms'):>11.2f}"
          f"{p99_ratio:>11.2f}")
print("(medians over", len(paired), "paired rounds; ratios are medians of per-round morra/nginx)")
PY
