#!/usr/bin/env bash
# pelmor-reverse-proxy against nginx as a reverse proxy to the same upstream (our benchmark
# server answering a tiny body), plain HTTP and TLS with the same certificate, driven by wrk with
# the same connections and duration in rounds that alternate which goes first; then each proxy's
# memory with IDLE (5,000) idle keep-alive client connections, a hundred from each of as many
# loopback addresses as that takes, as many devices on a network would hold them (ours: resident
# growth; nginx: the growth of its workers' summed PSS), and per connection. Only ratios of one run
# mean anything on a shared machine.
#   [WRK_THREADS=n] [ROUNDS=n] [IDLE=n] bench/proxy_vs_nginx.sh [duration=10s] [connections=64]
# Needs nginx, wrk, openssl, curl and python3; builds release binaries under build/bench. Runs as
# root in a network namespace of its own, where a household link (eth1) exists: the proxy will not
# start without one to answer mDNS on, and its announcements stay inside.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${PELMOR_BENCH_NETNS:-}" ]]; then
  exec env PELMOR_BENCH_NETNS=1 unshare --net "$0" "$@"
fi
ip link set lo up
ip link add eth1 type veth peer name p-eth1
ip link set eth1 up
ip link set p-eth1 up
duration=${1:-10s}
connections=${2:-64}
rounds=${ROUNDS:-3}
idle=${IDLE:-5000}
# The descriptors the proxy's unit gives it (it caps its connections below them), or all this
# machine allows; nginx and the idle connections' holder live with the same. With fewer than
# 65536, IDLE may have to be smaller: the proxy takes a sixth of them per listener.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cores=$(nproc)
wrk_threads=${WRK_THREADS:-$(( cores / 4 > 0 ? cores / 4 : 1 ))}
for tool in nginx wrk openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/bench -j 6 pelmor_http_bench_server pelmor-reverse-proxy >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_up() {
  for _ in $(seq 200); do curl -fsk -H "Host: bench.example" "$1" >/dev/null 2>&1 && return; sleep 0.05; done
  echo "nothing answers at $1" >&2
  exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 1 -subj /CN=bench.example -addext subjectAltName=DNS:bench.example \
  2>/dev/null

build/bench/bench/pelmor_http_bench_server 127.0.0.1:0 "$cores" >"$work/upstream.addr" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/upstream.addr" ]] && break; sleep 0.05; done
upstream=$(cat "$work/upstream.addr")
upstream_port=${upstream##*:}

ours_http=$(free_port)
ours_tls=$(free_port)
cat >"$work/routes.json" <<JSON
{"apps":[{"name":"bench","hosts":["bench.example"],"address":"127.0.0.1","routes":[{"listen":"name","to":"http://:$upstream_port"}]}]}
JSON
build/bench/reverse-proxy/cmd/pelmor-reverse-proxy/pelmor-reverse-proxy \
  -http "127.0.0.1:$ours_http" -listen "127.0.0.1:$ours_tls" -routes "$work/routes.json" \
  -cert "$work/cert.pem" -key "$work/key.pem" -gate-key "$work/none" 2>"$work/ours.log" &
ours_pid=$!
pids+=($ours_pid)

nginx_http=$(free_port)
nginx_tls=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 1000000;
  upstream app { server $upstream; keepalive 256; }
  server {
    listen 127.0.0.1:$nginx_http;
    listen 127.0.0.1:$nginx_tls ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_master=$!
pids+=($nginx_master)

wait_up "http://127.0.0.1:$ours_http/"
wait_up "http://127.0.0.1:$nginx_http/"

run_wrk() {
  wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency -H "Host: bench.example" "$1" \
    >"$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

echo "wrk: $wrk_threads threads, $connections connections, $duration;" \
  "nginx: $cores workers; ours: $cores event-loop threads"
for scheme in http https; do
  if [[ $scheme == http ]]; then ours="http://127.0.0.1:$ours_http/"; theirs="http://127.0.0.1:$nginx_http/"
  else ours="https://127.0.0.1:$ours_tls/"; theirs="https://127.0.0.1:$nginx_tls/"; fi
  printf '%-6s %-6s %12s %10s %12s %10s %7s %6s\n' "$scheme" round nginx/s p99 pelmor/s p99 ratio load
  for round in $(seq "$rounds"); do
    if (( round % 2 )); then
      read -r nginx_rps nginx_p99 < <(run_wrk "$theirs")
      read -r ours_rps ours_p99 < <(run_wrk "$ours")
    else
      read -r ours_rps ours_p99 < <(run_wrk "$ours")
      read -r nginx_rps nginx_p99 < <(run_wrk "$theirs")
    fi
    ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
    printf '%-6s %-6s %12s %10s %12s %10s %7s %6s\n' "" "$round" "$nginx_rps" "$nginx_p99" \
      "$ours_rps" "$ours_p99" "$ratio" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done

# Memory with idle keep-alive client connections, each after one request, measured once all of
# them have their answer; the holder keeps them until it is ended.
hold() {
  rm -f "$work/held"
  python3 - "$1" "$idle" "$work/held" <<'PY' &
import socket, sys, time
port, count, held = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for i in range(count):
    device = i // 100
    s = socket.create_connection(("127.0.0.1", port),
                                 source_address=("127.0.%d.%d" % (device // 250, 1 + device % 250), 0))
    s.sendall(b"GET / HTTP/1.1\r\nHost: bench.example\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(4096)
open(held, "w").close()
time.sleep(600)
PY
  holder=$!
  for _ in $(seq 1200); do [[ -e "$work/held" ]] && break; sleep 0.1; done
  sleep 1
}
unhold() { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
nginx_pss_kb() {
  local total=0
  for pid in $(pgrep -P "$nginx_master"); do
    total=$(( total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup") ))
  done
  echo "$total"
}
before=$(rss_kb "$ours_pid")
hold "$ours_http"; after=$(rss_kb "$ours_pid"); unhold
echo "pelmor RSS: ${before} kB idle, ${after} kB with $idle idle keep-alive connections" \
  "($(( after - before )) kB more, $(( (after - before) * 1024 / idle )) bytes each)"
before=$(nginx_pss_kb)
hold "$nginx_http"; after=$(nginx_pss_kb); unhold
echo "nginx workers' PSS: ${before} kB idle, ${after} kB with $idle idle keep-alive connections" \
  "($(( after - before )) kB more, $(( (after - before) * 1024 / idle )) bytes each)"
