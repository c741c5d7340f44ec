#!/usr/bin/env bash
# The include check on a small tree with one fault of each kind: an include up the layers, one
# across a layer, one the build file does not declare, a toolkit header outside platform and
# host, one in a platform interface (outside its backend folders), and a folder missing from
# the table.
set -euo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/check-includes.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
put() { mkdir -p "$(dirname "$tree/$1")"; printf '%s\n' "$2" >"$tree/$1"; }

put llm/CMakeLists.txt 'sorvel_library(llm SOURCES a.cpp DEPS sorvel_base sorvel_platform)'
put llm/a.cpp '#include "llm/a.hpp"
#include "base/json.hpp"
#include "app/setup.hpp"
#include "stats/stats.hpp"
#include "settings/settings.hpp"'
put os/b.hpp '#include <gtk/gtk.h>'
put host/c.cpp '#include <gtk/gtk.h>'
put platform/e.hpp '#include <X11/Xlib.h>'
put platform/x11/f.cpp '#include <X11/Xlib.h>'
put widgets/d.cpp ''

expected="widgets/d.cpp : le dossier « widgets » n'a pas de place dans le tableau des couches
llm/a.cpp:3 : llm inclut app, qui n'est pas en dessous
llm/a.cpp:4 : llm inclut stats, qui n'est pas en dessous
llm/a.cpp:5 : llm inclut settings sans dépendre de sorvel_settings dans son CMakeLists.txt
os/b.hpp:1 : en-tête graphique ou système de bureau hors de platform et host
platform/e.hpp:1 : en-tête graphique ou système de bureau dans une interface de platform, hors de ses dossiers de backend
Inclusions : 6 faute(s) dans $tree"

if out="$(bash "$check" "$tree")"; then
  echo "le contrôle a accepté un arbre fautif :"
  echo "$out"
  exit 1
fi
diff <(echo "$expected") <(echo "$out")
