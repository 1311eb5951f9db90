#!/usr/bin/env python3
"""The real tolvek-mic program: console mode listed by the Linux usbip client,
the start hint, a taken port, and (under Wine) the Windows service.

usage: program_test.py --program PATH --fake-client PATH --port PORT [--wine]
PORT is the service's own port (cmd/tolvek-mic/address.h). Under Wine the
prefix is the one WINEPREFIX names.
"""
import argparse
import filecmp
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HINT = "Start through the TolvekQorMic Windows service."
SERVICE = "TolvekQorMic"

options = None


def attach_arguments():
    return ["--tcp-port", str(options.port), "attach", "-r", "127.0.0.1", "-b", "1-240",
            "--once", "--receive-mode", "low-latency"]


def own_listing():
    return f"Port 00:\n  -> usbip://127.0.0.1:{options.port}/1-240\n"


def command(*arguments):
    prefix = ["wine"] if options.wine else []
    return prefix + [options.program, *arguments]


def wine(*arguments, timeout=60):
    return subprocess.run(["wine", *arguments], capture_output=True, text=True, timeout=timeout)


def usbip_list():
    return subprocess.run([options.usbip, "--tcp-port", str(options.port), "list", "-r", "127.0.0.1"],
                          capture_output=True, text=True, timeout=30)


def listening():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", options.port)) == 0


def wait_until(done, limit=20.0):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def taken_port():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", options.port))
    s.listen()
    return s


class FakeClient:
    """The fake usbip.exe in ProgramFiles\\USBip, put there afresh for each
    test: natively under a temporary ProgramFiles, under Wine in the prefix's
    own Program Files (which Wine always names in ProgramFiles). A real client
    found there skips the test rather than being replaced."""

    def __init__(self):
        if options.wine:
            prefix = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))
            self.root = None
            self.folder = prefix / "drive_c" / "Program Files" / "USBip"
            if self.holds_real_client():
                raise unittest.SkipTest(f"a real usbip.exe is installed in {self.folder}")
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            self.root = pathlib.Path(tempfile.mkdtemp(prefix="tolvek-mic-program-"))
            self.folder = self.root / "USBip"
        self.folder.mkdir(parents=True)
        shutil.copy(options.fake_client, self.folder / "usbip.exe")

    def holds_real_client(self):
        program = self.folder / "usbip.exe"
        return program.exists() and not filecmp.cmp(program, options.fake_client, shallow=False)

    def environment(self):
        env = dict(os.environ)
        if self.root:
            env["ProgramFiles"] = str(self.root)
        return env

    def script(self, name, text):
        (self.folder / name).write_text(text)

    def calls(self):
        path = self.folder / "calls.txt"
        if not path.exists():
            return []
        lines = path.read_text().split("\n")[:-1]
        return [line.split("\t")[2:] for line in lines]

    def working_directories(self):
        path = self.folder / "calls.txt"
        return {line.split("\t")[1] for line in path.read_text().split("\n")[:-1]}

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)


class WrongArguments(unittest.TestCase):
    def test_prints_the_start_hint_and_ends_with_one_at_once(self):
        for arguments in ([], ["--console", "x"], ["--CONSOLE"]):
            with self.subTest(arguments=arguments):
                start = time.monotonic()
                run = subprocess.run(command(*arguments), capture_output=True, text=True, timeout=60)
                took = time.monotonic() - start
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.strip(), HINT)
                self.assertLess(took, 5.0)  # not the dispatcher's ~10 s failure


class Console(unittest.TestCase):
    def setUp(self):
        self.assertFalse(listening(), f"port {options.port} is in use before the test")
        self.client = FakeClient()

    def tearDown(self):
        self.client.remove()

    def test_serves_the_device_and_attaches_it(self):
        program = subprocess.Popen(command("--console"), env=self.client.environment(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_until(listening), "the program does not listen")
            listed = usbip_list()
            self.assertEqual(listed.returncode, 0, listed.stderr)
            self.assertRegex(listed.stdout, r"1-240: .*\(ffff:caf0\)")
            self.assertTrue(wait_until(lambda: len(self.client.calls()) >= 2))
            self.assertEqual(self.client.calls()[:2], [["port"], attach_arguments()])
            directories = self.client.working_directories()
            self.assertEqual(len(directories), 1)
            self.assertTrue(next(iter(directories)).rstrip("\\/").endswith("USBip"))
        finally:
            program.kill()
            program.communicate(timeout=30)
        wait_until(lambda: not listening())

    def test_a_termination_signal_stops_it_like_a_service_stop(self):
        if options.wine:
            self.skipTest("signals stop the console mode on Linux")
        self.client.script("port.out", own_listing())
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                program = subprocess.Popen(command("--console"), env=self.client.environment(),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertTrue(wait_until(listening), "the program does not listen")
                    self.assertTrue(wait_until(lambda: ["port"] in self.client.calls()))
                    program.send_signal(signal_number)
                    _, errors = program.communicate(timeout=30)
                finally:
                    program.kill()
                self.assertEqual(program.returncode, 0, errors)
                self.assertFalse(listening())
                self.assertEqual(self.client.calls()[-1], ["detach", "-p", "00"])  # the exit step ran
                (self.client.folder / "calls.txt").unlink()

    def test_taken_port_is_reported_with_exit_code_one(self):
        with taken_port():
            start = time.monotonic()
            run = subprocess.run(command("--console"), env=self.client.environment(),
                                 capture_output=True, text=True, timeout=60)
            took = time.monotonic() - start
        self.assertEqual(run.returncode, 1)
        self.assertIn(str(options.port), run.stderr)
        self.assertNotRegex(run.stderr, r"^\d{4}/\d\d/\d\d ")  # no logger prefix
        self.assertLess(took, 10.0)
        self.assertEqual(self.client.calls(), [])


class Service(unittest.TestCase):
    def setUp(self):
        if not options.wine:
            self.skipTest("the service manager exists only under Wine")
        self.assertFalse(listening(), f"port {options.port} is in use before the test")
        subprocess.run(["wineserver", "-p"])  # else the service dies with the last Wine process
        self.client = FakeClient()
        path = subprocess.run(["winepath", "-w", options.program], capture_output=True, text=True,
                              check=True).stdout.strip()
        created = wine("sc", "create", SERVICE, "binPath=", path, "start=", "demand")
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)

    def tearDown(self):
        wine("net", "stop", SERVICE)
        wine("sc", "delete", SERVICE)
        self.client.remove()

    def query(self):
        text = wine("sc", "query", SERVICE).stdout
        field = lambda name: int(re.search(name + r"\s*:\s*(\d+)", text).group(1))
        return field("STATE"), field("WIN32_EXIT_CODE"), field("SERVICE_EXIT_CODE")

    def test_runs_is_listed_and_stops_with_exit_code_zero(self):
        self.client.script("port.out", own_listing())
        started = wine("net", "start", SERVICE)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        self.assertEqual(self.query()[0], 4)  # RUNNING
        self.assertTrue(wait_until(listening))
        self.assertRegex(usbip_list().stdout, r"1-240: .*\(ffff:caf0\)")
        self.assertTrue(wait_until(lambda: len(self.client.calls()) >= 1))

        start = time.monotonic()
        stopped = wine("net", "stop", SERVICE)
        self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
        # Wine's net stop may return while the service is still STOP_PENDING.
        self.assertTrue(wait_until(lambda: self.query()[0] == 1, 25.0))
        took = time.monotonic() - start
        self.assertEqual(self.query(), (1, 0, 0))  # STOPPED, exit code 0
        self.assertFalse(listening())
        print(f"\nfrom net stop to STOPPED: {took * 1000:.0f} ms", file=sys.stderr)
        calls = self.client.calls()
        self.assertNotIn(attach_arguments(), calls)
        self.assertEqual(calls[-2:], [["port"], ["detach", "-p", "00"]])

    def test_taken_port_stops_the_service_with_service_specific_one(self):
        with taken_port():
            wine("net", "start", SERVICE)
            self.assertTrue(wait_until(lambda: self.query()[0] == 1, 20.0))
        self.assertEqual(self.query(), (1, 1066, 1))  # ERROR_SERVICE_SPECIFIC_ERROR, code 1
        self.assertEqual(self.client.calls(), [])


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fake-client", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--wine", action="store_true")
    options, rest = parser.parse_known_args()
    options.usbip = shutil.which("usbip") or "/usr/sbin/usbip"
    if not os.path.exists(options.usbip):
        print("the Linux usbip client is missing", file=sys.stderr)
        return 1
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
