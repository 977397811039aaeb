"""The SCEP server as its clients see it, over HTTPS against the running executable: real SCEP
clients from Debian (strongSwan pki, micromdm scepclient, certmonger scep-submit) fetch the
capabilities and the CA certificate, their enveloped enrolments get a FAILURE reply and
certmonger's, sent by GET, a refusal;
`openssl cms -sign` makes the un-enveloped enrolment the server speaks, whose reply openssl reads
and verifies; messages built field by field with asn1crypto check every CertRep; and a table of
hostile requests, each of which must leave nothing issued or stored."""
import base64
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest
from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import scep_messages as sm
from acme_network import SERVER_NAME, AcmeNetwork, run, stop, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
BASE = f"https://{SERVER_NAME}"
PASSWORD = "enrol-Secret-7"
CLIENT_SECONDS = 60


def rsa_ca(state):
    """An RSA root and issuing CA in the state directory before the run's set-up script adds the
    rest: SCEP clients encrypt their requests to the CA certificate, which takes an RSA key."""
    ca = state / "ca"
    ca.mkdir(parents=True)
    work = state.parent / "ca-work"
    work.mkdir()
    run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", str(ca / "root.key"), "-sha256",
         "-days", "3650", "-subj", "/CN=drelm SCEP test root", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", str(ca / "root.crt")])
    (work / "ext").write_text("basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    run(["openssl", "req", "-new", "-newkey", "rsa:3072", "-nodes", "-keyout", str(ca / "issuing.key"),
         "-subj", "/CN=drelm SCEP test issuing CA", "-out", str(work / "issuing.csr")])
    run(["openssl", "x509", "-req", "-in", str(work / "issuing.csr"), "-CA", str(ca / "root.crt"), "-CAkey",
         str(ca / "root.key"), "-sha256", "-days", "1825", "-set_serial", "0x" + os.urandom(16).hex(),
         "-extfile", str(work / "ext"), "-out", str(ca / "issuing.crt")])


class Server:
    def __init__(self, exe, scratch, with_admin=True):
        self.scratch = scratch
        self.net = AcmeNetwork(scratch)
        self.state = scratch / "state"
        rsa_ca(self.state)
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(self.state),
             f"DNS:{SERVER_NAME},IP:{self.net.server.address}"])
        self.root = self.state / "ca" / "root.crt"
        self.issuing = self.state / "ca" / "issuing.crt"
        env = dict(os.environ, NO_COLOR="1", DRELM_LOG="info,drelm_acme::scep_server=debug")
        env.pop("DRELM_DATABASE_URL", None)
        extra = []
        if with_admin:
            env["DRELM_ADMIN_PASSWORD"] = PASSWORD
            extra = ["--admin-user", "admin"]
        self.process = self.net.spawn(self.net.server, [
            str(exe), "--state-dir", str(self.state), "--host", "0.0.0.0", "--port", "443", "--external-url", BASE,
            "--no-rate-limit", *extra], "server", env=env)
        wait_for_https(self.net.client, f"{BASE}/directory", self.root, process=self.process)
        self.ra_der = None

    def close(self):
        stop(self.process)
        self.net.close()

    def log(self):
        return (self.scratch / "server.log").read_text(errors="replace")

    def curl(self, query, body=None, method=None, path="/scep"):
        """Status, content type and body bytes of one request."""
        args = ["curl", "-sS", "--cacert", str(self.root), "-o", "-", "-w", "\n%{http_code} %{content_type}"]
        if body is not None:
            body_file = self.scratch / "body.bin"
            body_file.write_bytes(body)
            args += ["-H", "Content-Type: application/x-pki-message", "--data-binary", f"@{body_file}"]
        if method is not None:
            args += ["-X", method]
        out = self.net.client.run([*args, f"{BASE}{path}{query}"], text=False).stdout
        payload, _, trailer = out.rpartition(b"\n")
        status, _, content_type = trailer.decode().partition(" ")
        return int(status), content_type, payload

    def issued_count(self):
        """Certificates in the store, and the CA's serial counter."""
        store = self.state / "certificates"
        files = sum(1 for p in store.rglob("*") if p.is_file()) if store.exists() else 0
        counter = json.loads((self.state / "ca" / "config.json").read_text())["serial_counter"]
        return files, counter

    def client(self, command, cwd, check=True):
        """A client command in the client namespace, trusting the test root through the system
        bundle of a mount namespace of its own."""
        shell = (f"mount --bind '{self.root}' /etc/ssl/certs/ca-certificates.crt && cd '{cwd}' && "
                 f"timeout {CLIENT_SECONDS} {command} </dev/null")
        args = ["unshare", "--mount", "--propagation", "private", "bash", "-c", shell]
        result = subprocess.run(self.net.client.command(args), capture_output=True, text=True)
        if check:
            assert result.returncode == 0, f"{command}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
        return result


def start(request, exe, with_admin):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-scep-"))
    os.chmod(scratch, 0o755)
    server = Server(exe, scratch, with_admin)
    request.addfinalizer(lambda: (server.close(), None if request.session.testsfailed else
                                  shutil.rmtree(scratch, ignore_errors=True)))
    return server


@pytest.fixture(scope="module")
def server(request, drelm_acme):
    return start(request, drelm_acme, True)


@pytest.fixture
def workdir(server, request):
    path = server.scratch / request.node.name.replace("[", "-").replace("]", "").replace("/", "_")
    path.mkdir()
    os.chmod(path, 0o777)
    return path


def ca_der(server):
    return x509.load_pem_x509_certificate(server.issuing.read_bytes()).public_bytes(serialization.Encoding.DER)


def ra_der(server):
    """The RA certificate, as the first CertRep carries it."""
    if server.ra_der is None:
        status, _, body = server.curl("?operation=PKIOperation", body=b"\x30\x00")
        assert status == 200
        certs = [c.chosen for c in cms.ContentInfo.load(body)["content"]["certificates"]]
        ra = [c for c in certs if c.subject.native.get("common_name") == "DRELM SCEP RA"]
        assert len(ra) == 1
        server.ra_der = ra[0].dump()
    return server.ra_der


def test_capabilities_and_the_ca_certificate_on_every_path(server):
    for path in ("/scep", "/pkiclient.exe", "/certsrv/mscep/mscep.dll"):
        status, content_type, body = server.curl("?operation=GetCACaps", path=path)
        assert (status, content_type) == (200, "text/plain; charset=utf-8")
        assert body == b"POSTPKIOperation\nSHA-256\nSHA-512\nAES\nDES3\nSCEPStandard\nRenewal"
        status, content_type, body = server.curl("?operation=GetCACert", path=path)
        assert (status, content_type) == (200, "application/x-x509-ca-cert")
        assert body == ca_der(server)
        status, _, _ = server.curl("?operation=GetCACaps", body=b"ignored", path=path)
        assert status == 200


def test_real_clients_fetch_the_capabilities_and_the_ca_certificate(server, workdir):
    server.client(f"pki --scepca --url {BASE}/scep --caout ca.der --outform der --force", workdir)
    # strongSwan numbers what it fetched: ca-1.der is the one CA certificate.
    assert sorted(p.name for p in workdir.iterdir()) == ["ca-1.der"]
    assert (workdir / "ca-1.der").read_bytes() == ca_der(server)
    out = server.client(f"/usr/lib/certmonger/scep-submit -u {BASE}/scep -c", workdir).stdout
    assert "POSTPKIOperation" in out and "SHA-256" in out
    out = server.client(f"/usr/lib/certmonger/scep-submit -u {BASE}/scep -C", workdir).stdout
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out, re.S)
    fetched = [x509.load_pem_x509_certificate(b.encode()).public_bytes(serialization.Encoding.DER) for b in blocks]
    assert fetched == [ca_der(server)]


def expect_enveloped_refused(server, before, run_client):
    marker = len(server.log())
    result = run_client()
    log = server.log()[marker:]
    assert "SCEP PKIOperation parsed" in log or "failed to parse CMS" in log, (result.stdout + result.stderr)[-3000:]
    assert "SCEP certificate issued successfully" not in log
    assert "failed to parse CSR for policy check" in log or "failed to parse CMS" in log, log[-2000:]
    assert server.issued_count() == before


def test_real_clients_enveloped_enrolment_gets_a_failure_and_nothing_is_issued(server, workdir):
    before = server.issued_count()
    (workdir / "ca.der").write_bytes(ca_der(server))
    server.client("pki --gen --type rsa --size 2048 --outform der > key.der", workdir)
    expect_enveloped_refused(server, before, lambda: server.client(
        f"pki --scep --url {BASE}/scep --in key.der --dn 'CN=strongswan.test' --san strongswan.test "
        f"--password {PASSWORD} --cacert-enc ca.der --cacert-sig ca.der --cipher des3 --interval 1 --maxpolltime 2", workdir,
        check=False))
    expect_enveloped_refused(server, before, lambda: server.client(
        f"scepclient -server-url {BASE}/scep -private-key mdm.key -cn scepclient.test -challenge {PASSWORD}",
        workdir, check=False))
    # certmonger builds its PKCSReq in its daemon: one on a private session bus runs the script
    # and stops when it does. It sends the PKIOperation by GET, whatever the capabilities say, so
    # the request never reaches the CMS parser: the server refuses the GET, and certmonger, which
    # wants a pkiMessage back, keeps the refusal as its error.
    # As root it would keep its requests and CAs in the system's directories: they go here instead.
    state = workdir / "certmonger"
    dirs = {"HOME": "home", "CERTMONGER_REQUESTS_DIR": "requests", "CERTMONGER_CAS_DIR": "cas",
            "CERTMONGER_LOCAL_CA_DIR": "local", "CERTMONGER_CONFIG_DIR": "config", "CERTMONGER_TMPDIR": "tmp"}
    for name in dirs.values():
        (state / name).mkdir(parents=True)
    env = " ".join(f"{var}='{state / name}'" for var, name in dirs.items())
    (workdir / "certmonger.sh").write_text(CERTMONGER_SCRIPT.format(
        url=f"{BASE}/scep", root=server.root, cert=workdir / "cm.crt", key=workdir / "cm.key", password=PASSWORD))
    marker = len(server.log())
    result = server.client(f"env {env} CERTMONGER_SYSTEM_LOCK_FILE='{state / 'lock'}' dbus-run-session -- "
                           f"certmonger -s -n -c 'bash {workdir}/certmonger.sh'", workdir, check=False)
    log = server.log()[marker:]
    output = (result.stdout + result.stderr)[-3000:]
    assert "SCEP GET request operation=PKIOperation" in log, output
    assert "SCEP PKIOperation: empty request body" in log and "SCEP PKIOperation parsed" not in log, log[-2000:]
    assert "SCEP certificate issued successfully" not in log
    assert 'ca-error: Server reply was of unexpected MIME type "text/plain; charset=utf-8".' in result.stdout, output
    assert server.issued_count() == before
    assert not (workdir / "cm.crt").exists()


# Waits, at most 40 seconds, for the request to end in a state certmonger stays in or to carry the
# CA's error, then shows where it ended.
CERTMONGER_SCRIPT = """set -u
getcert add-scep-ca -s -c drelm -u '{url}' -R '{root}'
getcert request -s -c drelm -I cm -f '{cert}' -k '{key}' -N CN=certmonger.test -D certmonger.test -L '{password}'
for i in $(seq 40); do
    case "$(getcert list -s -i cm | sed -n 's/^[[:space:]]*status: //p')" in
        CA_REJECTED|CA_UNCONFIGURED|MONITORING|NEED_GUIDANCE|NEED_CA) break ;;
    esac
    getcert list -s -i cm | grep -q 'ca-error:' && break
    sleep 1
done
getcert list -s -i cm
"""


def openssl_request(workdir, name, password):
    """An RSA key, a DER request with a challengePassword (or none) and a self-signed signer
    certificate of the same key."""
    config = workdir / f"{name}.cnf"
    attributes = f"[attrs]\nchallengePassword = {password}\n" if password else "[attrs]\n"
    config.write_text("[req]\nprompt = no\ndistinguished_name = dn\nattributes = attrs\nreq_extensions = ext\n"
                      f"[dn]\nCN = {name}\n[ext]\nsubjectAltName = DNS:{name}\n{attributes}")
    run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         str(workdir / f"{name}.key")])
    run(["openssl", "req", "-new", "-config", str(config), "-key", str(workdir / f"{name}.key"), "-outform", "DER",
         "-out", str(workdir / f"{name}.csr")])
    run(["openssl", "req", "-x509", "-new", "-key", str(workdir / f"{name}.key"), "-subj", f"/CN={name} signer",
         "-days", "1", "-out", str(workdir / f"{name}-signer.pem")])
    run(["openssl", "cms", "-sign", "-nodetach", "-binary", "-in", str(workdir / f"{name}.csr"), "-signer",
         str(workdir / f"{name}-signer.pem"), "-inkey", str(workdir / f"{name}.key"), "-outform", "DER", "-out",
         str(workdir / f"{name}.p7")])
    return (workdir / f"{name}.p7").read_bytes()


@pytest.mark.parametrize("path", ["/scep", "/pkiclient.exe", "/certsrv/mscep/mscep.dll"])
def test_openssl_cms_enrolment_is_issued_and_openssl_reads_the_reply(server, workdir, path):
    name = "openssl" + str(abs(hash(path)) % 1000) + ".test"
    files, counter = server.issued_count()
    status, content_type, reply = server.curl("?operation=PKIOperation", body=openssl_request(workdir, name, PASSWORD),
                                              path=path)
    assert (status, content_type) == (200, "application/x-pki-message")
    (workdir / "rep.der").write_bytes(reply)
    (workdir / "ra.pem").write_bytes(x509.load_der_x509_certificate(ra_der(server)).public_bytes(
        serialization.Encoding.PEM))
    run(["openssl", "cms", "-verify", "-inform", "DER", "-in", str(workdir / "rep.der"), "-CAfile",
         str(workdir / "ra.pem"), "-binary", "-out", str(workdir / "inner.der")])
    certs = run(["openssl", "pkcs7", "-inform", "DER", "-in", str(workdir / "inner.der"), "-print_certs"]).stdout
    (workdir / "issued.pem").write_text(certs)
    verified = run(["openssl", "verify", "-CAfile", str(server.root), "-untrusted", str(server.issuing),
                    str(workdir / "issued.pem")], check=False)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    issued = x509.load_pem_x509_certificate(certs.encode())
    assert issued.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(
        x509.DNSName) == [name]
    sm.check_cert_rep(reply, ra_der(server), "", b"", success=True)
    assert server.issued_count() == (files + 1, counter + 1)


def test_openssl_cms_enrolment_with_the_wrong_or_no_password_is_refused(server, workdir):
    for name, password in (("wrongpw.test", "not-the-password"), ("nopw.test", None)):
        before = server.issued_count()
        status, _, reply = server.curl("?operation=PKIOperation", body=openssl_request(workdir, name, password))
        assert status == 200
        (workdir / "rep.der").write_bytes(reply)
        (workdir / "ra.pem").write_bytes(x509.load_der_x509_certificate(ra_der(server)).public_bytes(
            serialization.Encoding.PEM))
        # The reply has no content: it verifies over the empty content.
        run(["openssl", "cms", "-verify", "-inform", "DER", "-in", str(workdir / "rep.der"), "-CAfile",
             str(workdir / "ra.pem"), "-binary", "-content", "/dev/null", "-out", "/dev/null"])
        sm.check_cert_rep(reply, ra_der(server), "", b"", success=False)
        assert server.issued_count() == before
    assert PASSWORD not in server.log() and "not-the-password" not in server.log()


def test_a_message_built_field_by_field_is_issued_with_every_field_of_its_reply_checked(server):
    key = sm.new_key()
    nonce = bytes(range(24))
    body = sm.pki_operation(sm.request(key, "fields.test", PASSWORD), key, sm.self_signed(key), "TX-fields-1",
                            nonce)
    status, _, reply = server.curl("?operation=PKIOperation", body=body)
    assert status == 200
    _, content, certificates = sm.check_cert_rep(reply, ra_der(server), "TX-fields-1", nonce, success=True)
    issued = sm.issued_certificate(content)
    assert issued in certificates and ca_der(server) in certificates and len(certificates) == 3
    # A second reply is signed by the same RA key, with a senderNonce of its own.
    key2 = sm.new_key("rsa")
    body2 = sm.pki_operation(sm.request(key2, "fields2.test", PASSWORD), key2, sm.self_signed(key2), "TX-2", b"")
    _, _, reply2 = server.curl("?operation=PKIOperation", body=body2)
    sm.check_cert_rep(reply2, ra_der(server), "TX-2", b"", success=True)


def hostile_rows(workdir):
    key, other = sm.new_key(), sm.new_key()
    good_csr = sm.request(key, "hostile.test", PASSWORD)
    cert = sm.self_signed(key)
    good = sm.pki_operation(good_csr, key, cert, "TX-H", b"N" * 16)
    # The same ContentInfo with indefinite lengths at the top.
    outer = good[4:] if good[1] == 0x82 else good[3:]
    indefinite = b"\x30\x80" + outer + b"\x00\x00"
    (workdir / "req.der").write_bytes(good_csr)
    rsa_key = sm.new_key("rsa")
    rsa_cert = sm.self_signed(rsa_key)
    (workdir / "rsa.pem").write_bytes(rsa_cert.public_bytes(serialization.Encoding.PEM))
    run(["openssl", "cms", "-encrypt", "-binary", "-aes-256-cbc", "-in", str(workdir / "req.der"), "-outform", "DER",
         "-out", str(workdir / "env.der"), str(workdir / "rsa.pem")])
    enveloped = (workdir / "env.der").read_bytes()
    failure = ("FAILURE", None)
    return [
        ("indefinite lengths", "?operation=PKIOperation", indefinite, None, failure, "failed to parse CMS"),
        ("trailing bytes", "?operation=PKIOperation", good + b"\x00", None, failure, "failed to parse CMS"),
        ("envelopedData ContentInfo", "?operation=PKIOperation", enveloped, None, failure,
         "expected SignedData, got 1.2.840.113549.1.7.3"),
        ("EnvelopedData inside the SignedData", "?operation=PKIOperation",
         sm.pki_operation(good_csr, key, cert, "TX-H", b"N" * 16, content=enveloped), None, ("FAILURE", "TX-H"),
         "failed to parse CSR for policy check"),
        ("signature that does not verify", "?operation=PKIOperation",
         sm.pki_operation(good_csr, key, cert, "TX-H", b"N" * 16, spoil_signature=True), None, ("FAILURE", "TX-H"),
         "sender check failed"),
        ("messageDigest of other bytes", "?operation=PKIOperation",
         sm.pki_operation(good_csr, key, cert, "TX-H", b"N" * 16, spoil_digest=True), None, ("FAILURE", "TX-H"),
         "sender check failed"),
        ("signer key not the request's", "?operation=PKIOperation",
         sm.pki_operation(good_csr, other, sm.self_signed(other), "TX-H", b"N" * 16), None, ("FAILURE", "TX-H"),
         "sender check failed"),
        ("missing challenge password", "?operation=PKIOperation",
         sm.pki_operation(sm.request(key, "hostile.test"), key, cert, "TX-H", b"N" * 16), None, ("FAILURE", "TX-H"),
         "challenge password missing or wrong"),
        ("wrong challenge password", "?operation=PKIOperation",
         sm.pki_operation(sm.request(key, "hostile.test", "guess"), key, cert, "TX-H", b"N" * 16), None,
         ("FAILURE", "TX-H"), "challenge password missing or wrong"),
        ("denied name", "?operation=PKIOperation",
         sm.pki_operation(sm.request(key, "outside.example", PASSWORD), key, cert, "TX-H", b"N" * 16), None,
         ("FAILURE", "TX-H"), "domain policy rejected CSR"),
        ("transactionID with _", "?operation=PKIOperation",
         sm.pki_operation(good_csr, key, cert, "job_17", b"N" * 16, tid_type=sm.core.UTF8String), None,
         (400, "Invalid SCEP message: invalid CMS message: invalid PrintableString: "), "transactionID"),
        ("PKIOperation by GET", "?operation=PKIOperation&message=" + base64.urlsafe_b64encode(good).decode(), None,
         None, (400, "Empty PKIOperation request"), "empty request body"),
        ("lower-case operation", "?operation=pkioperation", good, None, (400, "Unknown SCEP operation: pkioperation"),
         "Unknown SCEP operation requested"),
        ("missing operation", "?message=x", good, None, (400, "Failed to deserialize query string: "), None),
        ("repeated operation", "?operation=PKIOperation&operation=PKIOperation", good, None,
         (400, "Failed to deserialize query string: "), None),
    ]


def test_hostile_requests_get_their_refusal_and_nothing_is_issued_or_stored(server, workdir):
    for name, query, body, method, (expected, detail), log_text in hostile_rows(workdir):
        before = server.issued_count()
        marker = len(server.log())
        status, content_type, reply = server.curl(query, body=body, method=method)
        if expected == "FAILURE":
            assert status == 200, (name, status, reply[:200])
            tid = detail if detail is not None else ""
            nonce = b"N" * 16 if detail is not None else b""
            sm.check_cert_rep(reply, ra_der(server), tid, nonce, success=False)
        else:
            assert status == expected, (name, status, reply[:200])
            assert content_type == "text/plain; charset=utf-8", name
            assert reply.decode().startswith(detail), (name, reply[:200])
        if log_text is not None:
            assert log_text in server.log()[marker:], (name, server.log()[marker:][-1500:])
        assert server.issued_count() == before, name
    assert PASSWORD not in server.log()


def test_without_admin_credentials_every_enrolment_is_refused_with_a_warning(request, drelm_acme):
    server = start(request, drelm_acme, with_admin=False)
    key = sm.new_key()
    body = sm.pki_operation(sm.request(key, "noadmin.test", PASSWORD), key, sm.self_signed(key), "TX-N", b"n")
    before = server.issued_count()
    status, _, reply = server.curl("?operation=PKIOperation", body=body)
    assert status == 200
    sm.check_cert_rep(reply, ra_der(server), "TX-N", b"n", success=False)
    assert "WARN drelm_acme::scep_server: SCEP PKIOperation refused: no admin credentials configured" in server.log()
    assert server.issued_count() == before
