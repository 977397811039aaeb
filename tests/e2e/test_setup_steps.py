"""The whole setup as an operator runs it on a fresh machine: `drelm-acme` without arguments on a
pseudo-terminal (pexpect), as root inside a throw-away copy of this machine, from the interview
through the twelve setup steps to a running service that real clients use.

The server holds port 80 itself, so certbot runs in a network namespace of its own inside the
copy, joined to it by a veth pair: the server's name is in the copy's hosts file, and every other
name resolves (pebble-challtestsrv is the copy's name server) to certbot's side, where its
standalone responder answers the HTTP-01 validation. The wall time of the steps is printed for
the report, never asserted."""
import io
import os
import pathlib
import re
import time

import pexpect
import pytest

from throwaway_machine import ThrowawayMachine

HOST = "acme.steps.test"
PORT = 6446
STATE = "/opt/drelm-acme"
SERVER_ADDRESS, CLIENT_ADDRESS = "10.99.0.1", "10.99.0.2"
UP, DOWN, ENTER = "\x1b[A", "\x1b[B", "\r"
# Blanks, a backslash, quotes and a dollar: the environment file must give it back unchanged.
PASSPHRASE = 'pass phrase \\ "q" \'s\' $HOME'
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
MARKERS = [f"[{n}/12]" for n in range(1, 13)]


@pytest.fixture
def machine(build_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root for the throw-away machine")
    with ThrowawayMachine(binds=[build_dir]) as m:
        m.exe = str(build_dir / "drelm-acme")
        m.sh(f"""set -e
ip netns add client
ip link add veth-server type veth peer name veth-client netns client
ip addr add {SERVER_ADDRESS}/24 dev veth-server && ip link set veth-server up
ip -n client addr add {CLIENT_ADDRESS}/24 dev veth-client && ip -n client link set veth-client up
ip -n client link set lo up
rm -f /etc/resolv.conf && echo 'nameserver 127.0.0.1' > /etc/resolv.conf""")
        m.add_host(HOST, SERVER_ADDRESS)
        m.run(["systemd-run", "--unit", "names", "pebble-challtestsrv", "-dns01", "127.0.0.1:53",
               "-management", "127.0.0.1:8055", "-http01", "", "-https01", "", "-tlsalpn01", "",
               "-defaultIPv4", CLIENT_ADDRESS, "-defaultIPv6", ""])
        wait_for(lambda: m.run(["bash", "-c", "echo > /dev/tcp/127.0.0.1/8055"], check=False).returncode == 0,
                 20, "pebble-challtestsrv")
        yield m


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come up in {seconds} s")
        time.sleep(0.3)


def spawn(machine, *args):
    env = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "TERM=xterm",
           "LANG=C.UTF-8"]
    child = pexpect.spawn("nsenter", ["--target", str(machine.init_pid), "--all", "--", "env", "-i", *env,
                                      machine.exe, *args], encoding="utf-8", timeout=120, dimensions=(60, 160))
    child.logfile_read = io.StringIO()
    return child


def converse(child, replies):
    """Answers each question once, in whatever order they come, until the program ends; a reply of
    None only notes when its text appeared. Returns those times and the exit status."""
    pending = list(replies)
    seen = {}
    while True:
        try:
            index = child.expect_exact([question for question, _ in pending] + [pexpect.EOF])
        except pexpect.TIMEOUT:
            raise AssertionError(f"no question of {[q for q, _ in pending]} came:\n{plain(child)[-3000:]}")
        if index == len(pending):
            break
        question, keys = pending[index]
        seen[question] = time.monotonic()
        if keys is not None:
            child.send(keys)
        if question != "Press Enter to continue...":
            pending.pop(index)
    child.close()
    return seen, child.exitstatus


def plain(child):
    return ANSI.sub("", child.logfile_read.getvalue().replace("\r\n", "\n"))


def expect_markers_in_order(text):
    at = 0
    for marker in MARKERS:
        found = text.find(marker, at)
        assert found >= 0, f"{marker} missing or out of order:\n{text[-6000:]}"
        at = found


def wait_for_directory(machine, curl_args):
    last = []

    def answers():
        done = machine.run(["curl", "-sS", "--fail", *curl_args, f"https://{HOST}:{PORT}/directory"], check=False)
        last[:] = [done.stderr]
        return done.returncode == 0 and "newNonce" in done.stdout
    try:
        wait_for(answers, 60, "the ACME directory")
    except AssertionError as failed:
        journal = machine.run(["journalctl", "-u", "drelm-acme.service", "--no-pager", "-n", "40"], check=False).stdout
        raise AssertionError(f"{failed}: curl said {last}\n{journal}") from None


GOLDEN = pathlib.Path(__file__).resolve().parent / "golden" / "setup_steps"
# What a three-tier P-256 setup writes besides keys and certificates.
GOLDEN_FILES = ["acme-config.json", "domain-policy.toml", "CA_LOCKED", "ca/root-config.json",
                "ca/issuing-config.json", "tls/server-config.json", "admin/superadmin.json",
                "/etc/systemd/system/drelm-acme.service", "/etc/systemd/system/drelm-acme-crl.service",
                "/etc/systemd/system/drelm-acme-crl.timer"]


def masked(text):
    """The text with what differs from run to run replaced: times, dates, serials and digests."""
    text = re.sub(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(\+00:00|Z)", "<time>", text)
    text = re.sub(r"\b[0-9a-fA-F]{16,}\b", "<hex>", text)
    text = re.sub(r"[A-Z][a-z]{2} +\d+ \d\d:\d\d:\d\d \d{4} GMT", "<date>", text)
    text = re.sub(r"\$argon2id\$[^\"]+", "<phc>", text)
    text = re.sub(r"(\"(expires_at|renewal_after)\": )\d+", r"\1<unix>", text)
    return text


def expect_golden_files(machine):
    """Each file, masked, as in tests/e2e/golden/setup_steps (DRELM_UPDATE_GOLDEN=1 rewrites them)."""
    for name in GOLDEN_FILES:
        path = name if name.startswith("/") else f"{STATE}/{name}"
        got = masked(machine.read(path))
        golden = GOLDEN / pathlib.PurePath(name).name
        if os.environ.get("DRELM_UPDATE_GOLDEN"):
            GOLDEN.mkdir(parents=True, exist_ok=True)
            golden.write_text(got)
        assert got == golden.read_text(), f"{name}:\n{got}"


def certbot_gets_a_certificate_the_root_verifies(machine, name):
    """certbot --standalone, from the client namespace (the server holds port 80 here)."""
    live = f"/root/certbot/conf/live/{name}"
    issued = machine.run(["ip", "netns", "exec", "client", "certbot", "certonly", "--standalone",
                          "--preferred-challenges", "http", "--non-interactive",
                          "--config-dir", "/root/certbot/conf", "--work-dir", "/root/certbot/work",
                          "--logs-dir", "/root/certbot/logs", "--server", f"https://{HOST}:{PORT}/directory",
                          "--agree-tos", "--no-eff-email", "-m", "certbot@steps.test", "-d", name],
                         check=False, timeout=180,
                         env={"REQUESTS_CA_BUNDLE": "/etc/ssl/certs/ca-certificates.crt"})
    assert issued.returncode == 0, issued.stdout + issued.stderr
    checked = machine.run(["openssl", "verify", "-CAfile", f"{STATE}/ca/root.crt", "-untrusted", f"{live}/chain.pem",
                           f"{live}/cert.pem"], check=False)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def report_wall_time(name, seen):
    print(f"\nwall time of setup steps 1-12 ({name}): {seen['[12/12]'] - seen['[1/12]']:.1f} s")


def test_three_tier_p256_setup_as_root_serves_real_clients(machine):
    child = spawn(machine)
    seen, status = converse(child, [
        ("Press Enter to continue...", "\n"),
        ("  : ", "I ACCEPT\n"),
        ("Select deployment type:", ENTER),  # three tiers, preselected
        ("FIPS Mode:", ENTER),
        ("Select signing algorithm:", ENTER),  # ECDSA P-256
        ("Domain name (optional, press Enter to skip): ", "steps.test\n"),
        ("Organization (O): ", "Steps Org\n"),
        ("Org Unit (OU) (optional, comma-separated): ", "\n"),
        ("Is this correct? [Y/n] ", "\n"),
        ("Root CA Common Name [", "\n"),
        ("Issuing CA Common Name [", "\n"),
        ("External hostname (domain name or IP clients will use) [localhost]: ", HOST + "\n"),
        ("ACME server port [6446]: ", "\n"),
        ("Bind address [0.0.0.0]: ", "\n"),
        ("Installation directory [/opt/drelm-acme]: ", "\n"),
        ("Add CA to system trust store? [Y/n] ", "\n"),
        ("Install Admin Web UI? [Y/n] ", "n\n"),
        ("as reverse proxy? [y/N] ", "\n"),
        ("What would you like to do?:", ENTER),
        ("[1/12]", None),
        ("Set lockbox passphrase (encrypts all CA private keys): ", PASSPHRASE + "\n"),
        ("Confirm passphrase: ", PASSPHRASE + "\n"),
        ("I have saved the password and recovery code [y/N] ", "y\n"),
        ("[12/12]", None),
        ("Start the service now? [Y/n] ", "\n"),
    ])
    text = plain(child)
    assert status == 0, text[-6000:]
    report_wall_time("ECDSA P-256, three tiers", seen)
    expect_markers_in_order(text)
    assert "Service started!" in text
    assert "Enabled drelm-acme.service" in text and "Enabled drelm-acme-crl.timer" in text
    assert "CA added to system trust store" in text

    modes = machine.run(["stat", "-c", "%a %n", f"{STATE}/ca", f"{STATE}/tls", f"{STATE}/admin",
                         f"{STATE}/keystore.db", f"{STATE}/drelm-acme.env", f"{STATE}/admin/superadmin.pfx",
                         f"{STATE}/bin/drelm-acme"]).stdout.split("\n")
    assert [line.split()[0] for line in modes if line] == ["700", "700", "700", "600", "600", "600", "755"]
    assert machine.run(["stat", "-c", "%U", f"{STATE}/drelm-acme.env"]).stdout.strip() == "root"
    expect_golden_files(machine)

    units = [f"/etc/systemd/system/{name}" for name in
             ("drelm-acme.service", "drelm-acme-crl.service", "drelm-acme-crl.timer")]
    verified = machine.run(["systemd-analyze", "verify", *units], check=False)
    assert verified.returncode == 0 and "drelm" not in verified.stdout + verified.stderr, \
        verified.stdout + verified.stderr
    assert "--admin-user admin" in machine.read(units[0])

    # The trust step lets curl reach the server without being told the CA; the service
    # unlocked the lockbox with the passphrase from its environment file.
    wait_for_directory(machine, [])
    assert machine.run(["systemctl", "is-active", "drelm-acme.service"], check=False).stdout.strip() == "active"

    password = re.search(r"║  Password:  (\S+)", text).group(1)
    admin = machine.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u", f"admin:{password}",
                         f"https://{HOST}:{PORT}/admin"], check=False).stdout
    refused = machine.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", f"https://{HOST}:{PORT}/admin"],
                          check=False).stdout
    assert admin == "200" and refused == "401", (admin, refused)

    certbot_gets_a_certificate_the_root_verifies(machine, "client.steps.test")

    machine.run(["systemctl", "start", "drelm-acme-crl.service"])
    crl = machine.run(["openssl", "crl", "-inform", "DER", "-in", f"{STATE}/ca/crl.der", "-noout", "-issuer"])
    assert "Issuing CA" in crl.stdout, crl.stdout

    # An encrypted Full backup, the CA and its lockbox lost, the backup restored: the service
    # comes back and issues again from the same CA.
    made = machine.run([f"{STATE}/bin/drelm-acme", "backup", "--state-dir", STATE, "--backup-dir", "/root/backups",
                        "--encrypt"], env={"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE})
    backup = made.stdout.strip().splitlines()[-1]
    root_before = machine.read(f"{STATE}/ca/root.crt")
    machine.run(["systemctl", "stop", "drelm-acme.service"])
    machine.run(["rm", "-rf", f"{STATE}/ca", f"{STATE}/tls", f"{STATE}/keystore.db"])
    machine.run([str(pathlib.Path(machine.exe).parent / "setup_pieces_driver"), "restore", backup, STATE],
                env={"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE})
    assert machine.read(f"{STATE}/ca/root.crt") == root_before
    machine.run(["systemctl", "start", "drelm-acme.service"])
    wait_for_directory(machine, [])
    certbot_gets_a_certificate_the_root_verifies(machine, "again.steps.test")


@pytest.mark.parametrize("name, fips, algorithm_keys, curl_ca", [
    # curl cannot check the ML-DSA signature on the server certificate, so it trusts that
    # certificate itself.
    ("ML-DSA-65", DOWN + ENTER, DOWN * 6 + ENTER, "tls/server.crt"),
    ("RSA-4096", ENTER, DOWN * 3 + ENTER, "ca/root.crt"),
])
def test_assume_yes_two_tier_setup_starts_the_service_unasked(machine, name, fips, algorithm_keys, curl_ca):
    child = spawn(machine, "--yes")
    seen, status = converse(child, [
        ("Select deployment type:", UP + ENTER),  # two tiers
        ("FIPS Mode:", fips),
        ("Select signing algorithm:", algorithm_keys),
        ("Domain name (optional, press Enter to skip): ", "steps.test\n"),
        ("Organization (O): ", "Steps Org\n"),
        ("Org Unit (OU) (optional, comma-separated): ", "\n"),
        ("Is this correct? [Y/n] ", "\n"),
        ("Root CA Common Name [", "\n"),
        ("External hostname (domain name or IP clients will use) [localhost]: ", HOST + "\n"),
        ("ACME server port [6446]: ", "\n"),
        ("Bind address [0.0.0.0]: ", "\n"),
        ("Installation directory [/opt/drelm-acme]: ", "\n"),
        ("Admin UI port [6447]: ", "\n"),  # the admin UI was accepted by itself
        ("What would you like to do?:", ENTER),
        ("[1/12]", None),
        ("Set lockbox passphrase (encrypts all CA private keys): ", PASSPHRASE + "\n"),
        ("Confirm passphrase: ", PASSPHRASE + "\n"),
        ("[12/12]", None),
    ])
    text = plain(child)
    assert status == 0, text[-6000:]
    report_wall_time(f"{name}, two tiers, --yes", seen)
    expect_markers_in_order(text)
    assert "I have saved the password" not in text and "Start the service now?" not in text
    for auto in ("Auto-accepting: password saved acknowledgment", "Auto-accepting: Start the service now"):
        assert f"  ✔ {auto}" in text
    algorithm = machine.run(["sh", "-c", f"grep -o '\"algorithm\": \"[^\"]*\"' {STATE}/ca/config.json"]).stdout
    assert {"ML-DSA-65": "ml-dsa-65", "RSA-4096": "rsa4096"}[name] in algorithm
    assert "Service started!" in text
    wait_for_directory(machine, ["--cacert", f"{STATE}/{curl_ca}"])
