"""The security hardening and audit of an installation, run as root on a real system inside a
throw-away copy of this machine: the service account is made, the directory handed to it, what
root runs and reads stays root's, and a link planted in the tree never passes a change on to its
target. The host is never changed (the copy's guard checks)."""
import io
import re

import pexpect
import pytest

from throwaway_machine import machine_with_driver

STATE = "/opt/drelm-acme"
DOWN, ENTER = "\x1b[B", "\r"

# An installation as the setup leaves it: everything root's, some files wider than they should be.
FILES = {
    "bin/drelm-acme": 0o755,
    "drelm-acme.env": 0o644,
    "keystore.db": 0o644,
    "ca/root.key": 0o600,
    "ca/issuing.key": 0o644,
    "ca/config.json": 0o644,
    "ca/root.crt": 0o644,
    "tls/server.key": 0o644,
    "admin/superadmin.pfx": 0o644,
    "admin/admins/ops.pfx": 0o604,
    "api-key-secret": 0o640,
    "acme-config.json": 0o644,
    "certificates/01.pem": 0o644,
}


@pytest.fixture(scope="module")
def machine(build_dir):
    with machine_with_driver(build_dir) as m:
        yield m


def driver(machine, *args):
    return machine.run([machine.driver, *args], check=False)


def make_installation(machine):
    lines = ["set -e", f"rm -rf {STATE}", f"mkdir -p {STATE}", f"chmod 755 {STATE}"]
    for name, mode in FILES.items():
        lines += [f"mkdir -p $(dirname {STATE}/{name})", f"echo content > {STATE}/{name}", f"chmod {mode:o} {STATE}/{name}"]
    machine.sh("\n".join(lines))


def owner_and_mode(machine, path):
    return machine.run(["stat", "-c", "%U:%G %a", path]).stdout.strip()


def test_hardening_hands_the_tree_to_the_account_and_then_the_audit_passes(machine):
    make_installation(machine)
    before = driver(machine, "audit", STATE)
    assert before.returncode == 1
    assert "[HIGH] Sensitive file drelm-acme.env has permissions 644, should be 600" in before.stdout
    assert "[HIGH] Sensitive file admin/admins/ops.pfx has permissions 604, should be 600" in before.stdout
    assert "[MEDIUM] State directory owned by root, should be owned by drelm" in before.stdout

    done = driver(machine, "harden", STATE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "files secured: 10" in done.stdout  # eight key files, two configuration files

    user = machine.run(["getent", "passwd", "drelm"]).stdout.strip().split(":")
    group = machine.run(["getent", "group", "drelm"]).stdout.strip().split(":")
    assert user[3] == group[2] and user[6] == "/usr/sbin/nologin"
    assert owner_and_mode(machine, STATE) == "drelm:drelm 750"
    assert owner_and_mode(machine, f"{STATE}/bin") == "root:root 755"
    assert owner_and_mode(machine, f"{STATE}/bin/drelm-acme") == "root:root 755"
    assert owner_and_mode(machine, f"{STATE}/drelm-acme.env") == "root:root 600"
    for key in ["keystore.db", "ca/root.key", "ca/issuing.key", "tls/server.key", "admin/superadmin.pfx",
                "admin/admins/ops.pfx", "api-key-secret"]:
        assert owner_and_mode(machine, f"{STATE}/{key}") == "drelm:drelm 600", key
    assert owner_and_mode(machine, f"{STATE}/acme-config.json") == "drelm:drelm 640"
    assert owner_and_mode(machine, f"{STATE}/certificates/01.pem") == "drelm:drelm 644"

    # The service account cannot replace what root runs or reads.
    refused = machine.run(["sh", "-c", f"echo x > {STATE}/bin/drelm-acme || echo x > {STATE}/drelm-acme.env"],
                          check=False, user="drelm")
    assert refused.returncode != 0
    assert machine.read(f"{STATE}/bin/drelm-acme") == "content\n"

    after = driver(machine, "audit", STATE)
    assert after.returncode == 0, after.stdout
    assert after.stdout == "user exists: yes\nPASSED\n"


def test_a_link_planted_in_the_tree_leaves_its_target_as_it_was(machine):
    make_installation(machine)
    machine.sh(f"rm {STATE}/tls/server.key && ln -s /etc/shadow {STATE}/tls/server.key")
    shadow = owner_and_mode(machine, "/etc/shadow")
    shadow_bytes = machine.run(["sha256sum", "/etc/shadow"]).stdout

    done = driver(machine, "harden", STATE)
    assert done.returncode == 1
    assert (f"error: tls/server.key: Permission error: Failed to set permissions on {STATE}/tls/server.key: "
            "is a symbolic link") in done.stdout
    assert owner_and_mode(machine, "/etc/shadow") == shadow
    assert machine.run(["sha256sum", "/etc/shadow"]).stdout == shadow_bytes
    # Every other step still ran.
    assert "files secured: 9" in done.stdout
    assert owner_and_mode(machine, f"{STATE}/drelm-acme.env") == "root:root 600"


def menu(machine, keys):
    """The security menu on a pseudo-terminal inside the copy; `keys` are (text awaited, keys typed)."""
    child = pexpect.spawn("nsenter", ["--target", str(machine.init_pid), "--all", "--", "env", "TERM=xterm",
                                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      machine.driver, "security-menu", STATE],
                          encoding="utf-8", timeout=30, dimensions=(50, 120))
    child.logfile_read = io.StringIO()
    for awaited, typed in keys:
        child.expect_exact(awaited)
        child.send(typed)
    child.expect(pexpect.EOF)
    child.close()
    plain = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", child.logfile_read.getvalue()).replace("\r\n", "\n")
    return child.exitstatus, plain


def test_the_menu_hardens_as_root_and_its_audit_then_passes(machine):
    make_installation(machine)
    machine.run(["sh", "-c", "userdel drelm; groupdel drelm; true"])
    status, shown = menu(machine, [("Security option", DOWN + ENTER), ("  Apply security hardening? [Y/n] ", "\n")])
    assert status == 0, shown
    assert "  This will:\n    - Create drelm user/group\n" in shown
    assert "  Hardening complete: 10 files secured\n" in shown
    assert owner_and_mode(machine, STATE) == "drelm:drelm 750"
    assert owner_and_mode(machine, f"{STATE}/bin/drelm-acme") == "root:root 755"

    status, shown = menu(machine, [("Security option", ENTER)])
    assert status == 0, shown
    assert "  Running as root: Yes\n  Drelm user exists: Yes\n\n  ✓ No security issues found\n" in shown
    assert shown.endswith("  Audit result: PASSED\n"), shown
