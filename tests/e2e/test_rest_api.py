"""The REST API under /api/v1 against the running server over HTTPS, driven by python3-requests
(run in the client namespace) and curl: every endpoint with a read, an enroll, an admin and no key;
the header order of the key; the framework's refusal texts; paging; the CA downloads without a
key; enrolment with requests made by openssl and an ML-DSA-65 request made by our own code, each
certificate verified by `openssl verify`; hostile names; a certificate lego obtained, revoked over
REST and seen revoked everywhere; and enrolment through the NDES signer against Debian's
`scepserver`. The key records are written by the test itself, digests made with Python's hmac."""
import base64
import hashlib
import hmac
import json
import os
import pathlib
import re
import shutil
import ssl
import subprocess
import tempfile

import pytest
from asn1crypto import csr as asn1_csr, x509 as asn1_x509

from acme_network import SERVER_NAME, AcmeNetwork, read_head, run, stop, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
ORACLE = ROOT / "tests" / "oracle"
BASE = f"https://{SERVER_NAME}"
API = f"{BASE}/api/v1"
SECRET = bytes(range(32))
KEYS = {"read": "drelm_rest-read-key", "enroll": "drelm_rest-enroll-key", "admin": "drelm_rest-admin-key"}
MISSING = "Missing API key. Provide via Authorization: Bearer or X-API-Key header."
INVALID = "Invalid or revoked API key."

# Runs in the client namespace: one request by python3-requests, described on standard input.
CALL = r'''
import json, sys, requests
spec = json.load(sys.stdin)
reply = requests.request(spec["method"], spec["url"], headers=spec.get("headers", {}),
                         data=spec.get("data", "").encode("utf-8", "surrogateescape"), verify=spec["ca"], timeout=60)
json.dump({"status": reply.status_code, "headers": {k.lower(): v for k, v in reply.headers.items()},
           "body": reply.text}, sys.stdout)
'''


def write_keys(state: pathlib.Path):
    (state / "api-key-secret").write_bytes(SECRET)
    os.chmod(state / "api-key-secret", 0o600)
    records = [{"id": scope, "name": f"{scope} script", "scope": scope,
                "hash": hmac.new(SECRET, key.encode(), hashlib.sha256).hexdigest(),
                "created_at": "2026-01-01T00:00:00Z", "last_used": None} for scope, key in KEYS.items()]
    (state / "api-keys.json").write_text(json.dumps(records, indent=2))


class Running:
    def __init__(self, exe, scratch, extra, tag_suffix, before_start=None):
        self.net = AcmeNetwork(scratch, tag_suffix)
        self.scratch = scratch
        self.state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(self.state),
             f"DNS:{SERVER_NAME},IP:{self.net.server.address}"])
        (self.state / "domain-policy.toml").write_text("[allowed]\n**.test\n\n[denied]\nbad.rest.test\n")
        write_keys(self.state)
        self.root = self.state / "ca" / "root.crt"
        self.issuing = self.state / "ca" / "issuing.crt"
        (scratch / "call.py").write_text(CALL)
        self.helpers = []
        if before_start:
            before_start(self)
        self.process = self.net.spawn(self.net.server, [
            str(exe), "--state-dir", str(self.state), "--host", "0.0.0.0", "--port", "443", "--external-url", BASE,
            "--no-rate-limit", "--dns-server", self.net.dns_server, *extra], "server", env=dict(os.environ, NO_COLOR="1"))
        wait_for_https(self.net.client, f"{BASE}/directory", self.root, process=self.process)

    def call(self, method, path, key=None, body=None, headers=None, raw=None, content_type="application/json"):
        """(status, headers, body text, parsed JSON or None) of one request by python3-requests."""
        sent = dict(headers or {})
        if key is not None:
            sent["X-API-Key"] = KEYS[key]
        data = raw if raw is not None else ("" if body is None else json.dumps(body))
        if data and content_type:
            sent.setdefault("Content-Type", content_type)
        spec = {"method": method, "url": f"{API}{path}", "headers": sent, "data": data, "ca": str(self.root)}
        out = self.net.client.run(["/usr/bin/python3", str(self.scratch / "call.py")], input=json.dumps(spec))
        reply = json.loads(out.stdout)
        try:
            parsed = json.loads(reply["body"])
        except ValueError:
            parsed = None
        return reply["status"], reply["headers"], reply["body"], parsed

    def curl(self, *args):
        head = self.scratch / "head.txt"
        out = self.net.client.run(["curl", "-sS", "--cacert", str(self.root), "-D", str(head), "-o", "-", *args])
        status, fields = read_head(head)
        return status, fields, out.stdout

    def enroll(self, csr_der: bytes, sans, key="enroll"):
        return self.call("POST", "/enroll", key, {"csr": base64.b64encode(csr_der).decode(), "sans": sans})

    def log(self):
        return (self.scratch / "server.log").read_text(errors="replace")

    def close(self):
        stop(self.process)
        for helper in self.helpers:
            stop(helper)
        self.net.close()


def running(request, exe, extra, tag_suffix="", before_start=None):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-rest-"))
    os.chmod(scratch, 0o755)
    server = Running(exe, scratch, extra, tag_suffix, before_start)

    def close():
        server.close()
        if not request.session.testsfailed:
            shutil.rmtree(scratch, ignore_errors=True)
    request.addfinalizer(close)
    return server


@pytest.fixture(scope="module")
def server(request, drelm_acme):
    return running(request, drelm_acme, [])


def openssl_request(work: pathlib.Path, name: str, algorithm: str, subject="/CN=ignored.rest.test", sans=None):
    key = work / f"{name}.key"
    options = {"rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
               "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
               "ed25519": ["-algorithm", "ED25519"]}[algorithm]
    run(["openssl", "genpkey", *options, "-out", str(key)])
    extra = ["-addext", "subjectAltName=" + ",".join(f"DNS:{n}" for n in sans)] if sans else []
    der = work / f"{name}.csr"
    run(["openssl", "req", "-new", "-key", str(key), "-subj", subject, *extra, "-outform", "DER", "-out", str(der)])
    return der.read_bytes()


def own_request(build_dir: pathlib.Path, algorithm: str, cn: str, *names: str) -> bytes:
    """The DER of a request our own code made and signed with a new key of `algorithm`."""
    driver = build_dir / "rest_request_driver"
    assert driver.exists(), f"build the rest_request_driver target first: {driver} is missing"
    return run([str(driver), algorithm, cn, *names], text=False).stdout


def oracle_verdict(der: bytes, spki: bytes):
    """The independent post-quantum implementation's verdict on the signature of a signed structure."""
    if not (ORACLE / "node_modules").is_dir():
        pytest.skip("needs the oracle's npm packages in tests/oracle")
    done = subprocess.run(["node", "cert_oracle.mjs"], cwd=ORACLE, capture_output=True, text=True, check=True,
                          input=json.dumps({"checks": [{"der": der.hex(), "spki": spki.hex()}]}))
    return json.loads(done.stdout)["results"][0]


def pem_der(pem: str) -> bytes:
    return ssl.PEM_cert_to_DER_cert(pem)


def flip_bit(der: bytes, back: int = 1) -> bytes:
    """The request with one bit changed in its `back`-th byte from the end (in its signature)."""
    at = len(der) - back
    return der[:at] + bytes([der[at] ^ 1]) + der[at + 1:]


@pytest.fixture
def work(server, request):
    path = server.scratch / re.sub(r"[^\w-]", "-", request.node.name)
    path.mkdir()
    return path


def verified(server, work: pathlib.Path, reply):
    """Writes the issued certificate and its chain, checks both with openssl; the certificate file."""
    cert = work / "issued.pem"
    chain = work / "chain.pem"
    cert.write_text(reply["cert_pem"])
    chain.write_text(reply["chain_pem"])
    checked = run(["openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", str(server.root),
                   "-untrusted", str(chain), str(cert)], check=False)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    return cert


def san_names(cert: pathlib.Path):
    out = run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", str(cert)]).stdout
    return re.findall(r"DNS:([^,\s]+)", out)


def subject_of(cert: pathlib.Path):
    return run(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in", str(cert)]).stdout.strip()


def test_every_endpoint_answers_by_the_scope_of_its_key(server, work):
    csr = openssl_request(work, "scope", "p256")
    status, _, _, issued = server.enroll(csr, ["scope.rest.test"], key="admin")
    assert status == 201, issued
    serial = issued["serial"]
    enroll_body = {"csr": base64.b64encode(csr).decode(), "sans": ["scope2.rest.test"]}
    rows = [  # method, path, body, {key: status}
        ("GET", "/certificates", None, {None: 401, "read": 200, "enroll": 200, "admin": 200}),
        ("GET", f"/certificates/{serial}", None, {None: 401, "read": 200, "enroll": 200, "admin": 200}),
        ("GET", f"/certificates/{serial}/status", None, {None: 401, "read": 200, "enroll": 200, "admin": 200}),
        ("GET", "/orders", None, {None: 401, "read": 200, "enroll": 200, "admin": 200}),
        ("GET", "/accounts", None, {None: 401, "read": 200, "enroll": 200, "admin": 200}),
        ("GET", "/ca/certificate", None, {None: 200, "read": 200}),
        ("GET", "/ca/chain", None, {None: 200, "admin": 200}),
        ("POST", "/enroll", enroll_body, {None: 401, "read": 403, "enroll": 201, "admin": 201}),
        ("POST", "/certificates/ffff/revoke", {}, {None: 401, "read": 403, "enroll": 403, "admin": 404}),
    ]
    for method, path, body, by_key in rows:
        for key, expected in by_key.items():
            status, fields, text, parsed = server.call(method, path, key, body)
            assert status == expected, (method, path, key, text)
            if status == 401:
                assert parsed == {"type": "urn:ietf:params:acme:error:unauthorized", "detail": MISSING, "status": 401}
                assert fields["content-type"] == "application/problem+json; charset=utf-8"
                assert "www-authenticate" not in fields
            if status == 403:
                assert parsed["detail"] == ("Insufficient scope: this operation requires "
                                            f"'{'enroll' if path == '/enroll' else 'admin'}' but key has '{key}'.")
    # Every use was recorded: the key file was rewritten with last_used, and holds no secret.
    records = json.loads((server.state / "api-keys.json").read_text())
    assert all(r["last_used"] for r in records)
    assert not (server.state / "api-keys.json.tmp").exists()
    assert KEYS["admin"] not in server.log()


def test_the_key_header_order(server):
    admin, read = KEYS["admin"], KEYS["read"]
    cases = [  # headers, status, detail
        ({"Authorization": f"Bearer    {admin}   "}, 200, None),
        ({"Authorization": f"bearer {admin}"}, 401, MISSING),
        ({"Authorization": "Basic dTpw", "X-API-Key": read}, 200, None),
        # ("Bearer" and only blanks cannot reach the server: the wire drops a field's trailing blanks.)
        ({"Authorization": "Bearer \t ", "X-API-Key": read}, 200, None),
        ({"Authorization": f"Bearer {read}", "X-API-Key": "drelm_wrong"}, 200, None),
        ({"Authorization": "Bearer drelm_wrong", "X-API-Key": read}, 401, INVALID),
        ({"x-api-key": "not-prefixed"}, 401, INVALID),
    ]
    for headers, status, detail in cases:
        got, _, text, parsed = server.call("GET", "/accounts", headers=headers)
        assert got == status, (headers, text)
        if detail:
            assert parsed["detail"] == detail, (headers, parsed)
    # A byte above 0x7E makes the header absent: curl sends it as given.
    status, _, body = server.curl("-H", f"Authorization: Bearer {admin}\u00e9", "-H", f"X-API-Key: {read}",
                                  f"{API}/accounts")
    assert status == 200, body
    status, _, body = server.curl("-H", f"X-API-Key: {read}\u00ff", f"{API}/accounts")
    assert status == 401 and json.loads(body)["detail"] == MISSING


def test_the_frameworks_texts_and_the_query_table(server):
    queries = [
        ("limit=-1", "invalid digit found in string"),
        ("limit=", "cannot parse integer from empty string"),
        ("limit=abc", "invalid digit found in string"),
        ("offset=18446744073709551616", "number too large to fit in target type"),
        ("expired=1", "provided string was not `true` or `false`"),
        ("expired=True", "provided string was not `true` or `false`"),
        ("san=a&san=b", "duplicate field `san`"),
    ]
    for query, reason in queries:
        status, fields, text, _ = server.call("GET", f"/certificates?{query}", "read")
        assert (status, text) == (400, f"Failed to deserialize query string: {reason}"), query
        assert fields["content-type"] == "text/plain; charset=utf-8"
        # Without a key the key is refused first.
        assert server.call("GET", f"/certificates?{query}")[0] == 401
    assert server.call("GET", "/certificates?limit=%2B2&other=x&san=", "read")[0] == 200
    bodies = [
        ("{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"),
        ("{", "application/json", 400, "Failed to parse the request body as JSON: "),
        ('{"csr":"AA=="}', "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `sans`"),
        ('{"csr":"AA==","sans":"a.rest.test"}', "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "),
    ]
    for raw, content_type, status, start in bodies:
        got, fields, text, _ = server.call("POST", "/enroll", "enroll", raw=raw, content_type=content_type)
        assert got == status and text.startswith(start), (raw, got, text)
    got, _, text, _ = server.call("POST", "/certificates/ab/revoke", "admin", raw='{"reason":256}')
    assert got == 422 and text.startswith("Failed to deserialize the JSON body into the target type: "), text


def test_the_ca_downloads_need_no_key_and_give_the_issuing_ca(server, work):
    for path in ("/ca/certificate", "/ca/chain"):
        status, fields, body, _ = server.call("GET", path)
        assert status == 200
        assert fields["content-type"] == "application/pem-certificate-chain"
        assert "\r\n" in body
        (work / "ca.pem").write_text(body)
        got = run(["openssl", "x509", "-outform", "DER", "-in", str(work / "ca.pem")], text=False).stdout
        want = run(["openssl", "x509", "-outform", "DER", "-in", str(server.issuing)], text=False).stdout
        assert got == want


@pytest.mark.parametrize("algorithm", ["rsa", "p256", "ed25519"])
def test_openssl_requests_are_issued_and_verify(server, work, algorithm):
    # The request names other hosts: the certificate carries the names of `sans` only.
    csr = openssl_request(work, algorithm, algorithm, sans=["other.rest.test"])
    status, fields, text, reply = server.enroll(csr, [f"{algorithm}.rest.test", f"www.{algorithm}.rest.test"])
    assert status == 201, text
    assert fields["content-type"] == "application/json"
    assert list(reply) == ["cert_pem", "chain_pem", "serial", "not_after"]
    assert reply["not_after"].endswith("+00:00")
    cert = verified(server, work, reply)
    assert san_names(cert) == [f"{algorithm}.rest.test", f"www.{algorithm}.rest.test"]
    assert subject_of(cert) == f"subject=CN={algorithm}.rest.test"
    # Listed, and found by its serial in either letter case.
    status, _, _, detail = server.call("GET", f"/certificates/{reply['serial'].upper()}", "read")
    assert status == 200 and detail["serial"] == reply["serial"] and detail["cert_pem"] == reply["cert_pem"]
    assert "API enrolled certificate via internal CA: serial=" + reply["serial"] in server.log()


def test_our_own_ml_dsa_65_request_is_issued_and_verifies(server, work, build_dir):
    csr = own_request(build_dir, "MlDsa65", "ignored.rest.test", "other.rest.test")
    spki = asn1_csr.CertificationRequest.load(csr)["certification_request_info"]["subject_pk_info"].dump()
    # openssl 3.0 knows no ML-DSA: the request's own signature is judged by the independent oracle.
    assert oracle_verdict(csr, spki) == {"ok": True, "alg": "ML-DSA-65"}
    status, _, text, reply = server.enroll(csr, ["mldsa.rest.test"])
    assert status == 201, text
    # `openssl verify` cannot load the ML-DSA key of the certificate, so the chain is taken apart:
    # openssl verifies the issuing CA in chain_pem against the root and, with `openssl dgst`, the
    # P-256 issuing CA's signature over the certificate's exact TBS bytes.
    (work / "chain.pem").write_text(reply["chain_pem"])
    checked = run(["openssl", "verify", "-x509_strict", "-CAfile", str(server.root), str(work / "chain.pem")], check=False)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    issued = asn1_x509.Certificate.load(pem_der(reply["cert_pem"]))
    assert issued["signature_algorithm"]["algorithm"].native == "sha256_ecdsa"
    assert issued["tbs_certificate"]["issuer"] == asn1_x509.Certificate.load(pem_der(reply["chain_pem"])).subject
    (work / "tbs.der").write_bytes(issued["tbs_certificate"].dump())
    (work / "signature.der").write_bytes(issued["signature_value"].native)
    (work / "issuing.pub").write_text(run(["openssl", "x509", "-noout", "-pubkey", "-in", str(work / "chain.pem")]).stdout)
    run(["openssl", "dgst", "-sha256", "-verify", str(work / "issuing.pub"), "-signature", str(work / "signature.der"),
         str(work / "tbs.der")])
    # It certifies the request's ML-DSA key byte for byte, for the names of `sans` only.
    assert issued["tbs_certificate"]["subject_public_key_info"].dump() == spki
    assert issued.subject.native == {"common_name": "mldsa.rest.test"}
    assert issued.subject_alt_name_value.native == ["mldsa.rest.test"]
    assert issued.extended_key_usage_value.native == ["server_auth"]
    # One bit changed in the commitment hash that opens the 3,309-byte ML-DSA-65 signature: still
    # well formed, no longer valid; the oracle and the server refuse it alike.
    tampered = flip_bit(csr, 3300)
    assert oracle_verdict(tampered, spki)["ok"] is False
    status, _, text, parsed = server.enroll(tampered, ["mldsa.rest.test"])
    assert (status, parsed and parsed["detail"]) == (
        500, "Certificate issuance failed: Invalid signature: CSR signature verification failed"), text


def test_hostile_names(server, work):
    csr = openssl_request(work, "hostile", "p256")
    # Fullwidth dots and U-labels are issued in their one form.
    status, _, text, reply = server.enroll(csr, ["Wide\uff0erest\uff0etest", "b\u00fccher.rest.test"])
    assert status == 201, text
    assert san_names(verified(server, work, reply)) == ["wide.rest.test", "xn--bcher-kva.rest.test"]
    # A first name over 64 characters: no common name, the names in a critical subjectAltName.
    long_name = "a" * 60 + ".rest.test"
    status, _, text, reply = server.enroll(csr, [long_name, "short.rest.test"])
    assert status == 201, text
    cert = verified(server, work, reply)
    assert san_names(cert) == [long_name, "short.rest.test"]
    printed = run(["openssl", "x509", "-noout", "-text", "-in", str(cert)]).stdout
    assert "X509v3 Subject Alternative Name: critical" in printed
    assert "CN" not in subject_of(cert)
    refusals = [
        (["*.wild.rest.test"], 403, "Domain '*.wild.rest.test' not allowed: Rejected identifier: Wildcard certificates "
                                    "are disabled. Contact administrator to enable."),
        (["BAD\uff0erest.test"], 403, "Domain 'BAD\uff0erest.test' not allowed: Rejected identifier: Domain "
                                       "'bad.rest.test' is denied by policy (matches 'bad.rest.test')"),
        (["ok.rest.test", "foo_bar.rest.test"], 400, "Invalid DNS name 'foo_bar.rest.test': Malformed request: "
                                                     "Invalid character in domain label: foo_bar"),
        (["host.example"], 403, "Domain 'host.example' not allowed: Rejected identifier: Domain 'host.example' is not "
                                "in the allowed domains list"),
        ([], 400, "At least one SAN must be specified."),
    ]
    for sans, status, detail in refusals:
        got, _, text, parsed = server.enroll(csr, sans)
        assert (got, parsed and parsed["detail"]) == (status, detail), (sans, text)
    pem = subprocess.run(["openssl", "req", "-inform", "DER", "-in", str(work / "hostile.csr")], capture_output=True,
                         text=True).stdout
    got, _, _, parsed = server.call("POST", "/enroll", "enroll", {"csr": pem, "sans": ["a.rest.test"]})
    assert got == 400 and parsed["detail"].startswith("Invalid base64 in CSR: ")


def test_paging_and_the_total_count(server, work):
    csr = openssl_request(work, "paging", "p256")
    for i in range(3):
        assert server.enroll(csr, [f"page{i}.rest.test"])[0] == 201
    status, fields, _, everything = server.call("GET", "/certificates?san=PAGE", "read")
    assert status == 200 and fields["x-total-count"] == "3" and len(everything) == 3
    assert [item["not_after"] for item in everything] == sorted((i["not_after"] for i in everything), reverse=True)
    assert list(everything[0]) == ["serial", "subject", "sans", "not_before", "not_after", "revoked", "days_remaining"]
    _, fields, _, page = server.call("GET", "/certificates?san=page&limit=1&offset=1", "read")
    assert fields["x-total-count"] == "3" and page == everything[1:2]
    _, fields, _, page = server.call("GET", "/certificates?san=page&limit=0", "read")
    assert fields["x-total-count"] == "3" and page == []
    _, fields, _, page = server.call("GET", "/certificates?san=page&offset=3", "read")
    assert page == []


def lego(server, cwd, args):
    command = (f"cd '{cwd}' && timeout 120 lego --accept-tos --email lego@example.test --path store "
               f"--server {BASE}/directory {args} </dev/null")
    return subprocess.run(server.net.client.command(["bash", "-c", command]), capture_output=True, text=True,
                          env=dict(os.environ, LEGO_CA_CERTIFICATES=str(server.root)))


def test_a_certificate_lego_obtained_is_revoked_over_rest_and_every_view_agrees(server, work):
    got = lego(server, work, "--http --http.port :80 --domains lego.rest.test run")
    assert got.returncode == 0, got.stdout + got.stderr + server.log()[-3000:]
    cert = work / "store" / "certificates" / "lego.rest.test.crt"
    _, _, _, listed = server.call("GET", "/certificates?san=lego.rest.test", "read")
    assert len(listed) == 1
    serial = listed[0]["serial"]
    upper = serial.upper()
    status, _, text, revoked = server.call("POST", f"/certificates/{upper}/revoke", "admin", {"reason": 1})
    assert status == 200, text
    assert revoked["serial"] == upper and revoked["status"] == "revoked" and revoked["reason"] == 1
    assert revoked["revoked_at"].endswith("+00:00")
    assert f"API revoked certificate serial={upper} by key 'admin script' reason=1" in server.log()
    for text_form in (serial, upper):
        _, _, _, answer = server.call("GET", f"/certificates/{text_form}/status", "read")
        assert answer["status"] == "revoked" and answer["serial"] == text_form
        assert server.call("POST", f"/certificates/{text_form}/revoke", "admin", {})[0] == 409
        assert server.call("GET", f"/certificates/{text_form}", "read")[3]["revoked"] is True
    assert server.call("GET", "/certificates?san=lego.rest.test", "read")[3][0]["revoked"] is True
    # The CRL lists it with its reason.
    crl = work / "crl.der"
    server.net.client.run(["curl", "-sS", "--fail", "--cacert", str(server.root), "-o", str(crl),
                           f"{BASE}/crl/issuing.crl"])
    printed = run(["openssl", "crl", "-inform", "DER", "-noout", "-text", "-in", str(crl)]).stdout
    openssl_serial = run(["openssl", "x509", "-noout", "-serial", "-in", str(cert)]).stdout.strip().removeprefix("serial=")
    entry = next((e for e in printed.split("Serial Number: ")[1:] if e.startswith(openssl_serial)), None)
    assert entry is not None and "Key Compromise" in entry, printed
    # ACME sees the same entry.
    again = lego(server, work, "--domains lego.rest.test revoke")
    assert again.returncode != 0 and "alreadyRevoked" in again.stdout + again.stderr, again.stdout + again.stderr


def test_wildcards_when_switched_on(request, drelm_acme):
    server = running(request, drelm_acme, ["--allow-wildcards"], tag_suffix="w")
    work = server.scratch / "wild"
    work.mkdir()
    csr = openssl_request(work, "wild", "p256")
    status, _, text, reply = server.enroll(csr, ["*.Wild.rest.test"])
    assert status == 201, text
    cert = verified(server, work, reply)
    assert san_names(cert) == ["*.wild.rest.test"]
    assert subject_of(cert) == "subject=CN=*.wild.rest.test"


# ---- the signer path: the NDES signer with Debian's scepserver as NDES ----

def with_scepserver(server):
    """Starts scepserver in the server's namespace and selects the NDES signer pointing at it."""
    server.depot = server.scratch / "depot"
    run(server.net.server.command(["scepserver", "ca", "-init", "-keySize", "2048", "-depot", str(server.depot)]))
    server.helpers.append(server.net.spawn(server.net.server, [
        "scepserver", "-depot", str(server.depot), "-port", "8080", "-allowrenew", "0"], "scepserver"))
    config_path = server.state / "ca" / "config.json"
    config = json.loads(config_path.read_text())
    config.update({"type": "ndes_bridge", "ndes": {"url": "http://127.0.0.1:8080/scep", "timeout_secs": 10}})
    config_path.write_text(json.dumps(config))


@pytest.fixture(scope="module")
def signer_server(request, drelm_acme):
    if shutil.which("scepserver") is None:
        pytest.skip("needs Debian's scep package")
    return running(request, drelm_acme, [], tag_suffix="s", before_start=with_scepserver)


def test_enrolment_through_the_ndes_signer_is_signed_by_scepserver(signer_server):
    server = signer_server
    work = server.scratch / "signer"
    work.mkdir()
    ndes_ca = pem_der((server.depot / "ca.pem").read_text())
    # scepserver signs RSA requests only. The names are checked in their one form.
    csr = openssl_request(work, "signed", "rsa", subject="/CN=sig.rest.test", sans=["sig.rest.test", "www.sig.rest.test"])
    status, _, text, reply = server.enroll(csr, ["Sig.rest.test", "www.sig.rest.test"])
    assert status == 201, text + server.log()[-3000:]
    assert list(reply) == ["cert_pem", "chain_pem", "serial", "not_after"]
    cert = work / "issued.pem"
    cert.write_text(reply["cert_pem"])
    checked = run(["openssl", "verify", "-CAfile", str(server.depot / "ca.pem"), str(cert)], check=False)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    local = run(["openssl", "verify", "-CAfile", str(server.root), "-untrusted", str(server.issuing), str(cert)],
                check=False)
    assert local.returncode != 0, "the local CA signed instead of NDES"
    assert pem_der(reply["chain_pem"]) == ndes_ca
    assert sorted(san_names(cert)) == ["sig.rest.test", "www.sig.rest.test"]
    serial = run(["openssl", "x509", "-noout", "-serial", "-in", str(cert)]).stdout.strip().removeprefix("serial=")
    assert reply["serial"] == reply["serial"].lower() and int(reply["serial"], 16) == int(serial, 16)
    assert f"API enrolled certificate via signer: serial={reply['serial']}" in server.log()
    status, _, _, detail = server.call("GET", f"/certificates/{reply['serial']}", "read")
    assert status == 200 and detail["cert_pem"] == reply["cert_pem"]
    # The CA downloads, without a key, give the signer's CA.
    for path in ("/ca/certificate", "/ca/chain"):
        status, _, body, _ = server.call("GET", path)
        assert status == 200 and pem_der(body) == ndes_ca, path
    # The external CA keeps its own revocations: nothing is recorded here.
    status, _, _, parsed = server.call("POST", f"/certificates/{reply['serial']}/revoke", "admin", {"reason": 1})
    assert (status, parsed["detail"]) == (403, "Revocation is managed by the external CA; contact the CA administrator")
    assert server.call("GET", f"/certificates/{reply['serial']}/status", "read")[3]["status"] == "valid"


def test_the_signer_path_refuses_what_the_local_path_refuses_and_reports_scepservers_refusal(signer_server):
    server = signer_server
    work = server.scratch / "signer-refusals"
    work.mkdir()
    issued_before = sorted(server.depot.iterdir())
    outside = openssl_request(work, "outside", "rsa", subject="/CN=sig.rest.test", sans=["other.rest.test"])
    good = openssl_request(work, "good", "rsa", subject="/CN=sig.rest.test")
    refusals = [  # request, status, detail (or its start)
        (outside, 400, "CSR name 'other.rest.test' is not among the requested SANs."),
        (b"\x30\x03\x02\x01\x00", 400, "Invalid CSR: "),
        (flip_bit(good), 500, "Certificate issuance failed: Invalid signature: CSR signature verification failed"),
    ]
    for csr, status, detail in refusals:
        got, _, text, parsed = server.enroll(csr, ["sig.rest.test"])
        assert got == status and parsed["detail"].startswith(detail), (detail, text)
    assert sorted(server.depot.iterdir()) == issued_before, "a refused request reached scepserver"
    # A P-256 request passes our checks; scepserver refuses it, and the answer says so.
    got, _, text, parsed = server.enroll(openssl_request(work, "ec", "p256", subject="/CN=sig.rest.test"),
                                         ["sig.rest.test"])
    assert got == 500 and parsed["detail"].startswith("Certificate issuance failed: "), text
    assert "API enroll via signer failed: " in server.log()
