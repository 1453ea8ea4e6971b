#!/usr/bin/env bash
# The local download server of a demo build: the runtime stand-in packed as four runtime archives,
# served over TLS by nginx on 127.0.0.1 with a CA made here, and the trusted catalog for exactly
# those archives; and the demo build's update server: a demo signing key and the release manifest
# of the version published last.
#
#   scripts/demo-server.sh start [--dir DIR] [--port PORT] [--rate RATE] [--filler-mib N]
#   scripts/demo-server.sh stop  [--dir DIR]
#   scripts/demo-server.sh pack  [--dir DIR] [--port PORT] [--filler-mib N]   (archives, catalog, keys only)
#   scripts/demo-server.sh publish [--dir DIR] --package FOLDER   (offer the update package made there)
#
# DIR (default build-demo/demo) receives:
#   ca/ca.pem            the CA a demo build trusts besides the system store
#   www/v1/linux-x64/<sha256>.tar.gz   the archives
#   catalog.json         the catalog a demo build compiles in
#   update-key/          the demo update key pair (minisign, no password): update.key signs the
#                        packages, pubkey.b64 is the demo build's VOSTREL_UPDATE_PUBKEY
#   update-host          the update host of a demo build (VOSTREL_UPDATE_HOST); the server's
#                        certificate names it, and a demo build sends it here (VOSTREL_DEMO_UPDATE_SERVER)
#   www/updates/latest.json, www/updates/files/   the published release and its package
#   nginx/               configuration, logs and pid file
#
# The update endpoint /updates/<target>/<arch>/<running version> answers the published release
# manifest for every running version (the program decides whether it is newer), or 204 while
# nothing is published.
#
# The archives are packed reproducibly (sorted names, fixed owner and time, gzip without name or
# time), so the catalog stays the same from one start to the next until the stand-in changes, and
# the CA is made once and kept: a demo build configured with them needs no rebuild after a restart.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
STANDIN="$ROOT/tests/runtime_double"
TARGET=linux-x64
LICENSE_NAME="Vostrel Desktop License"
# A public name, so the program's vetting of its update settings passes unchanged; only a demo
# build sends it to this server, and only the demo CA vouches for it.
UPDATE_HOST=updates.vostrel-demo.net

cmd=${1:-}
[ $# -gt 0 ] && shift
DIR="$ROOT/build-demo/demo"
PORT=18443
RATE=""
# Pseudo-random bytes added to the first archive so that progress is visible and a download can be
# cut off mid-file; 0 packs the stand-in alone.
FILLER_MIB=16
PACKAGE_DIR=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) DIR=$2; shift 2 ;;
    --port) PORT=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --filler-mib) FILLER_MIB=$2; shift 2 ;;
    --package) PACKAGE_DIR=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
case "$PORT" in ''|*[!0-9]*) echo "bad port: $PORT" >&2; exit 2 ;; esac
case "$FILLER_MIB" in ''|*[!0-9]*) echo "bad filler size: $FILLER_MIB" >&2; exit 2 ;; esac
case "$RATE" in ''|[0-9]*[0-9kKmM]) ;; *) echo "bad rate: $RATE" >&2; exit 2 ;; esac
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
BASE_URL="https://127.0.0.1:$PORT"

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing tool: $tool (run scripts/install-deps.sh)" >&2; exit 2; }
  done
}

# One CA kept across starts; the server certificate names 127.0.0.1, localhost and the update host.
# A server certificate without the update host (made before the update endpoint) is made again
# under the same CA, so a demo build configured with that CA needs no rebuild.
make_ca() {
  local ca="$DIR/ca"
  mkdir -p "$ca"
  local ca_ok=0
  if [ -s "$ca/ca.pem" ] && [ -s "$ca/ca.key" ] &&
     openssl x509 -checkend 86400 -noout -in "$ca/ca.pem" >/dev/null 2>&1; then
    ca_ok=1
  fi
  if [ "$ca_ok" = 1 ] && [ -s "$ca/server.pem" ] && [ -s "$ca/server.key" ] &&
     openssl x509 -checkend 86400 -noout -in "$ca/server.pem" >/dev/null 2>&1 &&
     openssl x509 -noout -ext subjectAltName -in "$ca/server.pem" 2>/dev/null | grep -q "DNS:$UPDATE_HOST\b"; then
    return
  fi
  (
    cd "$ca"
    umask 077
    if [ "$ca_ok" = 0 ]; then
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
        -days 825 -subj '/CN=Vostrel Demo CA' -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    fi
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj '/CN=Vostrel demo download server' 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:$UPDATE_HOST" 'basicConstraints=CA:FALSE' \
      'keyUsage=digitalSignature,keyEncipherment' 'extendedKeyUsage=serverAuth' > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 825 \
      -extfile server.ext 2>/dev/null
    chmod 644 ca.pem server.pem
  )
}

# The demo update key pair, made once and kept like the CA (minisign from Debian, no password: a
# build cannot type one). pubkey.b64 is the base64 of the public-key file, a demo build's
# VOSTREL_UPDATE_PUBKEY.
make_update_key() {
  need minisign base64
  local keys="$DIR/update-key"
  mkdir -p "$keys"
  printf '%s\n' "$UPDATE_HOST" > "$DIR/update-host"
  if [ -s "$keys/update.key" ] && [ -s "$keys/update.pub" ] && [ -s "$keys/pubkey.b64" ]; then
    return
  fi
  (
    cd "$keys"
    umask 077
    rm -f update.key update.pub pubkey.b64
    minisign -G -W -p update.pub -s update.key >/dev/null </dev/null
    chmod 644 update.pub
    base64 -w0 update.pub > pubkey.b64
  )
  [ "$(stat -c %s "$keys/pubkey.b64")" = 152 ] || { echo "the demo update public key is not 152 characters" >&2; exit 1; }
}

# Offers the update package made by the update_package target in FOLDER: the package goes to
# www/updates/files/ and its manifest entry, pointed there, becomes www/updates/latest.json.
publish() {
  need python3
  [ -n "$PACKAGE_DIR" ] && [ -d "$PACKAGE_DIR" ] || { echo "publish needs --package FOLDER" >&2; exit 2; }
  local files="$DIR/www/updates/files"
  mkdir -p "$files"
  python3 - "$PACKAGE_DIR" "$files" "$DIR/www/updates/latest.json" "https://$UPDATE_HOST/updates/files" <<'EOF'
import glob, json, os, shutil, sys
folder, files, latest, base = sys.argv[1:]
entries = glob.glob(os.path.join(folder, "vostrel-*-linux-x86_64.json"))
if len(entries) != 1:
    sys.exit(f"publish: expected one package entry in {folder}, found {len(entries)}")
with open(entries[0], encoding="utf-8") as f:
    entry = json.load(f)
name = os.path.basename(entries[0])[:-len(".json")] + ".zip"
shutil.copyfile(os.path.join(folder, name), os.path.join(files, name + ".tmp"))
os.replace(os.path.join(files, name + ".tmp"), os.path.join(files, name))
manifest = {"version": entry["version"], "notes": "Vostrel " + entry["version"],
            "url": base + "/" + name, "signature": entry["signature"]}
with open(latest + ".tmp", "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, sort_keys=True)
os.replace(latest + ".tmp", latest)
print(f"published {entry['version']}: {manifest['url']}")
EOF
}

# The stand-in's tree as an installed runtime, plus the filler.
stage_tree() {
  local stage=$1
  rm -rf "$stage"
  mkdir -p "$stage"
  (cd "$STANDIN" && find . -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0) |
    (cd "$STANDIN" && xargs -0 cp --parents -p -t "$stage")
  if [ "$FILLER_MIB" -gt 0 ]; then
    mkdir -p "$stage/runtime/llama/models"
    # The cipher stream ends by SIGPIPE once head has its bytes; the size is checked instead.
    { openssl enc -aes-128-ctr -nosalt -K 00000000000000000000000000000000 \
        -iv 00000000000000000000000000000000 < /dev/zero 2>/dev/null || true; } |
      head -c $((FILLER_MIB * 1048576)) > "$stage/runtime/llama/models/demo-model.bin"
    [ "$(stat -c %s "$stage/runtime/llama/models/demo-model.bin")" = $((FILLER_MIB * 1048576)) ] ||
      { echo "could not make the filler" >&2; exit 1; }
    chmod 644 "$stage/runtime/llama/models/demo-model.bin"
  fi
}

# Files of the staged tree (no "./", no folders), sorted bytewise, for part N of 4: the model server
# with the filler first, the other programs next, then the supervisor and its services, and the
# bundle metadata last and alone, so the fourth archive is the small one as in a runtime release.
part_members() {
  local stage=$1 part=$2
  (cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) | while IFS= read -r f; do
    local p
    case "$f" in
      runtime/llama/*) p=1 ;;
      runtime/*) p=2 ;;
      bundle.json) p=4 ;;
      *) p=3 ;;
    esac
    if [ "$p" = "$part" ]; then printf '%s\n' "$f"; fi
  done
}

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

pack() {
  need tar gzip openssl sha256sum python3
  local work="$DIR/pack" www="$DIR/www/v1/$TARGET"
  local stage="$work/stage"
  stage_tree "$stage"
  rm -rf "$www" && mkdir -p "$www" "$work"
  local ids=() shas=() sizes=()
  for part in 1 2 3 4; do
    local list="$work/part-$part.list" out="$work/part-$part.tar.gz"
    part_members "$stage" "$part" > "$list"
    [ -s "$list" ] || { echo "archive part $part would be empty" >&2; exit 1; }
    # GNU tar, names as listed (no "./" prefix), then gzip without a stored name or time.
    tar -C "$stage" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
      --no-recursion -cf - -T "$list" | gzip -n -9 > "$out"
    local sha size
    sha=$(sha256_of "$out")
    size=$(stat -c %s "$out")
    mv "$out" "$www/$sha.tar.gz"
    ids+=("runtime-$TARGET-00$part")
    shas+=("$sha")
    sizes+=("$size")
  done
  # The pins: the bundle metadata's digest and the digest of the runtime manifest ("<sha256>  <path>"
  # per file, sorted bytewise by path) of everything the four archives hold.
  local bundle_sha manifest_sha
  bundle_sha=$(sha256_of "$stage/bundle.json")
  manifest_sha=$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
    while IFS= read -r f; do printf '%s  %s\n' "$(sha256_of "$f")" "$f"; done | sha256sum | cut -d' ' -f1)
  python3 - "$DIR/catalog.json" "$BASE_URL" "$TARGET" "$LICENSE_NAME" "$bundle_sha" "$manifest_sha" \
    "${ids[*]}" "${shas[*]}" "${sizes[*]}" <<'EOF'
import json, os, sys
out, base, target, license_name, bundle_sha, manifest_sha, ids, shas, sizes = sys.argv[1:]
artifacts = [
    {"id": i, "target": target, "url": f"{base}/v1/{target}/{s}.tar.gz", "size": int(n), "sha256": s,
     "license": license_name}
    for i, s, n in zip(ids.split(), shas.split(), sizes.split())
]
catalog = {"artifacts": artifacts, "components": [],
           "runtime": {target: {"bundleSha256": bundle_sha, "sourceManifestSha256": manifest_sha}}}
text = json.dumps(catalog, indent=2, sort_keys=True) + "\n"
try:
    with open(out, encoding="utf-8") as f:
        if f.read() == text:
            sys.exit(0)  # unchanged: keep the file's time so a configured build does not rerun CMake
except FileNotFoundError:
    pass
tmp = out + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    f.write(text)
os.replace(tmp, out)
EOF
  rm -rf "$stage"
}

nginx_pid() {
  local pidfile="$DIR/nginx/nginx.pid"
  [ -s "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  case "$pid" in ''|*[!0-9]*) return 1 ;; esac
  # Only our own nginx: its command line names our configuration.
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$DIR/nginx/nginx.conf" || return 1
  printf '%s\n' "$pid"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }

start_nginx() {
  need nginx
  local n="$DIR/nginx"
  mkdir -p "$n/logs" "$n/tmp"
  if pid=$(nginx_pid); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if port_open; then echo "port $PORT on 127.0.0.1 is taken" >&2; exit 1; fi
  cat > "$n/nginx.conf" <<EOF
daemon on;
master_process off;
worker_processes 1;
pid $n/nginx.pid;
error_log $n/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log $n/logs/access.log;
  client_body_temp_path $n/tmp;
  proxy_temp_path $n/tmp;
  fastcgi_temp_path $n/tmp;
  uwsgi_temp_path $n/tmp;
  scgi_temp_path $n/tmp;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$PORT ssl;
    server_name 127.0.0.1 localhost $UPDATE_HOST;
    ssl_certificate $DIR/ca/server.pem;
    ssl_certificate_key $DIR/ca/server.key;
    root $DIR/www;
    location / { autoindex off; }
    location ~ ^/updates/[^/]+/[^/]+/[^/]+\$ {
      default_type application/json;
      try_files /updates/latest.json @no_release;
    }
    location @no_release { return 204; }
$( [ -n "$RATE" ] && printf '    limit_rate %s;\n' "$RATE" )
  }
}
EOF
  rm -f "$n/nginx.pid"
  nginx -e "$n/logs/error.log" -p "$n" -c "$n/nginx.conf"
  for _ in $(seq 100); do port_open && break; sleep 0.05; done
  port_open || { echo "nginx did not start:" >&2; cat "$n/logs/error.log" >&2; exit 1; }
}

stop_nginx() {
  local pid
  pid=$(nginx_pid) || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
  rm -f "$DIR/nginx/nginx.pid"
}

case "$cmd" in
  start)
    make_ca
    make_update_key
    pack
    start_nginx
    echo "serving $BASE_URL from $DIR/www; catalog $DIR/catalog.json; CA $DIR/ca/ca.pem"
    ;;
  pack)
    make_ca
    make_update_key
    pack
    echo "catalog $DIR/catalog.json"
    ;;
  stop)
    stop_nginx
    ;;
  publish)
    publish
    ;;
  *)
    echo "usage: $0 start|stop|pack|publish [--dir DIR] [--package FOLDER] [--port PORT] [--rate RATE] [--filler-mib N]" >&2
    exit 2
    ;;
esac
