#!/usr/bin/env bash
# The metrics listener of velmorad under many idle, slow and half-finished
# connections. For each situation a fresh daemon is started, --connections
# clients (spread over distinct loopback addresses, --per-address each) open
# their connections and behave as the situation says, and while they are held
# a scraper on another address (127.0.0.2) reads /metrics --scrapes times. The
# table gives the daemon's open descriptors while they are held (its own few
# plus one per connection), the slowest and the median scrape, and the
# daemon's resident memory (VmRSS) with the connections held and before them.
#
# Situations:
#   none          no other clients (the baseline)
#   half-header   each client sends half a request line and waits
#   keep-alive    each client completes one scrape and keeps its connection
#   trickle       each client sends one header byte per second
#
#   bash bench/http_clients.sh [--build-dir build] [--connections 1000]
#        [--per-address 10] [--scrapes 5]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
connections=1000
per_address=10
scrapes=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --per-address) per_address=$2; shift 2 ;;
    --scrapes) scrapes=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "http_clients: unknown option $1" >&2; exit 2 ;;
  esac
done

velmorad=$build_dir/velmorad
[ -x "$velmorad" ] || { echo "http_clients: $velmorad is missing (cmake --build --preset default)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-http-bench.XXXXXX")
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # free_port udp|tcp
  python3 -c 'import socket,sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

# The client side: opens the connections, scrapes while they are held, and
# prints "daemon_fds max_ms median_ms rss_kib" (rss read from /proc/<pid>/status
# while the connections are held).
cat >"$work/driver.py" <<'PY'
import http.client, os, resource, socket, statistics, sys, threading, time

situation, addr, count, per_address, scrapes, pid = sys.argv[1:7]
count, per_address, scrapes = int(count), int(per_address), int(scrapes)
host, port = addr.rsplit(":", 1)
port = int(port)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def source(i):
    j = i // per_address
    return "127.1.%d.%d" % (j // 250, j % 250 + 1)

def rss_kib():
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def scrape_ms():
    t0 = time.monotonic()
    c = http.client.HTTPConnection(host, port, timeout=60, source_address=("127.0.0.2", 0))
    c.request("GET", "/metrics")
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 200:
        raise SystemExit("scrape answered %d" % r.status)
    return (time.monotonic() - t0) * 1000

socks = []
if situation != "none":
    for i in range(count):
        if situation == "keep-alive":
            c = http.client.HTTPConnection(host, port, timeout=10, source_address=(source(i), 0))
            c.request("GET", "/metrics")
            c.getresponse().read()
            socks.append(c.sock)
            continue
        s = socket.create_connection((host, port), timeout=10, source_address=(source(i), 0))
        s.sendall(b"GET /metrics HT" if situation == "half-header" else b"G")
        socks.append(s)

stop = threading.Event()
def trickle():
    header = b"ET /metrics HTTP/1.1\r\nHost: x\r\nX-Trickle: " + b"z" * 200
    for b in header:
        if stop.wait(1.0):
            return
        for s in socks:
            try:
                s.send(bytes([b]))
            except OSError:
                pass
t = threading.Thread(target=trickle, daemon=True)
if situation == "trickle":
    t.start()

# Scrape while every connection is still held (well inside the 5 s deadline).
times = [scrape_ms() for _ in range(scrapes)]
rss = rss_kib()
fds = len(os.listdir("/proc/%s/fd" % pid))
stop.set()
print(fds, "%.1f" % max(times), "%.1f" % statistics.median(times), rss)
for s in socks:
    s.close()
PY

echo "# velmorad metrics listener under many clients, $(date '+%Y-%m-%d %H:%M')"
echo "# $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg); $connections connections, $per_address per address; $scrapes scrapes from 127.0.0.2 while they are held"
echo
echo "| situation   | daemon fds  | slowest scrape ms | median scrape ms | rss MiB held | rss MiB before |"
echo "|-------------|-------------|-------------------|------------------|--------------|----------------|"
for situation in none half-header keep-alive trickle; do
  metrics_port=$(free_port tcp)
  cat >"$work/velmorad.yaml" <<YAML
instance: bench
listen_addr: "127.0.0.1:$(free_port udp)"
metrics_addr: "127.0.0.1:$metrics_port"
senders:
  - {ip: 127.0.0.1, name: bench-router}
enactor: {url: "http://127.0.0.1:9", token: bench}
grouping:
  customer_prefixes: [10.0.0.0/16]
YAML
  "$velmorad" -config "$work/velmorad.yaml" 2>"$work/velmorad.log" &
  daemon_pid=$!
  for _ in $(seq 1 100); do
    curl -fs --max-time 1 -o /dev/null "http://127.0.0.1:$metrics_port/metrics" && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/velmorad.log" >&2; exit 1; }
    sleep 0.1
  done
  before=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status")
  read -r fds slowest median rss < <(python3 "$work/driver.py" "$situation" "127.0.0.1:$metrics_port" \
    "$connections" "$per_address" "$scrapes" "$daemon_pid")
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || { echo "velmorad exited with status $?" >&2; cat "$work/velmorad.log" >&2; }
  daemon_pid=""
  awk -v s="$situation" -v h="$fds" -v x="$slowest" -v m="$median" -v r="$rss" -v b="$before" \
    'BEGIN { printf "| %-11s | %11d | %17s | %16s | %12.1f | %14.1f |\n", s, h, x, m, r / 1024, b / 1024 }'
done
