#!/usr/bin/env bash
# pelmor-reverse-proxy against nginx as a reverse proxy to the same upstream (our benchmark
# server answering a tiny body), plain HTTP and TLS with the same certificate, driven by wrk with
# the same connections and duration in rounds that alternate which goes first; then each proxy's
# memory with IDLE (5,000) idle keep-alive client connections, each after one request, a hundred
# from each of as many loopback addresses as that takes, as many devices on a network would hold
# them: the growth of each one's resident memory (VmRSS; nginx's with one worker, whose memory
# is then all its connections'), in all and per connection. BASELINE names another build of the
# proxy (an older commit's, say) to run in the same rounds and the same memory check, so that a
# change is judged by ratios of one run. ROUNDS=0 measures the memory alone; PELMOR_BENCH_DEBUG=1
# prints the proxies' logs after each memory check. Only ratios of one run mean anything on a
# shared machine.
#   [WRK_THREADS=n] [ROUNDS=n] [IDLE=n] [BASELINE=path] bench/proxy_vs_nginx.sh [duration=10s]
#   [connections=64]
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
# 65536, IDLE may have to be smaller: the proxy holds at most a sixth of them per listener (with
# a connection to an app and one kept for reuse for each) and refuses the newest past that, so the
# idle check stays below it.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cap=$(( ($(ulimit -n) - 128) / 6 ))
if (( idle > cap - 16 )); then
  echo "descriptors allow $(ulimit -n): holding $(( cap - 16 )) idle connections, not $idle" >&2
  idle=$(( cap - 16 ))
fi
cores=$(nproc)
wrk_threads=${WRK_THREADS:-$(( cores / 4 > 0 ? cores / 4 : 1 ))}
for tool in nginx wrk openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/bench -j 4 pelmor_http_bench_server pelmor-reverse-proxy >/dev/null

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

cat >"$work/routes.json" <<JSON
{"apps":[{"name":"bench","hosts":["bench.example"],"address":"127.0.0.1","routes":[{"listen":"name","to":"http://:$upstream_port"}]}]}
JSON
# Starts a build of the proxy; its ports land in `plain_port` and `tls_port`.
start_proxy() {
  plain_port=$(free_port)
  tls_port=$(free_port)
  "$1" -http "127.0.0.1:$plain_port" -listen "127.0.0.1:$tls_port" -routes "$work/routes.json" \
    -cert "$work/cert.pem" -key "$work/key.pem" -gate-key "$work/none" 2>"$work/$2.log" &
  pids+=($!)
}
start_proxy build/bench/reverse-proxy/cmd/pelmor-reverse-proxy/pelmor-reverse-proxy ours
ours_pid=${pids[-1]}
ours_http=$plain_port
ours_tls=$tls_port
if [[ -n "${BASELINE:-}" ]]; then
  start_proxy "$BASELINE" baseline
  base_pid=${pids[-1]}
  base_http=$plain_port
  base_tls=$tls_port
fi

# Starts nginx with `$1` workers; its ports land in `plain_port` and `tls_port`.
start_nginx() {
  plain_port=$(free_port)
  tls_port=$(free_port)
  mkdir -p "$work/$2"
  cat >"$work/$2/nginx.conf" <<CONF
daemon off;
worker_processes $1;
pid $work/$2/nginx.pid;
error_log $work/$2/error.log;
# Each idle client and, while it is served, its upstream connection.
events { worker_connections $(( 2 * idle + 1024 )); }
worker_rlimit_nofile $(( 2 * idle + 2048 ));
http {
  access_log off;
  client_body_temp_path $work/$2/body;
  proxy_temp_path $work/$2/proxy;
  fastcgi_temp_path $work/$2/fastcgi;
  uwsgi_temp_path $work/$2/uwsgi;
  scgi_temp_path $work/$2/scgi;
  keepalive_requests 1000000;
  upstream app { server $upstream; keepalive 256; }
  server {
    listen 127.0.0.1:$plain_port;
    listen 127.0.0.1:$tls_port ssl;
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
  nginx -c "$work/$2/nginx.conf" -p "$work/$2" &
  pids+=($!)
}
start_nginx "$cores" nginx
nginx_http=$plain_port
nginx_tls=$tls_port
# For the memory: one worker holds every connection.
start_nginx 1 nginx1
nginx1_master=${pids[-1]}
nginx1_http=$plain_port

wait_up "http://127.0.0.1:$ours_http/"
wait_up "http://127.0.0.1:$nginx_http/"
wait_up "http://127.0.0.1:$nginx1_http/"
[[ -z "${BASELINE:-}" ]] || wait_up "http://127.0.0.1:$base_http/"

run_wrk() {
  wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency -H "Host: bench.example" "$1" \
    >"$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

source bench/wrk_rounds.sh
echo "wrk: $wrk_threads threads, $connections connections, $duration;" \
  "nginx: $cores workers; ours: $cores event-loop threads"
contenders=(nginx pelmor)
[[ -z "${BASELINE:-}" ]] || contenders+=(baseline)
declare -A url
for scheme in http https; do
  if [[ $scheme == http ]]; then
    url=([nginx]="http://127.0.0.1:$nginx_http/" [pelmor]="http://127.0.0.1:$ours_http/")
    [[ -z "${BASELINE:-}" ]] || url[baseline]="http://127.0.0.1:$base_http/"
  else
    url=([nginx]="https://127.0.0.1:$nginx_tls/" [pelmor]="https://127.0.0.1:$ours_tls/")
    [[ -z "${BASELINE:-}" ]] || url[baseline]="https://127.0.0.1:$base_tls/"
  fi
  wrk_rounds "$scheme"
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
# The growth of `$1`'s resident memory while the idle connections to port `$2` are held, in kB,
# lands in `grown`; a line names it `$3`.
held_growth() {
  local before after
  before=$(rss_kb "$1")
  hold "$2"
  after=$(rss_kb "$1")
  unhold
  [[ -z "${PELMOR_BENCH_DEBUG:-}" ]] || tail -5 "$work"/*.log >&2
  grown=$(( after - before ))
  echo "$3 VmRSS: ${before} kB idle, ${after} kB with $idle idle keep-alive connections" \
    "($grown kB more, $(( grown * 1024 / idle )) bytes each)"
}
per_nginx() { awk -v a="$1" -v b="$theirs" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }'; }
held_growth "$(pgrep -P "$nginx1_master")" "$nginx1_http" "nginx (one worker)"
theirs=$grown
held_growth "$ours_pid" "$ours_http" pelmor
echo "pelmor/nginx memory per idle connection: $(per_nginx "$grown")x"
if [[ -n "${BASELINE:-}" ]]; then
  held_growth "$base_pid" "$base_http" baseline
  echo "baseline/nginx memory per idle connection: $(per_nginx "$grown")x"
fi
