#!/usr/bin/env python3
"""Times one WinRM bridge run (the bridge program under /usr/bin/python3 with pywinrm, NTLM over
TLS against the stand-in of tests/e2e) against a bare `python3 -c "import winrm"`, the part of a
run that no server can make faster. Prints the median and the fastest of each, in seconds.

    bench/winrm_bridge_timing.py [runs]
"""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import winrm_standin  # noqa: E402

PYTHON = "/usr/bin/python3"


def timed(argv, stdin=""):
    started = time.perf_counter()
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    return time.perf_counter() - started, done


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    program = (ROOT / "acme" / "signer" / "winrm_bridge.py").read_text()
    with tempfile.TemporaryDirectory() as directory:
        winrm_standin.make_test_pki(directory)
        standin = winrm_standin.WinRmStandin(os.path.join(directory, "localhost.pem"),
                                             os.path.join(directory, "localhost.key"), "svc", "secret")
        port = standin.start()
        bridge = [PYTHON, "-c", program, "localhost", str(port), "true", "ntlm", "CORP\\svc",
                  "Write-Output 'WinRM OK: bench'", os.path.join(directory, "ca.pem")]
        bridge_times, import_times = [], []
        for _ in range(runs):
            seconds, done = timed(bridge, "secret\n")
            if '"status_code": 0' not in done.stdout:
                sys.exit("bridge run failed: " + done.stdout + done.stderr)
            bridge_times.append(seconds)
            seconds, _ = timed([PYTHON, "-c", "import winrm"])
            import_times.append(seconds)
        standin.stop()
    for name, values in (("bridge run", bridge_times), ("import winrm", import_times)):
        print("%-13s median %.3f s  fastest %.3f s  (%d runs)" % (name, statistics.median(values), min(values), runs))
    print("ratio of medians %.2f" % (statistics.median(bridge_times) / statistics.median(import_times)))


if __name__ == "__main__":
    main()
