#!/usr/bin/env bash
# Checks the Debian package the way a user meets it: built from this tree (Release, /usr),
# read by lintian, installed with apt into a fresh Debian 12 (debootstrap, minbase), started
# from its menu entry under Xvfb, then removed. Needs root and the Debian mirror, and
# downloads a small system (about 500 MB with WebKitGTK): it is run on demand, not by the
# test command.
#
#   scripts/verifier-paquet.sh [build folder] [system folder]
#
# The system folder is made once and reused; each run installs the package afresh.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
construction="${1:-/tmp/kavelo-paquet}"
systeme="${2:-/tmp/kavelo-debian-12}"
miroir="${KAVELO_MIROIR:-http://deb.debian.org/debian}"

etape() { printf '\n== %s\n' "$*"; }

etape "paquet"
# The assistant's engine goes into every package: its llama.cpp is built first.
llama="$("$racine/scripts/llama.sh" | tail -n 1)"
cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKAVELO_TESTS=OFF -DKAVELO_BENCH=OFF -DKAVELO_LLAMA_DIR="$llama" >/dev/null
cmake --build "$construction"
(cd "$construction" && rm -f kavelo_*.deb && cpack >/dev/null)
paquet="$(ls "$construction"/kavelo_*.deb)"
echo "$paquet"

etape "lintian"
command -v lintian >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q lintian >/dev/null
lintian --pedantic --fail-on error,warning "$paquet"
echo "aucune remarque"

etape "système Debian 12 neuf ($systeme)"
if [[ ! -x "$systeme/usr/bin/apt-get" ]]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null
  debootstrap --variant=minbase bookworm "$systeme" "$miroir" >/dev/null
fi
montages=()
monter() { mount --bind "$1" "$systeme$1"; montages=("$systeme$1" "${montages[@]}"); }
demonter() { for m in "${montages[@]}"; do umount -l "$m" 2>/dev/null || true; done; }
trap demonter EXIT
# The system's root as a mount point of its own: WebKit's sandbox (bubblewrap) needs one.
mount --bind "$systeme" "$systeme"
montages=("$systeme")
monter /proc
monter /dev
monter /dev/pts
monter /sys
dans() { chroot "$systeme" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
cp "$paquet" "$systeme/tmp/"
dans apt-get update -q >/dev/null
# What starts a menu entry and looks at the screen, not what Kavelo needs: apt brings that.
dans apt-get install -y -q --no-install-recommends xvfb xauth xdotool dbus libglib2.0-bin procps >/dev/null

etape "apt install ./$(basename "$paquet")"
dans apt-get install -y -q "/tmp/$(basename "$paquet")" | tail -n 3
dans dpkg -s kavelo | grep -E '^(Status|Version):'

etape "démarrage depuis l'entrée du menu"
entree="$(dans sh -c 'ls /usr/share/applications/*Kavelo*.desktop')"
echo "$entree"
cat >"$systeme/tmp/demarrer.sh" <<'FIN'
#!/bin/sh
# Under Xvfb and a session bus: the menu entry launched as a desktop launches it, then the
# window looked for by its title.
set -e
export HOME=/tmp/utilisateur XDG_RUNTIME_DIR=/tmp/utilisateur/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
gio launch "$1" &
for i in $(seq 1 60); do
  if xdotool search --name '^Kavelo$' >/dev/null 2>&1; then
    echo "fenêtre « Kavelo » ouverte après ${i} demi-secondes"
    pgrep -a kavelo || true
    exit 0
  fi
  sleep 0.5
done
echo "aucune fenêtre « Kavelo »" >&2
exit 1
FIN
chmod +x "$systeme/tmp/demarrer.sh"
dans xvfb-run -a dbus-run-session -- /tmp/demarrer.sh "$entree"

etape "apt remove kavelo"
dans apt-get remove -y -q kavelo | tail -n 1
if dans sh -c 'test -e /usr/bin/kavelo || ls /usr/share/kavelo /usr/lib/*/kavelo 2>/dev/null | grep -q .'; then
  echo "des fichiers de Kavelo sont restés" >&2
  exit 1
fi
echo "aucun fichier de Kavelo ne reste"
