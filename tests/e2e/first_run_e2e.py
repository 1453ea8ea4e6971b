#!/usr/bin/env python3
"""The first run on this machine, end to end, against the local download server.

Runs under tests/xvfb-run in a private network namespace (see CMakeLists.txt). It
packs the runtime stand-in with scripts/demo-server.sh, configures and builds a demo build whose
catalog and extra CA are that server's, then drives the real setup window with
vostrel-first-run-driver:

  - an empty app-data folder: setup window, licence and main button, the four archives with their
    progress events (the server stopped in the middle of the first and started again: the
    download resumes), the install, the restart into the program, whose start decision finds the
    runtime and starts the shell application (its log shows the second "start, pid");
  - staged archives of which one is corrupted: the page's catalog check refuses them, the repair
    removes the damaged one, it is downloaded again and the install goes on;
  - an unhindered first run, timed, and the same steps through the devtool, timed one by one;
  - a first run followed past the restart: the shell's sidecar, `main`, Quit from the tray with the
    quit sequence; then a runtime file changed after activation, which sends the next start back
    to setup.

Screenshots and reports are kept under <build>/test-artifacts/e2e-first-run/.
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
# The build folder this test belongs to; CTest always names it.
BIN = os.environ["VOSTREL_BINARY_DIR"]
WORK = os.path.join(BIN, "e2e-first-run")
DEMO = os.path.join(WORK, "demo")
ART = os.path.join(BIN, "test-artifacts", "e2e-first-run")
SERVER = os.path.join(SRC, "scripts", "demo-server.sh")
APP_FOLDER = "com.vostrox.shell"
DOWNLOADS = "component-downloads"

sys.path.insert(0, os.path.join(SRC, "scripts", "demo"))
from processes import event_messages, process_alive, wait_until  # noqa: E402
from tray_bus import click_tray_item, tray_labels  # noqa: E402
from build_place import beside  # noqa: E402

# The demo build sits beside this build folder, where it shares the compiler cache's objects.
DEMO_BUILD = beside(BIN, "e2e-first-run")

catalog = {}
RUNS = tempfile.mkdtemp(prefix="vostrel-e2e-")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def server(action, rate=None):
    cmd = [SERVER, action, "--dir", DEMO]
    if rate:
        cmd += ["--rate", rate]
    run(cmd, stdout=subprocess.DEVNULL)


def access_log():
    """(digest, status) of every archive request the server answered."""
    path = os.path.join(DEMO, "nginx", "logs", "access.log")
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.search(r'"GET /v1/linux-x64/([0-9a-f]{64})\.tar\.gz HTTP/[0-9.]+" (\d{3})', line)
                if m:
                    out.append((m.group(1), int(m.group(2))))
    except FileNotFoundError:
        pass
    return out


def setUpModule():
    os.makedirs(ART, exist_ok=True)
    server("stop")
    server("pack")
    with open(os.path.join(DEMO, "catalog.json"), encoding="utf-8") as f:
        catalog.update(json.load(f))
    run(["cmake", "-S", SRC, "-B", DEMO_BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DVOSTREL_SANITIZE=OFF", "-DVOSTREL_FUZZ=OFF",
         "-DVOSTREL_TRUSTED_CATALOG_FILE=" + os.path.join(DEMO, "catalog.json"),
         "-DVOSTREL_EXTRA_CA_FILE=" + os.path.join(DEMO, "ca", "ca.pem")], stdout=subprocess.DEVNULL)
    run(["ninja", "-C", DEMO_BUILD, "vostrel", "vostrel-devtool", "vostrel-first-run-driver"],
        stdout=subprocess.DEVNULL)


def tearDownModule():
    server("stop")
    shutil.rmtree(RUNS, ignore_errors=True)


class FirstRun:
    """One start of the driver on its own app-data folder."""

    def __init__(self, name):
        self.name = name
        # A short folder: the single-instance socket lives in the app-data folder.
        self.root = os.path.join(RUNS, name)
        self.data_home = os.path.join(self.root, "data")
        self.app = os.path.join(self.data_home, APP_FOLDER)
        self.report = os.path.join(ART, name + ".jsonl")
        self.shots = os.path.join(ART, name)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.shots, ignore_errors=True)
        if os.path.exists(self.report):
            os.remove(self.report)
        os.makedirs(self.app)
        self.proc = None
        self.started = None
        self.second_start = None  # when the program's log first showed its second start

    def start(self, extra_env=None):
        env = dict(os.environ, XDG_DATA_HOME=self.data_home, **(extra_env or {}))
        self.log = open(os.path.join(ART, self.name + ".log"), "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [os.path.join(DEMO_BUILD, "tests", "e2e", "vostrel-first-run-driver"),
             "--program", os.path.join(DEMO_BUILD, "vostrel"), "--report", self.report, "--shots", self.shots],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def wait(self, limit=240, settle=5.0):
        """Until the program ends, or has run for `settle` seconds after its second start (the shell
        application keeps running: it is then ended as a user's quit would). Answers the exit
        status when the program ended by itself, else None."""
        deadline = time.monotonic() + limit
        second = None
        while time.monotonic() < deadline:
            code = self.proc.poll()
            if code is not None:
                return code
            if second is None and len(self.starts()) >= 2:
                second = self.second_start = time.monotonic()
            if second is not None and time.monotonic() - second >= settle:
                self.proc.terminate()
                try:
                    self.proc.wait(20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
                return None
            time.sleep(0.05)
        self.proc.kill()
        self.proc.wait()
        raise AssertionError(f"{self.name}: the program did not restart within {limit} s")

    def lines(self):
        try:
            with open(self.report, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip() and line.endswith("\n")]
        except FileNotFoundError:
            return []

    def states(self):
        return [line for line in self.lines() if "status" in line]

    def actions(self):
        return [line for line in self.lines() if "action" in line]

    def log_lines(self, name):
        """The lines of one of the program's logs in its app-data folder, as written."""
        try:
            with open(os.path.join(self.app, name), encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n") for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def starts(self):
        return [line for line in self.log_lines("shell-events.log") if "start, pid " in line]

    def events(self):
        """The event log's messages, without their time stamps."""
        return event_messages(self.app)

    def check_log(self):
        """The runtime check log's messages, without their time stamps."""
        return [line.split(" ", 1)[-1] for line in self.log_lines("runtime-check.log")]

    def partial(self, digest):
        try:
            return os.path.getsize(os.path.join(self.app, DOWNLOADS, digest + ".part"))
        except OSError:
            return 0

    def decide(self):
        out = subprocess.run([os.path.join(DEMO_BUILD, "tools", "devtool", "vostrel-devtool"), "decide",
                              "--catalog", os.path.join(DEMO, "catalog.json"), "--app-data", self.app],
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()


def journal_events(path, event):
    """The stand-in's journal entries of one event; its whole lines only (one still being written has
    no line feed yet), as every reader here takes a file a running process writes."""
    try:
        with open(path, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f if line.strip() and line.endswith("\n")]
    except (FileNotFoundError, ValueError):
        return []
    return [e for e in entries if e.get("event") == event]


def runtime_folder():
    pin = catalog["runtime"]["linux-x64"]["sourceManifestSha256"]
    return "runtime-" + pin[:32]


class FirstRunTest(unittest.TestCase):
    def assert_installed_and_restarted(self, run, code):
        # Ended by itself only as the stand-in of the shell application does: with status 0.
        self.assertIn(code, (0, None), f"{run.name}: exit status (see {run.name}.log)")
        states = run.states()
        self.assertTrue(states, "the page never reported")
        self.assertEqual([l for l in run.lines() if "unreadable" in l], [], "reports of the page were lost")
        # The restart is asked for only after the install was confirmed; the page's last words
        # before it may not get out.
        self.assertTrue(any(s["main"] == "Installing…" for s in states), [s["status"] for s in states][-5:])
        self.assertEqual([s["violationList"] for s in states if s["violations"]], [], "policy violations on the page")
        self.assertIn("restart", [a["action"] for a in run.actions()])
        starts = run.starts()
        self.assertEqual(len(starts), 2, starts)
        self.assertEqual(run.decide(), os.path.join(run.app, runtime_folder()))
        self.assertTrue(os.path.isfile(os.path.join(run.app, runtime_folder(), "bundle.json")))

    def assert_progress_complete(self, progress):
        """Events for every archive, in catalog order, rising to its pinned size."""
        artifacts = catalog["artifacts"]
        self.assertEqual([p[0] for p in progress], [a["id"] for a in artifacts])
        for (ident, events, last, total, rising), a in zip(progress, artifacts):
            self.assertGreaterEqual(events, 1, ident)
            self.assertEqual((last, total, rising), (a["size"], a["size"], True), ident)

    def test_0_program_without_the_demo_ca_refuses_the_server(self):
        """The CA comes from the build setting: a build without it does not trust the server."""
        plain = os.path.join(BIN, "tools", "devtool", "vostrel-devtool")
        if not os.path.exists(plain):
            self.skipTest("this build folder has no devtool")
        server("start")
        folder = os.path.join(RUNS, "plain")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        a = catalog["artifacts"][3]
        before = len(access_log())
        # The refused handshake counts as a dropped connection: the download waits to try again.
        proc = subprocess.Popen([plain, "download", "--catalog", os.path.join(DEMO, "catalog.json"), "--id", a["id"],
                                 "--dir", folder], stdout=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline().strip()
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(first, "waiting")
        self.assertEqual(access_log()[before:], [], "a request got through without the CA")
        self.assertFalse(os.path.exists(os.path.join(folder, a["sha256"])))

    def test_1_first_run_with_a_cut_off_download(self):
        first = catalog["artifacts"][0]
        server("start", rate="3m")
        run = FirstRun("first-run")
        run.start()
        # Stop the server once a quarter of the big archive is in, start it again a moment later.
        deadline = time.monotonic() + 120
        while run.partial(first["sha256"]) < first["size"] // 4:
            self.assertIsNone(run.proc.poll(), "the program ended before the download got going")
            self.assertLess(time.monotonic(), deadline, "the first archive never started arriving")
            time.sleep(0.02)
        server("stop")
        cut_at = run.partial(first["sha256"])
        time.sleep(1.0)
        server("start")
        code = run.wait()
        self.assert_installed_and_restarted(run, code)

        states = run.states()
        loaded = states[0]
        self.assertEqual(loaded["main"], "Download & set up Vostrel")
        self.assertFalse(loaded["consent"])
        presses = [a for a in run.actions() if a["action"] == "main"]
        self.assertEqual(presses[0]["label"], "Download & set up Vostrel")
        last = states[-1]
        self.assert_progress_complete(last["progress"])
        self.assertGreaterEqual(last["waiting"], 1, "the page was not told the download waits to retry")
        log = access_log()
        resumed = [s for d, s in log if d == first["sha256"] and s == 206]
        self.assertTrue(resumed, f"no resumed request for the first archive (cut at {cut_at} bytes): {log}")
        # The cut-off request is never logged: the server was stopped while it ran.
        for a in catalog["artifacts"][1:]:
            self.assertIn((a["sha256"], 200), log, a["id"])

    def test_2_corrupted_staged_archive_is_repaired(self):
        source = os.path.join(RUNS, "first-run", "data", APP_FOLDER, DOWNLOADS)
        if not os.path.isdir(source):
            self.skipTest("needs the archives of the first run")
        server("start")
        run = FirstRun("repair")
        target = os.path.join(run.app, DOWNLOADS)
        os.makedirs(target)
        for a in catalog["artifacts"]:
            shutil.copyfile(os.path.join(source, a["sha256"]), os.path.join(target, a["sha256"]))
        damaged = catalog["artifacts"][2]
        path = os.path.join(target, damaged["sha256"])
        with open(path, "r+b") as f:
            f.seek(damaged["size"] // 2)
            byte = f.read(1)
            f.seek(damaged["size"] // 2)
            f.write(bytes([byte[0] ^ 0xFF]))
        before = access_log()
        run.start()
        code = run.wait()
        self.assert_installed_and_restarted(run, code)
        states = run.states()
        self.assertTrue(states[0]["repairShown"] or any(s["repairShown"] for s in states[:3]),
                        "the refused catalog offered no repair")
        self.assertIn("repair", [a["action"] for a in run.actions()])
        fetched = [d for d, _ in access_log()[len(before):]]
        self.assertEqual(fetched, [damaged["sha256"]], "only the damaged archive is fetched again")
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), damaged["sha256"])

    def test_3_timed_first_run(self):
        server("start")
        run = FirstRun("timed")
        run.start()
        code = run.wait()
        self.assert_installed_and_restarted(run, code)
        lines = run.lines()
        t0 = run.started
        first_state = next(l["at"] for l in lines if "status" in l)
        press = next(l["at"] for l in lines if l.get("action") == "main")
        installing = next((l["at"] for l in lines if l.get("main") == "Installing…"), None)
        restart = next(l["at"] for l in lines if l.get("action") == "restart")
        self.assertIsNotNone(run.second_start)
        # Download and verification in the page up to "Installing…", then extraction and
        # activation up to the restart, then the program's second start.
        window = {
            "to_page_ready_s": round(first_state - t0, 3),
            "press_to_install_s": round((installing or restart) - press, 3),
            "install_to_restart_s": round(restart - (installing or restart), 3),
            "restart_to_second_start_s": round(run.second_start - restart, 3),
            "total_to_second_start_s": round(run.second_start - t0, 3),
        }
        steps = self.timed_steps()
        result = {"window": window, "steps": steps,
                  "archive_bytes": sum(a["size"] for a in catalog["artifacts"])}
        with open(os.path.join(ART, "timings.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=2)
        print("first-run timings:", json.dumps(result), flush=True)

    def test_4_the_shell_after_the_restart(self):
        """Past the restart: the shell application's status watch re-checks the runtime, starts the
        stand-in's sidecar and builds `main`, which shows the assistant page once the port watch hears
        that setup is done; Quit in the tray stops the sidecar with the quit sequence. Then a runtime
        file changed after activation: the re-check fails, the marker is written and the program
        starts again into setup."""
        server("start")
        run = FirstRun("shell")
        journal = os.path.join(run.root, "journal.jsonl")
        scenario = os.path.join(run.root, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump({"journal": journal, "status": "healthy"}, f)
        stand_in = {"VOSTREL_DOUBLE_SCENARIO": scenario}
        run.start(stand_in)
        wait_until("the program did not restart into the shell", lambda: len(run.starts()) >= 2, 240)
        sidecar = wait_until("the shell started no sidecar", lambda: journal_events(journal, "listening"), 120)[0]
        self.assertEqual(sidecar["failed"], {}, "the sidecar could not take its ports")
        wait_until("main was never shown", lambda: any(l.startswith("main: shown ") for l in run.events()), 60)
        # The first pass has asked the runtime for its status.
        wait_until("no status pass", lambda: any("status" in e["argv"] for e in journal_events(journal, "command")), 60)
        # The port watch hears "done" from the setup service: main shows the assistant page the runtime
        # serves on 5173, titled "Vostrel".
        wait_until("main never drew the assistant page",
                   lambda: "main: the main screen is drawn" in run.events(), 120)
        self.assertTrue(any(e.get("port") == 5173 and e.get("method") == "GET" for e in journal_events(journal, "request")),
                        "the assistant page was not asked of 5173")
        # With setup finished and the main screen drawn, the next pass puts the wizard away.
        hidden = "wizard: hidden, setup finished and the main screen drawn"
        try:
            wait_until("the wizard was not put away after setup", lambda: hidden in run.events(), 60)
        except AssertionError as e:
            raise AssertionError(f"{e}: {[l for l in run.events() if l.startswith('wizard: ')]}") from None
        self.assertTrue(process_alive(run.proc.pid))
        os.makedirs(run.shots, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(run.shots, "shell-main.png")], check=True)

        # Quit from the tray.
        events_before = len(run.events())
        try:
            wait_until("the tray has no Quit item on the session bus",
                       lambda: click_tray_item(run.proc.pid, "tray", "Quit Vostrel"), 30)
        except AssertionError as e:
            raise AssertionError(f"{e}; the tray showed: {tray_labels(run.proc.pid, 'tray')}") from None
        self.assertEqual(run.proc.wait(90), 0)
        run.log.close()
        quit_lines = [l for l in run.events()[events_before:] if l.startswith("quit: ")]
        self.assertEqual(quit_lines[0], "quit: windows hidden, stopping", quit_lines)
        self.assertTrue(re.fullmatch(r"quit: stop --service voice-wake done in \d+ ms", quit_lines[1]), quit_lines)
        self.assertTrue(re.fullmatch(r"quit: stop done in \d+ ms", quit_lines[2]), quit_lines)
        self.assertTrue(re.fullmatch(r"quit: finished in \d+ ms", quit_lines[3]), quit_lines)
        self.assertFalse(process_alive(sidecar["pid"]), "the sidecar outlived the quit")

        # A runtime file changed after activation: the start decision hashes nothing and starts the
        # shell, whose re-check fails; the marker makes the next start open setup.
        changed = os.path.join(run.app, runtime_folder(), "double_common.py")
        with open(changed, "a", encoding="utf-8") as f:
            f.write("# changed after activation\n")
        secrets_before = len(journal_events(journal, "secret"))
        starts_before = len(run.starts())
        env = dict(os.environ, XDG_DATA_HOME=run.data_home, **stand_in)
        with open(os.path.join(ART, "shell-recheck.log"), "wb") as log:
            shell = subprocess.Popen([os.path.join(DEMO_BUILD, "vostrel")], env=env, stdout=log, stderr=subprocess.STDOUT)
            self.assertEqual(shell.wait(240), 0, "the shell did not end through its restart")
        # The restarted program is a new process: it takes the marker at its start.
        wait_until("the restarted program did not take the marker", lambda: len(run.check_log()) >= 2, 60)
        self.assertEqual(run.check_log(), ["check failed: marker written", "marker taken: this start opens setup"])
        self.assertFalse(os.path.exists(os.path.join(run.app, "runtime-check-failed")), "the marker was not taken")
        starts = wait_until("no start after the restart", lambda: run.starts()[starts_before + 1:], 60)
        setup_pid = int(re.search(r"start, pid (\d+)", starts[0]).group(1))
        wait_until("the setup window was never shown",
                   lambda: any(l.startswith("bootstrap: shown ") for l in run.events()), 60)
        subprocess.run(["import", "-window", "root", os.path.join(run.shots, "setup-after-failed-check.png")],
                       check=True)
        self.assertEqual(len(journal_events(journal, "secret")), secrets_before, "a sidecar started after a failed check")
        os.kill(setup_pid, signal.SIGTERM)
        wait_until("the setup program did not end", lambda: not process_alive(setup_pid), 30)

    def timed_steps(self):
        """Download, verification, extraction and activation through the devtool, one by one."""
        devtool = os.path.join(DEMO_BUILD, "tools", "devtool", "vostrel-devtool")
        cat = os.path.join(DEMO, "catalog.json")
        app = os.path.join(RUNS, "steps", APP_FOLDER)
        shutil.rmtree(app, ignore_errors=True)
        os.makedirs(os.path.join(app, DOWNLOADS))

        def timed(cmd):
            t = time.monotonic()
            out = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            return time.monotonic() - t

        checked = subprocess.run([devtool, "catalog-check", cat], capture_output=True, text=True, check=True)
        self.assertEqual([l.split()[1] for l in checked.stdout.splitlines() if l.startswith("artifact ")],
                         [f"runtime-linux-x64-00{n}" for n in range(1, 5)])
        self.assertIn("folder " + runtime_folder(), checked.stdout)
        # No --ca: the demo build trusts the server through the CA compiled into it.
        download = sum(timed([devtool, "download", "--catalog", cat, "--id", a["id"], "--dir",
                              os.path.join(app, DOWNLOADS)]) for a in catalog["artifacts"])
        t = time.monotonic()
        for a in catalog["artifacts"]:
            with open(os.path.join(app, DOWNLOADS, a["sha256"]), "rb") as f:
                self.assertEqual(hashlib.file_digest(f, "sha256").hexdigest(), a["sha256"])
        verify = time.monotonic() - t
        extract = timed([devtool, "extract", "--catalog", cat, "--app-data", app])
        activate = timed([devtool, "activate", "--catalog", cat, "--app-data", app])
        decided = subprocess.run([devtool, "decide", "--catalog", cat, "--app-data", app], capture_output=True,
                                 text=True, check=True)
        self.assertEqual(decided.stdout.strip(), os.path.join(app, runtime_folder()))
        return {"download_s": round(download, 3), "verify_s": round(verify, 3),
                "extract_s": round(extract, 3), "activate_s": round(activate, 3)}


if __name__ == "__main__":
    unittest.main(verbosity=2)
