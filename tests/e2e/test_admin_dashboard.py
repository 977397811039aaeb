"""The admin dashboard in a real browser: Debian's chromium, headless, driven by chromedriver
through python3-selenium, against the real executable over HTTPS. The browser trusts the server
by the SPKI digest of its TLS key only (--ignore-certificate-errors-spki-list), never by a blanket
ignore.

The stores hold accounts, orders and a certificate made by lego, plus fixtures with hostile texts
(script tags, an <img onerror>, mailto: contacts) and an expired certificate. One browser session
serves every case, in file order: login, the header and counters, the four tabs, the modals, the
periodic refresh, the console, the page behind nginx under a path prefix, and last the failure
texts after a server restart (which ends every session).

Everything runs on loopback ports found free: the browser and its driver must share the test's
network namespace, and with challenges auto-validated lego needs no well-known port."""
import base64
import datetime
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest
import requests

from acme_network import run, stop, wait_for

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

import trio  # noqa: E402  (python3-selenium's own dependencies)
import trio_websocket  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
USER = "dash-admin"
PASSWORD = "dash secret"
PREFIX = "/drelm"
# What the server wants in DRELM_ALLOW_AUTO_VALIDATE before it auto-validates in a release build.
AUTO_VALIDATE_ACKNOWLEDGEMENT = "L-BQRTVGLPUB-EMV-IYUI"
ESC = "\x1b"
# Set by any hostile text that ever runs as script.
PWNED = "window.__pwned"
HOSTILE_CN = "<script>window.__pwned='cn'</script>"
HOSTILE_ISSUER = '<img src=x onerror="window.__pwned=\'img\'">'
HOSTILE_CONTACTS = ["mailto:<script>window.__pwned='contact'</script>@x.test",
                    "mailto:<img src=x onerror=\"window.__pwned='mail'\">@x.test"]
HOSTILE_IDENTIFIER = "<img src=x onerror=\"window.__pwned='order'\">.test"
SCREENSHOTS = ["dashboard-certificates.png", "dashboard-orders.png", "dashboard-accounts.png",
               "dashboard-configuration.png", "dashboard-certificate-modal.png", "dashboard-account-modal.png"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spki_digest(key_path):
    """base64 of the SHA-256 of the key's SubjectPublicKeyInfo, as chromium's SPKI list wants it."""
    key = serialization.load_pem_private_key(pathlib.Path(key_path).read_bytes(), password=None)
    spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashes.Hash(hashes.SHA256())
    digest.update(spki)
    return base64.b64encode(digest.finalize()).decode()


def utc(days):
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(days=days)


def zulu(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def hostile_certificate(state, cn, issuer_cn, not_before, not_after, serial):
    """A certificate signed by the state's issuing CA whose names are hostile texts."""
    issuer_key = serialization.load_pem_private_key((state / "ca" / "issuing.key").read_bytes(), password=None)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
            .public_key(key.public_key()).serial_number(serial)
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("hostile.test")]), critical=False)
            .sign(issuer_key, hashes.SHA256()))
    return cert


def bundle_like(template, cert):
    """A certificate-store bundle for `cert`, its stored metadata derived from `template`'s."""
    meta = dict(template["metadata"])
    cn = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
    issuer_cn = cert.issuer.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
    der = cert.public_bytes(serialization.Encoding.DER)
    sha256, sha1 = hashes.Hash(hashes.SHA256()), hashes.Hash(hashes.SHA1())
    sha256.update(der)
    sha1.update(der)
    serial = cert.serial_number.to_bytes((cert.serial_number.bit_length() + 8) // 8, "big").hex()
    meta.update(subject_cn=cn, issuer_cn=issuer_cn, subject=f"CN={cn}", issuer=f"CN={issuer_cn}", serial=serial,
                not_before=zulu(cert.not_valid_before), not_after=zulu(cert.not_valid_after), san_dns=["hostile.test"],
                fingerprint_sha256=sha256.finalize().hex(), fingerprint_sha1=sha1.finalize().hex(),
                validity_days=(cert.not_valid_after - cert.not_valid_before).days,
                days_remaining=(cert.not_valid_after - datetime.datetime.utcnow()).days)
    return {"certificate_pem": cert.public_bytes(serialization.Encoding.PEM).decode(), "chain_pem": "",
            "metadata": meta}


class Deployment:
    """The server on a loopback port, with admin credentials and auto-validated challenges."""

    def __init__(self, exe, scratch):
        self.exe = exe
        self.scratch = scratch
        self.state = scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(self.state), "IP:127.0.0.1"])
        self.root = self.state / "ca" / "root.crt"
        self.port = free_port()
        self.base = f"https://127.0.0.1:{self.port}"
        self.process = None
        self.start()

    def start(self):
        env = dict(os.environ, DRELM_ADMIN_PASSWORD=PASSWORD, DRELM_ALLOW_AUTO_VALIDATE=AUTO_VALIDATE_ACKNOWLEDGEMENT)
        # NO_COLOR would take the colour codes out of the certificate report the page colours.
        for name in ("DRELM_DATABASE_URL", "NO_COLOR"):
            env.pop(name, None)
        log = open(self.scratch / "server.log", "ab")
        self.process = subprocess.Popen(
            [str(self.exe), "--state-dir", str(self.state), "--host", "127.0.0.1", "--port", str(self.port),
             "--external-url", self.base, "--auto-validate", "--no-rate-limit", "--admin-user", USER],
            stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)

        def up():
            if self.process.poll() is not None:
                raise AssertionError(f"the server exited with status {self.process.returncode}")
            try:
                return requests.get(f"{self.base}/directory", verify=str(self.root), timeout=2).status_code == 200
            except requests.RequestException:
                return False
        wait_for(up, 60, "the server")

    def stop(self):
        stop(self.process)

    def restart(self):
        self.stop()
        self.start()

    def api(self, path, base=None):
        reply = requests.get(f"{base or self.base}{path}", auth=(USER, PASSWORD), verify=str(self.root), timeout=10)
        assert reply.status_code == 200, (path, reply.status_code, reply.text[:300])
        return reply


def lego(deployment, workdir, args):
    env = dict(os.environ, LEGO_CA_CERTIFICATES=str(deployment.root))
    out = run(["timeout", "120", "lego", "--accept-tos", "--email", "lego@example.test", "--path", str(workdir / "lego"),
               "--server", f"{deployment.base}/directory", "--http", "--http.port", f"127.0.0.1:{free_port()}", *args],
              check=False, env=env, cwd=workdir)
    assert out.returncode == 0, out.stdout + out.stderr


def add_store_fixtures(state):
    """Hostile copies of lego's account and order, and two certificates with hostile names, one
    of them expired. The server is stopped while they are written."""
    account_file = next((state / "accounts").glob("*.json"))
    account = json.loads(account_file.read_text())
    account.update(id="hostile-account", contact=HOSTILE_CONTACTS, orders=None)
    (state / "accounts" / "hostile-account.json").write_text(json.dumps(account))

    order_file = next(p for p in (state / "orders").rglob("*.json") if json.loads(p.read_text()).get("certificate"))
    order = json.loads(order_file.read_text())
    order.update(id="hostile-order", account_id="hostile-account", status="pending", certificate=None,
                 identifiers=[{"type": "dns", "value": HOSTILE_IDENTIFIER}])
    (order_file.parent / "hostile-order.json").write_text(json.dumps(order))

    template = json.loads(next((state / "certificates").rglob("*.json")).read_text())
    fresh = hostile_certificate(state, HOSTILE_CN, HOSTILE_ISSUER, utc(-1), utc(10), 0x0ABCDE)
    expired = hostile_certificate(state, "expired.test", "drelm-acme local issuing CA", utc(-40), utc(-2), 0x1F)
    for name, cert in (("hostile-cert", fresh), ("expired-cert", expired)):
        (state / "certificates" / f"{name}.json").write_text(json.dumps(bundle_like(template, cert)))


class Browser:
    def __init__(self, spki, screenshots):
        options = Options()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                    f"--ignore-certificate-errors-spki-list={spki}", "--disable-gpu"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                       options=options)
        self.screenshots = screenshots
        self.log = []

    def console(self):
        """Every console line since the last call (chromium hands each out once)."""
        fresh = self.driver.get_log("browser")
        self.log += fresh
        return fresh

    def wait(self, condition, seconds=10, what="the page"):
        try:
            return WebDriverWait(self.driver, seconds).until(lambda d: condition())
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def shot(self, name):
        assert name in SCREENSHOTS
        self.driver.save_screenshot(str(self.screenshots / name))

    def close(self):
        self.driver.quit()


class AuthPromptCanceller:
    """Answers each credentials prompt of the page's admin API requests with Cancel, as a person
    at the browser would, over the browser's DevTools protocol (its Fetch domain): a 401 that
    asks for Basic credentials makes chromium prompt even for a script's request, and headless it
    would wait for an answer for ever."""

    def __init__(self, driver):
        address = driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
        targets = requests.get(f"http://{address}/json", timeout=5).json()
        self.url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
        self.cancelled = 0
        self.ready, self.done = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=lambda: trio.run(self.serve), daemon=True)
        self.thread.start()
        assert self.ready.wait(10), "the DevTools connection"

    async def serve(self):
        async with trio_websocket.open_websocket_url(self.url) as ws:
            ids = iter(range(1, 1_000_000))

            async def send(method, **params):
                await ws.send_message(json.dumps({"id": next(ids), "method": method, "params": params}))
            await send("Fetch.enable", patterns=[{"urlPattern": "*/admin/api/*"}], handleAuthRequests=True)
            while not self.done.is_set():
                with trio.move_on_after(0.2):
                    message = json.loads(await ws.get_message())
                    if message.get("id") == 1:
                        self.ready.set()
                    elif message.get("method") == "Fetch.requestPaused":
                        await send("Fetch.continueRequest", requestId=message["params"]["requestId"])
                    elif message.get("method") == "Fetch.authRequired":
                        self.cancelled += 1
                        await send("Fetch.continueWithAuth", requestId=message["params"]["requestId"],
                                   authChallengeResponse={"response": "CancelAuth"})
            await send("Fetch.disable")

    def close(self):
        self.done.set()
        self.thread.join(10)


@pytest.fixture(scope="module")
def world(request, drelm_acme, build_dir):
    if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
        pytest.skip("needs Debian's chromium and chromium-driver")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="drelm-dashboard-"))
    deployment = Deployment(drelm_acme, scratch)
    keep = os.environ.get("DRELM_KEEP_SCRATCH")  # to read the server's log after a failure
    request.addfinalizer(lambda: (deployment.stop(), keep or shutil.rmtree(scratch, ignore_errors=True)))
    lego(deployment, scratch, ["--domains", "dash.test", "--domains", "www.dash.test", "run"])
    deployment.stop()
    add_store_fixtures(deployment.state)
    deployment.start()
    browser = Browser(spki_digest(deployment.state / "tls" / "server.key"), build_dir)
    request.addfinalizer(browser.close)
    return deployment, browser


def loaded(browser):
    """The page has shown what its first refresh brought."""
    browser.wait(lambda: browser.text("version") != "Loading..." and "Loading" not in browser.text("certs-list"),
                 what="the first refresh")


def log_in(browser, deployment, password=PASSWORD):
    d = browser.driver
    d.find_element(By.ID, "username").send_keys(USER)
    d.find_element(By.ID, "password").send_keys(password)
    d.find_element(By.CSS_SELECTOR, "form button[type=submit], form input[type=submit]").click()


def session_cookies(browser):
    return [c for c in browser.driver.get_cookies() if c["name"] == "drelm_admin_session"]


# ---- login ----

def test_admin_leads_to_the_login_page_and_a_wrong_password_sets_no_cookie(world):
    deployment, browser = world
    browser.driver.get(f"{deployment.base}/admin")
    browser.wait(lambda: browser.driver.current_url.endswith("/admin/login"), what="the login page")
    assert browser.driver.title == "DRELM ACME \u2014 Login"
    log_in(browser, deployment, password="wrong password")
    browser.wait(lambda: "Invalid username or password." in browser.driver.page_source, what="the error")
    assert browser.driver.current_url.endswith("/admin/login")
    assert session_cookies(browser) == []


def test_the_right_password_sets_a_cookie_scripts_cannot_read(world):
    deployment, browser = world
    browser.driver.get(f"{deployment.base}/admin/login")
    log_in(browser, deployment)
    browser.wait(lambda: browser.driver.current_url.rstrip("/").endswith("/admin"), what="the dashboard")
    [cookie] = session_cookies(browser)
    assert cookie["httpOnly"] is True and cookie["secure"] is True
    assert cookie["sameSite"] == "Strict" and cookie["path"] == "/admin"
    assert "drelm_admin_session" not in browser.js("return document.cookie")
    assert browser.driver.title == "DRELM ACME Admin"
    loaded(browser)


# ---- header, counters, tabs ----

def test_the_version_line_and_counters_match_the_status_and_the_lists(world):
    deployment, browser = world
    status = deployment.api("/admin/api/status").json()
    certs = deployment.api("/admin/api/certs").json()
    assert browser.text("version") == f"v{status['version']} - {status['external_url']}"
    assert browser.text("stat-accounts") == str(status["stats"]["accounts"])
    assert browser.text("stat-orders") == str(status["stats"]["orders"])
    assert browser.text("stat-certs") == str(certs["total"])
    # Challenges are auto-validated: the Status card warns.
    assert status["config"]["auto_validate"] is True
    assert browser.text("stat-status") == "\u26a0" and browser.text("stat-status-caption") == "Testing Mode"


def no_injected_markup(browser):
    """No hostile text became an element or ran: the page holds its own one script and no image."""
    assert browser.js("return [document.scripts.length, document.images.length]") == [1, 0]
    assert browser.js(f"return {PWNED}") is None


def items(browser, list_id):
    return browser.driver.find_elements(By.CSS_SELECTOR, f"#{list_id} .item")


def test_the_certificates_tab_shows_serials_in_pairs_the_time_left_and_hostile_names_as_text(world):
    deployment, browser = world
    browser.driver.find_element(By.ID, "tab-certs").click()
    listed = {c["id"]: c for c in deployment.api("/admin/api/certs").json()["certificates"]}
    cards = {card.get_attribute("data-id"): card for card in items(browser, "certs-list")}
    assert set(cards) == set(listed)
    for cert_id, cert in listed.items():
        text = cards[cert_id].text
        serial = cert["serial"]
        assert ":".join(serial[i:i + 2] for i in range(0, len(serial), 2)) in text, (cert_id, text)
    assert "Expired" in cards["expired-cert"].text
    assert re.search(r"\b(9|10)d left\b", cards["hostile-cert"].text), cards["hostile-cert"].text
    assert HOSTILE_CN in cards["hostile-cert"].text and HOSTILE_ISSUER in cards["hostile-cert"].text
    no_injected_markup(browser)
    browser.shot("dashboard-certificates.png")


def test_the_orders_tab_makes_only_orders_with_a_certificate_clickable(world):
    deployment, browser = world
    browser.driver.find_element(By.ID, "tab-orders").click()
    assert browser.driver.find_element(By.ID, "panel-orders").is_displayed()
    assert not browser.driver.find_element(By.ID, "panel-certs").is_displayed()
    orders = {o["id"]: o for o in deployment.api("/admin/api/orders").json()["orders"]}
    cards = {card.get_attribute("data-id"): card for card in items(browser, "orders-list")}
    assert set(cards) == set(orders)
    for order_id, order in orders.items():
        clickable = "clickable" in cards[order_id].get_attribute("class").split()
        assert clickable == (order["certificate"] is not None), order_id
        assert ("Cert Issued" in cards[order_id].text) == clickable
    hostile = cards["hostile-order"]
    assert HOSTILE_IDENTIFIER in hostile.text and "hostile-order..." in hostile.text
    hostile.click()
    assert not browser.driver.find_element(By.ID, "cert-modal").is_displayed()
    no_injected_markup(browser)
    browser.shot("dashboard-orders.png")


def test_the_accounts_tab_drops_mailto_and_shows_contacts_as_text(world):
    deployment, browser = world
    browser.driver.find_element(By.ID, "tab-accounts").click()
    panel = browser.driver.find_element(By.ID, "panel-accounts")
    assert panel.is_displayed()
    assert "mailto:" not in panel.text
    cards = {card.get_attribute("data-id"): card for card in items(browser, "accounts-list")}
    hostile = cards["hostile-account"].text
    assert "<script>window.__pwned='contact'</script>@x.test, <img src=x onerror=\"window.__pwned='mail'\">@x.test" in hostile
    assert any("lego@example.test" in card.text for card in cards.values())
    no_injected_markup(browser)
    browser.shot("dashboard-accounts.png")


def test_the_configuration_tab_shows_the_settings_and_the_ca(world):
    deployment, browser = world
    browser.driver.find_element(By.ID, "tab-config").click()
    ca = deployment.api("/admin/api/ca").json()
    server_rows = browser.text("config-server")
    assert "Yes (Testing)" in server_rows and "Blocked" in server_rows and "System default" in server_rows
    ca_rows = browser.text("config-ca")
    assert ca["signing_cert"]["subject_cn"] in ca_rows and ca["ca_type"] in ca_rows
    assert f"{ca['serial_counter']} (serial counter)" in ca_rows
    assert "Token required" in browser.text("config-security")
    assert "Not set" in browser.text("config-endpoints")
    browser.shot("dashboard-configuration.png")


# ---- modals ----

def close_by_backdrop(browser, modal_id):
    backdrop = browser.driver.find_element(By.ID, modal_id)
    size = backdrop.size
    ActionChains(browser.driver).move_to_element_with_offset(backdrop, -size["width"] // 2 + 8,
                                                             -size["height"] // 2 + 8).click().perform()


def test_the_certificate_modal_shows_the_pems_copies_and_colours_the_report(world):
    deployment, browser = world
    order = next(o for o in deployment.api("/admin/api/orders").json()["orders"] if o["certificate"])
    detail = deployment.api(f"/admin/api/certs/{order['id']}").json()
    report = deployment.api(f"/admin/api/certs/{order['id']}/text").text
    assert ESC in report  # the text view keeps its colour codes; the page turns them into spans
    browser.driver.find_element(By.ID, "tab-orders").click()
    next(c for c in items(browser, "orders-list") if c.get_attribute("data-id") == order["id"]).click()
    browser.wait(lambda: browser.driver.find_element(By.ID, "cert-modal").is_displayed(), what="the modal")
    browser.wait(lambda: browser.js("const r = document.getElementById('cert-raw-output');"
                                    "return r !== null && r.textContent !== 'Loading...'"), what="the report")
    blocks = browser.driver.find_elements(By.CSS_SELECTOR, "#cert-modal-body pre.code")
    assert [b.get_attribute("textContent") for b in blocks] == [detail["certificate_pem"], detail["chain_pem"]]
    body = browser.text("cert-modal-body")
    for value in (detail["metadata"]["subject"], detail["metadata"]["fingerprint_sha256"], "FINGERPRINTS",
                  "Raw DRELM Output", "drelm cert show certificate.pem"):
        assert value in body, value

    raw = browser.driver.find_element(By.ID, "cert-raw-output")
    shown = raw.get_attribute("textContent")
    assert ESC not in shown and "&#x1b" not in shown.lower()
    assert shown == re.sub("\x1b\\[[0-9;]*m", "", report)
    spans = raw.find_elements(By.CSS_SELECTOR, "span[class^=ansi-]")
    assert spans and all(re.fullmatch(r"(ansi-[a-z-]+ ?)+", s.get_attribute("class")) for s in spans)

    copy = browser.driver.find_element(By.CSS_SELECTOR, "#cert-modal-body .copy-btn")
    copy.click()
    browser.wait(lambda: copy.text == "Copied!", what="Copied!")
    assert "copied" in copy.get_attribute("class")
    browser.driver.find_element(By.CSS_SELECTOR, "details.raw-output summary").click()
    browser.shot("dashboard-certificate-modal.png")
    browser.wait(lambda: copy.text == "Copy", seconds=4, what="the button to read Copy again")

    browser.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    browser.wait(lambda: not browser.driver.find_element(By.ID, "cert-modal").is_displayed(), what="Escape")


def test_a_hostile_certificate_report_is_text_and_the_modal_closes_by_its_backdrop(world):
    deployment, browser = world
    browser.driver.find_element(By.ID, "tab-certs").click()
    next(c for c in items(browser, "certs-list") if c.get_attribute("data-id") == "hostile-cert").click()
    browser.wait(lambda: browser.js("const r = document.getElementById('cert-raw-output');"
                                    "return r !== null && r.textContent !== 'Loading...'"), what="the report")
    raw = browser.driver.find_element(By.ID, "cert-raw-output")
    assert HOSTILE_CN in raw.get_attribute("textContent")
    assert raw.find_elements(By.TAG_NAME, "script") == [] and raw.find_elements(By.TAG_NAME, "img") == []
    assert HOSTILE_CN in browser.text("cert-modal-body")
    no_injected_markup(browser)
    # A click on the panel keeps it open, one on the dark backdrop closes it.
    browser.driver.find_element(By.ID, "cert-modal-title").click()
    assert browser.driver.find_element(By.ID, "cert-modal").is_displayed()
    close_by_backdrop(browser, "cert-modal")
    browser.wait(lambda: not browser.driver.find_element(By.ID, "cert-modal").is_displayed(), what="the backdrop")


def test_the_account_modal_shows_the_key_and_orders_and_closes(world):
    deployment, browser = world
    accounts = deployment.api("/admin/api/accounts").json()["accounts"]
    account = next(a for a in accounts if a["id"] != "hostile-account")
    detail = deployment.api(f"/admin/api/accounts/{account['id']}").json()
    browser.driver.find_element(By.ID, "tab-accounts").click()
    next(c for c in items(browser, "accounts-list") if c.get_attribute("data-id") == account["id"]).click()
    browser.wait(lambda: "ORDERS" in browser.text("account-modal-body"), what="the account")
    body = browser.text("account-modal-body")
    assert f"ORDERS ({len(detail['orders'])})" in body
    assert detail["jwk_thumbprint"] in body and "mailto:" not in body
    jwk = browser.driver.find_element(By.CSS_SELECTOR, "#account-modal-body pre.code").get_attribute("textContent")
    assert json.loads(jwk) == detail["jwk"] and jwk == json.dumps(detail["jwk"], indent=2, separators=(",", ": "))
    browser.shot("dashboard-account-modal.png")
    browser.driver.find_element(By.CSS_SELECTOR, "#account-modal .modal-close").click()
    browser.wait(lambda: not browser.driver.find_element(By.ID, "account-modal").is_displayed(), what="the close button")
    # Escape closes it as well.
    next(c for c in items(browser, "accounts-list") if c.get_attribute("data-id") == account["id"]).click()
    browser.wait(lambda: browser.driver.find_element(By.ID, "account-modal").is_displayed(), what="the account")
    ActionChains(browser.driver).send_keys(Keys.ESCAPE).perform()
    browser.wait(lambda: not browser.driver.find_element(By.ID, "account-modal").is_displayed(), what="Escape")


# ---- the page's own rules, in the browser that runs them ----

def test_serials_time_labels_base_paths_and_colour_codes(world):
    _, browser = world
    day = 86_400_000
    cases = [
        ("formatSerial('abcde')", "ab:cd:e"),
        ("formatSerial('0a1b')", "0a:1b"),
        ("formatSerial('f')", "f"),
        (f"remainingLabel(new Date(1e12 - {day}).toISOString(), 1e12)", "Expired"),
        ("remainingLabel(new Date(1e12 + 3600e3).toISOString(), 1e12)", "Expires today"),
        (f"remainingLabel(new Date(1e12 + 29.5 * {day}).toISOString(), 1e12)", "29d left"),
        (f"remainingLabel(new Date(1e12 + 95 * {day}).toISOString(), 1e12)", "3mo left"),
        (f"remainingLabel(new Date(1e12 + 730 * {day}).toISOString(), 1e12)", "2y left"),
        (f"remainingLabel(new Date(1e12 + 800 * {day}).toISOString(), 1e12)", "2y 2mo left"),
        (f"accountAge(new Date(1e12 - {day}).toISOString(), 1e12)", "1 day ago"),
        (f"accountAge(new Date(1e12 - 400 * {day}).toISOString(), 1e12)", "1y ago"),
        ("shortDate('unknown') + shortDate('')", "--"),
        ("basePathOf('/admin')", ""),
        ("basePathOf('/admin/')", ""),
        ("basePathOf('/drelm/admin')", "/drelm"),
        ("basePathOf('/a/admin/b/admin//')", "/a/admin/b"),
        ("ansiToHtml('\\x1b[1;31mred\\x1b[0m')", '<span class="ansi-bold ansi-red">red</span>'),
        # A reset anywhere in a sequence makes the whole of it a closing tag.
        ("ansiToHtml('\\x1b[32;0;1mx')", "</span>x"),
        ("ansiToHtml('\\x1b[92;2mx')", '<span class="ansi-bright-green ansi-dim">x'),
        # No known code: the sequence goes, nothing is opened.
        ("ansiToHtml('\\x1b[4;48mx')", "x"),
        ("ansiToHtml('&#x1B;[36mcyan&#x1b[0m')", "&amp;#x1B;[36mcyan&amp;#x1b[0m"),
        ("ansiToHtml('<script>\"&\\'</script>')", "&lt;script&gt;&quot;&amp;&#39;&lt;/script&gt;"),
        ("contactText(['mailto:a@x.test', 'tel:+1', 'mailto:mailto:b'])", "a@x.test, tel:+1, b"),
    ]
    for expression, expected in cases:
        assert browser.js(f"return {expression}") == expected, expression


# ---- refresh and console ----

def test_one_refresh_within_31_seconds_and_no_console_error(world):
    deployment, browser = world
    browser.driver.get(f"{deployment.base}/admin/")
    started = time.monotonic()
    # Count the page's requests from now on: the first refresh has been sent already.
    browser.js("window.__calls = []; const f = window.fetch;"
               "window.fetch = function (url, init) { window.__calls.push(String(url)); return f(url, init); };")
    loaded(browser)
    remaining = 31 - (time.monotonic() - started)
    time.sleep(max(0, remaining))
    calls = browser.js("return window.__calls")
    assert sorted(calls) == sorted(f"/admin/api/{p}" for p in ("status", "ca", "certs", "orders", "accounts")), calls
    # Chromium asks for /favicon.ico by itself and logs the 404; that line is not the page's.
    errors = [e for e in browser.console() + browser.log
              if e["level"] == "SEVERE" and not e["message"].split(" ")[0].endswith("/favicon.ico")]
    assert errors == [], errors


# ---- behind a reverse proxy under a path prefix ----

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    location {prefix}/ {{
      proxy_pass {upstream}/;
      proxy_ssl_trusted_certificate {root};
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
      proxy_redirect / {prefix}/;
      proxy_cookie_path /admin {prefix}/admin;
    }}
  }}
}}
"""


def test_behind_nginx_under_a_prefix_the_page_calls_the_prefixed_api(world, request):
    deployment, browser = world
    if shutil.which("nginx") is None:
        pytest.skip("needs nginx-light")
    work = deployment.scratch / "nginx"
    work.mkdir()
    port = free_port()
    tls = deployment.state / "tls"
    (work / "nginx.conf").write_text(NGINX_CONF.format(dir=work, port=port, chain=tls / "server-chain.crt",
                                                       key=tls / "server.key", prefix=PREFIX, upstream=deployment.base,
                                                       root=deployment.root))
    proxy = subprocess.Popen(["nginx", "-c", str(work / "nginx.conf"), "-p", str(work)], stdout=subprocess.DEVNULL,
                             stderr=open(work / "stderr.log", "wb"), start_new_session=True)
    request.addfinalizer(lambda: stop(proxy))
    front = f"https://127.0.0.1:{port}{PREFIX}"

    def up():
        try:
            return requests.get(f"{front}/directory", verify=str(deployment.root), timeout=2).status_code == 200
        except requests.RequestException:
            return False
    wait_for(up, 20, "nginx")

    # The login form posts to the server's own path; through the prefix a client logs in at the
    # prefixed path, and nginx moves the cookie's path under the prefix.
    login = requests.post(f"{front}/admin/login", data={"username": USER, "password": PASSWORD},
                          verify=str(deployment.root), allow_redirects=False, timeout=30)
    assert login.status_code == 303 and urllib.parse.urlsplit(login.headers["location"]).path == f"{PREFIX}/admin"
    cookie = login.headers["set-cookie"]
    assert f"Path={PREFIX}/admin;" in cookie
    token = cookie.split(";")[0].split("=", 1)[1]

    browser.driver.get(f"{front}/admin/login")
    browser.driver.add_cookie({"name": "drelm_admin_session", "value": token, "path": f"{PREFIX}/admin",
                               "secure": True, "httpOnly": True, "sameSite": "Strict"})
    browser.driver.get(f"{front}/admin")
    loaded(browser)
    assert browser.text("stat-certs") == str(deployment.api("/admin/api/certs").json()["total"])
    assert browser.js("return BASE_PATH") == PREFIX
    access = (work / "access.log").read_text()
    for endpoint in ("status", "ca", "certs", "orders", "accounts"):
        assert f"GET {PREFIX}/admin/api/{endpoint} " in access, endpoint
    # The logout link is the one address the page does not prefix.
    assert browser.driver.find_element(By.ID, "logout-link").get_attribute("href") == f"https://127.0.0.1:{port}/admin/logout"
    stop(proxy)


# ---- last: a restart ends the session ----

def test_after_a_server_restart_each_area_shows_its_failure_text(world, request):
    deployment, browser = world
    browser.driver.get(f"{deployment.base}/admin")
    loaded(browser)
    deployment.restart()
    # The old session's cookie is refused with 401; where Basic credentials are configured the
    # browser first asks for them, and the person declines.
    canceller = AuthPromptCanceller(browser.driver)
    request.addfinalizer(canceller.close)
    browser.driver.find_element(By.ID, "refresh-btn").click()
    browser.wait(lambda: browser.driver.find_element(By.ID, "error-banner").is_displayed(), what="the banner")
    assert canceller.cancelled == 5
    assert browser.text("error-banner") == "Failed to load status: HTTP 401"
    browser.driver.find_element(By.ID, "tab-config").click()
    browser.wait(lambda: browser.text("config-ca") == "Failed to load CA info", what="the CA failure")
    for tab, list_id, text in (("certs", "certs-list", "Failed to load certificates"),
                               ("orders", "orders-list", "Failed to load orders"),
                               ("accounts", "accounts-list", "Failed to load accounts")):
        browser.driver.find_element(By.ID, f"tab-{tab}").click()
        assert browser.text(list_id) == text
    for name in SCREENSHOTS:
        assert (browser.screenshots / name).stat().st_size > 0, name
