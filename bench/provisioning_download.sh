#!/usr/bin/env bash
# A 1 GiB pinned download from a local nginx over TLS (`vostrel-devtool download`: stream to the
# partial file while a thread digests the bytes, flush, move it into place) against the `curl` CLI
# fetching the same file and flushing it (`curl -o F && sync F`; without the flush and followed by
# `sha256sum` for reference); and the download with its progress
# events against the same without any. Repeats are interleaved; medians are compared.
# Argument: the build folder.
set -euo pipefail
source "$(dirname "$0")/table.sh"
source "$(dirname "$0")/tls_server.sh"
build=$(cd "${1:-build-bench}" && pwd)
devtool="$build/tools/devtool/vostrel-devtool"
size_mb=${BENCH_DOWNLOAD_MB:-1024}
runs=${BENCH_RUNS:-3}
work="$build/bench-provisioning-download"
rm -rf "$work"
mkdir -p "$work/ca" "$work/www/v1/linux-x64" "$work/nginx/logs" "$work/nginx/tmp" "$work/dl"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bench_tls_ca "$work/ca" "bench" "IP:127.0.0.1"

head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/payload"
sha=$(sha256sum "$work/payload" | cut -c1-64)
size=$(stat -c %s "$work/payload")
mv "$work/payload" "$work/www/v1/linux-x64/$sha.tar.gz"

port=$(bench_free_port)
bench_nginx_start "$work" "$port"

url="https://127.0.0.1:$port/v1/linux-x64/$sha.tar.gz"
printf '{"artifacts":[{"id":"runtime-linux-x64-001","target":"linux-x64","url":"%s","size":%s,"sha256":"%s","license":"bench"}]}' \
  "$url" "$size" "$sha" > "$work/catalog.json"

ours() { "$devtool" download --catalog "$work/catalog.json" --id runtime-linux-x64-001 --dir "$work/dl" --ca "$work/ca/ca.pem"; }
ours_silent() { ours --no-events; }
by_curl() { curl -sS --fail --cacert "$work/ca/ca.pem" -o "$work/dl/out" "$url"; }
by_curl_sync() { by_curl && sync "$work/dl/out"; }
by_curl_sum() { by_curl && sha256sum "$work/dl/out"; }

ours > /dev/null || { echo "the download failed"; exit 1; }
t_ours=() t_silent=() t_curl=() t_plain=() t_sum=()
for _ in $(seq "$runs"); do
  for which in ours ours_silent by_curl_sync by_curl by_curl_sum; do
    rm -rf "$work/dl" && mkdir -p "$work/dl" && sync
    t=$(bench_time "$which")
    case $which in
      ours) t_ours+=("$t") ;;
      ours_silent) t_silent+=("$t") ;;
      by_curl_sync) t_curl+=("$t") ;;
      by_curl) t_plain+=("$t") ;;
      by_curl_sum) t_sum+=("$t") ;;
    esac
  done
done
m_ours=$(bench_median "${t_ours[@]}")
m_silent=$(bench_median "${t_silent[@]}")
m_curl=$(bench_median "${t_curl[@]}")
m_plain=$(bench_median "${t_plain[@]}")
m_sum=$(bench_median "${t_sum[@]}")
echo "-- runs: ours ${t_ours[*]} / without events ${t_silent[*]} / curl+sync ${t_curl[*]} / curl ${t_plain[*]} / curl+sha256sum ${t_sum[*]}"
bench_row "download ${size_mb} MiB, TLS loopback" s "$m_ours" "curl -o F && sync F" "$m_curl" "<= 1.0"
bench_row "download ${size_mb} MiB, progress events" s "$m_ours" "ours without events" "$m_silent" "<= 1.02"
bench_row "download ${size_mb} MiB, TLS loopback" s "$m_ours" "curl -o F (no flush)" "$m_plain" "-"
bench_row "download ${size_mb} MiB, TLS loopback" s "$m_ours" "curl -o F && sha256sum F" "$m_sum" "-"
