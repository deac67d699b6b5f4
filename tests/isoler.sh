#!/usr/bin/env bash
# How CTest runs every test: in a world of its own, with HOME, TMPDIR and the XDG folders in
# a fresh temporary folder (the user's own data is never touched), and inside a private X
# server and D-Bus session (session.sh). A bare `ctest` in a build folder is thus the same
# run as the one scripts/tester.sh makes.
set -euo pipefail
racine=$(mktemp -d /tmp/kavelo-test-XXXXXX)
# A web process of the test may still be ending and writing its shader cache for a moment
# after the test itself has exited: try the removal again rather than fail a passed test.
nettoyer() {
  for _ in $(seq 100); do
    rm -rf "$racine" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "isoler.sh: $racine n’a pas pu être supprimé" >&2
}
trap 'nettoyer || true' EXIT
export HOME="$racine/home" TMPDIR="$racine/tmp"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$racine/run" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
statut=0
"$(dirname "$0")/session.sh" "$@" || statut=$?
exit $statut
