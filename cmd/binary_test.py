#!/usr/bin/env python3
"""The morra binary end to end: command line, exit statuses, signals, and the
management port with real clients (http.client, curl, the binary's own shell).

Usage: binary_test.py PATH_TO_MORRA
"""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

MORRA = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class Redis:
    def __init__(self, workdir):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", workdir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as c:
                    c.sendall(b"PING\r\n")
                    return c.recv(16).startswith(b"+PONG")
            except OSError:
                return False
        if not wait_for(answers):
            raise RuntimeError("redis-server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morra-bin-")
        cls.redis = Redis(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.redis.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QIR_", "ZEQ_"))}
        env.update({
            "REDIS_ADDR": "127.0.0.1:%d" % self.redis.port,
            "RECORDING_BASE_DIR": os.path.join(self.dir, "spool") + "/",
            "TELV_HTML_BASE_DIR": os.path.join(self.dir, "html"),
            "QIR_ADDRESS": "127.0.0.1",
            "HTTP_PORT": "", "QIR_PORT": str(free_port()),
        })
        env.update(extra)
        return env

    def start(self, args=(), **extra):
        """Starts the service logging to a file; returns (process, port, log path)."""
        env = self.env(**extra)
        log = tempfile.mktemp(dir=self.dir, suffix=".log")
        proc = subprocess.Popen([MORRA, "-log", log, *args], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        started = wait_for(lambda: "server started" in self.read(log) or proc.poll() is not None)
        self.assertTrue(started, self.read(log))
        self.assertIsNone(proc.poll(), self.read(log))
        return proc, int(env["QIR_PORT"]), log

    @staticmethod
    def read(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    @staticmethod
    def messages(log_text):
        """The messages of the log lines, without time and level."""
        return [re.sub(r"^\S+ \S+ \[\w+\] ", "", line) for line in log_text.splitlines()]

    def request(self, port, method, path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=35)
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp, body

    def stop(self, proc, log):
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=20)
        return proc.returncode, out


class CommandLine(Base):
    def run_morra(self, *args, **extra):
        return subprocess.run([MORRA, *args], env=self.env(**extra), capture_output=True,
                              text=True, timeout=20)

    def test_version_only_prints_the_line(self):
        log = os.path.join(self.dir, "never.log")
        r = self.run_morra("-log", log, "-version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^version: 0\.0\.2\.[0-9a-f]{7} \(built at .+\)\n$")
        self.assertEqual(r.stderr, "")
        self.assertFalse(os.path.exists(log))

    def test_help_and_bad_command_lines(self):
        for args, status, first in [
            (["-h"], 0, "Usage of "),
            (["--help"], 0, "Usage of "),
            (["-nope"], 2, "flag provided but not defined: -nope"),
            (["-version=maybe"], 2, 'invalid boolean value "maybe" for -version: parse error'),
            (["-log"], 2, "flag needs an argument: -log"),
        ]:
            r = self.run_morra(*args)
            self.assertEqual(r.returncode, status, args)
            self.assertEqual(r.stdout, "", args)
            self.assertTrue(r.stderr.startswith(first), (args, r.stderr))
            for flag, help_text in [("-cli", "interactive mode"), ("-log string", "set log output file"),
                                    ("-version", "show version")]:
                self.assertIn(flag, r.stderr)
                self.assertIn(help_text, r.stderr)

    def test_bind_failure_ends_with_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            log = os.path.join(self.dir, "bind.log")
            r = subprocess.run([MORRA, "-log", log], env=self.env(QIR_PORT=str(port)),
                               capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertNotEqual(r.stdout.strip(), "")
        messages = self.messages(self.read(log))
        self.assertEqual(messages, ["server starting", "server listen on: 127.0.0.1:%d" % port])

    def test_service_start_failure_ends_with_status_1(self):
        # Nothing listens on the Redis port: the service's start fails after
        # both channels are up, and the process must still end promptly.
        log = os.path.join(self.dir, "redis-refused.log")
        r = subprocess.run([MORRA, "-log", log],
                           env=self.env(REDIS_ADDR="127.0.0.1:%d" % free_port()),
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Connection refused", r.stdout)
        messages = self.messages(self.read(log))
        self.assertIn("server start error: " + r.stdout.strip(), messages)
        self.assertNotIn("server started", messages)

    def test_unwritable_log_path_keeps_console_logging(self):
        proc = subprocess.Popen([MORRA, "-log", "/nonexistent-dir/x.log"], env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        time.sleep(1.5)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("server started", out)
        self.assertIn("server stopped", out)


class Lifecycle(Base):
    def test_sigterm_runs_the_stop_sequence_and_exits_0(self):
        proc, port, log = self.start()
        status, out = self.stop(proc, log)
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        messages = [m for m in self.messages(self.read(log))
                    if m.startswith("server") and "recording" not in m]
        self.assertEqual(messages, ["server starting", "server listen on: 127.0.0.1:%d" % port,
                                    "server started", "server stopping", "server stopped"])
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)

    def test_signals_during_the_stop_change_nothing(self):
        for first in (signal.SIGINT, signal.SIGQUIT):
            proc, _, log = self.start()
            proc.send_signal(first)
            # Keep signalling while the stop sequence runs.
            while proc.poll() is None:
                try:
                    proc.send_signal(signal.SIGINT)
                except ProcessLookupError:
                    break
                time.sleep(0.001)
            proc.communicate(timeout=20)
            self.assertEqual(proc.returncode, 0, first)
            messages = self.messages(self.read(log))
            self.assertEqual(messages.count("server stopping"), 1)
            self.assertEqual(messages[-1], "server stopped")


class Endpoints(Base):
    def test_health_over_http(self):
        proc, port, log = self.start()
        resp, body = self.request(port, "POST", "/-/healthy")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b'{"code":0,"data":"Healthy"}\n')
        curl = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/-/healthy" % port],
                              capture_output=True, timeout=20)
        self.assertEqual(curl.stdout, b'{\n\t"code": 0,\n\t"data": "Healthy"\n}\n')
        resp, _ = self.request(port, "GET", "/-/healthy")
        self.assertEqual(resp.status, 405)
        self.assertEqual(resp.getheader("Allow"), "OPTIONS, POST")
        self.assertEqual(self.stop(proc, log)[0], 0)

    def test_run_state_counts_traffic_and_reports_the_program_version(self):
        proc, port, log = self.start(QIR_VERSION="9.9.9")
        import json
        first = json.loads(self.request(port, "POST", "/-/run/state")[1])["data"]
        for _ in range(5):
            self.request(port, "POST", "/-/healthy")
        second = json.loads(self.request(port, "POST", "/-/run/state")[1])["data"]
        self.assertEqual(first["version"], "0.0.2")
        self.assertEqual(first["name"], "git.example.org/telephony/morra")
        self.assertEqual(first["id"], first["name"])
        self.assertRegex(first["uptime"], r"^[0-9.]+(ms|s)$")
        self.assertEqual(second["gateway"]["request"]["total"] - first["gateway"]["request"]["total"], 6)
        self.assertGreater(second["gateway"]["traffic"]["in"], first["gateway"]["traffic"]["in"])
        self.assertEqual(second["gateway"]["accepting"], 1)
        self.assertEqual(second["gateway"]["processing"], 1)
        self.assertEqual(self.stop(proc, log)[0], 0)

    def shell(self, port, lines, **extra):
        return subprocess.run([MORRA, "-cli"], input=lines, env=self.env(QIR_PORT=str(port), **extra),
                              capture_output=True, text=True, timeout=20)

    def test_command_channel_and_handshake_name(self):
        proc, port, log = self.start()
        r = self.shell(port, "- healthy\n- run state\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Welcome to the morra(0.0.2) monitor", r.stdout)
        self.assertIn("\nHealthy\n", r.stdout)
        self.assertIn("git.example.org/telephony/morra", r.stdout)
        self.assertEqual(self.stop(proc, log)[0], 0)
        # A preset name is what the command channel announces.
        proc, port, log = self.start(QIR_NAME="preset")
        r = self.shell(port, "- healthy\n")
        self.assertIn("Welcome to the preset(0.0.2) monitor", r.stdout)
        self.assertEqual(self.stop(proc, log)[0], 0)

    def test_shell_failure_exits_1(self):
        r = self.shell(free_port(), "- healthy\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("refused", r.stdout)

    def test_profiling_routes_only_in_debug_mode(self):
        proc, port, log = self.start()
        self.assertEqual(self.request(port, "GET", "/debug/pprof/")[0].status, 404)
        self.assertEqual(self.stop(proc, log)[0], 0)

        proc, port, log = self.start(QIR_DEBUG="", ZEQ_DEBUG="1")
        resp, body = self.request(port, "GET", "/debug/pprof/")
        self.assertEqual(resp.status, 200)
        self.assertIn(b"goroutine", body)
        resp, body = self.request(port, "GET", "/debug/pprof/cmdline")
        self.assertEqual(body.split(b"\0"), [MORRA.encode(), b"-log", log.encode()])
        resp, body = self.request(port, "GET", "/debug/pprof/goroutine")
        self.assertRegex(body.decode(), r"threads: \d+")
        self.assertIn(b"[morra]", body)
        resp, body = self.request(port, "GET", "/debug/pprof/heap")
        self.assertIn(b"uordblks", body)
        for name in ("mutex", "threadcreate", "trace"):
            resp, body = self.request(port, "GET", "/debug/pprof/" + name)
            self.assertEqual(resp.status, 501, name)
            self.assertIn(b"not available", body)
        self.assertEqual(self.request(port, "GET", "/debug/pprof/allocs")[0].status, 404)
        self.assertEqual(self.request(port, "POST", "/debug/pprof/heap")[0].status, 405)
        resp, body = self.request(port, "GET", "/debug/pprof/symbol")
        self.assertEqual(body, b"num_symbols: 1\n")
        # A CPU profile while requests keep the process busy; gperftools'
        # format starts with a header of five machine words: 0, 3, 0, period, 0.
        resp, body = self.request(port, "GET", "/debug/pprof/profile?seconds=1")
        self.assertEqual(resp.status, 200)
        self.assertGreater(len(body), 40)
        words = [int.from_bytes(body[i:i + 8], "little") for i in range(0, 40, 8)]
        self.assertEqual(words[0:3], [0, 3, 0])
        self.assertEqual(self.request(port, "POST", "/-/healthy")[1], b'{"code":0,"data":"Healthy"}\n')
        self.assertEqual(self.stop(proc, log)[0], 0)


if __name__ == "__main__":
    MORRA = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
