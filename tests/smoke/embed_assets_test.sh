#!/usr/bin/env bash
# The page-embedding step: accepts exactly the four files of the page build, lists them sorted
# with their sizes, and refuses anything else so the build fails.
# usage: embed_assets_test.sh EMBED_SCRIPT
set -uo pipefail
script=${1:?embed script}
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0

page() {  # page DIR FILE... : makes a built page with the given files
  local dir=$1; shift
  mkdir -p "$dir/assets"
  for f in "$@"; do mkdir -p "$(dirname "$dir/$f")"; printf 'content of %s\n' "$f" > "$dir/$f"; done
}

page "$tmp/good" index.html assets/index-Ab1.js assets/Explorer-Zz9.js assets/index-Cd2.css
if node "$script" "$tmp/good" "$tmp/good.cpp"; then
  rows=$(grep -o '{"/[^"]*", a[0-9]*, [0-9]*, [0-9]*}' "$tmp/good.cpp" | sed 's/, a[0-9]*, [0-9]*,/,/')
  want='{"/assets/Explorer-Zz9.js", 34}
{"/assets/index-Ab1.js", 31}
{"/assets/index-Cd2.css", 32}
{"/index.html", 22}'
  if [ "$rows" != "$want" ]; then echo "FAIL: table rows differ:"; echo "$rows"; fail=1; fi
else
  echo "FAIL: a correct page was refused"; fail=1
fi

refuse() {  # refuse NAME FILE... : the page must be refused
  local name=$1; shift
  page "$tmp/$name" "$@"
  if node "$script" "$tmp/$name" "$tmp/$name.cpp" 2>/dev/null; then echo "FAIL: $name was accepted"; fail=1; fi
  if [ -e "$tmp/$name.cpp" ]; then echo "FAIL: $name left an output file"; fail=1; fi
}
refuse five index.html assets/a.js assets/b.js assets/c.css assets/logo.svg
refuse no-css index.html assets/a.js assets/b.js assets/c.js
refuse no-index main.html assets/a.js assets/b.js assets/c.css
refuse one-js index.html assets/a.js assets/c.css assets/d.css
if node "$script" "$tmp/missing" "$tmp/missing.cpp" 2>/dev/null; then echo "FAIL: a missing page was accepted"; fail=1; fi

[ $fail = 0 ] && echo "embed_assets: all cases passed"
exit $fail
