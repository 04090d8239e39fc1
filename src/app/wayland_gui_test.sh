#!/usr/bin/env bash
# The app in a Wayland session (weston, headless, with XWayland): with both
# WAYLAND_DISPLAY and DISPLAY set it must open on X11, where window placement
# works, and the widget, with no saved position, must be placed 20 px (scale
# 1) inside the work area of its monitor. It also checks what the desktop
# sees of the app: its windows carry an icon (_NET_WM_ICON) and its tray item
# is called by the app's name. Run it inside tests/run-gui (a D-Bus session).
#   wayland_gui_test.sh <zefo-desktop>
set -euo pipefail
exe="$1"
work="$(mktemp -d /tmp/zefo-wayland-test.XXXXXX)"
weston_pid=""
xwayland_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill -KILL "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xwayland_pid" ]; then kill -KILL "$xwayland_pid" 2>/dev/null || true; wait "$xwayland_pid" 2>/dev/null || true; fi
  if [ -n "$weston_pid" ]; then kill -KILL "$weston_pid" 2>/dev/null || true; wait "$weston_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in weston xwayland app; do
    [ -s "$work/$log.log" ] && { echo "--- $log.log" >&2; tail -n 30 "$work/$log.log" >&2; }
  done
  exit 1
}
# Runs the command every 0.1 s until it succeeds, for at most $1 seconds.
within() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

socket="zefo-wl-$$"
weston --backend=headless-backend.so --socket="$socket" --width=1280 --height=800 --idle-time=0 \
  >"$work/weston.log" 2>&1 &
weston_pid=$!
wayland_up() { [ -S "$XDG_RUNTIME_DIR/$socket" ]; }
within 30 wayland_up || fail "weston did not start"
export WAYLAND_DISPLAY="$socket"
# XWayland as a rootful X server in a window of the compositor: no X window
# manager of its own, so X11 windows stay where their program puts them.
Xwayland -displayfd 3 -nolisten tcp 3>"$work/x-display" >"$work/xwayland.log" 2>&1 &
xwayland_pid=$!
x_display() { [ -s "$work/x-display" ] && echo ":$(tr -d '[:space:]' <"$work/x-display")"; }
within 30 x_display >/dev/null || fail "XWayland gave no display"
export DISPLAY="$(x_display)"
unset GDK_BACKEND
export ZEFO_HOME="$work/home" NO_AT_BRIDGE=1
# No engine or backend to be found: the services fail at once and leave the
# windows alone.
export PATH="/usr/bin:/bin"

"$exe" --widget=show >"$work/app.log" 2>&1 &
app_pid=$!

# The windows are X11 windows of the XWayland server.
tree() { xwininfo -root -tree 2>/dev/null; }
widget_line() { tree | grep '"Widget do Zefo"' | head -n 1; }
has_widget() { [ -n "$(widget_line)" ]; }
within 60 has_widget || fail "no X11 window \"Widget do Zefo\" on $DISPLAY: the app did not run on X11"
main_id="$(tree | grep '"Zefo": ("zefo-desktop"' | head -n 1 | awk '{print $1}')"
[ -n "$main_id" ] || fail "no X11 window \"Zefo\" on $DISPLAY"

# Placed as the app asked: (work area left + 20, top + 20).
widget_id="$(widget_line | awk '{print $1}')"
placed() {
  xwininfo -id "$widget_id" 2>/dev/null | grep -q 'Absolute upper-left X:  20$' &&
    xwininfo -id "$widget_id" 2>/dev/null | grep -q 'Absolute upper-left Y:  20$'
}
within 20 placed || { xwininfo -id "$widget_id" >&2; xprop -id "$widget_id" WM_NORMAL_HINTS >&2; fail "the widget is not at (20, 20)"; }
echo "widget on X11 at (20, 20)"

# The app's icon on its windows.
xprop -id "$main_id" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) = ' || fail "the main window has no _NET_WM_ICON"
echo "main window has an icon"

# The tray item carries the app's name, as Id and as its icon's description.
sni() {
  gdbus call --session --dest com.zefo.desktop --object-path /org/ayatana/NotificationItem/Zefo \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" 2>/dev/null
}
named() { [ "$(sni Id)" = "(<'Zefo'>,)" ]; }
within 20 named || fail "tray item Id: $(sni Id)"
[ "$(sni IconAccessibleDesc)" = "(<'Zefo'>,)" ] || fail "tray icon description: $(sni IconAccessibleDesc)"
echo "tray item named Zefo"

kill -TERM "$app_pid"
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
within 30 ended || fail "the app did not end on SIGTERM"
wait "$app_pid" || true
app_pid=""
echo "ok"
