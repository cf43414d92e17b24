#!/usr/bin/env bash
# Our HTTP server against nginx on loopback, both answering a tiny fixed body, driven by wrk with
# the same connections and duration, in rounds that alternate which goes first; then the server's
# memory with idle keep-alive connections. On a shared machine only ratios of one round mean
# anything: it prints each round's ratio with the load average, and their median. BASELINE names
# another build of the benchmark server (an older commit's, say) to run in the same rounds, so
# that a change is judged by two ratios of one run.
#   [WRK_THREADS=n] [ROUNDS=n] [BASELINE=path] bench/http_vs_nginx.sh [duration=10s] [connections=256]
# Needs nginx, wrk and python3; builds the release benchmark server under build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10s}
connections=${2:-256}
rounds=${ROUNDS:-5}
cores=$(nproc)
# wrk shares the machine: give it a quarter of the cores, the servers one worker per core.
wrk_threads=${WRK_THREADS:-$(( cores / 4 > 0 ? cores / 4 : 1 ))}
for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/bench -j 4 pelmor_http_bench_server >/dev/null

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

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "ok"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

# Starts a benchmark server; its address lands in `address`.
start_server() {
  "$1" 127.0.0.1:0 "$cores" >"$work/$2.addr" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$work/$2.addr" ]] && break; sleep 0.05; done
  address=$(cat "$work/$2.addr")
}
start_server build/bench/bench/pelmor_http_bench_server ours
ours_addr=$address
ours_pid=${pids[-1]}
base_addr=
if [[ -n "${BASELINE:-}" ]]; then start_server "$BASELINE" baseline; base_addr=$address; fi
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null && break
  sleep 0.05
done

run_wrk() {
  wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency "$1" >"$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

source bench/wrk_rounds.sh
echo "wrk: $wrk_threads threads, $connections connections, $duration; servers: $cores workers"
contenders=(nginx pelmor)
declare -A url=([nginx]="http://127.0.0.1:$nginx_port/" [pelmor]="http://$ours_addr/")
if [[ -n "$base_addr" ]]; then contenders+=(baseline); url[baseline]="http://$base_addr/"; fi
wrk_rounds ""

# Resident memory with 1,000 idle keep-alive connections, each after one request.
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$ours_pid/status"; }
before=$(rss)
python3 - "$ours_addr" <<'PY' &
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
conns = []
for _ in range(1000):
    s = socket.create_connection((host, int(port)))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(4096)
print("open", flush=True)
time.sleep(5)
PY
holder=$!
sleep 3
after=$(rss)
wait "$holder" || true
echo "RSS: ${before} kB before, ${after} kB with 1000 idle keep-alive connections" \
  "($(( (after - before) )) kB more, $(( (after - before) * 1024 / 1000 )) bytes each)"
