#!/usr/bin/env bash
# The network seam's questions (Member, DefaultRoute, Exists, Read) against one `ip -j link show`
# spawn, in a namespace of 20 links: loopback, nine veth pairs and "Pelmor bridge" over eth0
# carrying the default route, its gateway in the neighbour table. Needs root and ip; builds the release benchmark under
# build/bench. Only the ratios within one run mean anything on a shared machine.
#   bench/nic_bench.sh [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/bench pelmor_nic_bench >/dev/null

ns=pnic-bench-$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
run() { ip -n "$ns" "$@"; }
for i in $(seq 0 8); do
  run link add "eth$i" type veth peer name "peer$i"
  run link set "eth$i" up
  run link set "peer$i" up
done
run link add pelmorbridge type bridge
run link set pelmorbridge alias "Pelmor bridge"
run link set eth0 master pelmorbridge
run link set pelmorbridge up
run addr add 192.168.60.20/24 dev pelmorbridge
run route add default via 192.168.60.1 dev pelmorbridge
run neigh replace 192.168.60.1 lladdr 02:00:00:00:60:01 dev pelmorbridge nud permanent
echo "links: $(run -o link show | wc -l)"
ip netns exec "$ns" build/bench/bench/pelmor_nic_bench "$@"
