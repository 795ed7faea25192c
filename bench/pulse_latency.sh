#!/usr/bin/env bash
# The system-wide route on a private PulseAudio server (scripts/start-pulse):
# (i) capture-to-output latency of the aggregate route: a foreign client plays clicks through
#     the route and, in step, on a "don't move" stream straight to the same sink; the gap
#     between the two in the sink's monitor is the latency the route adds (goal <= 20 ms);
# (ii) CPU of the route's process over 10 s while a 48 kHz stream plays through it (goal
#     <= 3 % of one core) and over 10 s while nothing plays.
#
#   bench/pulse_latency.sh BUILD_DIR [RECORD_FRAGMENT_MS PLAYBACK_TARGET_MS [FILL_MS [WAKE_MS]]]
#
# The optional figures try other stream sizes, fill targets and wake intervals than PulseHal's
# defaults. STARTS (default 1) route starts are measured for (i), each a fresh route, with the
# median of each start and the worst click of all; CPU_SECONDS (default 10) is each CPU window
# of (ii).
#
# Skips (exit 0) with a message when no PulseAudio server can be started.
#
# On a quiet 2-core virtual machine (PulseAudio 16, null sinks), STARTS=10 CPU_SECONDS=30,
# defaults (5 ms wake interval): median of the starts' medians 15.1 ms (10.7-24.0), CPU 2.6 %
# with the 10 ms player, 0.1 % in silence; with WAKE_MS 0 (a wake-up for every server message,
# about 1,100 a second instead of 200): 11.6 ms (11.0-31.2) and 3.1 %. The 2 s player costs
# 2.4-3.2 % either way. Figures move by a third from run to run on such a machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/pulse_latency.sh BUILD_DIR [RECORD_FRAGMENT_MS PLAYBACK_TARGET_MS [FILL_MS [WAKE_MS]]]}
shift
route_args=("$@")
route=$build/bench/pulse_route
probe=$build/bench/pulse_latency_probe
if [ ! -x "$route" ] || [ ! -x "$probe" ]; then
  echo "pulse_latency: skipped: $route or $probe not built (VORNEK_BUILD_BENCH=ON)"
  exit 0
fi
if ! command -v pulseaudio >/dev/null 2>&1; then
  echo "pulse_latency: skipped: pulseaudio is not installed"
  exit 0
fi

dir=$(mktemp -d /tmp/vornek-bench-pulse.XXXXXX)
route_pid=
cleanup() {
  if [ -n "$route_pid" ]; then kill "$route_pid" 2>/dev/null || true; wait "$route_pid" 2>/dev/null || true; fi
  if [ -f "$dir/pulse.pid" ]; then kill "$(cat "$dir/pulse.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$dir" 2>/dev/null || true
}
trap cleanup EXIT
if ! env=$(scripts/start-pulse "$dir/server" "$dir/pulse.pid" 2>/dev/null); then
  echo "pulse_latency: skipped: no PulseAudio server could be started"
  exit 0
fi
eval "$env"
sink=vornek_test_speakers

starts=${STARTS:-1}
cpu_seconds=${CPU_SECONDS:-10}
start_route() {
  "$route" "${route_args[@]}" >"$dir/route.out" 2>&1 &
  route_pid=$!
  for _ in $(seq 100); do
    grep -q '^running\|^failed' "$dir/route.out" && break
    sleep 0.1
  done
  if ! grep -q '^running' "$dir/route.out"; then
    echo "pulse_latency: the route did not start: $(cat "$dir/route.out")"
    exit 1
  fi
}
stop_route() {  # prints the route's underrun count
  kill "$route_pid" 2>/dev/null || true
  # Called in a command substitution, a subshell that cannot wait for the route: wait for its
  # last line instead (it prints the count as it stops).
  for _ in $(seq 100); do
    grep -q '^underruns' "$dir/route.out" && break
    kill -0 "$route_pid" 2>/dev/null || break
    sleep 0.1
  done
  route_pid=
  awk '/^underruns/ { print $2 }' "$dir/route.out"
}

echo "(i) latency added by the route, clicks 250 ms apart for 6 s, $starts route start(s):"
echo "    $probe $sink 6"
for n in $(seq "$starts"); do
  start_route
  # A warm-up take first: the test server's null sinks render up to 2 s ahead while idle, and
  # a client that starts on one then loses its first second or two.
  "$probe" "$sink" 3 >/dev/null 2>&1 || true
  result=$("$probe" "$sink" 6)
  echo "    start $n: $result"
  echo "$result" >>"$dir/latency.txt"
  if [ "$n" -lt "$starts" ]; then
    echo "$(stop_route)" >>"$dir/underruns.txt"
  fi
done
echo "route: $(cat "$dir/route.out") (pid $route_pid)"
if [ "$starts" -gt 1 ]; then
  medians=$(awk '/median/ { print $5 }' "$dir/latency.txt" | sort -n | tr '\n' ' ')
  worst=$(awk '/median/ { print $9 }' "$dir/latency.txt" | sort -n | tail -1)
  echo "$medians" | awk -v worst="$worst" '{
    n = NF; mid = n % 2 ? $((n + 1) / 2) : ($(n / 2) + $(n / 2 + 1)) / 2
    printf "    over %d starts: median of the medians %.1f ms, medians %.1f-%.1f ms, worst click %.1f ms\n", n, mid, $1, $n, worst }'
fi

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$route_pid/stat"; }
cpu_percent() {  # over $1 seconds
  local t0 t1 s0 s1
  t0=$(cpu_ticks)
  s0=$(date +%s.%N)
  sleep "$1"
  t1=$(cpu_ticks)
  s1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s0="$s0" -v s1="$s1" \
    'BEGIN { printf "%.2f %% of one core", 100 * (b - a) / hz / (s1 - s0) }'
}

echo "(ii) CPU of the route's process (utime+stime of /proc/$route_pid/stat over $cpu_seconds s):"
"$probe" "$sink" $((cpu_seconds + 2)) >/dev/null &
probe_pid=$!
sleep 1
echo "    while a low-latency (10 ms) 48 kHz stream plays: $(cpu_percent "$cpu_seconds")"
wait "$probe_pid" || true
# A music player keeps a long buffer; pacat's default (2 s) plays that part.
if command -v sox >/dev/null 2>&1 && command -v pacat >/dev/null 2>&1; then
  sox -q -n -t raw -r 48000 -e float -b 32 -c 2 - synth $((cpu_seconds + 3)) sine 1000 vol 0.1 2>/dev/null |
    pacat --format=float32le --rate=48000 --channels=2 &
  player_pid=$!
  sleep 2
  echo "    while a player with a 2 s buffer plays:       $(cpu_percent "$cpu_seconds")"
  wait "$player_pid" || true
fi
sleep 1
echo "    while nothing plays:                          $(cpu_percent "$cpu_seconds")"
echo "$(stop_route)" >>"$dir/underruns.txt"
echo "underruns of the playing duplex stream, each route start: $(tr '\n' ' ' <"$dir/underruns.txt")"
