"""`--install-service` on scratch state directories. The machine stays untouched: every run
happens in a mount namespace of its own (`unshare --mount`) in which /etc/systemd/system (and,
where the default directory is used, /opt) is an empty tmpfs; what the run leaves there is copied
out before the namespace goes away. `systemctl` is a recording script first on PATH, since CI has
no systemd; `systemd-analyze` checks the written units."""
import json
import os
import pathlib
import pty
import select
import shutil
import subprocess
import tempfile

import pytest

CSI = "\x1b["
GOLDEN = pathlib.Path(__file__).resolve().parent / "golden" / "install_service"
UNITS = ["drelm-acme.service", "drelm-acme-crl.service", "drelm-acme-crl.timer",
         "drelm-acme-renew.service", "drelm-acme-renew.timer"]
TICK = f"{CSI}32m✓{CSI}0m"
BANNER = ["", f"{CSI}1;36mDRELM ACME Service Installer{CSI}0m", f"{CSI}36m{'═' * 28}{CSI}0m", ""]
NO_INSTALLATION = [f"{CSI}31m  ERROR: No installation found at this location.{CSI}0m",
                   "  Run './drelm-acme' first to set up the CA.", ""]
SUMMARY = [
    "", f"{CSI}1;32m  Service installed successfully!{CSI}0m", "", "  Commands:",
    "    sudo systemctl start drelm-acme      # Start server",
    "    sudo systemctl stop drelm-acme       # Stop server",
    "    sudo systemctl status drelm-acme     # Check status",
    "    sudo journalctl -u drelm-acme -f     # View logs",
    "", "  Automatic maintenance:", "    CRL updates every 6 hours (7-day CRL lifetime)",
    "    TLS certificate renewal check every 24 hours", "",
]
ENABLES = ["systemctl daemon-reload", "systemctl enable drelm-acme.service",
           "systemctl enable drelm-acme-crl.timer", "systemctl enable drelm-acme-renew.timer"]
STARTS = ["systemctl start drelm-acme.service", "systemctl start drelm-acme-crl.timer",
          "systemctl start drelm-acme-renew.timer", "systemctl status drelm-acme.service --no-pager"]

# Mounts the empty directories, runs the command (as `nobody` when asked) with the PATH of the
# test's programs, copies what the run left in /etc/systemd/system out, and ends with the
# command's status.
NAMESPACE_SCRIPT = r"""
set -e
mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system
if [ -n "$SCRATCH_OPT" ]; then mount -t tmpfs -o mode=0755 tmpfs /opt; fi
if [ -n "$PREPARE" ]; then sh -c "$PREPARE"; fi
set +e
PATH="$COMMAND_PATH" "$@"
status=$?
cp -a /etc/systemd/system/. "$UNITS_OUT"/
exit $status
"""


def golden(name, executable, directory, port=6446, bind="0.0.0.0", url="https://localhost:6446"):
    text = (GOLDEN / name).read_text()
    for key, value in (("@EXECUTABLE@", executable), ("@DIRECTORY@", directory), ("@PORT@", str(port)),
                       ("@BIND@", bind), ("@URL@", url)):
        text = text.replace(key, value)
    return text


class Run:
    def __init__(self, status, stdout, stderr, terminal, units, calls):
        self.status, self.stdout, self.stderr, self.terminal = status, stdout, stderr, terminal
        self.units = units  # name -> text of what the run left in /etc/systemd/system
        self.calls = calls  # the recorded systemctl command lines

    @property
    def lines(self):
        return self.stdout.split("\n")


@pytest.fixture
def scratch():
    """A directory that `nobody` can read too (pytest's own are private to root)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="drelm-install-service-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def install(drelm_acme, scratch):
    def run(*args, answers=None, as_nobody=False, systemctl=True, prepare="", scratch_opt=False, exe=None):
        """Runs `drelm-acme --install-service *args`. `answers` (text typed on a terminal) gives
        the run a pseudo-terminal as standard input and error; without it both are plain."""
        bin_dir = scratch / "bin"
        bin_dir.mkdir(exist_ok=True)
        calls = scratch / "systemctl.log"
        calls.unlink(missing_ok=True)
        (bin_dir / "systemctl").unlink(missing_ok=True)
        if systemctl:
            (bin_dir / "systemctl").write_text(
                f'#!/bin/sh\necho "systemctl $*" >> "{calls}"\n'
                f'if [ "$1" = status ]; then echo "systemctl output status"; fi\n')
            (bin_dir / "systemctl").chmod(0o755)
        units_out = pathlib.Path(tempfile.mkdtemp(dir=scratch, prefix="units-"))
        # The command sees only the recording systemctl (or none): the real one must never run.
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "COMMAND_PATH": str(bin_dir), "UNITS_OUT": str(units_out),
               "PREPARE": prepare, "SCRATCH_OPT": "1" if scratch_opt else "", "NO_COLOR": "1"}
        command = [str(exe or drelm_acme), "--install-service", *args]
        if as_nobody:
            command = [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        argv = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", NAMESPACE_SCRIPT, "sh", *command]
        terminal = ""
        if answers is None:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)
            status, stdout, stderr = done.returncode, done.stdout, done.stderr
        else:
            master, slave = pty.openpty()
            child = subprocess.Popen(argv, stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env)
            os.close(slave)
            os.write(master, answers.encode())
            seen = b""
            while True:
                ready, _, _ = select.select([master], [], [], 30)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's last user has gone
                    break
                if not chunk:
                    break
                seen += chunk
            stdout = child.stdout.read().decode()
            status = child.wait(timeout=30)
            os.close(master)
            terminal, stderr = seen.decode(errors="replace"), ""
        units = {p.name: (p.read_text() if p.is_file() else None) for p in units_out.iterdir()}
        recorded = calls.read_text().splitlines() if calls.exists() else []
        return Run(status, stdout, stderr, terminal, units, recorded)

    return run


def installation(scratch, config, name="state"):
    state = scratch / name
    state.mkdir(mode=0o755)
    if config is not None:
        (state / "acme-config.json").write_text(config if isinstance(config, str) else json.dumps(config))
        (state / "acme-config.json").chmod(0o644)
    return state


def created_lines(directory="/etc/systemd/system"):
    return [f"  {TICK} Created {directory}/{name}" for name in UNITS]


def enabled_lines():
    return [f"  {TICK} Enabled {unit}" for unit in ("drelm-acme.service", "drelm-acme-crl.timer", "drelm-acme-renew.timer")]


def verified_copies(scratch, units):
    """Copies of the written units, once `systemd-analyze verify` has had nothing to say about them."""
    copies = scratch / "verify"
    copies.mkdir()
    for name, text in units.items():
        (copies / name).write_text(text)
    verified = subprocess.run(["systemd-analyze", "verify", *(str(copies / name) for name in UNITS)],
                              capture_output=True, text=True, timeout=60)
    assert (verified.returncode, verified.stdout, verified.stderr) == (0, "", "")
    return copies


def test_as_root_the_five_units_match_their_golden_texts_and_pass_systemd_analyze(install, drelm_acme, scratch):
    state = installation(scratch, {"port": 8443, "bind": "127.0.0.1", "external_url": "https://ca.example.test:8443"})
    run = install("-s", str(state), answers="\n")
    assert run.status == 0, run.terminal
    expected = {name: golden(name, str(drelm_acme), str(state), 8443, "127.0.0.1", "https://ca.example.test:8443")
                for name in UNITS}
    assert run.units == expected
    assert run.calls == ENABLES + STARTS
    assert run.lines == BANNER + ["  Creating systemd service...", ""] + created_lines() + [
        "", "  Reloading systemd..."] + enabled_lines() + SUMMARY + [
        "", f"  {TICK} Service and timers started!", "", "systemctl output status", ""]
    assert "Start the service now?" in run.terminal
    verified_copies(scratch, run.units)


def test_the_defaults_and_the_environment_file(install, drelm_acme, scratch):
    # "port" negative, "bind" missing, "external_url" of another type: the built-in defaults.
    state = installation(scratch, {"port": -1, "external_url": 7})
    run = install("-s", str(state), answers="n\n")
    assert run.status == 0, run.terminal
    assert run.units["drelm-acme.service"] == golden("drelm-acme.service", str(drelm_acme), str(state))
    assert f"ExecStart={drelm_acme} -s {state} --port 6446 --host 0.0.0.0 --external-url https://localhost:6446\n" \
        in run.units["drelm-acme.service"]
    for name in ("drelm-acme.service", "drelm-acme-crl.service", "drelm-acme-renew.service"):
        assert f"EnvironmentFile=-{state}/drelm-acme.env\n" in run.units[name]
    assert run.calls == ENABLES  # declined: nothing started
    assert run.lines[-len(SUMMARY) - 1:] == SUMMARY + [""]


def test_values_with_unit_syntax_in_them_are_escaped_into_exactly_their_arguments(install, drelm_acme, scratch):
    # A directory with blanks, quotes, a specifier and a variable; a URL with a percent-encoded
    # slash and variables; an executable under a path with a blank, "$" and "%".
    state = installation(scratch, {"external_url": "https://ca.example.test/%2F/$VAR/${HOME}"},
                         name="my state 'x' \"y\" %h $HOME")
    exe_dir = scratch / "my bin $1 %n"
    exe_dir.mkdir()
    exe = exe_dir / "drelm-acme"
    shutil.copy(drelm_acme, exe)
    run = install("-s", str(state), answers="n\n", exe=exe)
    assert run.status == 0, run.terminal
    quoted_dir = '"' + str(state).replace('"', '\\"').replace("%", "%%").replace("$", "$$") + '"'
    quoted_exe = '"' + str(exe).replace("%", "%%") + '"'
    service = run.units["drelm-acme.service"].split("\n")
    assert f"ExecStart={quoted_exe} -s {quoted_dir} --port 6446 --host 0.0.0.0 --external-url " \
           "https://ca.example.test/%%2F/$$VAR/$${HOME}" in service
    assert "WorkingDirectory=" + str(state).replace("%", "%%") in service
    assert "ReadWritePaths=" + '"' + str(state).replace('"', '\\"').replace("%", "%%") + '"' in service
    assert "EnvironmentFile=-" + str(state).replace("%", "%%") + "/drelm-acme.env" in service
    assert f"ExecStart={quoted_exe} --update-crl -s {quoted_dir}" in run.units["drelm-acme-crl.service"].split("\n")

    # systemd finds the executable under its escaped path and reads every line without a word.
    copies = verified_copies(scratch, run.units)
    # The hardening settings all still apply.
    security = subprocess.run(["systemd-analyze", "security", "--offline=true", str(copies / "drelm-acme.service")],
                              capture_output=True, text=True, timeout=60)
    for setting in ("NoNewPrivileges=", "PrivateTmp=", "ProtectSystem=", "ProtectHome="):
        assert any(line.startswith(f"✓ {setting}") for line in security.stdout.splitlines()), security.stdout


@pytest.mark.parametrize("config, member", [
    ({"bind": "0.0.0.0\nExecStartPre=/bin/sh -c 'touch /tmp/owned'"}, "bind"),
    ({"bind": "ca.example.test"}, "bind"),
    ({"bind": "0.0.0.0 --admin-user evil"}, "bind"),
    ({"external_url": "https://ca.example.test\nExecStartPre=/bin/sh"}, "external_url"),
    ({"external_url": "https://ca.example.test --admin-user evil"}, "external_url"),
    ({"external_url": 'https://ca.example.test/"x'}, "external_url"),
])
def test_values_that_would_add_a_directive_or_an_argument_are_refused(install, scratch, config, member):
    state = installation(scratch, config)
    run = install("-s", str(state), answers="y\n")
    assert run.status == 1
    assert run.units == {} and run.calls == []
    assert run.lines == BANNER + [""]
    assert f'Error: "Refusing to write the service units: \\"{member}\\" in acme-config.json' in run.terminal


def test_as_nobody_the_texts_are_printed_and_nothing_is_written(install, drelm_acme, scratch):
    state = installation(scratch, {"port": 9443, "external_url": "https://ca.example.test"})
    run = install("-s", str(state), as_nobody=True)
    assert run.status == 1
    assert run.stderr == ""
    assert run.units == {} and run.calls == []
    listing = []
    for name in UNITS:
        text = golden(name, str(drelm_acme), str(state), 9443, "0.0.0.0", "https://ca.example.test")
        listing += [f"{CSI}33m  /etc/systemd/system/{name}:{CSI}0m"] + text.split("\n")
    assert run.lines == BANNER + [
        "  Creating systemd service...", "",
        f"{CSI}31m  ERROR: Must run as root to install services.{CSI}0m",
        f"  Try: sudo ./drelm-acme --install-service -s {state}", "",
        "  Or manually create these files:", "",
    ] + listing + [""]


def test_yes_does_not_answer_the_start_question(install, scratch):
    # An answer that is neither yes nor no asks again; case and blanks around it do not matter.
    state = installation(scratch, {})
    run = install("--yes", "-s", str(state), answers="maybe\n  No \n")
    assert run.status == 0
    assert run.terminal.count("Start the service now?") == 2
    assert run.calls == ENABLES


def test_an_existing_unit_is_replaced_whole(install, drelm_acme, scratch):
    state = installation(scratch, {})
    old = "[Service]\nExecStart=/old/drelm-acme --admin-user admin\nEnvironmentFile=/old/env\n" * 20
    run = install("-s", str(state), answers="n\n",
                  prepare=f"printf '%s' '{old}' > /etc/systemd/system/drelm-acme.service")
    assert run.status == 0
    assert run.units["drelm-acme.service"] == golden("drelm-acme.service", str(drelm_acme), str(state))
    assert sorted(run.units) == sorted(UNITS)  # no temporary left behind


def test_systemctl_that_cannot_be_started_is_a_warning_and_the_run_goes_on(install, scratch):
    state = installation(scratch, {})
    run = install("-s", str(state), answers="\n", systemctl=False)
    assert run.status == 0
    assert sorted(run.units) == sorted(UNITS)
    warnings = [line.split(" WARN drelm_acme::commands: ", 1)[1].strip()
                for line in run.terminal.splitlines() if " WARN drelm_acme::commands: " in line]
    assert warnings == [
        "Failed to reload systemd daemon: No such file or directory",
        "Failed to enable drelm-acme.service: No such file or directory",
        "Failed to enable drelm-acme-crl.timer: No such file or directory",
        "Failed to enable drelm-acme-renew.timer: No such file or directory",
        "Failed to start drelm-acme.service: No such file or directory",
        "Failed to start drelm-acme-crl.timer: No such file or directory",
        "Failed to start drelm-acme-renew.timer: No such file or directory",
        "Failed to show drelm-acme.service status: No such file or directory",
    ]
    assert enabled_lines()[2] in run.lines and f"  {TICK} Service and timers started!" in run.lines


def test_without_state_dir_the_directory_is_asked_for(install, scratch):
    # An empty answer takes /opt/drelm-acme, which (on the namespace's empty /opt) holds nothing.
    run = install(answers="\n", scratch_opt=True)
    assert run.status == 1
    assert "Installation directory" in run.terminal and "/opt/drelm-acme" in run.terminal
    assert run.lines == BANNER + NO_INSTALLATION
    assert run.units == {}

    state = installation(scratch, {})
    answered = install(answers=f"{state}\nn\n")
    assert answered.status == 0
    assert sorted(answered.units) == sorted(UNITS)


# Every failure and nothing-to-do case: its status, what standard error holds, and that nothing
# is left in /etc/systemd/system unless the case got that far.
@pytest.mark.parametrize("case", [
    "directory prompt without a terminal", "no acme-config.json", "directory absent", "acme-config.json unreadable",
    "acme-config.json not JSON", "not root", "a unit file cannot be written", "start question without a terminal",
])
def test_exit_status_of_every_failure_and_nothing_to_do_case(install, scratch, case):
    state = scratch / "state"
    args, kwargs = ["-s", str(state)], {}
    written = []
    if case == "directory prompt without a terminal":
        args = []
        stderr = "Error: Prompt failed: standard input is not a terminal\n"
        lines = BANNER + [""]
    elif case == "no acme-config.json":
        installation(scratch, None)
        stderr, lines = "", BANNER + NO_INSTALLATION
    elif case == "directory absent":
        stderr, lines = "", BANNER + NO_INSTALLATION
    elif case == "acme-config.json unreadable":
        installation(scratch, None)
        (state / "acme-config.json").mkdir()
        stderr, lines = "Error: I/O error: ", BANNER + [""]
    elif case == "acme-config.json not JSON":
        installation(scratch, '{"port": 6446,')
        stderr, lines = "Error: JSON error: ", BANNER + [""]
    elif case == "not root":
        installation(scratch, {})
        kwargs["as_nobody"] = True
        stderr, lines = "", None
    elif case == "a unit file cannot be written":
        installation(scratch, {})
        kwargs["prepare"] = "mkdir /etc/systemd/system/drelm-acme-crl.timer"
        stderr = "Error: I/O error: "
        lines = BANNER + ["  Creating systemd service...", ""] + created_lines()[:2] + [""]
        written = ["drelm-acme-crl.service", "drelm-acme-crl.timer", "drelm-acme.service"]
    elif case == "start question without a terminal":
        installation(scratch, {})
        stderr = "Error: Prompt failed: standard input is not a terminal\n"
        lines = BANNER + ["  Creating systemd service...", ""] + created_lines() + [
            "", "  Reloading systemd..."] + enabled_lines() + SUMMARY + [""]
        written = sorted(UNITS)
    run = install(*args, **kwargs)
    assert run.status == 1
    assert run.stderr.startswith(stderr) and run.stderr.count("\n") == (1 if stderr else 0), run.stderr
    if lines is not None:
        assert run.lines == lines
    assert sorted(run.units) == written
    if case == "a unit file cannot be written":
        assert run.units["drelm-acme-crl.timer"] is None  # still the directory
    assert run.calls == (ENABLES if case == "start question without a terminal" else [])
