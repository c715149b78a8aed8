#!/usr/bin/env bash
# End-to-end throughput of velmorad: velmora-gen sends IPFIX over loopback to
# the daemon at rising rates, from 10,000 source addresses inside the customer
# prefixes (so every flow is keyed and counted in the detection windows, and
# the 10-second detection tick evaluates 10,000 keys during every step), and
# at full speed. The traffic is the generator's clients scenario (each source
# on its 8 usual peers, as ordinary traffic is) unless --scenario names
# another: mix sends every flow to a random address and port, the worst case
# for the windows (every flow a new counterpart and port for its key). Each step starts a fresh daemon and sends for --step seconds;
# after the generator ends, velmora_flows_total (scraped from the metrics) is
# read once it stops moving and compared with the records sent. A step is
# lossless when the daemon counted every record.
#
# The whole run is repeated for each receive-buffer setting (--rcvbuf; 0 keeps
# the kernel's default, a size sets listen_rcvbuf; as root the collector uses
# SO_RCVBUFFORCE, so net.core.rmem_max does not cap it).
#
# The generator and the daemon share the machine: on a small machine the
# figures measure both.
#
# A hanging policy service: --policy silent puts a service that accepts
# connections and never answers in place of the stand-in, and --scanners N
# adds N scanning sources (500 records/s each, from 10.0.255.1 upwards) whose
# scan-fanout commands then hang for their three attempts; intake must stay
# lossless, and the ticks that fall due meanwhile are skipped (column skipped).
# For example: --policy silent --scanners 4 --rates 1000000 --step 60
# --rcvbuf 4194304.
#
# Both axes: --attack switches the attack axis on, against a PostgreSQL server
# of its own (scripts/pg-cluster, in the run's temporary folder). The client
# traffic then goes to destinations inside the customer space (10.200.0.0/18),
# so each of its flows is counted twice, by source and by destination, and a
# flood of --flood-rate records/s (256 sources) on the protected asset
# 203.0.113.10 keeps the attack tracker, the attack commands and the hourly
# baseline writes busy. The server persists across the steps, so from the
# second step on the daemon resumes the open attack. For example: --attack
# --rates "1000000 1500000" --rcvbuf 4194304.
#
# A flood from spoofed sources: --flood-sources N sends the flood from N
# source addresses in 1.0.0.0/8 (each flow a new source port too), so the
# asset's key holds a new counterpart for nearly every flood record;
# --flood-scenario names the generator's scenario for the flood (flood by
# default; synflood is the usual spoofed attack, and the daemon's syn_flood
# detector is then on). For example: --attack --rates 500000 --flood-rate
# 200000 --flood-scenario synflood --flood-sources 3000000 --step 30.
#
# sFlow: --sflow sends every generator's traffic as sFlow v5 (velmora-gen
# -sflow: one flow sample per record) to the daemon's sflow_listen_addr
# instead of IPFIX; the columns are the same, records being samples.
#
#   bash bench/e2e_throughput.sh [--build-dir build] [--step 15] [--sflow]
#        [--rates "100000 250000 500000 ..."] [--rcvbuf "0 4194304"]
#        [--sources 10000] [--per-datagram 30] [--scenario clients]
#        [--policy answering|silent] [--scanners 0]
#        [--attack] [--flood-rate 500] [--flood-scenario flood]
#        [--flood-sources 0] [--max-keys 100000] [--full-speed 1]
#
# The detection windows' key bound: --max-keys sets decision.max_keys (for
# example --sources 1000000 --max-keys 1000000 --rates 1000000 --step 60
# --rcvbuf 4194304: a million active sources). --full-speed 0 leaves out the
# step at full speed that otherwise ends each receive-buffer setting.
#
# Columns: rcvbuf (bytes, 0 = default), target (records/s, max = as fast as
# possible), sent records, sent/s (the generator's rate), counted (the
# daemon's velmora_flows_total), lost (records sent but not counted), counted/s
# (counted over the generator's sending time), kernel drops (datagrams the
# socket dropped, from /proc/net/udp), cpu s (the daemon's user+system CPU
# seconds over the step, from /proc/<pid>/stat), cpu % (of one core), peak MiB
# (the daemon's peak resident memory; it includes the heap the daemon faults
# in at start for its windows, given back within seconds when unused), end
# MiB (its resident memory once the step's records are counted), skipped
# (velmora_ticks_skipped_total).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
step=15
rates="100000 250000 500000 750000 1000000 1250000 1500000 2000000"
rcvbufs="0 4194304"
sources=10000
per_datagram=30
scenario=clients
policy=answering
scanners=0
attack=0
flood_rate=500
flood_scenario=flood
flood_sources=0
max_keys=100000
full_speed=1
sflow=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --step) step=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --rcvbuf) rcvbufs=$2; shift 2 ;;
    --sources) sources=$2; shift 2 ;;
    --per-datagram) per_datagram=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --policy) policy=$2; shift 2 ;;
    --scanners) scanners=$2; shift 2 ;;
    --attack) attack=1; shift ;;
    --sflow) sflow=1; shift ;;
    --flood-rate) flood_rate=$2; shift 2 ;;
    --flood-scenario) flood_scenario=$2; shift 2 ;;
    --flood-sources) flood_sources=$2; shift 2 ;;
    --max-keys) max_keys=$2; shift 2 ;;
    --full-speed) full_speed=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "e2e_throughput: unknown option $1" >&2; exit 2 ;;
  esac
done

velmorad=$build_dir/velmorad
gen=$build_dir/velmora-gen
standin=$build_dir/velmora-policy-standin
for p in "$velmorad" "$gen" "$standin"; do
  [ -x "$p" ] || { echo "e2e_throughput: $p is missing (cmake --build --preset default)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX")
standin_pid=""
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$standin_pid" ] && kill -TERM "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Both axes: a PostgreSQL server for the attack store, and the flows'
# destinations inside the customer space.
dst=192.0.2.0/24
attack_yaml=""
if [ "$attack" = 1 ]; then
  pg_dir=$work/pg
  chmod 755 "$work"  # the server may run as another user (as root: postgres)
  dsn=$(scripts/pg-cluster start "$pg_dir")
  trap 'scripts/pg-cluster destroy "$pg_dir" >/dev/null 2>&1 || true; cleanup' EXIT
  dst=10.200.0.0/18
  attack_yaml="attack:
  window: 60s
  mode: advise
  volumetric: {floor_mbps: 1000, floor_kpps: 100000}
  syn_flood: {tiny_flows_threshold: 10000, floor_kpps: 50}
assets:
  - name: web
    class: hosting
    prefixes: [203.0.113.0/26]
database:
  dsn: \"$dsn\""
fi

free_port() {  # free_port udp|tcp
  python3 -c 'import socket,sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

# A policy service, in case a detector fires (none is expected with this
# traffic unless scanners are added), or one that never answers.
policy_port=$(free_port tcp)
: >"$work/commands.jsonl"
case "$policy" in
  answering)
    "$standin" -listen "127.0.0.1:$policy_port" -token bench >"$work/commands.jsonl" 2>"$work/standin.log" & ;;
  silent)
    python3 -c 'import socket,sys,time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64); held = []
while True: held.append(s.accept()[0])' "$policy_port" & ;;
  *) echo "e2e_throughput: --policy is answering or silent" >&2; exit 2 ;;
esac
standin_pid=$!

clk_tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
metric_sum() {  # metric_sum addr name: the metric summed over its series, or -1 when the scrape fails
  local text
  text=$(curl -fs --max-time 2 "http://$1/" 2>/dev/null) || { echo -1; return; }
  awk -v re="^$2[{ ]" 'BEGIN { n = 0 } $0 ~ re { n += $NF } END { printf "%d\n", n }' <<<"$text"
}
flows_total() { metric_sum "$1" velmora_flows_total; }
kernel_drops() {  # drops of the UDP socket bound to 127.0.0.1:port
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v a="$hex" '$2 == a { print $NF; found = 1 } END { if (!found) print 0 }' /proc/net/udp
}
summary_field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }

run_step() {  # run_step rcvbuf rate  -> one table row
  local rcvbuf=$1 rate=$2 udp metrics sflow_yaml="" fmt=()
  udp=$(free_port udp)
  if [ "$sflow" = 1 ]; then
    # The generators send sFlow to a port of its own; the IPFIX port stays idle.
    local sflow_port
    sflow_port=$(free_port udp)
    sflow_yaml="sflow_listen_addr: \"127.0.0.1:$sflow_port\""
    fmt=(-sflow -target "127.0.0.1:$sflow_port")
  else
    fmt=(-target "127.0.0.1:$udp")
  fi
  metrics=127.0.0.1:$(free_port tcp)
  cat >"$work/velmorad.yaml" <<EOF
instance: bench
listen_addr: "127.0.0.1:$udp"
$sflow_yaml
listen_rcvbuf: $rcvbuf
metrics_addr: "$metrics"
senders:
  - {ip: 127.0.0.1, name: bench-router}
enactor: {url: "http://127.0.0.1:$policy_port", token: bench}
grouping:
  customer_prefixes: [10.0.0.0/8]
detectors:
  smtp: {ports: [25, 465, 587], distinct_dst_threshold: 50, group_distinct_dst_threshold: 200}
  scan: {distinct_dst_threshold: 500, group_distinct_dst_threshold: 2000}
  bruteforce: {auth_ports: [22, 23, 3389, 5900], distinct_dst_threshold: 40, group_distinct_dst_threshold: 150}
decision:
  window: 5m
  max_keys: $max_keys
  scan-fanout: {mode: advise, service: internet, cooldown: 30m}
  smtp-fanout: {mode: enforce, service: smtp, cooldown: 1h}
  bruteforce-fanout: {mode: advise, service: internet, cooldown: 30m}
$attack_yaml
EOF
  "$velmorad" -config "$work/velmorad.yaml" 2>"$work/velmorad.log" &
  daemon_pid=$!
  local i
  for i in $(seq 1 100); do
    [ "$(flows_total "$metrics")" -ge 0 ] && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/velmorad.log" >&2; exit 1; }
    sleep 0.1
  done

  local gen_rate=$rate
  [ "$rate" = max ] && gen_rate=0
  local cpu0 cpu1 out sent sent_rate counted prev scan_pids=() scan_sent=0 flood_pid=""
  local flood_sent=0
  cpu0=$(cpu_ticks "$daemon_pid")
  for i in $(seq 1 "$scanners"); do
    "$gen" "${fmt[@]}" -scenario scan -src "10.0.255.$i" -dst 172.16.0.0/12 \
      -rate 500 -duration "${step}s" >"$work/scan$i.out" &
    scan_pids+=($!)
  done
  if [ "$attack" = 1 ]; then
    local flood_src=(-src 198.51.100.0/24)
    [ "$flood_sources" -gt 0 ] && flood_src=(-src 1.0.0.0/8 -sources "$flood_sources")
    "$gen" "${fmt[@]}" -scenario "$flood_scenario" "${flood_src[@]}" -dst 203.0.113.10 \
      -rate "$flood_rate" -duration "${step}s" >"$work/flood.out" &
    flood_pid=$!
  fi
  out=$("$gen" "${fmt[@]}" -scenario "$scenario" -src 10.0.0.0/8 -sources "$sources" \
    -dst "$dst" -rate "$gen_rate" -duration "${step}s" -per-datagram "$per_datagram")
  if [ -n "$flood_pid" ]; then
    wait "$flood_pid"
    flood_sent=$(summary_field "$(cat "$work/flood.out")" records)
  fi
  for i in "${!scan_pids[@]}"; do
    wait "${scan_pids[$i]}"
    scan_sent=$((scan_sent + $(summary_field "$(cat "$work/scan$((i + 1)).out")" records)))
  done
  sent=$(($(summary_field "$out" records) + scan_sent + flood_sent))
  # Wait until the daemon has worked off its socket buffer and queue: every
  # record counted, or the count still for 2 s (intake can stop for longer
  # than one look's interval while it takes a very large key's snapshot).
  prev=-2
  local still=0
  for i in $(seq 1 60); do
    counted=$(flows_total "$metrics")
    [ "$counted" -ge "$sent" ] && break
    if [ "$counted" = "$prev" ]; then
      still=$((still + 1))
      [ "$still" -ge 4 ] && break
    else
      still=0
    fi
    prev=$counted
    sleep 0.5
  done
  cpu1=$(cpu_ticks "$daemon_pid")
  local drops rss rss_end skipped
  drops=$(kernel_drops "${fmt[-1]##*:}")
  skipped=$(metric_sum "$metrics" velmora_ticks_skipped_total)
  rss=$(awk '/^VmHWM:/ { printf "%d", $2 / 1024 }' "/proc/$daemon_pid/status")
  rss_end=$(awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$daemon_pid/status")
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || { echo "velmorad exited with status $?" >&2; cat "$work/velmorad.log" >&2; }
  daemon_pid=""

  sent_rate=$(summary_field "$out" records_per_sec)
  awk -v rb="$rcvbuf" -v rate="$rate" -v sent="$sent" -v sr="$sent_rate" -v c="$counted" \
      -v d="$drops" -v t0="$cpu0" -v t1="$cpu1" -v hz="$clk_tck" -v step="$step" -v rss="$rss" \
      -v re="$rss_end" -v sk="$skipped" '
    BEGIN {
      cpu = (t1 - t0) / hz
      secs = sr > 0 ? sent / sr : step
      printf "| %8s | %8s | %10d | %9d | %10d | %9d | %9d | %7d | %6.1f | %5.0f | %8d | %7d | %7d |\n",
        rb, rate, sent, sr, c, sent - c, c / secs, d, cpu, 100 * cpu / secs, rss, re, sk
    }' | tee -a "$work/rows"
}

echo "# velmorad end-to-end throughput, $(date '+%Y-%m-%d %H:%M')"
echo "# $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# $scenario scenario, $sources sources in 10.0.0.0/8, destinations in $dst, $per_datagram records per datagram, $step s per step"
echo "# policy service: $policy; scanning sources: $scanners"
if [ "$attack" = 1 ]; then
  echo "# attack axis on (PostgreSQL store); $flood_scenario on asset web (203.0.113.10) at $flood_rate records/s from $([ "$flood_sources" -gt 0 ] && echo "$flood_sources spoofed sources" || echo "256 sources")"
fi
echo
echo "| rcvbuf   | target   | sent       | sent/s    | counted    | lost      | counted/s | k.drops | cpu s  | cpu % | peak MiB | end MiB | skipped |"
echo "|----------|----------|------------|-----------|------------|-----------|-----------|---------|--------|-------|----------|---------|---------|"
best=()
for rcvbuf in $rcvbufs; do
  top=none
  steps=$rates
  [ "$full_speed" = 0 ] || steps="$rates max"
  for rate in $steps; do
    run_step "$rcvbuf" "$rate"
    lost=$(tail -n 1 "$work/rows" | awk -F'|' '{ gsub(/ /, "", $7); print $7 }')
    if [ "$rate" != max ] && [ "$lost" -eq 0 ]; then top=$rate; fi
  done
  best+=("rcvbuf $rcvbuf: highest lossless target rate $top records/s")
done
echo
printf '%s\n' "${best[@]}"
commands=$(wc -l <"$work/commands.jsonl")
echo "commands sent to the policy service during the run: $commands"
if [ "$attack" = 1 ]; then
  echo "attacks stored: $(psql "$dsn" -X -At -c 'SELECT count(*) FROM attack'), baseline bins: $(psql "$dsn" -X -At -c 'SELECT count(*) FROM baseline_bin')"
fi
