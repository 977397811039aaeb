#!/usr/bin/python3
"""Wall time and peak memory of the one-shot commands, each run as its own process.

  --update-crl  on a P-256 CA with 100,000 revocations, beside `cert_bench`'s in-process build of
                a CRL of the same size;
  --renew-tls   end to end with the CA key and the new TLS key in a lockbox (Argon2id per open);
  --version     a one-shot start and exit.

Usage: bench/commands/commands_bench.py [--build-dir build/release] [--runs 5]
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import test_crl_command as crl  # noqa: E402  (the black-box tests' scratch-state helpers)
import test_renew_tls as renewal  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

DAY = renewal.DAY


def timed(argv, env):
    """Runs argv once; returns (seconds, peak RSS in MiB, exit status)."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             env=env)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.stderr.close()
    return seconds, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)


def report(name, samples):
    seconds = [s for s, _, _ in samples]
    rss = [r for _, r, _ in samples]
    print(f"{name:<44} median {statistics.median(seconds) * 1000:9.1f} ms   min {min(seconds) * 1000:9.1f} ms"
          f"   peak RSS {max(rss):7.1f} MiB   ({len(samples)} runs)")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRELM_")}
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


def bench_update_crl(exe, build_dir, scratch, runs):
    state = scratch / "crl-state"
    crl.make_ca(state / "ca", "root", crl.CA_KINDS["p256"][0])
    rows = [(f"{0x100000 + i:X}", "2026-01-02T03:04:05Z", 1 + i % 6) for i in range(100_000)]
    crl.write_revocations(state, rows)
    samples = []
    for _ in range(runs):
        sample = timed([str(exe), "--update-crl", "-s", str(state)], clean_env())
        assert sample[2] == 0, "update-crl failed"
        samples.append(sample)
    report("--update-crl, 100,000 revocations, P-256", samples)
    print(f"{'':<44} crl.der {(state / 'ca' / 'crl.der').stat().st_size:,} bytes")
    cert_bench = build_dir / "bench" / "cert_bench"
    if cert_bench.exists():
        out = subprocess.run([str(cert_bench), "--benchmark_filter=build_crl_100k/EcdsaP256",
                              "--benchmark_format=json", "--benchmark_repetitions=3"],
                             capture_output=True, text=True, check=True)
        medians = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("aggregate_name") == "median"]
        for b in medians:
            print(f"{'in process: ' + b['run_name']:<44} median {b['real_time']:9.1f} {b['time_unit']}")


def bench_renew_tls(exe, scratch, runs):
    fake_bin = scratch / "bin"
    fake_bin.mkdir()
    (fake_bin / "systemctl").write_text("#!/bin/sh\n[ \"$1\" = is-active ] && echo inactive\nexit 3\n")
    (fake_bin / "systemctl").chmod(0o755)
    state = scratch / "renew-state"
    subprocess.run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state)], check=True,
                   capture_output=True)
    ca_key = (state / "ca" / "issuing.key").read_bytes()
    env = clean_env(PATH=f"{fake_bin}:{os.environ['PATH']}", DRELM_LOCKBOX_PASSPHRASE=renewal.PASSPHRASE)
    samples = []
    for _ in range(runs):
        # A fresh lockbox and a certificate 20 days from its end before every run.
        (state / "keystore.db").unlink(missing_ok=True)
        renewal.make_server_certificate(state, 20 * DAY)
        tls_key = (state / "tls" / "server.key").read_bytes()
        renewal.make_lockbox(state, {"issuing-ca": ca_key, "tls-server": tls_key})
        (state / "tls" / "server.key").unlink()
        sample = timed([str(exe), "--renew-tls", "-s", str(state)], env)
        assert sample[2] == 0, "renew-tls failed"
        samples.append(sample)
    report("--renew-tls, lockbox, P-256", samples)


def bench_version(exe, runs):
    samples = [timed([str(exe), "--version"], clean_env()) for _ in range(runs)]
    report("--version", samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "release"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build_dir = pathlib.Path(args.build_dir)
    exe = build_dir / "drelm-acme"
    with tempfile.TemporaryDirectory(prefix="drelm-commands-bench-") as scratch_text:
        scratch = pathlib.Path(scratch_text)
        bench_version(exe, max(args.runs, 20))
        bench_update_crl(exe, build_dir, scratch, args.runs)
        bench_renew_tls(exe, scratch, args.runs)


if __name__ == "__main__":
    main()
