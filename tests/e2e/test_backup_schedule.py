"""The backup schedule on a real systemd, inside a throw-away copy of this machine: the dialog on a
pseudo-terminal (pexpect) writes the timer and the service, systemd accepts both, the service
makes encrypted backups with the lockbox passphrase of the installation's environment file and
keeps as many as the schedule says, and "Disabled" leaves no timer behind. The installation and
the backup directory have blanks in their paths, which the unit's escaping has to carry.
The host is never changed (the copy's guard checks)."""
import hashlib
import pathlib
import time

import pexpect
import pytest

from throwaway_machine import machine_with_driver

STATE = "/var/lib/drelm ca"
BACKUPS = "/var/backups/drelm test"
PASSPHRASE = "lockbox pass phrase"
CALENDARS = ["*-*-* 02:00:00", "Sun *-*-* 02:00:00", "*-*-01 02:00:00"]
UNITS = ["/etc/systemd/system/drelm-backup.timer", "/etc/systemd/system/drelm-backup.service"]
DOWN = "\x1b[B"


@pytest.fixture(scope="module")
def machine(build_dir):
    with machine_with_driver(build_dir) as m:
        # An installation: the installed executable, the environment file the setup writes and a
        # few state files.
        m.run(["mkdir", "-p", f"{STATE}/bin", f"{STATE}/ca", f"{STATE}/tls"])
        m.run(["install", "-m", "0755", str(build_dir / "drelm-acme"), f"{STATE}/bin/drelm-acme"])
        m.write(f"{STATE}/drelm-acme.env", f'DRELM_LOCKBOX_PASSPHRASE="{PASSPHRASE}"\n', mode=0o600)
        m.write(f"{STATE}/acme-config.json", '{"port": 6446}')
        m.write(f"{STATE}/ca/root.key", "a root key\n", mode=0o600)
        m.write(f"{STATE}/tls/server.crt", "a certificate\n")
        yield m


def dialog(machine, keys):
    """Runs the dialog on a terminal inside the copy, answering with `keys` one answer a step."""
    child = pexpect.spawn("nsenter", ["--target", str(machine.init_pid), "--all", "--", machine.driver,
                                      "backup-schedule", STATE],
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TERM": "xterm"},
                          encoding="utf-8", timeout=60)
    child.expect("Backup frequency")
    child.send(keys[0])
    for prompt, answer in zip(["Backup directory", "Number of backups to keep", r"Encrypt backups\?"], keys[1:]):
        child.expect(prompt)
        child.send(answer)
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.before


def tree_digest(machine, root):
    listing = machine.sh(f"cd '{root}' && find . -path ./bin -prune -o -type f -print0 | sort -z | "
                         "xargs -0 sha256sum && find . -path ./bin -prune -o -type f -printf '%p %m\\n' | sort").stdout
    return hashlib.sha256(listing.encode()).hexdigest()


def test_the_schedule_makes_encrypted_backups_keeps_three_and_is_disabled_again(machine):
    status, screen = dialog(machine, ["\r", BACKUPS + "\r", "3\r", "y\r"])
    assert status == 0, screen
    assert "Backup schedule configured" in screen and "⚠" not in screen, screen
    assert "Encryption: lockbox passphrase" in screen

    # systemd reads both units as written, and each calendar expression.
    verified = machine.run(["systemd-analyze", "verify", *UNITS], check=False)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert f"{STATE}/bin/drelm-acme" in machine.run(["systemctl", "show", "-p", "ExecStart",
                                                      "drelm-backup.service"]).stdout
    calendars = machine.run(["systemd-analyze", "calendar", *CALENDARS], check=False)
    assert calendars.returncode == 0, calendars.stdout + calendars.stderr
    assert calendars.stdout.count("Next elapse:") == 3
    assert "drelm-backup.timer" in machine.run(["systemctl", "list-timers", "--all"]).stdout
    assert machine.run(["systemctl", "is-enabled", "drelm-backup.timer"]).stdout.strip() == "enabled"

    # Five runs a little over a second apart (backup names carry the second) leave three.
    for _ in range(5):
        started = machine.run(["systemctl", "start", "drelm-backup.service"], check=False, timeout=180)
        journal = machine.run(["journalctl", "-u", "drelm-backup.service", "--no-pager", "-n", "20"],
                              check=False).stdout
        assert started.returncode == 0, started.stderr + journal
        time.sleep(1.2)
    names = machine.run(["ls", BACKUPS]).stdout.split()
    assert len(names) == 3, names
    assert all(n.startswith("drelm_backup_") and ".enc" in n for n in names), names
    journal = machine.run(["journalctl", "-u", "drelm-backup.service", "--no-pager", "-o", "cat"]).stdout
    assert journal.count("Removed old backup: ") == 2, journal

    # The newest one opens with the lockbox passphrase and gives the files back.
    newest = sorted(names)[-1]
    assert machine.run(["head", "-c", "11", f"{BACKUPS}/{newest}"]).stdout == "DRELM_ENCV2"
    before = tree_digest(machine, STATE)
    machine.run(["rm", f"{STATE}/ca/root.key"])
    machine.write(f"{STATE}/tls/server.crt", "altered\n", mode=0o666)
    wrong = machine.run([machine.driver, "restore", f"{BACKUPS}/{newest}", STATE], check=False,
                        env={"DRELM_LOCKBOX_PASSPHRASE": "not it"})
    assert wrong.returncode == 1
    restored = machine.run([machine.driver, "restore", f"{BACKUPS}/{newest}", STATE], check=False,
                           env={"DRELM_LOCKBOX_PASSPHRASE": PASSPHRASE})
    assert restored.returncode == 0, restored.stderr
    assert tree_digest(machine, STATE) == before

    # "Disabled" (the last entry, one up from the first) stops the timer and removes both units.
    status, screen = dialog(machine, ["k\r"])
    assert status == 0, screen
    assert "Scheduled backups disabled." in screen
    assert "drelm-backup" not in machine.run(["systemctl", "list-timers", "--all"]).stdout
    assert machine.run(["ls", "/etc/systemd/system"]).stdout.count("drelm-backup") == 0
    assert machine.run(["systemctl", "is-active", "drelm-backup.timer"], check=False).stdout.strip() != "active"
