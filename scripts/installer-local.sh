#!/usr/bin/env bash
# Installs Kavelo for the current user only, into a folder the updater may replace by
# itself: $XDG_DATA_HOME/kavelo-app (the program, resources/, web-extensions/ and the mark
# .kavelo-installation), with its menu entry and icons in the user's own folders.
#
#   scripts/installer-local.sh                     builds (Release) and installs
#   scripts/installer-local.sh --depuis <build>    installs what an existing build folder holds
#   scripts/installer-local.sh --retirer           removes the program, its entry and icons
#
# The user's data (~/.local/share/Kavelo) is never touched.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
donnees="${XDG_DATA_HOME:-$HOME/.local/share}"
cible="$donnees/kavelo-app"

retirer_entree() {
  local id="$1"
  rm -f "$donnees/applications/$id.desktop"
  rm -f "$donnees"/icons/hicolor/*/apps/"$id".png "$donnees/icons/hicolor/scalable/apps/$id.svg"
}

if [[ "${1:-}" == --retirer ]]; then
  if [[ -f "$cible/.kavelo-installation" ]]; then
    id="$(cat "$cible/.kavelo-installation")"
    [[ -n "$id" ]] && retirer_entree "$id"
    rm -rf -- "$cible"
    rmdir --ignore-fail-on-non-empty "$donnees"/icons/hicolor/*/apps "$donnees"/icons/hicolor/* 2>/dev/null || true
  fi
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$donnees/applications" 2>/dev/null || true
  echo "Kavelo est désinstallé ; vos données sont restées dans $donnees/Kavelo."
  exit 0
fi

# Inside a quoted Exec argument these would need escaping twice over; no usual folder has them.
if [[ "$cible" == *[\"\\\`\$%]* ]]; then
  echo "Le dossier d’installation « $cible » contient un caractère que le menu du bureau ne sait pas lancer (\" \\ \` \$ %)." >&2
  exit 1
fi

if [[ "${1:-}" == --depuis ]]; then
  construction="$(cd "$2" && pwd)"
else
  "$racine/scripts/installer.sh"
  construction="$racine/build-local"
  cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVELO_TESTS=OFF -DKAVELO_BENCH=OFF >/dev/null
  ninja -C "$construction" kavelo
fi

bureau="$(ls "$construction"/data/*.desktop | head -1)"
id="$(basename "$bureau" .desktop)"

# The new folder is made complete beside the old one, then takes its place.
mkdir -p "$donnees"
neuf="$(mktemp -d "$donnees/.kavelo-app.XXXXXX")"
cp -- "$construction/bin/kavelo" "$neuf/kavelo"
cp -rL -- "$construction/bin/resources" "$neuf/resources"
cp -rL -- "$construction/bin/web-extensions" "$neuf/web-extensions"
printf '%s\n' "$id" > "$neuf/.kavelo-installation"
chmod 755 "$neuf"
if [[ -e "$cible" ]]; then
  ancien="$(mktemp -d "$donnees/.kavelo-app-ancien.XXXXXX")"
  mv -- "$cible" "$ancien/"
  mv -- "$neuf" "$cible"
  rm -rf -- "$ancien"
else
  mv -- "$neuf" "$cible"
fi

# The menu entry starts the installed program by its full path, quoted for the desktop.
mkdir -p "$donnees/applications"
while IFS= read -r ligne; do
  if [[ "$ligne" == Exec=kavelo ]]; then
    printf 'Exec="%s/kavelo"\n' "$cible"
  else
    printf '%s\n' "$ligne"
  fi
done < "$bureau" > "$donnees/applications/$id.desktop"
for png in "$construction"/bin/resources/icones/hicolor/*/apps/"$id".png; do
  taille="$(basename "$(dirname "$(dirname "$png")")")"
  mkdir -p "$donnees/icons/hicolor/$taille/apps"
  cp -- "$png" "$donnees/icons/hicolor/$taille/apps/"
done
mkdir -p "$donnees/icons/hicolor/scalable/apps"
cp -- "$racine/resources/icones/kavelo.svg" "$donnees/icons/hicolor/scalable/apps/$id.svg"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$donnees/applications" 2>/dev/null || true
echo "Kavelo est installé dans $cible."
