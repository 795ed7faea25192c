#!/usr/bin/env bash
# What the window costs: the CPU of the program and of its web process(es), read from /proc
# (utime + stime of the program and of every WebKitWebProcess below it), over a fixed time in
# each state, on a private Xvfb (software rendering) with openbox and a private D-Bus; plus the
# time from launch to the page's first complete EQ paint, which the page reports through the
# bridge when VORNEK_EQ_PAGE_TIMING=1 (the program prints it on stderr).
#
#   bench/page_cost.sh [BUILD_DIR]
#
# Environment:
#   PAGE_COST_SECONDS   seconds measured per state (20)
#   PAGE_COST_MODES     "demo pulse" (default): the simulated devices with their test signal,
#                       and the private PulseAudio (scripts/start-pulse), first with nothing
#                       playing, then with a player (pacat, as another application) playing
#                       music-like sound through the EQ to the test speakers
#   PAGE_COST_TABS      1 (default) measures every tab in demo mode; 0 skips them
#   PAGE_COST_LAUNCHES  launches timed for the launch figure per mode (5); their median is shown
#   PAGE_COST_LAUNCH_WAIT  seconds to wait for the page's report (120); a program without the
#                       report (an older build) is measured all the same after this wait
#   PAGE_COST_PROFILE   a folder: each state is also recorded with `perf record -g` (program and
#                       web process, one file per state, named after it); perf's own cost falls
#                       on other processes, but sampling slows the measured ones a little
#   VORNEK_EQ_WEB_ROOT  passed through: measure another copy of the page
#   Anything else the program reads (WEBKIT_*, VORNEK_EQ_*) passes through as well.
#
# The window is 1440x900 (the menu bar included). The machine's load average is printed with
# every state: other work on the machine slows the page down and shows up in the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/src/app/vornek-eq
seconds=${PAGE_COST_SECONDS:-20}
modes=${PAGE_COST_MODES:-demo pulse}
tabs=${PAGE_COST_TABS:-1}
launches=${PAGE_COST_LAUNCHES:-5}
launch_wait=${PAGE_COST_LAUNCH_WAIT:-120}
profile=${PAGE_COST_PROFILE:-}
if [ -n "$profile" ]; then
  if ! command -v perf >/dev/null 2>&1; then
    echo "page_cost: PAGE_COST_PROFILE needs perf (linux-perf)" >&2
    exit 2
  fi
  mkdir -p "$profile"
fi

if [ ! -x "$bin" ]; then
  echo "page_cost: skipped: $bin not built (configure with -DVORNEK_BUILD_APP=ON)"
  exit 0
fi
for tool in Xvfb xdotool dbus-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "page_cost: skipped: $tool is not installed (scripts/install-deps)"
    exit 0
  fi
done

dir=$(mktemp -d /tmp/vornek-page-cost.XXXXXX)
chmod 700 "$dir"
pids=()
app_pid=
stop_app() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=
  fi
}
player_pid=
stop_player() {
  if [ -n "$player_pid" ]; then
    kill "$player_pid" 2>/dev/null || true
    wait "$player_pid" 2>/dev/null || true
    player_pid=
  fi
}
cleanup() {
  stop_app
  stop_player
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$dir/pulse.pid" ] && kill "$(cat "$dir/pulse.pid")" 2>/dev/null || true
  [ -f "$dir/dbus.pid" ] && kill "$(cat "$dir/dbus.pid")" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# --- Display, window manager, bus -------------------------------------------------------------
n=99
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
export DISPLAY=":$n"
out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$dir/bus")
echo "$out" | sed -n 2p >"$dir/dbus.pid"
DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
# Minimising needs a window manager; without one that state is left out.
have_wm=0
if command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  pids+=($!)
  have_wm=1
  sleep 0.5
fi
# Defaults and credentials stay in the run's own folder.
export HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
export VORNEK_EQ_PAGE_TIMING=1
hz=$(getconf CLK_TCK)

# --- Measuring ---------------------------------------------------------------------------------
# Every process below $1, depth first.
descendants() {
  local p c
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$p"
    descendants "$p"
  done
}
# utime + stime in clock ticks of the given pids (processes already gone count as 0).
ticks() {
  local total=0 p f
  for p in "$@"; do
    f=$(cut -d')' -f2- "/proc/$p/stat" 2>/dev/null) || continue
    # Fields after the command: state is 1st, utime 12th, stime 13th.
    set -- $f
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
web_pids() {
  local p
  for p in $(descendants "$app_pid"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "WebKitWebProces" ] && echo "$p"
  done
  return 0  # the last child need not be a web process (with pipefail that ended the run)
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

results=()
measure() {  # label
  local label=$1 web a0 w0 a1 w1 l0
  sleep 2  # let the state settle (a tab's first paint, a minimise animation)
  web=$(web_pids | tr '\n' ' ')
  l0=$(loadavg)
  a0=$(ticks "$app_pid")
  # shellcheck disable=SC2086  # one pid per word
  w0=$(ticks $web)
  if [ -n "$profile" ]; then
    local name pid_list
    name=$(echo "$label" | tr -c 'A-Za-z0-9\n' '-' | tr -s '-')
    pid_list=$(echo "$app_pid $web" | xargs | tr ' ' ',')
    perf record -g -F 499 -p "$pid_list" -o "$profile/$name.data" -- sleep "$seconds" \
      >>"$profile/perf.log" 2>&1 || sleep "$seconds"
  else
    sleep "$seconds"
  fi
  a1=$(ticks "$app_pid")
  # shellcheck disable=SC2086
  w1=$(ticks $web)
  local app_pct web_pct
  app_pct=$(awk -v d=$((a1 - a0)) -v hz="$hz" -v s="$seconds" 'BEGIN{printf "%.1f", 100*d/hz/s}')
  web_pct=$(awk -v d=$((w1 - w0)) -v hz="$hz" -v s="$seconds" 'BEGIN{printf "%.1f", 100*d/hz/s}')
  results+=("$(printf '%-32s %9s %9s   %s -> %s' "$label" "$app_pct" "$web_pct" "$l0" "$(loadavg)")")
  echo "page_cost: ${results[-1]}" >&2
}

launch() {  # program arguments...
  : >"$dir/app.log"
  local t0
  t0=$(date +%s%N)
  "$bin" "$@" >"$dir/app.log" 2>&1 &
  app_pid=$!
  if [ "${launch_hidden:-0}" = 1 ]; then
    sleep 3  # no window, no page: only the engine has to come up
    return
  fi
  local line=
  for _ in $(seq $((launch_wait * 10))); do
    line=$(grep -m1 -o 'eqDrawn [0-9]* ms after launch' "$dir/app.log" || true)
    [ -n "$line" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$line" ]; then
    echo "page_cost: the page did not report its first EQ paint; program output:" >&2
    tail -5 "$dir/app.log" >&2
    launch_ms=NA
  else
    launch_ms=$(echo "$line" | grep -o '[0-9]*' | head -1)
  fi
  # The CPU time the launch took, program and all its helper processes together: unlike the
  # wall time it hardly depends on what else the machine runs.
  # shellcheck disable=SC2046  # one pid per word
  launch_cpu_ms=$(($(ticks "$app_pid" $(descendants "$app_pid")) * 1000 / hz))
  echo "page_cost: launch $* -> EQ drawn after ${launch_ms} ms, ${launch_cpu_ms} ms of CPU" \
    "(load $(loadavg))" >&2
  wid=$(xdotool search --sync --onlyvisible --pid "$app_pid" --name 'VORNEK EQ' | head -1)
  xdotool windowsize --sync "$wid" 1440 900 2>/dev/null || xdotool windowsize "$wid" 1440 900
  xdotool windowmove "$wid" 0 0
  [ "$have_wm" = 1 ] && xdotool windowactivate --sync "$wid" 2>/dev/null || true
  sleep 2
}

# Selects the tab `index` places right of the first: a click on the first tab (its place is
# fixed: under the menu bar and the top bar), then arrow keys, which the tab list handles.
select_tab() {
  xdotool mousemove --window "$wid" 50 95 click 1
  sleep 0.5  # the first click may only focus the window
  xdotool click 1
  sleep 0.3
  local i
  for ((i = 0; i < $1; i++)); do xdotool key Right; sleep 0.2; done
  xdotool mousemove --window "$wid" 1400 880  # off the tabs, so no hover stays lit
}

# Music-like sound for the real sound path: three tones whose levels swell and fade at different
# rates (meters and spectrum keep moving, as with music), 8 s looped, as another application.
sound_file=$dir/music.raw
make_sound() {
  [ -f "$sound_file" ] && return
  sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw "$sound_file" \
    synth 8 sine 110 sine 880 sine 3520 tremolo 0.7 90 tremolo 3 60 gain -6 2>/dev/null ||
    sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw "$sound_file" synth 8 pinknoise gain -12
}
start_player() {
  make_sound
  (while :; do cat "$sound_file"; done) |
    pacat --playback --raw --format=s16le --rate=48000 --channels=2 --latency-msec=50 \
      --property=application.name="Page cost player" >/dev/null 2>&1 &
  player_pid=$!
}

# The median of the numbers given (NA left out).
median() {
  printf '%s\n' "$@" | grep -E '^[0-9]+$' | sort -n |
    awk '{v[NR] = $1} END {if (!NR) print "NA"; else if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

launch_figures=()
launch_medians=()
for mode in $modes; do
  case $mode in
    demo) args=(--demo) ;;
    pulse)
      if ! command -v pulseaudio >/dev/null 2>&1; then
        echo "page_cost: pulse skipped: pulseaudio is not installed" >&2
        continue
      fi
      eval "$(scripts/start-pulse "$dir/pulse" "$dir/pulse.pid")"
      args=(--audio pulse)
      ;;
    *) echo "page_cost: unknown mode $mode" >&2; exit 2 ;;
  esac
  walls=()
  for ((k = 1; k < launches; k++)); do
    launch "${args[@]}"
    launch_figures+=("$mode:$launch_ms/$launch_cpu_ms")
    walls+=("$launch_ms")
    stop_app
    sleep 1  # the web process and the sound server settle between two launches
  done
  launch "${args[@]}"
  launch_figures+=("$mode:$launch_ms/$launch_cpu_ms")
  walls+=("$launch_ms")
  launch_medians+=("$mode $(median "${walls[@]}") ms")
  if [ "$mode" = demo ]; then
    measure "demo: meters moving, EQ tab"
    if [ "$tabs" = 1 ]; then
      names=(Routing "Now Playing" Video About)
      for i in 1 2 3 4; do
        select_tab "$i"
        measure "demo: ${names[$((i - 1))]} tab"
      done
      select_tab 0
    fi
  else
    measure "pulse: silence, EQ tab"
    start_player
    measure "pulse: sound playing, EQ tab"
    if [ "$tabs" = 1 ]; then
      select_tab 1
      measure "pulse: sound playing, Routing tab"
      select_tab 0
    fi
  fi
  if [ "$have_wm" = 1 ]; then
    xdotool windowminimize --sync "$wid" 2>/dev/null || xdotool windowminimize "$wid"
    measure "$mode: minimised"
    xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowmap "$wid"
    # The window manager maps it again in its own time: unmapping it before that left it mapped
    # (one run measured the "unmapped" state with the meters moving on screen).
    xdotool search --sync --onlyvisible --pid "$app_pid" --name 'VORNEK EQ' >/dev/null
    sleep 1
  fi
  xdotool windowunmap --sync "$wid" 2>/dev/null || xdotool windowunmap "$wid"
  measure "$mode: unmapped"
  xdotool windowmap "$wid"
  stop_app
  if [ "$mode" = pulse ]; then
    # The audio path alone, for comparison: the program started without its window.
    launch_hidden=1 launch "${args[@]}" --background
    measure "pulse: sound playing, no window"
    stop_app
    stop_player
  fi
done

echo
echo "vornek-eq page cost: $seconds s per state, % of one core (CPU time / wall time), $(nproc) cores"
printf '%-32s %9s %9s   %s\n' "state" "program%" "web%" "load average before -> after"
printf '%s\n' "${results[@]}"
echo "launch to EQ drawn, wall ms / CPU ms (program and helpers): ${launch_figures[*]}"
echo "launch to EQ drawn, median wall ms: ${launch_medians[*]}"
