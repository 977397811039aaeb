"""The maintenance menu of an installation in /var/lib/drelm-acme, inside a throw-away copy of this
machine with real systemd: `drelm-acme` without arguments on a pseudo-terminal (pexpect), its
first screen rendered by a terminal emulator (pyte). The installation is a state directory made
with the openssl CLI (scripts/prepare_run_state.sh), its executable in bin/ and its units from
`--install-service`, serving ca.test on 127.0.0.1:6446.

The tests run in file order on one installation: the screens and Status, the backup round trip
(with the refusal while the service runs), the upgrade (from a copy elsewhere, from the installed
file itself, and as nobody), and last Uninstall, which removes it."""
import io
import os
import pathlib
import re
import time

import pexpect
import pytest

from test_setup_wizard import answer, render
from throwaway_machine import ThrowawayMachine

ROOT = pathlib.Path(__file__).resolve().parents[2]
STATE = "/var/lib/drelm-acme"
INSTALLED = f"{STATE}/bin/drelm-acme"
UNIT = "/etc/systemd/system/drelm-acme.service"
NAME = "ca.test"
PORT = 6446
CLEAR = "\r\x1b[2J\r\x1b[H"
DOWN, ENTER = "\x1b[B", "\r"
MAIN = "What would you like to do?"
# What a Full backup collects of this installation, compared byte for byte and mode for mode.
COLLECTED = ["ca", "tls", "acme-config.json", "domain-policy.toml"]


@pytest.fixture(scope="module")
def machine(build_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root for the throw-away machine")
    exe = build_dir / "drelm-acme"
    assert exe.exists(), f"build the project first: {exe} is missing"
    with ThrowawayMachine(binds=[build_dir, ROOT / "scripts"]) as m:
        m.exe = str(exe)
        m.add_host(NAME)
        m.run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), STATE, f"DNS:{NAME}"])
        m.write(f"{STATE}/acme-config.json",
                f'{{"bind": "127.0.0.1", "port": {PORT}, "external_url": "https://{NAME}:{PORT}", '
                f'"state_dir": "{STATE}", "version": "0.9.0"}}', mode=0o640)
        m.run(["install", "-D", "-m", "0755", m.exe, INSTALLED])
        child = spawn(m, [INSTALLED, "--install-service", "-s", STATE])
        answer(child, [("Start the service now?", "y\n")])
        assert finish(child)[0] == 0
        wait_until_serving(m)
        yield m


def spawn(machine, argv, user=None):
    command = ["--target", str(machine.init_pid), "--all", "--"]
    if user:
        command += ["runuser", "-u", user, "--"]
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
           "HOME": "/root", "TERM": "xterm"}
    child = pexpect.spawn("nsenter", command + list(argv), env=env, encoding="utf-8", timeout=60,
                          dimensions=(60, 160))
    child.logfile_read = io.StringIO()
    return child


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.logfile_read.getvalue().replace("\r\n", "\n")


def menu(machine, exe=None, user=None):
    return spawn(machine, [exe or machine.exe], user=user)


def choose(child, index, prompt=MAIN):
    child.expect_exact(prompt)
    child.send(DOWN * index + ENTER)


def serving(machine):
    return machine.run(["curl", "-sf", "--cacert", f"{STATE}/ca/root.crt", f"https://{NAME}:{PORT}/directory"],
                       check=False).returncode == 0


def wait_until_serving(machine):
    deadline = time.monotonic() + 30
    while not serving(machine):
        assert time.monotonic() < deadline, machine.run(["journalctl", "-u", "drelm-acme", "--no-pager", "-n", "40"],
                                                        check=False).stdout
        time.sleep(0.2)


def active(machine):
    return machine.run(["systemctl", "is-active", "drelm-acme.service"], check=False).stdout.strip() == "active"


def tree(machine):
    """Mode and digest of every file a Full backup collects here."""
    listing = machine.sh(f"cd {STATE} && find {' '.join(COLLECTED)} -type f -exec stat -c '%n %a' {{}} + | sort && "
                         f"find {' '.join(COLLECTED)} -type f -exec sha256sum {{}} + | sort").stdout
    return listing


def test_the_first_screen_status_twice_and_exit(machine):
    child = menu(machine)
    choose(child, 5)
    choose(child, 5)
    choose(child, 6)
    status, transcript = finish(child)
    assert status == 0, transcript

    first = render(transcript[transcript.rindex(CLEAR):transcript.index(MAIN) + len(MAIN)])
    start = next(i for i, line in enumerate(first) if line.startswith("╔"))
    assert first[start:start + 16] == [
        "╔" + "═" * 62 + "╗",
        "║         DRELM ACME - Existing Installation Detected         ║",
        "╚" + "═" * 62 + "╝",
        "",
        "  Current Installation:",
        "",
        f"    Location:     {STATE}",
        f"    External URL: https://{NAME}:{PORT}",
        f"    Port:         {PORT}",
        "    Version:      0.9.0",
        "",
        "    CA Status:      Initialized",
        "    Service:        Running",
        "",
        first[start + 14],
        first[start + 15],
    ]
    for item in ["Upgrade    - Update binary (creates full backup first)", "Configure  - Web UI, TLS, proxy settings",
                 "Backup     - Create, restore, or schedule backups", "Security   - Permissions, encryption, hardening",
                 "Uninstall  - Remove installation completely", "Status     - Show detailed status",
                 "Exit       - Exit without changes"]:
        assert item in transcript
    # Status reports the menu's own directory, each time, and the menu comes back after it.
    assert transcript.count(f"Directory: {STATE}") == 2
    assert transcript.count("Existing Installation Detected") == 1
    assert transcript.rstrip("\n").endswith("  No changes made. Exiting.")


def create_backup(machine, encrypt):
    child = menu(machine)
    choose(child, 2)
    choose(child, 0, "Backup option")
    answer(child, [("Backup directory", "\n"), ("Encrypt backup?", "\n" if encrypt else "n\n")])
    if encrypt:
        answer(child, [("Backup passphrase", "round trip\n"), ("Confirm passphrase", "round trip\n")])
    child.expect(r"  Location: (\S+)\r\n")
    path = child.match.group(1)
    choose(child, 6)
    status, transcript = finish(child)
    assert status == 0, transcript
    assert "Backup created successfully" in transcript
    return path


def restore(machine, backup, keys):
    """Backup, Restore, the listed `backup`, then `keys` as (question, answer) pairs, then Exit."""
    child = menu(machine)
    choose(child, 2)
    choose(child, 1, "Backup option")
    child.expect_exact("  Select backup to restore")
    child.expect_exact("Cancel")
    listed = re.findall(r"(drelm_backup_\S+) \(\d+\.\d\d MB\)", child.before)
    name = pathlib.PurePath(backup).name
    child.send(DOWN * listed.index(name) + ENTER)
    answer(child, keys)
    choose(child, 6)
    status, transcript = finish(child)
    assert status == 0, transcript
    return transcript


def test_backup_round_trip_plain_and_encrypted(machine):
    plain = create_backup(machine, encrypt=False)
    before = tree(machine)
    encrypted = create_backup(machine, encrypt=True)
    assert ".enc" in encrypted and ".enc" not in plain

    child = menu(machine)
    choose(child, 2)
    choose(child, 2, "Backup option")
    choose(child, 6)
    status, listing = finish(child)
    assert status == 0
    rows = {line.split()[0]: line.split()[-1] for line in listing.splitlines()
            if line.startswith("  drelm_backup_")}
    assert rows == {pathlib.PurePath(plain).name: "No", pathlib.PurePath(encrypted).name: "Yes"}
    assert "  Total: 2 backup(s)" in listing

    # While the service runs the restore stops before its confirmation and changes nothing.
    assert active(machine)
    refused = restore(machine, plain, [])
    assert "  ✗ Stop the service first: sudo systemctl stop drelm-acme" in re.sub(r"\x1b\[[0-9;]*m", "", refused)
    assert "Proceed with restore?" not in refused
    assert tree(machine) == before

    machine.run(["systemctl", "stop", "drelm-acme.service"])
    machine.sh(f"rm {STATE}/ca/issuing.crt {STATE}/tls/server.key && echo altered > {STATE}/acme-config.json && "
               f"chmod 0644 {STATE}/ca/root.key")
    assert tree(machine) != before
    done = restore(machine, plain, [("Proceed with restore?", "y\n")])
    assert "Restore complete" in done and "Backup passphrase" not in done
    assert tree(machine) == before

    machine.sh(f"rm -r {STATE}/tls && echo altered > {STATE}/domain-policy.toml")
    done = restore(machine, encrypted, [("Backup passphrase", "round trip\n"),
                                        ("Proceed with restore?", "y\n")])
    assert "Restore complete" in done
    assert tree(machine) == before

    machine.run(["systemctl", "start", "drelm-acme.service"])
    wait_until_serving(machine)


def upgrade(machine, exe, user=None, times=1):
    """Upgrade chosen `times` in one menu run, then Exit; what the last one showed."""
    child = menu(machine, exe, user=user)
    child.expect_exact(MAIN)
    for _ in range(times):
        child.send(ENTER)
        answer(child, [("Proceed with upgrade?", "\n")])
        child.expect_exact(MAIN)
        shown = child.before
    child.send(DOWN * 6 + ENTER)
    status, transcript = finish(child)
    assert status == 0, transcript
    return re.sub(r"\x1b\[[0-9;]*m", "", shown.replace("\r\n", "\n"))


def digest(machine, path):
    return machine.run(["sha256sum", path]).stdout.split()[0]


def test_upgrade_from_a_copy_elsewhere_and_from_the_installed_file_itself(machine):
    machine.run(["install", "-D", "-m", "0755", machine.exe, "/root/new/drelm-acme"])
    assert active(machine)

    shown = upgrade(machine, "/root/new/drelm-acme")
    assert "  [1/5] Stopping service..." in shown and "Upgrade complete!" in shown, shown
    assert f"  Backup:     {INSTALLED}.backup" in shown
    assert digest(machine, INSTALLED) == digest(machine, "/root/new/drelm-acme")
    assert machine.run(["stat", "-c", "%a %U", INSTALLED]).stdout.split() == ["755", "root"]
    assert machine.run(["test", "-f", f"{INSTALLED}.backup"], check=False).returncode == 0
    unit = machine.read(UNIT)
    assert f"\nEnvironmentFile=-{STATE}/drelm-acme.env\n" in unit
    assert (f"\nExecStart={INSTALLED} -s {STATE} --port {PORT} --host 127.0.0.1 "
            f"--external-url https://{NAME}:{PORT}\n") in unit
    machine.run(["systemd-analyze", "verify", UNIT])
    wait_until_serving(machine)

    # From the installed file itself, twice in one run: replaced by a whole copy of itself (the
    # second time from the running file that the first one replaced), and still the server.
    installed = digest(machine, INSTALLED)
    shown = upgrade(machine, INSTALLED, times=2)
    assert "Upgrade complete!" in shown, shown
    assert digest(machine, INSTALLED) == installed == digest(machine, f"{INSTALLED}.backup")
    assert machine.run([INSTALLED, "--version"]).returncode == 0
    wait_until_serving(machine)
    assert active(machine)


def test_upgrade_as_nobody_shows_only_the_refusal(machine):
    machine.run(["install", "-m", "0755", machine.exe, "/usr/local/bin/drelm-acme-candidate"])
    # Detection has to see the installation: nobody may pass through the directory, no more.
    machine.run(["chmod", "0711", STATE])
    try:
        files = machine.sh(f"sha256sum {INSTALLED} {INSTALLED}.backup {UNIT}").stdout
        shown = upgrade(machine, "/usr/local/bin/drelm-acme-candidate", user="nobody")
    finally:
        machine.run(["chmod", "0700", STATE])
    after_question = shown
    # The rest of the question's line, the typed line end, the refusal, the menu's empty line.
    assert after_question.split("\n") == [
        " [Y/n] ",
        "",
        "  ✗ Root privileges required for upgrade",
        "  The upgrade needs to stop/start services and write to system directories.",
        "",
        "  Try: sudo /usr/local/bin/drelm-acme",
        "",
        "",
    ], after_question
    assert "[1/5]" not in after_question
    assert machine.sh(f"sha256sum {INSTALLED} {INSTALLED}.backup {UNIT}").stdout == files
    assert active(machine)


def test_uninstall_removes_the_installation_of_the_menu(machine):
    child = menu(machine)
    choose(child, 4)
    answer(child, [(f"Delete {STATE} and all contents?", "y\n"), ("Type 'DELETE' to confirm", "DELETE\n")])
    status, transcript = finish(child)
    assert status == 0, transcript
    assert machine.run(["test", "-e", STATE], check=False).returncode != 0
    assert machine.run(["test", "-e", UNIT], check=False).returncode != 0
    assert not active(machine)
    assert MAIN not in transcript[transcript.index("DELETE"):]
