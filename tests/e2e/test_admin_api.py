"""The admin interface of the running server, over HTTPS and over plain HTTP: the login page, the
session cookie as curl's cookie jar keeps it, a wrong password that sets no cookie, the JSON
views against the account, order and certificate lego made, the certificate text view with its
colour codes, and the refusal of every method but GET and HEAD behind the session."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from acme_network import SERVER_NAME, AcmeNetwork, run, stop, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
BASE = f"https://{SERVER_NAME}"
USER = "admin"
PASSWORD = "correct horse battery"
VIEWS = ["/admin/api/status", "/admin/api/ca", "/admin/api/certs", "/admin/api/orders", "/admin/api/accounts"]


class Server:
    def __init__(self, exe, scratch, tls, tag=""):
        self.scratch = scratch
        self.net = AcmeNetwork(scratch, tag)
        self.state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(self.state),
             f"DNS:{SERVER_NAME},IP:{self.net.server.address}"])
        self.root = self.state / "ca" / "root.crt"
        # Python's TLS client is handed the issuing CA too: it does not look for it as curl does.
        self.bundle = scratch / "ca-bundle.pem"
        self.bundle.write_text(self.root.read_text() + (self.state / "ca" / "issuing.crt").read_text())
        self.tls = tls
        if tls:
            self.base, port = BASE, "443"
        else:
            shutil.rmtree(self.state / "tls")
            self.base, port = f"http://{SERVER_NAME}:8080", "8080"
        # NO_COLOR stays unset: the certificate report keeps the colour the process forces on.
        env = dict(os.environ, DRELM_ADMIN_PASSWORD=PASSWORD)
        env.pop("NO_COLOR", None)
        env.pop("DRELM_DATABASE_URL", None)
        self.process = self.net.spawn(self.net.server, [
            str(exe), "--state-dir", str(self.state), "--host", "0.0.0.0", "--port", port, "--external-url", self.base,
            "--dns-server", self.net.dns_server, "--admin-user", USER, "--no-rate-limit"], "server", env=env)
        if tls:
            wait_for_https(self.net.client, f"{BASE}/directory", self.root, process=self.process)
        else:
            wait_for_https(self.net.client, f"{self.base}/directory", self.root, process=self.process)

    def curl(self, *args):
        """Status, header lines (lower-case names) and body of one curl call in the client namespace."""
        head = self.scratch / "head.txt"
        out = self.net.client.run(["curl", "-sS", "--cacert", str(self.root), "-D", str(head), "-o", "-", *args],
                                  text=False)
        # The last response's head: curl writes one per response it reads (none here follow redirects).
        lines = [line.rstrip("\r") for line in head.read_text(errors="replace").splitlines()]
        status = int(lines[0].split()[1])
        fields = [(l.split(":", 1)[0].lower(), l.split(":", 1)[1].strip()) for l in lines[1:] if ":" in l]
        return status, fields, out.stdout

    def login(self, jar, password=PASSWORD):
        return self.curl("-c", str(jar), "--data-urlencode", f"username={USER}", "--data-urlencode",
                         f"password={password}", f"{self.base}/admin/login")

    def python(self, code):
        """Runs `code` with python3-requests in the client namespace; its standard output, parsed as JSON."""
        script = self.scratch / "client.py"
        script.write_text(code)
        out = self.net.client.run(["/usr/bin/python3", str(script), self.base, str(self.bundle), USER, PASSWORD])
        return json.loads(out.stdout)

    def log(self):
        return (self.scratch / "server.log").read_text(errors="replace")

    def close(self):
        stop(self.process)
        self.net.close()


def start(request, exe, tls, tag=""):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-admin-"))
    os.chmod(scratch, 0o755)
    server = Server(exe, scratch, tls, tag)
    request.addfinalizer(lambda: (server.close(), shutil.rmtree(scratch, ignore_errors=True)))
    return server


@pytest.fixture(scope="module")
def server(request, drelm_acme):
    return start(request, drelm_acme, True)


@pytest.fixture(scope="module")
def lego_issued(server):
    """An account, an order and a certificate made by lego over HTTP-01."""
    work = server.scratch / "lego"
    work.mkdir()
    command = (f"cd '{work}' && timeout 120 lego --accept-tos --email lego@example.test --path store "
               f"--server {BASE}/directory --http --http.port :80 --domains admin.lego.test run </dev/null")
    result = subprocess.run(server.net.client.command(["bash", "-c", command]), capture_output=True, text=True,
                            env=dict(os.environ, LEGO_CA_CERTIFICATES=str(server.root)))
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:] + server.log()[-3000:]
    chain = work / "store" / "certificates" / "admin.lego.test.crt"
    serial = run(["openssl", "x509", "-noout", "-serial", "-in", str(chain)]).stdout.strip().removeprefix("serial=")
    account = json.loads(next((work / "store" / "accounts").rglob("account.json")).read_text())
    return {"serial": serial.lower(), "account_url": account["registration"]["uri"], "chain": chain}


def cookie_lines(jar):
    return [line for line in pathlib.Path(jar).read_text().splitlines() if "drelm_admin_session" in line]


def set_cookies(fields):
    return [value for name, value in fields if name == "set-cookie"]


def test_login_over_tls_sets_a_secure_httponly_strict_cookie_that_opens_the_views(server):
    status, fields, body = server.curl(f"{BASE}/admin/login")
    assert status == 200 and b"Admin Dashboard Login" in body
    assert dict(fields)["content-security-policy"].startswith("default-src 'self'")

    jar = server.scratch / "wrong.jar"
    status, fields, body = server.login(jar, "not the password")
    assert status == 200 and b"Invalid username or password." in body
    assert set_cookies(fields) == []
    assert not jar.exists() or cookie_lines(jar) == []
    assert "Login failed for user 'admin'" in server.log()
    assert "not the password" not in server.log()

    jar = server.scratch / "tls.jar"
    status, fields, _ = server.login(jar)
    assert status == 303 and dict(fields)["location"] == "/admin"
    [cookie] = set_cookies(fields)
    assert cookie.endswith("; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=28800; Secure"), cookie
    # curl's jar: "#HttpOnly_" domain, path /admin, the secure column TRUE.
    [line] = cookie_lines(jar)
    columns = line.split("\t")
    assert columns[0] == f"#HttpOnly_{SERVER_NAME}" and columns[2] == "/admin" and columns[3] == "TRUE", line

    status, _, body = server.curl("-b", str(jar), f"{BASE}/admin/api/status")
    assert status == 200 and json.loads(body)["config"]["tls_enabled"] is True
    status, _, _ = server.curl("-H", "Accept: application/json", f"{BASE}/admin/api/status")
    assert status == 401, "without the cookie the views are closed"

    status, fields, _ = server.curl("-b", str(jar), "-c", str(jar), f"{BASE}/admin/logout")
    assert status == 303 and dict(fields)["location"] == "/admin/login"
    assert set_cookies(fields) == ["drelm_admin_session=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0"]
    assert cookie_lines(jar) == []


@pytest.fixture(scope="module")
def plain_server(request, drelm_acme):
    return start(request, drelm_acme, False, "p")


def test_over_plain_http_the_cookie_has_no_secure_attribute(plain_server):
    jar = plain_server.scratch / "plain.jar"
    status, fields, _ = plain_server.login(jar)
    assert status == 303
    [cookie] = set_cookies(fields)
    assert cookie.endswith("; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=28800"), cookie
    [line] = cookie_lines(jar)
    assert line.split("\t")[3] == "FALSE", line
    status, _, body = plain_server.curl("-b", str(jar), f"{plain_server.base}/admin/api/status")
    assert status == 200 and json.loads(body)["config"]["tls_enabled"] is False


VIEWS_CLIENT = r"""
import json, sys, requests
base, ca, user, password = sys.argv[1:]
s = requests.Session()
r = s.post(base + "/admin/login", data={"username": user, "password": password}, allow_redirects=False, verify=ca)
assert r.status_code == 303, r.status_code
out = {}
for path in ["/admin/api/status", "/admin/api/ca", "/admin/api/accounts", "/admin/api/orders", "/admin/api/certs"]:
    got = s.get(base + path, verify=ca)
    out[path] = {"status": got.status_code, "type": got.headers.get("content-type"), "text": got.text}
print(json.dumps(out))
"""


def test_views_show_the_account_order_and_certificate_lego_made(server, lego_issued):
    views = server.python(VIEWS_CLIENT)
    for path, got in views.items():
        assert got["status"] == 200 and got["type"] == "application/json", (path, got)
        parsed = json.loads(got["text"])
        assert json.dumps(parsed, separators=(",", ":"), sort_keys=True, ensure_ascii=False) == got["text"], path

    status = json.loads(views["/admin/api/status"]["text"])
    assert status["stats"]["accounts"] >= 1 and status["stats"]["orders"] >= 1
    assert status["stats"]["certificates_on_disk"] >= 1
    assert status["uptime"] == "running" and status["config"]["admin_auth"] is True

    ca = json.loads(views["/admin/api/ca"]["text"])
    assert ca["ca_type"] == "Issuing CA (3-tier)" and ca["has_issuing"] is True
    assert ca["signing_cert"]["subject_cn"] == "drelm-acme local issuing CA"
    assert ca["root_cert"]["subject_cn"] == "drelm-acme local root"

    account_id = lego_issued["account_url"].rstrip("/").rsplit("/", 1)[1]
    accounts = json.loads(views["/admin/api/accounts"]["text"])
    [account] = [a for a in accounts["accounts"] if a["id"] == account_id]
    assert account["status"] == "Valid" and account["contact"] == ["mailto:lego@example.test"]
    assert account["created"].endswith("+00:00")

    orders = json.loads(views["/admin/api/orders"]["text"])
    [order] = [o for o in orders["orders"] if o["identifiers"] == [{"type": "dns", "value": "admin.lego.test"}]]
    assert order["status"] == "Valid" and order["certificate"].startswith(f"{BASE}/cert/")

    certs = json.loads(views["/admin/api/certs"]["text"])
    mine = [c for c in certs["certificates"] if c["serial"] == lego_issued["serial"]]
    assert [c["source"] for c in mine] == ["acme"], "listed once, from the store, not again from its file"
    assert mine[0]["san_dns"] == ["admin.lego.test"] and mine[0]["not_after"].endswith("Z")
    # The state directory's root is listed; its TLS certificate lives only in tls/server-chain.crt.
    assert "ca-root" in {c["id"] for c in certs["certificates"]}

    jar = server.scratch / "views.jar"
    server.login(jar)
    status, _, body = server.curl("-b", str(jar), f"{BASE}/admin/api/accounts/{account_id}")
    detail = json.loads(body)
    assert status == 200 and detail["jwk"]["kty"] in ("EC", "RSA") and detail["terms_agreed"] is True
    assert [o["identifiers"] for o in detail["orders"]] == [["admin.lego.test"]]
    status, _, body = server.curl("-b", str(jar), f"{BASE}/admin/api/accounts/nobody")
    assert status == 404 and json.loads(body) == {"error": "Account not found"}

    cert_id = mine[0]["id"]
    status, _, body = server.curl("-b", str(jar), f"{BASE}/admin/api/certs/{cert_id}")
    cert = json.loads(body)
    assert status == 200 and cert["source"] == "acme" and cert["metadata"]["serial"] == lego_issued["serial"]
    issued = run(["openssl", "x509", "-in", str(lego_issued["chain"])]).stdout
    assert cert["certificate_pem"].replace("\r\n", "\n").strip() == issued.strip()

    status, fields, body = server.curl("-b", str(jar), f"{BASE}/admin/api/certs/{cert_id}/text")
    assert status == 200 and dict(fields)["content-type"] == "text/plain; charset=utf-8"
    assert b"\x1b[" in body and b"\x1b[0m" in body, "the report carries its colour codes"
    assert b"admin.lego.test" in body
    for cert_path, code, text in [("%2E%2E", 400, b"Invalid certificate ID"), ("a%25b", 400, b"Invalid certificate ID"),
                                  ("a%09b", 400, b"Invalid certificate ID"), ("nothing", 404, b"Certificate not found: nothing")]:
        status, _, body = server.curl("-b", str(jar), "--path-as-is", f"{BASE}/admin/api/certs/{cert_path}/text")
        assert (status, body) == (code, text), cert_path


def test_behind_the_session_every_method_but_get_and_head_is_refused(server):
    jar = server.scratch / "methods.jar"
    server.login(jar)
    for path in VIEWS + ["/admin/api/certs/x", "/admin/api/certs/x/text", "/admin/api/accounts/x"]:
        for method in ["POST", "PUT", "DELETE", "PATCH"]:
            status, fields, body = server.curl("-b", str(jar), "-X", method, "-d", "revoke=1", f"{BASE}{path}")
            assert status == 405 and dict(fields)["allow"] == "GET, HEAD" and body == b"", (method, path, status)
        status, _, _ = server.curl("-b", str(jar), "-I", f"{BASE}{path}")
        downloaded = server.net.client.run(["curl", "-sS", "--cacert", str(server.root), "-b", str(jar), "-I", "-o",
                                            "/dev/null", "-w", "%{size_download}", f"{BASE}{path}"]).stdout
        assert status in (200, 404) and downloaded == "0", (path, status, downloaded)
