#!/usr/bin/env bash
# Installs the Debian packages that building (and, with "test", testing) Kavelo needs.
# Only missing packages are installed, so running it again costs nothing.
set -euo pipefail

paquets=(build-essential cmake ninja-build pkg-config
         libgtk-4-dev libwebkitgtk-6.0-dev libsimdjson-dev libicu-dev libglib2.0-dev libvips-dev)
if [[ "${1:-}" == test ]]; then
  paquets+=(libgtest-dev xvfb xauth dbus dbus-x11 xdotool openbox x11-utils libx11-dev fiu-utils libfiu-dev util-linux)
fi

manquants=()
for p in "${paquets[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    manquants+=("$p")
  fi
done
[[ ${#manquants[@]} -eq 0 ]] && exit 0

echo "Installation de : ${manquants[*]}"
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${manquants[@]}"
