"""`--status` on scratch state directories, with `systemctl` and `ss` replaced by recording
scripts first on PATH (CI has no systemd)."""
import json
import os
import pathlib
import subprocess

import pytest

CSI = "\x1b["


def green(text):
    return f"{CSI}32m{text}{CSI}0m"


def red(text):
    return f"{CSI}31m{text}{CSI}0m"


def yellow(text):
    return f"{CSI}33m{text}{CSI}0m"


def dim(text):
    return f"{CSI}2m{text}{CSI}0m"


BANNER = ["", f"{CSI}1;36mDRELM ACME Status{CSI}0m", f"{CSI}36m{'═' * 17}{CSI}0m", ""]
SS_LISTENING_8080 = (
    "LISTEN 0      4096         0.0.0.0:8080      0.0.0.0:*          \n"
    "LISTEN 0      511             [::]:4430         [::]:*          \n"
)


def stub(bin_dir: pathlib.Path, name: str, body: str):
    path = bin_dir / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


@pytest.fixture
def tools(tmp_path):
    """A PATH of stubs only (shell builtins, no other programs): `systemctl is-active <unit>` prints the state given for the unit and
    records its arguments; `ss` prints the given socket list and records its arguments."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.log"

    def install(service=None, timer=None, ss=None):
        if service is not None or timer is not None:
            stub(bin_dir, "systemctl",
                 f'echo "systemctl $*" >> "{log}"\n'
                 f'case "$2" in\n'
                 f'  drelm-acme.service) printf "%s" \'{service}\' ;;\n'
                 f'  drelm-acme-crl.timer) printf "%s" \'{timer}\' ;;\n'
                 f'esac\n'
                 f'echo "noise on stderr" >&2\nexit 3\n')
        if ss is not None:
            stub(bin_dir, "ss", f'echo "ss $*" >> "{log}"\nprintf "%s" \'{ss}\'\n')
        return bin_dir

    install.log = log
    return install


def status(exe, state, bin_dir, *extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRELM_")}
    env["PATH"] = str(bin_dir)
    env["NO_COLOR"] = "1"  # colour is forced whatever the environment says
    args = [str(exe), "--status", *extra] + (["-s", str(state)] if state is not None else [])
    return subprocess.run(args, capture_output=True, text=True, timeout=30, env=env)


def installation(tmp_path, config=None, ca_files=("root-config.json",)):
    state = tmp_path / "state"
    (state / "ca").mkdir(parents=True)
    for name in ca_files:
        (state / "ca" / name).write_text("{}")
    if config is not None:
        (state / "acme-config.json").write_text(config if isinstance(config, str) else json.dumps(config))
    return state


def test_a_full_report_with_port_80_configured_while_only_8080_listens(drelm_acme, tmp_path, tools):
    state = installation(tmp_path, {"port": 80, "external_url": "https://ca.example.test"})
    bin_dir = tools(service="active\n", timer="inactive\n", ss=SS_LISTENING_8080)
    run = status(drelm_acme, state, bin_dir)
    assert run.returncode == 0 and run.stderr == ""
    assert run.stdout.split("\n") == BANNER + [
        f"  {yellow('Installation:')}",
        f"    {green('✓')} Directory: {state}",
        f"    {green('✓')} CA initialized",
        f"    {green('✓')} CA configuration found",
        f"    {green('✓')} ACME configuration found",
        "      Port: 80",
        "      External URL: https://ca.example.test",
        "",
        f"  {yellow('Service Status:')}",
        f"    {green('✓')} drelm-acme.service is running",
        f"    {yellow('○')} CRL update timer: inactive",
        "",
        f"  {yellow('Network:')}",
        f"    {yellow('○')} Port 80 is not listening",
        "",
        "",
    ]
    assert tools.log.read_text().splitlines() == [
        "systemctl is-active drelm-acme.service",
        "systemctl is-active drelm-acme-crl.timer",
        "ss -tlnH",
    ]


@pytest.mark.parametrize("config, port_lines, network", [
    ({"port": 8080}, ["      Port: 8080", "      External URL: unknown"], f"    {green('✓')} Port 8080 is listening"),
    ({}, ["      Port: 8080", "      External URL: unknown"], f"    {green('✓')} Port 8080 is listening"),
    ({"port": "4430", "external_url": 7}, ["      Port: 8080", "      External URL: unknown"],
     f"    {green('✓')} Port 8080 is listening"),
    ({"port": 443}, ["      Port: 443", "      External URL: unknown"], f"    {yellow('○')} Port 443 is not listening"),
    ([1, 2], ["      Port: 8080", "      External URL: unknown"], f"    {green('✓')} Port 8080 is listening"),
    ("{not json", [], None),
])
def test_configuration_values_and_the_listening_test(drelm_acme, tmp_path, tools, config, port_lines, network):
    state = installation(tmp_path, config)
    run = status(drelm_acme, state, tools(service="inactive", timer="active", ss=SS_LISTENING_8080))
    assert run.returncode == 0
    lines = run.stdout.split("\n")
    at = lines.index(f"    {green('✓')} ACME configuration found")
    assert lines[at + 1:at + 1 + len(port_lines)] == port_lines
    assert f"    {yellow('○')} drelm-acme.service is stopped" in lines
    assert f"    {green('✓')} CRL update timer is active" in lines
    network_at = lines.index(f"  {yellow('Network:')}")
    assert lines[network_at + 1:] == ([network] if network else []) + ["", ""]


def test_missing_tools_and_other_unit_states(drelm_acme, tmp_path, tools):
    state = installation(tmp_path, {"port": 8080})
    # Neither systemctl nor ss can be started.
    run = status(drelm_acme, state, tools())
    assert run.returncode == 0
    lines = run.stdout.split("\n")
    service_at = lines.index(f"  {yellow('Service Status:')}")
    assert lines[service_at + 1:] == [
        f"    {dim('○')} Service not installed",
        f"      Run: sudo ./drelm-acme --install-service -s {state}",
        f"    {dim('○')} CRL timer not installed",
        "",
        f"  {yellow('Network:')}",
        "",
        "",
    ]
    # A state systemd prints for a unit it does not know, and an empty one.
    run = status(drelm_acme, state, tools(service="failed\n", timer="", ss=""))
    lines = run.stdout.split("\n")
    assert f"    {yellow('?')} drelm-acme.service: failed" in lines
    assert f"    {yellow('○')} CRL update timer: " in lines
    assert f"    {yellow('○')} Port 8080 is not listening" in lines


@pytest.mark.parametrize("ca_files, ca_lines", [
    (None, [f"    {red('✗')} CA not initialized"]),
    ((), [f"    {green('✓')} CA initialized"]),
    (("config.json",), [f"    {green('✓')} CA initialized", f"    {green('✓')} CA configuration found"]),
    (("root-config.json",), [f"    {green('✓')} CA initialized", f"    {green('✓')} CA configuration found"]),
])
def test_ca_lines_and_a_missing_configuration(drelm_acme, tmp_path, tools, ca_files, ca_lines):
    state = tmp_path / "state"
    state.mkdir()
    if ca_files is not None:
        (state / "ca").mkdir()
        for name in ca_files:
            (state / "ca" / name).write_text("{}")
    run = status(drelm_acme, state, tools(service="active", timer="active", ss=SS_LISTENING_8080))
    lines = run.stdout.split("\n")
    at = lines.index(f"    {green('✓')} Directory: {state}")
    assert lines[at + 1:at + 2 + len(ca_lines)] == ca_lines + [f"    {red('✗')} ACME configuration missing"]
    # Without a configuration the network section is empty.
    assert lines[lines.index(f"  {yellow('Network:')}") + 1:] == ["", ""]


def test_a_missing_directory_ends_the_report_successfully(drelm_acme, tmp_path, tools):
    state = tmp_path / "nowhere"
    run = status(drelm_acme, state, tools(service="active", timer="active", ss=SS_LISTENING_8080))
    assert run.returncode == 0
    assert run.stdout.split("\n") == BANNER + [
        f"  {yellow('Installation:')}",
        f"    {red('✗')} Directory not found: {state}",
        "",
        "  Run './drelm-acme' to install.",
        "",
    ]
    assert not tools.log.exists(), "nothing is asked of systemd for a missing directory"
    if not pathlib.Path("/opt/drelm-acme").exists():
        run = status(drelm_acme, None, tools())
        assert f"Directory not found: /opt/drelm-acme" in run.stdout


def test_status_comes_before_the_crl_regeneration(drelm_acme, tmp_path, tools):
    state = tmp_path / "state"
    state.mkdir()
    run = status(drelm_acme, state, tools(), "--update-crl")
    assert run.returncode == 0 and "DRELM ACME Status" in run.stdout and "CRL Update" not in run.stdout
    assert not (state / "ca").exists()
