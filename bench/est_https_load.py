#!/usr/bin/env python3
"""EST enrolments per second over HTTPS against the real server, at several concurrencies.

Starts the built `drelm-acme` in the black-box tests' network namespaces (P-256 issuing CA from
scripts/prepare_run_state.sh, admin Basic credentials, no rate limit) and drives it with h2load
(HTTP/2, one connection per client) from the client namespace. Three request kinds show where the
time goes: a full enrolment (Argon2 check, then issuance), the wrong password (the Argon2 check
alone, 401) and the wrong user (neither, 401). Run as root:

    bench/est_https_load.py [--exe build/release/drelm-acme] [--seconds 10] [--clients 1,8,64]
"""
import base64
import os

from load_driver_common import h2load, load_server, run, run_options

USER, PASSWORD = "est-admin", "est-secret"


def enrol(server, body, credentials, clients, seconds):
    auth = "Basic " + base64.b64encode(credentials.encode()).decode()
    return h2load(server, "/.well-known/est/simpleenroll", body,
                  [f"authorization: {auth}", "content-type: application/pkcs10"], clients, seconds)


def main():
    options = run_options(__doc__).parse_args()
    env = {"DRELM_ADMIN_PASSWORD": PASSWORD, "DRELM_LOG": "warn"}
    with load_server("drelm-est-load-", options.exe, ["--admin-user", USER], env) as server:
        scratch = server.scratch
        der = scratch / "request.der"
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             str(scratch / "request.key"), "-subj", "/CN=load.test", "-addext", "subjectAltName=DNS:load.test",
             "-outform", "DER", "-out", str(der)])
        body = scratch / "request.b64"
        body.write_text(base64.b64encode(der.read_bytes()).decode())
        print(f"processors: {os.cpu_count()}, {options.seconds} s per run")
        print(f"{'clients':>7}  {'enrolments/s':>12}  {'wrong password/s':>16}  {'wrong user/s':>12}  2xx/4xx/5xx")
        for clients in map(int, options.clients.split(",")):
            rate, codes = enrol(server, body, f"{USER}:{PASSWORD}", clients, options.seconds)
            argon, _ = enrol(server, body, f"{USER}:wrong", clients, options.seconds)
            cheap, _ = enrol(server, body, f"nobody:{PASSWORD}", clients, options.seconds)
            print(f"{clients:>7}  {rate:>12.1f}  {argon:>16.1f}  {cheap:>12.1f}  {codes[0]}/{codes[2]}/{codes[3]}")


if __name__ == "__main__":
    main()
