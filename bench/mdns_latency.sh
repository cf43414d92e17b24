#!/bin/sh
# The mDNS publisher as the proxy runs it, measured from another network namespace: query to
# answer for 1,000 legacy A queries (unicast, answered at once), multicast PTR queries (answered
# after their 20-120 ms spreading delay, one a second so that none meets the once-a-second limit),
# and a routes change to its first announcement. Run as root from the source tree after a build:
#   bench/mdns_latency.sh [build folder, default build/dev]
# It makes the namespaces pmdnsb-guest-<pid> and pmdnsb-lan-<pid> and removes them at the end.
set -eu
build=${1:-build/dev}
proxy=$(realpath "$build/reverse-proxy/cmd/pelmor-reverse-proxy/pelmor-reverse-proxy")
guest=pmdnsb-guest-$$
lan=pmdnsb-lan-$$
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  ip netns del "$guest" 2>/dev/null || true
  ip netns del "$lan" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$guest"
ip netns add "$lan"
ip -n "$lan" link add br0 type bridge
ip -n "$lan" addr add 192.168.77.10/24 dev br0
ip link add name eth1 netns "$guest" type veth peer name lan0 netns "$lan"
ip -n "$lan" link set lan0 master br0 up
ip -n "$lan" link set br0 up
ip -n "$guest" addr add 192.168.77.2/24 dev eth1
ip -n "$guest" addr add 192.168.77.50/24 dev eth1
ip -n "$guest" link set eth1 up
ip -n "$guest" link set lo up

mkdir "$work/run"
echo FLOCK_NAME=home >"$work/run/mdns.env"
echo VIP_ADDR=192.168.77.50/24 >"$work/run/vip.live"
routes() {
  printf '{"apps":[{"name":"mqtt","hosts":["pelmor-home.local"],"address":"10.88.0.2","announce":[{"name":"Broker %s","type":"_mqtt._tcp","port":1883}]}]}' "$1" \
    >"$work/run/routes.json.tmp"
  mv "$work/run/routes.json.tmp" "$work/run/routes.json"
}
routes 1
# The proxy reads /run/pelmor: a private /run in a mount namespace of its own holds the files.
ip netns exec "$guest" unshare --mount --propagation private sh -c '
  mount -t tmpfs tmpfs /run && mkdir /run/pelmor && mount --bind "$1" /run/pelmor &&
  exec "$2" -http 127.0.0.1:8080 -listen 127.0.0.1:8443 -cert /nonexistent -key /nonexistent
' sh "$work/run" "$proxy" 2>"$work/proxy.log" &
pid=$!

cat >"$work/measure.py" <<'PY'
import os, socket, statistics, struct, sys, time
import dns.message
work = sys.argv[1]
def figures(what, samples):
    samples.sort()
    p = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
    print('%s: %d queries, min %.2f ms, p50 %.2f ms, p99 %.2f ms, max %.2f ms'
          % (what, len(samples), p(0), p(0.5), p(0.99), samples[-1] * 1000))
# Wait for the publisher.
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(1)
q = dns.message.make_query('pelmor.local', 'A').to_wire()
for _ in range(100):
    u.sendto(q, ('192.168.77.50', 5353))
    try:
        u.recv(9000)
        break
    except socket.timeout:
        pass
a = []
for i in range(1000):
    t = time.monotonic()
    u.sendto(q, ('192.168.77.50', 5353))
    u.recv(9000)
    a.append(time.monotonic() - t)
figures('A, legacy unicast', a)
m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
m.bind(('', 5353))
m.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton('224.0.0.251') + socket.inet_aton('192.168.77.10'))
m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('192.168.77.10'))
m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
m.settimeout(0.5)
def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            data = m.recv(9000)
        except socket.timeout:
            continue
        try:
            msg = dns.message.from_wire(data)
        except Exception:
            continue
        if msg.flags & 0x8000 and pred(msg):
            return time.monotonic()
    return None
has = lambda name: lambda msg: any(str(r.name) == name for r in msg.answer)
time.sleep(1.5)
ma, ptr = [], []
qa = dns.message.make_query('pelmor.local', 'A'); qa.id = 0
qp = dns.message.make_query('_mqtt._tcp.local', 'PTR'); qp.id = 0
for i in range(int(sys.argv[2])):
    t = time.monotonic()
    m.sendto(qa.to_wire(), ('224.0.0.251', 5353))
    got = wait_for(has('pelmor.local.'), 1)
    if got: ma.append(got - t)
    t = time.monotonic()
    m.sendto(qp.to_wire(), ('224.0.0.251', 5353))
    got = wait_for(has('_mqtt._tcp.local.'), 1)
    if got: ptr.append(got - t)
    time.sleep(max(0, 1.05 - (time.monotonic() - t)))
figures('A, multicast', ma)
figures('PTR, multicast', ptr)
changes = []
for i in range(int(sys.argv[3])):
    time.sleep(2.5)
    name = 'Broker %d._mqtt._tcp.local.' % (i + 2)
    t = time.monotonic()
    with open(work + '/run/routes.json.tmp', 'w') as f:
        f.write('{"apps":[{"name":"mqtt","hosts":["pelmor-home.local"],"address":"10.88.0.2",'
                '"announce":[{"name":"Broker %d","type":"_mqtt._tcp","port":1883}]}]}' % (i + 2))
    os.rename(work + '/run/routes.json.tmp', work + '/run/routes.json')
    got = wait_for(lambda msg: any(str(r.name) == name.replace(' ', '\\032') for r in msg.answer), 5)
    if got: changes.append(got - t)
figures('routes change to first announcement', changes)
PY
ip netns exec "$lan" /usr/bin/python3 "$work/measure.py" "$work" "${PTR_QUERIES:-30}" "${CHANGES:-10}"
