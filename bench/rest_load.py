#!/usr/bin/env python3
"""Load driver for the REST API of the real executable over HTTPS (run as root: network
namespaces). Reports REST enrolments per second (P-256 requests, the local P-256 CA) at 1, 8 and
32 concurrent clients, every certificate checked against the issuing CA's key, as a ratio to one
bare issuance (173 us); and status calls per second with one key, with the number of rewrites of
api-keys.json they caused (merged saves) against the one rewrite per request of an unmerged store.

    DRELM_BUILD_DIR=build/release python3 bench/rest_load.py [--seconds 10]
"""
import argparse
import ctypes
import hashlib
import hmac
import json
import os
import pathlib
import struct
import threading

from load_driver_common import BASE, ROOT, load_server, run

BARE_ISSUANCE_US = 173.0
SECRET = bytes(range(32))
KEY = "drelm_load-key"

# Runs in the client namespace: drives the load and prints its figures as JSON.
DRIVER = r'''
import base64, json, sys, threading, time
import requests
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec
spec = json.load(sys.stdin)
issuing = x509.load_pem_x509_certificate(open(spec["issuing"], "rb").read())
csr = base64.b64encode(open(spec["csr"], "rb").read()).decode()
headers = {"X-API-Key": spec["key"], "Content-Type": "application/json"}
api = spec["api"]

def worker(kind, until, counts, errors):
    session = requests.Session()
    n = 0
    while time.monotonic() < until:
        if kind == "enroll":
            reply = session.post(f"{api}/enroll", headers=headers, data=json.dumps({"csr": csr, "sans": ["load.rest.test"]}),
                                 verify=spec["ca"])
            if reply.status_code != 201:
                errors.append(reply.text); break
            cert = x509.load_pem_x509_certificate(reply.json()["cert_pem"].encode())
            issuing.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
        else:
            reply = session.get(f"{api}/certificates/{spec['serial']}/status", headers=headers, verify=spec["ca"])
            if reply.status_code != 200:
                errors.append(reply.text); break
        n += 1
    counts.append(n)

def measure(kind, clients, seconds):
    counts, errors = [], []
    start = time.monotonic()
    threads = [threading.Thread(target=worker, args=(kind, start + seconds, counts, errors)) for _ in range(clients)]
    for t in threads: t.start()
    for t in threads: t.join()
    elapsed = time.monotonic() - start
    return {"kind": kind, "clients": clients, "requests": sum(counts), "per_second": sum(counts) / elapsed,
            "errors": errors[:1]}

first = requests.post(f"{api}/enroll", headers=headers, data=json.dumps({"csr": csr, "sans": ["load.rest.test"]}),
                      verify=spec["ca"])
spec["serial"] = first.json()["serial"]
out = [measure("enroll", c, spec["seconds"]) for c in (1, 8, 32)]
out.append(measure("status", 8, spec["seconds"]))
json.dump(out, sys.stdout)
'''

IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x08


class RenameCounter:
    """Counts renames onto api-keys.json in the state directory (inotify), one per rewrite."""

    def __init__(self, directory: pathlib.Path):
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = libc.inotify_init()
        libc.inotify_add_watch(self.fd, str(directory).encode(), IN_MOVED_TO)
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            data = os.read(self.fd, 65536)
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                if mask & IN_MOVED_TO and name == b"api-keys.json":
                    self.count += 1
                offset += 16 + length


def write_api_key(state):
    (state / "api-key-secret").write_bytes(SECRET)
    os.chmod(state / "api-key-secret", 0o600)
    digest = hmac.new(SECRET, KEY.encode(), hashlib.sha256).hexdigest()
    (state / "api-keys.json").write_text(json.dumps([{"id": "load", "name": "load", "scope": "admin", "hash": digest,
                                                      "created_at": "2026-01-01T00:00:00Z", "last_used": None}]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    exe = pathlib.Path(os.environ.get("DRELM_BUILD_DIR", ROOT / "build" / "release")) / "drelm-acme"
    with load_server("drelm-rest-load-", exe, env={"DRELM_LOG": "warn"}, before_start=write_api_key,
                     tag_suffix="l") as server:
        state, scratch = server.state, server.scratch
        key = scratch / "load.key"
        run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(key)])
        csr = scratch / "load.csr"
        run(["openssl", "req", "-new", "-key", str(key), "-subj", "/CN=load.rest.test", "-outform", "DER", "-out", str(csr)])
        (scratch / "driver.py").write_text(DRIVER)
        spec = {"api": f"{BASE}/api/v1", "ca": str(server.root), "issuing": str(state / "ca" / "issuing.crt"),
                "csr": str(csr), "key": KEY, "seconds": args.seconds}
        counter = RenameCounter(state)
        out = server.net.client.run(["/usr/bin/python3", str(scratch / "driver.py")], input=json.dumps(spec))
        if out.stderr:
            print(out.stderr[-2000:])
        figures = json.loads(out.stdout)
        for row in figures:
            if row["errors"] or not row["requests"]:
                print("errors:", row["errors"])
                continue
            if row["kind"] == "enroll":
                ratio = (1e6 / row["per_second"]) / BARE_ISSUANCE_US
                print(f"enroll  clients={row['clients']:>2}  {row['per_second']:8.1f}/s  "
                      f"({row['requests']} verified)  {1e6 / row['per_second']:8.0f} us each = {ratio:5.1f}x a bare issuance")
            else:
                print(f"status  clients={row['clients']:>2}  {row['per_second']:8.1f}/s  ({row['requests']} calls)")
        requests = sum(row["requests"] for row in figures)
        print(f"api-keys.json rewrites: {counter.count} for {requests} authenticated requests "
              f"(unmerged: {requests}; {requests / max(counter.count, 1):.1f} requests per rewrite)")


if __name__ == "__main__":
    main()
