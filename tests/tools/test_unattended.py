"""`kestrova record` run unattended, under kestrova-sim (KESTROVA_CLI and KESTROVA_SIM name the
programs; KESTROVA_NOTIFY is ON when the build sends notifications to systemd).

What systemd would hear: the test listens on its own NOTIFY_SOCKET, a datagram socket in a
scratch folder, and reads what the recorder sends while its output (a FIFO that the test
reads) flows and while it is blocked. What Prometheus would scrape: /metrics on loopback,
parsed by Debian's prometheus_client, its counts held against the summary line at the end.
"""

import fcntl
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")
NOTIFY_BUILT = os.environ.get("KESTROVA_NOTIFY", "ON") == "ON"

SUMMARY = re.compile(r"^recorded (\d+) scans in [\d.]+ s at [\d.]+ Hz \(asked [\d.]+ Hz\): "
                     r"(\d+) skipped, (\d+) dropped, (\d+) gaps$", re.M)
STATUS = re.compile(r"^STATUS=recording: (\d+) scans, (\d+) skipped, (\d+) dropped, (\d+) gaps$",
                    re.M)
METRICS_LINE = re.compile(r"^kestrova: record: metrics on http://127\.0\.0\.1:(\d+)/metrics$", re.M)

WATCHDOG_USEC = 400000  # the recorder then tells at most every 100 ms
SPACING = WATCHDOG_USEC / 4 / 1e6
PIPE_SIZE = 4096  # the FIFO's buffer, made small so that a paused reader blocks it at once
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def wait_for(condition, what, deadline=20.0):
    """Waits until condition() is true, checking every 20 ms, at most `deadline` seconds."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def summary(err):
    match = SUMMARY.search(err)
    if match is None:
        raise AssertionError("no summary line in %r" % err)
    return dict(zip(("scans", "skipped", "dropped", "gaps"), map(int, match.groups())))


class Lines:
    """A stream read on a thread of its own, kept whole, so that a test can wait for a line
    while the program still runs."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in iter(stream.readline, b""):
            with self.lock:
                self.text += line.decode(errors="replace")

    def get(self):
        with self.lock:
            return self.text


class Recorder:
    """`kestrova record` under kestrova-sim in a scratch folder, its stderr read as it comes,
    its pid known for signals."""

    def __init__(self, test, arguments, sim=(), environment=None):
        test.assertTrue(os.path.isfile(CLI), "set KESTROVA_CLI to the kestrova program")
        test.assertTrue(os.path.isfile(SIM), "set KESTROVA_SIM to kestrova-sim")
        self.test = test
        self.folder = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.folder)
        self.control = self.path("control")
        self.log = self.path("requests.log")
        pid_file = self.path("pid")
        command = 'echo $$ >"%s"; exec "$@"' % pid_file
        self.process = subprocess.Popen(
            [SIM, "--control", self.control, "--log", self.log] + list(sim) +
            ["--", "sh", "-c", command, "sh", CLI, "record"] + list(arguments),
            cwd=self.folder, env=dict(os.environ, **(environment or {})),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        test.addCleanup(self.kill)
        self.stderr = Lines(self.process.stderr)
        wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0,
                 "the recorder's pid")
        with open(pid_file) as text:
            self.pid = int(text.read())

    def path(self, name):
        return os.path.join(self.folder, name)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Ends the recording as Ctrl-C does; returns its exit status and stderr."""
        os.kill(self.pid, signal.SIGINT)
        return self.finish()

    def finish(self):
        status = self.process.wait(timeout=60)
        self.stderr.thread.join(timeout=10)
        return status, self.stderr.get()

    def kill(self):
        if self.alive():
            self.process.kill()
            self.process.wait()
        self.stderr.thread.join(timeout=10)
        self.process.stderr.close()

    def send_control(self, line):
        with open(self.control, "w") as pipe:
            pipe.write(line + "\n")

    def logged(self, text):
        if not os.path.exists(self.log):
            return False
        with open(self.log) as log:
            return text in log.read()


class NotifySocket:
    """The datagram socket that systemd would listen on, in a scratch folder, read on a
    thread of its own as systemd reads it: at once."""

    def __init__(self, test):
        folder = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, folder)
        self.path = os.path.join(folder, "notify")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.lock = threading.Lock()
        self.arrived = []  # (time received, text)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def _read(self):
        while not self.done.is_set():
            if select.select([self.socket], [], [], 0.05)[0]:
                text = self.socket.recv(4096).decode()
                with self.lock:
                    self.arrived.append((time.monotonic(), text))

    def close(self):
        self.done.set()
        self.thread.join()
        self.socket.close()

    @property
    def messages(self):
        with self.lock:
            return list(self.arrived)

    def receive(self, seconds):
        """What arrives within the next `seconds`."""
        before = len(self.messages)
        time.sleep(seconds)
        return self.messages[before:]

    def wait_for(self, condition, what, deadline=20.0):
        """The first message from now on for which condition(text) is true."""
        seen = len(self.messages)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            messages = self.messages
            for _, text in messages[seen:]:
                if condition(text):
                    return text
            seen = len(messages)
            time.sleep(0.02)
        raise AssertionError("no notification " + what + " in " + repr(self.messages[-5:]))


def pings(messages):
    """The watchdog pings among the messages, but the last one, STOPPING=1, with which a
    ping not yet sent may have been merged."""
    return [(at, text) for at, text in messages
            if "WATCHDOG=1" in text.split("\n") and "STOPPING=1" not in text.split("\n")]


def status_scans(text):
    match = STATUS.search(text)
    if match is None:
        raise AssertionError("no STATUS= with the counts in %r" % text)
    return int(match.group(1))


class FifoReader:
    """Reads the recorder's output from a FIFO while `flowing` is set, so that clearing it
    blocks the recorder's writes once the FIFO's small buffer is full."""

    def __init__(self, test, path):
        os.mkfifo(path)
        # Read and write: the recorder's open finds a reader at once, and the buffer can be
        # made small before anything is written.
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        test.addCleanup(os.close, self.fd)
        fcntl.fcntl(self.fd, F_SETPIPE_SZ, PIPE_SIZE)
        self.flowing = threading.Event()
        self.flowing.set()
        self.done = threading.Event()
        self.bytes = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def _read(self):
        while not self.done.is_set():
            if not self.flowing.wait(0.05):
                continue
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    self.bytes += len(os.read(self.fd, 65536))
                except BlockingIOError:
                    pass

    def waiting(self):
        """Bytes in the FIFO's buffer, written and not read."""
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))[0]

    def close(self):
        self.flowing.set()
        self.done.set()
        self.thread.join()


@unittest.skipUnless(NOTIFY_BUILT, "this kestrova is built without libsystemd")
class NotifyTest(unittest.TestCase):
    def start(self, arguments, sim=()):
        self.notify = NotifySocket(self)
        return Recorder(self, arguments, sim=sim, environment={
            "NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": str(WATCHDOG_USEC)})

    def wait_for_stopping(self):
        """The last message, sent before the recorder ended, may still be on its way."""
        wait_for(lambda: any("STOPPING=1" in text.split("\n") for _, text in
                             self.notify.messages), "STOPPING=1")

    def assert_stopping_with(self, err):
        """The last message is STOPPING=1 with the summary line as its status."""
        last = self.notify.messages[-1][1].split("\n")
        self.assertIn("STOPPING=1", last)
        self.assertEqual(last[-1], "STATUS=" + SUMMARY.search(err).group(0))

    def test_ready_once_pings_while_written_none_while_the_output_is_blocked(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        fifo_path = os.path.join(folder, "run.csv")
        fifo = FifoReader(self, fifo_path)
        recorder = self.start(["--analog", "0", "--rate", "500", "--format", "csv",
                               "-o", fifo_path])

        # READY=1 comes with the first message, once the first scans are written.
        wait_for(lambda: self.notify.messages, "a first notification")
        first = self.notify.messages[0][1]
        self.assertEqual(first.split("\n")[0], "READY=1", first)
        self.assertGreaterEqual(status_scans(first), 1)

        # While the output flows, a ping after blocks written, each one with more scans,
        # at most one per spacing however many blocks a second are written.
        start = len(self.notify.messages)
        wait_for(lambda: len(pings(self.notify.messages[start:])) >= 10,
                 "ten pings while the output flows")
        flowing = pings(self.notify.messages[start:])
        scans = [status_scans(text) for _, text in flowing]
        self.assertEqual(scans, sorted(set(scans)), "a ping without new scans written")
        elapsed = flowing[-1][0] - flowing[0][0]
        self.assertLessEqual(len(flowing), (elapsed + 0.5) / SPACING + 1,
                             "more than one ping per %g s" % SPACING)

        # The reader stops: once the FIFO is full, the recorder's write waits, and so do
        # its pings, while the recorder lives on: what systemd's watchdog is there for.
        fifo.flowing.clear()
        held = [-1]

        def blocked():
            time.sleep(0.5)  # the recorder writes 10 kB a second, when it can
            now = fifo.waiting()
            unchanged = now == held[0] and now > 0
            held[0] = now
            return unchanged
        wait_for(blocked, "the output to block", deadline=30)
        quiet = self.notify.receive(2.0)
        self.assertEqual(pings(quiet), [], "pings while the output is blocked")
        self.assertTrue(recorder.alive())
        blocked_scans = max(status_scans(text) for _, text in pings(self.notify.messages))

        # The reader goes on: so do the pings.
        fifo.flowing.set()
        self.notify.wait_for(lambda text: "WATCHDOG=1" in text and
                             status_scans(text) > blocked_scans, "after the output flows again")

        # Stopped, it says so, with the summary line as its status.
        status, err = recorder.stop()
        self.assertEqual(status, 0, err)
        self.wait_for_stopping()
        self.assert_stopping_with(err)
        texts = [text for _, text in self.notify.messages]
        self.assertEqual(sum(text.split("\n").count("READY=1") for text in texts), 1)
        last_ping = pings(self.notify.messages)[-1][1]
        self.assertLessEqual(status_scans(last_ping), summary(err)["scans"])

    def test_a_board_that_answers_nothing_is_never_ready(self):
        # The board answers none of the scan's requests (6, read analog): no scan is written,
        # so no READY=1 and no ping; the recorder ends with status 4 after 3 s, for systemd
        # to start it again.
        recorder = self.start(["--analog", "0", "--rate", "50", "-o", "run.csv"],
                              sim=["--no-answer-request", "6"])
        status, err = recorder.finish()
        self.assertEqual(status, 4, err)
        self.wait_for_stopping()
        texts = [text for _, text in self.notify.messages]
        self.assertEqual([text for text in texts if "READY=1" in text or "WATCHDOG=1" in text],
                         [])
        self.assert_stopping_with(err)


    def test_a_service_manager_that_does_not_listen_holds_nothing_up(self):
        # The socket is there but never read: once its queue is full, a send would wait for
        # good. A message a millisecond (WATCHDOG_USEC 4 ms) fills it within the recording.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        deaf = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(deaf.close)
        deaf.bind(os.path.join(folder, "notify"))
        recorder = Recorder(self, ["--analog", "0", "--rate", "500", "--scans", "1000",
                                   "-o", "run.csv"],
                            environment={"NOTIFY_SOCKET": os.path.join(folder, "notify"),
                                         "WATCHDOG_USEC": "4000"})
        status, err = recorder.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(summary(err)["scans"], 1000)
        self.assertGreater(len(deaf.recv(4096)), 0)  # it was told, as far as it took


@unittest.skipIf(NOTIFY_BUILT, "this kestrova is built with libsystemd")
class NoNotifyTest(unittest.TestCase):
    def test_a_build_without_libsystemd_says_it_tells_nothing(self):
        notify = NotifySocket(self)
        recorder = Recorder(self, ["--analog", "0", "--rate", "100", "--scans", "20",
                                   "-o", "run.csv"], environment={"NOTIFY_SOCKET": notify.path})
        status, err = recorder.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("kestrova: record: warning: NOTIFY_SOCKET is set, but this kestrova was "
                      "built without libsystemd and tells systemd nothing\n", err)
        self.assertEqual(notify.messages, [])


def scrape(port, path="/metrics"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


FAMILIES = {  # name: type, as /metrics declares them
    "kestrova_record_scans": "counter",
    "kestrova_record_skipped_slots": "counter",
    "kestrova_record_dropped_scans": "counter",
    "kestrova_record_gaps": "counter",
    "kestrova_record_lateness_p99_seconds": "gauge",
    "kestrova_record_last_block_age_seconds": "gauge",
    "kestrova_record_output_queued_scans": "gauge",
    "kestrova_record_output_lost_scans": "counter",
}


# The families of a /metrics text as Debian's prometheus_client parses them: name, type, help
# and samples. python3-prometheus-client is for Debian's python3, which may not be this one.
PARSER = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
print(json.dumps([[family.name, family.type, family.documentation,
                   [[sample.name, sample.labels, sample.value] for sample in family.samples]]
                  for family in text_string_to_metric_families(sys.stdin.read())]))
"""


def metric_families(text):
    for python in (sys.executable, "/usr/bin/python3"):
        result = subprocess.run([python, "-c", PARSER], input=text, capture_output=True,
                                text=True, timeout=60)
        if result.returncode == 0:
            return json.loads(result.stdout)
        if "No module named 'prometheus_client'" not in result.stderr:
            raise AssertionError("prometheus_client refused the text: " + result.stderr)
    raise AssertionError("no python3 with prometheus_client (python3-prometheus-client)")


def parsed_metrics(test, text):
    """The samples of a /metrics text by name, after checking that each family has its help
    and type. Counters' samples are named NAME_total."""
    families = metric_families(text)
    test.assertEqual({name: kind for name, kind, _, _ in families}, FAMILIES)
    samples = {}
    for name, _, documentation, family_samples in families:
        test.assertTrue(documentation, name + " has no HELP")
        test.assertEqual(len(family_samples), 1, name)
        sample_name, labels, value = family_samples[0]
        test.assertEqual(labels, {})
        samples[sample_name] = value
    return samples


class MetricsTest(unittest.TestCase):
    def metrics_port(self, recorder):
        wait_for(lambda: METRICS_LINE.search(recorder.stderr.get()) or not recorder.alive(),
                 "the metrics line")
        match = METRICS_LINE.search(recorder.stderr.get())
        self.assertIsNotNone(match, recorder.stderr.get())
        self.assertTrue(recorder.stderr.get().startswith(match.group(0)))  # the first line
        return int(match.group(1))

    def test_metrics_parse_and_hold_the_summarys_counts(self):
        started = time.monotonic()
        recorder = Recorder(self, ["--analog", "0,1", "--ports", "A", "--rate", "200",
                                   "--reconnect", "--metrics", "0", "-o", "run.csv"])
        port = self.metrics_port(recorder)

        status, content_type, text = scrape(port)
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        first = parsed_metrics(self, text)
        self.assertLessEqual(first["kestrova_record_last_block_age_seconds"],
                             time.monotonic() - started)

        wait_for(lambda: parsed_metrics(self, scrape(port)[2])["kestrova_record_scans_total"] >=
                 first["kestrova_record_scans_total"] + 50, "50 more scans written")
        self.assertEqual(scrape(port, "/")[0], 404)
        self.assertEqual(scrape(port, "/metrics/")[0], 404)

        # The board leaves: no more scans are written, and the last block grows old.
        recorder.send_control("unplug 1")
        wait_for(lambda: recorder.logged("event=unplug"), "the unplug")
        unplugged = time.monotonic()
        wait_for(lambda: parsed_metrics(self, scrape(port)[2])[
            "kestrova_record_last_block_age_seconds"] >= 1.0, "the last block to be 1 s old")
        last = parsed_metrics(self, scrape(port)[2])
        self.assertLessEqual(last["kestrova_record_last_block_age_seconds"],
                             time.monotonic() - started)
        self.assertGreaterEqual(time.monotonic() - unplugged,
                                last["kestrova_record_last_block_age_seconds"] - 0.5)

        # Scraped just before the stop, the counts are the summary's: no scan was written
        # since, and only the slots that ran without the board were skipped.
        status, err = recorder.stop()
        self.assertEqual(status, 0, err)
        counts = summary(err)
        self.assertEqual(last["kestrova_record_scans_total"], counts["scans"])
        self.assertEqual(last["kestrova_record_dropped_scans_total"], counts["dropped"])
        self.assertEqual(last["kestrova_record_gaps_total"], counts["gaps"])
        self.assertLessEqual(last["kestrova_record_skipped_slots_total"], counts["skipped"])
        self.assertGreater(last["kestrova_record_skipped_slots_total"],
                           first["kestrova_record_skipped_slots_total"])
        for name, value in first.items():
            if name.endswith("_total"):
                self.assertLessEqual(value, last[name], name)
        self.assertEqual(last["kestrova_record_output_queued_scans"], 0)
        self.assertEqual(last["kestrova_record_output_lost_scans_total"], 0)
        self.assertGreaterEqual(last["kestrova_record_lateness_p99_seconds"], 0)

    def test_a_port_in_use_ends_the_recording_before_the_board(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        recorder = Recorder(self, ["--rate", "10", "--metrics", str(port), "-o", "run.csv"])
        status, err = recorder.finish()
        self.assertEqual(status, 3, err)
        self.assertEqual(err, "kestrova: record: --metrics: cannot listen on 127.0.0.1:%d: "
                              "Address already in use\n" % port)
        self.assertFalse(recorder.logged("bRequest"), "the board was touched")
        self.assertFalse(os.path.exists(recorder.path("run.csv")))


if __name__ == "__main__":
    sys.exit(unittest.main())
