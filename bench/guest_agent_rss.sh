#!/usr/bin/env bash
# Idle resident memory of `pelmor-guest-agent run --guest`: the agent serves a FIFO standing in
# for its control port, inside a private mount namespace (needs root), and its VmRSS is read
# after it has settled.
#   bench/guest_agent_rss.sh AGENT_BINARY
set -euo pipefail
agent="$(readlink -f "${1:?usage: guest_agent_rss.sh AGENT_BINARY}")"
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  dev="$(mktemp -d)"
  mkdir "$dev/virtio-ports" && mkfifo "$dev/virtio-ports/pelmor.control"
  touch "$dev/null" && mount --bind /dev/null "$dev/null"
  mount --bind "$dev" /dev
  "$1" run --guest 2>/dev/null & pid=$!
  sleep 2
  grep VmRSS "/proc/$pid/status"
  kill "$pid"; wait "$pid" || true
' rss "$agent"
