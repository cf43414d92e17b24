#!/bin/sh
# The mDNS publisher as the proxy runs it beside avahi-daemon, both measured in the same run from
# another network namespace on the same bridge, with the same queries and the same change:
# query to answer for 1,000 legacy A queries (unicast, answered at once); multicast A and PTR
# queries one a second, each answered (PTR after its 20-120 ms spreading delay) although the
# once-a-second limit of a record is near; and a service change (ours: the routes table; avahi:
# its services folder) to its first announcement. For ours also the time from the 2-second pass
# that took the change (seen as its open of mdns.env) to the announcement, and how many passes
# went by without announcing it. Run as root from the source tree after a build:
#   bench/mdns_latency.sh [build folder, default build/dev]
# PTR_QUERIES (30) and CHANGES (10) set the counts. It makes the namespaces pmdnsb-guest-<pid>,
# pmdnsb-avahi-<pid> and pmdnsb-lan-<pid> and removes them at the end.
set -eu
build=${1:-build/dev}
proxy=$(realpath "$build/reverse-proxy/cmd/pelmor-reverse-proxy/pelmor-reverse-proxy")
guest=pmdnsb-guest-$$
avahi=pmdnsb-avahi-$$
lan=pmdnsb-lan-$$
work=$(mktemp -d)
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  for ns in "$guest" "$avahi" "$lan"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$guest"
ip netns add "$avahi"
ip netns add "$lan"
ip -n "$lan" link add br0 type bridge
ip -n "$lan" addr add 192.168.77.10/24 dev br0
ip -n "$lan" link set br0 up
ip -n "$lan" link set lo up
# Each responder on a link of its own into lan's bridge, named as the guest's household link.
link() { # namespace, lan's end, addresses...
  ns=$1 peer=$2
  shift 2
  ip link add name eth1 netns "$ns" type veth peer name "$peer" netns "$lan"
  ip -n "$lan" link set "$peer" master br0 up
  for a in "$@"; do ip -n "$ns" addr add "$a/24" dev eth1; done
  ip -n "$ns" link set eth1 up
  ip -n "$ns" link set lo up
}
link "$guest" lan0 192.168.77.2 192.168.77.50
link "$avahi" lan1 192.168.77.3

mkdir "$work/run" "$work/services"
echo FLOCK_NAME=home >"$work/run/mdns.env"
echo VIP_ADDR=192.168.77.50/24 >"$work/run/vip.live"
# Both sides' service, by the same number: ours in the routes table, avahi's as a static
# service (a file renamed into the folder it watches).
services() {
  printf '{"apps":[{"name":"mqtt","hosts":["pelmor-home.local"],"address":"10.88.0.2","announce":[{"name":"Broker %s","type":"_mqtt._tcp","port":1883}]}]}' "$1" \
    >"$work/run/routes.json.tmp"
  mv "$work/run/routes.json.tmp" "$work/run/routes.json"
  printf '<?xml version="1.0" standalone="no"?><service-group><name>Avahi broker %s</name><service><type>_mqtt._tcp</type><port>1883</port></service></service-group>\n' "$1" \
    >"$work/broker.service.tmp"
  mv "$work/broker.service.tmp" "$work/services/broker.service"
}
services 1
cat >"$work/avahi.conf" <<'EOF'
[server]
host-name=avahibench
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth1
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
# The proxy reads /run/pelmor, avahi its services folder and /run/avahi-daemon: private mount
# namespaces of their own hold the files.
ip netns exec "$guest" unshare --mount --propagation private sh -c '
  mount -t tmpfs tmpfs /run && mkdir /run/pelmor && mount --bind "$1" /run/pelmor &&
  exec "$2" -http 127.0.0.1:8080 -listen 127.0.0.1:8443 -cert /nonexistent -key /nonexistent
' sh "$work/run" "$proxy" 2>"$work/proxy.log" &
pids="$pids $!"
ip netns exec "$avahi" unshare --mount --propagation private sh -c '
  mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
  mount --bind "$1/services" /etc/avahi/services &&
  exec avahi-daemon -f "$1/avahi.conf" --no-drop-root --no-chroot --no-rlimits
' sh "$work" 2>"$work/avahi.log" >&2 &
pids="$pids $!"

cat >"$work/measure.py" <<'PY'
import ctypes, os, random, socket, statistics, struct, sys, threading, time
import dns.message
work, ptr_queries, changes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
OURS, AVAHI = ('192.168.77.2', '192.168.77.50'), ('192.168.77.3',)
SIDES = (('ours', OURS), ('avahi', AVAHI))

def figures(what, samples):
    if not samples:
        print('%s: none' % what)
        return
    s = sorted(samples)
    p = lambda q: s[min(len(s) - 1, int(q * len(s)))] * 1000
    print('%s: %d, min %.2f ms, p50 %.2f ms, p99 %.2f ms, max %.2f ms'
          % (what, len(s), p(0), p(0.5), p(0.99), s[-1] * 1000))

def ratio(what, ours, avahi):
    if ours and avahi:
        print('%s: ours/avahi p50 %.2f, max %.2f' % (what, statistics.median(ours) /
              statistics.median(avahi), max(ours) / max(avahi)))

# The proxy's passes, each seen as its open of mdns.env.
libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20
ino = libc.inotify_init()
libc.inotify_add_watch(ino, (work + '/run/mdns.env').encode(), IN_OPEN)
passes = []
def watch():
    while True:
        data = os.read(ino, 4096)
        now = time.monotonic()
        passes.extend([now] * (len(data) // 16))
threading.Thread(target=watch, daemon=True).start()

# Every response heard on the bridge: (kernel arrival time, source, answer names).
m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
m.bind(('', 5353))
m.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton('224.0.0.251') + socket.inet_aton('192.168.77.10'))
m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('192.168.77.10'))
m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
SO_TIMESTAMPNS = 35
m.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
heard, lock = [], threading.Lock()
def listen():
    while True:
        data, anc, _, src = m.recvmsg(9000, 1024)
        t = time.monotonic()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack('qq', value[:16])
                t = sec + nsec / 1e9 - (time.time() - time.monotonic())
        try:
            msg = dns.message.from_wire(data)
        except Exception:
            continue
        if msg.flags & 0x8000:
            with lock:
                heard.append((t, src[0], {str(r.name) for r in msg.answer}))
threading.Thread(target=listen, daemon=True).start()

def answered(sources, name, start, end):
    with lock:
        return [t for t, src, names in heard if src in sources and name in names and start <= t < end]

# Legacy unicast, once both answer.
for side, sources in SIDES:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1)
    name = 'pelmor.local' if side == 'ours' else 'avahibench.local'
    q = dns.message.make_query(name, 'A').to_wire()
    for _ in range(100):
        u.sendto(q, (sources[0], 5353))
        try:
            u.recv(9000)
            break
        except socket.timeout:
            pass
    a = []
    for i in range(1000):
        t = time.monotonic()
        u.sendto(q, (sources[0], 5353))
        u.recv(9000)
        a.append(time.monotonic() - t)
    figures('%s: A, legacy unicast' % side, a)
time.sleep(1.5)

# Multicast trains, one query a second on a fixed schedule: A for each side's host name (two
# queries sent together), then PTR for the service type both publish.
def train(what, sends, expect, count):
    got = {side: [] for side, _ in SIDES}
    start = time.monotonic() + 0.1
    for i in range(count + 1):
        at = start + i
        time.sleep(max(0, at - time.monotonic()))
        if i == count:
            break
        for q in sends:
            m.sendto(q, ('224.0.0.251', 5353))
    time.sleep(0.5)
    for side, name in expect:
        sources = dict(SIDES)[side]
        for i in range(count):
            t = answered(sources, name, start + i, start + i + 1)
            if t:
                got[side].append(t[0] - (start + i))
    for side, _ in SIDES:
        figures('%s: %s, multicast, %d of %d answered' % (side, what, len(got[side]), count),
                got[side])
    ratio(what + ', multicast', got['ours'], got['avahi'])

def query(name, kind):
    q = dns.message.make_query(name, kind)
    q.id = 0
    return q.to_wire()
train('A', [query('pelmor.local', 'A'), query('avahibench.local', 'A')],
      [('ours', 'pelmor.local.'), ('avahi', 'avahibench.local.')], ptr_queries)
train('PTR', [query('_mqtt._tcp.local', 'PTR')],
      [('ours', '_mqtt._tcp.local.'), ('avahi', '_mqtt._tcp.local.')], ptr_queries)

# Changes: both sides' service renamed at once.
change = {side: [] for side, _ in SIDES}
from_pass, missed = [], 0
for i in range(changes):
    time.sleep(2.5 + random.random() * 2)
    n = i + 2
    names = {'ours': 'Broker\\032%d._mqtt._tcp.local.' % n,
             'avahi': 'Avahi\\032broker\\032%d._mqtt._tcp.local.' % n}
    t = time.monotonic()
    with open(work + '/run/routes.json.tmp', 'w') as f:
        f.write('{"apps":[{"name":"mqtt","hosts":["pelmor-home.local"],"address":"10.88.0.2",'
                '"announce":[{"name":"Broker %d","type":"_mqtt._tcp","port":1883}]}]}' % n)
    os.rename(work + '/run/routes.json.tmp', work + '/run/routes.json')
    with open(work + '/broker.service.tmp', 'w') as f:
        f.write('<?xml version="1.0" standalone="no"?><service-group><name>Avahi broker %d</name>'
                '<service><type>_mqtt._tcp</type><port>1883</port></service></service-group>\n' % n)
    os.rename(work + '/broker.service.tmp', work + '/services/broker.service')
    end = t + 6
    first = {}
    while time.monotonic() < end and len(first) < 2:
        for side, sources in SIDES:
            if side not in first:
                got = answered(sources, names[side], t, end)
                if got:
                    first[side] = got[0]
        time.sleep(0.02)
    for side in first:
        change[side].append(first[side] - t)
    if 'ours' in first:
        took = [p for p in passes if p <= first['ours']]
        if took:
            from_pass.append(first['ours'] - took[-1])
            missed += sum(1 for p in took[:-1] if p > t)
for side, _ in SIDES:
    figures('%s: service change to first announcement, %d changes' % (side, changes), change[side])
ratio('service change to first announcement', change['ours'], change['avahi'])
figures('ours: the pass that took the change to its first announcement', from_pass)
print('ours: passes after a change that did not announce it: %d' % missed)
PY
ip netns exec "$lan" /usr/bin/python3 "$work/measure.py" "$work" "${PTR_QUERIES:-30}" "${CHANGES:-10}"
