"""The WinRM stand-in itself, driven by the real bridge program and the real pywinrm: where the
Windows command line ends, what a plugged-in answer sees, and how many shells are open at once."""
import concurrent.futures
import json
import pathlib
import subprocess
import threading

import pytest

import winrm_standin

ROOT = pathlib.Path(__file__).resolve().parents[2]
BRIDGE = (ROOT / "acme" / "signer" / "winrm_bridge.py").read_text()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return pathlib.Path(winrm_standin.make_test_pki(str(tmp_path_factory.mktemp("winrm-pki"))))


def bridge(port, pki, script, password="secret"):
    argv = ["/usr/bin/python3", "-c", BRIDGE, "localhost", str(port), "true", "ntlm", "CORP\\svc", script,
            str(pki / "ca.pem")]
    done = subprocess.run(argv, input=password + "\n", capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin"}, timeout=60)
    return done.returncode, json.loads(done.stdout)


@pytest.fixture
def standin(pki):
    started = []

    def start(answer=winrm_standin.default_answer):
        s = winrm_standin.WinRmStandin(str(pki / "localhost.pem"), str(pki / "localhost.key"), "svc", "secret",
                                       answer=answer)
        s.port = s.start()
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def test_the_command_line_ends_at_32767_characters(standin, pki):
    s = standin()
    status, reply = bridge(s.port, pki, "a" * 12277)  # 27 + 32740 characters
    assert status == 0 and reply["status_code"] == 0
    status, reply = bridge(s.port, pki, "a" * 12278)
    assert status == 1 and "The command line is too long." in reply["error"]


def test_a_plugged_in_answer_sees_the_decoded_script(standin, pki):
    seen = []

    def answer(script):
        seen.append(script)
        return "out \u20ac\r\n", "", 0

    s = standin(answer)
    status, reply = bridge(s.port, pki, "$x = 'caf\u00e9'; Write-Output $x")
    assert (status, reply) == (0, {"status_code": 0, "stdout": "out \u20ac\r\n", "stderr": ""})
    assert seen == ["$x = 'caf\u00e9'; Write-Output $x"]


def test_a_wrong_password_is_refused_as_401(standin, pki):
    s = standin()
    status, reply = bridge(s.port, pki, "Write-Output 'x'", password="wrong")
    assert status == 1 and reply["error"].startswith("401 Unauthorized: ")
    assert s.refused_logins >= 1 and s.scripts == []


def test_open_shells_are_counted(standin, pki):
    gate = threading.Barrier(3, timeout=20)

    def answer(script):
        gate.wait()  # three scripts in three shells at once
        return "", "", 0

    s = standin(answer)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda _: bridge(s.port, pki, "Get-Date"), range(3)))
    assert all(status == 0 for status, _ in results)
    assert s.most_open_shells == 3 and s.open_shells == 0
