"""A throw-away copy of this machine for tests that need root-level system changes: accounts,
the trust store, systemd units, web servers.

The copy is an overlay of `/` whose upper layer is a tmpfs, mounted in a private mount namespace
(`unshare --mount`) and booted by `systemd-nspawn --boot --private-network --register=no`.
Whatever the tests do inside (useradd, update-ca-certificates, systemctl, nginx) writes only to
the tmpfs, which disappears with the namespace. Commands run inside through
`nsenter --target <init> --all`. PostgreSQL, nginx, apache2 and the other daemons of the machine
are masked before the boot, so a test starts only what it unmasks.

A guard compares the host's account files, unit directory, trust store, web-server directories
and /opt before and after, and fails the test module when any of them changed.

Usage (one booted copy per test module):

    @pytest.fixture(scope="module")
    def machine():
        with ThrowawayMachine(binds=[build_dir]) as m:
            yield m

    machine.run(["getent", "passwd", "drelm"])
"""
import contextlib
import hashlib
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

# Daemons of this machine that would otherwise start with the copy's boot.
MASKED_UNITS = ["postgresql.service", "nginx.service", "apache2.service", "apache-htcacheclean.service",
                "prometheus.service", "prometheus-node-exporter.service", "certmonger.service",
                "nghttpx.service", "dnsmasq.service", "e2scrub_reap.service", "systemd-networkd-wait-online.service"]

# What the guard watches on the host.
GUARDED = ["/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/systemd/system",
           "/usr/local/share/ca-certificates", "/etc/ssl/certs", "/etc/pki", "/etc/nginx", "/etc/apache2",
           "/etc/hosts", "/opt"]


def host_snapshot(paths=GUARDED):
    """Name, type, mode and content digest (link target for links) of every entry under `paths`."""
    seen = {}
    for top in paths:
        top = pathlib.Path(top)
        if not top.exists() and not top.is_symlink():
            seen[str(top)] = "absent"
            continue
        entries = [top] + (sorted(top.rglob("*")) if top.is_dir() and not top.is_symlink() else [])
        for entry in entries:
            st = entry.lstat()
            if entry.is_symlink():
                seen[str(entry)] = ("link", os.readlink(entry))
            elif entry.is_file():
                seen[str(entry)] = ("file", st.st_mode, hashlib.sha256(entry.read_bytes()).hexdigest())
            else:
                seen[str(entry)] = ("dir", st.st_mode)
    return seen


def snapshot_difference(before, after):
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    return changed


class ThrowawayMachine:
    def __init__(self, binds=(), boot_timeout=90, name=None):
        if os.geteuid() != 0:
            raise PermissionError("a throw-away machine needs root")
        self.binds = [pathlib.Path(b).resolve() for b in binds]
        self.boot_timeout = boot_timeout
        self.name = name or f"drelm-copy-{os.getpid()}"
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-copy-"))
        self.process = None
        self.init_pid = None
        self.before = None

    # ---- life cycle ----

    def __enter__(self):
        self.before = host_snapshot()
        try:
            self._boot()
        except BaseException:
            self._shutdown()
            raise
        return self

    def __exit__(self, *exc):
        self._shutdown()
        after = host_snapshot()
        changed = snapshot_difference(self.before, after)
        shutil.rmtree(self.scratch, ignore_errors=True)
        if changed and exc[0] is None:
            raise AssertionError(f"the host changed under a throw-away machine: {changed[:20]}")
        return False

    def _boot(self):
        layers = self.scratch / "layers"
        merged = self.scratch / "merged"
        layers.mkdir()
        merged.mkdir()
        mask_lines = "".join(f"ln -sf /dev/null \"$m/etc/systemd/system/{unit}\"\n" for unit in MASKED_UNITS)
        bind_args = " ".join(f"--bind-ro={b}" for b in self.binds)
        # Everything from the tmpfs on happens inside the private mount namespace: the host never
        # sees the overlay, and it vanishes with the last process of the namespace.
        script = f"""set -e
l={layers}; m={merged}
mount -t tmpfs -o mode=0755 drelm-copy "$l"
mkdir -p "$l/upper" "$l/work"
mount -t overlay -o lowerdir=/,upperdir="$l/upper",workdir="$l/work" drelm-copy "$m"
{mask_lines}
: > "$m/etc/machine-id"
exec systemd-nspawn -q -D "$m" -M {self.name} --boot --private-network --register=no --keep-unit --console=read-only \\
  {bind_args}
"""
        log = open(self.scratch / "console.log", "wb")
        self.process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        deadline = time.monotonic() + self.boot_timeout
        while self.init_pid is None:
            if self.process.poll() is not None:
                raise RuntimeError(f"the copy did not boot:\n{self.console()}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"the copy did not boot in {self.boot_timeout} s:\n{self.console()}")
            self.init_pid = self._find_init()
            time.sleep(0.1)
        # Until the copy's manager listens, systemctl cannot ask it anything: ask again.
        while True:
            state = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                             timeout=max(1, deadline - time.monotonic()))
            if state.stdout.strip() in ("running", "degraded"):
                break
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError(f"the copy is {state.stdout.strip()!r} ({state.stderr.strip()}):\n"
                                   f"{self.console()}")
            time.sleep(0.2)

    def _find_init(self):
        """The copy's systemd: a process named systemd whose parent is our nspawn."""
        nspawn = self._descendant_named(self.process.pid, "systemd-nspawn")
        if nspawn is None:
            return None
        for child in self._children(nspawn):
            if _comm(child) == "systemd":
                return child
        return None

    @staticmethod
    def _children(pid):
        try:
            text = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text()
        except OSError:
            return []
        return [int(p) for p in text.split()]

    def _descendant_named(self, pid, name):
        todo = [pid]
        while todo:
            current = todo.pop()
            if _comm(current) == name:
                return current
            todo.extend(self._children(current))
        return None

    def _shutdown(self):
        if self.process is None or self.process.poll() is not None:
            return
        nspawn = self._descendant_named(self.process.pid, "systemd-nspawn")
        # nspawn answers SIGTERM with an orderly power-off of the copy.
        if nspawn is not None:
            os.kill(nspawn, signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)

    def console(self):
        try:
            return (self.scratch / "console.log").read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    # ---- working inside ----

    def run(self, argv, check=True, input=None, timeout=120, user=None, env=None):
        """Runs `argv` inside the copy (as `user` through runuser when given); text output."""
        command = ["nsenter", "--target", str(self.init_pid), "--all", "--"]
        if user is not None:
            command += ["runuser", "-u", user, "--"]
        environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                       "HOME": "/root"}
        environment.update(env or {})
        done = subprocess.run(command + list(argv), input=input, capture_output=True, text=True, timeout=timeout,
                              env=environment)
        if check and done.returncode != 0:
            raise AssertionError(f"{argv} exited {done.returncode}:\n{done.stdout}\n{done.stderr}")
        return done

    def sh(self, script, check=True, **kwargs):
        return self.run(["sh", "-c", script], check=check, **kwargs)

    def write(self, path, text, mode=0o644):
        self.run(["sh", "-c", f"cat > '{path}' && chmod {mode:o} '{path}'"], input=text)

    def read(self, path):
        return self.run(["cat", str(path)]).stdout

    def start_unit(self, unit):
        """Unmasks and starts one of the masked daemons."""
        self.run(["systemctl", "unmask", unit])
        started = self.run(["systemctl", "start", unit], check=False)
        if started.returncode != 0:
            journal = self.run(["journalctl", "-u", unit, "--no-pager", "-n", "30"], check=False).stdout
            raise AssertionError(f"{unit} did not start:\n{started.stderr}\n{journal}")

    def add_host(self, name, address="127.0.0.1"):
        self.sh(f"echo '{address} {name}' >> /etc/hosts")


def _comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


@contextlib.contextmanager
def machine_with_driver(build_dir, binds=()):
    """A throw-away machine in which the build's `setup_pieces_driver` and `drelm-acme` run; the
    calling test is skipped without root."""
    import pytest
    if os.geteuid() != 0:
        pytest.skip("needs root for the throw-away machine")
    driver = build_dir / "setup_pieces_driver"
    assert driver.exists(), f"build the setup_pieces_driver target first: {driver} is missing"
    with ThrowawayMachine(binds=[build_dir, *binds]) as m:
        m.driver = str(driver)
        m.exe = str(build_dir / "drelm-acme")
        yield m
