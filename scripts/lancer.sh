#!/usr/bin/env bash
# Builds Kavelo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/installer.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kavelo
exec build/bin/kavelo
