#!/usr/bin/env bash
# Builds Kavelo twice (normal, and with AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test of both builds under a private X server and D-Bus session, with HOME and
# the XDG folders in a temporary folder so that the user's own data is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/installer.sh test

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVELO_SANITIZE=ON -DKAVELO_BENCH=OFF >/dev/null
ninja -C build-asan

racine=$(mktemp -d /tmp/kavelo-tests-XXXXXX)
trap 'rm -rf "$racine"' EXIT
export HOME="$racine/home" TMPDIR="$racine/tmp"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$racine/run" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

tests/session.sh ctest --test-dir build-asan --output-on-failure -j2
tests/session.sh ctest --test-dir build --output-on-failure -j2
# Our users run French and German desktops: the window and document tests run once more
# under a French locale, where a number formatted by the C library takes a decimal comma.
LC_ALL=fr_FR.UTF-8 tests/session.sh ctest --test-dir build --output-on-failure -j2 \
  -R '^test_(fenetre|pdf|enregistrement|liens|icone|menu_contextuel|export|images)$'
