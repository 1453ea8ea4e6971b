#!/usr/bin/env python3
"""Makes the update package of a build: a ZIP holding our installer at its top level
("vostrel-installer.run") and the program folder ("program/": the program, the installer and the
folder's marker), with every file's mode kept; its minisign signature made with the given secret
key; and the release manifest entry that names it.

  make-update-package.py --program P --installer I --marker M --version V --key KEY.sec
                         --base-url https://host/path --out DIR

Writes DIR/vostrel-V-linux-x86_64.zip, the .minisig beside it and DIR/vostrel-V-linux-x86_64.json:
{"signature": <base64 of the signature file>, "url": <base-url>/<zip name>, "version": V}.
The key must have no password (minisign -G -W), as a build cannot type one.
"""
import argparse
import base64
import json
import os
import stat
import subprocess
import sys
import zipfile


def add_file(archive, path, name):
    info = zipfile.ZipInfo.from_file(path, name)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (stat.S_IMODE(os.stat(path).st_mode) | stat.S_IFREG) << 16
    with open(path, "rb") as source:
        archive.writestr(info, source.read())


def main():
    parser = argparse.ArgumentParser()
    for option in ("--program", "--installer", "--marker", "--version", "--key", "--base-url", "--out"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if not args.key or not os.path.isfile(args.key):
        sys.exit("make-update-package: no signing key (configure with -DVOSTREL_UPDATE_KEY=<minisign secret key>)")
    os.makedirs(args.out, exist_ok=True)
    stem = "vostrel-%s-linux-x86_64" % args.version
    package = os.path.join(args.out, stem + ".zip")
    signature = package + ".minisig"
    partial = package + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        add_file(archive, args.installer, "vostrel-installer.run")
        add_file(archive, args.program, "program/vostrel")
        add_file(archive, args.installer, "program/vostrel-installer")
        add_file(archive, args.marker, "program/vostrel-program-folder")
    os.replace(partial, package)
    subprocess.run(["minisign", "-S", "-s", args.key, "-m", package, "-x", signature,
                    "-t", "vostrel %s linux-x86_64" % args.version],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(signature, "rb") as f:
        encoded = base64.b64encode(f.read()).decode("ascii")
    entry = {"signature": encoded, "url": args.base_url.rstrip("/") + "/" + stem + ".zip", "version": args.version}
    with open(os.path.join(args.out, stem + ".json"), "w") as f:
        json.dump(entry, f, separators=(",", ":"), sort_keys=True)
    print(package)


if __name__ == "__main__":
    main()
