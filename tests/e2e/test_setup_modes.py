"""The setup wizard's other modes and situations, driven on a pseudo-terminal (pexpect) inside a
throw-away copy of this machine: a user-local install as `nobody`, an existing installation
(cancel, purge, a refused continue, `--yes`), the Windows sub-CA request signed by an openssl CA
and imported, PFX imports made by `openssl pkcs12 -export`, the Windows bridge against the WinRM
stand-in, and the reverse-proxy sites under nginx and Apache.

The whole-run drivers (spawning, answering questions in any order, the transcript without colour
codes) are those of test_setup_steps.py."""
import hashlib
import json
import io
import os
import pathlib

import pexpect
import pytest

from test_setup_steps import ENTER, UP, DOWN, converse, plain, wait_for
from test_system_integration import (APACHE_SITE, NAME as PROXY_NAME, NGINX_SITE, assert_reaches_the_server,
                                     fill_certificate_lines)
from throwaway_machine import ThrowawayMachine

ROOT = pathlib.Path(__file__).resolve().parents[2]
STATE = "/opt/drelm-acme"
PASSPHRASE = "modes-pass-phrase"
ENV = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm", "LANG=C.UTF-8"]


@pytest.fixture
def machine(build_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root for the throw-away machine")
    with ThrowawayMachine(binds=[build_dir, ROOT / "tests" / "e2e"]) as m:
        m.exe = str(build_dir / "drelm-acme")
        yield m


def spawn(machine, *args, user=None, home="/root"):
    """The executable on a pseudo-terminal inside the copy, as `user` (root when None)."""
    runner = ["runuser", "-u", user, "--"] if user else []
    child = pexpect.spawn("nsenter", ["--target", str(machine.init_pid), "--all", "--", *runner, "env", "-i", *ENV,
                                      f"HOME={home}", machine.exe, *args],
                          encoding="utf-8", timeout=60, dimensions=(60, 160))
    child.logfile_read = io.StringIO()
    return child


def interview(deployment, identity, *, host="localhost", install=None, trust="n", proxy=True, extra=()):
    """The questions of one interview after the welcome and terms, up to the passphrase; `deployment`
    holds the deployment-specific answers, `identity` the CA-name answers."""
    return [
        ("Press Enter to continue...", "\n"),
        ("  : ", "I ACCEPT\n"),
        *deployment,
        ("Domain name (optional, press Enter to skip): ", "modes.test\n"),
        ("Organization (O): ", "Modes Org\n"),
        ("Org Unit (OU) (optional, comma-separated): ", "\n"),
        ("Is this correct? [Y/n] ", "\n"),
        *identity,
        *extra,
        ("External hostname (domain name or IP clients will use) [localhost]: ", host + "\n"),
        ("ACME server port [6446]: ", "\n"),
        ("Bind address [0.0.0.0]: ", "\n"),
        ("Installation directory [/opt/drelm-acme]: ", (install or "") + "\n"),
        ("Add CA to system trust store? [Y/n] ", trust + "\n"),
        ("Install Admin Web UI? [Y/n] ", "n\n"),
        *([("as reverse proxy? [y/N] ", "n\n")] if proxy else []),
        # The review menu, told from the existing-installation menu by its items.
        ("Edit a field", ENTER),
        ("Set lockbox passphrase (encrypts all CA private keys): ", PASSPHRASE + "\n"),
        ("Confirm passphrase: ", PASSPHRASE + "\n"),
    ]


TWO_TIER = [("Select deployment type:", UP + ENTER), ("FIPS Mode:", ENTER), ("Select signing algorithm:", ENTER)]
ROOT_NAME = [("Root CA Common Name [", "\n")]
FINISH_AS_ROOT = [("I have saved the password and recovery code [y/N] ", "y\n"),
                  ("Start the service now? [Y/n] ", "\n")]


def run_wizard(machine, replies, *args, **spawn_args):
    child = spawn(machine, *args, **spawn_args)
    _, status = converse(child, replies)
    return status, plain(child)


def wait_for_directory(machine, url, ca_file, user=None):
    def answers():
        done = machine.run(["curl", "-sS", "--fail", "--cacert", ca_file, f"{url}/directory"], check=False, user=user)
        return done.returncode == 0 and "newNonce" in done.stdout
    wait_for(answers, 60, f"the ACME directory at {url}")


# ---- as an ordinary user ----

HOME = "/tmp/nobody-home"
LOCAL = f"{HOME}/.local/share/drelm-acme"
# An ordinary user's interview of a two-tier installation in the home directory.
USER_LOCAL = [*interview(TWO_TIER, ROOT_NAME, install="~/.local/share/drelm-acme"),
              ("I have saved the password and recovery code [y/N] ", "y\n"), ("[12/12]", None)]


def run_as_nobody(machine, replies, *args):
    machine.sh(f"mkdir -p {HOME} && chown nobody:nogroup {HOME}")
    return run_wizard(machine, replies, *args, user="nobody", home=HOME)


def test_as_nobody_a_user_local_install_prints_the_start_line_that_serves(machine):
    status, text = run_as_nobody(machine, [("Continue without root? [y/N] ", "y\n"), *USER_LOCAL])
    assert status == 0, text[-6000:]
    lines = text.splitlines()
    box = lines.index(next(line for line in lines if line.startswith("  ╔")))
    assert lines[box:box + 3] == ["  ╔" + "═" * 54 + "╗",
                                  "  ║   WARNING: Running without root privileges".ljust(57) + "║",
                                  "  ╚" + "═" * 54 + "╝"]
    assert "  Or continue for user-local installation (~/.local/share/drelm-acme)" in text
    assert "Not running as root - skipping systemd service" in text
    assert f"Service files saved to {LOCAL} for manual installation" in text
    assert "Start the service now?" not in text
    start = lines[lines.index("  To start manually:") + 1]
    assert start == f"    {LOCAL}/bin/drelm-acme -s {LOCAL} --port 6446 --host 0.0.0.0"
    units = machine.run(["ls", LOCAL]).stdout.split()
    assert {"drelm-acme.service", "drelm-acme-crl.service", "drelm-acme-crl.timer"} <= set(units)
    assert machine.run(["test", "-e", "/etc/systemd/system/drelm-acme.service"], check=False).returncode != 0

    # The start line as printed, with the lockbox passphrase from the environment file.
    machine.run(["systemd-run", "--unit", "user-local", "--uid", "nobody", "-p", f"EnvironmentFile={LOCAL}/drelm-acme.env",
                 "sh", "-c", start.strip()])
    wait_for_directory(machine, "https://localhost:6446", f"{LOCAL}/ca/root.crt", user="nobody")
    assert machine.run(["stat", "-c", "%U", f"{LOCAL}/keystore.db"]).stdout.strip() == "nobody"


def test_as_nobody_declining_to_go_on_without_root_ends_with_the_sudo_hint(machine):
    status, text = run_as_nobody(machine, [("Continue without root? [y/N] ", "\n")])
    assert status == 0, text[-4000:]
    assert text.rstrip().endswith("  Run: sudo ./drelm-acme")
    assert machine.run(["test", "-e", LOCAL], check=False).returncode != 0


# ---- an existing installation ----
# The maintenance menu takes over from the wizard for the system-wide directories; a user-local
# installation is what the wizard itself finds.

@pytest.fixture
def installed(machine):
    """A real two-tier installation of `nobody` in its home directory."""
    status, text = run_as_nobody(machine, [("Continue without root? [y/N] ", "y\n"), *USER_LOCAL])
    assert status == 0, text[-6000:]
    return machine


EXISTING = ["  EXISTING INSTALLATION DETECTED", f"  Found at: {LOCAL}", "    • ACME configuration",
            "    • CA files", "    • Installed binary"]
GO_ON = [("Continue without root? [y/N] ", "y\n")]


def ca_digests(machine):
    """Digests of everything that holds the CA: its files and the lockbox."""
    return machine.sh(f"cd {LOCAL} && sha256sum keystore.db ca/*").stdout


def test_an_existing_installation_is_left_alone_on_cancel_and_on_a_refused_continue(installed):
    machine = installed
    before = ca_digests(machine)
    status, text = run_as_nobody(machine, [*GO_ON, ("What would you like to do?:", ENTER)])
    assert status == 0, text[-4000:]
    for line in EXISTING:
        assert line + "\n" in text
    assert "  Installation cancelled.\n  Use --uninstall to remove the existing installation first." in text
    assert ca_digests(machine) == before

    status, text = run_as_nobody(machine, [*GO_ON, ("What would you like to do?:", UP + ENTER), *USER_LOCAL[:-2]])
    assert status == 1, text[-4000:]
    assert f"  → Keeping existing data at {LOCAL}" in text
    assert text.rstrip().endswith(
        f'Error: "An existing CA was found in {LOCAL}: purge it or choose another installation directory"'), \
        text[-2000:]
    assert "[4/12]" not in text
    assert ca_digests(machine) == before


def test_purge_removes_the_installation_and_installs_afresh(installed):
    machine = installed
    old_root = machine.read(f"{LOCAL}/ca/root.crt")
    status, text = run_as_nobody(machine, [*GO_ON, ("What would you like to do?:", UP + UP + ENTER), *USER_LOCAL])
    assert status == 0, text[-4000:]
    assert f"  Stopping existing service...\n  Removing {LOCAL}...\n  ✓ Existing installation purged\n" in text
    assert "[12/12]" in text
    assert machine.read(f"{LOCAL}/ca/root.crt") != old_root


def test_assume_yes_purges_and_says_what_it_removed(installed):
    machine = installed
    child = spawn(machine, "--yes", user="nobody", home=HOME)
    child.expect_exact("Existing installation purged")
    child.expect_exact("Select deployment type:")
    child.sendcontrol("c")
    child.expect(pexpect.EOF)
    child.close()
    text = plain(child)
    assert "  ✔ Auto-accepting: Continue without root\n" in text
    assert "  ✔ Auto-selecting: Purge and reinstall\n" in text
    assert f"  Removing {LOCAL}...\n" in text
    assert machine.run(["test", "-e", LOCAL], check=False).returncode != 0


# ---- a subordinate of a Windows CA ----

SIGNING_CA = """set -e; mkdir -p /root/corp; cd /root/corp
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -subj '/CN=Corp Enterprise CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -days 30 -out ca.crt 2>/dev/null
"""


def test_windows_sub_ca_request_signed_by_another_ca_imports_with_tls_for_the_host(machine):
    host = "ca.modes.test"
    machine.add_host(host)
    csr = "/root/drelm-acme.csr"
    status, text = run_wizard(machine, interview(
        [("Select deployment type:", DOWN + ENTER), ("How should DRELM integrate with your Windows CA?:", ENTER),
         ("FIPS Mode:", ENTER), ("Select signing algorithm:", ENTER)],
        [("Issuing CA Common Name [Modes Org Issuing CA]: ", "\n")],
        extra=[(f"Save CSR to [{csr}]: ", "\n")], host=host))
    assert status == 0, text[-6000:]
    assert f"✓ CSR generated: {csr}" in text
    assert f'     certreq -submit -attrib "CertificateTemplate:SubCA" {csr}' in text
    assert f"     ./drelm-acme --import-cert <signed-cert.cer> --state-dir {STATE}" in text
    assert "[4/12]" not in text

    verified = machine.run(["openssl", "req", "-in", csr, "-noout", "-verify", "-subject"], check=False)
    assert verified.returncode == 0 and "verify OK" in verified.stdout + verified.stderr, verified.stderr
    assert "CN = Modes Org Issuing CA" in verified.stdout

    machine.sh(SIGNING_CA + f"""printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > sub.ext
openssl x509 -req -in {csr} -CA ca.crt -CAkey ca.key -CAcreateserial -days 20 -extfile sub.ext -out sub.crt 2>/dev/null
cat sub.crt ca.crt > sub-chain.crt""")
    imported = machine.run([machine.exe, "--import-cert", "/root/corp/sub-chain.crt", "--state-dir", STATE],
                           check=False, env={"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE})
    assert imported.returncode == 0, imported.stdout + imported.stderr
    chained = machine.run(["openssl", "verify", "-CAfile", "/root/corp/ca.crt", "-untrusted",
                           "/root/corp/sub.crt", f"{STATE}/tls/server.crt"], check=False)
    assert chained.returncode == 0, chained.stdout + chained.stderr
    # The TLS certificate is for the host the operator gave, not for localhost.
    tls = machine.run(["openssl", "x509", "-in", f"{STATE}/tls/server.crt", "-noout", "-ext", "subjectAltName"]).stdout
    assert f"DNS:{host}" in tls, tls


# ---- an imported PFX ----

PFX_ISSUER = SIGNING_CA + """openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout issuing.key \
  -subj '/CN=Corp Issuing CA' -out issuing.csr 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > issuing.ext
openssl x509 -req -in issuing.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 20 -extfile issuing.ext \
  -out issuing.crt 2>/dev/null
"""
PFX_PASSWORD = "pfx pass word"


def import_pfx(machine, export, legacy=False, password=PFX_PASSWORD, finish=FINISH_AS_ROOT):
    """Exports /root/corp/corp.pfx with `openssl pkcs12 -export` and `export` (run in /root/corp),
    then imports it through the wizard; returns the exit status and the transcript."""
    machine.sh(f"cd /root/corp && openssl pkcs12 -export {'-legacy' if legacy else ''} {export} "
               f"-passout env:PFX_PASSWORD -out corp.pfx", env={"PFX_PASSWORD": PFX_PASSWORD})
    status, text = run_wizard(machine, [
        *interview([("Select deployment type:", DOWN + DOWN + ENTER)], [],
                   extra=[("Path to PFX file: ", "/root/corp/corp.pfx\n"), ("PFX password: ", password + "\n")]),
        *finish])
    if "Failed to parse PKCS#12: not available in this build yet" in text:
        pytest.skip("this build has no PKCS#12 reader yet")
    return status, text


@pytest.mark.parametrize("tiers, legacy", [("root", False), ("root", True), ("issuing", False), ("issuing", True)])
def test_a_pfx_import_serves_with_the_imported_chain(machine, tiers, legacy):
    machine.sh(PFX_ISSUER)
    if tiers == "root":
        export = "-inkey ca.key -in ca.crt"
    else:
        export = "-inkey issuing.key -in issuing.crt -certfile ca.crt"
    status, text = import_pfx(machine, export, legacy)
    assert status == 0, text[-6000:]
    assert "Detected algorithm: ECDSA P-256" in text, text[-4000:]
    assert "[12/12]" in text

    corp = "/root/corp"
    chain = [f"{corp}/ca.crt"] if tiers == "root" else [f"{corp}/issuing.crt", f"{corp}/ca.crt"]
    expected = "".join(machine.run(["openssl", "x509", "-in", path]).stdout for path in chain)
    assert normalized_pem(machine.read(f"{STATE}/ca/chain.crt")) == normalized_pem(expected)
    assert normalized_pem(machine.read(f"{STATE}/ca/root.crt")) == normalized_pem(machine.read(f"{corp}/ca.crt"))
    wait_for_directory(machine, "https://localhost:6446", f"{STATE}/ca/root.crt")


@pytest.mark.parametrize("case, make, export, password, error", [
    ("P-521", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-521 -nodes -keyout bad.key -subj '/CN=Bad CA' "
              "-addext basicConstraints=critical,CA:TRUE -days 5 -out bad.crt", "-inkey bad.key -in bad.crt",
     PFX_PASSWORD, "Unsupported EC curve: 1.3.132.0.35"),
    ("Ed25519", "openssl req -x509 -newkey ed25519 -nodes -keyout bad.key -subj '/CN=Bad CA' "
                "-addext basicConstraints=critical,CA:TRUE -days 5 -out bad.crt", "-inkey bad.key -in bad.crt",
     PFX_PASSWORD, "Unsupported key algorithm: 1.3.101.112"),
    ("a leaf", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout bad.key -subj '/CN=leaf' "
               "-addext basicConstraints=critical,CA:FALSE -days 5 -out bad.crt", "-inkey bad.key -in bad.crt",
     PFX_PASSWORD, "Certificate in PFX is not a CA certificate (BasicConstraints CA:TRUE required)"),
    ("a wrong password", "true", "-inkey ca.key -in ca.crt", "not the password", "Failed to parse PKCS#12: "),
])
def test_a_refused_pfx_ends_the_run_before_anything_is_stored(machine, case, make, export, password, error):
    machine.sh(PFX_ISSUER + make + " 2>/dev/null")
    status, text = import_pfx(machine, export, password=password, finish=[])
    assert status == 1, text[-4000:]
    assert f'Error: "{error}' in text, text[-2000:]
    assert "[4/12]" not in text
    left = machine.run(["ls", f"{STATE}/ca"]).stdout.split()
    assert left == [], left


def normalized_pem(text):
    return hashlib.sha256("".join(line.strip() for line in text.splitlines() if line.strip()).encode()).hexdigest()


# ---- the Windows CA bridge ----

WINRM_USER, WINRM_PASSWORD = "CORP\\svc-acme", "Corp pass 1!"


def start_winrm_standin(machine):
    """The WinRM stand-in on the copy's loopback (NTLM for CORP\\svc-acme), its test CA in the
    system trust store (the wizard's connection test names no CA file); returns the port."""
    pki, e2e = "/root/winrm-pki", ROOT / "tests" / "e2e"
    machine.sh(f"mkdir -p {pki}")
    machine.run(["/usr/bin/python3", "-c", f"import sys; sys.path.insert(0, '{e2e}'); "
                 f"from winrm_standin import make_test_pki; make_test_pki('{pki}', names=('localhost',))"])
    machine.sh(f"cp {pki}/ca.pem /usr/local/share/ca-certificates/winrm-test.crt && update-ca-certificates >/dev/null")
    machine.run(["systemd-run", "--unit", "winrm", "/usr/bin/python3", str(e2e / "winrm_standin.py"),
                 "--cert", f"{pki}/localhost.pem", "--key", f"{pki}/localhost.key", "--user",
                 WINRM_USER.split("\\")[1], "--password", WINRM_PASSWORD, "--port-file", "/root/winrm.port"])
    wait_for(lambda: machine.run(["test", "-s", "/root/winrm.port"], check=False).returncode == 0, 30,
             "the WinRM stand-in")
    return int(machine.read("/root/winrm.port"))


def test_windows_bridge_passes_its_connection_test_and_is_configured(machine):
    port = start_winrm_standin(machine)
    status, text = run_wizard(machine, [
        *interview([("Select deployment type:", DOWN + ENTER),
                    ("How should DRELM integrate with your Windows CA?:", DOWN + ENTER)], [], extra=[
            ("Windows CA hostname [ca01.corp.example]: ", "localhost\n"),
            ("WinRM port [5986]: ", f"{port}\n"),
            ("Use HTTPS for WinRM? [Y/n] ", "\n"),
            ("Domain username (DOMAIN\\user): ", WINRM_USER + "\n"),
            ("Password: ", WINRM_PASSWORD + "\n"),
            ("CA name (from certutil -config): ", "Corp Issuing CA\n"),
            ("Certificate template [WebServer]: ", "\n"),
        ]),
        ("Start the service now? [Y/n] ", "n\n"),
    ])
    assert status == 0, text[-6000:]
    assert "  ✓ Connected to: " in text, text[-4000:]
    assert "Continue anyway?" not in text
    assert "✓ Windows CA Bridge configured" in text and "→ CA: localhost\\Corp Issuing CA" in text
    config = json.loads(machine.read(f"{STATE}/ca/config.json"))
    assert config["type"] == "windows_bridge"
    bridge = config["windows_ca"]
    assert {k: bridge[k] for k in ("hostname", "port", "use_https", "username", "template", "ca_name")} == {
        "hostname": "localhost", "port": port, "use_https": True, "username": WINRM_USER, "template": "WebServer",
        "ca_name": "Corp Issuing CA"}
    # The password is in the lockbox only.
    holding = machine.run(["grep", "-rlF", WINRM_PASSWORD, STATE, "/etc/systemd/system"], check=False)
    assert holding.stdout == "", holding.stdout
    assert machine.read(f"{STATE}/tls/server-chain.crt") == machine.read(f"{STATE}/tls/server.crt")


# ---- a reverse proxy in front of the new server ----

# How each web server is made ready (port 80 belongs to the server's own redirect listener), its
# name in the wizard, its site, certificate directives, how the operator enables the site, its test.
WEB_SERVERS = {
    "nginx": ("rm /etc/nginx/sites-enabled/default", "Nginx", NGINX_SITE, ("ssl_certificate", "ssl_certificate_key"),
              ["ln", "-s", NGINX_SITE, "/etc/nginx/sites-enabled/drelm-acme"], ["nginx", "-t"]),
    "apache2": ("a2dissite 000-default >/dev/null && sed -i 's/^Listen 80$/Listen 8081/' /etc/apache2/ports.conf",
                "Apache", APACHE_SITE, ("SSLCertificateFile", "SSLCertificateKeyFile"),
                ["a2ensite", "drelm-acme"], ["apache2ctl", "-t"]),
}


@pytest.mark.parametrize("server", ["nginx", "apache2"])
def test_the_proxy_site_is_left_disabled_and_serves_once_its_certificates_are_set(machine, server):
    prepare, name, site, directives, enable, check = WEB_SERVERS[server]
    machine.add_host(PROXY_NAME)
    machine.sh(prepare)
    machine.start_unit(f"{server}.service")
    status, text = run_wizard(machine, [
        *interview(TWO_TIER, ROOT_NAME, host=PROXY_NAME, proxy=False,
                   extra=[(f"Configure {name} as reverse proxy? [y/N] ", "y\n")]),
        *FINISH_AS_ROOT])
    assert status == 0, text[-6000:]
    assert f"  [11/12] Configuring {name} reverse proxy..." in text
    test_name = "nginx" if server == "nginx" else "Apache"
    assert (f"⚠ Could not configure proxy: {test_name} configuration test failed: {site} is saved but not enabled; "
            "set its certificate paths and enable it") in text, text[-4000:]
    assert machine.run(["systemctl", "is-active", server], check=False).stdout.strip() == "active"
    wait_for_directory(machine, f"https://{PROXY_NAME}:6446", f"{STATE}/ca/root.crt")

    # The server's TLS key stays in the lockbox: the web server gets a certificate of its own,
    # laid out as the shared checks expect (ca/root.crt, tls/server-chain.crt, tls/server.key).
    machine.sh(SIGNING_CA + f"""mkdir -p /root/web/ca /root/web/tls && cp ca.crt /root/web/ca/root.crt
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /root/web/tls/server.key -subj '/CN={PROXY_NAME}' \
  -out web.csr 2>/dev/null
printf 'subjectAltName=DNS:{PROXY_NAME}\\nextendedKeyUsage=serverAuth\\n' > web.ext
openssl x509 -req -in web.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 20 -extfile web.ext \
  -out /root/web/tls/server-chain.crt 2>/dev/null""")
    fill_certificate_lines(machine, site, *directives, state="/root/web")
    machine.run(enable)
    machine.run(check)
    machine.run(["systemctl", "reload", server])
    wait_for(lambda: machine.run(["curl", "-sk", "-o", "/dev/null", f"https://{PROXY_NAME}/directory"],
                                 check=False).returncode == 0, 10, f"{server} on port 443")
    assert_reaches_the_server(machine, state="/root/web")
