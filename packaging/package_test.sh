#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, unpacks it into a throwaway root (dpkg -x),
# finds its desktop entry, icons (48, 64 px and scalable) and AppStream
# metainfo under the one application id (both files validated), and starts
# the installed binary there: it must find its resource folder beside bin/
# (the backend inside it starts in private mode on a port of the shell's
# choosing, the base get_api_base answers with) and answer on that base, show
# its tray icon by the installed icon's theme name, then stop the backend and
# end on SIGTERM. Run it inside tests/run-gui.
#   package_test.sh <build dir> <stand-ins dir>
set -euo pipefail
build="$1"
standins="$2"
work="$(mktemp -d /tmp/zefo-package-test.XXXXXX)"
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -D CPACK_OUTPUT_FILE_PREFIX="$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$(ls "$work"/out/zefo-desktop_*_amd64.deb)"
echo "built $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Recommends | sed 's/^/  /'
# The package's version is the build's, as CPack read it from project(VERSION);
# app_version_test checks that the app reports the same.
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] \
  || fail "the package's version is $(dpkg-deb -f "$deb" Version), the build's $version"
dpkg-deb -f "$deb" Recommends | grep -q 'gnome-keyring | kwalletmanager' || fail "no Secret Service provider recommended"
# No lintian error (warnings and notes are printed, not counted).
lint_rc=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lint_rc=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$lint_rc" -eq 0 ] || fail "lintian reports errors"
# A package built with Debian's hardening flags draws no hardening tag.
if grep -q '^ZEFO_DEB_HARDENING:BOOL=ON' "$build/CMakeCache.txt"; then
  if grep -q 'hardening' "$work/lintian.log"; then fail "lintian reports missing hardening"; fi
fi

root="$work/root"
dpkg -x "$deb" "$root"
id=com.zefo.desktop
for f in usr/bin/zefo-desktop usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
         usr/share/icons/hicolor/48x48/apps/$id.png usr/share/icons/hicolor/64x64/apps/$id.png \
         usr/share/icons/hicolor/256x256/apps/$id.png usr/share/icons/hicolor/scalable/apps/$id.svg; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ -d "$root/usr/lib/zefo-desktop" ] || fail "missing the resource folder /usr/lib/zefo-desktop"
# One id: the desktop entry names the icon, the metainfo the entry.
grep -qx "Icon=$id" "$root/usr/share/applications/$id.desktop" || fail "the desktop entry's icon is not $id"
grep -q "<id>$id</id>" "$root/usr/share/metainfo/$id.metainfo.xml" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$root/usr/share/metainfo/$id.metainfo.xml" \
  || fail "the metainfo does not launch $id.desktop"
desktop-file-validate "$root/usr/share/applications/$id.desktop" >"$work/desktop.log" 2>&1 \
  || { cat "$work/desktop.log" >&2; fail "desktop-file-validate"; }
[ ! -s "$work/desktop.log" ] || { cat "$work/desktop.log" >&2; fail "desktop-file-validate has remarks"; }
# --no-net: the maker's addresses are placeholders in test builds.
appstreamcli validate --pedantic --no-net "$root/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log" >&2; fail "appstreamcli validate"; }
if grep -qE '^[EWIP]: ' "$work/appstream.log"; then cat "$work/appstream.log" >&2; fail "appstreamcli has remarks"; fi
echo "desktop entry, icons and metainfo under $id; both validators clean"

# The backend stand-in goes where an installed backend lives.
mkdir -p "$root/usr/lib/zefo-desktop/backend"
cp "$standins/zefo-backend" "$root/usr/lib/zefo-desktop/backend/zefo-backend"
# The installed icons are found through the data folders, as after dpkg -i.
export ZEFO_HOME="$work/home" ZEFO_STANDIN_RECORD="$work/record.jsonl" PATH="$standins:$PATH" \
  XDG_DATA_DIRS="$root/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
mkdir -p "$ZEFO_HOME"
"$root/usr/bin/zefo-desktop" --hidden >"$work/app.log" 2>&1 &
app_pid=$!

backend="$root/usr/lib/zefo-desktop/backend/zefo-backend"
port=""
for _ in $(seq 1 300); do
  if [ -f "$ZEFO_STANDIN_RECORD" ]; then
    port="$(python3 - "$ZEFO_STANDIN_RECORD" "$backend" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == "start" and e["argv"][0] == sys.argv[2] and "--port" in e["argv"]:
        print(e["argv"][e["argv"].index("--port") + 1]); break
PY
)"
  fi
  [ -n "$port" ] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log" >&2; fail "the installed binary ended early"; }
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/app.log" >&2; fail "the backend in the resource folder was not started"; }
echo "backend from the resource folder on port $port"
# The shell's private base answers.
answered=""
for _ in $(seq 1 100); do
  if python3 -c "import urllib.request,sys; urllib.request.urlopen('http://127.0.0.1:$port/health', timeout=2)" 2>/dev/null; then
    answered=1; break
  fi
  sleep 0.1
done
[ -n "$answered" ] || fail "nothing answers on http://127.0.0.1:$port"
grep -q '"target":"/health"' "$ZEFO_STANDIN_RECORD" || fail "the shell never asked its backend for /health"
# The tray shows the installed icon by its theme name.
icon="$(gdbus call --session --dest $id --object-path /org/ayatana/NotificationItem/Zefo \
          --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName 2>&1 || true)"
[ "$icon" = "(<'$id'>,)" ] || fail "tray icon: $icon"

kill -TERM "$app_pid"
for _ in $(seq 1 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then fail "the installed binary did not end on SIGTERM"; fi
wait "$app_pid" || true
app_pid=""
if pgrep -f "$backend" >/dev/null; then fail "the backend outlived the shell"; fi
echo "the installed copy started, found its resource folder and ended cleanly"
