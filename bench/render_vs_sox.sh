#!/usr/bin/env bash
# Times vornek-eq-render against sox applying the same eight peaking bands to one stereo 48 kHz
# file (10 minutes; LENGTH=seconds to change). Runs alternate (tool, sox, tool, sox, ...) so
# that both see the same machine load; the medians and their ratio are printed, with the load
# average before and after. Goal: the tool at least 3x faster.
#
# On a loaded machine the wall ratio flatters the tool, whose three threads get more of the
# contended cores than sox's one; the CPU ratio is the figure to compare there.
#
# Both write 32-bit float WAV, so neither pays for dither or for a different output size.
# Usage: bench/render_vs_sox.sh BUILD_DIR   (RUNS=n to change the 3 runs of each)
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
length=${LENGTH:-600}
tool="$build/tools/vornek-eq-render"
if [ ! -x "$tool" ]; then
  echo "render_vs_sox: $tool is not built" >&2
  exit 1
fi
if ! command -v sox >/dev/null; then
  echo "render_vs_sox: sox is not installed" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# frequency gain q, one band a line.
bands="60 3 0.9
150 -2 1.2
400 1.5 1.0
1000 -3 1.4
2500 2 1.1
5000 -1.5 1.3
9000 2.5 0.8
14000 -2 1.0"

json="["
sox_effects=()
while read -r f g q; do
  json+="{\"frequency\": $f, \"gain\": $g, \"q\": $q, \"type\": \"peaking\"},"
  sox_effects+=(equalizer "$f" "${q}q" "$g")
done <<<"$bands"
echo "${json%,}]" >"$work/bands.json"

sox -q -n -r 48000 -c 2 -b 16 "$work/in.wav" synth "$length" pinknoise vol 0.3

# Wall time is what a user waits for; CPU time (user + sys) is the steadier figure when other
# work shares the machine. Both are reported.
TIMEFORMAT='%R %U %S'
timed() { # out-file command...
  local out=$1
  shift
  { time "$@" 2>"$work/stderr" >/dev/null; } 2>"$out" || {
    cat "$work/stderr" >&2
    exit 1
  }
}
wall() { awk '{print $1}' "$1"; }
cpu() { awk '{print $2 + $3}' "$1"; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
tool_wall=() tool_cpu=() sox_wall=() sox_cpu=()
for ((i = 0; i < runs; i++)); do
  timed "$work/t" "$tool" --bands "$work/bands.json" "$work/in.wav" "$work/tool.wav"
  tool_wall+=("$(wall "$work/t")") tool_cpu+=("$(cpu "$work/t")")
  timed "$work/t" sox -q "$work/in.wav" -e floating-point -b 32 "$work/sox.wav" "${sox_effects[@]}"
  sox_wall+=("$(wall "$work/t")") sox_cpu+=("$(cpu "$work/t")")
  rm -f "$work/tool.wav" "$work/sox.wav"
done

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
row() { # name wall-times... -- cpu-times...
  printf '%-17s wall %6.2f s  cpu %6.2f s   (wall runs: %s)\n' "$1" "$2" "$3" "$4"
}
tw=$(median "${tool_wall[@]}") tc=$(median "${tool_cpu[@]}")
sw=$(median "${sox_wall[@]}") sc=$(median "${sox_cpu[@]}")
printf 'file: %s s stereo 48 kHz 16-bit, 8 peaking bands, float WAV out; medians of %d runs\n' \
  "$length" "$runs"
printf 'load average before: %s\n' "$load_before"
row vornek-eq-render "$tw" "$tc" "${tool_wall[*]}"
row sox "$sw" "$sc" "${sox_wall[*]}"
printf 'sox / vornek-eq-render: wall %.2fx, cpu %.2fx (goal >= 3x)\n' \
  "$(echo "$sw / $tw" | bc -l)" "$(echo "$sc / $tc" | bc -l)"
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
