"""The running server's HTTP surface as curl sees it, over HTTP/1.1 and HTTP/2: which route rows
answer, 405 with `Allow`, HEAD, trailing slashes, the body limit, the rate limit, and the headers
every answer carries."""
import os
import pathlib
import shutil
import tempfile

import pytest

from acme_network import SERVER_NAME, AcmeNetwork, read_head, run, stop, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
BASE = f"https://{SERVER_NAME}"
SECURITY_HEADERS = ["strict-transport-security", "x-frame-options", "x-content-type-options", "x-xss-protection",
                    "content-security-policy", "referrer-policy", "permissions-policy"]


class Running:
    def __init__(self, exe, scratch, extra):
        self.net = AcmeNetwork(scratch)
        self.scratch = scratch
        state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state),
             f"DNS:{SERVER_NAME},IP:{self.net.server.address}"])
        self.root = state / "ca" / "root.crt"
        self.process = self.net.spawn(self.net.server, [
            str(exe), "--state-dir", str(state), "--host", "0.0.0.0", "--port", "443", "--external-url", BASE,
            *extra], "server", env=dict(os.environ, NO_COLOR="1"))
        wait_for_https(self.net.client, f"{BASE}/directory", self.root, process=self.process)

    def curl(self, *args, body_file=None):
        """Status, header fields (lower-case names; the last value of each) and body."""
        head = self.scratch / "head.txt"
        out = self.net.client.run(["curl", "-sS", "--cacert", str(self.root), "-D", str(head), "--path-as-is", "-o", "-", *args],
                                  text=False)
        status, fields = read_head(head)
        return status, fields, out.stdout.decode(errors="replace")

    def log(self):
        return (self.scratch / "server.log").read_text(errors="replace")

    def close(self):
        stop(self.process)
        self.net.close()


def running(request, exe, extra):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-surface-"))
    os.chmod(scratch, 0o755)
    server = Running(exe, scratch, extra)
    request.addfinalizer(lambda: (server.close(), shutil.rmtree(scratch, ignore_errors=True)))
    return server


@pytest.fixture(scope="module")
def server(request, drelm_acme):
    return running(request, drelm_acme, ["--no-rate-limit"])


PROTOCOLS = [pytest.param(["--http1.1"], id="h1"), pytest.param(["--http2"], id="h2")]

# (method, path, status, Allow for a 405)
ROWS = [
    ("GET", "/directory", 200, None),
    ("HEAD", "/directory", 200, None),
    ("PUT", "/directory", 405, "GET, HEAD, POST"),
    ("POST", "/directory", 415, None),  # POST-as-GET: the handler wants a JWS
    ("GET", "/directory/", 404, None),
    ("HEAD", "/new-nonce", 200, None),
    ("GET", "/new-nonce", 204, None),
    ("GET", "/new-order", 405, "POST"),
    ("GET", "/acct/x", 405, "POST"),
    ("GET", "/acct/", 404, None),
    ("GET", "/", 308, None),
    ("POST", "/", 405, "GET, HEAD"),
    ("GET", "/health", 200, None),
    ("GET", "/metrics", 401, None),  # an API key opens it
    ("GET", "/ca.crt", 200, None),
    ("GET", "/ca.cer", 200, None),
    ("GET", "/ca.p7c", 200, None),
    ("GET", "/chain.p7c", 200, None),
    ("GET", "/terms", 200, None),
    ("GET", "/crl/issuing.crl", 200, None),
    ("GET", "/crl/..", 400, None),
    ("GET", "/crl/%2E%2E%2Fca%2Fissuing.key", 400, None),
    ("GET", "/aia/nothing.crt", 404, None),
    ("GET", "/no/such/path", 404, None),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_route_rows_methods_and_the_headers_of_every_answer(server, protocol):
    for method, path, status, allow in ROWS:
        method_args = ["-I"] if method == "HEAD" else ["-X", method]
        got, fields, body = server.curl(*protocol, *method_args, f"{BASE}{path}")
        assert got == status, (method, path, got, body[:200])
        if allow is not None:
            listed = {m.strip() for m in fields.get("allow", "").split(",")}
            assert listed == {m.strip() for m in allow.split(",")}, (method, path, fields)
        if method == "HEAD":
            downloaded = server.net.client.run(["curl", "-sS", "--cacert", str(server.root), *protocol, "-I", "-o",
                                                "/dev/null", "-w", "%{size_download}", f"{BASE}{path}"]).stdout
            assert downloaded == "0", (method, path, downloaded)
        for name in SECURITY_HEADERS + ["x-request-id"]:
            assert name in fields, (method, path, name, fields)
        assert "server" not in fields
    # The nonce endpoint gives a nonce, the publication endpoints none.
    _, fields, _ = server.curl(*protocol, "-I", f"{BASE}/new-nonce")
    assert fields.get("replay-nonce")
    _, fields, _ = server.curl(*protocol, f"{BASE}/ca.crt")
    assert "replay-nonce" not in fields


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_body_over_262144_bytes_gets_413_and_one_of_262144_reaches_the_handler(server, protocol):
    for size, status in ((262_145, 413), (262_144, 400)):
        body = server.scratch / f"body-{size}"
        body.write_bytes(b"x" * size)
        got, fields, text = server.curl(*protocol, "-X", "POST", "-H", "Content-Type: application/jose+json",
                                        "--data-binary", f"@{body}", f"{BASE}/new-order")
        assert got == status, (size, got, text[:200])
        assert "x-request-id" in fields
        if status == 413:
            assert text == "Failed to buffer the request body: length limit exceeded"


def test_a_kept_alive_connection_serves_several_requests(server):
    out = server.net.client.run(["curl", "-sS", "-v", "--http1.1", "--cacert", str(server.root), "-o", "/dev/null",
                                 f"{BASE}/directory", "-o", "/dev/null", f"{BASE}/health"]).stderr
    assert "Re-using existing connection" in out, out


def test_the_rate_limit_answers_429_on_protocol_paths_only(request, drelm_acme):
    server = running(request, drelm_acme, [])
    # 600 requests a minute per client on the ACME POST resources; GET keeps them cheap (405).
    urls = [f"{BASE}/new-order"] * 600
    config = server.scratch / "many.curl"
    config.write_text("".join(f'url = "{u}"\noutput = "/dev/null"\nrequest = "GET"\n' for u in urls))
    server.net.client.run(["curl", "-sS", "--cacert", str(server.root), "--http1.1", "-K", str(config)])
    got, fields, _ = server.curl("-X", "GET", f"{BASE}/new-order")
    assert got == 429 and fields.get("retry-after") == "60", (got, fields)
    assert "x-request-id" in fields and "strict-transport-security" in fields
    for path in ("/directory", "/health"):
        got, _, _ = server.curl(f"{BASE}{path}")
        assert got == 200, path


def test_the_banner_lines(server):
    log = server.log()
    for line in ("DRELM ACME Server starting", f"External URL: {BASE}", "TLS: enabled",
                 "Listening on: https://0.0.0.0:443"):
        assert line in log, line
