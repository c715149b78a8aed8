#!/usr/bin/python3
"""Process-level test of the web console, as an operator uses it: the real
velmorad with the attack axis and the orchestrator on, a real PostgreSQL
server, the policy-service and signalling-service stand-ins, a SYN flood sent
by velmora-gen, and headless Chromium driven through Selenium.

Selenium and the browser come from Debian (python3-selenium, chromium,
chromium-driver); run with /usr/bin/python3, which imports Debian's selenium.
The environment gives the programs as for respond_e2e_test.py, and
VELMORA_ARTIFACTS, the folder for the screenshot (default: the current one).

Run by hand, e.g.:
  VELMORAD=build/velmorad VELMORA_GEN=build/velmora-gen PG_CLUSTER=scripts/pg-cluster \\
    VELMORACTL=build/velmoractl VELMORA_POLICY_STANDIN=build/velmora-policy-standin \\
    VELMORA_SIGNAL_STANDIN=build/velmora-signal-standin \\
    /usr/bin/python3 -B tests/e2e/console_e2e_test.py -v
"""

import os
import shutil
import signal
import tempfile
import unittest
import urllib.error
import urllib.request

from respond_e2e_test import ADMIN_TOKEN, ASSET_ADDR, TICK, RespondTest
from velmorad_e2e_test import wait_for

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # reported by the test itself
    webdriver = None

ARTIFACTS = os.environ.get("VELMORA_ARTIFACTS", ".")
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def fetch(url, token=None):
    """(status, headers, body) of a GET."""
    req = urllib.request.Request(url)
    if token is not None:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.headers, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


class ConsoleTest(RespondTest):
    LADDER = [("flowspec", "auto"), ("rtbh", "approve")]

    def setUp(self):
        self.assertIsNotNone(webdriver, "python3-selenium is missing (run with /usr/bin/python3)")
        super().setUp()
        self.profile = tempfile.mkdtemp(prefix="velmora-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1400,1000", "--user-data-dir=" + self.profile,
                    "--no-first-run", "--disable-extensions", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.addCleanup(self.browser.quit)
        self.browser.implicitly_wait(0)

    def find(self, css):
        return self.browser.find_elements(By.CSS_SELECTOR, css)

    def wait_css(self, css, timeout, what):
        return wait_for(lambda: self.find(css), timeout, what)[0]

    def text_of(self, css):
        try:
            return " ".join(e.text for e in self.find(css))
        except StaleElementReferenceException:  # replaced by a refresh
            return ""

    def severe(self):
        """The browser's log entries of level SEVERE since the last call."""
        return [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    def screenshot(self, name):
        shot = os.path.join(ARTIFACTS, name)
        self.assertTrue(self.browser.save_screenshot(shot))
        self.assertGreater(os.path.getsize(shot), 1000)

    def test_sign_in_see_the_attack_approve_the_blackhole(self):
        self.start_daemon()
        page = self.admin + "/"

        # The page and its files carry the policy; the data needs the token.
        status, headers, body = fetch(page)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Security-Policy"],
                         "default-src 'self'; frame-ancestors 'none'")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")
        for path in ("/v0/attacks", "/v0/attacks/1", "/v0/exporters", "/v0/status",
                     "/v0/traffic?target=asset:web"):
            self.assertEqual(fetch(self.admin + path)[0], 401, path)
            self.assertEqual(fetch(self.admin + path, "wrong")[0], 401, path)

        stop_flood = self.flood()
        self.browser.get(page)

        # A wrong token: a clear message, still signed out. The refused
        # request is the only entry in the browser's log.
        self.browser.find_element(By.ID, "token").send_keys("not-the-token")
        self.browser.find_element(By.ID, "signin-button").click()
        wait_for(lambda: "Wrong token" in self.text_of("#signin-message"), 10, "the refusal")
        self.assertFalse(self.browser.find_element(By.ID, "view").is_displayed())
        refused = self.severe()
        self.assertTrue(all("401" in e["message"] for e in refused), refused)

        # The right one.
        field = self.browser.find_element(By.ID, "token")
        field.clear()
        field.send_keys(ADMIN_TOKEN)
        self.browser.find_element(By.ID, "signin-button").click()
        self.wait_css("#nav button.current", 10, "the console after sign-in")
        self.assertEqual(self.browser.execute_script(
            "return sessionStorage.getItem('velmora-admin-token')"), ADMIN_TOKEN)

        # The attack appears in the list without a reload.
        row = self.wait_css("tr[data-attack]", 8 * TICK, "the attack in the list")
        wait_for(lambda: "asset:web" in self.text_of("tr[data-attack]")
                 and "syn-flood" in self.text_of("tr[data-attack]"), 10, "the attack's row")
        self.browser.execute_script("window.velmoraMark = 1")  # gone if the page reloads

        # Its detail: evidence, transitions, mitigations and a chart.
        row = self.find("tr[data-attack]")[0]
        row.click()
        wait_for(lambda: "Transitions" in self.text_of("#view h2"), 10, "the attack's detail")
        self.wait_css("#view svg.chart polyline", 3 * TICK, "the traffic chart")
        self.assertIn("peak_pps", self.text_of("#view dl"))
        self.assertIn("attack detected", self.text_of("#view table"))

        # The blackhole waits for approval in the mitigations view.
        self.browser.find_element(By.CSS_SELECTOR, "#nav button[data-view=mitigations]").click()
        proposed = "tr[data-rung=rtbh][data-state=proposed]"
        self.wait_css(proposed, 8 * TICK, "the proposed blackhole")
        self.assertIn(ASSET_ADDR + "/32", self.text_of(proposed))
        self.assertNotIn("rtbh", self.kinds() or [], "a proposed rung is not announced")
        self.find(proposed + " input.note")[0].send_keys("checked in the console")
        self.find(proposed + " button.approve")[0].click()

        # It becomes active, the signalling service receives the route.
        self.wait_css("tr[data-rung=rtbh][data-state=active]", 20, "the blackhole active")
        wait_for(lambda: "rtbh" in (self.kinds() or []), 20, "the blackhole announced")
        rtbh = [a for a in self.last_set() if a["kind"] == "rtbh"][0]
        self.assertEqual(rtbh["match"], {"dst_prefix": ASSET_ADDR + "/32"})
        self.assertEqual(self.pg.query("SELECT note FROM mitigation WHERE rung = 'rtbh'"),
                         [["checked in the console"]])

        # The exporters and the health views fill from the daemon.
        self.browser.find_element(By.CSS_SELECTOR, "#nav button[data-view=exporters]").click()
        wait_for(lambda: "router-a" in self.text_of("tr[data-exporter]"), 10, "the exporter")
        self.browser.find_element(By.CSS_SELECTOR, "#nav button[data-view=health]").click()
        wait_for(lambda: "Open attacks" in self.text_of("#view dl"), 10, "the health view")
        self.browser.find_element(By.CSS_SELECTOR, "#nav button[data-view=mitigations]").click()
        self.wait_css("tr[data-rung=rtbh][data-state=active]", 10, "the mitigations again")

        os.makedirs(ARTIFACTS, exist_ok=True)
        self.screenshot("console-mitigations.png")

        # The attack's detail once more, now with both rungs active.
        self.browser.find_element(By.CSS_SELECTOR, "#nav button[data-view=attacks]").click()
        self.wait_css("tr[data-attack]", 10, "the attack list again")
        self.find("tr[data-attack]")[0].click()
        self.wait_css("#view svg.chart polyline", 10, "the traffic chart again")
        wait_for(lambda: self.text_of("#view tr[data-rung=rtbh][data-state=active]"), 10,
                 "the active blackhole in the attack's detail")
        self.screenshot("console-attack.png")

        self.assertEqual(self.browser.execute_script("return window.velmoraMark"), 1,
                         "the page was reloaded")
        self.assertEqual(self.severe(), [], "JavaScript errors in the browser")
        stop_flood()


if __name__ == "__main__":
    unittest.main()
