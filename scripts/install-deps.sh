#!/usr/bin/env bash
# Installs what building, running and testing the shell needs, and nothing that is already there.
# This is the one place that names the project's dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  clang-format  # the source layout check (.clang-format, CTest test source_format)
  clang-16 libclang-rt-16-dev  # the fuzz build: clang 14 cannot compile libstdc++ 12 <expected>/<source_location>
  # libraries
  libcurl4-openssl-dev libssl-dev zlib1g-dev libarchive-dev libbrotli-dev libsodium-dev
  libicu-dev  # international host names in URLs (UTS #46)
  nlohmann-json3-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # peers and tools used by tests, demos and benchmarks
  python3 nodejs chromium  # nodejs brings npm
  nginx-light openssl minisign zip unzip tar gzip pigz brotli
  xvfb dbus dbus-x11 x11-utils xdotool imagemagick
  polkitd  # the consent check's tests ask a real polkit daemon on a private bus
  poppler-utils librsvg2-bin python3-fonttools python3-brotli
  python3-gi  # the stand-in notification service of the desktop notice tests
  desktop-file-utils  # checks the installed desktop entry
  iproute2 util-linux procps hyperfine
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  lists=/var/lib/apt/lists
  # refresh the package lists only when they are missing or older than a day
  if [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages' -mmin -1440 2>/dev/null | head -n1)" ]; then
    $SUDO apt-get update -q
  fi
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages (browser driver for page tests, version oracles) from the committed lockfile,
# installed again only when the lockfile's content changed (a checkout's file times say nothing).
if [ -f package-lock.json ]; then
  lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [ "$(cat node_modules/.vostrel-lock.sha256 2>/dev/null)" != "$lock_sum" ]; then
    npm ci --no-audit --no-fund --loglevel=error
    echo "$lock_sum" > node_modules/.vostrel-lock.sha256
  fi
fi
