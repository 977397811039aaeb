#!/usr/bin/env python3
"""SCEP enrolments per second over HTTPS against a running server, at several concurrencies.

Each client thread keeps one TLS connection and posts complete PKIOperation messages (a P-256
request with the challenge password, signed by a self-signed certificate of its key, built with
tests/e2e/scep_messages.py); every reply must be a SUCCESS CertRep. The server is started here
on a scratch state directory (scripts/prepare_run_state.sh, P-256 CA) unless --url is given.

    bench/scep_load.py --exe build/release/drelm-acme --concurrency 1 8 64 --seconds 10
"""
import argparse
import http.client
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import scep_messages as sm  # noqa: E402

PASSWORD = "load-Password-1"


def start_server(exe, scratch):
    state = scratch / "state"
    subprocess.run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state)], check=True,
                   capture_output=True)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, NO_COLOR="1", DRELM_ADMIN_PASSWORD=PASSWORD, DRELM_LOG="warn")
    env.pop("DRELM_DATABASE_URL", None)
    log = open(scratch / "server.log", "wb")
    process = subprocess.Popen([str(exe), "--state-dir", str(state), "--host", "127.0.0.1", "--port", str(port),
                                "--external-url", f"https://localhost:{port}", "--no-rate-limit",
                                "--admin-user", "admin"], stdout=log, stderr=subprocess.STDOUT, env=env)
    context = ssl.create_default_context(cafile=str(state / "ca" / "root.crt"))
    for _ in range(300):
        try:
            conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=5)
            conn.request("GET", "/scep?operation=GetCACaps")
            if conn.getresponse().status == 200:
                return process, port, context
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise SystemExit("server did not come up: see " + str(scratch / "server.log"))


def run_level(host, port, context, messages, concurrency, seconds):
    done = [0] * concurrency
    failures = []
    stop_at = time.monotonic() + seconds

    def worker(index):
        conn = http.client.HTTPSConnection(host, port, context=context, timeout=60)
        body = messages[index % len(messages)]
        while time.monotonic() < stop_at:
            conn.request("POST", "/scep?operation=PKIOperation", body=body,
                         headers={"Content-Type": "application/x-pki-message"})
            reply = conn.getresponse()
            data = reply.read()
            if reply.status != 200 or b"\x13\x010" not in data:  # pkiStatus PrintableString "0"
                failures.append(reply.status)
                return
            done[index] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(concurrency)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    return sum(done), elapsed, failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=str(ROOT / "build" / "release" / "drelm-acme"))
    parser.add_argument("--concurrency", type=int, nargs="+", default=[1, 8, 64])
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-scep-load-"))
    process, port, context = start_server(pathlib.Path(args.exe), scratch)
    try:
        messages = []
        for i in range(16):
            key = sm.new_key()
            name = f"load{i}.test"
            messages.append(sm.pki_operation(sm.request(key, name, PASSWORD), key, sm.self_signed(key), f"LOAD-{i}"))
        # The first PKIOperation makes the RA identity; it is not counted.
        run_level("localhost", port, context, messages, 1, 0.01)
        for concurrency in args.concurrency:
            count, elapsed, failures = run_level("localhost", port, context, messages, concurrency, args.seconds)
            print(f"concurrency {concurrency:3d}: {count} enrolments in {elapsed:.1f} s = {count / elapsed:.1f}/s"
                  + (f"  FAILURES {failures[:5]}" if failures else ""))
    finally:
        process.terminate()
        process.wait(timeout=20)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
