#!/usr/bin/env python3
"""Failed admin logins per second over HTTPS against the real server, and the server's peak memory
under the burst, at several concurrencies.

Starts the built `drelm-acme` in the black-box tests' network namespaces (state from
scripts/prepare_run_state.sh, admin credentials hashed at start-up, no rate limit) and drives
POST /admin/login with a wrong password by h2load (HTTP/2, one connection per client) from the
client namespace. Every failed login costs one Argon2 run of 19,456 KiB on the blocking pool; the
peak resident memory of the server (VmHWM) is read after each run. Run as root:

    bench/admin_login_load.py [--exe build/release/drelm-acme] [--seconds 10] [--clients 1,8,64]
"""
import argparse
import os
import pathlib
import re
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from acme_network import SERVER_NAME, AcmeNetwork, run, stop, wait_for_https  # noqa: E402

BASE = f"https://{SERVER_NAME}"
USER, PASSWORD = "admin", "the right password"


def memory_kib(pid, field):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"{field}:\s+(\d+) kB", text).group(1))


def h2load(net, root, body, clients, seconds):
    out = net.client.run(["h2load", "-D", str(seconds), "-c", str(clients), "-m", "1", "-t", str(min(clients, 4)),
                          "-d", str(body), "-H", "content-type: application/x-www-form-urlencoded",
                          f"{BASE}/admin/login"], env=dict(os.environ, SSL_CERT_FILE=str(root)))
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

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-login-load-"))
    os.chmod(scratch, 0o755)
    net = AcmeNetwork(scratch)
    process = None
    try:
        state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state),
             f"DNS:{SERVER_NAME},IP:{net.server.address}"])
        root = state / "ca" / "root.crt"
        env = dict(os.environ, NO_COLOR="1", DRELM_ADMIN_PASSWORD=PASSWORD, DRELM_LOG="error")
        process = net.spawn(net.server, [options.exe, "--state-dir", str(state), "--host", "0.0.0.0", "--port", "443",
                                         "--external-url", BASE, "--admin-user", USER, "--no-rate-limit"], "server",
                            env=env)
        wait_for_https(net.client, f"{BASE}/directory", root, process=process)
        body = scratch / "login.form"
        body.write_text(f"username={USER}&password=wrong")
        idle = memory_kib(process.pid, "VmRSS")
        print(f"processors: {os.cpu_count()}, {options.seconds} s per run, idle RSS {idle / 1024:.1f} MiB")
        print(f"{'clients':>7}  {'failed logins/s':>15}  {'peak RSS MiB':>12}  2xx/4xx/5xx")
        for clients in map(int, options.clients.split(",")):
            rate, codes = h2load(net, root, body, clients, options.seconds)
            peak = memory_kib(process.pid, "VmHWM")
            print(f"{clients:>7}  {rate:>15.1f}  {peak / 1024:>12.1f}  {codes[0]}/{codes[2]}/{codes[3]}")
    finally:
        if process is not None:
            stop(process)
        net.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
