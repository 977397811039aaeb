"""`drelm-acme --renew-tls` against scratch state directories: when it renews, what the new files
hold (checked with openssl and python3-cryptography), where the key goes (key file or lockbox),
how systemctl is driven, and that certificate and key still match after a failure half-way."""
import datetime
import ipaddress
import json
import os
import pathlib
import re
import shutil
import sqlite3
import stat
import subprocess
import textwrap
import time

import pytest
from argon2.low_level import Type, hash_secret_raw
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

ROOT = pathlib.Path(__file__).resolve().parents[2]
DAY = datetime.timedelta(days=1)
PASSPHRASE = "renewal lockbox pass"
OLD_NAMES = {"dns": ["localhost", "ca.test"], "ip": ["127.0.0.1", "::1"]}


# ---- scratch state ----

def load_pem_key(path):
    return serialization.load_pem_private_key(path.read_bytes(), None)


def make_server_certificate(state, lifetime, common_name="localhost", names=OLD_NAMES, key=None):
    """Replaces tls/ with a certificate from the CA that ends `lifetime` from now, its key and a
    chain file; returns the certificate."""
    ca = state / "ca"
    issuer_stem = "issuing" if (ca / "issuing.crt").exists() else "root"
    issuer = x509.load_pem_x509_certificate((ca / f"{issuer_stem}.crt").read_bytes())
    issuer_key = load_pem_key(ca / f"{issuer_stem}.key")
    key = key or ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)] if common_name else [])
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer.subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - DAY).not_valid_after(now + lifetime))
    sans = [x509.DNSName(n) for n in names["dns"]] + [x509.IPAddress(ipaddress.ip_address(a)) for a in names["ip"]]
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    digest = None if isinstance(issuer_key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    certificate = builder.sign(issuer_key, digest)
    tls = state / "tls"
    shutil.rmtree(tls)
    tls.mkdir(mode=0o700)
    pem = certificate.public_bytes(serialization.Encoding.PEM)
    (tls / "server.crt").write_bytes(pem)
    chain = pem + ((ca / "issuing.crt").read_bytes() if issuer_stem == "issuing" else b"")
    (tls / "server-chain.crt").write_bytes(chain)
    key_path = tls / "server.key"
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    key_path.chmod(0o600)
    return certificate


@pytest.fixture
def state(tmp_path):
    directory = tmp_path / "state"
    subprocess.run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(directory)], check=True,
                   capture_output=True)
    return directory


def openssl_ca(state, algorithm_args):
    """Replaces the CA with a root only, its key made by `openssl genpkey algorithm_args`."""
    ca = state / "ca"
    shutil.rmtree(ca)
    ca.mkdir()
    subprocess.run(["openssl", "genpkey", *algorithm_args, "-out", str(ca / "root.key")], check=True,
                   capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-new", "-key", str(ca / "root.key"), "-days", "365",
                    "-subj", "/CN=renewal test root", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", str(ca / "root.crt")],
                   check=True, capture_output=True)
    (ca / "config.json").write_text('{"serial_counter": 41, "type": "root_ca"}')


# ---- the lockbox, written and read from its file format ----

def derive(passphrase, salt):
    return hash_secret_raw(passphrase.encode(), salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                           type=Type.ID, version=19)


def seal(value):
    salt, nonce = os.urandom(16), os.urandom(12)
    return salt + nonce + AESGCM(derive(PASSPHRASE, salt)).encrypt(nonce, value, None)


def make_lockbox(state, values):
    db = sqlite3.connect(state / "keystore.db")
    with db:
        db.execute("CREATE TABLE keys (name TEXT PRIMARY KEY NOT NULL, encrypted_data BLOB NOT NULL, algorithm TEXT,"
                   " created_at TEXT NOT NULL DEFAULT (datetime('now')), description TEXT)")
        db.execute("INSERT INTO keys (name, encrypted_data, description) VALUES (?, ?, ?)",
                   ("__sentinel__", seal(b"drelm-lockbox-v01"), "Passphrase verification sentinel"))
        for name, value in values.items():
            db.execute("INSERT INTO keys (name, encrypted_data) VALUES (?, ?)", (name, seal(value)))
    db.close()


def lockbox_row(state, name):
    db = sqlite3.connect(state / "keystore.db")
    row = db.execute("SELECT encrypted_data, description FROM keys WHERE name = ?", (name,)).fetchone()
    db.close()
    if row is None:
        return None
    blob, description = row
    return AESGCM(derive(PASSPHRASE, blob[:16])).decrypt(blob[16:28], blob[28:], None), description


# ---- running the command ----

@pytest.fixture
def fake_bin(tmp_path):
    """A recording `systemctl` first on PATH: SYSTEMCTL_STATE is what is-active prints,
    SYSTEMCTL_RESTART_STATUS the exit status of restart."""
    directory = tmp_path / "bin"
    directory.mkdir()
    script = directory / "systemctl"
    script.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        echo "$*" >> {tmp_path / "systemctl.log"}
        case "$1" in
          is-active) echo "${{SYSTEMCTL_STATE:-active}}" ;;
          restart) exit "${{SYSTEMCTL_RESTART_STATUS:-0}}" ;;
        esac
        """))
    script.chmod(0o755)
    return directory


def systemctl_calls(tmp_path):
    log = tmp_path / "systemctl.log"
    return log.read_text().splitlines() if log.exists() else []


def renew(exe, state, fake_bin, prefix=(), extra_args=(), **env):
    environment = dict(os.environ, PATH=f"{fake_bin}:{os.environ['PATH']}", NO_COLOR="1")
    environment.pop("DRELM_LOCKBOX_PASSPHRASE", None)
    environment.update(env)
    return subprocess.run([*prefix, str(exe), "--renew-tls", "-s", str(state), *extra_args], capture_output=True,
                          text=True, timeout=120, env=environment, stdin=subprocess.DEVNULL)


# ---- checks on the result ----

def names_of(certificate):
    try:
        sans = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return {"dns": [], "ip": []}
    return {"dns": sans.get_values_for_type(x509.DNSName),
            "ip": [str(a) for a in sans.get_values_for_type(x509.IPAddress)]}


def public_der(key_or_certificate):
    public = key_or_certificate.public_key()
    return public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def assert_pair_matches(certificate_pem, key_pem):
    certificate = x509.load_pem_x509_certificate(certificate_pem)
    key = serialization.load_pem_private_key(key_pem, None)
    assert public_der(certificate) == public_der(key)


def openssl_verify(state, certificate_path):
    args = ["openssl", "verify", "-CAfile", str(state / "ca" / "root.crt")]
    if (state / "ca" / "issuing.crt").exists():
        args += ["-untrusted", str(state / "ca" / "issuing.crt")]
    out = subprocess.run(args + [str(certificate_path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def pem_certificates(data):
    blocks = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", data, re.S)
    return [x509.load_pem_x509_certificate(block) for block in blocks]


def copies(state, stem):
    return sorted(p for p in (state / "tls").iterdir() if p.name.startswith(stem + "."))


def assert_renewed(state, old, old_key_pem):
    tls = state / "tls"
    new_pem = (tls / "server.crt").read_bytes()
    new = x509.load_pem_x509_certificate(new_pem)
    assert new.serial_number != old.serial_number
    openssl_verify(state, tls / "server.crt")
    assert names_of(new) == names_of(old)
    assert new.subject == old.subject
    lifetime = new.not_valid_after - new.not_valid_before
    assert datetime.timedelta(days=365) <= lifetime <= datetime.timedelta(days=365, minutes=6)
    # The chain file start-up prefers: the new certificate, then the old chain's CA certificates.
    chain = pem_certificates((tls / "server-chain.crt").read_bytes())
    assert chain == [new, x509.load_pem_x509_certificate((state / "ca" / "issuing.crt").read_bytes())]
    # Copies of the old files.
    [certificate_copy] = copies(state, "server.crt")
    assert x509.load_pem_x509_certificate(certificate_copy.read_bytes()) == old
    [key_copy] = copies(state, "server.key")
    assert key_copy.read_bytes() == old_key_pem
    assert stat.S_IMODE(key_copy.stat().st_mode) == 0o600
    return new_pem


# ---- the cases ----

@pytest.mark.parametrize("lifetime, days, renewed", [
    (31 * DAY + datetime.timedelta(minutes=2), "31", False),  # a margin for a slow machine
    (30 * DAY + datetime.timedelta(hours=23), "30", True),
    (-datetime.timedelta(hours=1), "0", True),
], ids=["31 days and 2 minutes left", "30 days 23 hours left", "expired"])
def test_the_remaining_lifetime_decides_and_a_renewal_keeps_the_names(drelm_acme, state, fake_bin, tmp_path,
                                                                       lifetime, days, renewed):
    old = make_server_certificate(state, lifetime)
    old_files = {p.name: p.read_bytes() for p in (state / "tls").iterdir()}
    out = renew(drelm_acme, state, fake_bin)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stderr == ""
    lines = out.stdout.splitlines()
    assert lines[:2] == ["DRELM ACME TLS Certificate Renewal Check", f"State directory: {state}"]
    assert f"Certificate expires in {days} days" in lines
    assert ("ERROR: Certificate has already expired!" in lines) == (lifetime < datetime.timedelta(0))
    if not renewed:
        assert lines[-1] == "Certificate is still valid, no renewal needed."
        assert {p.name: p.read_bytes() for p in (state / "tls").iterdir()} == old_files
        assert systemctl_calls(tmp_path) == []
        return

    new_pem = assert_renewed(state, old, old_files["server.key"])
    key_path = state / "tls" / "server.key"
    assert stat.S_IMODE(key_path.stat().st_mode) == 0o600
    assert_pair_matches(new_pem, key_path.read_bytes())
    # The CA starts from the stored counter (1) and the issuance advances it.
    assert json.loads((state / "ca" / "config.json").read_text()) == {"serial_counter": 2}
    assert systemctl_calls(tmp_path) == ["is-active drelm-acme.service", "reload drelm-acme.service",
                                         "restart drelm-acme.service"]
    assert lines[-4:] == [f"Wrote new certificate to {state}/tls/server.crt", "Reloading DRELM ACME service...",
                          "Service restarted with new certificate.", "TLS certificate renewed successfully!"]


def test_with_a_lockbox_the_key_goes_there_and_the_key_file_is_removed(drelm_acme, state, fake_bin):
    old = make_server_certificate(state, 10 * DAY)
    old_key_pem = (state / "tls" / "server.key").read_bytes()
    make_lockbox(state, {"issuing-ca": (state / "ca" / "issuing.key").read_bytes()})
    (state / "ca" / "issuing.key").unlink()
    (state / "ca" / "root.key").unlink()

    out = renew(drelm_acme, state, fake_bin, DRELM_LOCKBOX_PASSPHRASE=PASSPHRASE)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "Loading CA key from encrypted lockbox..." in out.stdout
    assert "Stored renewed TLS key in encrypted lockbox" in out.stdout
    new_pem = assert_renewed(state, old, old_key_pem)
    assert not (state / "tls" / "server.key").exists()  # start-up would take it over the lockbox's
    stored, description = lockbox_row(state, "tls-server")
    assert description == "TLS server private key (renewed)"
    assert_pair_matches(new_pem, stored)


def test_a_lockbox_without_the_ca_key_fails_without_trying_the_key_files(drelm_acme, state, fake_bin):
    make_server_certificate(state, 10 * DAY)
    make_lockbox(state, {})
    before = (state / "tls" / "server.crt").read_bytes()
    out = renew(drelm_acme, state, fake_bin, DRELM_LOCKBOX_PASSPHRASE=PASSPHRASE)
    assert out.returncode == 1
    assert out.stderr.startswith("Error: Failed to load key 'issuing-ca' from lockbox") and out.stderr.count("\n") == 1
    assert (state / "tls" / "server.crt").read_bytes() == before


def remove(*relative):
    def change(state):
        for path in relative:
            target = state / path
            shutil.rmtree(target) if target.is_dir() else target.unlink()
    return change


@pytest.mark.parametrize("change, status, last_line", [
    (remove("tls/server.crt"), 0, "TLS may not be configured for this installation."),
    (remove("ca"), 1, "ERROR: CA not found at {state}/ca"),
    (remove("ca/issuing.crt", "ca/root.crt"), 1, "ERROR: CA certificate not found"),
    (remove("ca/issuing.key", "ca/root.key"), 1, "ERROR: CA key not found"),
], ids=["no certificate", "no CA directory", "no CA certificate", "no CA key"])
def test_missing_pieces_end_with_their_line(drelm_acme, state, fake_bin, change, status, last_line):
    make_server_certificate(state, 10 * DAY)
    change(state)
    out = renew(drelm_acme, state, fake_bin)
    assert out.returncode == status
    assert out.stdout.splitlines()[-1] == last_line.format(state=state)
    assert out.stderr == ""  # the line is the whole report


def test_without_a_common_name_or_names_the_new_certificate_is_for_localhost(drelm_acme, state, fake_bin):
    make_server_certificate(state, 10 * DAY, common_name=None, names={"dns": [], "ip": []})
    out = renew(drelm_acme, state, fake_bin)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "Renewing certificate for: localhost" in out.stdout
    new = x509.load_pem_x509_certificate((state / "tls" / "server.crt").read_bytes())
    assert new.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "localhost"
    assert names_of(new) == {"dns": ["localhost"], "ip": []}


@pytest.mark.parametrize("genpkey, key_type, key_size, note", [
    (["-algorithm", "ED25519"], ec.EllipticCurvePrivateKey, 256, True),
    (["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"], rsa.RSAPrivateKey, 4096, False),
    (["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"], ec.EllipticCurvePrivateKey, 384, False),
], ids=["Ed25519 CA gets a P-256 key", "RSA-4096 CA", "P-384 CA"])
def test_the_new_key_follows_the_ca_unless_tls_cannot_use_it(drelm_acme, state, fake_bin, genpkey, key_type,
                                                             key_size, note):
    openssl_ca(state, genpkey)
    make_server_certificate(state, 10 * DAY)
    out = renew(drelm_acme, state, fake_bin)
    assert out.returncode == 0, out.stdout + out.stderr
    openssl_verify(state, state / "tls" / "server.crt")
    key = load_pem_key(state / "tls" / "server.key")
    assert isinstance(key, key_type) and key.key_size == key_size
    assert ("cannot serve TLS here: the new server key is ECDSA P-256" in out.stdout) == note
    assert_pair_matches((state / "tls" / "server.crt").read_bytes(), (state / "tls" / "server.key").read_bytes())
    # Every other member of the configuration stays; the counter moves on from 41.
    assert json.loads((state / "ca" / "config.json").read_text()) == {"serial_counter": 42, "type": "root_ca"}


@pytest.mark.parametrize("env, status, calls", [
    ({"SYSTEMCTL_STATE": "inactive"}, 0, ["is-active drelm-acme.service"]),
    ({"SYSTEMCTL_RESTART_STATUS": "3"}, 1,
     ["is-active drelm-acme.service", "reload drelm-acme.service", "restart drelm-acme.service"]),
], ids=["inactive service", "failing restart"])
def test_the_service_is_restarted_only_when_active_and_a_failed_restart_keeps_the_files(
        drelm_acme, state, fake_bin, tmp_path, env, status, calls):
    old = make_server_certificate(state, 10 * DAY)
    old_key_pem = (state / "tls" / "server.key").read_bytes()
    out = renew(drelm_acme, state, fake_bin, **env)
    assert out.returncode == status, out.stdout + out.stderr
    assert systemctl_calls(tmp_path) == calls
    new_pem = assert_renewed(state, old, old_key_pem)
    assert_pair_matches(new_pem, (state / "tls" / "server.key").read_bytes())
    if status:
        assert out.stderr == "Error: Failed to restart drelm-acme.service: systemctl ended with exit status 3\n"
        assert "TLS certificate renewed successfully!" not in out.stdout


def test_a_systemctl_that_cannot_be_started_is_reported_on_standard_error(drelm_acme, state, fake_bin):
    # Answers is-active, then is gone (and no other is on PATH): reload and restart cannot start.
    script = fake_bin / "systemctl"
    script.write_text('#!/bin/sh\necho active\n/bin/rm -f "$0"\n')
    make_server_certificate(state, 10 * DAY)
    out = renew(drelm_acme, state, fake_bin, PATH=str(fake_bin))
    assert out.returncode == 1, out.stdout + out.stderr
    warnings = [line for line in out.stderr.splitlines() if "WARN" in line]
    assert len(warnings) == 2, out.stderr
    for line, verb in zip(warnings, ["reload", "restart"]):
        assert "drelm_acme::commands" in line and f"Failed to {verb} drelm-acme.service: No such file" in line
    assert out.stderr.splitlines()[-1] == "Error: Failed to restart drelm-acme.service: No such file or directory"
    assert_pair_matches((state / "tls" / "server.crt").read_bytes(), (state / "tls" / "server.key").read_bytes())


def test_without_systemctl_the_service_counts_as_inactive(drelm_acme, state, tmp_path):
    make_server_certificate(state, 10 * DAY)
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    out = subprocess.run([str(drelm_acme), "--renew-tls", "-s", str(state)], capture_output=True, text=True,
                         timeout=120, env={"PATH": str(empty)})
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines()[-1] == "TLS certificate renewed successfully!"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace")
@pytest.mark.parametrize("lockbox", [False, True], ids=["key file", "lockbox"])
@pytest.mark.parametrize("blocked", ["server.crt", "server-chain.crt"])
def test_a_failure_after_the_key_is_stored_leaves_a_matching_pair(drelm_acme, state, fake_bin, lockbox, blocked):
    make_server_certificate(state, 10 * DAY)
    tls = state / "tls"
    old_files = {name: (tls / name).read_bytes() for name in ("server.crt", "server-chain.crt", "server.key")}
    env = {}
    if lockbox:
        make_lockbox(state, {"issuing-ca": (state / "ca" / "issuing.key").read_bytes(),
                             "tls-server": b"an older key that the key file overrides"})
        env["DRELM_LOCKBOX_PASSPHRASE"] = PASSPHRASE
    # A file that is a mount point cannot be replaced by a rename: the write of that file fails.
    target = tls / blocked
    prefix = ["unshare", "--mount", "sh", "-c", f'mount --bind "{target}" "{target}" && exec "$@"', "renew"]
    out = renew(drelm_acme, state, fake_bin, prefix=prefix, **env)
    assert out.returncode == 1, out.stdout + out.stderr
    assert out.stderr.startswith("Error: ") and out.stderr.count("\n") == 1
    assert "Wrote new certificate" not in out.stdout
    assert (tls / "server.crt").read_bytes() == old_files["server.crt"]
    assert (tls / "server-chain.crt").read_bytes() == old_files["server-chain.crt"]
    if lockbox:
        assert not (tls / "server.key").exists()
        restored, _ = lockbox_row(state, "tls-server")
        assert restored == old_files["server.key"]
    else:
        assert (tls / "server.key").read_bytes() == old_files["server.key"]


def test_renewal_comes_before_the_subordinate_import(drelm_acme, state, fake_bin):
    make_server_certificate(state, 40 * DAY)
    out = renew(drelm_acme, state, fake_bin, extra_args=["--import-cert", str(state / "missing.crt")])
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines()[-1] == "Certificate is still valid, no renewal needed."


SERVE_SCRIPT = r"""
set -e
ip link set lo up
"$EXE" --state-dir "$STATE" --host 127.0.0.1 --port 8443 --external-url https://localhost:8443 > "$LOG" 2>&1 &
server=$!
for i in $(seq 1 300); do
  if openssl s_client -connect 127.0.0.1:8443 -servername localhost </dev/null 2>/dev/null \
      | openssl x509 -outform PEM > "$OUT" 2>/dev/null; then break; fi
  sleep 0.1
done
kill $server
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a network namespace")
def test_the_server_then_serves_the_new_certificate(drelm_acme, state, fake_bin, tmp_path):
    make_server_certificate(state, 10 * DAY)
    out = renew(drelm_acme, state, fake_bin)
    assert out.returncode == 0, out.stdout + out.stderr
    served = tmp_path / "served.pem"
    env = dict(os.environ, EXE=str(drelm_acme), STATE=str(state), LOG=str(tmp_path / "server.log"), OUT=str(served))
    subprocess.run(["unshare", "--net", "bash", "-c", SERVE_SCRIPT], env=env, check=True, timeout=120)
    assert served.exists() and served.stat().st_size > 0, (tmp_path / "server.log").read_text()
    new = x509.load_pem_x509_certificate((state / "tls" / "server.crt").read_bytes())
    assert x509.load_pem_x509_certificate(served.read_bytes()) == new
