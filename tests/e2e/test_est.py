"""EST (RFC 7030) against the running server over HTTPS, with real clients from the client
namespace: strongSwan `pki --estca` / `pki --est` (enrolment and re-enrolment with --userpass), and
curl with requests from `openssl req` (RSA-2048, P-256, P-384, Ed25519) and GnuTLS `certtool`.
Replies are read with `openssl pkcs7 -print_certs` and verified with `openssl verify` against the
root. Hostile requests get their plain-text refusal, and nothing is issued or stored: neither the
certificate store nor the CA's serial counter moves. An EST certificate is listed in the store
and can be revoked with ACME (certbot, by the certificate's own key), after which the CRL names it."""
import base64
import json
import os
import pathlib
import shutil
import tempfile

import pytest

from acme_network import SERVER_NAME, AcmeNetwork, read_head, run, stop, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
BASE = f"https://{SERVER_NAME}"
EST = f"{BASE}/.well-known/est"
USER = "est-admin"
PASSWORD = "est:secret"  # a colon inside the password is part of it
CLIENT_SECONDS = 120
TEXT = "text/plain; charset=utf-8"


class Server:
    """One server in its own namespaces. `issuing`: the state's issuing CA signs (else only the
    root is kept, and signs); `admin`: the admin Basic credentials are configured."""

    def __init__(self, exe, scratch, issuing=True, admin=True, rate_limit=False, tag_suffix=""):
        self.scratch = scratch
        self.net = AcmeNetwork(scratch, tag_suffix)
        self.state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(self.state),
             f"DNS:{SERVER_NAME},IP:{self.net.server.address}"])
        if not issuing:
            for name in ("issuing.crt", "issuing.key"):
                (self.state / "ca" / name).unlink()
        self.root = self.state / "ca" / "root.crt"
        self.ca = self.state / "ca" / ("issuing.crt" if issuing else "root.crt")
        env = dict(os.environ, NO_COLOR="1", DRELM_LOG="info,drelm_acme::est=debug")
        env.pop("DRELM_DATABASE_URL", None)
        args = [str(exe), "--state-dir", str(self.state), "--host", "0.0.0.0", "--port", "443", "--external-url", BASE,
                "--deny-domain", "bad.test"]
        if admin:
            args += ["--admin-user", USER]
            env["DRELM_ADMIN_PASSWORD"] = PASSWORD
        if not rate_limit:
            args.append("--no-rate-limit")
        self.process = self.net.spawn(self.net.server, args, "server", env=env)
        wait_for_https(self.net.client, f"{BASE}/directory", self.root, process=self.process)

    def close(self):
        stop(self.process)
        self.net.close()

    def log(self):
        return (self.scratch / "server.log").read_text(errors="replace")

    # What has been issued: bundles in the certificate store and the CA's saved serial counter.
    def stored(self):
        return sorted(p.name for p in (self.state / "certificates").rglob("*.json"))

    def serial_counter(self):
        return json.loads((self.state / "ca" / "config.json").read_text())["serial_counter"]

    def client(self, command, cwd):
        """A shell command in the client namespace, whose system CA bundle is the test root (in a
        mount namespace of its own). Returns the completed process."""
        shell = f"mount --bind '{self.root}' /etc/ssl/certs/ca-certificates.crt && cd '{cwd}' && " \
                f"timeout {CLIENT_SECONDS} {command} </dev/null"
        return run(self.net.client.command(["unshare", "--mount", "--propagation", "private", "bash", "-c", shell]),
                   check=False)

    def curl(self, cwd, path, *args, body=None, auth=(USER, PASSWORD), method=None):
        """Status, headers (lower-case names) and body of one request by curl."""
        cwd = pathlib.Path(cwd)
        head, out = cwd / "head.txt", cwd / "out.bin"
        command = ["curl", "-sS", "-D", str(head), "-o", str(out)]
        if body is not None:
            data = cwd / "body.bin"
            data.write_bytes(body if isinstance(body, bytes) else body.encode())
            command += ["-H", "Content-Type: application/pkcs10", "--data-binary", f"@{data}"]
        if auth is not None:
            command += ["-u", f"{auth[0]}:{auth[1]}"]
        if method is not None:
            command += ["-X", method]
        command += [*args, f"{EST}/{path}"]
        result = self.client(" ".join(f"'{c}'" for c in command), cwd)
        assert result.returncode == 0, result.stderr
        status, fields = read_head(head)
        return status, fields, out.read_bytes()


def start(request, exe, prefix, **kwargs):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    os.chmod(scratch, 0o755)
    server = Server(exe, scratch, **kwargs)

    def finish():
        server.close()
        if not request.session.testsfailed:
            shutil.rmtree(scratch, ignore_errors=True)
    request.addfinalizer(finish)
    return server


@pytest.fixture(scope="module")
def server(request, drelm_acme):
    return start(request, drelm_acme, "drelm-est-")


@pytest.fixture(scope="module")
def bare_server(request, drelm_acme):
    """The root signs, no admin credentials, the rate limit on."""
    return start(request, drelm_acme, "drelm-est-bare-", issuing=False, admin=False, rate_limit=True, tag_suffix="b")


@pytest.fixture
def work(server, request):
    path = server.scratch / request.node.name.replace("[", "-").replace("]", "")
    path.mkdir()
    return path


# ---- requests and replies ----

KEYS = {
    "rsa2048": ["-newkey", "rsa:2048"],
    "p256": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "ed25519": ["-newkey", "ed25519"],
}


def openssl_request(work, name, cn, sans=(), key="p256", form="DER"):
    """A request made by `openssl req`; returns (request bytes, key file)."""
    key_file, out = work / f"{name}.key", work / f"{name}.req"
    args = ["openssl", "req", "-new", *KEYS[key], "-nodes", "-keyout", str(key_file), "-subj", f"/CN={cn}",
            "-outform", form, "-out", str(out)]
    if sans:
        args += ["-addext", "subjectAltName=" + ",".join(f"DNS:{s}" for s in sans)]
    run(args)
    return out.read_bytes(), key_file


def certtool_request(work, cn, sans):
    """A request made by GnuTLS certtool, the second encoder."""
    key, template, out = work / "gnutls.key", work / "gnutls.tmpl", work / "gnutls.req"
    run(["certtool", "--generate-privkey", "--key-type", "ecdsa", "--curve", "secp256r1", "--outfile", str(key)])
    template.write_text(f'cn = "{cn}"\n' + "".join(f'dns_name = "{s}"\n' for s in sans))
    run(["certtool", "--generate-request", "--load-privkey", str(key), "--template", str(template), "--outder",
         "--outfile", str(out)])
    return out.read_bytes(), key


def base64_w0(work, der):
    """The body as `base64 -w0` writes it."""
    source = work / "request.der"
    source.write_bytes(der)
    return run(["base64", "-w0", str(source)]).stdout


def reply_certificates(work, body: bytes):
    """The certificates of a Base64 certs-only reply, through `base64 -d | openssl pkcs7`."""
    assert b"\n" not in body and b"\r" not in body and len(body) % 4 == 0
    source = work / "reply.b64"
    source.write_bytes(body)
    printed = run(["bash", "-c", f"base64 -d '{source}' | openssl pkcs7 -inform DER -print_certs"]).stdout
    blocks = printed.split("-----END CERTIFICATE-----")
    return ["-----BEGIN CERTIFICATE-----" + b.split("-----BEGIN CERTIFICATE-----", 1)[1] + "-----END CERTIFICATE-----\n"
            for b in blocks if "-----BEGIN CERTIFICATE-----" in b]


def verify(server, work, leaf_pem, chain_pems):
    leaf, chain = work / "leaf.pem", work / "chain.pem"
    leaf.write_text(leaf_pem)
    chain.write_text("".join(chain_pems))
    verified = run(["openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", str(server.root),
                    "-untrusted", str(chain), str(leaf)], check=False)
    assert verified.returncode == 0, verified.stdout + verified.stderr


def subject_and_sans(pem):
    text = run(["openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName"], input=pem).stdout
    return text


def enrol_with_curl(server, work, der, path="simpleenroll"):
    """Enrols `der` and returns the issued certificate's PEM after checking the reply."""
    status, fields, body = server.curl(work, path, body=base64_w0(work, der))
    assert status == 200, body
    assert fields["content-type"] == "application/pkcs7-mime; smime-type=certs-only"
    assert fields["content-transfer-encoding"] == "base64"
    certificates = reply_certificates(work, body)
    assert len(certificates) == 2, certificates
    ca_subject = subject_of(server.ca.read_text())
    assert ca_subject in [subject_of(c) for c in certificates]
    leaves = [c for c in certificates if subject_of(c) != ca_subject]
    assert len(leaves) == 1, certificates
    verify(server, work, leaves[0], certificates)
    return leaves[0]


def subject_of(pem):
    return run(["openssl", "x509", "-noout", "-subject"], input=pem).stdout.strip()


# ---- the tests ----

def test_cacerts_holds_the_one_ca_certificate_and_csrattrs_is_empty(server, work):
    status, fields, body = server.curl(work, "cacerts", auth=None)
    assert status == 200 and fields["content-type"] == "application/pkcs7-mime; smime-type=certs-only"
    assert fields["content-transfer-encoding"] == "base64"
    certificates = reply_certificates(work, body)
    assert len(certificates) == 1
    assert subject_of(certificates[0]) == subject_of(server.ca.read_text())
    assert f"EST cacerts: returning CA certificate ({len(base64.b64decode(body))} bytes DER)" in server.log()

    # Enrolment is POST only; the others GET only.
    for path, method, allow in (("simpleenroll", "GET", "POST"), ("simplereenroll", "PUT", "POST"),
                                ("cacerts", "POST", "GET, HEAD"), ("csrattrs", "DELETE", "GET, HEAD")):
        status, fields, _ = server.curl(work, path, auth=None, method=method)
        assert status == 405, (path, method, status)
        assert {m.strip() for m in fields["allow"].split(",")} == {m.strip() for m in allow.split(",")}, fields

    status, fields, body = server.curl(work, "csrattrs", auth=None)
    assert status == 200 and fields["content-type"] == "application/csrattrs"
    assert base64.b64decode(body, validate=True) == b"\x30\x00"
    asn1 = run(["bash", "-c", f"base64 -d '{work / 'out.bin'}' | openssl asn1parse -inform DER"]).stdout
    assert "SEQUENCE" in asn1 and "l=   0" in asn1, asn1


@pytest.mark.parametrize("key", list(KEYS))
def test_curl_enrols_openssl_requests_of_each_key_type(server, work, key):
    der, _ = openssl_request(work, key, f"{key}.test", [f"{key}.test", f"www.{key}.test"], key=key)
    before = (len(server.stored()), server.serial_counter())
    leaf = enrol_with_curl(server, work, der)
    text = subject_and_sans(leaf)
    assert f"CN = {key}.test" in text and f"DNS:www.{key}.test" in text
    assert (len(server.stored()), server.serial_counter()) == (before[0] + 1, before[1] + 1)


def test_curl_enrols_and_re_enrols_a_certtool_request(server, work):
    der, _ = certtool_request(work, "gnutls.test", ["gnutls.test"])
    first = enrol_with_curl(server, work, der)
    again = enrol_with_curl(server, work, der, path="simplereenroll")
    assert "CN = gnutls.test" in subject_and_sans(again)
    assert first != again


def test_strongswan_pki_fetches_the_ca_and_enrols_and_re_enrols(server, bare_server, work):
    # The root-signed server's cacerts holds the root, which pki stores.
    bare_work = bare_server.scratch / "pki"
    bare_work.mkdir()
    fetched = bare_server.client(f"pki --estca --url {BASE} --cacert '{bare_server.root}' --caout ca.pem "
                                 "--outform pem --force", bare_work)
    assert fetched.returncode == 0, fetched.stdout + fetched.stderr
    assert subject_of((bare_work / "ca.pem").read_text()) == subject_of(bare_server.root.read_text())

    # pki takes the request from a file; the issued certificate comes out on standard output.
    der, key = openssl_request(work, "pki", "pki.test", ["pki.test"])
    (work / "pki.der").write_bytes(der)
    issued = server.client(f"pki --est --url {BASE} --cacert '{server.root}' --in pki.der "
                           f"--userpass '{USER}:{PASSWORD}' --outform pem > pki-cert.pem", work)
    assert issued.returncode == 0, issued.stdout + issued.stderr + server.log()[-2000:]
    verify(server, work, (work / "pki-cert.pem").read_text(), [server.ca.read_text()])

    # Re-enrolment: a new request, the old certificate and key handed over.
    new_der, _ = openssl_request(work, "pki-new", "pki.test", ["pki.test"])
    (work / "pki-new.der").write_bytes(new_der)
    run(["openssl", "x509", "-in", str(work / "pki-cert.pem"), "-outform", "DER", "-out", str(work / "old.der")])
    re_enrolments = server.log().count("EST simplereenroll request")
    renewed = server.client(f"pki --est --url {BASE} --cacert '{server.root}' "
                            f"--in pki-new.der --cert old.der --key '{key}' --userpass '{USER}:{PASSWORD}' "
                            "--outform pem > pki-renewed.pem", work)
    assert renewed.returncode == 0, renewed.stdout + renewed.stderr
    verify(server, work, (work / "pki-renewed.pem").read_text(), [server.ca.read_text()])
    assert server.log().count("EST simplereenroll request") == re_enrolments + 1

    # Wrong credentials: pki reports the failure, nothing is issued.
    before = (server.stored(), server.serial_counter())
    refused = server.client(f"pki --est --url {BASE} --cacert '{server.root}' --in pki.der "
                            f"--userpass '{USER}:wrong' > refused.pem", work)
    assert refused.returncode != 0
    assert (server.stored(), server.serial_counter()) == before


def wrapped(text, width, end="\n"):
    return end.join(text[i:i + width] for i in range(0, len(text), width))


def hostile_rows(work):
    """(name, body, extra curl args, auth, status, reply text or its start ending in "...")."""
    good, _ = openssl_request(work, "good", "host.test", ["host.test"])
    text = base64.b64encode(good).decode()
    # A request whose Base64 has padding and one of "+" or "/", for the unpadded and URL-safe rows.
    for attempt in range(40):
        candidate, _ = openssl_request(work, f"pad{attempt}", "host.test", ["host.test"])
        candidate_text = base64.b64encode(candidate).decode()
        if candidate_text.endswith("=") and ("+" in candidate_text or "/" in candidate_text):
            break
    else:
        pytest.fail("no request with padding and '+' or '/' in 40 tries")
    url_safe = candidate_text.translate(str.maketrans("+/", "-_"))
    first_foreign = min(i for i, c in enumerate(url_safe) if c in "-_")
    pem = openssl_request(work, "pem", "host.test", ["host.test"], form="PEM")[0]
    forged = bytearray(good)
    forged[-1] ^= 1
    denied_san, _ = openssl_request(work, "denied", "host.test", ["host.test", "bad.test"])
    bare_cn, _ = openssl_request(work, "bare", "printer", ["host.test"])
    basic = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    invalid = (401, "Invalid credentials")
    return [
        ("base64 wrapped at 64", wrapped(text, 64), [], "default", 400,
         "Invalid base64 encoding: Invalid symbol 10, offset 64."),
        ("base64 wrapped at 76", wrapped(text, 76), [], "default", 400,
         "Invalid base64 encoding: Invalid symbol 10, offset 76."),
        ("a PEM body", pem, [], "default", 400, "Invalid base64 encoding: Invalid symbol 45, offset 0."),
        ("URL-safe base64", url_safe, [], "default", 400,
         f"Invalid base64 encoding: Invalid symbol {ord(url_safe[first_foreign])}, offset {first_foreign}."),
        ("unpadded base64", candidate_text.rstrip("="), [], "default", 400, "Invalid base64 encoding: Invalid padding"),
        ("whitespace only", " \r\n\t ", [], "default", 400, "Invalid PKCS#10 CSR: ..."),
        ("non-UTF-8", b"\xff\xfe" + text.encode(), [], "default", 400, "Request body is not valid UTF-8"),
        ("a failed proof of possession", base64.b64encode(bytes(forged)).decode(), [], "default", 400,
         "CSR signature verification failed (proof of possession)"),
        ("a denied SAN", base64.b64encode(denied_san).decode(), [], "default", 403,
         "Domain policy violation: Rejected identifier: Domain 'bad.test' is denied by policy (matches 'bad.test')"),
        ("a denied bare-host CN", base64.b64encode(bare_cn).decode(), [], "default", 403,
         "Domain policy violation: ..."),
        ("a lower-case scheme", text, ["-H", f"Authorization: basic {basic}"], None, 401,
         "EST authentication required"),
        ("a wrong scheme", text, ["-H", f"Authorization: Bearer {basic}"], None, 401, "EST authentication required"),
        ("no Authorization", text, [], None, 401, "EST authentication required"),
        ("two spaces after Basic", text, ["-H", f"Authorization: Basic  {basic}"], None, 400,
         "Invalid base64 in Authorization header"),
        ("the wrong user", text, [], ("someone", PASSWORD), *invalid),
        ("the user in another letter case", text, [], (USER.upper(), PASSWORD), *invalid),
        ("the wrong password", text, [], (USER, "est"), *invalid),
        ("262,145 bytes", "A" * 262_145, [], "default", 413, "Failed to buffer the request body: length limit exceeded"),
    ]


def test_hostile_requests_get_their_refusal_and_nothing_is_issued(server, work):
    before = (server.stored(), server.serial_counter())
    for name, body, args, auth, status, reply in hostile_rows(work):
        credentials = (USER, PASSWORD) if auth == "default" else auth
        got, fields, text = server.curl(work, "simpleenroll", *args, body=body, auth=credentials)
        text = text.decode(errors="replace")
        assert got == status, (name, got, text)
        if reply.endswith("..."):
            assert text.startswith(reply[:-3]), (name, text)
        else:
            assert text == reply, (name, text)
        assert fields.get("content-type") == TEXT, (name, fields)
        assert ("www-authenticate" in fields) == (status == 401), (name, fields)
        if status == 401:
            assert fields["www-authenticate"] == 'Basic realm="est"', (name, fields)
        assert (server.stored(), server.serial_counter()) == before, name
    log = server.log()
    assert PASSWORD not in log


def test_without_admin_credentials_and_over_the_rate_limit(bare_server):
    work = bare_server.scratch / "limits"
    work.mkdir()
    before = (bare_server.stored(), bare_server.serial_counter())
    der, _ = openssl_request(work, "req", "host.test", ["host.test"])
    body = base64_w0(work, der)
    status, fields, text = bare_server.curl(work, "simpleenroll", body=body, auth=(USER, PASSWORD))
    assert status == 401 and text == b"EST authentication required but no credentials configured"
    assert fields["www-authenticate"] == 'Basic realm="est"'
    assert "EST: no admin credentials configured, rejecting request" in bare_server.log()
    # 601 requests within the minute: the 601st is refused by the rate limit (this is the second).
    config = work / "many.curl"
    config.write_text("".join(f'url = "{EST}/simpleenroll"\noutput = "/dev/null"\nrequest = "GET"\n'
                              for _ in range(599)))
    result = bare_server.client(f"curl -sS --http1.1 -K '{config}'", work)
    assert result.returncode == 0, result.stderr
    status, fields, _ = bare_server.curl(work, "simpleenroll", body=body)
    assert status == 429 and fields.get("retry-after") == "60", (status, fields)
    status, _, _ = bare_server.curl(work, "cacerts", auth=None)
    assert status == 429
    assert (bare_server.stored(), bare_server.serial_counter()) == before


def test_an_est_certificate_is_stored_and_can_be_revoked(server, work):
    der, key = openssl_request(work, "revoke", "revoke.test", ["revoke.test"])
    stored_before = set(server.stored())
    leaf = enrol_with_curl(server, work, der)
    added = set(server.stored()) - stored_before
    assert len(added) == 1 and next(iter(added)).startswith("est-"), added
    bundle = json.loads(next((server.state / "certificates").rglob(next(iter(added)))).read_text())
    assert bundle["certificate_pem"].replace("\r\n", "\n").strip() == leaf.strip()
    serial = run(["openssl", "x509", "-noout", "-serial"], input=leaf).stdout.strip().removeprefix("serial=")

    (work / "leaf.pem").write_text(leaf)
    result = server.client(
        f"certbot revoke --non-interactive --config-dir conf --work-dir wk --logs-dir logs --server {BASE}/directory "
        f"--cert-path leaf.pem --key-path '{key}' --reason keycompromise --no-delete-after-revoke", work)
    assert result.returncode == 0, result.stdout + result.stderr + server.log()[-3000:]
    crl = work / "crl.der"
    got = server.client(f"curl -sS --fail -o '{crl}' {BASE}/crl/issuing.crl", work)
    assert got.returncode == 0, got.stderr
    printed = run(["openssl", "crl", "-inform", "DER", "-noout", "-text", "-in", str(crl)]).stdout
    assert f"Serial Number: {serial}" in printed, printed
