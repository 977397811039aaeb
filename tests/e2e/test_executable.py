import subprocess


def test_prints_its_version(drelm_acme):
    out = subprocess.run([str(drelm_acme), "--version"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert out.stdout.startswith("drelm-acme ")


def test_a_mode_not_in_this_build_ends_with_one_error_line_and_status_1(drelm_acme):
    # Without --state-dir the program would detect an installation and offer the setup wizard.
    out = subprocess.run([str(drelm_acme)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 1
    assert out.stderr.startswith("Error: ") and out.stderr.count("\n") == 1, out.stderr
