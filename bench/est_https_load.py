#!/usr/bin/env python3
"""EST enrolments per second over HTTPS against the real server, at several concurrencies.

Starts the built `drelm-acme` in the black-box tests' network namespaces (P-256 issuing CA from
scripts/prepare_run_state.sh, admin Basic credentials, no rate limit) and drives it with h2load
(HTTP/2, one connection per client) from the client namespace. Three request kinds show where the
time goes: a full enrolment (Argon2 check, then issuance), the wrong password (the Argon2 check
alone, 401) and the wrong user (neither, 401). Run as root:

    bench/est_https_load.py [--exe build/release/drelm-acme] [--seconds 10] [--clients 1,8,64]
"""
import argparse
import base64
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from acme_network import SERVER_NAME, AcmeNetwork, run, stop, wait_for_https  # noqa: E402

BASE = f"https://{SERVER_NAME}"
USER, PASSWORD = "est-admin", "est-secret"


def h2load(net, root, body, credentials, clients, seconds):
    auth = "Basic " + base64.b64encode(credentials.encode()).decode()
    out = net.client.run(["h2load", "-D", str(seconds), "-c", str(clients), "-m", "1", "-t", str(min(clients, 4)),
                          "-d", str(body), "-H", f"authorization: {auth}", "-H", "content-type: application/pkcs10",
                          f"{BASE}/.well-known/est/simpleenroll"], env=dict(os.environ, SSL_CERT_FILE=str(root)))
    text = out.stdout
    rate = float(re.search(r"finished in [^,]+, ([0-9.]+) req/s", text).group(1))
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text).groups()
    return rate, tuple(map(int, codes))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=str(ROOT / "build" / "release" / "drelm-acme"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--clients", default="1,8,64")
    options = parser.parse_args()

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-est-load-"))
    os.chmod(scratch, 0o755)
    net = AcmeNetwork(scratch)
    process = None
    try:
        state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state),
             f"DNS:{SERVER_NAME},IP:{net.server.address}"])
        root = state / "ca" / "root.crt"
        env = dict(os.environ, NO_COLOR="1", DRELM_ADMIN_PASSWORD=PASSWORD, DRELM_LOG="warn")
        process = net.spawn(net.server, [options.exe, "--state-dir", str(state), "--host", "0.0.0.0", "--port", "443",
                                         "--external-url", BASE, "--admin-user", USER, "--no-rate-limit"], "server",
                            env=env)
        wait_for_https(net.client, f"{BASE}/directory", root, process=process)
        der = scratch / "request.der"
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             str(scratch / "request.key"), "-subj", "/CN=load.test", "-addext", "subjectAltName=DNS:load.test",
             "-outform", "DER", "-out", str(der)])
        body = scratch / "request.b64"
        body.write_text(base64.b64encode(der.read_bytes()).decode())
        print(f"processors: {os.cpu_count()}, {options.seconds} s per run")
        print(f"{'clients':>7}  {'enrolments/s':>12}  {'wrong password/s':>16}  {'wrong user/s':>12}  2xx/4xx/5xx")
        for clients in map(int, options.clients.split(",")):
            enrol, codes = h2load(net, root, body, f"{USER}:{PASSWORD}", clients, options.seconds)
            argon, _ = h2load(net, root, body, f"{USER}:wrong", clients, options.seconds)
            cheap, _ = h2load(net, root, body, f"nobody:{PASSWORD}", clients, options.seconds)
            print(f"{clients:>7}  {enrol:>12.1f}  {argon:>16.1f}  {cheap:>12.1f}  {codes[0]}/{codes[2]}/{codes[3]}")
    finally:
        if process is not None:
            stop(process)
        net.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
