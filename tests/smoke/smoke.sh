#!/usr/bin/env bash
# Starts the real program under a virtual display with private folders, checks from its log
# that the page loaded and called the core, saves a screenshot and closes the program.
# usage: smoke.sh PROGRAM SCREENSHOT_DIR            (exit 77 = skipped)
set -uo pipefail

if [ "${1:-}" = "--inside" ]; then
  prog=$2 shots=$3 log=$4
  "$prog" >"$log" 2>&1 &
  pid=$!
  ok=0
  for _ in $(seq 1 200); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if grep -q 'page load Finished' "$log" && grep -Eq '\[webview:|\[ipc\]' "$log"; then ok=1; break; fi
    sleep 0.2
  done
  if [ "$ok" = 1 ]; then
    sleep 1.5  # let the first view finish drawing
    mkdir -p "$shots"
    import -window root "$shots/home.png" || ok=0
  fi
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null
  else
    echo "smoke: the program ended early" >&2
    ok=0
  fi
  [ "$ok" = 1 ]
  exit $?
fi

prog=${1:?program}
shots=${2:?screenshot folder}
if ! command -v xvfb-run >/dev/null || ! command -v import >/dev/null; then
  echo "smoke: skipped, xvfb-run or ImageMagick's import is missing" >&2
  exit 77
fi
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
for d in home data cache config runtime tmp kvdata; do mkdir -p "$tmp/$d"; done
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config \
  XDG_RUNTIME_DIR=$tmp/runtime TMPDIR=$tmp/tmp KORVANTEL_DATA_DIR=$tmp/kvdata
unset KV_MARLHOFT_DATA_DIR

log=$tmp/korvantel.log
timeout -k 5 90 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" --inside "$prog" "$shots" "$log"
rc=$?
grep -v 'mesa_shader_cache' "$log" >&2
if [ $rc -ne 0 ]; then
  echo "smoke: FAILED (exit $rc): the page did not load and call the core in time" >&2
  exit 1
fi
if [ ! -s "$shots/home.png" ]; then
  echo "smoke: FAILED: no screenshot" >&2
  exit 1
fi
echo "smoke: page loaded and called the core; screenshot in $shots/home.png"
