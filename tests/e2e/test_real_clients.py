"""Real ACME clients against the running server, over HTTPS, each proving its names for real:
certbot (HTTP-01 standalone and webroot, DNS-01 by hooks), lego (HTTP-01, DNS-01 by exec,
TLS-ALPN-01), uacme, dehydrated and acme-tiny. Each client issues, renews and revokes where it
can; every chain verifies against the root with openssl, and every revoked serial is in the CRL
the server publishes. The whole run happens once with file stores and once with PostgreSQL."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from acme_network import SERVER_NAME, AcmeNetwork, PostgresCluster, run, stop, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLIENT_SECONDS = 120
DIRECTORY = f"https://{SERVER_NAME}/directory"


class Server:
    def __init__(self, exe, scratch, store):
        self.scratch = scratch
        self.net = AcmeNetwork(scratch)
        self.state = scratch / "state"
        self.webroot = scratch / "webroot"
        self.challenge_dir = self.webroot / ".well-known" / "acme-challenge"
        self.challenge_dir.mkdir(parents=True)
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(self.state),
             f"DNS:{SERVER_NAME},IP:{self.net.server.address}"])
        self.root = self.state / "ca" / "root.crt"
        self.bundle = scratch / "ca-bundle.pem"
        self.bundle.write_text(self.root.read_text() + (self.state / "ca" / "issuing.crt").read_text())
        self.db = None
        env = dict(os.environ, NO_COLOR="1")
        env.pop("DRELM_DATABASE_URL", None)
        if store == "postgres":
            self.db = PostgresCluster(self.net.server, scratch, ROOT / "db" / "schema.sql")
            # Issuance keeps the CA's serial counter in its row, which the set-up steps write.
            self.db.psql("INSERT INTO ca_state (ca_id, ca_type, common_name, algorithm) "
                         "VALUES ('default', 'intermediate', 'drelm-acme local issuing CA', 'EcdsaP256')")
            env["DRELM_DATABASE_URL"] = self.db.url
        self.process = self.net.spawn(self.net.server, [
            str(exe), "--state-dir", str(self.state), "--host", "0.0.0.0", "--port", "443",
            "--external-url", f"https://{SERVER_NAME}", "--dns-server", self.net.dns_server,
            "--http-challenge-dir", str(self.challenge_dir)], "server", env=env)
        wait_for_https(self.net.client, DIRECTORY, self.root, process=self.process)

    def close(self):
        stop(self.process)
        if self.db is not None:
            self.db.stop()
        self.net.close()

    def log(self):
        return (self.scratch / "server.log").read_text(errors="replace")


@pytest.fixture(scope="module", params=["files", "postgres"])
def server(request, drelm_acme):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix=f"drelm-clients-{request.param}-"))
    os.chmod(scratch, 0o755)
    srv = Server(drelm_acme, scratch, request.param)
    yield srv
    srv.close()
    if not request.session.testsfailed:
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture
def workdir(server, request):
    path = server.scratch / request.node.name.replace("[", "-").replace("]", "")
    path.mkdir()
    return path


def client(server, cwd, command, env=None, mount_bundle=None):
    """One client command in the client namespace; fails the test with its output on a non-zero
    exit. With `mount_bundle`, the system's CA bundle is that file for this command alone."""
    shell = f"cd '{cwd}' && timeout {CLIENT_SECONDS} {command} </dev/null"
    if mount_bundle is not None:
        shell = f"mount --bind '{mount_bundle}' /etc/ssl/certs/ca-certificates.crt && {shell}"
        args = ["unshare", "--mount", "--propagation", "private", "bash", "-c", shell]
    else:
        args = ["bash", "-c", shell]
    full_env = dict(os.environ, **(env or {}))
    result = subprocess.run(server.net.client.command(args), capture_output=True, text=True, env=full_env)
    assert result.returncode == 0, f"{command}\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}\n" \
                                   f"--- server log ---\n{server.log()[-3000:]}"
    return result.stdout + result.stderr


def san_names(chain: pathlib.Path):
    out = run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", str(chain)]).stdout
    return set(re.findall(r"DNS:([^,\s]+)", out))


def serial_of(cert: pathlib.Path):
    return run(["openssl", "x509", "-noout", "-serial", "-in", str(cert)]).stdout.strip().removeprefix("serial=")


def expect_issued(server, chain: pathlib.Path, names):
    assert chain.exists(), chain
    verified = run(["openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", str(server.root),
                    "-untrusted", str(chain), str(chain)], check=False)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert san_names(chain) == set(names)


def expect_revoked(server, serial, reason=None):
    crl = server.scratch / f"crl-{serial}.der"
    server.net.client.run(["curl", "-sS", "--fail", "--cacert", str(server.root), "-o", str(crl),
                           f"https://{SERVER_NAME}/crl/issuing.crl"])
    printed = run(["openssl", "crl", "-inform", "DER", "-noout", "-text", "-verify", "-CAfile", str(server.bundle),
                   "-in", str(crl)], check=False)
    assert printed.returncode == 0 and "verify OK" in printed.stdout + printed.stderr, printed.stdout + printed.stderr
    entries = printed.stdout.split("Serial Number: ")
    entry = next((e for e in entries[1:] if e.startswith(serial)), None)
    assert entry is not None, f"{serial} not in\n{printed.stdout}"
    if reason:
        assert reason in entry, entry


def certbot(server, cwd, args):
    return client(server, cwd, "certbot --non-interactive --config-dir conf --work-dir work --logs-dir logs "
                               f"--server {DIRECTORY} --agree-tos --no-eff-email -m certbot@example.test {args}",
                  env={"REQUESTS_CA_BUNDLE": str(server.root)})


def test_certbot_standalone_issues_renews_and_revokes(server, workdir):
    certbot(server, workdir, "certonly --standalone --preferred-challenges http --cert-name s "
                             "-d standalone.certbot.test -d www.standalone.certbot.test")
    live = workdir / "conf" / "live" / "s"
    expect_issued(server, live / "fullchain.pem", {"standalone.certbot.test", "www.standalone.certbot.test"})
    first = serial_of(live / "cert.pem")
    certbot(server, workdir, "renew --force-renewal --no-random-sleep-on-renew --standalone")
    renewed = serial_of(live / "cert.pem")
    assert renewed != first
    expect_issued(server, live / "fullchain.pem", {"standalone.certbot.test", "www.standalone.certbot.test"})
    certbot(server, workdir, f"revoke --cert-path {live / 'cert.pem'} --reason keycompromise --no-delete-after-revoke")
    expect_revoked(server, renewed, "Key Compromise")


def test_certbot_webroot_writes_into_the_servers_challenge_directory(server, workdir):
    server.net.resolve_to_server("webroot.certbot.test")
    certbot(server, workdir, f"certonly --webroot -w {server.webroot} --cert-name w -d webroot.certbot.test")
    expect_issued(server, workdir / "conf" / "live" / "w" / "fullchain.pem", {"webroot.certbot.test"})


def test_certbot_dns01_by_manual_hooks(server, workdir):
    hook = workdir / "txt.sh"
    hook.write_text("#!/bin/sh\ncurl -sS --fail -X POST -d "
                    "\"{\\\"host\\\":\\\"_acme-challenge.$CERTBOT_DOMAIN.\\\",\\\"value\\\":\\\"$CERTBOT_VALIDATION\\\"}\" "
                    "http://127.0.0.1:8055/set-txt\n")
    hook.chmod(0o755)
    certbot(server, workdir, f"certonly --manual --preferred-challenges dns --manual-auth-hook {hook} "
                             "--cert-name d -d dns.certbot.test")
    expect_issued(server, workdir / "conf" / "live" / "d" / "fullchain.pem", {"dns.certbot.test"})


def lego(server, cwd, args):
    return client(server, cwd, f"lego --accept-tos --email lego@example.test --path store --server {DIRECTORY} {args}",
                  env={"LEGO_CA_CERTIFICATES": str(server.root)})


def test_lego_http01_issues_renews_and_revokes(server, workdir):
    common = "--http --http.port :80 --domains http.lego.test --domains www.http.lego.test"
    lego(server, workdir, f"{common} run")
    chain = workdir / "store" / "certificates" / "http.lego.test.crt"
    expect_issued(server, chain, {"http.lego.test", "www.http.lego.test"})
    first = serial_of(chain)
    lego(server, workdir, f"{common} renew --days 3650 --no-random-sleep")
    renewed = serial_of(chain)
    assert renewed != first
    # lego revokes the certificate of each name given: the first names the certificate.
    lego(server, workdir, "--domains http.lego.test revoke --reason 1")
    expect_revoked(server, renewed, "Key Compromise")


def test_lego_dns01_by_exec(server, workdir):
    script = workdir / "dns.sh"
    script.write_text("#!/bin/sh\n[ \"$1\" = present ] || exit 0\n"
                      "curl -sS --fail -X POST -d \"{\\\"host\\\":\\\"$2\\\",\\\"value\\\":\\\"$3\\\"}\" "
                      "http://127.0.0.1:8055/set-txt\n")
    script.chmod(0o755)
    client(server, workdir, f"lego --accept-tos --email lego@example.test --path store --server {DIRECTORY} "
                            "--dns exec --dns.disable-cp --dns.resolvers 127.0.0.1:8053 --domains dns.lego.test run",
           env={"LEGO_CA_CERTIFICATES": str(server.root), "EXEC_PATH": str(script),
                "EXEC_PROPAGATION_TIMEOUT": "5", "EXEC_POLLING_INTERVAL": "1"})
    expect_issued(server, workdir / "store" / "certificates" / "dns.lego.test.crt", {"dns.lego.test"})


def test_lego_tls_alpn01(server, workdir):
    server.net.name_on_client_for_system_resolver("alpn.lego.test")
    lego(server, workdir, "--tls --tls.port :443 --domains alpn.lego.test run")
    expect_issued(server, workdir / "store" / "certificates" / "alpn.lego.test.crt", {"alpn.lego.test"})


REGISTER = """import sys
import josepy
from acme import client, messages
from cryptography.hazmat.primitives import serialization
key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
net = client.ClientNetwork(josepy.JWKRSA(key=key), user_agent='register')
acme = client.ClientV2(client.ClientV2.get_directory(sys.argv[2], net), net)
acme.new_account(messages.NewRegistration.from_data(email=sys.argv[3], terms_of_service_agreed=True))
"""


def test_uacme_issues_renews_and_revokes(server, workdir):
    # uacme trusts only the system bundle: this server's root replaces it for uacme alone. Its own
    # `new` takes only a 400 for "no such account" where this server answers 404, so the account
    # of its key is made by python3-acme.
    for name in ("www.uacme.test", "api.uacme.test"):
        server.net.resolve_to_server(name)
    hook = workdir / "hook.sh"
    hook.write_text("#!/bin/sh\n# method type ident token key_auth\n"
                    f"[ \"$2\" = http-01 ] || exit 1\n"
                    f"case \"$1\" in begin) printf %s \"$5\" > '{server.challenge_dir}'/\"$4\" ;; "
                    f"done|failed) rm -f '{server.challenge_dir}'/\"$4\" ;; esac\n")
    hook.chmod(0o755)
    common = f"uacme --verbose --confdir conf --acme-url {DIRECTORY} --yes"
    new = subprocess.run(server.net.client.command(
        ["unshare", "--mount", "--propagation", "private", "bash", "-c",
         f"mount --bind '{server.root}' /etc/ssl/certs/ca-certificates.crt && cd '{workdir}' && "
         f"timeout 60 {common} new uacme@example.test"]), capture_output=True, text=True)
    assert new.returncode != 0
    (workdir / "register.py").write_text(REGISTER)
    client(server, workdir, f"/usr/bin/python3 register.py conf/private/key.pem {DIRECTORY} uacme@example.test",
           env={"REQUESTS_CA_BUNDLE": str(server.root)})
    issue = f"{common} --hook {hook} issue www.uacme.test api.uacme.test"
    client(server, workdir, issue, mount_bundle=server.root)
    chain = workdir / "conf" / "www.uacme.test" / "cert.pem"
    expect_issued(server, chain, {"www.uacme.test", "api.uacme.test"})
    first = serial_of(chain)
    client(server, workdir, f"{common} --force --hook {hook} issue www.uacme.test api.uacme.test",
           mount_bundle=server.root)
    renewed = serial_of(chain)
    assert renewed != first
    client(server, workdir, f"{common} revoke {chain}", mount_bundle=server.root)
    expect_revoked(server, renewed)


def test_dehydrated_registers_issues_renews_and_revokes(server, workdir):
    for name in ("www.dehydrated.test", "api.dehydrated.test"):
        server.net.resolve_to_server(name)
    (workdir / "base").mkdir()
    (workdir / "config").write_text(
        f"CA={DIRECTORY}\nCHALLENGETYPE=http-01\nBASEDIR={workdir / 'base'}\nWELLKNOWN={server.challenge_dir}\n"
        f"CONTACT_EMAIL=dehydrated@example.test\nCURL_OPTS=\"--cacert {server.root}\"\n")
    common = f"dehydrated --config {workdir / 'config'}"
    client(server, workdir, f"{common} --register --accept-terms")
    domains = "--domain www.dehydrated.test --domain api.dehydrated.test"
    client(server, workdir, f"{common} --cron {domains}")
    live = workdir / "base" / "certs" / "www.dehydrated.test"
    expect_issued(server, live / "fullchain.pem", {"www.dehydrated.test", "api.dehydrated.test"})
    first = serial_of(live / "cert.pem")
    client(server, workdir, f"{common} --cron --force {domains}")
    renewed = serial_of(live / "cert.pem")
    assert renewed != first
    client(server, workdir, f"{common} --revoke {live / 'cert.pem'}")
    expect_revoked(server, renewed)


def test_acme_tiny_issues(server, workdir):
    server.net.resolve_to_server("tiny.test")
    run(["bash", "-c", f"cd '{workdir}' && openssl genrsa -out account.key 2048 2>/dev/null && "
                       "openssl genrsa -out domain.key 2048 2>/dev/null && "
                       "openssl req -new -key domain.key -subj /CN=tiny.test -out domain.csr"])
    client(server, workdir, f"acme-tiny --account-key account.key --csr domain.csr --acme-dir {server.challenge_dir} "
                            f"--disable-check --contact mailto:tiny@example.test --directory-url {DIRECTORY} > chain.pem",
           env={"SSL_CERT_FILE": str(server.root)})
    expect_issued(server, workdir / "chain.pem", {"tiny.test"})


def test_the_database_holds_what_the_clients_did(server):
    if server.db is None:
        pytest.skip("file stores")
    for table in ("acme_accounts", "acme_orders", "certificates"):
        assert int(server.db.psql(f"SELECT count(*) FROM {table}")) > 0, table
    assert int(server.db.psql("SELECT count(*) FROM certificates WHERE revoked")) >= 1
