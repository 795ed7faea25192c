#!/usr/bin/env bash
# File serving throughput on loopback: the video server's "/file" route against nginx serving
# the same file (or, where nginx is not installed, Python's http.server, and says so). curl
# downloads the whole file (or one byte range of it, as a TV seeking does) to /dev/null several
# times from each, taking turns so that a machine whose load changes meanwhile weighs on both
# alike; the median speed is printed, and each server's CPU time (user + system, from
# /proc/PID/stat) per GiB sent, which a shared machine disturbs far less than the speed.
#
# Usage: bench/video_file_serving.sh [BUILD_DIR] [SIZE_MIB] [RUNS] [RANGE]
# RANGE is curl's -r form, e.g. 1000- (from byte 1000 to the end) or 1000-268436455.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-512}
runs=${3:-7}
range=${4:-}
ranged=()
if [ -n "$range" ]; then ranged=(-r "$range"); fi
dir=$(mktemp -d /tmp/vornek-video-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

head -c "$((size << 20))" /dev/urandom >"$dir/movie.mp4"
# nginx workers run as an unprivileged user: the folder and file must be world-readable.
chmod 755 "$dir"
chmod 644 "$dir/movie.mp4"

coproc SERVER { exec "$build/bench/video_serve_file" "$dir/movie.mp4"; }
pids+=("$SERVER_PID")
read -r ours <&"${SERVER[0]}"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if command -v nginx >/dev/null 2>&1; then
  peer=nginx
  mkdir -p "$dir/nginx"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  server { listen 127.0.0.1:$port; root $dir; }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir/nginx" &
  pids+=($!)
  peer_pid=$!
else
  peer="python3 -m http.server (nginx not installed)"
  (cd "$dir" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
  pids+=($!)
  peer_pid=$!
fi
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/movie.mp4" && break
  sleep 0.1
done

# nginx serves from its worker, not the master started above.
if [ "$peer" = nginx ]; then
  for _ in $(seq 1 50); do
    worker=$(cat "/proc/$peer_pid/task/$peer_pid/children" 2>/dev/null | awk '{print $1}')
    [ -n "$worker" ] && break
    sleep 0.1
  done
  peer_pid=$worker
fi

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -n | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)] / 1048576}'; }

peer_url="http://127.0.0.1:$port/movie.mp4"
curl -s -o /dev/null "$ours"  # warm the page cache and both servers
curl -s -o /dev/null "$peer_url"
ours_speeds=() peer_speeds=() ours_ticks=0 peer_ticks=0 ours_bytes=0 peer_bytes=0
for _ in $(seq 1 "$runs"); do
  for side in ours peer; do
    if [ $side = ours ]; then url=$ours pid=$SERVER_PID; else url=$peer_url pid=$peer_pid; fi
    before=$(cpu_ticks "$pid")
    read -r speed bytes < <(curl -s "${ranged[@]}" -o /dev/null -w '%{speed_download} %{size_download}\n' "$url")
    ticks=$(($(cpu_ticks "$pid") - before))
    if [ $side = ours ]; then
      ours_speeds+=("$speed") ours_ticks=$((ours_ticks + ticks)) ours_bytes=$((ours_bytes + bytes))
    else
      peer_speeds+=("$speed") peer_ticks=$((peer_ticks + ticks)) peer_bytes=$((peer_bytes + bytes))
    fi
  done
done
a=$(printf '%s\n' "${ours_speeds[@]}" | median)
b=$(printf '%s\n' "${peer_speeds[@]}" | median)
hz=$(getconf CLK_TCK)
cpu_per_gib() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN {printf "%.0f", t * 1000 / hz / (n / 1073741824)}'; }
ca=$(cpu_per_gib "$ours_ticks" "$ours_bytes")
cb=$(cpu_per_gib "$peer_ticks" "$peer_bytes")
echo "file: ${size} MiB${range:+, range $range}, median of $runs downloads each with curl, taking turns"
echo "video server /file: $a MiB/s, $ca ms CPU per GiB"
echo "$peer: $b MiB/s, $cb ms CPU per GiB"
awk -v a="$a" -v b="$b" 'BEGIN {printf "speed ratio (ours / peer): %.2f\n", a / b}'
awk -v a="$ca" -v b="$cb" 'BEGIN {if (a > 0) printf "CPU ratio (peer / ours, above 1 is cheaper): %.2f\n", b / a}'
