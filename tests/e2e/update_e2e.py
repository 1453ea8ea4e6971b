#!/usr/bin/env python3
"""The road of an update on this machine, end to end, against the local demo server.

Runs under tests/xvfb-run in a private network namespace (see CMakeLists.txt). The
demo server (scripts/demo-server.sh) packs the runtime stand-in and keeps the demo CA and the demo
update key; the test configures the demo build at three versions from one source (VOSTREL_VERSION):
0.1.0 in full, 0.2.0 and 0.2.1 only as far as their signed update packages. 0.1.0 is installed with
`cmake --install` into a prefix of its own, its runtime set up with the devtool, and it runs from
the prefix with the stand-in's setup service approving every reported update while locked:

  - the demo build's route: its devtool's update check reaches the demo server under the vetted
    update host, while this build's own devtool (no route) does not;
  - 0.2.0 published: the installed shell finds it, stages it, reports it to the setup service,
    which approves it; the install replaces the program folder and 0.2.0 starts from the same path
    and confirms itself (the event log and "update-status.json" say so); the sidecar's ports are
    free between the versions;
  - 0.2.1 published, whose first-launch check the runtime refuses: it is installed, rolled back to
    0.2.0, which runs again, and 0.2.1 is on the bad-version list and never offered again.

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
from processes import event_messages, process_alive, wait_until  # noqa: E402
from tray_bus import click_tray_item, tray_items  # noqa: E402
from build_place import beside  # noqa: E402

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
CHECK_FAILED = "Update check failed"
CHECK_REFUSED = "Open Vostrel to check for updates"
UPDATE_TEXTS = (CHECK, READY, NO_UPDATE, "Checking for updates…", CHECK_FAILED, CHECK_REFUSED,
                "Updates not available in this version")
# The tray's line above the update item: what the last update installed here came to.
NONE_INSTALLED = "No update installed yet"
CONFIRMED = "Update confirmed"
ROLLED_BACK = "Update rolled back"
STATUS_TEXTS = ("Update status unavailable", NONE_INSTALLED, "Update health check pending", CONFIRMED, ROLLED_BACK)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def ninja(folder, *targets):
    """Builds only the named targets; VOSTREL_JOBS caps the jobs on a shared machine."""
    jobs = os.environ.get("VOSTREL_JOBS")
    run(["ninja", "-C", folder, *(["-j", jobs] if jobs else []), *targets], stdout=subprocess.DEVNULL)


def build_dir(version):
    # Beside this build folder, where the three builds share the compiler cache's objects with it.
    return beside(BIN, "e2e-update-" + version)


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
    # A module cleanup also runs when the set-up fails after this point, which tearDownModule does not.
    unittest.addModuleCleanup(server, "stop")
    # Each version is the same demo build at another version setting; the objects other than the
    # version's own come from the compiler cache.
    for version in VERSIONS:
        configure(version)
    ninja(build_dir("0.1.0"), "vostrel", "vostrel-installer", "vostrel-devtool", "update_package")
    for version in VERSIONS[1:]:
        ninja(build_dir(version), "update_package")
    run(["cmake", "--install", build_dir("0.1.0"), "--prefix", PREFIX], stdout=subprocess.DEVNULL)
    set_up_runtime()


def tearDownModule():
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
        # The account is open, so the shell may check for updates; once it reports one ready the
        # account locks and the user approves the update on the locked page.
        "setup_service": {"state": {"step": "done", "lock": {"state": "open"}, "status_ok": True},
                          "approve_ready_update": True, "lock_on_update_ready": "locked"},
    }
    scenario.update(extra)
    tmp = SCENARIO + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(scenario, f)
    os.replace(tmp, SCENARIO)


def json_lines(path):
    """The whole lines of a JSON-lines file a running process writes (one still being written has no
    line feed yet)."""
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip() and line.endswith("\n")]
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


def update_item(pid, items=None):
    for _, _, label, enabled in items if items is not None else tray_items(pid, "tray"):
        if label in UPDATE_TEXTS:
            return label, enabled
    return None


def status_line(items):
    return next((label for _, _, label, _ in items if label in STATUS_TEXTS), None)


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(ART, name + ".png")], capture_output=True)


def check_until(pid, labels, limit, past=lambda: False):
    """Starts a check from the tray whenever the update item offers one (the item keeps its id
    whatever it reads: "Check for updates…", the outcome of the last check, or the refusal of a
    check chosen before the shell heard that the account is open), at most one click every 2 s,
    until the item shows one of `labels`; answers that label and the update status line above it,
    read at the same moment. The port watch's own check may get there first, and the road may
    already have gone on (the process ended for the install): then `past()` holds and the answer is
    (None, None)."""
    last_click = [float("-inf")]

    def step():
        if past():
            return ((None, None),)
        items = tray_items(pid, "tray")
        item = update_item(pid, items)
        if item and item[0] in labels:
            return ((item[0], status_line(items)),)
        if item and item[1] and item[0] in (CHECK, NO_UPDATE, CHECK_FAILED, CHECK_REFUSED) \
                and time.monotonic() - last_click[0] >= 2:
            click_tray_item(pid, "tray", item[0])
            last_click[0] = time.monotonic()
        return None
    return wait_until(f"the update item never showed one of {labels}: {update_item(pid)}", step, limit)[0]


def installing_line(to, frm):
    return f"update: installing {to} over {frm}"


def health_commands(version):
    """The runtime commands that ran the first-launch check of `version`: (argv, parent pid)."""
    return [(e["argv"], e["ppid"]) for e in journal_events("command")
            if e["argv"][2:] == ["update-health", "--version", version, "--wait", "120"]]


class UpdateRoad(unittest.TestCase):
    processes = []

    @classmethod
    def tearDownClass(cls):
        for pid in start_pids():
            if process_alive(pid):
                os.kill(pid, signal.SIGTERM)
        for proc in cls.processes:
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.copyfile(os.path.join(APP, "shell-events.log"), os.path.join(ART, "shell-events.log")) \
            if os.path.exists(os.path.join(APP, "shell-events.log")) else None
        for path in (JOURNAL, SETUP_JOURNAL):
            if os.path.exists(path):
                shutil.copyfile(path, os.path.join(ART, os.path.basename(path)))

    def start_installed(self):
        env = dict(os.environ, XDG_DATA_HOME=DATA, VOSTREL_DOUBLE_SCENARIO=SCENARIO)
        with open(os.path.join(ART, "installed-program.log"), "ab") as log:
            proc = subprocess.Popen([os.path.join(PREFIX, "bin", "vostrel")], env=env, stdout=log,
                                    stderr=subprocess.STDOUT)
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


    def test_1_the_installed_program_updates_to_0_2_0(self):
        publish("0.2.0")
        write_scenario()
        self.assert_version_installed("0.1.0")
        old = self.start_installed()
        first = wait_until("the shell started no sidecar", lambda: journal_events("listening"), 120)[0]
        self.assertEqual(first["failed"], {})
        screenshot("01-0.1.0-running")

        # Found and staged: the tray says so until the install takes the process away; the line
        # above it says that no update was installed here yet.
        installing = installing_line("0.2.0", "0.1.0")
        found, above = check_until(old.pid, (READY,), 180, past=lambda: installing in events())
        if found == READY:
            self.assertEqual(above, NONE_INSTALLED)
            screenshot("02-0.2.0-ready")
        self.assertTrue(os.path.isfile(os.path.join(APP, "update-staging", "0.2.0", "update.bin")))

        # Reported to the setup service, approved there while locked, installed by our installer,
        # which starts 0.2.0 from the same path.
        wait_until("0.2.0 was never installed", lambda: installing in events(), 120)
        self.assertEqual(ready_reports(), ["0.2.0"])
        self.assertEqual(old.wait(180), 0, "the old program did not end for the install")
        wait_until("0.2.0 did not start", lambda: len(start_pids()) >= 2, 120)
        self.assert_version_installed("0.2.0")
        new_pid = start_pids()[-1]
        self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"), PROGRAM)
        screenshot("03-0.2.0-started")
        wait_until("0.2.0 did not confirm itself",
                   lambda: "update: 0.2.0 passed its first-launch check" in events(), 240)
        self.assertEqual([ppid for _, ppid in health_commands("0.2.0")], [new_pid])
        status = update_status()
        self.assertEqual((status.get("state"), status.get("running")), ("confirmed", "0.2.0"), status)
        self.assertFalse(os.path.exists(os.path.join(APP, "update-staging", "pending.json")))
        # The kept copy of 0.1.0 for a rollback.
        self.assertEqual(sha256_of(os.path.join(APP, "update-rollback", "0.1.0", "app", "vostrel")),
                         sha256_of(os.path.join(build_dir("0.1.0"), "vostrel")))
        screenshot("04-0.2.0-confirmed")

        # One sidecar at a time: the old one was gone and the ports were free for the new one.
        listening = wait_until("0.2.0 started no sidecar", lambda: journal_events("listening")[1:], 60)
        self.assertEqual(listening[0]["failed"], {}, "a port was still held by the old version")
        self.assertFalse(process_alive(first["pid"]), "the old sidecar outlived the update")
        self.assertTrue(process_alive(new_pid))

    def test_2_a_refused_0_2_1_is_rolled_back_and_never_offered_again(self):
        before = start_pids()
        if len(before) < 2 or not process_alive(before[-1]):
            self.skipTest("needs 0.2.0 running from the update before")
        running = before[-1]
        sidecars = len(journal_events("listening"))
        # The runtime refuses 0.2.1 at its first-launch check.
        write_scenario(commands={"update-health --version 0.2.1 --wait 120": {"exit": 1}})
        publish("0.2.1")
        installing = installing_line("0.2.1", "0.2.0")
        found, above = check_until(running, (READY,), 180, past=lambda: installing in events())
        if found == READY:
            self.assertEqual(above, CONFIRMED)
            screenshot("05-0.2.1-ready")
        wait_until("0.2.1 was never installed", lambda: installing in events(), 120)
        self.assertEqual(ready_reports(), ["0.2.0", "0.2.1"])

        # 0.2.1 starts from the installed path, fails its check and is rolled back: the runtime
        # and the shell list it as bad, our installer puts 0.2.0 back and starts it.
        wait_until("0.2.1 was never rolled back",
                   lambda: "update: 0.2.1 failed its first-launch check; restoring 0.2.0" in events(), 300)
        wait_until("0.2.0 did not run again", lambda: len(start_pids()) >= len(before) + 2
                   and process_alive(start_pids()[-1]), 180)
        refused_pid, again = start_pids()[len(before):len(before) + 2]
        self.assertEqual([ppid for _, ppid in health_commands("0.2.1")], [refused_pid])
        marked = [e["ppid"] for e in journal_events("command")
                  if e["argv"][2:] == ["update-health", "--version", "0.2.1", "--mark-bad"]]
        self.assertEqual(marked, [refused_pid], "the runtime was not told that 0.2.1 is bad")
        self.assertIn("update: the earlier version is back in place", events())
        self.assertFalse(process_alive(refused_pid))
        self.assert_version_installed("0.2.0")
        self.assertEqual(os.readlink(f"/proc/{again}/exe"), PROGRAM)
        status = update_status()
        self.assertIn("0.2.1", status.get("bad_versions", []), status)
        self.assertFalse(os.path.exists(os.path.join(APP, "update-staging", "pending.json")))
        screenshot("06-0.2.0-after-rollback")

        # Published still, but on the bad list: the restored 0.2.0 finds nothing to offer, reports
        # nothing and downloads nothing.
        staged = os.path.join(APP, "update-staging", "0.2.1", "update.bin")
        staged_at = os.stat(staged).st_mtime_ns if os.path.exists(staged) else None
        self.assertEqual(check_until(again, (NO_UPDATE,), 180), (NO_UPDATE, ROLLED_BACK))
        self.assertEqual(ready_reports(), ["0.2.0", "0.2.1"])
        self.assertEqual(os.stat(staged).st_mtime_ns if os.path.exists(staged) else None, staged_at)
        self.assertEqual(events().count(installing), 1)
        screenshot("07-0.2.1-not-offered")

        # Every sidecar of the three starts found its ports free.
        listening = journal_events("listening")
        self.assertGreaterEqual(len(listening), sidecars + 2)
        self.assertEqual([e["failed"] for e in listening], [{}] * len(listening))
        self.assertTrue(process_alive(again))


if __name__ == "__main__":
    unittest.main(verbosity=2)
