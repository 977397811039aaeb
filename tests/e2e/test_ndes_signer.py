"""The NDES signer through the executable: ca/config.json selects "ndes_bridge" with Debian's
`scepserver` (an independent RFC 8894 server) as NDES, running beside the server in the server's
own network namespace. lego's ACME finalization and an EST enrolment by curl both come back with
certificates that `openssl verify` accepts against scepserver's CA, not the local one, and the
EST CA-certificate answer is scepserver's CA once the signer has fetched it."""
import base64
import json
import os
import pathlib
import shutil
import tempfile

import pytest

from acme_network import SERVER_NAME, AcmeNetwork, run, stop, wait_for, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLIENT_SECONDS = 120
DIRECTORY = f"https://{SERVER_NAME}/directory"
EST = f"https://{SERVER_NAME}/.well-known/est"
USER, PASSWORD = "est-admin", "est-secret"


class Server:
    def __init__(self, exe, scratch):
        self.scratch = scratch
        self.net = AcmeNetwork(scratch, "n")
        self.state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(self.state),
             f"DNS:{SERVER_NAME},IP:{self.net.server.address}"])
        self.root = self.state / "ca" / "root.crt"
        # scepserver as NDES, in the server's namespace (it listens on every address there).
        self.depot = scratch / "depot"
        run(self.net.server.command(["scepserver", "ca", "-init", "-keySize", "2048", "-depot", str(self.depot)]))
        self.scep = self.net.spawn(self.net.server, ["scepserver", "-depot", str(self.depot), "-port", "8080",
                                                     "-allowrenew", "0"], "scepserver")
        self.ndes_ca = self.depot / "ca.pem"
        config_path = self.state / "ca" / "config.json"
        config = json.loads(config_path.read_text())
        config.update({"type": "ndes_bridge", "ndes": {"url": "http://127.0.0.1:8080/scep", "timeout_secs": 10}})
        config_path.write_text(json.dumps(config))
        env = dict(os.environ, NO_COLOR="1", DRELM_LOG="info,drelm_acme::signer::ndes=debug",
                   DRELM_ADMIN_PASSWORD=PASSWORD)
        env.pop("DRELM_DATABASE_URL", None)
        self.process = self.net.spawn(self.net.server, [
            str(exe), "--state-dir", str(self.state), "--host", "0.0.0.0", "--port", "443",
            "--external-url", f"https://{SERVER_NAME}", "--dns-server", self.net.dns_server,
            "--admin-user", USER, "--no-rate-limit"], "server", env=env)
        wait_for_https(self.net.client, DIRECTORY, self.root, process=self.process)

    def close(self):
        stop(self.process)
        stop(self.scep)
        self.net.close()

    def log(self):
        return (self.scratch / "server.log").read_text(errors="replace")

    def client(self, cwd, command):
        shell = f"cd '{cwd}' && timeout {CLIENT_SECONDS} env {command} </dev/null"
        result = run(self.net.client.command(["bash", "-c", shell]), check=False)
        assert result.returncode == 0, f"{command}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}\n" \
                                       f"--- server log ---\n{self.log()[-4000:]}"
        return result


@pytest.fixture(scope="module")
def server(request, drelm_acme):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    if shutil.which("scepserver") is None:
        pytest.skip("needs Debian's scep package")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-ndes-"))
    os.chmod(scratch, 0o755)
    srv = Server(drelm_acme, scratch)
    yield srv
    srv.close()
    if not request.session.testsfailed:
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture
def work(server, request):
    path = server.scratch / request.node.name
    path.mkdir()
    return path


def verify_against(ca: pathlib.Path, cert: pathlib.Path):
    verified = run(["openssl", "verify", "-CAfile", str(ca), str(cert)], check=False)
    assert verified.returncode == 0, verified.stdout + verified.stderr


def test_the_signer_is_selected_at_start_up(server):
    log = server.log()
    assert "NDES/SCEP signer initialized: Windows AD CS via NDES/SCEP" in log
    assert "NDES is reached over plain HTTP" in log


def test_lego_finalization_is_signed_by_the_ndes_ca(server, work):
    # scepserver signs RSA requests only (it answers an EC key with badRequest).
    server.client(work, f"SSL_CERT_FILE='{server.root}' lego --accept-tos --email lego@example.test --path store --key-type rsa2048 "
                        f"--server {DIRECTORY} --http --http.port :80 --domains ndes.lego.test run")
    chain = work / "store" / "certificates" / "ndes.lego.test.crt"
    leaf = work / "leaf.pem"
    leaf.write_text(chain.read_text().split("-----END CERTIFICATE-----")[0] + "-----END CERTIFICATE-----\n")
    verify_against(server.ndes_ca, leaf)
    local = run(["openssl", "verify", "-CAfile", str(server.root), "-untrusted", str(server.state / "ca" / "issuing.crt"),
                 str(leaf)], check=False)
    assert local.returncode != 0, "the local CA signed instead of NDES"


def test_est_enrolment_by_curl_is_signed_by_the_ndes_ca(server, work):
    key, request = work / "est.key", work / "est.req"
    run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-subj", "/CN=est.ndes.test",
         "-addext", "subjectAltName=DNS:est.ndes.test", "-outform", "DER", "-out", str(request)])
    body = work / "body.b64"
    body.write_text(base64.b64encode(request.read_bytes()).decode())
    out = work / "reply.b64"
    server.client(work, f"curl -sS --fail --cacert '{server.root}' -u '{USER}:{PASSWORD}' "
                        f"-H 'Content-Type: application/pkcs10' --data-binary @'{body}' -o '{out}' {EST}/simpleenroll")
    reply = work / "reply.der"
    reply.write_bytes(base64.b64decode(out.read_text()))
    printed = run(["openssl", "pkcs7", "-inform", "DER", "-print_certs", "-in", str(reply)]).stdout
    leaf = work / "leaf.pem"
    leaf.write_text(printed[printed.index("-----BEGIN CERTIFICATE-----"):printed.index("-----END CERTIFICATE-----")]
                    + "-----END CERTIFICATE-----\n")
    verify_against(server.ndes_ca, leaf)
    # The CA certificates answer now names NDES's CA, which the signer fetched for the enrolment.
    cacerts = work / "cacerts.b64"
    server.client(work, f"curl -sS --fail --cacert '{server.root}' -o '{cacerts}' {EST}/cacerts")
    (work / "cacerts.der").write_bytes(base64.b64decode(cacerts.read_text()))
    listed = run(["openssl", "pkcs7", "-inform", "DER", "-print_certs", "-in", str(work / "cacerts.der")]).stdout
    assert "O = scep-ca" in listed, listed


def test_our_own_scep_server_answers_the_signers_capabilities_and_ca_queries(server, work, drelm_acme):
    """A second server, with its own local CA, stands as NDES for a third one over HTTPS: the third
    one's connectivity test (GetCACaps, then GetCACert) passes and caches the second's CA."""
    address = server.net.server.address
    peer_state = work / "peer"
    run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(peer_state), f"DNS:{SERVER_NAME},IP:{address}"])
    env = dict(os.environ, NO_COLOR="1")
    env.pop("DRELM_DATABASE_URL", None)
    peer = server.net.spawn(server.net.server, [
        str(drelm_acme), "--state-dir", str(peer_state), "--host", "0.0.0.0", "--port", "8443",
        "--external-url", f"https://{address}:8443", "--no-rate-limit"], "peer", env=env)
    try:
        wait_for_https(server.net.client, f"https://{address}:8443/directory", peer_state / "ca" / "root.crt",
                       process=peer)
        state = work / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state), f"DNS:{SERVER_NAME},IP:{address}"])
        (state / "ca" / "config.json").write_text(json.dumps({"type": "ndes_bridge", "ndes": {
            "url": f"https://{address}:8443/scep", "ca_cert_path": str(peer_state / "ca" / "root.crt")}}))
        signed = server.net.spawn(server.net.server, [
            str(drelm_acme), "--state-dir", str(state), "--host", "127.0.0.1", "--port", "9443",
            "--external-url", "https://127.0.0.1:9443", "--test-winrm"], "tested", env=env)
        log = server.scratch / "tested.log"
        try:
            wait_for(lambda: "WinRM connectivity test passed (Windows AD CS via NDES/SCEP)" in
                     log.read_text(errors="replace") or signed.poll() is not None, 60, "the connectivity test")
            assert signed.poll() is None, log.read_text(errors="replace")
        finally:
            stop(signed)
    finally:
        stop(peer)
