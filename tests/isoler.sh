#!/usr/bin/env bash
# How CTest runs every test: in a world of its own, with HOME, TMPDIR and the XDG folders in
# a fresh temporary folder (the user's own data is never touched), and inside a private X
# server and D-Bus session (session.sh). A bare `ctest` in a build folder is thus the same
# run as the one scripts/tester.sh makes.
set -euo pipefail
racine=$(mktemp -d /tmp/kavelo-test-XXXXXX)
trap 'rm -rf "$racine"' EXIT
export HOME="$racine/home" TMPDIR="$racine/tmp"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$racine/run" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
statut=0
"$(dirname "$0")/session.sh" "$@" || statut=$?
exit $statut
