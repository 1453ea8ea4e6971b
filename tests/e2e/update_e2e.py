#!/usr/bin/env python3
"""The road of an update on this machine, end to end, against the local demo server.

Runs under xvfb-run and dbus-run-session in a private network namespace (see CMakeLists.txt). The
demo server (scripts/demo-server.sh) packs the runtime stand-in and keeps the demo CA and the demo
update key; the test configures the demo build at three versions from one source (VOSTREL_VERSION):
0.1.0 in full, 0.2.0 and 0.2.1 only as far as their signed update packages. 0.1.0 is installed with
`cmake --install` into a prefix of its own, its runtime set up with the devtool, and it runs from
the prefix with the stand-in's setup service approving every reported update while locked:

  - the demo build's route: its devtool's update check reaches the demo server under the vetted
    update host, while this build's own devtool (no route) does not;
  - (next) 0.2.0 published and found by the installed shell, approved while locked, installed and
    confirmed; 0.2.1 refused by its first-launch check and rolled back. The installed prefix, the
    runtime and the helpers for these stages are set up here already.

The event log, the programs' output and screenshots of each stage are kept under
<build>/test-artifacts/e2e-update/.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("VOSTREL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ["VOSTREL_BINARY_DIR"]
WORK = os.path.join(BIN, "e2e-update")
DEMO = os.path.join(WORK, "demo")
ART = os.path.join(BIN, "test-artifacts", "e2e-update")
SERVER = os.path.join(SRC, "scripts", "demo-server.sh")
APP_FOLDER = "com.vostrox.shell"
DEMO_PORT = 18443
VERSIONS = ("0.1.0", "0.2.0", "0.2.1")

sys.path.insert(0, os.path.join(SRC, "scripts", "demo"))
from processes import event_messages, process_alive  # noqa: E402
from tray_bus import click_tray_item, tray_items  # noqa: E402

RUNS = tempfile.mkdtemp(prefix="vostrel-e2e-update-")
PREFIX = os.path.join(RUNS, "prefix")
DATA = os.path.join(RUNS, "data")
APP = os.path.join(DATA, APP_FOLDER)
PROGRAM = os.path.join(PREFIX, "lib", "vostrel", "vostrel")
JOURNAL = os.path.join(RUNS, "journal.jsonl")
SETUP_JOURNAL = os.path.join(RUNS, "setup-journal.jsonl")
SCENARIO = os.path.join(RUNS, "scenario.json")

CHECK = "Check for updates…"
READY = "Update ready"
NO_UPDATE = "No update available"
UPDATE_TEXTS = (CHECK, READY, NO_UPDATE, "Checking for updates…", "Update check failed",
                "Updates not available in this version")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build_dir(version):
    return os.path.join(WORK, "build-" + version)


def server(action, *extra):
    run([SERVER, action, "--dir", DEMO, "--port", str(DEMO_PORT), "--filler-mib", "0", *extra],
        stdout=subprocess.DEVNULL)


def publish(version):
    run([SERVER, "publish", "--dir", DEMO, "--package", os.path.join(build_dir(version), "update-package")],
        stdout=subprocess.DEVNULL)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def configure(version):
    host = read_text(os.path.join(DEMO, "update-host"))
    run(["cmake", "-S", SRC, "-B", build_dir(version), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DVOSTREL_SANITIZE=OFF", "-DVOSTREL_FUZZ=OFF", "-DVOSTREL_BUILD_TESTS=OFF",
         "-DVOSTREL_VERSION=" + version,
         "-DVOSTREL_TRUSTED_CATALOG_FILE=" + os.path.join(DEMO, "catalog.json"),
         "-DVOSTREL_EXTRA_CA_FILE=" + os.path.join(DEMO, "ca", "ca.pem"),
         "-DVOSTREL_UPDATE_HOST=" + host,
         "-DVOSTREL_UPDATE_PUBKEY=" + read_text(os.path.join(DEMO, "update-key", "pubkey.b64")),
         f"-DVOSTREL_DEMO_UPDATE_SERVER=127.0.0.1:{DEMO_PORT}",
         "-DVOSTREL_UPDATE_KEY=" + os.path.join(DEMO, "update-key", "update.key"),
         f"-DVOSTREL_UPDATE_BASE_URL=https://{host}/updates/files"], stdout=subprocess.DEVNULL)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def setUpModule():
    os.makedirs(ART, exist_ok=True)
    for name in os.listdir(ART):
        path = os.path.join(ART, name)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    server("stop")
    server("start")
    # Each version is the same demo build at another version setting; the objects other than the
    # version's own come from the compiler cache.
    for version in VERSIONS:
        configure(version)
    run(["ninja", "-C", build_dir("0.1.0"), "vostrel", "vostrel-installer", "vostrel-devtool", "update_package"],
        stdout=subprocess.DEVNULL)
    for version in VERSIONS[1:]:
        run(["ninja", "-C", build_dir(version), "update_package"], stdout=subprocess.DEVNULL)
    run(["cmake", "--install", build_dir("0.1.0"), "--prefix", PREFIX], stdout=subprocess.DEVNULL)
    set_up_runtime()


def tearDownModule():
    server("stop")
    shutil.rmtree(RUNS, ignore_errors=True)


def set_up_runtime():
    """The runtime of a finished first run, laid down by the demo build's devtool."""
    devtool = os.path.join(build_dir("0.1.0"), "tools", "devtool", "vostrel-devtool")
    catalog = os.path.join(DEMO, "catalog.json")
    downloads = os.path.join(APP, "component-downloads")
    os.makedirs(downloads)
    with open(catalog, encoding="utf-8") as f:
        artifacts = json.load(f)["artifacts"]
    for a in artifacts:
        run([devtool, "download", "--catalog", catalog, "--id", a["id"], "--dir", downloads], stdout=subprocess.DEVNULL)
    run([devtool, "extract", "--catalog", catalog, "--app-data", APP], stdout=subprocess.DEVNULL)
    run([devtool, "activate", "--catalog", catalog, "--app-data", APP], stdout=subprocess.DEVNULL)


def write_scenario(**extra):
    scenario = {
        "journal": JOURNAL,
        "setup_journal": SETUP_JOURNAL,
        "status": "healthy",
        "update_status": True,
        # The user approves the reported update on the locked page.
        "setup_service": {"state": {"step": "done", "lock": {"state": "locked"}, "status_ok": True},
                          "approve_ready_update": True},
    }
    scenario.update(extra)
    tmp = SCENARIO + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(scenario, f)
    os.replace(tmp, SCENARIO)


def wait_until(what, test, limit):
    deadline = time.monotonic() + limit
    while True:
        answer = test()
        if answer:
            return answer
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} (waited {limit} s)")
        time.sleep(0.2)


def json_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def journal_events(event):
    return [e for e in json_lines(JOURNAL) if e.get("event") == event]


def ready_reports():
    """The versions the shell reported ready to the setup service, in order."""
    out = []
    for e in json_lines(SETUP_JOURNAL):
        if e.get("path") == "/api/update/ready" and e.get("verdict") == "ok":
            body = e.get("raw", "").split("\r\n\r\n", 1)[-1]
            try:
                out.append(json.loads(body).get("version"))
            except ValueError:
                out.append(None)
    return out


def events():
    """The event log's messages, without their time stamps."""
    return event_messages(APP)


def start_pids():
    return [int(m.group(1)) for m in (re.search(r"^start, pid (\d+)$", e) for e in events()) if m]


def update_status():
    try:
        with open(os.path.join(APP, "update-status.json"), encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def update_item(pid):
    for _, _, label, enabled in tray_items(pid, "tray"):
        if label in UPDATE_TEXTS:
            return label, enabled
    return None


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(ART, name + ".png")], capture_output=True)


def check_until(pid, labels, limit):
    """Clicks "Check for updates…" whenever the item offers it, until the item shows one of
    `labels` (the port watch's own check may get there first); answers that label."""
    def step():
        item = update_item(pid)
        if item and item[0] in labels:
            return item[0]
        if item == (CHECK, True):
            click_tray_item(pid, "tray", CHECK)
        return None
    return wait_until(f"the update item never showed one of {labels}: {update_item(pid)}", step, limit)


class UpdateRoad(unittest.TestCase):
    processes = []

    @classmethod
    def tearDownClass(cls):
        for pid in start_pids():
            if process_alive(pid):
                os.kill(pid, signal.SIGTERM)
        shutil.copyfile(os.path.join(APP, "shell-events.log"), os.path.join(ART, "shell-events.log")) \
            if os.path.exists(os.path.join(APP, "shell-events.log")) else None
        for path in (JOURNAL, SETUP_JOURNAL):
            if os.path.exists(path):
                shutil.copyfile(path, os.path.join(ART, os.path.basename(path)))

    def start_installed(self):
        env = dict(os.environ, XDG_DATA_HOME=DATA, VOSTREL_DOUBLE_SCENARIO=SCENARIO)
        log = open(os.path.join(ART, "installed-program.log"), "ab")
        proc = subprocess.Popen([os.path.join(PREFIX, "bin", "vostrel")], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(proc)
        return proc

    def assert_version_installed(self, version):
        self.assertEqual(sha256_of(PROGRAM), sha256_of(os.path.join(build_dir(version), "vostrel")),
                         f"the program folder does not hold {version}")

    def test_0_only_the_demo_build_routes_the_update_host(self):
        publish("0.2.0")
        host = read_text(os.path.join(DEMO, "update-host"))
        endpoint = f"https://{host}/updates/linux/x86_64/0.1.0"
        pubkey = os.path.join(DEMO, "update-key", "update.pub")
        folder = os.path.join(RUNS, "route-check")
        os.makedirs(folder, exist_ok=True)

        def check(devtool):
            return subprocess.run([devtool, "update-check", "--endpoint", endpoint, "--pubkey", pubkey,
                                   "--app-data", folder, "--current-version", "0.1.0"],
                                  capture_output=True, text=True, timeout=120)
        demo = check(os.path.join(build_dir("0.1.0"), "tools", "devtool", "vostrel-devtool"))
        self.assertEqual(demo.returncode, 0, demo.stdout + demo.stderr)
        self.assertTrue(demo.stdout.startswith("update ready 0.2.0 "), demo.stdout)
        shutil.rmtree(folder)
        os.makedirs(folder)
        plain_tool = os.path.join(BIN, "tools", "devtool", "vostrel-devtool")
        if os.path.exists(plain_tool):
            plain = check(plain_tool)
            self.assertEqual(plain.returncode, 1, plain.stdout + plain.stderr)
            self.assertTrue(plain.stdout.startswith("failed: "), plain.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
