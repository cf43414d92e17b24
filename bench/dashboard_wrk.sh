#!/usr/bin/env bash
# GET /devices for a signed-in browser against a 100-device registry (read and hashed on every
# request), with wrk on loopback and 16 connections; then the dashboard's resident memory, idle
# before the run and after it.
#   bench/dashboard_wrk.sh DASHBOARD_BINARY [SECONDS]
set -euo pipefail
dashboard="$(readlink -f "${1:?usage: dashboard_wrk.sh DASHBOARD_BINARY [SECONDS]}")"
seconds="${2:-10}"
work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 0700 "$work/state"
token="$(openssl rand -hex 32)"
{
  printf '{\n  "devices": ['
  for i in $(seq 1 100); do
    if [ "$i" -eq 100 ]; then t="$token"; else t="$(openssl rand -hex 32)"; fi
    hash="$(printf %s "$t" | sha256sum | cut -d' ' -f1)"
    [ "$i" -gt 1 ] && printf ','
    printf '\n    {"id": "%s", "hash": "%s", "agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0 Safari/537.36", "created": "2026-03-09T12:00:00Z"}' \
      "$(openssl rand -hex 8)" "$hash"
  done
  printf '\n  ]\n}'
} > "$work/state/devices.json"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$dashboard" -listen "127.0.0.1:$port" -state "$work/state" -handoff "$work/handoff.json" \
  2>"$work/log" & pid=$!
for _ in $(seq 1 50); do
  curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
  sleep 0.1
done
sleep 2
echo "idle: $(grep VmRSS /proc/$pid/status)"
status="$(curl -s -o /dev/null -w '%{http_code}' -b "pelmor_session=$token" "http://127.0.0.1:$port/devices")"
[ "$status" = 200 ] || { echo "GET /devices answered $status" >&2; exit 1; }
wrk -t 4 -c 16 -d "${seconds}s" --latency -H "Cookie: pelmor_session=$token" \
  "http://127.0.0.1:$port/devices"
echo "after the run: $(grep VmRSS /proc/$pid/status)"
