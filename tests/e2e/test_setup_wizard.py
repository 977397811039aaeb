"""The setup interview as an operator uses it: `drelm-acme` without arguments on a pseudo-terminal
(pexpect), screens rendered by a terminal emulator (pyte) and compared with the expected boxes and
review lines, up to the hand-over to the setup steps (whose whole run is in test_setup_steps.py).

Each run is in a mount namespace of its own with a tmpfs on /opt, so that neither the detection
nor a purge can reach the machine's own /opt; the interview writes nothing before the hand-over."""
import io
import os
import re
import subprocess

import pexpect
import pyte
import pytest

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace of its own")

CLEAR = "\r\x1b[2J\r\x1b[H"
UP, DOWN, ENTER = "\x1b[A", "\x1b[B", "\r"
# The setup steps after the hand-over end at once on a short passphrase.
SHORT_PASSPHRASE = 'Error: "Passphrase must be at least 8 characters"'
# /var/lib and /usr/local are where detection also looks; they only hide what the machine has.
NAMESPACE = "mount -t tmpfs tmpfs /opt && exec \"$0\" \"$@\""


def spawn(drelm_acme, tmp_path, *args):
    env = dict(os.environ, HOME=str(tmp_path), TERM="xterm")
    child = pexpect.spawn("unshare", ["--mount", "sh", "-c", NAMESPACE, str(drelm_acme), *args], env=env,
                          encoding="utf-8", timeout=30, dimensions=(60, 160))
    child.logfile_read = io.StringIO()
    return child


# The interview asks about a reverse proxy, and offers its toggle in the edit list, only on a
# machine with Apache or nginx installed (the test command installs both).
WEB_SERVER_HERE = any(os.path.exists(d) for d in
                      ["/etc/apache2", "/etc/httpd", "/usr/local/etc/apache24", "/etc/nginx", "/usr/local/etc/nginx"])


def proxy_declined():
    return [("as reverse proxy? [y/N] ", "\n")] if WEB_SERVER_HERE else []


def answer(child, steps):
    for question, keys in steps:
        child.expect_exact(question)
        child.send(keys)


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.logfile_read.getvalue()


def render(text, columns=160, rows=60):
    """The screen after `text`, as its lines with trailing blanks removed."""
    screen = pyte.Screen(columns, rows)
    pyte.Stream(screen).feed(text.replace("\r\n", "\n").replace("\n", "\r\n"))
    return [line.rstrip() for line in screen.display]


def screen_before(transcript, marker):
    """The screen as it was when `marker` was printed: from the last clear before it."""
    end = transcript.index(marker) + len(marker)
    start = transcript.rfind(CLEAR, 0, end)
    return render(transcript[start:end])


def block(lines, first):
    start = next(i for i, line in enumerate(lines) if line.startswith(first))
    return lines[start:]


def test_two_tier_interview_with_edits_hands_over_to_the_setup_steps(drelm_acme, tmp_path):
    child = spawn(drelm_acme, tmp_path)
    answer(child, [
        ("Press Enter to continue...", "\n"),
        ("  : ", "  i accept \n"),
        ("Select deployment type:", UP + ENTER),
        ("Press Enter to continue...", "\n"),
        ("FIPS Mode:", ENTER),
        ("Select signing algorithm:", DOWN * 3 + ENTER),
        ("Domain name (optional, press Enter to skip): ", "example.com\n"),
        ("Organization (O): ", "Example Corp\n"),
        ("Org Unit (OU) (optional, comma-separated): ", "IT, , Security\n"),
        ("Is this correct? [Y/n] ", "\n"),
        ("Root CA Common Name [Example Corp Root CA]: ", "\n"),
        ("External hostname (domain name or IP clients will use) [localhost]: ", "bad host\n"),
        ("External hostname (domain name or IP clients will use) [localhost]: ", "https://ca.example.com:443/x\n"),
        ("ACME server port [6446]: ", "70000\n"),
        ("ACME server port [6446]: ", "8443\n"),
        ("Bind address [0.0.0.0]: ", "localhost\n"),
        ("Bind address [0.0.0.0]: ", "\n"),
        ("Installation directory [/opt/drelm-acme]: ", "\n"),
        ("Add CA to system trust store? [Y/n] ", "n\n"),
        ("Install Admin Web UI? [Y/n] ", "\n"),
        ("Admin UI port [6447]: ", "7000\n"),
        *proxy_declined(),
        # The review: edit, switch the admin UI off, then see that its port is no longer offered.
        ("What would you like to do?:", DOWN + ENTER),
        ("Which field to edit?:", DOWN * 9 + ENTER),
        ("What would you like to do?:", DOWN + ENTER),
        ("Which field to edit?:", UP + ENTER),
        ("What would you like to do?:", ENTER),
        ("Set lockbox passphrase (encrypts all CA private keys): ", "short\n"),
        ("Confirm passphrase: ", "short\n"),
    ])
    status, transcript = finish(child)
    assert status == 1
    assert transcript.replace("\r\n", "\n").rstrip("\n").endswith(SHORT_PASSPHRASE)

    welcome = screen_before(transcript, "No external dependencies")
    box = block(welcome, "╔")[:7]
    assert box == [
        "╔" + "═" * 62 + "╗",
        "║" + " " * 62 + "║",
        "║              DRELM ACME Server                               ║",
        "║              Interactive Setup                               ║",
        box[4],
        "║" + " " * 62 + "║",
        "╚" + "═" * 62 + "╝",
    ]
    assert box[4].startswith("║" + " " * 19 + "v") and box[4].endswith("║") and len(box[4]) == 64

    plain = re.sub(r"\x1b\[[0-9;]*m", "", transcript.replace("\r\n", "\n"))
    assert "  ⚠ Stripped path from hostname: ca.example.com:443/x → ca.example.com:443\n" in plain
    assert "  ⚠ Stripped port from hostname: ca.example.com:443 → ca.example.com\n" in plain
    assert "  ✗ bad host is not a DNS name or an IP address" in plain
    assert "  ✗ localhost is not an IPv4 or IPv6 address" in plain

    # The edit list as first drawn: "Admin UI port" while the admin UI is on, not after the toggle.
    lists = [part.split("\x1b[")[0] for part in plain.split("What would you like to do?: Edit a field\n")[1:]]
    fields = ["Deployment type", "Algorithm", "Subject DN", "Root CA name", "External hostname", "Port",
              "Bind address", "Install path", "Trust CA (toggle)", "Admin UI (toggle)"]
    drawn = [[line[2:] for line in part.splitlines()[1:]] for part in lists]
    proxy = ["Proxy config (toggle)"] if WEB_SERVER_HERE else []
    assert drawn[0][:12 + len(proxy)] == fields + ["Admin UI port"] + proxy + ["← Back to review"]
    assert drawn[1][:11 + len(proxy)] == fields + proxy + ["← Back to review"]
    assert "  Admin UI: Disabled\n" in plain

    review = block(screen_before(transcript, "What would you like to do?: Proceed with setup"), "REVIEW CONFIGURATION")
    proxy_line = ["  [P] Proxy: No (Apache)"] if WEB_SERVER_HERE else []
    assert review[:17 + len(proxy_line)] == [
        "REVIEW CONFIGURATION",
        "═" * 20,
        "",
        "  [1] Deployment: Standalone 2-Tier",
        "  [2] FIPS Mode: On",
        "  [3] Algorithm: rsa4096",
        "  [4] Subject DN: DC=example, DC=com, O=Example Corp, OU=IT, OU=Security",
        "  [5] Root CA DN: DC=example, DC=com, O=Example Corp, OU=IT, OU=Security, CN=Example Corp Root CA",
        "",
        "  [7] External URL: https://ca.example.com:8443",
        "  [8] Bind Address: 0.0.0.0:8443",
        "  [9] Install Path: /opt/drelm-acme",
        "",
        "  Optional Features:",
        "  [T] Trust CA: No",
        "  [U] Admin UI: No",
        *proxy_line,
        "",
    ]
    after = screen_before(transcript, SHORT_PASSPHRASE)
    assert block(after, "SETTING UP...")[:2] == ["SETTING UP...", "═" * 12]


def test_fips_screen_names_the_backend_and_offers_four_algorithms(drelm_acme, tmp_path):
    child = spawn(drelm_acme, tmp_path)
    answer(child, [
        ("Press Enter to continue...", "\n"),
        ("  : ", "I ACCEPT\n"),
        ("Select deployment type:", ENTER),
        ("Press Enter to continue...", "\n"),
        ("FIPS Mode:", ENTER),
        ("Select signing algorithm:", ""),
    ])
    child.expect_exact("RSA 4096         - Maximum RSA security (FIPS ✓)")
    child.sendcontrol("c")
    status, transcript = finish(child)
    assert status != 0
    fips = block(screen_before(transcript, "FIPS Mode:"), "FIPS 140-3 MODE")
    openssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.split()[:2]
    assert fips[3].startswith("  This binary uses OpenSSL " + openssl[1])
    assert fips[4:13] == [
        "  for all cryptographic operations.",
        "",
        "  FIPS On restricts algorithms to FIPS-approved set:",
        "    ECDSA P-256/P-384, RSA ≥3072, RSA-PSS ≥3072",
        "",
        "  FIPS Off allows all algorithms (Ed25519, RSA-2048, PQC):",
        "    algorithm policy restrictions are relaxed.",
        "",
        "FIPS Mode:",
    ]
    menu = block(render(transcript[transcript.rindex(CLEAR):]), "Select signing algorithm:")
    assert [line.lstrip("❯ ").strip() for line in menu[1:6]] == [
        "ECDSA P-256      - Fast, widely compatible (FIPS ✓) (Recommended)",
        "ECDSA P-384      - Higher security margin (FIPS ✓)",
        "RSA 3072 SHA-384 - CNSA 1.0, IIS/Windows native (FIPS ✓)",
        "RSA 4096         - Maximum RSA security (FIPS ✓)",
        "",
    ]
    assert "NIST Certificate" not in transcript and "FIPS-certified" not in transcript


def test_terms_refused_ends_with_success(drelm_acme, tmp_path):
    child = spawn(drelm_acme, tmp_path)
    answer(child, [("Press Enter to continue...", "\n"), ("  : ", "\n"), ("  : ", "I ACCEPT.\n")])
    status, transcript = finish(child)
    assert status == 0
    assert 'Setup cancelled. You must type "I ACCEPT" to agree to the terms.' in transcript


def test_assume_yes_without_a_terminal_stops_at_the_first_menu(drelm_acme, tmp_path):
    done = subprocess.run(["unshare", "--mount", "sh", "-c", NAMESPACE, str(drelm_acme), "--yes"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, HOME=str(tmp_path)))
    assert done.returncode == 1
    assert done.stderr.rstrip("\n").endswith('Error: "Prompt failed: standard input is not a terminal"')
    out = done.stdout
    # The confirmations were answered by themselves; the deployment menu needs a person.
    assert "Auto-accepting: Terms of service (--yes flag)" in out
    assert "CA DEPLOYMENT TYPE" in out
    assert "Press Enter to continue..." not in out + done.stderr
