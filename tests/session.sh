#!/usr/bin/env bash
# Runs a command in a private X server and D-Bus session with a window manager, as the
# tests of full screen, maximizing and dragging need one.
set -euo pipefail
if [[ "${1:-}" != --dedans ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" --dedans "$@"
fi
shift
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null || true' EXIT
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 && break; sleep 0.1; done
"$@"
