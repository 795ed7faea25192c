#!/usr/bin/env bash
# The whole program soak: vornek-eq with its window and page on a private display and bus, on a
# private sound server, for a while, with everything connected (bench/program_soak.py says
# what and reports resident memory, recovery times, delivery to every client and sanitizer
# reports).
#
#   bench/program_soak.sh BUILD_DIR [--seconds 600] [--server pulse|pipewire] [--check] ...
#
# BUILD_DIR holds src/app/vornek-eq and tools/vornek-tv/vornek-tv (the ASan tree reports
# sanitizer findings too). Skips (exit 0) with a message where a tool it needs is missing.
#
# Measured on the shared 2-core machine (load average 11-33), 600 s each, no crash, no
# sanitizer report, every reading client served in every 10 s window:
#   optimised, PulseAudio: RSS 159 MB at start, 192 MB after 1 min, 201 MB at the end (+4.7 %);
#     recoveries 1.01 and 1.74 s after the server was up (3.2 and 4.5 s after the kill).
#   optimised, PipeWire: RSS 189 MB after 1 min, 211 MB at the end (+11.2 %, rising from the
#     sixth minute); the WebKit processes 356 MB after 1 min, 508 MB at the end; recoveries
#     about 1.1 and 0.9 s (the status line, one a second).
#   ASan, PulseAudio: RSS 540 MB after 1 min, 583 MB at the end (+8.0 %, a step at the sixth
#     minute); the WebKit processes 371 MB after 1 min, 551 MB at the end; recoveries 0.70 and
#     1.02 s after the server was up (2.3 and 3.1 s after the kill), LeakSanitizer silent at exit.
# The PCM TVs get 98 % of real time overall, 63-75 % in the windows with a server restart; the
# TV that stops reading is closed by the program about 110 s later.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/program_soak.sh BUILD_DIR [--seconds S] [--server pulse|pipewire] ...}
shift
program=$build/src/app/vornek-eq
receiver=$build/tools/vornek-tv/vornek-tv
if [ ! -x "$program" ] || [ ! -x "$receiver" ]; then
  echo "program_soak: skipped: $program or $receiver not built (VORNEK_BUILD_APP=ON)"
  exit 0
fi
server=pulse
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = --server ]; then
    j=$((i + 1))
    server=${!j}
  fi
done
needed=(Xvfb dbus-daemon xterm mpv ffmpeg sox curl pactl paplay ss dbus-send python3)
# The receivers play on a PulseAudio of their own in both cases.
needed+=(pulseaudio)
if [ "$server" = pipewire ]; then needed+=(pipewire pipewire-pulse wireplumber); fi
for tool in "${needed[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "program_soak: skipped: $tool is not installed"
    exit 0
  fi
done
if [ ! -f /usr/lib/mpv-mpris/mpris.so ]; then
  echo "program_soak: skipped: mpv's MPRIS plugin (mpv-mpris) is not installed"
  exit 0
fi

# shellcheck source=scripts/test-services
source scripts/test-services
VORNEK_TEST_RUNTIME=$(mktemp -d /tmp/vornek-soak.XXXXXX)
chmod 700 "$VORNEK_TEST_RUNTIME"
export VORNEK_TEST_RUNTIME
cleanup() {
  status=$?
  # The sound servers' pid files are under the runtime folder too.
  for pidfile in "$VORNEK_TEST_RUNTIME"/soak/*/server.pid; do
    [ -f "$pidfile" ] || continue
    # shellcheck disable=SC2046  # one pid per word
    kill $(cat "$pidfile") 2>/dev/null || true
  done
  if [ -n "${VORNEK_SOAK_KEEP:-}" ]; then
    cp -r "$VORNEK_TEST_RUNTIME/soak" "$VORNEK_SOAK_KEEP" 2>/dev/null || true
  fi
  stop_test_services
  exit $status
}
trap cleanup EXIT
start_display_and_bus
start_keyring
mkdir -m 700 "$VORNEK_TEST_RUNTIME/soak"
python3 bench/program_soak.py --program "$program" --receiver "$receiver" --source-dir "$PWD" \
  --base "$VORNEK_TEST_RUNTIME/soak" "$@"
