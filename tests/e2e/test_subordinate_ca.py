"""Enrolment as a subordinate CA through the real executable: the request (--generate-subordinate-csr)
checked by openssl, openssl as the parent CA signing it, and the import (--import-cert)."""

import json
import os
import pathlib
import sqlite3
import stat
import subprocess

import pytest

PASSPHRASE = "correct horse battery staple"
ESC = "\x1b["


def run(exe, args, env_extra=None, drop=()):
    env = {k: v for k, v in os.environ.items() if k not in ("DRELM_LOCKBOX_PASSPHRASE", "DRELM_KEYSTORE_PASSPHRASE")}
    env.update(env_extra or {})
    for name in drop:
        env.pop(name, None)
    return subprocess.run([str(exe), *args], env=env, capture_output=True, text=True, timeout=120)


def request_args(state, algorithm=None, cn="Drelm Issuing CA", org="Drelm Test"):
    args = ["--generate-subordinate-csr", "--org", org, "--cn", cn, "--external-url", "https://acme.example.test:8443/x",
            "-s", str(state)]
    if algorithm:
        args += ["--algorithm", algorithm]
    return args


def make_request(exe, state, algorithm=None, **kw):
    done = run(exe, request_args(state, algorithm, **kw), {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE})
    assert done.returncode == 0, done.stderr
    return done


def plain(text):
    """The text without its colour escape sequences."""
    out, i = [], 0
    while i < len(text):
        if text.startswith(ESC, i):
            i = text.index("m", i) + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def lockbox_rows(state):
    with sqlite3.connect(state / "keystore.db") as db:
        return {name: (algorithm, description)
                for name, algorithm, description in db.execute("SELECT name, algorithm, description FROM keys")}


# ---- the request ----


@pytest.mark.parametrize("args, env, message", [
    (["--generate-subordinate-csr"], {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE},
     '"Missing required argument: --org <organization name>"'),
    (["--generate-subordinate-csr", "--org", "O"], {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE},
     '"Missing required argument: --cn <CA common name>"'),
    (["--generate-subordinate-csr", "--org", "O", "--cn", "C"], {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE},
     '"Missing required argument: --external-url <hostname>"'),
    (["--generate-subordinate-csr", "--org", "O", "--cn", "C", "--external-url", "h"], {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE},
     '"Missing required argument: --state-dir <path> (use -s)"'),
    ("STATE", {}, '"Missing DRELM_LOCKBOX_PASSPHRASE environment variable. Set it with:\\n'
                  "  export DRELM_LOCKBOX_PASSPHRASE='your-passphrase'\""),
    ("STATE", {"DRELM_LOCKBOX_PASSPHRASE": "", "DRELM_KEYSTORE_PASSPHRASE": PASSPHRASE},
     '"DRELM_LOCKBOX_PASSPHRASE cannot be empty"'),
    ("STATE ECDSA-P256", {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE},
     '"Unknown algorithm: ECDSA-P256. Use: ecdsa-p256, ecdsa-p384, rsa-2048, rsa-4096"'),
])
def test_request_input_errors_create_nothing(drelm_acme, tmp_path, args, env, message):
    state = tmp_path / "state" / "nested"
    if isinstance(args, str):
        args = request_args(state, *args.split()[1:])
    done = run(drelm_acme, args, env)
    assert done.returncode == 1
    assert done.stderr == f"Error: {message}\n"
    assert plain(done.stdout) == "\nDRELM ACME Subordinate CA CSR Generation\n" + "═" * 47 + "\n\n"
    assert not (tmp_path / "state").exists()


@pytest.mark.parametrize("config", ['{"type": "root", "serial_counter": 9}', '{"type": "subordinate_ca"}', "not json"])
def test_request_never_replaces_a_live_ca_configuration(drelm_acme, tmp_path, config):
    (tmp_path / "ca").mkdir()
    (tmp_path / "ca" / "config.json").write_text(config)
    done = run(drelm_acme, request_args(tmp_path), {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE})
    assert done.returncode == 1
    kind = json.loads(config)["type"] if config.startswith("{") else "unknown"
    path = tmp_path / "ca" / "config.json"
    assert done.stderr == f'Error: "ca/config.json at {path} belongs to an existing CA (type \\"{kind}\\"); refusing to replace it"\n'
    assert (tmp_path / "ca" / "config.json").read_text() == config
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ca"]


def test_request_writes_csr_lockbox_entry_and_pending_state(drelm_acme, tmp_path):
    state = tmp_path / "new" / "state"
    done = make_request(drelm_acme, state, "rsa4096")
    out = plain(done.stdout)
    csr = state / "drelm-acme.csr"
    assert out.startswith("\nDRELM ACME Subordinate CA CSR Generation\n" + "═" * 47 + "\n\n"
                          f"  [1/5] Creating state directory: {state}\n"
                          "  [2/5] Initializing encrypted lockbox...\n"
                          "  [3/5] Generating rsa4096 key pair...\n"
                          "  [4/5] Creating certificate signing request...\n"
                          "  [5/5] Storing private key in encrypted lockbox...\n"
                          f"\n       ✓ CSR generated: {csr}\n\n"
                          "  " + "═" * 54 + "\n  NEXT STEPS - Windows CA Subordination\n  " + "═" * 54 + "\n\n")
    assert f"     scp {csr} " in out and ":/tmp/\n" in out
    assert f"     ./drelm-acme --import-cert <signed.cer> --import-chain <root.pem> -s {state}\n" in out
    assert out.endswith(f"  5. Start the ACME server:\n     ./drelm-acme -s {state}\n\n")
    assert "\x1b[36m[1/5]" in done.stdout  # coloured although standard output is a pipe

    # The request verifies and names exactly the CN and O, on a 4096-bit key.
    verified = subprocess.run(["openssl", "req", "-in", str(csr), "-verify", "-noout", "-text"],
                              capture_output=True, text=True)
    assert verified.returncode == 0, verified.stderr
    assert "verify OK" in verified.stdout + verified.stderr
    assert "Subject: CN = Drelm Issuing CA, O = Drelm Test" in verified.stdout or \
           "Subject: O = Drelm Test, CN = Drelm Issuing CA" in verified.stdout
    assert "Public-Key: (4096 bit)" in verified.stdout
    assert "Subject Alternative Name" not in verified.stdout

    config_text = (state / "ca" / "config.json").read_text()
    config = json.loads(config_text)
    assert list(config) == sorted(config) and not config_text.endswith("\n") and '\n  "algorithm"' in config_text
    created = config.pop("created")
    assert created.endswith("+00:00") and "T" in created
    assert config == {"algorithm": "rsa4096", "cn": "Drelm Issuing CA", "csr_path": str(csr),
                      "external_url": "https://acme.example.test:8443/x", "organization": "Drelm Test",
                      "type": "pending_subordinate"}
    assert stat.S_IMODE((state / "keystore.db").stat().st_mode) == 0o600
    assert lockbox_rows(state)["pending-subordinate"] == ("rsa4096", "Pending subordinate CA key")

    # A second run starts over: a new key and request in place of the first.
    first = csr.read_text()
    again = run(drelm_acme, request_args(state, "rsa4096"), {"DRELM_KEYSTORE_PASSPHRASE": PASSPHRASE})
    assert again.returncode == 0, again.stderr
    assert again.stderr == ""
    assert csr.read_text() != first


@pytest.mark.parametrize("algorithm", ["rsa-2048", "rsa2048", "ml-dsa-65"])
def test_request_failures_after_the_checks(drelm_acme, tmp_path, algorithm):
    # The name passes, then the FIPS policy refuses the key: directory and lockbox exist.
    done = run(drelm_acme, request_args(tmp_path / "s", algorithm), {"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE})
    assert done.returncode == 1
    assert f"[3/5] Generating {algorithm} key pair...\n" in plain(done.stdout)
    assert done.stderr.startswith("Error: FIPS 140-3 violation: ") and done.stderr.count("\n") == 1
    assert (tmp_path / "s" / "keystore.db").exists() and not (tmp_path / "s" / "drelm-acme.csr").exists()

    # An existing lockbox under another passphrase: step 2 fails, no key, no request.
    done = run(drelm_acme, request_args(tmp_path / "s"), {"DRELM_LOCKBOX_PASSPHRASE": "another"})
    assert done.returncode == 1
    assert done.stderr == "Error: Failed to open lockbox: Wrong passphrase\n"
    assert "[3/5]" not in done.stdout
    assert not (tmp_path / "s" / "drelm-acme.csr").exists() and not (tmp_path / "s" / "ca" / "config.json").exists()


# ---- openssl as the parent CA, then the import ----

PARENT_KEYS = {"ecdsa-p256": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
               "ecdsa-p384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
               "rsa-4096": ["-newkey", "rsa:4096"]}

CA_EXTENSIONS = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"


def openssl(*args, text=True):
    done = subprocess.run(["openssl", *map(str, args)], capture_output=True, text=text)
    assert done.returncode == 0, done.stderr
    return done


@pytest.fixture(scope="module")
def parent_ca(tmp_path_factory):
    """A P-384 root made by openssl, the parent that signs the requests."""
    d = tmp_path_factory.mktemp("parent")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes", "-keyout", d / "root.key",
            "-out", d / "root.crt", "-subj", "/CN=Parent Root/O=Elsewhere", "-days", "30",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return d


def sign(parent, csr, out, extensions=CA_EXTENSIONS, days="30", extra=()):
    ext = out.with_suffix(".ext")
    ext.write_text(extensions)
    openssl("x509", "-req", "-in", csr, "-CA", parent / "root.crt", "-CAkey", parent / "root.key", "-CAcreateserial",
            "-out", out, "-days", days, "-extfile", ext, *extra)
    return out


def import_cert(exe, state, cert, chain=None, passphrase=PASSPHRASE):
    args = ["--import-cert", str(cert), "-s", str(state)]
    if chain:
        args += ["--import-chain", str(chain)]
    env = {"DRELM_LOCKBOX_PASSPHRASE": passphrase} if passphrase else {}
    return run(exe, args, env)


@pytest.mark.parametrize("algorithm", ["ecdsa-p256", "ecdsa-p384", "rsa-4096", "rsa4096"])
def test_a_request_signed_by_openssl_imports_as_the_issuing_ca(drelm_acme, tmp_path, parent_ca, algorithm):
    state = tmp_path / "state"
    make_request(drelm_acme, state, algorithm)
    (state / "acme-config.json").write_text('{"external_url": "https://192.0.2.10:8443/acme"}')
    signed = sign(parent_ca, state / "drelm-acme.csr", tmp_path / "signed.pem")
    done = import_cert(drelm_acme, state, signed, parent_ca / "root.crt")
    assert done.returncode == 0, done.stderr + done.stdout
    out = plain(done.stdout)
    variant = {"ecdsa-p256": "EcdsaP256", "ecdsa-p384": "EcdsaP384"}.get(algorithm, "Rsa4096")
    for line in ["  [1/6] Loading pending subordinate CA state...", "       ✓ Pending subordinate CA: Drelm Issuing CA",
                 f"       → Algorithm: {variant}", "       ✓ BasicConstraints CA:TRUE verified",
                 "       ✓ KeyUsage keyCertSign verified", "       ✓ Certificate validity period OK",
                 "       ✓ Certificate subject matches CSR", "       ✓ Certificate matches pending private key",
                 f"       ✓ Created chain file: {state}/ca/chain.crt", "  SUBORDINATE CA IMPORT COMPLETE",
                 f"  → Certificate Chain:  {state}/ca/chain.crt"]:
        assert line + "\n" in out

    ca = state / "ca"
    issuing_pem = (ca / "issuing-ca.crt").read_text()
    der = openssl("x509", "-in", signed, "-outform", "DER", text=False).stdout
    assert (ca / "issuing-ca.der").read_bytes() == der == (ca / "issuing.der").read_bytes()
    assert (ca / "issuing.crt").read_text() == issuing_pem
    assert issuing_pem.startswith("-----BEGIN CERTIFICATE-----\n") and "\r" not in issuing_pem
    assert (ca / "parent-ca.crt").read_text() == (parent_ca / "root.crt").read_text()
    assert (ca / "chain.crt").read_text() == issuing_pem + (parent_ca / "root.crt").read_text()

    config_text = (ca / "config.json").read_text()
    config = json.loads(config_text)
    assert config.pop("imported")
    assert config == {"algorithm": variant, "cn": "Drelm Issuing CA", "parent_ca": str(parent_ca / "root.crt"),
                      "serial_counter": 2, "type": "subordinate_ca"}
    rows = lockbox_rows(state)
    assert rows["issuing-ca"] == (variant, "Subordinate CA private key (imported)")
    assert rows["tls-server"] == (variant, "TLS server private key")
    assert "pending-subordinate" in rows

    # The TLS certificate chains to the parent through the imported CA, for the configured host.
    tls = state / "tls"
    openssl("verify", "-CAfile", parent_ca / "root.crt", "-untrusted", ca / "issuing-ca.crt", tls / "server.crt")
    text = openssl("x509", "-in", tls / "server.crt", "-noout", "-text").stdout
    assert "Subject: CN = 192.0.2.10" in text
    assert "DNS:192.0.2.10" in text and "IP Address:192.0.2.10" in text
    assert (tls / "server-chain.crt").read_text() == (tls / "server.crt").read_text() + (ca / "chain.crt").read_text()

    # The enrolment is over: a second import finds no pending state.
    again = import_cert(drelm_acme, state, signed)
    assert again.returncode == 0
    assert "Failed to load pending state: No pending subordinate CA found in state directory" in plain(again.stdout)


def test_without_acme_config_the_tls_certificate_is_for_the_host_of_the_request(drelm_acme, tmp_path, parent_ca):
    # An installation waiting for its CA has no acme-config.json yet; the request named the host.
    state = tmp_path / "state"
    make_request(drelm_acme, state)
    signed = sign(parent_ca, state / "drelm-acme.csr", tmp_path / "signed.pem")
    done = import_cert(drelm_acme, state, signed, parent_ca / "root.crt")
    assert done.returncode == 0, done.stderr + done.stdout
    text = openssl("x509", "-in", state / "tls" / "server.crt", "-noout", "-text").stdout
    assert "Subject: CN = acme.example.test" in text and "DNS:acme.example.test" in text, text
    assert "localhost" not in text


@pytest.fixture(scope="module")
def pending(drelm_acme, tmp_path_factory, parent_ca):
    """One pending P-256 request and the parent's signature of it, copied per test."""
    d = tmp_path_factory.mktemp("pending")
    make_request(drelm_acme, d / "state")
    sign(parent_ca, d / "state" / "drelm-acme.csr", d / "signed.pem")
    return d


@pytest.fixture
def pending_state(pending, tmp_path):
    import shutil
    shutil.copytree(pending / "state", tmp_path / "state")
    return tmp_path / "state"


def hostile_certificate(kind, parent, state, tmp):
    csr = state / "drelm-acme.csr"
    good = sign(parent, csr, tmp / "good.pem")
    if kind == "not a CA":
        return sign(parent, csr, tmp / "c.pem", "basicConstraints=CA:FALSE\nkeyUsage=keyCertSign\n")
    if kind == "no basic constraints":
        return sign(parent, csr, tmp / "c.pem", "keyUsage=keyCertSign\n")
    if kind == "no keyCertSign":
        return sign(parent, csr, tmp / "c.pem", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,cRLSign\n")
    if kind == "no key usage":
        return sign(parent, csr, tmp / "c.pem", "basicConstraints=critical,CA:TRUE\n")
    if kind == "expired":
        return sign(parent, csr, tmp / "c.pem", days="-1")
    if kind == "wrong CN":
        other = tmp / "other.csr"
        openssl("req", "-new", "-key", parent / "root.key", "-subj", "/CN=Drelm Issuing ca", "-out", other)
        return sign(parent, other, tmp / "c.pem")
    if kind == "another key":
        other = tmp / "other.csr"
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                tmp / "other.key", "-subj", "/CN=Drelm Issuing CA", "-out", other)
        return sign(parent, other, tmp / "c.pem")
    if kind == "junk around the PEM":
        (tmp / "c.pem").write_text("Certificate:\n  issued by the parent\n" + good.read_text() + "trailing words\n")
        return tmp / "c.pem"
    if kind == "DER":
        openssl("x509", "-in", good, "-outform", "DER", "-out", tmp / "c.der")
        return tmp / "c.der"
    if kind == "truncated PEM":
        text = good.read_text()
        (tmp / "c.pem").write_text(text[:len(text) // 2])
        return tmp / "c.pem"
    if kind == "truncated DER":
        openssl("x509", "-in", good, "-outform", "DER", "-out", tmp / "full.der")
        (tmp / "c.der").write_bytes((tmp / "full.der").read_bytes()[:-10])
        return tmp / "c.der"
    if kind == "footer before header":
        text = good.read_text()
        (tmp / "c.pem").write_text("-----END CERTIFICATE-----\n" + text.replace("-----END CERTIFICATE-----", ""))
        return tmp / "c.pem"
    if kind == "bad base64":
        (tmp / "c.pem").write_text("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")
        return tmp / "c.pem"
    if kind == "missing file":
        return tmp / "absent.pem"
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, error", [
    ("not a CA", "Certificate validation failed: Certificate is not a CA certificate (BasicConstraints CA:TRUE required)"),
    ("no basic constraints", "Certificate validation failed: Certificate is not a CA certificate (BasicConstraints CA:TRUE required)"),
    ("no keyCertSign", "KeyUsage validation failed: Certificate missing KeyUsage extension with keyCertSign bit"),
    ("no key usage", "KeyUsage validation failed: Certificate missing KeyUsage extension with keyCertSign bit"),
    ("expired", "Certificate validity check failed: Certificate has expired"),
    ("wrong CN", "Subject verification failed: Certificate subject does not match expected CN: "
                 "expected 'Drelm Issuing CA', got 'Drelm Issuing ca'"),
    ("another key", "Key verification failed: Certificate does not match pending private key"),
    ("junk around the PEM", None),
    ("DER", None),
    ("truncated PEM", "Failed to parse certificate: Invalid certificate format: missing PEM footer"),
    ("truncated DER", "Failed to parse certificate: Invalid certificate format: invalid DER: "),
    ("footer before header", "Failed to parse certificate: Invalid certificate format: malformed PEM: header appears after footer"),
    ("bad base64", "Failed to parse certificate: Invalid certificate format: invalid base64: "),
    ("missing file", "Failed to read certificate file '{path}': No such file or directory"),
])
def test_import_refuses_hostile_certificates(drelm_acme, tmp_path, parent_ca, pending_state, kind, error):
    cert = hostile_certificate(kind, parent_ca, pending_state, tmp_path)
    before = (pending_state / "ca" / "config.json").read_text()
    done = import_cert(drelm_acme, pending_state, cert)
    if error is None:
        assert done.returncode == 0, done.stderr
        assert json.loads((pending_state / "ca" / "config.json").read_text())["type"] == "subordinate_ca"
        return
    assert done.returncode == 1
    expected = 'Error: "' + error.replace("{path}", str(cert))
    assert done.stderr.startswith(expected), done.stderr
    assert done.stderr.count("\n") == 1
    assert (pending_state / "ca" / "config.json").read_text() == before
    assert not (pending_state / "ca" / "issuing-ca.crt").exists()
    assert "pending-subordinate" in lockbox_rows(pending_state) and "issuing-ca" not in lockbox_rows(pending_state)


@pytest.mark.parametrize("config, line", [
    (None, "No CA configuration found at {config}"),
    ('{"type": "root", "cn": "X"}', "Failed to load pending state: No pending subordinate CA found in state directory"),
    ('{"type": "pending_subordinate", "algorithm": "ecdsa-p256", "csr_path": "x"}',
     "Failed to load pending state: Invalid certificate format: missing 'cn' field"),
    ('{"type": "pending_subordinate", "cn": "C", "algorithm": "rsa-3072", "csr_path": "x"}',
     "Failed to load pending state: Invalid certificate format: unknown algorithm: rsa-3072"),
    ('{"type": "pending_subordinate", "cn": "C", "algorithm": "ecdsa-p256", "csr_path": "/s/../etc/passwd"}',
     "Failed to load pending state: Path contains invalid traversal components"),
    ('{"type": "pending_subordinate", "cn": "C", "algorithm": "ecdsa-p256", "csr_path": "/s/%2e%2e/x"}',
     "Failed to load pending state: Path contains invalid traversal components"),
    ('{"type": "pending_subordinate", "cn": "C", "algorithm": "ecdsa-p256"}',
     "Failed to load pending state: Invalid certificate format: missing 'csr_path' field"),
])
def test_import_without_a_usable_pending_state_reports_and_succeeds(drelm_acme, tmp_path, parent_ca, config, line):
    state = tmp_path / "state"
    (state / "ca").mkdir(parents=True)
    if config is not None:
        (state / "ca" / "config.json").write_text(config)
    done = import_cert(drelm_acme, state, tmp_path / "whatever.pem")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = plain(done.stdout)
    assert "       ✗ " + line.format(config=state / "ca" / "config.json") + "\n" in out
    assert sorted(p.name for p in (state / "ca").iterdir()) == ([] if config is None else ["config.json"])


def test_the_server_loads_the_imported_ca_and_serves_its_tls_certificate(drelm_acme, tmp_path, parent_ca, pending_state):
    import socket
    import time
    import ssl
    signed = sign(parent_ca, pending_state / "drelm-acme.csr", tmp_path / "signed.pem")
    assert import_cert(drelm_acme, pending_state, signed, parent_ca / "root.crt").returncode == 0
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRELM_")}
    env.update(DRELM_LOCKBOX_PASSPHRASE=PASSPHRASE, NO_COLOR="1")
    server = subprocess.Popen([str(drelm_acme), "-s", str(pending_state), "--host", "127.0.0.1", "--port", str(port),
                               "--external-url", f"https://localhost:{port}"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        context = ssl.create_default_context(cafile=str(parent_ca / "root.crt"))
        deadline = time.monotonic() + 30
        while True:
            try:
                # The TLS certificate names the host the request was made for.
                with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
                        context.wrap_socket(raw, server_hostname="acme.example.test") as tls:
                    tls.sendall(b"GET /ca.crt HTTP/1.1\r\nHost: acme.example.test\r\nConnection: close\r\n\r\n")
                    reply = b""
                    while chunk := tls.recv(65536):
                        reply += chunk
                served = reply.split(b"\r\n\r\n", 1)[1].decode()
                break
            except OSError:
                assert server.poll() is None, server.stdout.read()
                assert time.monotonic() < deadline, "the server did not answer"
                time.sleep(0.2)
        # The TLS certificate, issued by the imported CA, verifies against the parent alone.
        assert served == (pending_state / "ca" / "issuing-ca.crt").read_text()
    finally:
        server.terminate()
        log = server.communicate(timeout=10)[0]
    assert "Loaded CA from encrypted lockbox (key: issuing-ca)" in log
