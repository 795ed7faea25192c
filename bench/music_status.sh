#!/usr/bin/env bash
# Status poll time against mpv: a private session bus, mpv with its MPRIS plugin playing a tagged
# tone to a null output, then bench/music_status_bench. Usage: bench/music_status.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
dir=$(mktemp -d /tmp/vornek-music-bench.XXXXXX)
trap 'kill "${mpv_pid:-}" "${bus_pid:-}" 2>/dev/null || true; rm -rf "$dir"' EXIT
out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$dir/bus")
export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
bus_pid=$(echo "$out" | sed -n 2p)
sox -n -r 44100 -c 2 --comment 'TITLE=Bench Tone' --add-comment 'ARTIST=Vornek Lab' \
  "$dir/tone.ogg" synth 60 sine 440 vol 0.1
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --really-quiet \
  --loop-file=inf "$dir/tone.ogg" &
mpv_pid=$!
sleep 2
"$build/bench/music_status_bench"
