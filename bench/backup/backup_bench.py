#!/usr/bin/python3
"""Wall time, throughput and peak memory of a Full backup and its restore, each run as its own
process, against GNU tar with gzip on the same tree.

The state directory holds 100,000 certificate records (`certificates/<s1>/<s2>/<id>.json`, a
certificate and a chain in PEM with their summary, about 2.3 KB each; the key and signature parts
random, the names repeated, as in real records) beside a CA, a TLS certificate and the small
configuration files.

  backup          `drelm-acme backup --state-dir S --backup-dir X` (plain, then --encrypt)
  restore         the restore routine (setup_pieces_driver restore) into an empty directory
  tar czf / xzf   the same tree
  Argon2id        apart: the encrypted minus the plain run on a one-file state directory, where
                  the key derivation (64 MiB, 3 passes, 4 lanes) is all that differs; the backup
                  command derives twice (it reads its backup back before pruning), a restore once

MB/s is the tree's bytes (file contents) per second. Runs are reported as median and minimum.

Usage: bench/backup/backup_bench.py [--build-dir build/release] [--runs 3] [--records 100000]
"""
import argparse
import base64
import json
import os
import pathlib
import secrets
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
PASSPHRASE = "bench lockbox passphrase"
NAME = "O=Bench Corp, CN=Bench Issuing CA"


def run_measured(argv, env=None, cwd=None, refusal=None):
    """Runs argv once; returns (seconds, peak RSS in MiB from wait4, standard output, refusal text).
    A failure whose standard error holds `refusal` is returned with that error's last line;
    any other failure raises."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                 cwd=cwd)
        out = child.stdout.read()
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        child.stdout.close()
        code = os.waitstatus_to_exitcode(status)
        refused = None
        if code != 0:
            err.seek(0)
            text = err.read().decode(errors="replace")
            if refusal is None or refusal not in text:
                raise RuntimeError(f"{argv[:3]} exited {code}: {text[-2000:]}")
            refused = text.strip().splitlines()[-1]
    return seconds, usage.ru_maxrss / 1024.0, out.decode(), refused


def pem(label, body):
    text = base64.encodebytes(body).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----\n"


def certificate_der(fixed):
    # Names, extensions and algorithm identifiers repeat from one certificate to the next; the
    # serial, the key and the signature do not.
    return fixed[:120] + secrets.token_bytes(20) + fixed[120:300] + secrets.token_bytes(91) + fixed[300:] + \
        secrets.token_bytes(72)


def make_state(state, records):
    (state / "ca").mkdir(parents=True)
    (state / "tls").mkdir()
    fixed = secrets.token_bytes(8) * 60  # 480 repeating bytes
    chain = pem("CERTIFICATE", certificate_der(fixed))
    (state / "ca" / "issuing.crt").write_text(chain)
    (state / "ca" / "root.crt").write_text(pem("CERTIFICATE", certificate_der(fixed)))
    (state / "tls" / "server.crt").write_text(pem("CERTIFICATE", certificate_der(fixed)))
    (state / "acme-config.json").write_text(json.dumps({"port": 6446, "bind": "0.0.0.0"}, indent=2))
    (state / "domain-policy.toml").write_text("[allowed]\npatterns = [\"*.bench.example\"]\n")
    for i in range(records):
        record_id = secrets.token_hex(16)
        serial = secrets.token_hex(16).upper()
        bundle = {
            "certificate_pem": pem("CERTIFICATE", certificate_der(fixed)),
            "chain_pem": chain,
            "metadata": {"serial": serial, "subject": f"CN=host{i}.bench.example", "issuer": NAME,
                         "not_before": "2026-01-02T03:04:05Z", "not_after": "2026-04-02T03:04:05Z",
                         "identifiers": [f"host{i}.bench.example"], "account_id": secrets.token_hex(8)},
        }
        directory = state / "certificates" / record_id[:2] / record_id[2:4]
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"{record_id}.json").write_text(json.dumps(bundle, indent=2))


def tree_bytes(root):
    total = 0
    for dirpath, _, files in os.walk(root):
        for name in files:
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return total


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def drop_backups(backups):
    shutil.rmtree(backups, ignore_errors=True)


class Table:
    def __init__(self, size):
        self.size = size
        self.rows = {}

    def add(self, name, samples):
        seconds = [s for s, _ in samples]
        rss = [r for _, r in samples]
        median = statistics.median(seconds)
        self.rows[name] = median
        print(f"{name:<34} median {median * 1000:9.1f} ms   min {min(seconds) * 1000:9.1f} ms   "
              f"{self.size / median / 1e6:7.1f} MB/s   peak RSS {max(rss):7.1f} MiB   ({len(samples)} runs)", flush=True)

    def ratio(self, ours, theirs):
        print(f"{ours + ' / ' + theirs:<58} {self.rows[ours] / self.rows[theirs]:6.2f}x")


def bench_backup(exe, driver, scratch, runs, env):
    state = scratch / "state"
    backups = scratch / "backups"
    target = scratch / "target"
    size = tree_bytes(state)
    files = sum(len(f) for _, _, f in os.walk(state))
    print(f"state directory: {files:,} files, {size / 1e6:.1f} MB of file contents")
    table = Table(size)

    for label, extra in (("plain", []), ("encrypted", ["--encrypt"])):
        made, restored, refused = [], [], None
        for _ in range(runs):
            drop_backups(backups)
            # The command reads its backup back before it prunes; a backup the restore refuses
            # (a manifest over its limit) ends it with status 1 after the file is written.
            seconds, rss, out, refused = run_measured([str(exe), "backup", "--state-dir", str(state),
                                                       "--backup-dir", str(backups), *extra], env,
                                                      refusal="does not verify")
            made.append((seconds, rss))
            path = out.strip().splitlines()[0]
            if refused:
                continue
            fresh(target)
            seconds, rss, _, _ = run_measured([str(driver), "restore", path, str(target)], env)
            restored.append((seconds, rss))
        print(f"{'':<34} backup file {pathlib.Path(path).stat().st_size / 1e6:.1f} MB")
        table.add(f"backup, {label}", made)
        if refused:
            print(f"{'':<34} its verification and the restore refused it: {refused}")
        else:
            table.add(f"restore, {label}", restored)

    tarred, untarred = [], []
    archive = scratch / "tree.tar.gz"
    for _ in range(runs):
        archive.unlink(missing_ok=True)
        seconds, rss, _, _ = run_measured(["tar", "czf", str(archive), "-C", str(state), "."])
        tarred.append((seconds, rss))
        fresh(target)
        seconds, rss, _, _ = run_measured(["tar", "xzf", str(archive), "-C", str(target)])
        untarred.append((seconds, rss))
    print(f"{'':<34} tar.gz file {archive.stat().st_size / 1e6:.1f} MB")
    table.add("tar czf", tarred)
    table.add("tar xzf", untarred)
    for ours, theirs in (("backup, plain", "tar czf"), ("backup, encrypted", "tar czf"),
                         ("restore, plain", "tar xzf"), ("restore, encrypted", "tar xzf")):
        if ours in table.rows:
            table.ratio(ours, theirs)


def bench_argon2(exe, driver, scratch, runs, env):
    state = fresh(scratch / "tiny-state")
    (state / "acme-config.json").write_text("{}")
    backups = scratch / "tiny-backups"
    target = scratch / "tiny-target"
    times = {}
    for label, extra in (("plain", []), ("encrypted", ["--encrypt"])):
        made, restored = [], []
        for _ in range(max(runs, 5)):
            drop_backups(backups)
            seconds, _, out, _ = run_measured([str(exe), "backup", "--state-dir", str(state), "--backup-dir",
                                            str(backups), *extra], env)
            made.append(seconds)
            fresh(target)
            seconds, _, _, _ = run_measured([str(driver), "restore", out.strip().splitlines()[0], str(target)], env)
            restored.append(seconds)
        times[label] = (statistics.median(made), statistics.median(restored))
    print(f"{'Argon2id (encrypted - plain, one file)':<44} backup (2 derivations) "
          f"{(times['encrypted'][0] - times['plain'][0]) * 1000:7.1f} ms"
          f"   restore (1) {(times['encrypted'][1] - times['plain'][1]) * 1000:7.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "release"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--records", type=int, default=100_000)
    args = parser.parse_args()
    build_dir = pathlib.Path(args.build_dir)
    exe = build_dir / "drelm-acme"
    driver = build_dir / "setup_pieces_driver"
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRELM_")}
    env.update(NO_COLOR="1", DRELM_LOCKBOX_PASSPHRASE=PASSPHRASE)
    with tempfile.TemporaryDirectory(prefix="drelm-backup-bench-") as scratch_text:
        scratch = pathlib.Path(scratch_text)
        make_state(scratch / "state", args.records)
        bench_argon2(exe, driver, scratch, args.runs, env)
        bench_backup(exe, driver, scratch, args.runs, env)


if __name__ == "__main__":
    main()
