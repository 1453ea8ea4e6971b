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
[ "${1:-}" = "--keep" ] && KEEP=1

./scripts/install-deps.sh

# The server packs the archives and writes the catalog the build compiles in.
./scripts/demo-server.sh start --dir "$DEMO"
trap './scripts/demo-server.sh stop --dir "$DEMO"' EXIT

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOSTREL_TRUSTED_CATALOG_FILE="$DEMO/catalog.json" \
  -DVOSTREL_EXTRA_CA_FILE="$DEMO/ca/ca.pem" -DVOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target vostrel vostrel-devtool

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
xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session -- python3 "$ROOT/scripts/demo/drive_first_run.py" "$BUILD/vostrel" "$DATA" "$OUT" || status=$?
echo "screenshots and the program's output: $OUT"
exit "$status"
