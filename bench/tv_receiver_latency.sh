#!/usr/bin/env bash
# The TV receiver's latency on a private PulseAudio server (scripts/start-pulse):
# (i) click-in to click-out: bench/tv_click_server feeds clicks into the processor from the
#     write callback of a low-latency reference stream that plays the same clicks on the left
#     channel of SINK; vornek-tv receives the PCM stream over loopback and plays it on SINK,
#     where the clicks come out on the right channel. The gap between the two in SINK's monitor
#     is what the TV path (pump, network, jitter buffer, playback stream) adds beyond the
#     reference stream's own latency, which is printed too: click in to click out is their sum.
# (ii) the receiver's own figure: each packet's arrival to its playback (jitter buffer plus
#     pa_stream_get_latency), as vornek-tv --json reports it every 2 s.
#
#   bench/tv_receiver_latency.sh BUILD_DIR [VORNEK_TV_OPTIONS...]
#
# Skips (exit 0) with a message when no PulseAudio server can be started.
#
# Measured on a loaded 2-core machine (PulseAudio 16, null sinks, loopback, defaults: 30 ms
# margin, 25 ms playback stream): (i) 48 and 59 ms median in two runs (min 33, max 61), with
# the reference stream at 3-6 ms: about 55-65 ms click in to click out; (ii) 65-68 ms median
# once settled (82 ms in the first two seconds while the start-up backlog is trimmed), no
# underruns, no skips.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/tv_receiver_latency.sh BUILD_DIR [VORNEK_TV_OPTIONS...]}
shift
server=$build/bench/tv_click_server
receiver=$build/tools/vornek-tv/vornek-tv
if [ ! -x "$server" ] || [ ! -x "$receiver" ]; then
  echo "tv_receiver_latency: skipped: $server or $receiver not built (VORNEK_BUILD_BENCH=ON)"
  exit 0
fi
if ! command -v pulseaudio >/dev/null 2>&1 || ! command -v parec >/dev/null 2>&1; then
  echo "tv_receiver_latency: skipped: pulseaudio or parec is not installed"
  exit 0
fi

dir=$(mktemp -d /tmp/vornek-bench-tv.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$dir/pulse.pid" ]; then kill "$(cat "$dir/pulse.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$dir" 2>/dev/null || true
}
trap cleanup EXIT
if ! env=$(scripts/start-pulse "$dir/server" "$dir/pulse.pid" 2>/dev/null); then
  echo "tv_receiver_latency: skipped: no PulseAudio server could be started"
  exit 0
fi
eval "$env"
sink=vornek_test_speakers
seconds=16

"$server" "$sink" "$seconds" >"$dir/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ports' "$dir/server.out" && break; sleep 0.1; done
read -r _ control pcm < <(grep '^ports' "$dir/server.out")
echo "server: control port $control, PCM port $pcm"

"$receiver" play --host 127.0.0.1 --port "$control" --pcm-port "$pcm" --sink "$sink" \
  --data-dir "$dir/data" --json --seconds $((seconds - 2)) "$@" >"$dir/receiver.out" 2>&1 &
pids+=($!)
# The null sink renders ahead for its first seconds, and the receiver trims its start-up
# backlog within its first second: record after both.
sleep 4
timeout 8 parec -d "$sink.monitor" --raw --format=float32le --rate=48000 --channels=2 \
  --latency-msec=5 >"$dir/monitor.raw" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true

python3 - "$dir/monitor.raw" <<'PY'
import array, statistics, sys
a = array.array('f')
with open(sys.argv[1], 'rb') as f:
    a.frombytes(f.read())
rate = 48000
def onsets(ch):
    peak = max((abs(a[i]) for i in range(ch, len(a), 2)), default=0)
    out = []
    if peak <= 0:
        return out
    for i in range(len(a) // 2):
        if abs(a[2 * i + ch]) >= 0.3 * peak and (not out or i - out[-1] > rate // 10):
            out.append(i)
    return out
ref, tv = onsets(0), onsets(1)
gaps = []
for r in ref:
    later = [t for t in tv if 0 <= t - r < rate // 4 * 3]
    if later:
        gaps.append((later[0] - r) * 1000 / rate)
if not gaps:
    print("(i) no clicks matched: the receiver played nothing?")
    sys.exit(1)
print("(i) TV path beyond the reference stream, clicks 250 ms apart for 8 s: "
      f"clicks {len(gaps)} median {statistics.median(gaps):.1f} ms "
      f"min {min(gaps):.1f} max {max(gaps):.1f}")
PY
echo "    reference stream's own latency: $(grep '^reference-ms' "$dir/server.out" | cut -d' ' -f2) ms"
echo "(ii) vornek-tv's arrival-to-playback reports (median/p95/max ms, buffer ms, underruns):"
grep '"type":"receiver"' "$dir/receiver.out" | python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    l = r["latencyMs"]
    print("    %.1f / %.1f / %.1f   buffer %.1f   underruns %d  skips %d  drift -%d/+%d" % (
        l["median"], l["p95"], l["max"], r["bufferMs"], r["underruns"], r["skips"],
        r["droppedFrames"], r["repeatedFrames"]))
'
