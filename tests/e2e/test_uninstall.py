"""`drelm-acme --uninstall` over a pseudo-terminal (pexpect), each run in a mount namespace of its
own so that the machine stays untouched: there /etc is an overlay whose only writable layer is a
tmpfs, and /opt and /usr/local/share/ca-certificates are tmpfs mounts. The unit, trust-store and
proxy files a run should remove are made inside that namespace; the state directory is a scratch
directory. `systemctl`, `update-ca-certificates` and `update-ca-trust` are recording scripts, the
only programs on the command's PATH (CI has no systemd)."""
import io
import os
import pathlib
import re
import shlex

import pexpect
import pytest

# Mounting in a namespace of its own takes root; the command's own privilege check is one of the rows.
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace of its own")

CSI = "\x1b["
CLEAR = "\r\x1b[2J\r\x1b[H"
NOBODY = 65534


def style(codes, text):
    return f"{CSI}{codes}m{text}{CSI}0m"


def red(text): return style("31", text)
def red_bold(text): return style("1;31", text)
def green(text): return style("32", text)
def yellow(text): return style("33", text)
def cyan(text): return style("36", text)
def dim(text): return style("2", text)


TICK = green("✓")
# The clear sequence has no line end of its own: the banner's empty line ends it.
BANNER = [CLEAR, red_bold("DRELM ACME Uninstaller"), red("═" * 21), ""]
UNITS = "/etc/systemd/system"
MAIN_UNIT_FILES = [f"{UNITS}/drelm-acme.service", f"{UNITS}/drelm-acme-crl.service", f"{UNITS}/drelm-acme-crl.timer"]
EXTRA_UNIT_FILES = [f"{UNITS}/drelm-acme-renew.service", f"{UNITS}/drelm-acme-renew.timer",
                    f"{UNITS}/drelm-backup.timer", f"{UNITS}/drelm-backup.service"]
TRUST_COPIES = ["/usr/local/share/ca-certificates/drelm-ca.crt", "/etc/pki/ca-trust/source/anchors/drelm-ca.crt"]
PROXY_FILES = ["/etc/nginx/sites-enabled/drelm-acme", "/etc/nginx/sites-available/drelm-acme",
               "/etc/nginx/conf.d/drelm-acme.conf", "/etc/httpd/conf.d/drelm-acme.conf",
               "/etc/apache2/sites-enabled/drelm-acme.conf", "/etc/apache2/sites-available/drelm-acme.conf",
               "/etc/caddy/Caddyfile.d/drelm-acme"]
# Neighbours of what is removed, which have to stay.
OTHERS = [f"{UNITS}/unrelated.service", "/usr/local/share/ca-certificates/other.crt",
          "/etc/nginx/sites-available/other-site"]
MACHINE = MAIN_UNIT_FILES + EXTRA_UNIT_FILES + TRUST_COPIES + PROXY_FILES + OTHERS
# The mount points of a run's namespace that exist on every machine.
EXISTING_MOUNT_POINTS = ["/opt", "/usr/local/share/ca-certificates"]

# Sets up the namespace, makes the machine's files, runs the command, lists which of the watched
# paths are left, and ends with the command's status.
NAMESPACE_SCRIPT = r'''
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs "$SCRATCH"
mkdir "$SCRATCH/upper" "$SCRATCH/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$SCRATCH/upper,workdir=$SCRATCH/work" /etc
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /usr/local/share/ca-certificates
while IFS= read -r entry; do
  path=${entry%% -> *}
  mkdir -p "$(dirname "$path")"
  case "$entry" in
    *" -> "*) ln -s "${entry#* -> }" "$path" ;;
    */) mkdir -p "$path" ;;
    *) echo "a file of the machine" > "$path" ;;
  esac
done < "$SCRATCH.machine"
eval "$BEFORE"
set +e
eval "$RUN"
status=$?
for path in $WATCHED; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done > "$SCRATCH.left"
exit $status
'''


@pytest.fixture(autouse=True)
def machine_untouched():
    """Whatever a run does in its namespace, the machine's own paths are as they were."""
    paths = MACHINE + ["/etc/pki", "/etc/httpd", "/etc/caddy", "/opt/drelm-acme"]
    before = {p: os.path.lexists(p) for p in paths}
    yield
    assert {p: os.path.lexists(p) for p in paths} == before


class Run:
    def __init__(self, status, transcript, left, calls):
        self.status = status
        self.transcript = transcript  # all the terminal showed, line ends as "\n"
        self.lines = transcript.split("\n")
        self.left = left  # the watched paths still there
        self.calls = calls  # the recorded programs, one line each

    def warnings(self):
        return re.findall(r"WARN drelm_acme::commands: (.*)", self.transcript)


def installation(tmp_path, *names):
    """A state directory holding `names` (a trailing "/" makes a directory)."""
    state = tmp_path / "state"
    state.mkdir()
    for name in names:
        path = state / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if name.endswith("/"):
            path.mkdir(exist_ok=True)
        else:
            path.write_text("state")
    return state


FULL_STATE = ("ca/root.key", "ca/root.crt", "acme-config.json", "keystore.db", "accounts/a.json", "orders/o.json",
              "drelm-acme.env")


def uninstall(drelm_acme, tmp_path, args, answers=(), machine=MACHINE, before="", prefix="", redirect="",
              tools=True):
    """Runs `drelm-acme --uninstall ARGS` in its namespace, answering each question in turn
    (`answers` holds (question, answer) pairs)."""
    work = tmp_path / f"run{len(list(tmp_path.glob('run*')))}"
    work.mkdir()
    bin_dir = work / "bin"
    bin_dir.mkdir()
    calls = work / "calls.log"
    if tools:
        for name in ("systemctl", "update-ca-certificates", "update-ca-trust"):
            script = bin_dir / name
            script.write_text(f'#!/bin/sh\necho "{name} $*" >> "{calls}"\n')
            script.chmod(0o755)
    scratch = work / "namespace"
    scratch.mkdir()
    pathlib.Path(f"{scratch}.machine").write_text("".join(f"{entry}\n" for entry in machine))
    command = " ".join(shlex.quote(str(a)) for a in [drelm_acme, "--uninstall", *args])
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRELM_")}
    env.update({
        "SCRATCH": str(scratch),
        "BEFORE": before,
        "RUN": f"{prefix} env PATH={shlex.quote(str(bin_dir))} {command} {redirect}",
        "WATCHED": " ".join(p.split(" -> ")[0].rstrip("/") for p in machine + ["/opt/drelm-acme"]),
        "NO_COLOR": "1",  # colour is forced whatever the environment says
    })
    child = pexpect.spawn("unshare", ["--mount", "sh", "-c", NAMESPACE_SCRIPT], env=env, encoding="utf-8",
                          timeout=30, dimensions=(50, 200))
    child.logfile_read = io.StringIO()
    for question, answer in answers:
        child.expect_exact(question)
        child.sendline(answer)
    child.expect(pexpect.EOF)
    child.close()
    transcript = child.logfile_read.getvalue().replace("\r\n", "\n")
    left_file = pathlib.Path(f"{scratch}.left")
    left = left_file.read_text().split() if left_file.exists() else None
    return Run(child.exitstatus, transcript, left, calls.read_text().splitlines() if calls.exists() else [])


def confirmations(state):
    return [(f"Delete {state} and all contents? [y/N] ", "y"), ("Type 'DELETE' to confirm: ", "DELETE")]


def inventory(state, *kinds):
    lines = [f"  The following will be {red_bold('PERMANENTLY')} removed:", ""]
    bullet = red("•")
    for kind in kinds:
        lines += {
            "ca": [f"    {bullet} {state}/ca/", f"      {dim('↳')} Private keys, certificates, CA configuration"],
            "config": [f"    {bullet} {state}/acme-config.json"],
            "accounts": [f"    {bullet} {state}/accounts/", f"      {dim('↳')} ACME account data"],
            "orders": [f"    {bullet} {state}/orders/"],
        }[kind]
    return lines + ["", red_bold("  WARNING: This action cannot be undone!"),
                    red("  All CA keys and certificates will be lost!"), ""]


def step(n, text):
    return f"  {cyan(f'[{n}/5]')} {text}"


def removed(path):
    return f"       {TICK} Removed {path}"


SUCCESS_END = ["", f"  {style('1;32', '✓')} DRELM ACME has been completely uninstalled.", "", ""]
STOP_AND_DISABLE_ALL = [
    "systemctl stop drelm-acme.service", "systemctl stop drelm-acme-crl.timer",
    "systemctl stop drelm-acme-renew.timer", "systemctl stop drelm-acme-renew.service",
    "systemctl stop drelm-backup.timer", "systemctl stop drelm-backup.service",
    "systemctl disable drelm-acme.service", "systemctl disable drelm-acme-crl.timer",
    "systemctl disable drelm-acme-renew.timer", "systemctl disable drelm-backup.timer",
]


def test_both_confirmations_remove_the_installation_and_everything_it_put_on_the_machine(drelm_acme, tmp_path):
    state = installation(tmp_path, *FULL_STATE)
    machine = [p for p in MACHINE if p != PROXY_FILES[0]] + [f"{PROXY_FILES[0]} -> {PROXY_FILES[1]}"]
    run = uninstall(drelm_acme, tmp_path, ["-s", state], confirmations(state), machine=machine)
    assert run.status == 0, run.transcript
    assert run.lines == BANNER + inventory(state, "ca", "config", "accounts", "orders") + [
        f"Delete {state} and all contents? [y/N] y",
        "Type 'DELETE' to confirm: DELETE",
        "",
        step(1, "Stopping services..."),
        f"       {TICK} Services stopped and disabled",
        step(2, "Removing systemd units..."),
        *[removed(p) for p in MAIN_UNIT_FILES + EXTRA_UNIT_FILES],
        f"       {TICK} Removed environment file",
        step(3, "Removing trusted CA certificate..."),
        *[removed(p) for p in TRUST_COPIES],
        f"       {TICK} System trust store updated",
        step(4, "Removing proxy configuration..."),
        *[removed(p) for p in PROXY_FILES],
        step(5, "Removing data directory..."),
        removed(state),
    ] + SUCCESS_END
    assert run.calls == STOP_AND_DISABLE_ALL + [
        "systemctl daemon-reload", "update-ca-certificates ", "update-ca-trust extract"]
    assert run.left == OTHERS
    assert not state.exists()


@pytest.mark.parametrize("answers", [
    ["n"],
    [""],  # no is the default
    ["y", "delete"],  # compared case-sensitively
    ["y", ""],
    ["y", "DELETE "],
])
def test_cancelling_at_either_question_changes_nothing(drelm_acme, tmp_path, answers):
    state = installation(tmp_path, *FULL_STATE)
    questions = [q for q, _ in confirmations(state)]
    # --yes answers neither question.
    run = uninstall(drelm_acme, tmp_path, ["-s", state, "--yes"], list(zip(questions, answers)))
    assert run.status == 0
    assert run.lines[-3:] == ["", green("Uninstall cancelled."), ""]
    assert "[1/5]" not in run.transcript
    assert run.calls == []
    assert run.left == MACHINE
    assert sorted(str(p.relative_to(state)) for p in state.rglob("*") if p.is_file()) == sorted(
        n for n in FULL_STATE if not n.endswith("/"))


@pytest.mark.parametrize("names, asked", [
    (("orders/o.json", "accounts/a.json", "drelm-acme.env", "notes.txt"), False),
    ((), False),
    (("keystore.db",), True),
    (("ca/",), True),
    (("acme-config.json",), True),
])
def test_only_a_directory_holding_an_installation_gets_as_far_as_the_questions(drelm_acme, tmp_path, names, asked):
    state = installation(tmp_path, *names)
    run = uninstall(drelm_acme, tmp_path, ["-s", state], [(confirmations(state)[0][0], "n")] if asked else [])
    if asked:
        assert run.status == 0 and run.lines[-3:] == ["", green("Uninstall cancelled."), ""]
        return
    assert run.status == 1
    assert run.lines == BANNER + [
        f'Error: "{state} holds no DRELM ACME installation (no acme-config.json, keystore.db or ca/); '
        'nothing was removed"', ""]
    assert run.calls == [] and run.left == MACHINE
    assert sorted(p.name for p in state.iterdir()) == sorted({n.split("/")[0] for n in names})


def test_without_a_state_directory_the_directory_is_asked_for(drelm_acme, tmp_path):
    # The default, /opt/drelm-acme, lives on the namespace's own /opt.
    machine = MACHINE + ["/opt/drelm-acme/ca/root.key", "/opt/drelm-acme/orders/"]
    run = uninstall(drelm_acme, tmp_path, [],
                    [("Installation directory to remove [/opt/drelm-acme]: ", "")] +
                    confirmations("/opt/drelm-acme"), machine=machine)
    assert run.status == 0, run.transcript
    assert run.lines[:len(BANNER) + 1] == BANNER + ["Installation directory to remove [/opt/drelm-acme]: "]
    assert run.lines[len(BANNER) + 1:][:len(inventory("/opt/drelm-acme", "ca", "orders"))] == inventory(
        "/opt/drelm-acme", "ca", "orders")
    assert run.lines[-6:] == [step(5, "Removing data directory..."), removed("/opt/drelm-acme")] + SUCCESS_END
    assert "/opt/drelm-acme" not in run.left and "/opt/drelm-acme/ca/root.key" not in run.left

    # A directory that is not there: no question about it, and success.
    absent = tmp_path / "typo"
    run = uninstall(drelm_acme, tmp_path, [],
                    [("Installation directory to remove [/opt/drelm-acme]: ", str(absent))], machine=machine)
    assert run.status == 0
    assert run.lines[len(BANNER) + 1:] == ["", yellow("  Directory does not exist:"), f"    {absent}", "", ""]
    assert run.calls == [] and "/opt/drelm-acme/ca/root.key" in run.left


def test_failures_of_programs_and_deletions_are_warnings_and_the_run_goes_on(drelm_acme, tmp_path):
    state = installation(tmp_path, *FULL_STATE)
    # A directory where a file belongs cannot be deleted; no program can be started.
    machine = [p for p in MACHINE if p != PROXY_FILES[1]] + [PROXY_FILES[1] + "/"]
    run = uninstall(drelm_acme, tmp_path, ["-s", state], confirmations(state), machine=machine, tools=False)
    assert run.status == 0, run.transcript
    missing = "No such file or directory"
    assert run.warnings() == [
        *[f"Failed to stop {u}: {missing}" for u in ("drelm-acme.service", "drelm-acme-crl.timer",
                                                    "drelm-acme-renew.timer", "drelm-acme-renew.service",
                                                    "drelm-backup.timer", "drelm-backup.service")],
        *[f"Failed to disable {u}: {missing}" for u in ("drelm-acme.service", "drelm-acme-crl.timer",
                                                       "drelm-acme-renew.timer", "drelm-backup.timer")],
        f"Failed to reload systemd daemon: {missing}",
        f"Failed to run update-ca-certificates: {missing}",
        f"Failed to run update-ca-trust: {missing}",
        f"Failed to remove {PROXY_FILES[1]}: Is a directory",
    ]
    assert f"       {TICK} Services stopped and disabled" in run.lines
    assert f"       {TICK} System trust store updated" in run.lines
    assert removed(PROXY_FILES[1]) not in run.lines and removed(PROXY_FILES[2]) in run.lines
    assert run.lines[-6:] == [step(5, "Removing data directory..."), removed(state)] + SUCCESS_END
    assert run.left == OTHERS + [PROXY_FILES[1]]


def test_nothing_found_outside_the_directory_is_said_so(drelm_acme, tmp_path):
    state = installation(tmp_path, "acme-config.json")
    # Only the site file that is not enabled: one Removed line, and no "nothing found".
    run = uninstall(drelm_acme, tmp_path, ["-s", state], confirmations(state), machine=[PROXY_FILES[1]])
    assert run.status == 0
    at = run.lines.index(step(1, "Stopping services..."))
    assert run.lines[at:] == [
        step(1, "Stopping services..."),
        f"       {TICK} Services stopped and disabled",
        step(2, "Removing systemd units..."),
        step(3, "Removing trusted CA certificate..."),
        f"       {dim('−')} No trusted CA cert found (skipped)",
        step(4, "Removing proxy configuration..."),
        removed(PROXY_FILES[1]),
        step(5, "Removing data directory..."),
        removed(state),
    ] + SUCCESS_END
    # The service and the CRL timer whatever is there; neither trust-store program.
    assert run.calls == STOP_AND_DISABLE_ALL[:2] + STOP_AND_DISABLE_ALL[6:8] + ["systemctl daemon-reload"]


def _not_root(state):
    return dict(prefix=f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups")


def _without_write_permission(state):
    # Root without the capabilities that pass over file permissions, and a CA folder of another
    # user's: its files cannot be deleted.
    os.chown(state / "ca", NOBODY, NOBODY)
    return dict(prefix="setpriv --bounding-set=-dac_override,-dac_read_search,-fowner", answers=confirmations(state))


def _read_only(state):
    return dict(before=f"mount --bind {state} {state}; mount -o remount,bind,ro {state}", answers=confirmations(state))


EXIT_STATUS_ROWS = {
    # Failures: status 1 and one "Error:" line. Each row: how the run is set up, its status, the
    # lines the terminal ends with.
    "not root": (_not_root, 1, lambda state: [
        "", red_bold("ERROR: Root privileges required for uninstall"), "",
        "  Try: sudo /usr/local/bin/drelm-acme --uninstall", "", 'Error: "Root privileges required"', ""]),
    "the screen cannot be cleared": (lambda state: dict(redirect=">/dev/full"), 1, lambda state: [
        "Error: I/O error: clearing the screen: No space left on device", ""]),
    "no terminal to answer": (lambda state: dict(redirect="</dev/null"), 1, lambda state: BANNER + inventory(
        state, "ca", "config", "accounts", "orders") + ["Error: Prompt failed: standard input is not a terminal", ""]),
    "no terminal to ask for the directory": (lambda state: dict(args=[], redirect="</dev/null"), 1, lambda state: (
        BANNER + ["Error: Prompt failed: standard input is not a terminal", ""])),
    "permission denied": (_without_write_permission, 1, lambda state: [
        step(5, "Removing data directory..."), "", red_bold("  ERROR: Permission denied"), "  Try running with sudo:",
        f"    sudo ./drelm-acme --uninstall -s {state}",
        f"Error: I/O error: removing {state}: Permission denied", ""]),
    "read-only directory": (_read_only, 1, lambda state: [
        step(5, "Removing data directory..."), red("  ERROR: Read-only file system"),
        f"Error: I/O error: removing {state}: Read-only file system", ""]),
    # Nothing to do: status 0.
    "directory absent": (lambda state: dict(args=["-s", state / "absent"]), 0, lambda state: [
        "", yellow("  Directory does not exist:"), f"    {state}/absent", "", ""]),
    "cancelled": (lambda state: dict(answers=[(confirmations(state)[0][0], "n")]), 0, lambda state: [
        "", green("Uninstall cancelled."), ""]),
}


@pytest.mark.parametrize("row", EXIT_STATUS_ROWS)
def test_exit_status_of_each_failure_and_of_nothing_to_do(drelm_acme, tmp_path, row):
    setup, status, ending = EXIT_STATUS_ROWS[row]
    state = installation(tmp_path, *FULL_STATE)
    options = dict(args=["-s", state])
    options.update(setup(state))
    run = uninstall(drelm_acme, tmp_path, **options)
    assert run.status == status, run.transcript
    ending = ending(state)
    assert run.lines[-len(ending):] == ending
    if row == "not root":
        assert run.lines == ending, "nothing but the privilege error, and no screen clearing"
    if row in ("permission denied", "read-only directory"):
        assert state.exists() and run.left == OTHERS
    else:
        assert run.left == MACHINE and run.calls == []
        assert (state / "ca" / "root.key").exists()
    if row == "read-only directory":
        assert "Failed to remove environment file: Read-only file system" in run.warnings()
