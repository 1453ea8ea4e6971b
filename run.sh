#!/usr/bin/env bash
# Installs what is missing, starts the local download server, builds the demo build and starts the
# program for a first run with its own app-data folder (build-demo/app-data).
#
# On a desktop ($DISPLAY set and reachable) the program opens there and you drive the setup
# yourself. Without one it runs under a virtual display and a private session bus, the first run
# is driven as a user would (keyboard and pointer input to the real window), and a screenshot of
# every stage is saved under out/.
#
#   ./run.sh           first run on an empty app-data folder (an earlier one is moved aside)
#   ./run.sh --keep    start again on the app-data folder of the last run
#   ./run.sh --update-demo   the update road: version 0.1.0 installed into a temporary prefix, its
#                      first run, then version 0.2.0 published by the demo server is found, staged,
#                      approved, installed and confirmed (always on a virtual display; README)
#
# The demo build trusts the demo server's CA and its demo update key, and sends its update host to
# the demo server (scripts/demo-server.sh describes them); a release build has none of these.
set -euo pipefail
cd "$(dirname "$0")"
# The demo starts the system's own tools by name (python3, nginx, openssl): a version manager's shim
# earlier in PATH answers to the same name through a chain of shell scripts, and its python3 lacks
# the Debian python packages the stand-in runtime may use.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
ROOT=$(pwd)
BUILD="$ROOT/build-demo"
DEMO="$BUILD/demo"
DATA="$BUILD/app-data"
OUT="$ROOT/out"
KEEP=0
UPDATE_DEMO=0
case "${1:-}" in
  --keep) KEEP=1 ;;
  --update-demo) UPDATE_DEMO=1 ;;
  "") ;;
  *) echo "usage: $0 [--keep | --update-demo]" >&2; exit 2 ;;
esac
JOBS=${VOSTREL_JOBS:-$(nproc)}

./scripts/install-deps.sh
# The demo builds of two versions share their objects through the compiler cache.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
fi

# The server packs the archives, writes the catalog the build compiles in and keeps the demo keys.
./scripts/demo-server.sh start --dir "$DEMO"
trap './scripts/demo-server.sh stop --dir "$DEMO"' EXIT

UPDATE_HOST=$(cat "$DEMO/update-host")
# configure_demo BUILD_FOLDER [VERSION]
configure_demo() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVOSTREL_VERSION="${2:-0.1.0}" \
    -DVOSTREL_TRUSTED_CATALOG_FILE="$DEMO/catalog.json" \
    -DVOSTREL_EXTRA_CA_FILE="$DEMO/ca/ca.pem" \
    -DVOSTREL_UPDATE_HOST="$UPDATE_HOST" \
    -DVOSTREL_UPDATE_PUBKEY="$(cat "$DEMO/update-key/pubkey.b64")" \
    -DVOSTREL_DEMO_UPDATE_SERVER=127.0.0.1:18443 \
    -DVOSTREL_UPDATE_KEY="$DEMO/update-key/update.key" \
    -DVOSTREL_UPDATE_BASE_URL="https://$UPDATE_HOST/updates/files" \
    -DVOSTREL_BUILD_TESTS=OFF >/dev/null
}

configure_demo "$BUILD"
cmake --build "$BUILD" -j "$JOBS" --target vostrel vostrel-installer vostrel-devtool

if [ "$UPDATE_DEMO" = 1 ]; then
  # Version 0.2.0: the same demo build at another version, only as far as its update package.
  NEXT="$ROOT/build-demo-0.2.0"
  configure_demo "$NEXT" 0.2.0
  cmake --build "$NEXT" -j "$JOBS" --target update_package
  ./scripts/demo-server.sh publish --dir "$DEMO" --package "$NEXT/update-package"

  # Version 0.1.0 installed as a user would, into a prefix of its own.
  PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-update-demo.XXXXXX")
  cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
  UPDATE_DATA="$PREFIX/app-data"
  mkdir -p "$OUT" "$UPDATE_DATA"
  rm -f "$OUT"/*.png "$OUT"/*.log
  echo "update demo: 0.1.0 installed in $PREFIX, 0.2.0 published; screenshots in $OUT"
  status=0
  "$ROOT/scripts/virtual-display.py" --screen 1280x900 \
    python3 "$ROOT/scripts/demo/drive_update.py" "$PREFIX" "$UPDATE_DATA" "$OUT" \
    --version 0.2.0 || status=$?
  echo "screenshots, the programs' output and the event log: $OUT; the installed program: $PREFIX"
  exit "$status"
fi

if [ "$KEEP" = 0 ] && [ -e "$DATA" ]; then
  rm -rf "$DATA.previous"
  mv "$DATA" "$DATA.previous"
fi
mkdir -p "$DATA"

display_reachable() {
  [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null 2>&1 && xdpyinfo >/dev/null 2>&1
}

if display_reachable; then
  echo "first run on $DISPLAY; app-data folder $DATA/com.vostrox.shell"
  status=0
  XDG_DATA_HOME="$DATA" "$BUILD/vostrel" || status=$?
  exit "$status"
fi

echo "no display: a virtual one, the first run driven by input events, screenshots in $OUT"
mkdir -p "$OUT"
rm -f "$OUT"/*.png "$OUT/program.log"
status=0
"$ROOT/scripts/virtual-display.py" --screen 1280x900 \
  python3 "$ROOT/scripts/demo/drive_first_run.py" "$BUILD/vostrel" "$DATA" "$OUT" || status=$?
echo "screenshots and the program's output: $OUT"
exit "$status"
