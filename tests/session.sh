#!/usr/bin/env bash
# Runs a command in a private X server and D-Bus session with a window manager, as the
# tests of full screen, maximizing and dragging need one. The X server picks a free display
# number itself, so that several sessions can start side by side.
set -euo pipefail
if [[ "${1:-}" != --dedans ]]; then
  numero=$(mktemp /tmp/kavelo-affichage-XXXXXX)
  Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>"$numero" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true; rm -f "$numero"' EXIT
  for _ in $(seq 200); do [[ -s $numero ]] && break; sleep 0.05; done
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
