#!/usr/bin/env bash
# The install's memory stays flat with the package size: `vostrel-devtool update-install` takes a
# staged package (a ZIP holding our installer and a program folder with one incompressible file),
# checks its SHA-256 from the open file, keeps a copy of the installed program folder, writes the
# pending record and unpacks the package for the installer (which it does not start). Its peak
# resident size must stay below 64 MB for a 200 MB package and hardly move from a 50 MB one.
# Compared with `unzip` of the same package. Argument: the build folder.
set -euo pipefail
source "$(dirname "$0")/table.sh"
build=$(cd "${1:-build-bench}" && pwd)
devtool="$build/tools/devtool/vostrel-devtool"
limit_kb=${BENCH_INSTALL_RSS_KB:-65536}
work="$build/bench-update-install"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT

status=0
for size_mb in ${BENCH_INSTALL_SIZES_MB:-50 200}; do
  run="$work/$size_mb"
  mkdir -p "$run/pkg/program" "$run/prefix/lib/vostrel" "$run/app-data" "$run/tmp" "$run/unzip"
  for folder in "$run/pkg/program" "$run/prefix/lib/vostrel"; do
    cp /bin/true "$folder/vostrel"
    cp /bin/true "$folder/vostrel-installer"
    : > "$folder/vostrel-program-folder"
  done
  cp /bin/true "$run/pkg/vostrel-installer.run"
  head -c "$((size_mb * 1000 * 1000))" /dev/urandom > "$run/pkg/program/payload.bin"
  # Staged where the update check puts it.
  staged="$run/app-data/update-staging/2.0.0/update.bin"
  mkdir -p "$(dirname "$staged")"
  (cd "$run/pkg" && zip -qr "$staged" .)
  rm -rf "$run/pkg"
  sha=$(sha256sum "$staged" | cut -c1-64)
  read -r t_ours rss_ours line < <(bench_measure "$devtool" update-install --app-data "$run/app-data" \
    --package "$staged" --sha256 "$sha" --program-folder "$run/prefix/lib/vostrel" \
    --from 1.0.0 --to 2.0.0 --temp "$run/tmp")
  case "$line" in
    "unpacked $run/tmp/"*) ;;
    *) echo "the install failed: $line"; exit 1 ;;
  esac
  unpacked=${line#unpacked }
  cmp -s "$unpacked/program/vostrel" /bin/true || { echo "the unpacked program differs"; exit 1; }
  [ "$(stat -c %s "$unpacked/program/payload.bin")" = "$((size_mb * 1000 * 1000))" ] || {
    echo "the unpacked payload differs"; exit 1; }
  read -r t_unzip rss_unzip _ < <(bench_measure unzip -q "$staged" -d "$run/unzip")
  echo "install, ${size_mb} MB package    ${t_ours} s   peak RSS ${rss_ours} KB (limit ${limit_kb} KB)"
  echo "unzip of the package        ${t_unzip} s   peak RSS ${rss_unzip} KB"
  bench_row "install peak memory, ${size_mb} MB package" KB "$rss_ours" "unzip" "$rss_unzip" "< ${limit_kb} KB"
  if [ "$rss_ours" -ge "$limit_kb" ]; then
    echo "peak resident size ${rss_ours} KB is not below ${limit_kb} KB"
    status=1
  fi
  rm -rf "$run"
done
exit $status
