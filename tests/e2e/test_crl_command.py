"""`--update-crl` on scratch state directories, checked with the openssl CLI, gnutls certtool and
python3-cryptography."""
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import threading

import pytest
from cryptography import x509

# CAs made with `openssl req -x509`: the key options and the signature the CRL must carry.
CA_KINDS = {
    "p256": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "ecdsa-with-SHA256"),
    "rsa3072": (["-newkey", "rsa:3072"], "sha384WithRSAEncryption"),
    "ed25519": (["-newkey", "ed25519"], "ED25519"),
}


def make_ca(ca_dir: pathlib.Path, stem: str, key_options, subject="/CN=CRL Test Root/O=Example Org"):
    ca_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", *key_options, "-nodes", "-keyout", str(ca_dir / f"{stem}.key"),
         "-out", str(ca_dir / f"{stem}.crt"), "-subj", subject, "-days", "30",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-addext", "subjectKeyIdentifier=hash"],
        check=True, capture_output=True)


def write_revocations(state: pathlib.Path, rows):
    records = [{"serial": serial, "certificate_der": "", "revoked_at": at, "reason": reason}
               for serial, at, reason in rows]
    (state / "ca" / "revocations.json").write_text(json.dumps(records))


def update_crl(exe, state, *extra, env=None):
    args = [str(exe), "--update-crl", *extra]
    if state is not None:
        args += ["-s", str(state)]
    run_env = {k: v for k, v in os.environ.items() if not k.startswith("DRELM_")}
    run_env.update(env or {})
    return subprocess.run(args, capture_output=True, text=True, timeout=60, env=run_env)


@pytest.fixture
def p256_state(tmp_path):
    state = tmp_path / "state"
    make_ca(state / "ca", "root", CA_KINDS["p256"][0])
    return state


@pytest.mark.parametrize("kind", sorted(CA_KINDS))
def test_the_crl_verifies_under_openssl_and_gnutls_and_lists_the_revocations(drelm_acme, tmp_path, kind):
    key_options, signature = CA_KINDS[kind]
    state = tmp_path / "state"
    make_ca(state / "ca", "root", key_options)
    write_revocations(state, [
        ("0A1b", "2026-01-02T03:04:05Z", 1),
        ("ABC", "2026-01-02T03:04:06Z", 9),   # odd length: the number 0x0ABC
        ("zz", "2026-01-02T03:04:07Z", 1),    # names no certificate: left out
        ("7F", "2026-01-02T03:04:08Z", 7),    # 7 is no reason: unspecified
    ])

    run = update_crl(drelm_acme, state)
    assert run.returncode == 0, run.stderr
    ca = state / "ca"
    lines = run.stdout.splitlines()
    assert lines[:6] == [
        "DRELM ACME CRL Update",
        f"State directory: {state}",
        "Loaded CA from file-based keys",
        "Revocations loaded: 4",
        "CRL #1 generated successfully",
        "  Revoked certificates: 3",
    ]
    assert re.fullmatch(r"  Valid until: Some\(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z\)", lines[6])
    assert lines[7:] == [f"  DER: {ca / 'crl.der'}", f"  PEM: {ca / 'crl.pem'}"]
    # The one bad serial is named on standard error, nothing else is.
    assert "Revocation left out of the CRL" in run.stderr and run.stderr.count("\n") == 1, run.stderr

    verified = subprocess.run(["openssl", "crl", "-in", str(ca / "crl.pem"), "-CAfile", str(ca / "root.crt"),
                               "-verify", "-text", "-noout"], capture_output=True, text=True)
    assert verified.returncode == 0 and "verify OK" in verified.stderr, verified.stderr
    text = verified.stdout
    assert f"Signature Algorithm: {signature}" in text
    assert "X509v3 CRL Number: \n                1" in text
    assert "Issuer: CN = CRL Test Root, O = Example Org" in text
    for serial, reason in [("0A1B", "Key Compromise"), ("0ABC", "Privilege Withdrawn"), ("7F", "Unspecified")]:
        assert re.search(rf"Serial Number: {serial}\n\s+Revocation Date: .*\n\s+CRL entry extensions:\n"
                         rf"\s+X509v3 CRL Reason Code: \n\s+{reason}", text), (serial, text)

    gnutls = subprocess.run(["certtool", "--verify-crl", "--load-ca-certificate", str(ca / "root.crt"),
                             "--infile", str(ca / "crl.pem")], capture_output=True, text=True)
    assert gnutls.returncode == 0, gnutls.stdout + gnutls.stderr
    info = subprocess.run(["certtool", "--crl-info", "--inder", "--infile", str(ca / "crl.der")],
                          capture_output=True, text=True)
    assert info.returncode == 0, info.stderr
    assert "Revoked certificates (3)" in info.stdout and "CRL Number (not critical): 01" in info.stdout, info.stdout

    # The PEM is the DER's, the DER the issuer's name byte for byte, and the time of the run is
    # written with its offset.
    crl = x509.load_der_x509_crl((ca / "crl.der").read_bytes())
    assert crl == x509.load_pem_x509_crl((ca / "crl.pem").read_bytes())
    certificate = x509.load_pem_x509_certificate((ca / "root.crt").read_bytes())
    assert crl.issuer.public_bytes() == certificate.subject.public_bytes()
    assert (crl.next_update - crl.last_update).total_seconds() == 7 * 24 * 3600
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",
                        (ca / "crl-last-update").read_text())


@pytest.mark.parametrize("stored, number", [(None, 1), (" 41\n", 42), ("+7", 8), ("0", 1)])
def test_the_number_follows_the_counter(drelm_acme, p256_state, stored, number):
    counter = p256_state / "ca" / "crl-number"
    if stored is not None:
        counter.write_text(stored)
    run = update_crl(drelm_acme, p256_state)
    assert run.returncode == 0, run.stderr
    assert f"CRL #{number} generated successfully\n" in run.stdout
    assert counter.read_text() == str(number)
    assert x509.load_der_x509_crl((p256_state / "ca" / "crl.der").read_bytes()).extensions.get_extension_for_class(
        x509.CRLNumber).value.crl_number == number


@pytest.mark.parametrize("stored", ["letters", "", "+", "-3", "18446744073709551616"])
def test_a_damaged_counter_stops_the_run_instead_of_restarting_at_1(drelm_acme, p256_state, stored):
    counter = p256_state / "ca" / "crl-number"
    counter.write_text(stored)
    run = update_crl(drelm_acme, p256_state)
    assert run.returncode == 1
    assert run.stderr == f"Error: CRL number file {counter} is damaged: it does not hold a decimal number\n"
    assert counter.read_text() == stored
    assert not (p256_state / "ca" / "crl.der").exists()


def test_parallel_runs_take_distinct_numbers_and_a_reader_never_sees_a_torn_crl(drelm_acme, p256_state):
    ca = p256_state / "ca"
    # Enough entries that signing and writing take a while, so that the runs overlap.
    write_revocations(p256_state, [(f"{0x10000 + i:X}", "2026-01-02T03:04:05Z", 1) for i in range(20_000)])
    assert update_crl(drelm_acme, p256_state).returncode == 0
    stop = threading.Event()
    faults = []

    def read_loop():
        reads, highest = 0, 0
        while not stop.is_set() or reads == 0:
            try:
                crl = x509.load_der_x509_crl((ca / "crl.der").read_bytes())
                number = crl.extensions.get_extension_for_class(x509.CRLNumber).value.crl_number
                if number < highest:  # an older CRL put over a newer one
                    faults.append(f"crl.der went back from #{highest} to #{number}")
                highest = max(highest, number)
            except Exception as e:  # a torn or half-written file
                faults.append(repr(e))
            reads += 1

    reader = threading.Thread(target=read_loop)
    reader.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            runs = list(pool.map(lambda _: update_crl(drelm_acme, p256_state), range(12)))
    finally:
        stop.set()
        reader.join()
    assert not faults, faults[:3]
    numbers = []
    for run in runs:
        assert run.returncode == 0, run.stderr
        numbers.append(int(re.search(r"CRL #(\d+) generated", run.stdout).group(1)))
    assert sorted(numbers) == list(range(2, 14))
    assert (ca / "crl-number").read_text() == "13"
    # The files on disk are those of the last number taken.
    on_disk = x509.load_der_x509_crl((ca / "crl.der").read_bytes())
    assert on_disk.extensions.get_extension_for_class(x509.CRLNumber).value.crl_number == 13
    # A later run goes on from there.
    assert "CRL #14 generated" in update_crl(drelm_acme, p256_state).stdout


def test_the_issuing_ca_comes_before_the_root(drelm_acme, tmp_path):
    state = tmp_path / "state"
    make_ca(state / "ca", "root", CA_KINDS["p256"][0], subject="/CN=The Root")
    make_ca(state / "ca", "issuing", CA_KINDS["rsa3072"][0], subject="/CN=The Issuing CA")
    run = update_crl(drelm_acme, state)
    assert run.returncode == 0, run.stderr
    crl = x509.load_der_x509_crl((state / "ca" / "crl.der").read_bytes())
    assert crl.issuer.rfc4514_string() == "CN=The Issuing CA"

    # Its key file is the one the error names when it is missing, with a lockbox but no passphrase.
    (state / "ca" / "issuing.key").unlink()
    (state / "keystore.db").write_bytes(b"")
    run = update_crl(drelm_acme, state)
    assert run.returncode == 1
    assert run.stderr == (f"Error: \"CA key not found (no lockbox passphrase and no key file at "
                          f"{state / 'ca' / 'issuing.key'})\"\n")


def test_failures_exit_1_with_their_texts(drelm_acme, tmp_path):
    state = tmp_path / "state"
    # No ca directory: the command's own ERROR line, and no "Error:" after it.
    state.mkdir()
    run = update_crl(drelm_acme, state)
    assert (run.returncode, run.stderr) == (1, f"ERROR: CA not initialized at {state / 'ca'}\n")
    assert run.stdout == f"DRELM ACME CRL Update\nState directory: {state}\n"

    (state / "ca").mkdir()
    run = update_crl(drelm_acme, state)
    assert (run.returncode, run.stderr) == (1, f"Error: \"CA certificate not found at {state / 'ca' / 'root.crt'}\"\n")

    (state / "ca" / "root.crt").write_text("no PEM block here\n")
    run = update_crl(drelm_acme, state)
    assert run.returncode == 1 and run.stderr.startswith("Error: ") and run.stderr.count("\n") == 1, run.stderr

    make_ca(state / "ca", "root", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"])
    run = update_crl(drelm_acme, state)
    assert (run.returncode, run.stderr) == (1, "Error: Unknown EC curve OID: 1.3.132.0.35\n")

    make_ca(state / "ca", "root", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp256k1"])
    run = update_crl(drelm_acme, state)
    assert (run.returncode, run.stderr) == (1, "Error: Unknown EC curve OID: 1.3.132.0.10\n")

    make_ca(state / "ca", "root", ["-newkey", "ed448"])
    run = update_crl(drelm_acme, state)
    assert (run.returncode, run.stderr) == (1, "Error: Unknown algorithm OID: 1.3.101.113\n")
    # No number was taken by any failed run.
    assert not (state / "ca" / "crl-number").exists()


def test_the_mode_order_and_the_default_directory(drelm_acme, p256_state):
    run = update_crl(drelm_acme, p256_state, "--renew-tls")
    assert run.returncode == 0 and "CRL #1 generated successfully" in run.stdout, run.stderr
    if not pathlib.Path("/opt/drelm-acme").exists():
        run = update_crl(drelm_acme, None)
        assert run.stdout.startswith("DRELM ACME CRL Update\nState directory: /opt/drelm-acme\n")
        assert (run.returncode, run.stderr) == (1, "ERROR: CA not initialized at /opt/drelm-acme/ca\n")
