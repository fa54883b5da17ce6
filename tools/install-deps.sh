#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages of the groups named on the command line, only
# those still missing:
#   build  compiler, CMake and the libraries' development files
#   run    what the programs load at run time (plugins, translations, fonts)
#   test   the servers and tools the test suite drives
#   bench  the reference players and tools `make bench` compares with
#   ci     what CI adds: clang for the fuzzers, clang-format for the check
#   root   what `make package-root` makes its clean Debian root with
set -euo pipefail

usage="Utilisation : $0 GROUPE... (build, run, test, bench, ci, root)"
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }

packages=()
for group in "$@"; do
    case "$group" in
    build)
        packages+=(g++ cmake make pkg-config ccache
                   qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libxcb1-dev
                   libcdio-dev libcdio-cdda-dev libcdio-paranoia-dev libpulse-dev libflac-dev
                   libdiscid-dev) ;;
    run)
        packages+=(libqt6svg6 qt6-qpa-plugins qt6-translations-l10n libflac12
                   fonts-dejavu-core fonts-liberation fonts-open-sans) ;;
    test)
        packages+=(libcdio-utils cd-paranoia cdparanoia icedax cd-discid
                   vlc-bin vlc-plugin-base mpv audacious audacious-plugins
                   pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
                   xvfb xauth xdotool x11-utils x11-apps imagemagick openbox
                   dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0
                   playerctl dpkg-dev file lintian desktop-file-utils appstream
                   sox flac shntool cdrdao) ;;
    bench)
        packages+=(audacious audacious-plugins strace cd-paranoia) ;;
    ci)
        packages+=(clang libclang-rt-14-dev clang-format) ;;
    root)
        packages+=(debootstrap) ;;
    *)
        echo "$0 : groupe inconnu « $group »" >&2
        echo "$usage" >&2
        exit 2 ;;
    esac
done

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
