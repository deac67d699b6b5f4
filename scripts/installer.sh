#!/usr/bin/env bash
# Installs the Debian packages that building (and, with "test", testing) Kavelo needs.
# Only missing packages are installed, so running it again costs nothing.
set -euo pipefail

paquets=(build-essential cmake ninja-build pkg-config
         libgtk-4-dev libwebkitgtk-6.0-dev libsimdjson-dev libicu-dev libglib2.0-dev libvips-dev
         libqpdf-dev libjpeg-dev libportal-dev libportal-gtk4-dev libecal2.0-dev evolution-data-server
         librsvg2-bin libcurl4-openssl-dev libxml2-dev libsodium-dev libarchive-dev git)
if [[ "${1:-}" == test ]]; then
  paquets+=(libgtest-dev xvfb xauth dbus dbus-x11 xdotool openbox x11-utils libx11-dev fiu-utils libfiu-dev util-linux
             poppler-utils locales liblcms2-utils colord-data strace
             clang-tidy thunderbird xdg-utils qpdf desktop-file-utils appstream qemu-user)
fi

manquants=()
for p in "${paquets[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    manquants+=("$p")
  fi
done
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
if [[ ${#manquants[@]} -gt 0 ]]; then
  echo "Installation de : ${manquants[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${manquants[@]}"
fi

# The PDF tests also run under French and German locales.
if [[ "${1:-}" == test ]]; then
  for l in fr_FR de_DE; do
    if ! locale -a 2>/dev/null | grep -qi "^$l.utf-\?8$"; then
      "${sudo[@]}" sed -i "s/^# *\($l.UTF-8 UTF-8\)/\1/" /etc/locale.gen
      grep -q "^$l.UTF-8 UTF-8" /etc/locale.gen || echo "$l.UTF-8 UTF-8" | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
      regenerer=1
    fi
  done
  [[ -n "${regenerer:-}" ]] && "${sudo[@]}" locale-gen >/dev/null
fi

# npm fetches llama.cpp's source below; the machine's Node.js brings it, else Debian's.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends nodejs npm
fi

# The assistant's llama.cpp, built once into a cache folder outside the clone (about 6
# minutes on 2 cores the first time, nothing afterwards).
"$(dirname "$0")/llama.sh" >/dev/null
exit 0
