#!/usr/bin/env bash
# Our native PipeWire route beside a peer EQ (EasyEffects), one after the other on one private
# PipeWire + WirePlumber + pipewire-pulse (scripts/start-pipewire), the same players for both:
# (i) added latency: one pw-record node with two ports linked by hand, left = the monitor of the
#     sink the player plays to (our tap, the peer's virtual sink), right = the output's monitor;
#     an impulse every 500 ms; the median onset difference (sample-accurate: both ports are read
#     in the same cycle);
# (ii) gaps: a 1 kHz sine recorded by the same probe; samples after the EQ that do not follow
#     from the two before them (a dropped, repeated or padded cycle), those of them the EQ made
#     (no break before it: the player's own glitches on a loaded machine count for neither),
#     and the longest run of exact silence after it;
# (iii) CPU of the EQ's process and of the PipeWire daemons (pipewire, pipewire-pulse,
#     wireplumber), in % of one core, for a 10 ms player, a 2 s player and silence.
#
#   bench/peer_compare.sh BUILD_DIR
#
# DURATION (default 30) is the seconds of each player's take and of the silence window.
# Skips (exit 0) with a message when something it needs is missing.
#
# On a 2-core virtual machine shared with other builds (load average 5-6), PipeWire 0.3.65,
# EasyEffects 7.0.0 with a flat ten-band equaliser, DURATION=30: ours adds 0.00 ms (the peer
# 5.33 ms, one cycle of 256); with the 10 ms player the route made 2 of the 18 breaks seen after
# it (the peer 144 of 224, and a run of 3,329 zeros), none with the 2 s player (the peer 6, and
# 2,048 zeros); CPU 3.0 % / 0.7 % / 0.1 % for 10 ms player / 2 s player / silence (the peer 6.4
# / 0.9 / 0.0), the daemons 7.2 / 1.2 / 0.0 % beside ours and 12.0 / 1.8 / 0.0 % beside the
# peer. Breaks of the player itself vary with the load from run to run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/peer_compare.sh BUILD_DIR}
duration=${DURATION:-30}
route=$build/bench/pipewire_route
for tool in pipewire wireplumber pipewire-pulse pw-record pw-link pacat parec sox python3 Xvfb; do
  command -v "$tool" >/dev/null 2>&1 || { echo "peer_compare: skipped: $tool is not installed"; exit 0; }
done
[ -x "$route" ] || { echo "peer_compare: skipped: $route not built (VORNEK_BUILD_BENCH=ON)"; exit 0; }
have_peer=1
command -v easyeffects >/dev/null 2>&1 || { have_peer=; echo "peer_compare: easyeffects is not installed: ours only"; }

dir=$(mktemp -d /tmp/vornek-bench-peer.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$dir/pipewire.pid" ]; then
    # shellcheck disable=SC2046  # one pid per word
    kill $(cat "$dir/pipewire.pid") 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
eval "$(scripts/start-pipewire "$dir/pw" "$dir/pipewire.pid")"
export HOME=$dir/pw/home XDG_RUNTIME_DIR=$dir/pw/runtime XDG_CONFIG_HOME=$dir/pw/home/.config
export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/pw/runtime/bus
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -nolisten tcp >"$dir/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=:$n
speakers=vornek_test_speakers

# The signals: 60 s of 1 kHz at -20 dBFS, and an impulse train (one sample at 0.8 every 500 ms).
sox -q -n -t raw -r 48000 -e float -b 32 -c 2 "$dir/sine.raw" synth $((duration + 30)) sine 1000 vol 0.1
python3 - "$dir/impulses.raw" "$((duration + 30))" <<'PY'
import struct, sys
seconds = int(sys.argv[2])
frames = 48000 * seconds
data = bytearray(frames * 8)
for f in range(2400, frames, 24000):
    struct.pack_into('<ff', data, f * 8, 0.8, 0.8)
open(sys.argv[1], 'wb').write(data)
PY

# This run's daemons only: another private PipeWire (a test run's) may be up beside it.
daemon_pids() {
  local p out=
  for p in $(cat "$dir/pipewire.pid"); do
    case $(cat "/proc/$p/comm" 2>/dev/null) in
      pipewire | pipewire-pulse | wireplumber) out=$out${out:+,}$p ;;
    esac
  done
  echo "$out"
}
# CPU seconds (user + system) of a comma-separated pid list, from /proc.
cpu_ticks() {
  local total=0 p
  for p in ${1//,/ }; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
# Percent of one core used by the EQ and by the daemons over `seconds`.
measure_cpu() {
  local eq=$1 seconds=$2 daemons a1 d1 a2 d2 hz
  daemons=$(daemon_pids)
  hz=$(getconf CLK_TCK)
  a1=$(cpu_ticks "$eq")
  d1=$(cpu_ticks "$daemons")
  sleep "$seconds"
  a2=$(cpu_ticks "$eq")
  d2=$(cpu_ticks "$daemons")
  awk -v a=$((a2 - a1)) -v d=$((d2 - d1)) -v s="$seconds" -v hz="$hz" \
    'BEGIN { printf "%.1f %.1f", 100 * a / hz / s, 100 * d / hz / s }'
}

# Onset differences of the impulses between the two channels of a WAV file: median in ms.
latency_of() {
  python3 - "$1" <<'PY'
import struct, sys
raw = open(sys.argv[1], 'rb').read()
at = raw.find(b'data')
samples = struct.unpack('<%df' % ((len(raw) - at - 8) // 4), raw[at + 8:at + 8 + ((len(raw) - at - 8) // 4) * 4])
frames = len(samples) // 2
def onsets(ch):
    out = []
    for n in range(frames):
        if abs(samples[2 * n + ch]) > 0.4 and (not out or n - out[-1] > 12000):
            out.append(n)
    return out
before, after = onsets(0), onsets(1)
delays = []
for b in before:
    later = [a for a in after if a >= b]
    if later and later[0] - b < 24000:
        delays.append((later[0] - b) / 48.0)
delays.sort()
print('%.2f' % delays[len(delays) // 2] if delays else 'n/a')
PY
}

# A 1 kHz sine recorded by the probe (left before the EQ, right after it, LATENCY ms apart):
# samples after the EQ that do not follow from the two before them (x[n+1] = 2cos(w)x[n] -
# x[n-1]): all of them, and those with no such break before the EQ (made by the EQ, not by the
# player); and the longest run of exact zeros after the EQ.
gaps_of() {
  python3 - "$1" "$2" <<'PY'
import math, struct, sys
raw = open(sys.argv[1], 'rb').read()
at = raw.find(b'data')
count = (len(raw) - at - 8) // 8 * 2
samples = struct.unpack('<%df' % count, raw[at + 8:at + 8 + count * 4])
shift = int(round(float(sys.argv[2]) * 48)) if sys.argv[2] != 'n/a' else 0
before, after = samples[0::2][48000:], samples[1::2][48000:]  # past the linking
k = 2 * math.cos(2 * math.pi * 1000 / 48000)
def breaks(x):
    return {n for n in range(1, len(x) - 1) if abs(x[n + 1] - k * x[n] + x[n - 1]) > 0.01}
b, a = breaks(before), breaks(after)
own = [n for n in a if not any(m in b for m in range(n - shift - 2, n - shift + 3))]
run = longest = 0
for v in after:
    run = run + 1 if v == 0.0 else 0
    longest = max(longest, run)
print(len(a), len(own), longest)
PY
}

# The probe: one pw-record node, left = the monitor of SINK (before the EQ), right = the
# output's monitor (after it), read in the same cycle.
probe_start() {
  pw-record --rate 48000 --channels 2 --format f32 \
    -P '{ node.name = vornek_bench_probe node.autoconnect = false }' "$2" &
  probe=$!
  for _ in $(seq 50); do pw-link -i | grep -q vornek_bench_probe:input_FL && break; sleep 0.1; done
  pw-link "$1:monitor_FL" vornek_bench_probe:input_FL
  pw-link "$speakers:monitor_FL" vornek_bench_probe:input_FR
}
probe_stop() {
  kill "$probe"
  wait "$probe" 2>/dev/null || true
}

# One EQ under the three loads; prints its table rows.
measure() {
  local name=$1 eq=$2 sink=$3 player take cpu
  # (i) latency with the 10 ms player.
  pacat --format=float32le --rate=48000 --channels=2 --latency-msec=10 \
    --property=application.name=BenchImpulses "$dir/impulses.raw" &
  player=$!
  sleep 2
  probe_start "$sink" "$dir/latency.wav"
  sleep 6
  probe_stop
  kill "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
  local latency
  latency=$(latency_of "$dir/latency.wav")
  for buffer in 10 2000; do
    pacat --format=float32le --rate=48000 --channels=2 --latency-msec="$buffer" \
      --property=application.name=BenchSine "$dir/sine.raw" &
    player=$!
    sleep 3
    probe_start "$sink" "$dir/take.wav"
    cpu=$(measure_cpu "$eq" "$duration")
    probe_stop
    kill "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
    read -r all own zeros < <(gaps_of "$dir/take.wav" "$latency")
    printf '%-12s %-14s %12s %14s %12s %9s %11s\n' "$name" "${buffer} ms player" \
      "$([ "$buffer" = 10 ] && echo "$latency" || echo -)" "$own/$all" "$zeros" $cpu
  done
  sleep 12  # past the peers' idle timeouts (ours: none; the session manager suspends at 5 s)
  cpu=$(measure_cpu "$eq" "$duration")
  printf '%-12s %-14s %12s %14s %12s %9s %11s\n' "$name" "silence" - - - $cpu
}

echo "peer_compare: ${duration} s per take, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %-14s %12s %14s %12s %9s %11s\n' EQ load "latency ms" "EQ's/all jumps" "zeros run" \
  "EQ CPU %" "daemons %"

"$route" >"$dir/route.log" 2>&1 &
route_pid=$!
pids+=("$route_pid")
for _ in $(seq 100); do grep -q '^running' "$dir/route.log" && break; sleep 0.1; done
grep -q '^running' "$dir/route.log" || { cat "$dir/route.log"; exit 1; }
tap=$(pw-cli ls Node | sed -n 's/.*node.name = "\(com.zentrolabs.eq.tap.[^"]*\)".*/\1/p' | head -1)
measure vornek "$route_pid" "$tap"
kill "$route_pid"
wait "$route_pid" 2>/dev/null || true

if [ -n "$have_peer" ]; then
  mkdir -p "$XDG_CONFIG_HOME/easyeffects/output"
  # A ten-band equaliser, like ours; the peer fills what the preset leaves out with defaults.
  python3 - "$XDG_CONFIG_HOME/easyeffects/output/vornek-peer.json" <<'PY'
import json, sys
bands = {"band%d" % i: {"frequency": f, "gain": 0.0, "mode": "RLC (BT)", "mute": False,
                        "q": 1.5, "slope": "x1", "solo": False, "type": "Bell"}
         for i, f in enumerate([32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000])}
eq = {"bypass": False, "input-gain": 0.0, "output-gain": 0.0, "mode": "IIR", "num-bands": 10,
      "split-channels": False, "left": bands, "right": bands}
json.dump({"output": {"blocklist": [], "plugins_order": ["equalizer#0"], "equalizer#0": eq}},
          open(sys.argv[1], "w"), indent=2)
PY
  easyeffects --gapplication-service >"$dir/easyeffects.log" 2>&1 &
  peer=$!
  pids+=("$peer")
  for _ in $(seq 100); do pw-cli ls Node | grep -q easyeffects_sink && break; sleep 0.1; done
  easyeffects -l vornek-peer >/dev/null 2>&1 || true
  pactl set-default-sink "$speakers"
  sleep 2
  measure easyeffects "$peer" easyeffects_sink
fi
echo "peer_compare: load average after $(cut -d' ' -f1-3 /proc/loadavg)"
