#!/usr/bin/env bash
# File serving throughput on loopback: the video server's "/file" route against nginx serving
# the same file (or, where nginx is not installed, Python's http.server, and says so). curl
# downloads the whole file (or one byte range of it, as a TV seeking does) to /dev/null several
# times from each; the median speed is printed.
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

median_speed() {  # URL -> median MiB/s over $runs downloads
  local url=$1 i speeds=()
  curl -s -o /dev/null "$url"  # warm the page cache and the server
  for i in $(seq 1 "$runs"); do
    speeds+=("$(curl -s "${ranged[@]}" -o /dev/null -w '%{speed_download}' "$url")")
  done
  printf '%s\n' "${speeds[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)] / 1048576}'
}

coproc SERVER { "$build/bench/video_serve_file" "$dir/movie.mp4"; }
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
else
  peer="python3 -m http.server (nginx not installed)"
  (cd "$dir" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
  pids+=($!)
fi
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/movie.mp4" && break
  sleep 0.1
done

a=$(median_speed "$ours")
b=$(median_speed "http://127.0.0.1:$port/movie.mp4")
echo "file: ${size} MiB${range:+, range $range}, median of $runs downloads with curl"
echo "video server /file: $a MiB/s"
echo "$peer: $b MiB/s"
awk -v a="$a" -v b="$b" 'BEGIN {printf "ratio (ours / peer): %.2f\n", a / b}'
