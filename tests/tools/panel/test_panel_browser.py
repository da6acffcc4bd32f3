"""The panel's page in headless Chromium, against the panel under kestrova-sim.

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/test-panel-browser.sh
installs them and runs this with Debian's python3). KESTROVA_PANEL_SCREENSHOT, if set, names
the PNG file that gets a screenshot of the whole page.
"""

import csv
import glob
import os
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from panel_fixture import WAIT_SECONDS, Panel, wait_for

SCREENSHOT = os.environ.get("KESTROVA_PANEL_SCREENSHOT", "")
PAGE_WIDTH = 1280
READ_ANALOG = 6  # the vendor request of an analog read, eight of them to a poll
# Steps the page's system clock (Date.now) by arguments[0] milliseconds from now on.
STEP_CLOCK = """
const step = arguments[0];
const now = Date.now;
Date.now = () => now.call(Date) + step;
"""

browser = None
profile = None


def setUpModule():
    global browser, profile
    profile = tempfile.TemporaryDirectory()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile.name,
                 "--window-size=%d,1000" % PAGE_WIDTH, "--hide-scrollbars"]:
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium refuses to run its sandbox as root
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def tearDownModule():
    browser.quit()
    profile.cleanup()


def text_of(element_id):
    return browser.find_element(By.ID, element_id).text


def wait_until(condition, what, seconds=WAIT_SECONDS):
    WebDriverWait(browser, seconds, poll_frequency=0.05).until(
        lambda _: condition(), message="gave up waiting for " + what)


def wait_for_text(element_id, text):
    wait_until(lambda: text_of(element_id) == text, "#%s to read %r" % (element_id, text))


def open_page(panel):
    page_errors()  # only what happens from here on counts
    browser.get(panel.page_url)
    wait_for_panel()


def wait_for_panel():
    wait_for_text("presence", "connected")
    wait_for_text("port-D-value", "0x00")  # the ports are read once the board is there


def leave_and_stop(panel):
    """Leaves the page before the panel stops, so that its polls do not fail into the next
    test's errors; returns the panel's exit status."""
    browser.get("about:blank")
    page_errors()
    return panel.stop()


def download_csv():
    """The rows of the file that "Download CSV" saves, read back with Python's csv."""
    downloads = tempfile.TemporaryDirectory()
    try:
        browser.execute_cdp_cmd("Browser.setDownloadBehavior",
                                {"behavior": "allow", "downloadPath": downloads.name})
        browser.find_element(By.ID, "chart-csv").click()
        pattern = os.path.join(downloads.name, "kestrova-analog-*.csv")
        wait_for(lambda: glob.glob(pattern), "the CSV file")
        with open(glob.glob(pattern)[0], newline="") as file:
            return list(csv.reader(file))
    finally:
        downloads.cleanup()


def wait_for_polls(panel, count):
    """Waits until the simulated board has answered COUNT more polls of all eight channels."""
    def reads():
        return sum(1 for request in panel.vendor_requests() if request[0] == READ_ANALOG)
    wanted = reads() + count * 8
    wait_for(lambda: reads() >= wanted, "%d more polls" % count)


def page_errors():
    """Messages of SEVERE browser log entries since the last call: script errors, refused
    resources and content-security-policy violations."""
    return [entry["message"] for entry in browser.get_log("browser")
            if entry["level"] == "SEVERE"]


class PanelPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = Panel()
        open_page(cls.panel)

    @classmethod
    def tearDownClass(cls):
        assert leave_and_stop(cls.panel) == 0, cls.panel.stderr

    def tearDown(self):
        self.assertEqual(page_errors(), [])

    def test_toggling_bit_3_of_port_b(self):
        before = len(self.panel.vendor_requests())
        browser.find_element(By.ID, "port-B-bit-3").click()
        wait_for_text("port-B-value", "0x08")
        self.assertEqual(text_of("port-B-binary"), "0000 1000")
        button = browser.find_element(By.ID, "port-B-bit-3")
        self.assertEqual(button.get_attribute("aria-pressed"), "true")
        sent = [r for r in self.panel.vendor_requests()[before:] if r[0] != 6]  # not polls
        self.assertEqual(sent, [(3, 3, 1), (11, 1, 0)])

        browser.find_element(By.ID, "port-B-bit-3").click()
        wait_for_text("port-B-value", "0x00")
        sent = [r for r in self.panel.vendor_requests()[before:] if r[0] != 6]
        self.assertEqual(sent[2:], [(3, 3, 0), (11, 1, 0)])

    def test_setting_a_whole_port(self):
        field = browser.find_element(By.ID, "port-C-set")
        field.clear()
        field.send_keys("0x5a\n")
        wait_for_text("port-C-value", "0x5a")
        on = [bit for bit in range(8) if browser.find_element(
            By.ID, "port-C-bit-%d" % bit).get_attribute("aria-pressed") == "true"]
        self.assertEqual(on, [1, 3, 4, 6])
        self.assertIn((1, 2, 0x5A), self.panel.vendor_requests())

    def test_chart_shows_the_readings_of_channel_0(self):
        chart = browser.find_element(By.ID, "chart")
        top = float(chart.get_attribute("data-plot-top"))
        bottom = float(chart.get_attribute("data-plot-bottom"))

        def readings():  # the values that the trace of channel 0 is drawn at
            points = browser.find_element(By.ID, "trace-0").get_attribute("points").split()
            return [(bottom - float(p.split(",")[1])) / (bottom - top) * 255 for p in points]

        wait_until(lambda: len(readings()) >= 3, "three readings in the chart")
        for value in readings():
            self.assertAlmostEqual(value, 0x10, delta=0.5)
        self.assertEqual(text_of("channel-0-value").split()[0], "0x10")
        self.assertEqual(text_of("channel-5-value").split()[0], "0xb0")

    def test_download_csv_holds_the_readings_the_chart_shows(self):
        def drawn():
            return len(browser.find_element(By.ID, "trace-0").get_attribute("points").split())

        wait_until(lambda: drawn() >= 3, "three readings in the chart")
        before = drawn()
        rows = download_csv()
        self.assertEqual(rows[0], ["time_s"] + ["a%d" % channel for channel in range(8)])
        self.assertGreaterEqual(len(rows) - 1, before)  # polls go on while it is made
        times = [float(row[0]) for row in rows[1:]]
        self.assertEqual(times[0], 0)
        self.assertEqual(times, sorted(times))
        self.assertLessEqual(times[-1], 60)  # the chart's last minute
        for row in rows[1:]:  # the simulated board reads 0x10 + 0x20 * channel
            self.assertEqual([int(value) for value in row[1:]],
                             [0x10 + 0x20 * channel for channel in range(8)])

    def test_eeprom_write_then_read(self):
        for field, value in [("eeprom-address", "0x005"), ("eeprom-value", "0xab"),
                             ("eeprom-from", "0"), ("eeprom-count", "16")]:
            element = browser.find_element(By.ID, field)
            element.clear()
            element.send_keys(value)
        browser.find_element(By.ID, "eeprom-write").click()
        wait_until(lambda: (12, 0xAB, 5) in self.panel.vendor_requests(), "the write")
        browser.find_element(By.ID, "eeprom-read").click()
        wait_for_text("eeprom-cell-15", "ff")
        self.assertEqual(text_of("eeprom-cell-5"), "ab")
        self.assertEqual(text_of("eeprom-cell-4"), "ff")
        self.assertIn((13, 5, 0), self.panel.vendor_requests())

    def test_call_log_shows_calls_with_arguments_and_results(self):
        browser.find_element(By.ID, "port-A-bit-0").click()
        wait_for_text("port-A-value", "0x01")
        rows = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#log tr")]
        self.assertTrue(any("on_off_bit_porta(0, 1)" in row and "1 (0x01)" in row
                            for row in rows), rows)

    def test_page_loads_nothing_from_elsewhere(self):
        urls = browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        for url in urls:
            self.assertTrue(url.startswith(self.panel.url), url)

    @unittest.skipUnless(SCREENSHOT, "KESTROVA_PANEL_SCREENSHOT not set")
    def test_zz_screenshot(self):
        # A board in use: a few outputs on, part of the EEPROM read, half a minute of polls.
        for port, value in [("A", "0x81"), ("B", "0x0c"), ("D", "0xf0")]:
            field = browser.find_element(By.ID, "port-%s-set" % port)
            field.clear()
            field.send_keys(value + "\n")
            wait_for_text("port-%s-value" % port, value)
        for field, value in [("eeprom-from", "0"), ("eeprom-count", "48")]:
            element = browser.find_element(By.ID, field)
            element.clear()
            element.send_keys(value)
        browser.find_element(By.ID, "eeprom-read").click()
        wait_for_text("eeprom-cell-47", "ff")
        browser.find_element(By.ID, "channel-7-enabled").click()
        wait_until(lambda: len(browser.find_element(By.ID, "trace-0").get_attribute(
            "points").split()) >= 100, "20 seconds of readings", seconds=60)
        height = browser.execute_script("return document.documentElement.scrollHeight")
        browser.set_window_size(PAGE_WIDTH, height + 40)
        height = browser.execute_script("return document.documentElement.scrollHeight")
        browser.set_window_size(PAGE_WIDTH, height)
        self.assertTrue(browser.save_screenshot(SCREENSHOT))


class ClockStepTest(unittest.TestCase):
    def test_download_csv_keeps_the_polls_in_order_when_the_clock_steps(self):
        # The system clock steps an hour back or ahead between two downloads: the second
        # file starts with the rows of the first, as they were, and goes on with later polls
        # in order, all within the time the page has been open.
        panel = Panel()
        try:
            for hours in (-1, 1):
                with self.subTest(step_hours=hours):
                    opened = time.monotonic()
                    open_page(panel)  # afresh: no readings from before
                    wait_for_polls(panel, 3)
                    before = download_csv()
                    browser.execute_script(STEP_CLOCK, hours * 3600 * 1000)
                    wait_for_polls(panel, 3)  # the page has taken at least two of them
                    after = download_csv()
                    self.assertEqual(after[:len(before)], before)
                    self.assertGreaterEqual(len(after), len(before) + 2)
                    times = [float(row[0]) for row in after[1:]]
                    self.assertEqual(times, sorted(times))
                    self.assertLessEqual(times[-1], time.monotonic() - opened)
                    self.assertEqual(page_errors(), [])
        finally:
            self.assertEqual(leave_and_stop(panel), 0)


class TokenFormTest(unittest.TestCase):
    def submit_token(self, token):
        browser.find_element(By.ID, "token").send_keys(token)
        browser.find_element(By.ID, "token-submit").click()
        wait_until(lambda: browser.current_url == self.panel.url + "?token=" + token,
                   "the address with the token")

    def test_bare_address_asks_for_the_token_that_opens_the_panel(self):
        self.panel = Panel()
        try:
            page_errors()
            browser.get(self.panel.url)
            self.assertEqual(len(browser.find_elements(By.ID, "token-form")), 1)
            self.assertEqual(browser.find_elements(By.ID, "presence"), [])
            self.submit_token("0" * 32)  # a wrong one gets the form again
            self.assertEqual(len(browser.find_elements(By.ID, "token-form")), 1)
            self.submit_token(self.panel.token)
            wait_for_panel()
            # The form's answers are logged as refused loads (403); nothing else may be.
            errors = [e for e in page_errors() if " 403 " not in e]
            self.assertEqual(errors, [])
        finally:
            self.assertEqual(leave_and_stop(self.panel), 0)


class UnplugTest(unittest.TestCase):
    def test_unplugging_shows_board_not_found_without_a_reload(self):
        panel = Panel()
        try:
            open_page(panel)
            browser.execute_script("window.stillTheSamePage = true")
            panel.control("unplug 1")
            wait_for_text("presence", "board not found")
            self.assertTrue(browser.find_element(By.ID, "board-missing").is_displayed())
            self.assertIn("board not found", text_of("board-missing"))
            self.assertTrue(browser.execute_script("return window.stillTheSamePage === true"))

            panel.control("plug 1")
            wait_for_text("presence", "connected")
            self.assertFalse(browser.find_element(By.ID, "board-missing").is_displayed())
            self.assertTrue(browser.execute_script("return window.stillTheSamePage === true"))
            # 503 answers are logged by the browser as failed loads; nothing else may be.
            errors = [e for e in page_errors() if " 503 " not in e]
            self.assertEqual(errors, [])
        finally:
            self.assertEqual(leave_and_stop(panel), 0)


class AdviceTest(unittest.TestCase):
    """The advice for a missing board follows the outcome the search reports for each device."""

    def test_advice_by_outcome(self):
        cases = [
            (["--fault", "no-strings"], "did not answer the query for its strings"),
            (["--manufacturer", "Other USB"], "No device with vendor ID 0x16c0"),
        ]
        for sim_args, advice in cases:
            with self.subTest(sim_args=sim_args):
                panel = Panel(sim_args)
                try:
                    page_errors()
                    browser.get(panel.page_url)
                    wait_for_text("presence", "board not found")
                    items = browser.find_elements(By.CSS_SELECTOR, "#explanations li")
                    self.assertEqual(len(items), 1, [item.text for item in items])
                    self.assertIn(advice, items[0].text)
                finally:
                    self.assertEqual(leave_and_stop(panel), 0)


class StoppedPanelTest(unittest.TestCase):
    def test_a_stopped_panel_is_shown_as_such(self):
        panel = Panel()
        try:
            open_page(panel)
        finally:
            self.assertEqual(panel.stop(), 0)
        wait_for_text("presence", "panel not answering")
        browser.get("about:blank")
        page_errors()  # the failed polls of the stopped panel


class DeviceStringsTest(unittest.TestCase):
    SERIAL = '<script>window.injected = 1</script><b>"bold"</b> \'q\' &amp; \\'

    def test_strings_are_shown_as_text(self):
        panel = Panel(["--serial", self.SERIAL])
        try:
            open_page(panel)
            items = browser.find_elements(By.CSS_SELECTOR, "#listing li")
            # Escaped as `kestrova list` escapes it: a backslash and a quote get a backslash.
            self.assertEqual([item.text for item in items], [
                'VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ" '
                'serial="%s" location=001/002'
                % self.SERIAL.replace("\\", "\\\\").replace('"', '\\"')])
            self.assertEqual(browser.find_elements(By.CSS_SELECTOR, "#listing *:not(li)"), [])
            self.assertIsNone(browser.execute_script("return window.injected"))
            self.assertEqual(page_errors(), [])
        finally:
            self.assertEqual(leave_and_stop(panel), 0)


if __name__ == "__main__":
    unittest.main()
