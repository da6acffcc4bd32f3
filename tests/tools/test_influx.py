"""`kestrova record` and a real InfluxDB 1.x (KESTROVA_CLI, KESTROVA_SIM and KESTROVA_INFLUXD
name the programs).

Each test class starts its own influxd on loopback, on free ports, with its data in a
temporary folder, never the system's service: the line protocol written to standard output
(as Telegraf's inputs.execd reads it) goes to /write unchanged and comes back from a query;
four simulated boards record into one database, every scan a point; the server stopped for
5 s in the middle of a recording loses nothing; a queue that overflows and a database that
does not exist lose points, and say so.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from server_process import ServerProcess
import urllib.error
import urllib.parse
import urllib.request

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")
INFLUXD = os.environ.get("KESTROVA_INFLUXD", "influxd")

SUMMARY = re.compile(r"^recorded (\d+) scans in ([\d.]+) s at ([\d.]+) Hz \(asked ([\d.]+) Hz\): "
                     r"(\d+) skipped, (\d+) dropped, (\d+) gaps"
                     r"(?:; sent (\d+) points, queued (\d+), lost (\d+))?$", re.M)

# The board model's fixed readings: channel c reads 0x10 + 0x20 c.
FIXED = [0x10 + 0x20 * c for c in range(8)]


def summary(err):
    match = SUMMARY.search(err)
    if match is None:
        raise AssertionError("no summary line in %r" % err)
    values = [None if v is None else float(v) if "." in v else int(v) for v in match.groups()]
    return dict(zip(["scans", "seconds", "rate", "asked", "skipped", "dropped", "gaps", "sent",
                     "queued", "lost"], values))


def assert_all_sent_after_waiting(test, err):
    """The summary of a recording whose server was away for a while: every scan sent and none
    lost, hundreds of points queued meanwhile, and the recorder said when it could not send
    and when it could again. Returns the summary's counts."""
    totals = summary(err)
    test.assertEqual((totals["sent"], totals["lost"]), (totals["scans"], 0), err)
    test.assertGreater(totals["queued"], 250, "the points did not wait: " + err)
    test.assertIn("cannot send", err)
    test.assertRegex(err, r"takes points again after [\d.]+ s")
    return totals


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class InfluxServer(ServerProcess):
    """influxd with its own configuration, data and log in a scratch folder, on loopback."""

    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.config = os.path.join(folder, "influxdb.conf")
        self.log_path = os.path.join(folder, "influxd.log")
        data = os.path.join(folder, "data")
        with open(self.config, "w") as config:
            config.write('reporting-disabled = true\n'
                         'bind-address = "127.0.0.1:%d"\n'
                         '[meta]\n  dir = "%s/meta"\n'
                         '[data]\n  dir = "%s/data"\n  wal-dir = "%s/wal"\n'
                         '  query-log-enabled = false\n'
                         '[monitor]\n  store-enabled = false\n'
                         '[http]\n  bind-address = "127.0.0.1:%d"\n'
                         % (free_port(), data, data, data, self.port))
        self.process = None

    def start(self):
        log = open(self.log_path, "a")
        self.process = subprocess.Popen([INFLUXD, "-config", self.config], stdout=log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise AssertionError("influxd ended: %s" % self.log())
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/ping" % self.port, timeout=2):
                    return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.1)
        raise AssertionError("influxd did not answer /ping: %s" % self.log())


    def url(self, database):
        return "influx://127.0.0.1:%d/%s" % (self.port, database)

    def query(self, statement, database=None):
        fields = {"q": statement, "epoch": "ns"}
        if database is not None:
            fields["db"] = database
        request = urllib.request.Request("http://127.0.0.1:%d/query" % self.port,
                                         urllib.parse.urlencode(fields).encode())
        with urllib.request.urlopen(request, timeout=30) as answer:
            result = json.load(answer)["results"][0]
        if "error" in result:
            raise AssertionError("%s: %s" % (statement, result["error"]))
        return result.get("series", [])

    def write(self, database, body):
        request = urllib.request.Request(
            "http://127.0.0.1:%d/write?db=%s&precision=ns" % (self.port, database), body)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def counts(self, database):
        """The points of each board, by its serial tag."""
        rows = self.query('SELECT COUNT("slot") FROM "kestrova" GROUP BY "serial"', database)
        return {series["tags"]["serial"]: series["values"][0][1] for series in rows}

    def write_statuses(self):
        """The HTTP status of every /write in the server's access log."""
        return [int(status) for status in
                re.findall(r'"POST /write[^"]*" (\d{3}) ', self.log())]


def rows_of(series):
    """A query's rows as dictionaries of column to value."""
    return [dict(zip(part["columns"], row)) for part in series for row in part["values"]]


class ServerTest(unittest.TestCase):
    """A test class with one influxd for all its tests."""

    @classmethod
    def setUpClass(cls):
        for name, path in (("KESTROVA_CLI", CLI), ("KESTROVA_SIM", SIM)):
            if not os.path.isfile(path):
                raise AssertionError("set %s to its program" % name)
        cls.folder = tempfile.mkdtemp()
        cls.server = InfluxServer(cls.folder)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def create(self, database):
        self.server.query('CREATE DATABASE "%s"' % database)

    def record(self, arguments, sim=()):
        """`kestrova record ARGUMENTS` under kestrova-sim: status, stdout, stderr."""
        result = subprocess.run([SIM] + list(sim) + ["--", CLI, "record"] + arguments,
                                capture_output=True, timeout=120)
        return result.returncode, result.stdout, result.stderr.decode()

    def assert_no_refusal(self):
        log = self.server.log()
        self.assertNotIn("unable to parse", log)
        self.assertNotIn("partial write", log)
        statuses = self.server.write_statuses()
        self.assertTrue(statuses, "no /write in the server's log")
        self.assertEqual(set(statuses), {204}, "a /write was not taken")


class LineProtocolTest(ServerTest):

    def test_standard_output_goes_to_write_unchanged(self):
        """The lines as Telegraf's execd would read them: POSTed as they are, and a query
        gives back every scan with its slot, values, tags and a time within the run."""
        serial = "lab A=1,\\"  # a space, '=', ',' and a backslash: all escaped
        self.create("lines")
        before = time.time_ns()
        status, out, err = self.record(
            ["--serial", serial, "--analog", "0,1", "--ports", "A", "--rate", "100",
             "--duration", "1", "--format", "lp", "--quiet"],
            sim=["--serial", serial, "--analog", "0=sine:1:0:255", "--input", "A=counter:50"])
        after = time.time_ns()
        self.assertEqual(status, 0, err)
        scans = summary(err)["scans"]
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), scans)
        self.assertEqual(self.server.write("lines", out), (204, ""))
        rows = rows_of(self.server.query("SELECT * FROM kestrova ORDER BY time", "lines"))
        self.assertEqual(len(rows), scans)
        slots = [row["slot"] for row in rows]
        self.assertEqual(slots, sorted(set(slots)))
        previous = -1
        for row, line in zip(rows, lines):
            fields = dict(part.split("=") for part in line.split(" ")[-2].split(","))
            self.assertEqual(row["serial"], "lab A=1,\\x5c")  # the backslash as \x5c
            self.assertRegex(row["location"], r"^\d{3}/\d{3}$")
            self.assertEqual(row["a1"], FIXED[1])
            self.assertEqual(row["a0"], int(fields["a0"].rstrip("i")))
            self.assertEqual(row["port_a"], int(fields["port_a"].rstrip("i")))
            self.assertEqual(row["slot"], int(fields["slot"].rstrip("i")))
            self.assertIs(row["late"], fields["late"] == "true")
            # A busy machine may skip a slot: the scan after it, and only it, says so.
            self.assertIs(row["gap"], fields["gap"] == "true")
            self.assertIs(row["gap"], row["slot"] != previous + 1)
            previous = row["slot"]
            self.assertEqual(row["time"], int(line.split(" ")[-1]))
            self.assertTrue(before <= row["time"] <= after,
                            "%d outside the run, %d to %d" % (row["time"], before, after))
        self.assertGreater(len({row["a0"] for row in rows}), 10, "the sine did not move")
        # Slot k is due k / rate after slot 0: the times follow the slots.
        spent = (rows[-1]["time"] - rows[0]["time"]) / 1e9
        # (within 50 ms: a loaded machine may start a scan late)
        self.assertAlmostEqual(spent, (rows[-1]["slot"] - rows[0]["slot"]) / 100, delta=0.05)
        self.assert_no_refusal()

    def test_scaled_values_are_floats(self):
        self.create("volts")
        status, out, err = self.record(["--analog", "0,1", "--vref", "5", "--rate", "50",
                                        "--scans", "20", "--format", "lp", "--quiet"])
        self.assertEqual(status, 0, err)
        self.assertEqual(self.server.write("volts", out), (204, ""))
        rows = rows_of(self.server.query("SELECT a0, a1 FROM kestrova", "volts"))
        self.assertEqual(len(rows), 20)
        for row in rows:
            self.assertAlmostEqual(row["a0"], FIXED[0] * 5 / 256)
            self.assertAlmostEqual(row["a1"], FIXED[1] * 5 / 256)
        keys = self.server.query("SHOW FIELD KEYS FROM kestrova", "volts")[0]["values"]
        self.assertEqual(dict(keys)["a0"], "float")


class LabTest(ServerTest):

    def test_four_boards_into_one_database(self):
        """Four recorders at 100 Hz for 20 s side by side, one per simulated board: every
        scan that each summary counts is a point of its board, none refused."""
        self.create("lab")
        serials = ["KD-000%d" % k for k in range(1, 5)]
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        script = " ".join(
            '"$0" record --serial %s --analog 0-3 --ports A --rate 100 --duration 20 --quiet '
            '-o %s 2>"%s/%s.err" &' % (serial, self.server.url("lab"), folder, serial)
            for serial in serials) + " wait"
        result = subprocess.run([SIM, "--boards", "4", "--", "sh", "-c", script, CLI],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        counts = self.server.counts("lab")
        for serial in serials:
            with open(os.path.join(folder, serial + ".err")) as text:
                err = text.read()
            totals = summary(err)
            self.assertGreater(totals["scans"], 1000, err)  # a loaded machine may skip some
            self.assertEqual((totals["sent"], totals["lost"]), (totals["scans"], 0), err)
            self.assertEqual(counts.get(serial), totals["scans"], serial)
        self.assertEqual(set(counts), set(serials))
        self.assert_no_refusal()


class AwayTest(ServerTest):

    def test_server_stopped_for_five_seconds(self):
        """The server stops 3 s into a 14 s recording and is back 5 s later: the points
        waited in the queue, and the database holds every scan."""
        self.create("restart")
        process = subprocess.Popen(
            [SIM, "--", CLI, "record", "--analog", "0-3", "--rate", "100", "--duration", "14",
             "--quiet", "-o", self.server.url("restart")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            time.sleep(3)
            self.server.stop()
            time.sleep(5)
            self.server.start()
            _, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
        err = err.decode()
        self.assertEqual(process.returncode, 0, err)
        totals = assert_all_sent_after_waiting(self, err)
        self.assertEqual(self.server.counts("restart"), {"KD-0001": totals["scans"]})

    def test_a_full_queue_loses_and_counts(self):
        """No server at all and a queue of 30 points: the first 30 wait, the rest are lost
        at once, the 30 at the end after 5 s of tries; status 3."""
        status, _, err = self.record(["--analog", "0", "--rate", "50", "--scans", "100",
                                      "--queue", "30", "-o",
                                      "influx://127.0.0.1:%d/none" % free_port()])
        self.assertEqual(status, 3, err)
        totals = summary(err)
        self.assertEqual(totals["scans"], 100)
        self.assertEqual((totals["sent"], totals["queued"], totals["lost"]), (0, 30, 100), err)
        self.assertIn("the queue of 30 points", err)
        self.assertIn("did not take the last 30 points within 5 s", err)

    def test_a_refused_batch_is_lost_not_retried(self):
        """A database that does not exist: 404, said once, every point lost, status 3."""
        status, _, err = self.record(["--analog", "0", "--rate", "50", "--scans", "60",
                                      "-o", self.server.url("missing")])
        self.assertEqual(status, 3, err)
        totals = summary(err)
        self.assertEqual((totals["sent"], totals["lost"]), (0, 60), err)
        self.assertEqual(len(re.findall(r"refused \d+ points \(HTTP 404: .*database not found",
                                        err)), 1, err)


if __name__ == "__main__":
    unittest.main()
