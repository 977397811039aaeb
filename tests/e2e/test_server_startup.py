"""The executable's start-up as an operator meets it: what a taken port, an unusable state
directory or a stop in the middle of work does, seen from outside (exit status, standard error,
the log, what a client can still reach)."""
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from acme_network import SERVER_NAME, run, stop, wait_for, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]


def prepared_state(net):
    state = net.scratch / "state"
    run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state),
         f"DNS:{SERVER_NAME},IP:{net.server.address}"])
    return state


def server_args(exe, state, port=443):
    return [str(exe), "--state-dir", str(state), "--host", "0.0.0.0", "--port", str(port),
            "--external-url", f"https://{SERVER_NAME}"]


def hold_port(net, port):
    """A listener of another program on `port` in the server's namespace."""
    holder = net.spawn(net.server, ["python3", "-c",
                                    "import socket,sys,time\n"
                                    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                    f"s.bind(('0.0.0.0', {port})); s.listen(); print('ready', flush=True)\n"
                                    "time.sleep(3600)\n"], f"holder-{port}")
    wait_for(lambda: "ready" in (net.scratch / f"holder-{port}.log").read_text(), 10, f"a holder of port {port}")
    return holder


def finished(net, args, seconds=60):
    return subprocess.run(net.server.command(args), capture_output=True, text=True, timeout=seconds,
                          env=dict(os.environ, NO_COLOR="1"))


def test_a_taken_https_port_ends_start_up_with_status_1(net, drelm_acme):
    state = prepared_state(net)
    hold_port(net, 443)
    result = finished(net, server_args(drelm_acme, state))
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.startswith("Error: "), result.stderr


def test_a_taken_port_80_is_a_warning_and_https_still_serves(net, drelm_acme):
    state = prepared_state(net)
    hold_port(net, 80)
    server = net.spawn(net.server, server_args(drelm_acme, state), "server", env=dict(os.environ, NO_COLOR="1"))
    wait_for_https(net.client, f"https://{SERVER_NAME}/directory", state / "ca" / "root.crt", process=server)
    log = (net.scratch / "server.log").read_text()
    listening = log.find("HTTP redirect server listening on port 80")
    refused = log.find("HTTP redirect server not started: ")
    assert 0 <= listening < refused, log


def test_a_state_directory_that_is_a_file_stops_the_process_before_it_listens(net, drelm_acme):
    state = net.scratch / "not-a-directory"
    state.write_text("")
    result = finished(net, server_args(drelm_acme, state))
    assert result.returncode != 0
    assert f"FATAL: state_dir {state} configured but FileAccountStore init failed: " in result.stderr, result.stderr


def test_port_80_redirects_to_the_external_url_and_serves_challenge_files(net, drelm_acme):
    state = prepared_state(net)
    challenges = net.scratch / "challenges"
    challenges.mkdir()
    (challenges / "tok-en_1").write_bytes(b"tok-en_1.thumb\n")
    server = net.spawn(net.server, server_args(drelm_acme, state) + ["--http-challenge-dir", str(challenges)],
                       "server", env=dict(os.environ, NO_COLOR="1"))
    wait_for_https(net.client, f"https://{SERVER_NAME}/directory", state / "ca" / "root.crt", process=server)

    def get(target):
        out = net.client.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code} %{redirect_url}",
                              f"http://{SERVER_NAME}{target}"]).stdout
        body, _, tail = out.rpartition("\n")
        status, _, location = tail.partition(" ")
        return int(status), location, body

    cases = [
        ("/", 308, f"https://{SERVER_NAME}/admin", None),
        ("/x?y=1", 308, f"https://{SERVER_NAME}/x", None),
        ("/.well-known/acme-challenge/tok-en_1", 200, "", "tok-en_1.thumb\n"),
        ("/.well-known/acme-challenge/missing", 404, "", "Challenge not found"),
        ("/.well-known/acme-challenge/a.b", 400, "", "Invalid token"),
        ("/.well-known/acme-challenge/", 400, "", "Invalid token"),
    ]
    for target, status, location, body in cases:
        got = get(target)
        assert got[0] == status, (target, got)
        assert got[1] == location, (target, got)
        if body is not None:
            assert got[2] == body, (target, got)


def auto_validate_acknowledgement(exe, state):
    """The text start-up asks for before it runs with auto-validation."""
    refused = subprocess.run([str(exe), "--state-dir", str(state), "--auto-validate", "--port", "1"],
                             capture_output=True, text=True, timeout=60, env=dict(os.environ, NO_COLOR="1"))
    assert refused.returncode == 1
    return refused.stdout.split("DRELM_ALLOW_AUTO_VALIDATE=")[1].split()[0]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_stop_during_load_loses_nothing_already_answered(net, drelm_acme, build_dir, sig):
    driver = build_dir / "bench" / "acme_load" / "acme_load"
    if not driver.exists():
        pytest.skip("the load driver is built with the benchmarks")
    state = prepared_state(net)
    env = dict(os.environ, NO_COLOR="1", DRELM_ALLOW_AUTO_VALIDATE=auto_validate_acknowledgement(drelm_acme, state))
    args = server_args(drelm_acme, state) + ["--auto-validate", "--no-rate-limit"]
    root = state / "ca" / "root.crt"
    server = net.spawn(net.server, args, "server", env=env)
    wait_for_https(net.client, f"https://{SERVER_NAME}/directory", root, process=server)
    load = net.spawn(net.client, [str(driver), "--url", f"https://{SERVER_NAME}/directory", "--ca-file", str(root),
                                  "--root", str(root), "--clients", "8", "--orders", "100000", "--domain", "load.test"],
                     "load")
    time.sleep(4)
    stop(server, sig)
    load.wait(120)
    report = (net.scratch / "load.log").read_text()
    completed = int(report.split("completed=")[1].split()[0])
    assert completed > 0, report

    restarted = net.spawn(net.server, args, "restarted", env=env)
    wait_for_https(net.client, f"https://{SERVER_NAME}/directory", root, process=restarted)
    log = (net.scratch / "restarted.log").read_text()
    found = re.search(r"Loaded (\d+) certificates from persistent storage", log)
    assert found, log
    loaded = int(found.group(1))
    assert loaded >= completed, (loaded, completed)
    assert "Failed to load" not in log, log
