#!/usr/bin/env bash
# Every include between the folders of src/ points down the layers below, and each folder's
# build file names the libraries of the folders it includes. Folders on one line of the table
# share a layer and may not include each other. The toolkit headers (X11, GTK, GLib, WebKit,
# PulseAudio) stay inside host and platform's backend folders (platform/x11/, …), so the rest,
# platform's own interfaces among it, is tested without a display.
#
# Usage: check-includes.sh [src folder]. Prints one line per fault and fails if there is any.
set -euo pipefail
src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../src" && pwd)}"

declare -A layer=(
  [base]=0
  [platform]=1
  [settings]=2
  [stats]=3 [llm]=3
  [skills]=4 [os]=4
  [dictation]=5
  [host]=6
  [update]=7
  [commands]=8
  [app]=9
  [main]=10  # the files at the top of src/
)
toolkit='<(X11/|gtk/|gdk/|glib|gio/|gobject/|webkit|JavaScriptCore/|jsc/|pulse/|libayatana)'
toolkit_folders=" platform host "

faults=0
fault() { echo "$1"; faults=$((faults + 1)); }

folder_of() {  # src-relative path -> folder name
  if [[ $1 == */* ]]; then echo "${1%%/*}"; else echo main; fi
}

# The library names each folder's build files mention (its own and those of its backend
# folders, such as platform/x11/), as " folder folder … " (sorvel_host_calls counts as host's,
# sorvel_platform_x11 as platform's).
declare -A declared=()
for from in "${!layer[@]}"; do
  if [ "$from" = main ]; then
    builds=("$src/CMakeLists.txt")
  else
    [ -d "$src/$from" ] || continue
    mapfile -t builds < <(find "$src/$from" -name CMakeLists.txt | sort)
  fi
  existing=()
  for build in "${builds[@]}"; do [ -f "$build" ] && existing+=("$build"); done
  (( ${#existing[@]} > 0 )) || continue
  declared[$from]=" $(cat "${existing[@]}" | grep -oE 'sorvel_[a-z]+' | sed 's/^sorvel_//' | sort -u | tr '\n' ' ')"
done

sources=(--include='*.hpp' --include='*.cpp' --include='*.h' --include='*.in')

# Every file's folder has a place in the table.
while IFS= read -r -d '' file; do
  rel="${file#"$src"/}"
  from="$(folder_of "$rel")"
  [ -n "${layer[$from]+set}" ] ||
    fault "$rel : le dossier « $from » n'a pas de place dans le tableau des couches"
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.in' \) -print0 | sort -z)

# Includes of our own headers: "folder/…".
while IFS=: read -r rel line to; do
  from="$(folder_of "$rel")"
  [ -n "${layer[$from]+set}" ] || continue
  [ "$to" = "$from" ] && continue
  if [ -z "${layer[$to]+set}" ]; then
    fault "$rel:$line : inclut « $to/ », dossier absent du tableau des couches"
  elif (( layer[$to] >= layer[$from] )); then
    fault "$rel:$line : $from inclut $to, qui n'est pas en dessous"
  elif [[ ${declared[$from]-} != *" $to "* ]]; then
    fault "$rel:$line : $from inclut $to sans dépendre de sorvel_$to dans son CMakeLists.txt"
  fi
done < <(cd "$src" && grep -rnoE "${sources[@]}" '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' . |
           sed -E 's|^\./||; s|^([^:]+):([0-9]+):.*"([a-z_]+)/$|\1:\2:\3|' | sort -t: -k1,1 -k2,2n)

# Toolkit headers outside the two folders that wrap them.
while IFS=: read -r rel line _; do
  from="$(folder_of "$rel")"
  if [ "$from" = platform ] && [[ $rel != platform/*/* ]]; then
    fault "$rel:$line : en-tête graphique ou système de bureau dans une interface de platform, hors de ses dossiers de backend"
    continue
  fi
  [[ $toolkit_folders == *" $from "* ]] && continue
  fault "$rel:$line : en-tête graphique ou système de bureau hors de platform et host"
done < <(cd "$src" && grep -rnE "${sources[@]}" "^[[:space:]]*#[[:space:]]*include[[:space:]]*$toolkit" . |
           sed -E 's|^\./||' | sort -t: -k1,1 -k2,2n || true)

if (( faults > 0 )); then
  echo "Inclusions : $faults faute(s) dans $src"
  exit 1
fi
echo "Inclusions : toutes vers le bas dans $src"
