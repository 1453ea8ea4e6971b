#!/usr/bin/env bash
# A 1 GB pinned download from a local nginx over TLS (`vostrel-devtool download`: stream to the
# partial file, flush, hash the file again, move it into place) against the `curl` CLI fetching the
# same file, and against `curl` followed by `sha256sum`. Argument: the build folder.
set -euo pipefail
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

cd "$work/ca"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj '/CN=Bench CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj '/CN=bench' 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext 2>/dev/null
cd - > /dev/null

head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/payload"
sha=$(sha256sum "$work/payload" | cut -c1-64)
size=$(stat -c %s "$work/payload")
mv "$work/payload" "$work/www/v1/linux-x64/$sha.tar.gz"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/ca/server.pem;
    ssl_certificate_key $work/ca/server.key;
    root $work/www;
  }
}
CONF
nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

url="https://127.0.0.1:$port/v1/linux-x64/$sha.tar.gz"
printf '{"artifacts":[{"id":"runtime-linux-x64-001","target":"linux-x64","url":"%s","size":%s,"sha256":"%s","license":"bench"}]}' \
  "$url" "$size" "$sha" > "$work/catalog.json"

best() {
  local best_t=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/dl" && mkdir -p "$work/dl"
    local s e t
    s=$(date +%s.%N)
    "$@" > /dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}

ours() { "$devtool" download --catalog "$work/catalog.json" --id runtime-linux-x64-001 --dir "$work/dl" --ca "$work/ca/ca.pem"; }
by_curl() { curl -sS --fail --cacert "$work/ca/ca.pem" -o "$work/dl/out" "$url"; }
by_curl_sum() { by_curl && sha256sum "$work/dl/out"; }

ours > /dev/null || { echo "the download failed"; exit 1; }
t_ours=$(best ours)
t_curl=$(best by_curl)
t_curl_sum=$(best by_curl_sum)
echo "pinned download (${size_mb} MiB)         ${t_ours} s"
echo "curl -o                             ${t_curl} s   ratio ours/curl          $(echo "$t_ours / $t_curl" | bc -l | cut -c1-5)"
echo "curl -o && sha256sum                ${t_curl_sum} s   ratio ours/(curl+sha256) $(echo "$t_ours / $t_curl_sum" | bc -l | cut -c1-5)"
