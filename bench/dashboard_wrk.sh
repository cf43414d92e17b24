#!/usr/bin/env bash
# GET /devices for a signed-in browser against a 100-device registry, with wrk on loopback and 16
# connections; then the dashboard's resident memory, idle before the run and after it, and the
# files it opens or examines per request (strace over 200 requests; skipped without strace).
# Given more than one program (an older build beside a newer one), the programs take turns for
# ROUNDS rounds (default 3) on the same registry, and each one's median requests per second and
# p99 come last, so that only figures of the same run are compared.
#   bench/dashboard_wrk.sh DASHBOARD_BINARY [SECONDS [OTHER_BINARY...]]
set -euo pipefail
first="$(readlink -f "${1:?usage: dashboard_wrk.sh DASHBOARD_BINARY [SECONDS [OTHER_BINARY...]]}")"
seconds="${2:-10}"
programs=("$first")
for extra in "${@:3}"; do programs+=("$(readlink -f "$extra")"); done
rounds="${ROUNDS:-3}"
[ "${#programs[@]}" -gt 1 ] || rounds=1
work="$(mktemp -d)"
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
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

# One program's run: prints its lines and appends "requests-per-second p99-ms" to $work/figures-N.
measure() {
  local index="$1" dashboard="${programs[$1]}" port status out
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  "$dashboard" -listen "127.0.0.1:$port" -state "$work/state" -handoff "$work/handoff.json" \
    2>"$work/log" & pid=$!
  for _ in $(seq 1 50); do
    curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
    sleep 0.1
  done
  sleep 2
  echo "== $dashboard"
  echo "idle: $(grep VmRSS /proc/$pid/status)"
  status="$(curl -s -o /dev/null -w '%{http_code}' -b "pelmor_session=$token" "http://127.0.0.1:$port/devices")"
  [ "$status" = 200 ] || { echo "GET /devices answered $status" >&2; exit 1; }
  out="$(wrk -t 4 -c 16 -d "${seconds}s" --latency -H "Cookie: pelmor_session=$token" \
    "http://127.0.0.1:$port/devices")"
  echo "$out"
  echo "after the run: $(grep VmRSS /proc/$pid/status)"
  if command -v strace >/dev/null; then
    strace -f -qq -p "$pid" -e trace=openat,open,stat,newfstatat,statx,access -o "$work/probes" &
    local tracer=$!
    sleep 1
    for _ in $(seq 1 200); do
      curl -s -o /dev/null -b "pelmor_session=$token" "http://127.0.0.1:$port/devices"
    done
    sleep 0.5
    kill "$tracer"; wait "$tracer" 2>/dev/null || true
    echo "files opened or examined per request: $(awk 'END { printf "%.2f", NR / 200 }' "$work/probes")"
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=""
  awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    END { print rps, p99 }' <<<"$out" >> "$work/figures-$index"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for _ in $(seq 1 "$rounds"); do
  for index in "${!programs[@]}"; do measure "$index"; done
done
if [ "${#programs[@]}" -gt 1 ]; then
  echo "== medians over $rounds rounds (requests per second, p99 ms)"
  for index in "${!programs[@]}"; do
    printf '%s: %s req/s, p99 %s ms\n' "${programs[$index]}" \
      "$(cut -d' ' -f1 "$work/figures-$index" | median)" \
      "$(cut -d' ' -f2 "$work/figures-$index" | median)"
  done
fi
