#!/usr/bin/env bash
# Everything a fresh Debian machine needs to build, run and test sorvel. Each step checks
# first and does nothing when its part is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/setup-system.sh"
for step in setup-ui.sh setup-llama.sh; do
  if [ -f "$here/$step" ]; then bash "$here/$step"; fi
done
