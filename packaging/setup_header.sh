#!/bin/sh
# Korvantel for one user: unpacks the program into ~/.local/lib/korvantel and links it into
# ~/.local/bin and the desktop menu. Files are moved into place by rename, so a running copy
# keeps its old file until it ends. "/P /UPDATE" (the program's own update) asks nothing more.
set -eu
for a do
  case "$a" in
    /P | /UPDATE) ;;
    *)
      echo "Korvantel-setup: unknown option: $a" >&2
      exit 2
      ;;
  esac
done
if [ -z "${HOME:-}" ]; then
  echo "Korvantel-setup: HOME is not set" >&2
  exit 1
fi
lib="$HOME/.local/lib"
dest="$lib/korvantel"
apps="$HOME/.local/share/applications"
mkdir -p "$dest" "$HOME/.local/bin" "$apps"
new=$(mktemp -d "$lib/.korvantel-new.XXXXXX")
trap 'rm -rf "$new"' EXIT
tail -n +###CPACK_HEADER_LENGTH### "$0" | gunzip | (cd "$new" && tar xf -)
cat >"$new/uninstall.sh" <<'UNINSTALL'
#!/bin/sh
rm -f "$HOME/.local/bin/korvantel" "$HOME/.local/share/applications/korvantel.desktop"
rm -rf "$HOME/.local/lib/korvantel"
UNINSTALL
chmod 755 "$new/uninstall.sh"
for f in "$new"/*; do
  mv -f "$f" "$dest/"
done
ln -sfn "$dest/korvantel" "$HOME/.local/bin/korvantel"
desktop="$apps/.korvantel.desktop.$$"
cat >"$desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Korvantel
Comment=See what takes up disk space and clean it up safely
Exec="$dest/korvantel"
Terminal=false
Categories=Utility;System;Filesystem;
DESKTOP
mv -f "$desktop" "$apps/korvantel.desktop"
exit 0
