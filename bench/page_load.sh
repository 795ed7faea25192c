#!/usr/bin/env bash
# The page's load time and per-frame script cost in headless Chromium with a fake native side
# (tests/web/measure.mjs). A measurement, not a test: it ran inside `make test` before and took
# about 20 s of its budget. Usage: bench/page_load.sh [build tree, unused] ; VORNEK_MEASURE_SECONDS
# sets the telemetry window per viewport (default 5).
set -euo pipefail
cd "$(dirname "$0")/../tests/web"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
node measure.mjs "${VORNEK_MEASURE_SECONDS:-5}"
