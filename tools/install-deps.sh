#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the project needs, only those still missing.
set -euo pipefail

packages=(
    g++ cmake make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6
    qt6-qpa-plugins qt6-translations-l10n libgl-dev
    libcdio-dev libcdio-cdda-dev libcdio-paranoia-dev libcdio-utils cd-paranoia
    libxcb1-dev libpulse-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
    xvfb xauth xdotool x11-utils x11-apps imagemagick fonts-dejavu-core
    dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0
    fonts-liberation fonts-open-sans openbox dpkg-dev file
    playerctl lintian desktop-file-utils appstream
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installation des paquets manquants : ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
