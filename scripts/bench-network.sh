#!/usr/bin/env bash
# Timing of the host's network link, in a network namespace of its own (deleted on exit):
#   - frame-to-token latency through the managed network (NetProbe "echo": a frame from
#     the TAP's kernel side until its answer is back), median and 99th percentile, on the
#     virtual and on the real clock;
#   - the kernel's ping round trip to NetProbe "serve" and, as the baseline, to a minimal
#     Python responder on the same TAP;
#   - the IPv4 driver (Quellor under NetProbe "ip4-static", real clock), median of 5 runs:
#     echo replies per second with the kernel pinging each millisecond (loss and round
#     trip beside), and 64 KiB echo datagrams reassembled (and sent back in fragments)
#     per second.
# Needs root, the host build (./scripts/build.sh host) and the packages of setup.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
host="$root/build/host"
zorn="$host/HostPkg/Program/zorn-host"
probe="$host/ZornPkg/TestImages/NetProbe/NetProbe.so"
quellor="$host/NetworkPkg/Quellor/Quellor.so"
peers="$root/HostPkg/Network/Test/Peers"
python=/usr/bin/python3
count="${COUNT:-500}"
[ -x "$zorn" ] && [ -f "$probe" ] || { echo "build the host flavour first (./scripts/build.sh host)" >&2; exit 1; }

ns="zt-$$-900"
work="$(mktemp -d /tmp/zorn-bench-net-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'
in_ns ip link set lo up
in_ns ip tuntap add dev zt0 mode tap
in_ns ip addr add 192.0.2.1/24 dev zt0
in_ns ip link set zt0 up

wait_for() {  # FILE TEXT
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

latency() {  # CLOCK
  ip netns exec "$ns" "$python" "$peers/latency.py" zt0 02:00:00:00:00:01 "$count" > "$work/latency" 2>&1 &
  local peer=$!
  pids+=("$peer")
  wait_for "$work/latency" listening
  ip netns exec "$ns" "$zorn" --clock "$1" --net tap=zt0 --load-options echo "$probe" > /dev/null 2>&1 &
  local run=$!
  pids+=("$run")
  wait "$peer" || true
  wait "$run" || true
  echo "frame-to-token, $1 clock: $(grep -E 'median|lost|no ready' "$work/latency" | tail -1)"
}

ping_rtt() {  # LABEL
  in_ns ping -c 200 -i 0.01 -q 192.0.2.2 | sed -n 's|^rtt min/avg/max/mdev = |'"$1"': min/avg/max/mdev |p'
}

ready_arp() {
  for _ in $(seq 100); do in_ns arping -c 1 -w 1 -I zt0 192.0.2.2 > /dev/null 2>&1 && return 0; done
  return 1
}

latency virtual
latency real

ip netns exec "$ns" "$zorn" --net tap=zt0 --load-options "serve 192.0.2.2 1000000 0" "$probe" > /dev/null 2>&1 &
serve=$!
pids+=("$serve")
ready_arp || { echo "NetProbe does not answer" >&2; exit 1; }
ping_rtt "kernel ping to NetProbe (ms)"
kill "$serve" 2>/dev/null || true; wait "$serve" 2>/dev/null || true

ip netns exec "$ns" "$python" "$peers/tap_responder.py" zt0 192.0.2.2 > "$work/responder" 2>&1 &
responder=$!
pids+=("$responder")
wait_for "$work/responder" listening || { cat "$work/responder" >&2; exit 1; }
ready_arp || { echo "the responder does not answer" >&2; exit 1; }
ping_rtt "kernel ping to the Python responder, baseline (ms)"

kill "$responder" 2>/dev/null || true; wait "$responder" 2>/dev/null || true
in_ns ip neigh flush dev zt0

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ip netns exec "$ns" "$zorn" --clock real --net tap=zt0 --var-file "$work/vars" --driver "$quellor" \
  --load-options "ip4-static 192.0.2.2 255.255.255.0 600" "$probe" > /dev/null 2>&1 &
driver=$!
pids+=("$driver")
ready_arp || { echo "the IPv4 driver does not answer" >&2; exit 1; }
: > "$work/rates"; : > "$work/big"
for run in 1 2 3 4 5; do
  out="$(in_ns ping -c 1000 -i 0.001 -q 192.0.2.2 || true)"
  received="$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<< "$out")"
  ms="$(sed -n 's/.*time \([0-9]*\)ms.*/\1/p' <<< "$out")"
  echo "$(( received * 1000 / (ms > 0 ? ms : 1) )) $(sed -n 's/.* \([0-9.]*%\) packet loss.*/\1/p' <<< "$out") $(sed -n 's|^rtt min/avg/max/mdev = \([^ ]*\).*|\1|p' <<< "$out")" >> "$work/rates"
  out="$(in_ns ping -f -c 100 -s 65000 -W 2 -q 192.0.2.2 || true)"
  received="$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<< "$out")"
  ms="$(sed -n 's/.*time \([0-9]*\)ms.*/\1/p' <<< "$out")"
  echo "$(( received * 1000 / (ms > 0 ? ms : 1) ))" >> "$work/big"
done
echo "IPv4 driver, kernel ping each ms: replies/s median $(cut -d' ' -f1 "$work/rates" | median); runs (replies/s loss rtt min/avg/max/mdev ms):"
sed 's/^/  /' "$work/rates"
echo "IPv4 driver, 64 KiB echo datagrams reassembled/s: median $(median < "$work/big") (runs: $(tr '\n' ' ' < "$work/big"))"
