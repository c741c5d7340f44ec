#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent and silent when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libsecret-1-dev libbrotli-dev libarchive-dev
  curl
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libx11-xcb-dev libxtst-dev libxfixes-dev libxrandr-dev libxi-dev
  libayatana-appindicator3-dev libpulse-dev libcpp-httplib-dev
  nodejs npm
  xvfb xauth openbox xdotool xclip wmctrl x11-utils imagemagick xcompmgr
  xterm xfce4-terminal
  dbus dbus-x11
  pulseaudio pulseaudio-utils espeak-ng sox
  webkit2gtk-driver
  chromium
)

# dpkg-query exits non-zero as soon as one package is unknown to it, which is the very case
# this script is for: its status is not a failure here.
installed="$( { dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true; } \
  | awk '/install ok installed/ {print $1}')"
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
# node and npm may come from elsewhere than Debian on a developer machine.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  read -ra missing <<<"${missing[*]}"
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installation des paquets : ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
