import subprocess


def test_prints_version_and_exits(drelm_acme):
    out = subprocess.run([str(drelm_acme)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert out.stdout.startswith("drelm-acme ")
