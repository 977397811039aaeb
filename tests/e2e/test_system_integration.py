"""The installer's system-integration routines on a real system, inside a throw-away copy of this
machine: the trust store, the service account, and reverse-proxy sites in front of a running
server with nginx and then Apache. The host is never changed (the copy's guard checks)."""
import pathlib
import time

import pytest

from throwaway_machine import machine_with_driver

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "ca.test"
PORT = 6446
STATE = "/root/state"
NGINX_SITE = "/etc/nginx/sites-available/drelm-acme"
APACHE_SITE = "/etc/apache2/sites-available/drelm-acme.conf"


@pytest.fixture(scope="module")
def machine(build_dir):
    with machine_with_driver(build_dir, [ROOT / "scripts"]) as m:
        yield m


def driver(machine, *args, user=None):
    return machine.run([machine.driver, *args], check=False, user=user)


def test_the_trust_step_makes_openssl_trust_what_the_ca_issued(machine):
    machine.sh("""set -e; mkdir -p /root/pki; cd /root/pki
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -subj '/CN=Throwaway Root' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -days 30 -out ca.crt 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -subj '/CN=leaf' -out leaf.csr 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -days 10 -out leaf.crt 2>/dev/null""")
    before = machine.run(["openssl", "verify", "-CApath", "/etc/ssl/certs", "/root/pki/leaf.crt"], check=False)
    assert before.returncode != 0

    done = driver(machine, "trust", "/root/pki/ca.crt")
    assert done.returncode == 0, done.stderr
    assert machine.read("/usr/local/share/ca-certificates/drelm-ca.crt") == machine.read("/root/pki/ca.crt")
    after = machine.run(["openssl", "verify", "-CApath", "/etc/ssl/certs", "/root/pki/leaf.crt"], check=False)
    assert after.returncode == 0, after.stdout + after.stderr


def test_the_service_account_is_a_locked_system_account_made_once(machine):
    # Without root the account tools refuse, and nothing is attempted for the user.
    refused = driver(machine, "service-user", user="nobody")
    assert refused.returncode == 1
    assert "Error: User/group error: groupadd failed for drelm" in refused.stderr
    assert "Creating user" not in refused.stderr
    assert machine.run(["getent", "group", "drelm"], check=False).returncode != 0

    made = driver(machine, "service-user")
    assert made.returncode == 0, made.stderr
    assert "Creating group: drelm" in made.stderr and "Creating user: drelm" in made.stderr
    fields = machine.run(["getent", "passwd", "drelm"]).stdout.strip().split(":")
    group = machine.run(["getent", "group", "drelm"]).stdout.strip().split(":")
    assert fields[3] == group[2], "the service group is the user's primary group"
    assert fields[5:] == ["/nonexistent", "/usr/sbin/nologin"]
    assert int(fields[2]) < 1000, "a system account"
    assert machine.run(["test", "-e", "/nonexistent"], check=False).returncode != 0

    accounts = machine.read("/etc/passwd") + machine.read("/etc/group")
    again = driver(machine, "service-user")
    assert again.returncode == 0
    assert "Creating" not in again.stderr
    assert machine.read("/etc/passwd") + machine.read("/etc/group") == accounts


@pytest.fixture(scope="module")
def server(machine):
    """drelm-acme serving ca.test on 127.0.0.1:6446 inside the copy, as a transient unit."""
    machine.add_host(NAME)
    machine.run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), STATE, f"DNS:{NAME}"])
    machine.run(["systemd-run", "--unit", "drelm-test", "--setenv=NO_COLOR=1", machine.exe, "--state-dir", STATE,
                 "--host", "127.0.0.1", "--port", str(PORT), "--external-url", f"https://{NAME}"])
    deadline = time.monotonic() + 30
    while machine.run(["curl", "-sf", "--cacert", f"{STATE}/ca/root.crt", f"https://{NAME}:{PORT}/directory"],
                      check=False).returncode != 0:
        assert time.monotonic() < deadline, machine.run(["journalctl", "-u", "drelm-test", "--no-pager"],
                                                        check=False).stdout
        time.sleep(0.2)
    return machine


def through_443(machine, path, state=STATE):
    """Status line and headers of `path` fetched through the web server on port 443."""
    done = machine.run(["curl", "-sS", "--cacert", f"{state}/ca/root.crt", "-D", "-", "-o", "/dev/null",
                        f"https://{NAME}{path}"], check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout.lower()


def assert_reaches_the_server(machine, state=STATE):
    directory = through_443(machine, "/directory", state)
    assert directory.startswith("http/1.1 200") or directory.startswith("http/2 200"), directory
    assert "content-type: application/json" in directory
    admin = through_443(machine, "/admin/", state)
    # The server's own answer, with its request id and security headers, whatever the admin
    # routes of this build make of the path; never the web server's gateway error.
    assert "x-request-id: " in admin and "x-content-type-options: nosniff" in admin, admin
    assert " 502" not in admin.splitlines()[0] and " 504" not in admin.splitlines()[0], admin


def fill_certificate_lines(machine, site, directive_cert, directive_key, state=STATE):
    machine.sh(f"sed -i -e 's|# {directive_cert} /path/to/your/cert.pem|{directive_cert} {state}/tls/server-chain.crt|' "
               f"-e 's|# {directive_key} /path/to/your/key.pem|{directive_key} {state}/tls/server.key|' {site}")


def test_nginx_site_is_left_disabled_until_its_certificates_are_set(server):
    machine = server
    # Port 80 is the server's own redirect listener: the default site has to make way.
    machine.run(["rm", "/etc/nginx/sites-enabled/default"])
    machine.start_unit("nginx.service")
    done = driver(machine, "proxy", "nginx", STATE, NAME, str(PORT))
    assert done.returncode == 1
    assert done.stderr.strip().endswith(
        f"Error: nginx configuration test failed: {NGINX_SITE} is saved but not enabled; "
        "set its certificate paths and enable it")
    assert machine.run(["test", "-e", "/etc/nginx/sites-enabled/drelm-acme"], check=False).returncode != 0
    text = machine.read(NGINX_SITE)
    assert text == machine.read(f"{STATE}/nginx-proxy.conf")
    assert "    # ssl_certificate /path/to/your/cert.pem;\n" in text
    assert text.count("        proxy_pass https://drelm_acme;\n") == 2
    assert machine.run(["systemctl", "is-active", "nginx"], check=False).stdout.strip() == "active"

    fill_certificate_lines(machine, NGINX_SITE, "ssl_certificate", "ssl_certificate_key")
    machine.run(["ln", "-s", NGINX_SITE, "/etc/nginx/sites-enabled/drelm-acme"])
    machine.run(["nginx", "-t"])
    machine.run(["systemctl", "reload", "nginx"])
    deadline = time.monotonic() + 10
    while machine.run(["curl", "-sk", "-o", "/dev/null", f"https://{NAME}/directory"], check=False).returncode:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    assert_reaches_the_server(machine)

    # Port 443 goes to Apache next.
    machine.run(["systemctl", "stop", "nginx"])


def test_apache_site_is_tested_before_the_reload_and_disabled_when_it_fails(server):
    machine = server
    # Port 80 is the server's own redirect listener: the default site has to make way.
    machine.run(["a2dissite", "000-default"])
    machine.run(["sed", "-i", "s/^Listen 80$/Listen 8081/", "/etc/apache2/ports.conf"])
    machine.start_unit("apache2.service")
    done = driver(machine, "proxy", "apache", STATE, NAME, str(PORT))
    assert done.returncode == 1
    assert done.stderr.strip().endswith(
        f"Error: Apache configuration test failed: {APACHE_SITE} is saved but not enabled; "
        "set its certificate paths and enable it")
    assert machine.run(["test", "-e", "/etc/apache2/sites-enabled/drelm-acme.conf"], check=False).returncode != 0
    text = machine.read(APACHE_SITE)
    assert text == machine.read(f"{STATE}/apache-proxy.conf")
    assert f"    ProxyPass / https://127.0.0.1:{PORT}/\n" in text and "    SSLProxyEngine on\n" in text
    assert machine.run(["systemctl", "is-active", "apache2"], check=False).stdout.strip() == "active"

    fill_certificate_lines(machine, APACHE_SITE, "SSLCertificateFile", "SSLCertificateKeyFile")
    machine.run(["a2ensite", "drelm-acme"])
    machine.run(["apache2ctl", "-t"])
    machine.run(["systemctl", "reload", "apache2"])
    deadline = time.monotonic() + 10
    while machine.run(["curl", "-sk", "-o", "/dev/null", f"https://{NAME}/directory"], check=False).returncode:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    assert_reaches_the_server(machine)
