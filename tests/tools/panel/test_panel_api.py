"""The panel's JSON API under kestrova-sim, checked against the simulator's request log.

Every check that nothing was sent ends with one good call and then compares the log with
exactly that call's request: the log is written as transfers are answered, so the good call
is the barrier that shows nothing came before it.
"""

import concurrent.futures
import os
import socket
import subprocess
import tempfile
import unittest

from panel_fixture import CLI, Panel, wait_for

# Each op with its arguments, the request it must send (bRequest, wValue, wIndex), or None
# for none, and the result the simulated board gives, run in this order from power-on.
CALLS = [
    ("avr", [42], None, 42),
    ("read_analog", [3], (6, 3, 0), 0x70),
    ("on_off_all_port", [2, 0xA5], (1, 2, 0xA5), 0xA5),
    ("on_off_bit_porta", [1, 1], (2, 1, 1), 0x02),
    ("on_off_bit_portb", [3, 1], (3, 3, 1), 0x08),
    ("on_off_bit_portc", [6, 1], (4, 6, 1), 0xE5),
    ("on_off_bit_portd", [0, 7], (5, 0, 7), 0x01),
    ("read_bit_porta", [1], (7, 1, 0), 1),
    ("read_bit_portb", [3], (8, 3, 0), 1),
    ("read_bit_portc", [4], (9, 4, 0), 0),
    ("read_bit_portd", [0], (10, 0, 0), 1),
    ("read_all_port", [2], (11, 2, 0), 0xE5),
    ("write_eeprom", [5, 200], (12, 200, 5), 200),
    ("read_eeprom", [5], (13, 5, 0), 200),
    # What the board cannot use is the board's to answer: it is sent all the same.
    ("read_bit_portd", [9], (10, 9, 0), 0xFF),
    ("read_eeprom", [65535], (13, 65535, 0), 0xFF),
    ("avr", [65535], None, 65535),
]

BARRIER = ("read_analog", [0], (6, 0, 0))

# Calls refused with 400 before anything reaches the board: body, part of the error.
BAD_CALLS = [
    ({"op": "read_anlog", "args": [0]}, "unknown op \"read_anlog\""),
    ({"op": "READ_ANALOG", "args": [0]}, "unknown op"),
    # The op is echoed as the text it is, not as its UTF-8 bytes one by one.
    ({"op": "caf\u00e9 \u20ac\U0001f600", "args": [0]}, "unknown op \"caf\u00e9 \u20ac\U0001f600\""),
    ({"op": "a\"b\n", "args": [0]}, "unknown op \"a\\\"b\\u000a\""),
    ({"op": "read_analog", "args": []}, "takes 1 argument, not 0"),
    ({"op": "read_analog", "args": [0, 1]}, "takes 1 argument, not 2"),
    ({"op": "write_eeprom", "args": [5]}, "takes 2 arguments, not 1"),
    ({"op": "write_eeprom", "args": [5, 1, 2]}, "more than 2 arguments"),
    ({"op": "read_analog", "args": [65536]}, "not 65536"),
    ({"op": "read_analog", "args": [-1]}, "not -1"),
    ({"op": "read_analog", "args": [1.5]}, "not 1.5"),
    ({"op": "read_analog", "args": ["1"]}, "expected a number"),
    ({"op": "read_analog"}, "missing \"args\""),
    ({"args": [1]}, "missing \"op\""),
    ({"op": "read_analog", "args": [1], "id": 7}, "unknown member \"id\""),
    (b"{\"op\": \"read_analog\", \"args\": [1]", "expected , or }"),
    (b"not json", "must be a JSON object"),
    # The library refuses a port it does not have, and sends nothing.
    ({"op": "on_off_all_port", "args": [4, 1]}, "port 4"),
    ({"op": "read_all_port", "args": [65535]}, "port 65535"),
]


class ApiTest(unittest.TestCase):
    """One panel on one simulated board, for the calls that keep it plugged in."""

    @classmethod
    def setUpClass(cls):
        cls.panel = Panel()

    @classmethod
    def tearDownClass(cls):
        status = cls.panel.stop()
        assert status == 0, "the panel ended with %s: %s" % (status, cls.panel.stderr)

    def new_requests(self, before):
        return self.panel.vendor_requests()[before:]

    def assert_sends_nothing(self, before):
        """Makes the barrier call and checks that it is the only request since `before`."""
        op, args, request = BARRIER
        status, _ = self.panel.call(op, args)
        self.assertEqual(status, 200)
        wait_for(lambda: len(self.new_requests(before)) >= 1, "the barrier in the log")
        self.assertEqual(self.new_requests(before), [request])

    def test_first_line(self):
        self.assertRegex(self.panel.first_line,
                         r"^Serving http://127\.0\.0\.1:[0-9]+/ token [0-9a-f]{32}$")

    def test_every_op_sends_its_request(self):
        # Runs alone on this panel's board state: the expected results follow from power-on.
        for op, args, request, result in CALLS:
            with self.subTest(op=op, args=args):
                before = len(self.panel.vendor_requests())
                status, answer = self.panel.call(op, args)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer, {"op": op, "args": args, "result": result})
                if request is None:
                    self.assert_sends_nothing(before)
                else:
                    wait_for(lambda: len(self.new_requests(before)) >= 1, op + " in the log")
                    self.assertEqual(self.new_requests(before), [request])

    def test_bad_calls_get_400_and_send_nothing(self):
        before = len(self.panel.vendor_requests())
        for body, error in BAD_CALLS:
            with self.subTest(body=body):
                status, answer = self.panel.request("POST", "/api/call", body)
                self.assertEqual(status, 400, answer)
                self.assertIn(error, answer["error"])
        self.assert_sends_nothing(before)

    def test_foreign_callers_get_403_and_send_nothing(self):
        panel = self.panel
        good = {"op": "read_analog", "args": [1]}
        wrong_origin = {"Origin": "http://evil.example"}
        wrong_token = {"X-Kestrova-Token": "0" * 32}
        cases = [
            ("POST", "/api/call", good, {}, None, False),
            ("POST", "/api/call", good, {"X-Kestrova-Token": "0" * 32}, None, False),
            ("POST", "/api/call", good, {"X-Kestrova-Token": panel.token.upper()}, None, False),
            ("POST", "/api/call", good, {"X-Kestrova-Token": panel.token[:-1]}, None, False),
            ("POST", "/api/call", good, {}, "evil.example:%d" % panel.port, True),
            ("POST", "/api/call", good, {}, "localhost:%d" % panel.port, True),
            ("POST", "/api/call", good, wrong_origin, None, True),
            ("POST", "/api/call", good, {"Origin": "null"}, None, True),
            # Reading the board needs the token as much as driving it.
            ("GET", "/api/status", None, {}, None, False),
            ("GET", "/api/status", None, wrong_token, None, False),
            ("GET", "/api/analog", None, {}, None, False),
            ("GET", "/api/analog?channels=1", None, wrong_token, None, False),
            ("GET", "/api/nothing", None, {}, None, False),
            ("GET", "/api/analog", None, {}, "evil.example:%d" % panel.port, True),
            ("GET", "/api/analog", None, wrong_origin, None, True),
            ("GET", "/api/status", None, {}, "127.0.0.1:1", True),
            ("GET", "/", None, {}, "evil.example", True),
            ("GET", panel.page_path, None, {}, "evil.example:%d" % panel.port, True),
        ]
        before = len(panel.vendor_requests())
        for method, path, body, headers, host, token in cases:
            with self.subTest(method=method, path=path, headers=headers, host=host):
                status, answer = panel.request(method, path, body, headers=headers, host=host,
                                               token=token)
                self.assertEqual(status, 403, answer)
                self.assertTrue(answer["error"])
        self.assert_sends_nothing(before)

    def test_page_without_its_token_gets_the_token_form(self):
        token = self.panel.token
        for query in ["", "?token=", "?token=" + "0" * 32, "?token=" + token.upper(),
                      "?token=" + token[:-1], "?token=" + token + "0", "?tok=" + token,
                      "?token=%zz", "?token=" + token[:16] + "%00" + token[17:]]:
            with self.subTest(query=query):
                status, page = self.panel.request("GET", "/" + query)
                self.assertEqual(status, 403)
                self.assertIn("needs its token", page)
                self.assertIn('<form id="token-form" class="row" method="get" action="/">',
                              page)
                self.assertEqual(page.count("<input "), 1)
                self.assertIn(' name="token" ', page)
                self.assertNotIn("<script", page)
                self.assertNotIn(token, page)

    def test_only_the_token_form_may_submit_and_it_runs_no_script(self):
        # path, the form-action it gets, whether it may load the panel's script
        for path, form_action, script in [("/", "form-action 'self'", False),
                                          (self.panel.page_path, "form-action 'none'", True),
                                          ("/api/status", "form-action 'none'", True)]:
            with self.subTest(path=path):
                policies = self.panel.headers("GET", path).get_all("Content-Security-Policy")
                self.assertEqual(len(policies), 1, policies)
                self.assertIn("default-src 'none'", policies[0])
                self.assertIn(form_action, policies[0])
                self.assertEqual("script-src 'self'" in policies[0], script)
                self.assertEqual(policies[0].count("script-src"), int(script))

    def test_same_origin_is_welcome(self):
        status, answer = self.panel.call("avr", [1], headers={"Origin": "http://" +
                                                              self.panel.host})
        self.assertEqual((status, answer["result"]), (200, 1))

    def test_one_poll_is_one_read_per_channel(self):
        for query, channels in [("", range(8)), ("?channels=3,1", [3, 1]),
                                ("?channels=7", [7]), ("?channels=0%2C2", [0, 2])]:
            with self.subTest(query=query):
                before = len(self.panel.vendor_requests())
                status, answer = self.panel.request("GET", "/api/analog" + query)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["readings"], [
                    {"channel": c, "value": 0x10 + 0x20 * c} for c in channels])
                wait_for(lambda: len(self.new_requests(before)) >= len(channels), "the poll")
                self.assertEqual(self.new_requests(before), [(6, c, 0) for c in channels])

    def test_bad_polls_get_400_and_send_nothing(self):
        before = len(self.panel.vendor_requests())
        for query in ["channels=", "channels=8", "channels=1,1", "channels=a", "channels=%zz"]:
            with self.subTest(query=query):
                status, answer = self.panel.request("GET", "/api/analog?" + query)
                self.assertEqual(status, 400, answer)
        self.assert_sends_nothing(before)

    def test_status_lists_the_board(self):
        status, answer = self.panel.request("GET", "/api/status")
        self.assertEqual(status, 200)
        self.assertEqual(answer, {
            "present": True, "warnings": [], "reason": "",
            "listing": ['VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ" '
                        'serial="KD-0001" location=001/002'],
            "devices": [{"outcome": "usable", "failed_string": "", "system_error": 0,
                         "location": "001/002"}]})

    def test_page_and_assets(self):
        status, page = self.panel.request("GET", self.panel.page_path)
        self.assertEqual(status, 200)
        self.assertIn('<meta name="kestrova-token" content="%s">' % self.panel.token, page)
        self.assertIn('<meta name="kestrova-rate" content="5">', page)
        self.assertNotIn("http://", page.replace("http://www.w3.org/2000/svg", ""))
        for path in ["/panel.js", "/panel.css"]:
            with self.subTest(path=path):
                # Public: they hold nothing secret.
                status, text = self.panel.request("GET", path)
                self.assertEqual(status, 200)
                self.assertNotIn(self.panel.token, text)
                self.assertNotRegex(text, r"https?://(?!www\.w3\.org/2000/svg)")
                self.assertNotIn("innerHTML", text)

    def test_unknown_paths_and_methods(self):
        for method, path, expected in [("GET", "/api/nothing", 404), ("GET", "/api/call", 405),
                                       ("POST", "/api/status", 405), ("DELETE", "/", 405),
                                       ("GET", "/api/status/", 404)]:
            with self.subTest(method=method, path=path):
                status, _ = self.panel.request(method, path, token=True)
                self.assertEqual(status, expected)

    def test_broken_http_is_refused(self):
        for raw, expected in [(b"GARBAGE\r\n\r\n", 400),
                              (b"GET / HTTP/1.1\r\n\r\n", 400),
                              (b"POST /api/call HTTP/1.1\r\nHost: %s\r\nContent-Length: 99999\r\n"
                               b"\r\n" % self.panel.host.encode(), 413)]:
            with self.subTest(raw=raw):
                with socket.create_connection(("127.0.0.1", self.panel.port), 20) as client:
                    client.sendall(raw)
                    answer = client.makefile("rb").readline()
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % expected), answer)

    def test_two_clients_at_once_get_all_their_answers(self):
        rounds = 40

        def client(base):  # writes and reads back its own EEPROM range
            answers = []
            for i in range(rounds):
                answers.append(self.panel.call("write_eeprom", [base + i, (base + i) % 256]))
                answers.append(self.panel.call("read_eeprom", [base + i]))
            return answers

        before = len(self.panel.vendor_requests())
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(client, [100, 300]))
        for base, answers in zip([100, 300], results):
            expected = []
            for i in range(rounds):
                value = (base + i) % 256
                expected.append((200, {"op": "write_eeprom", "args": [base + i, value],
                                       "result": value}))
                expected.append((200, {"op": "read_eeprom", "args": [base + i],
                                       "result": value}))
            self.assertEqual(answers, expected)
        wait_for(lambda: len(self.new_requests(before)) >= 4 * rounds, "every request")
        sent = self.new_requests(before)
        self.assertEqual(len(sent), 4 * rounds)
        for base in [100, 300]:
            mine = [r for r in sent if (r[0] == 12 and base <= r[2] < base + rounds) or
                    (r[0] == 13 and base <= r[1] < base + rounds)]
            self.assertEqual(len(mine), 2 * rounds)


class HotPlugTest(unittest.TestCase):
    """The panel outlives its board: unplugged, it answers 503; replugged, calls go on."""

    def setUp(self):
        self.panel = Panel()

    def tearDown(self):
        self.assertEqual(self.panel.stop(), 0, self.panel.stderr)

    def test_unplug_and_replug(self):
        panel = self.panel
        self.assertEqual(panel.call("write_eeprom", [7, 99])[0], 200)
        panel.control("unplug 1")
        for method, path, body in [("GET", "/api/analog", None),
                                   ("POST", "/api/call", {"op": "read_eeprom", "args": [7]}),
                                   ("POST", "/api/call", {"op": "avr", "args": [1]})]:
            with self.subTest(method=method, path=path, body=body):
                status, answer = panel.request(method, path, body)
                self.assertEqual(status, 503, answer)
                self.assertEqual(answer["error"], "board not found")
                self.assertEqual(answer["warnings"], [])
                self.assertTrue(answer["reason"])
        status, answer = panel.request("GET", "/api/status")
        self.assertEqual((status, answer["present"], answer["listing"]), (200, False, []))
        self.assertEqual(panel.request("GET", panel.page_path)[0], 200)

        panel.control("plug 1")
        # The panel looks for the board by itself, without a request to prompt it: its search
        # reads the board's strings, which the log shows after the plug event.
        def searched_since_plug():
            lines = panel.log_lines()
            plugged = max(i for i, line in enumerate(lines) if line.startswith("event=plug "))
            return any("bmRequestType=0x80" in line for line in lines[plugged:])
        wait_for(searched_since_plug, "a search after the plug")
        panel.wait_present(True)
        self.assertEqual(panel.call("read_eeprom", [7]), (200, {
            "op": "read_eeprom", "args": [7], "result": 99}))
        status, answer = panel.request("GET", "/api/analog?channels=2")
        self.assertEqual((status, answer), (200, {"readings": [{"channel": 2, "value": 0x50}]}))

    def test_polls_during_unplug_never_hang_or_break_the_server(self):
        panel = self.panel
        seen = set()
        for step in ["unplug 1", "plug 1", "unplug 1", "plug 1"]:
            panel.control(step)
            for _ in range(5):
                seen.add(panel.request("GET", "/api/analog")[0])
        panel.wait_present(True)
        self.assertEqual(panel.request("GET", "/api/analog?channels=0")[0], 200)
        self.assertLessEqual(seen, {200, 503})
        self.assertIn(503, seen)


class MissingBoardTest(unittest.TestCase):
    """Boards that are not there or cannot be read: 503 with the listing's warnings."""

    def test_reasons(self):
        # sim options, the warnings' beginnings, each examined device's outcome and the
        # string whose query failed
        cases = [
            (["--boards", "0"], [], []),
            (["--fault", "no-strings"], ["Warning: cannot query manufacturer for VID=0x16c0 "
                                         "PID=0x05dc"],
             [("strings_unreadable", "manufacturer")]),
            (["--manufacturer", "Other"], [], [("strings_differ", "")]),
        ]
        for sim_args, warnings, outcomes in cases:
            with self.subTest(sim_args=sim_args):
                panel = Panel(sim_args)
                try:
                    status, answer = panel.call("read_analog", [0])
                    self.assertEqual(status, 503, answer)
                    self.assertEqual(answer["error"], "board not found")
                    self.assertEqual(len(answer["warnings"]), len(warnings), answer)
                    for got, start in zip(answer["warnings"], warnings):
                        self.assertTrue(got.startswith(start), got)
                    self.assertEqual([(d["outcome"], d["failed_string"])
                                      for d in answer["devices"]], outcomes)
                    self.assertTrue(answer["reason"])
                    status, answer = panel.request("GET", "/api/status")
                    self.assertEqual(answer["present"], False)
                    self.assertEqual(len(answer["warnings"]), len(warnings))
                    self.assertEqual([d["outcome"] for d in answer["devices"]],
                                     [outcome for outcome, _ in outcomes])
                    for device in answer["devices"]:
                        if device["outcome"] != "strings_differ":
                            self.assertGreater(device["system_error"], 0, device)
                    self.assertEqual(panel.vendor_requests(), [])
                finally:
                    self.assertEqual(panel.stop(), 0)


class DeviceStringsTest(unittest.TestCase):
    """Strings that look like markup or break quoting come back as the same text."""

    SERIAL = '<script>alert("x")</script>\\ \'q\' &amp;'

    def test_serial_in_listing(self):
        panel = Panel(["--serial", self.SERIAL])
        try:
            status, answer = panel.request("GET", "/api/status")
            self.assertEqual(status, 200)
            # Escaped as `kestrova list` escapes it: a backslash and a quote get a backslash.
            self.assertEqual(answer["listing"], [
                'VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ" '
                'serial="%s" location=001/002'
                % self.SERIAL.replace("\\", "\\\\").replace('"', '\\"')])
        finally:
            self.assertEqual(panel.stop(), 0)

    def test_a_serial_cannot_forge_a_second_board(self):
        forged = 'KD-1"\nVID=0x16c0 PID=0x05dc vendor="FAKE'
        panel = Panel(["--serial", forged])
        try:
            status, answer = panel.request("GET", "/api/status")
            self.assertEqual(status, 200)
            self.assertEqual(answer["listing"], [
                'VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ" '
                'serial="KD-1\\"\\x0aVID=0x16c0 PID=0x05dc vendor=\\"FAKE" location=001/002'])
            self.assertEqual(len(answer["devices"]), 1)
        finally:
            self.assertEqual(panel.stop(), 0)


class ListenTest(unittest.TestCase):
    def test_listen_elsewhere_warns_and_checks_that_host(self):
        panel = Panel(panel_args=["--listen", "127.0.0.2"])
        try:
            self.assertTrue(panel.first_line.startswith("Serving http://127.0.0.2:"))
            self.assertEqual(panel.request("GET", "/api/status")[0], 200)
            host = "127.0.0.1:%d" % panel.port
            self.assertEqual(panel.request("GET", "/api/status", host=host)[0], 403)
        finally:
            self.assertEqual(panel.stop(), 0)
        self.assertIn("anyone who can reach this address can drive the board", panel.stderr)


class OpenTest(unittest.TestCase):
    def test_open_hands_the_address_with_its_token_to_xdg_open(self):
        with tempfile.TemporaryDirectory() as bin_directory:
            opened = os.path.join(bin_directory, "opened")
            xdg_open = os.path.join(bin_directory, "xdg-open")
            with open(xdg_open, "w") as script:
                script.write('#!/bin/sh\nprintf "%%s\\n" "$@" > %s.part && mv %s.part %s\n'
                             % (opened, opened, opened))
            os.chmod(xdg_open, 0o755)
            env = dict(os.environ, PATH=bin_directory + os.pathsep + os.environ["PATH"])
            panel = Panel(panel_args=["--open"], env=env)
            try:
                wait_for(lambda: os.path.exists(opened), "xdg-open to run")
                with open(opened) as arguments:
                    self.assertEqual(arguments.read(), panel.page_url + "\n")
                self.assertEqual(panel.request("GET", panel.page_path)[0], 200)
            finally:
                self.assertEqual(panel.stop(), 0)


class CommandLineTest(unittest.TestCase):
    """Bad command lines are refused before anything starts."""

    def run_panel(self, *args):
        return subprocess.run([CLI, "panel", *args], capture_output=True, text=True,
                              timeout=20)

    def test_refused(self):
        for args, error in [(["--port"], "--port needs a value"),
                            (["--port", "65536"], "not '65536'"),
                            (["--port", "-1"], "not '-1'"),
                            (["--port", "80x"], "not '80x'"),
                            (["--rate", "0"], "not '0'"),
                            (["--rate", "51"], "not '51'"),
                            (["--rate", "fast"], "not 'fast'"),
                            (["--rate", "nan"], "not 'nan'"),
                            (["--listen", "localhost"], "not 'localhost'"),
                            (["--verbose"], "unknown argument '--verbose'"),
                            # A rate is plain decimal: strtod's other forms are refused.
                            (["--rate", "0x10"], "not '0x10'"),
                            (["--rate", " 5"], "not ' 5'"),
                            (["--rate", "5 "], "not '5 '"),
                            (["--rate", "+5"], "not '+5'"),
                            (["--rate", "1e1"], "not '1e1'"),
                            (["--rate", "5."], "not '5.'"),
                            (["--rate", ".5"], "not '.5'"),
                            (["--rate", "inf"], "not 'inf'"),
                            (["--rate", ""], "not ''"),
                            # What the line echoes is escaped, and cut after 32 bytes.
                            (["--rate", "5\x1b[2J\r"], "not '5\\x1b[2J\\x0d'"),
                            (["--port", "\u00e9"], "not '\\xc3\\xa9'"),
                            (["--listen", "1" * 40], "not '" + "1" * 32 + "...' (40 bytes)"),
                            (["--\n"], "unknown argument '--\\x0a'")]:
            with self.subTest(args=args):
                result = self.run_panel(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr[:-1].isascii() and result.stderr[:-1].isprintable(),
                                repr(result.stderr))
                self.assertIn(error, result.stderr)
                # As every refused command line of the tool: the subcommand, and its help.
                self.assertTrue(result.stderr.startswith("kestrova: panel: "), result.stderr)
                self.assertTrue(result.stderr.endswith(" (see kestrova panel --help)\n"),
                                result.stderr)

    def test_refused_line_whole(self):
        self.assertEqual(self.run_panel("--rate", "51").stderr,
                         "kestrova: panel: --rate takes polls per second from 0.1 to 50, not '51'"
                         " (see kestrova panel --help)\n")

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            result = self.run_panel("--port", str(taken.getsockname()[1]))
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot listen on 127.0.0.1:", result.stderr)

    def test_help(self):
        for command in [[CLI, "panel", "--help"], [CLI, "help", "panel"],
                        [CLI, "panel", "--port", "1", "--help"]]:
            with self.subTest(command=command):
                result = subprocess.run(command, capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(
                    "usage: kestrova panel [--port N] [--rate HZ] [--open] [--listen ADDRESS]\n"))

    def test_hex_does_not_apply(self):
        result = subprocess.run([CLI, "--hex", "panel"], capture_output=True, text=True,
                                timeout=20)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--hex does not apply to panel", result.stderr)

    def test_first_line_that_cannot_be_written_stops_the_panel(self):
        with open("/dev/full", "w") as full:
            result = subprocess.run([CLI, "panel", "--port", "0"], stdout=full,
                                    stderr=subprocess.PIPE, text=True, timeout=20)
        self.assertEqual(result.returncode, 3)
        self.assertIn("cannot write to standard output", result.stderr)
        # The same line, with the same reason, as every other subcommand gives.
        self.assertEqual(result.stderr,
                         "kestrova: cannot write to standard output: No space left on device\n")


if __name__ == "__main__":
    unittest.main()
