"""`kestrova record -o mqtt://...` and a real Mosquitto 2 broker (KESTROVA_CLI, KESTROVA_SIM and
KESTROVA_MOSQUITTO name the programs; Debian's mosquitto_sub and openssl come from the PATH).

Each test class starts its own broker on a free loopback port with a configuration in a
temporary folder, never the system's service. A subscriber (mosquitto_sub, QoS 1, a session
the broker keeps: clean session off, its own id) writes each message it gets as one line of
hex, so that the messages keep their bounds. It receives every slot of a recording whose
broker stops for a few seconds in the middle; the payloads parse, as line protocol and as
JSON Lines; the password comes from the environment only, a wrong one is refused, and it is
in neither the command line nor the output; an mqtts:// broker's certificate and its name
are checked.
"""

import getpass
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from server_process import ServerProcess

from test_influx import FIXED, assert_all_sent_after_waiting, free_port, summary

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")
MOSQUITTO = os.environ.get("KESTROVA_MOSQUITTO", "mosquitto")

# A line of line protocol as the encoder writes it for --analog 0,1 --ports A.
LINE = re.compile(r"^kestrova,serial=KD-0001,location=\d{3}/\d{3} "
                  r"a0=(\d+)i,a1=(\d+)i,port_a=(\d+)i,slot=(\d+)i,late=(true|false),"
                  r"gap=(true|false) (\d+)$")


def wait_for(condition, seconds, what):
    """Waits until condition() is true, within a bound that only tells a hang from a slow
    machine."""
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("waited %d s for %s" % (seconds, what))
        time.sleep(0.05)


class Broker(ServerProcess):
    """mosquitto with its own configuration, persistence and log in a scratch folder, on
    loopback. `listener` holds lines after the listener's own (TLS files, a login, a second
    listener)."""

    def __init__(self, folder, listener=()):
        self.folder = folder
        self.port = free_port()
        self.config = os.path.join(folder, "mosquitto.conf")
        self.log_path = os.path.join(folder, "mosquitto.log")
        lines = ["persistence true",
                 "persistence_location %s/" % folder,
                 # Started as root, mosquitto would become the user mosquitto, who cannot
                 # write the folder; as anyone else it stays who it is.
                 "user %s" % getpass.getuser(),
                 "log_dest stderr",
                 # A subscriber away keeps every message, not the 1000 of the default.
                 "max_queued_messages 0"]
        lines += ["listener %d 127.0.0.1" % self.port] + list(listener)
        if not any(line.startswith("allow_anonymous") for line in lines):
            lines.append("allow_anonymous true")
        with open(self.config, "w") as config:
            config.write("\n".join(lines) + "\n")
        self.process = None

    def start(self):
        log = open(self.log_path, "a")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        wait_for(self.listening, 30, "mosquitto to listen: " + self.log())

    def listening(self):
        if self.process.poll() is not None:
            raise AssertionError("mosquitto ended: %s" % self.log())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False



class Subscriber:
    """mosquitto_sub on a topic with QoS 1 and a session the broker keeps: its subscription
    is made (and acknowledged) before start() returns, so the broker keeps every message
    from then on for it, across its own reconnections."""

    def __init__(self, broker, folder, topic, options=()):
        self.command = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port),
                        "-t", topic, "-q", "1", "-c", "-i", "reader-" + topic.replace("/", "-"),
                        ] + list(options)
        self.path = os.path.join(folder, "messages.hex")
        self.process = None

    def start(self):
        subprocess.run(self.command + ["-E"], check=True, timeout=30, capture_output=True)
        with open(self.path, "w") as out:
            self.process = subprocess.Popen(self.command + ["-F", "%x"], stdout=out,
                                            stderr=subprocess.DEVNULL,
                                            stdin=subprocess.DEVNULL)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)
        self.process = None

    def messages(self):
        """The payloads so far, whole messages only."""
        with open(self.path) as text:
            lines = text.read().split("\n")
        return [bytes.fromhex(line).decode() for line in lines[:-1]]


def line_slots(messages):
    return [int(match) for payload in messages for match in re.findall(r"slot=(\d+)i", payload)]


class BrokerTest(unittest.TestCase):
    """A test class with one broker for all its tests; each test its own topic."""

    listener = ()

    @classmethod
    def setUpClass(cls):
        for name, path in (("KESTROVA_CLI", CLI), ("KESTROVA_SIM", SIM)):
            if not os.path.isfile(path):
                raise AssertionError("set %s to its program" % name)
        cls.folder = tempfile.mkdtemp()
        cls.prepare()
        cls.broker = Broker(cls.folder, cls.listener)
        cls.broker.start()

    @classmethod
    def prepare(cls):
        """Files the broker's configuration names, made before it starts."""

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def url(self, topic, scheme="mqtt", port=None):
        return "%s://127.0.0.1:%d/%s" % (scheme, port or self.broker.port, topic)

    def subscribe(self, topic, options=()):
        folder = tempfile.mkdtemp(dir=self.folder)
        subscriber = Subscriber(self.broker, folder, topic, options)
        subscriber.start()
        self.addCleanup(subscriber.stop)
        return subscriber

    def record(self, arguments, env=None):
        """`kestrova record ARGUMENTS` under kestrova-sim: status, stdout, stderr."""
        result = subprocess.run([SIM, "--", CLI, "record"] + arguments, capture_output=True,
                                timeout=120, env=env)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def wait_for_slots(self, subscriber, scans):
        wait_for(lambda: len(set(line_slots(subscriber.messages()))) >= scans, 60,
                 "%d slots at the subscriber" % scans)


class RestartTest(BrokerTest):

    def test_broker_restarted_mid_run(self):
        """The broker stops once messages flow and is back 4 s later: the blocks it had not
        acknowledged waited in the recorder's queue and were published again, and the
        subscriber, whose session the broker kept, gets every slot, a repeat at most for
        what was in flight when it stopped."""
        subscriber = self.subscribe("lab/restart")
        process = subprocess.Popen(
            [SIM, "--", CLI, "record", "--analog", "0-3", "--rate", "100", "--duration", "14",
             "--quiet", "-o", self.url("lab/restart")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: len(subscriber.messages()) >= 50, 60, "the first messages")
            self.broker.stop()
            time.sleep(4)  # the broker away, while the recording goes on
            self.broker.start()
            _, err = process.communicate(timeout=90)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        err = err.decode()
        self.assertEqual(process.returncode, 0, err)
        totals = assert_all_sent_after_waiting(self, err)
        self.wait_for_slots(subscriber, totals["scans"])
        slots = line_slots(subscriber.messages())
        unique = set(slots)
        self.assertEqual(len(unique), totals["scans"])
        self.assertEqual(max(unique) + 1, totals["scans"] + totals["skipped"])
        print("%d slots, %d received twice" % (len(unique), len(slots) - len(unique)))


class PayloadTest(BrokerTest):

    def test_line_protocol_one_message_per_block(self):
        """Each message is a block's lines, each line as InfluxDB takes it (the encoder's own
        table of cases is in line_protocol_test.cpp): the fixed readings, the port, the slot
        and a time within the run; every scan once, the first after a gap flagged (a loaded
        machine may skip a slot)."""
        subscriber = self.subscribe("lab/lines")
        before = time.time_ns()
        status, out, err = self.record(["--analog", "0,1", "--ports", "A", "--rate", "100",
                                        "--duration", "2", "--quiet",
                                        "-o", self.url("lab/lines")])
        after = time.time_ns()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "")
        totals = summary(err)
        self.assertEqual((totals["sent"], totals["lost"]), (totals["scans"], 0), err)
        self.wait_for_slots(subscriber, totals["scans"])
        messages = subscriber.messages()
        self.assertLessEqual(len(messages), totals["scans"])
        slots = []
        gaps = 0
        for payload in messages:
            self.assertTrue(payload.endswith("\n"), repr(payload))
            for line in payload[:-1].split("\n"):
                match = LINE.match(line)
                self.assertIsNotNone(match, line)
                a0, a1, port, slot, _, gap, stamp = match.groups()
                self.assertEqual((int(a0), int(a1)), (FIXED[0], FIXED[1]))
                self.assertLess(int(port), 256)
                self.assertTrue(before <= int(stamp) <= after, line)
                slots.append(int(slot))
                gaps += gap == "true"
        self.assertEqual(sorted(slots), sorted(set(slots)), "a slot twice without a restart")
        self.assertEqual(len(slots), totals["scans"])
        self.assertEqual(gaps, totals["gaps"])

    def test_json_lines_with_the_slot(self):
        subscriber = self.subscribe("lab/json")
        status, _, err = self.record(["--analog", "2", "--ports", "B", "--rate", "100",
                                      "--scans", "150", "--format", "jsonl", "--quiet",
                                      "-o", self.url("lab/json")])
        self.assertEqual(status, 0, err)
        skipped = summary(err)["skipped"]  # a loaded machine may skip a slot
        wait_for(lambda: sum(m.count("\n") for m in subscriber.messages()) >= 150, 60,
                 "150 lines")
        scans = []
        for payload in subscriber.messages():
            self.assertTrue(payload.endswith("\n"), repr(payload))
            for line in payload[:-1].split("\n"):
                record = json.loads(line)
                self.assertEqual(record["analog"], [FIXED[2]])
                self.assertEqual(len(record["ports"]), 1)
                self.assertIsInstance(record["time_s"], float)
                scans.append(record["scan"])
        self.assertEqual(len(scans), 150)
        self.assertEqual(scans, sorted(set(scans)))
        self.assertEqual(scans[-1] + 1, 150 + skipped)

    def test_formats_a_broker_cannot_take(self):
        status, _, err = self.record(["--rate", "10", "--format", "csv",
                                      "-o", self.url("lab/csv")])
        self.assertEqual(status, 2, err)
        self.assertIn("mqtt:// sends line protocol or JSON Lines: leave out --format csv, or "
                      "give --format lp or jsonl", err)


PASSWORD = "pass word;$(x) \u00e9\u00e8"  # shell and UTF-8 characters, a space


class PasswordTest(BrokerTest):

    @classmethod
    def prepare(cls):
        cls.passwords = os.path.join(cls.folder, "passwords")
        for user, password in (("recorder", PASSWORD), ("reader", "reader-secret")):
            subprocess.run(["mosquitto_passwd", "-b"] +
                           ([] if os.path.exists(cls.passwords) else ["-c"]) +
                           [cls.passwords, user, password], check=True, timeout=30,
                           capture_output=True)
        cls.listener = ("allow_anonymous false", "password_file %s" % cls.passwords)

    def reader(self, topic):
        return self.subscribe(topic, ["-u", "reader", "-P", "reader-secret"])

    def environment(self, password):
        env = dict(os.environ)
        env["KESTROVA_MQTT_PASSWORD"] = password
        return env

    def test_the_password_from_the_environment(self):
        """The recorder logs in as --user with the password of KESTROVA_MQTT_PASSWORD; no
        command line of the run holds it, nor its output."""
        subscriber = self.reader("lab/login")
        process = subprocess.Popen(
            [SIM, "--", CLI, "record", "--analog", "0", "--rate", "100", "--duration", "2",
             "--quiet", "--user", "recorder", "-o", self.url("lab/login")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.environment(PASSWORD))
        command_lines = []
        while process.poll() is None:
            command_lines += [command for _, command in descendants(process.pid)]
            time.sleep(0.1)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        self.assertTrue(any(b"record" in command for command in command_lines))
        for text in command_lines + [out, err]:
            self.assertNotIn(PASSWORD.encode(), text)
        totals = summary(err.decode())
        self.assertEqual((totals["sent"], totals["lost"]), (totals["scans"], 0), err)
        self.wait_for_slots(subscriber, totals["scans"])

    def test_a_wrong_password_is_refused(self):
        """The broker refuses the login: one line says so and what to check, the recording
        ends with status 3, every scan it took lost, and the password is not shown."""
        wrong = "not-the-password"
        status, out, err = self.record(["--analog", "0", "--rate", "100", "--duration", "30",
                                        "--quiet", "--user", "recorder",
                                        "-o", self.url("lab/refused")],
                                       env=self.environment(wrong))
        self.assertEqual(status, 3, err)
        self.assertIn("MQTT broker at 127.0.0.1:%d refused the connection (Connection "
                      "Refused: not authorised.): check --user and KESTROVA_MQTT_PASSWORD"
                      % self.broker.port, err)
        self.assertIn("cannot write 'mqtt://", err)
        totals = summary(err)
        self.assertEqual((totals["sent"], totals["lost"]), (0, totals["scans"]), err)
        self.assertLess(totals["seconds"], 30, "the recording went on: " + err)
        self.assertNotIn(wrong, out + err)

    def test_no_login_is_refused(self):
        status, _, err = self.record(["--analog", "0", "--rate", "100", "--duration", "30",
                                      "--quiet", "-o", self.url("lab/anonymous")])
        self.assertEqual(status, 3, err)
        self.assertIn("refused the connection (Connection Refused: not authorised.): it may "
                      "want --user NAME", err)


def descendants(pid):
    """(pid, command line) of the process's children, theirs, and so on."""
    found = []
    parents = {pid}
    changed = True
    while changed:
        changed = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in parents:
                continue
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % entry, "rb") as command:
                    command_line = command.read()
            except OSError:
                continue
            if parent in parents:
                parents.add(int(entry))
                found.append((int(entry), command_line))
                changed = True
    return found


class TlsTest(BrokerTest):

    @classmethod
    def prepare(cls):
        def openssl(*arguments):
            subprocess.run(["openssl"] + list(arguments), check=True, timeout=60,
                           capture_output=True, cwd=cls.folder)

        for ca in ("ca", "stranger"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=kestrova %s" % ca)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
                "-out", "server.csr", "-subj", "/CN=broker")
        for name, names in (("server", "IP:127.0.0.1,DNS:localhost"),
                            ("elsewhere", "DNS:elsewhere.example")):
            with open(os.path.join(cls.folder, name + ".ext"), "w") as ext:
                ext.write("subjectAltName=%s\n" % names)
            openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", name + ".ext",
                    "-out", name + ".pem")
        cls.ca = os.path.join(cls.folder, "ca.pem")
        cls.stranger = os.path.join(cls.folder, "stranger.pem")
        cls.elsewhere_port = free_port()
        tls = ["cafile %s" % cls.ca, "keyfile %s/server.key" % cls.folder]
        cls.listener = (tls + ["certfile %s/server.pem" % cls.folder] +
                        ["listener %d 127.0.0.1" % cls.elsewhere_port] + tls +
                        ["certfile %s/elsewhere.pem" % cls.folder])

    def test_a_trusted_certificate_for_the_host(self):
        subscriber = self.subscribe("lab/tls", ["--cafile", self.ca])
        status, _, err = self.record(["--analog", "0,1", "--ports", "A", "--rate", "100",
                                      "--scans", "100", "--quiet", "--tls-ca", self.ca,
                                      "-o", self.url("lab/tls", "mqtts")])
        self.assertEqual(status, 0, err)
        totals = summary(err)
        self.assertEqual((totals["sent"], totals["lost"]), (100, 0), err)
        self.wait_for_slots(subscriber, 100)
        slots = sorted(set(line_slots(subscriber.messages())))
        self.assertEqual((len(slots), slots[-1] + 1), (100, 100 + totals["skipped"]))

    def test_an_untrusted_or_misnamed_certificate_is_refused(self):
        """Signed by a CA not given, by one the system does not trust, or for another host
        name, or no broker at all: nothing is sent, the reason is OpenSSL's, libmosquitto's
        or the system's, status 3."""
        cases = [
            ("a stranger's CA", ["--tls-ca", self.stranger], self.broker.port,
             "certificate verify failed"),
            ("the system's CAs", [], self.broker.port, "certificate verify failed"),
            ("another host's name", ["--tls-ca", self.ca], self.elsewhere_port,
             "host name verification failed"),
            ("no broker on the port", ["--tls-ca", self.ca], free_port(),
             "cannot send (Connection refused)"),
        ]
        for label, options, port, reason in cases:
            with self.subTest(label):
                status, _, err = self.record(["--analog", "0", "--rate", "50", "--scans", "10",
                                              "--quiet", "-o",
                                              self.url("lab/refused", "mqtts", port)] + options)
                self.assertEqual(status, 3, err)
                self.assertIn(reason, err)
                totals = summary(err)
                self.assertEqual((totals["sent"], totals["lost"]), (0, 10), err)


if __name__ == "__main__":
    unittest.main()
