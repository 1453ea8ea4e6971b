#!/usr/bin/env bash
# The update check's memory stays flat with the package size: `vostrel-devtool update-check`
# fetches a manifest and a 200 MB package signed by minisign from a local nginx over TLS (under a
# public-looking host name pinned to 127.0.0.1), verifies and stages it; its peak resident size
# must stay below 40 MB. Compared with `curl -o` of the same package. Argument: the build folder.
set -euo pipefail
source "$(dirname "$0")/tls_server.sh"
source "$(dirname "$0")/table.sh"
build=$(cd "${1:-build-bench}" && pwd)
devtool="$build/tools/devtool/vostrel-devtool"
size_mb=${BENCH_UPDATE_MB:-200}
limit_kb=${BENCH_UPDATE_RSS_KB:-40960}
host=updates.vostrel-shell.net
work="$build/bench-update-check"
rm -rf "$work"
mkdir -p "$work/ca" "$work/www" "$work/nginx/logs" "$work/nginx/tmp" "$work/key" "$work/app-data"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bench_tls_ca "$work/ca" "$host" "DNS:$host"

minisign -G -W -p "$work/key/key.pub" -s "$work/key/key.sec" < /dev/null > /dev/null
head -c "$((size_mb * 1000 * 1000))" /dev/urandom > "$work/www/package.zip"
minisign -S -s "$work/key/key.sec" -m "$work/www/package.zip" -x "$work/package.minisig" < /dev/null > /dev/null
sha=$(sha256sum "$work/www/package.zip" | cut -c1-64)

port=$(bench_free_port)
base="https://$host:$port"
signature=$(base64 -w0 "$work/package.minisig")
printf '{"version":"9.0.0","url":"%s/package.zip","signature":"%s"}' "$base" "$signature" > "$work/www/latest.json"
bench_nginx_start "$work" "$port"

read -r t_ours rss_ours line < <(bench_measure "$devtool" update-check --endpoint "$base/latest.json" \
  --pubkey "$work/key/key.pub" --app-data "$work/app-data" --current-version 1.0.0 \
  --ca "$work/ca/ca.pem" --resolve "$host:$port:127.0.0.1")
staged="$work/app-data/update-staging/9.0.0/update.bin"
case "$line" in
  "update ready 9.0.0 $staged") ;;
  *) echo "the update check failed: $line"; exit 1 ;;
esac
[ "$(sha256sum "$staged" | cut -c1-64)" = "$sha" ] || { echo "the staged package differs"; exit 1; }
read -r t_curl rss_curl _ < <(bench_measure curl -sS --fail --cacert "$work/ca/ca.pem" --resolve "$host:$port:127.0.0.1" \
  -o "$work/curl.out" "$base/package.zip")

echo "update check, ${size_mb} MB package     ${t_ours} s   peak RSS ${rss_ours} KB (limit ${limit_kb} KB)"
echo "curl -o of the package              ${t_curl} s   peak RSS ${rss_curl} KB"
if [ "$rss_ours" -ge "$limit_kb" ]; then
  echo "peak resident size ${rss_ours} KB is not below ${limit_kb} KB"
  exit 1
fi
