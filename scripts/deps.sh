#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the desktop shell need.
# Idempotent: packages already present are skipped, and apt is not touched at all when
# nothing is missing (so repeated `make test` runs stay offline and fast).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libpcre2-dev libicu-dev libssl-dev zlib1g-dev libbrotli-dev libpng-dev libvterm-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev
  lld tmux tar bubblewrap util-linux openssl xvfb dbus dbus-bin dbus-daemon dbus-x11 xauth
  openbox xdotool x11-utils wmctrl desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
