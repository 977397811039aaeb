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
import os
import pathlib
import re

from load_driver_common import h2load, load_server, run_options

USER, PASSWORD = "admin", "the right password"


def memory_kib(pid, field):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"{field}:\s+(\d+) kB", text).group(1))


def main():
    options = run_options(__doc__).parse_args()
    env = {"DRELM_ADMIN_PASSWORD": PASSWORD, "DRELM_LOG": "error"}
    with load_server("drelm-login-load-", options.exe, ["--admin-user", USER], env) as server:
        pid = server.process.pid
        body = server.scratch / "login.form"
        body.write_text(f"username={USER}&password=wrong")
        idle, idle_peak = memory_kib(pid, "VmRSS"), memory_kib(pid, "VmHWM")
        print(f"processors: {os.cpu_count()}, {options.seconds} s per run, "
              f"idle RSS {idle / 1024:.1f} MiB (peak so far {idle_peak / 1024:.1f} MiB)")
        print(f"{'clients':>7}  {'failed logins/s':>15}  {'peak RSS MiB':>12}  {'RSS after MiB':>13}  2xx/4xx/5xx")
        for clients in map(int, options.clients.split(",")):
            rate, codes = h2load(server, "/admin/login", body, ["content-type: application/x-www-form-urlencoded"],
                                 clients, options.seconds)
            peak, after = memory_kib(pid, "VmHWM"), memory_kib(pid, "VmRSS")
            print(f"{clients:>7}  {rate:>15.1f}  {peak / 1024:>12.1f}  {after / 1024:>13.1f}  "
                  f"{codes[0]}/{codes[2]}/{codes[3]}")


if __name__ == "__main__":
    main()
