#!/usr/bin/env python3
"""Start-up time and resident memory of the morra binary.

  python3 bench/startup/run.py BUILD_DIR/cmd/morra [--starts 20] [--requests 100000]

Each start runs the real binary against a private redis-server on a free
loopback port and measures, from the moment the process is spawned:
  - until the console line "server started" is read from its output;
  - until the first POST /-/healthy is answered (polling with new connections).
Reported: the median (and min/max) of the starts. Then one more start for
memory: VmRSS once started, and after the given number of POST /-/healthy
requests over keep-alive connections from four client threads.
"""
import argparse
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_redis(workdir):
    port = free_port()
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                             "--save", "", "--appendonly", "no", "--dir", workdir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2) as c:
                c.sendall(b"PING\r\n")
                if c.recv(16).startswith(b"+PONG"):
                    return proc, port
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("redis-server did not start")


def healthy(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("POST", "/-/healthy")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def one_start(binary, env):
    """Seconds to "server started" and to the first answered health request."""
    port = int(env["QIR_PORT"])
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started_at = []

    def watch():
        for line in proc.stdout:
            if b"server started" in line and not started_at:
                started_at.append(time.monotonic() - t0)
    reader = threading.Thread(target=watch, daemon=True)
    reader.start()
    while not healthy(port):
        if proc.poll() is not None:
            raise RuntimeError("morra ended early")
        time.sleep(0.001)
    answered = time.monotonic() - t0
    while not started_at:
        time.sleep(0.001)
    return proc, started_at[0], answered


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(20)


def hammer(port, count, threads=4):
    def worker(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        for _ in range(n):
            conn.request("POST", "/-/healthy")
            conn.getresponse().read()
        conn.close()
    workers = [threading.Thread(target=worker, args=(count // threads,)) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--requests", type=int, default=100000)
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="morra-startup-")
    redis, redis_port = start_redis(workdir)
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QIR_", "ZEQ_"))}
        env.update({"REDIS_ADDR": "127.0.0.1:%d" % redis_port,
                    "RECORDING_BASE_DIR": os.path.join(workdir, "spool") + "/",
                    "TELV_HTML_BASE_DIR": os.path.join(workdir, "html"),
                    "QIR_ADDRESS": "127.0.0.1"})
        to_started, to_answer = [], []
        for _ in range(args.starts):
            env["QIR_PORT"] = str(free_port())
            proc, started, answered = one_start(args.binary, env)
            stop(proc)
            to_started.append(started * 1000)
            to_answer.append(answered * 1000)

        def show(name, values):
            print("%-40s median %7.1f ms  (min %.1f, max %.1f, n=%d)" % (
                name, statistics.median(values), min(values), max(values), len(values)))
        show('spawn -> "server started"', to_started)
        show("spawn -> first POST /-/healthy answered", to_answer)

        env["QIR_PORT"] = str(free_port())
        proc, _, _ = one_start(args.binary, env)
        time.sleep(0.5)
        before = rss_kib(proc.pid)
        t0 = time.monotonic()
        hammer(int(env["QIR_PORT"]), args.requests)
        took = time.monotonic() - t0
        after = rss_kib(proc.pid)
        stop(proc)
        print("%-40s %7d KiB" % ("VmRSS after start", before))
        print("%-40s %7d KiB  (%d requests in %.1f s, %.0f/s)" % (
            "VmRSS after %d health requests" % args.requests, after, args.requests, took,
            args.requests / took))
    finally:
        redis.terminate()
        redis.wait(10)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
