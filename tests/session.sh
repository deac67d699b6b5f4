#!/usr/bin/env bash
# Runs a command in a private X server and D-Bus session with a window manager, as the
# tests of full screen, maximizing and dragging need one. Several sessions start side by
# side and one after another: each X server takes a display number drawn at random, never
# the lowest free one. A server still ending removes its display's socket as it goes, and
# with that the socket of a new server that had just taken the same number.
set -euo pipefail
if [[ "${1:-}" != --dedans ]]; then
  numero=$(mktemp /tmp/kavelo-affichage-XXXXXX)
  xvfb=
  # The server is waited for, so that it has removed its socket and lock before we return.
  trap 'if [[ -n $xvfb ]]; then { kill $xvfb; wait $xvfb; } 2>/dev/null || true; fi; rm -f "$numero"' EXIT
  for _ in $(seq 20); do
    : >"$numero"
    Xvfb ":$((100 + (RANDOM * 32768 + RANDOM) % 30000))" -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp \
      5>"$numero" >/dev/null 2>&1 &
    xvfb=$!
    # A number already taken makes the server stop at once: another one is drawn.
    for _ in $(seq 200); do [[ -s $numero ]] && break; kill -0 $xvfb 2>/dev/null || break; sleep 0.05; done
    [[ -s $numero ]] && break
    { kill $xvfb; wait $xvfb; } 2>/dev/null || true
    xvfb=
  done
  [[ -s $numero ]] || { echo "Xvfb n’a pas démarré" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$numero")"
  unset WAYLAND_DISPLAY
  statut=0
  dbus-run-session -- "$0" --dedans "$@" || statut=$?
  exit $statut
fi
shift
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null || true' EXIT
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 && break; sleep 0.1; done
"$@"
