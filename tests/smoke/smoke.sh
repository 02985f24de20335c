#!/usr/bin/env bash
# Starts the real program under a virtual display with private folders, checks from its log
# that the page loaded and called the core, saves a screenshot and closes the program.
# usage: smoke.sh PROGRAM SCREENSHOT_DIR            (exit 77 = skipped)
# Screenshots: SCREENSHOT_DIR/home.png and SCREENSHOT_DIR/explorer.png.
set -uo pipefail

# One run of the program: waits until the log shows the wanted lines, then takes a screenshot.
# usage: --inside PROGRAM SHOT LOG PATTERN... [-- PROGRAM ARGS...]
if [ "${1:-}" = "--inside" ]; then
  prog=$2 shot=$3 log=$4
  shift 4
  patterns=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do patterns+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  "$prog" "$@" >"$log" 2>&1 &
  pid=$!
  ok=0
  for _ in $(seq 1 200); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    all=1
    for p in "${patterns[@]}"; do grep -Eq "$p" "$log" || { all=0; break; }; done
    if [ "$all" = 1 ]; then ok=1; break; fi
    sleep 0.2
  done
  if [ "$ok" = 1 ]; then
    sleep 1.5  # let the view finish drawing
    mkdir -p "$(dirname "$shot")"
    import -window root "$shot" || ok=0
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

run() {  # name, patterns..., -- program args...
  local name=$1
  shift
  local log=$tmp/$name.log
  timeout -k 5 90 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" --inside "$prog" "$shots/$name.png" "$log" "$@"
  local rc=$?
  grep -v 'mesa_shader_cache' "$log" >&2
  if [ $rc -ne 0 ] || [ ! -s "$shots/$name.png" ]; then
    echo "smoke: FAILED ($name, exit $rc): the expected log lines or the screenshot did not come in time" >&2
    exit 1
  fi
  echo "smoke: $name: screenshot in $shots/$name.png"
}

# The home view: the page loaded and called the core.
run home 'page load Finished' '\[webview:|\[ipc\]' -- --onboarding skip

# The main road in the real window: a folder given on the command line is scanned as the page
# starts, the index is saved, and the explorer lists it.
fixture=$tmp/fixture
mkdir -p "$fixture/Projects/app/src" "$fixture/Photos/2024" "$fixture/.cache"
head -c 300000 /dev/zero >"$fixture/Photos/2024/beach.jpg"
head -c 120000 /dev/zero >"$fixture/Projects/app/src/main.c"
head -c 50000 /dev/zero >"$fixture/notes.txt"
head -c 9000 /dev/zero >"$fixture/.cache/blob"
run explorer 'page load Finished' '\[index\] saved' 'first command from the page' -- --onboarding skip --scan "$fixture"
