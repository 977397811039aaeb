"""The Windows AD CS signer through the executable: `--test-winrm` and /health, with real pywinrm
in the WinRM bridge against the WinRM stand-in and its AD CS emulator, in the server's network
namespace."""

import json
import os
import pathlib
import sys

from acme_network import SERVER_NAME, run, stop, wait_for, wait_for_https

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from winrm_standin import make_test_pki  # noqa: E402

USER, PASSWORD = "svc-acme", "Corp pass 1!"
ADMIN = ("admin", "health admin")
PASSED = "WinRM connectivity test passed (Windows AD CS via WinRM)"


def start_windows_host(net):
    """The stand-in with its AD CS emulator on the server's loopback; returns its port and CA file."""
    (net.scratch / "pki").mkdir()
    pki = make_test_pki(str(net.scratch / "pki"), names=("localhost",))
    host_dir = net.scratch / "adcs"
    host_dir.mkdir()
    port_file = net.scratch / "winrm.port"
    net.spawn(net.server, ["/usr/bin/python3", str(ROOT / "tests" / "e2e" / "adcs_emulator.py"),
                           "--dir", str(host_dir), "--cert", f"{pki}/localhost.pem", "--key", f"{pki}/localhost.key",
                           "--user", USER, "--password", PASSWORD, "--port-file", str(port_file),
                           "--config-string", "localhost\\Corp Issuing CA"], "winrm")
    wait_for(port_file.exists, 30, "the WinRM stand-in")
    return int(port_file.read_text()), f"{pki}/ca.pem"


def windows_state(net, port, ca_file):
    state = net.scratch / "state"
    run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state),
         f"DNS:{SERVER_NAME},IP:{net.server.address}"])
    (state / "ca" / "config.json").write_text(json.dumps({"type": "windows_bridge", "windows_ca": {
        "hostname": "localhost", "port": port, "username": USER, "ca_name": "Corp Issuing CA",
        "ca_cert_path": ca_file, "timeout_secs": 60}}))
    return state


def server_env(password):
    # Debian's own interpreter, which has pywinrm, comes first.
    env = dict(os.environ, NO_COLOR="1", DRELM_WINDOWS_CA_PASSWORD=password,
               DRELM_ADMIN_USER=ADMIN[0], DRELM_ADMIN_PASSWORD=ADMIN[1],
               PATH="/usr/bin:" + os.environ.get("PATH", ""))
    env.pop("DRELM_DATABASE_URL", None)
    return env


def health(net, state):
    """/health as the admin sees it (the signer's part is shown to an authenticated caller)."""
    answered = run(net.client.command(["curl", "-sS", "--cacert", str(state / "ca" / "root.crt"), "-u",
                                       f"{ADMIN[0]}:{ADMIN[1]}", f"https://{SERVER_NAME}/health"]))
    return json.loads(answered.stdout)


def test_the_connectivity_test_passes_and_health_names_the_signer(net, drelm_acme):
    port, ca_file = start_windows_host(net)
    state = windows_state(net, port, ca_file)
    server = net.spawn(net.server, [str(drelm_acme), "--state-dir", str(state), "--host", "0.0.0.0", "--port", "443",
                                    "--external-url", f"https://{SERVER_NAME}", "--test-winrm"], "server",
                       env=server_env(PASSWORD))
    log = net.scratch / "server.log"
    wait_for(lambda: PASSED in log.read_text(errors="replace"), 90, "the connectivity test")
    wait_for_https(net.client, f"https://{SERVER_NAME}/health", state / "ca" / "root.crt", process=server)
    body = health(net, state)
    assert body["status"] == "healthy"
    assert body.get("signer") == {"description": "Windows AD CS via WinRM", "healthy": True}, body
    text = log.read_text(errors="replace")
    assert "Testing WinRM connectivity to Windows CA..." in text
    assert PASSWORD not in text
    stop(server)


def test_a_wrong_password_ends_the_test_with_status_1_and_health_shows_why(net, drelm_acme):
    port, ca_file = start_windows_host(net)
    state = windows_state(net, port, ca_file)
    result = run(net.server.command([str(drelm_acme), "--state-dir", str(state), "--host", "0.0.0.0", "--port", "443",
                                     "--external-url", f"https://{SERVER_NAME}", "--test-winrm"]),
                 check=False, env=server_env("not the password"), timeout=120)
    assert result.returncode == 1, result.stdout + result.stderr
    assert ("ERROR drelm_acme::server: WinRM connectivity test failed: Connection to CA failed: WinRM connection "
            "test failed: Authentication failed") in result.stdout, result.stdout
    assert PASSED not in result.stdout

    # Without the test the server starts, and /health names the signer and its error.
    server = net.spawn(net.server, [str(drelm_acme), "--state-dir", str(state), "--host", "0.0.0.0", "--port", "443",
                                    "--external-url", f"https://{SERVER_NAME}"], "server",
                       env=server_env("not the password"))
    wait_for_https(net.client, f"https://{SERVER_NAME}/health", state / "ca" / "root.crt", process=server)
    body = health(net, state)
    assert body["status"] == "degraded"
    assert body["signer"] == {"description": "Windows AD CS via WinRM", "healthy": False,
                              "error": "Connection to CA failed: WinRM connection test failed: Authentication failed"}
    stop(server)
