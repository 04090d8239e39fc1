#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, unpacks it into a throwaway root (dpkg -x) and
# starts the installed binary there: it must find its resource folder beside
# bin/ (the backend inside it starts in private mode on a port of the shell's
# choosing, the base get_api_base answers with) and answer on that base, then
# stop the backend and end on SIGTERM. Run it inside tests/run-gui.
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
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends | sed 's/^/  /'
# No lintian error (warnings and notes are printed, not counted).
lint_rc=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lint_rc=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$lint_rc" -eq 0 ] || fail "lintian reports errors"

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/zefo-desktop usr/share/applications/zefo-desktop.desktop \
         usr/share/metainfo/com.zefo.desktop.metainfo.xml usr/share/icons/hicolor/256x256/apps/zefo-desktop.png; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ -d "$root/usr/lib/zefo-desktop" ] || fail "missing the resource folder /usr/lib/zefo-desktop"

# The backend stand-in goes where an installed backend lives.
mkdir -p "$root/usr/lib/zefo-desktop/backend"
cp "$standins/zefo-backend" "$root/usr/lib/zefo-desktop/backend/zefo-backend"
export ZEFO_HOME="$work/home" ZEFO_STANDIN_RECORD="$work/record.jsonl" PATH="$standins:$PATH"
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

kill -TERM "$app_pid"
for _ in $(seq 1 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then fail "the installed binary did not end on SIGTERM"; fi
wait "$app_pid" || true
app_pid=""
if pgrep -f "$backend" >/dev/null; then fail "the backend outlived the shell"; fi
echo "the installed copy started, found its resource folder and ended cleanly"
