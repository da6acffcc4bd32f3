"""A `kestrova panel` running under kestrova-sim, for the API and browser tests.

KESTROVA_CLI names the kestrova program and KESTROVA_SIM the simulator. The panel is started
with --port 0 and found through its first line; the simulator's request log and hot-plug
pipe live in a temporary directory.
"""

import http.client
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "harness"))
from request_log import vendor_requests  # noqa: E402

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")
WAIT_SECONDS = 20  # for what the panel or the simulator must do soon; never a measurement


def wait_for(condition, what):
    """Waits until condition() is true; fails after WAIT_SECONDS."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class Panel:
    """kestrova-sim SIM_ARGS --log LOG --control FIFO -- kestrova panel --port 0 PANEL_ARGS,
    in the environment env (None: this one)."""

    def __init__(self, sim_args=(), panel_args=(), env=None):
        self.directory = tempfile.TemporaryDirectory()
        self.log_path = os.path.join(self.directory.name, "requests.log")
        self.control_path = os.path.join(self.directory.name, "control")
        command = [SIM, *sim_args, "--log", self.log_path, "--control", self.control_path,
                   "--", CLI, "panel", "--port", "0", *panel_args]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env)
        self.first_line = self._read_first_line()
        parts = self.first_line.split(" ")
        if len(parts) != 4 or parts[0] != "Serving" or parts[2] != "token":
            self.stop()
            raise AssertionError("unexpected first line: %r" % self.first_line)
        self.url = parts[1]
        self.token = parts[3]
        self.page_url = self.url + "?token=" + self.token
        self.page_path = "/?token=" + self.token
        address = self.url[len("http://"):].rstrip("/")
        self.address, port = address.rsplit(":", 1)
        self.port = int(port)
        self.host = address

    def _read_first_line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT_SECONDS)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.endswith("\n"):
            self.process.kill()
            raise AssertionError("the panel printed no first line; stderr: %r"
                                 % self.process.stderr.read().decode())
        return line.rstrip("\n")

    def stop(self):
        """Ends the panel with SIGTERM (kestrova-sim passes it on); returns its status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stderr = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        self.directory.cleanup()
        return self.process.returncode

    # ---- HTTP

    def headers(self, method, path):
        """The headers of the answer to a request with the token header."""
        connection = http.client.HTTPConnection(self.address, self.port, timeout=WAIT_SECONDS)
        try:
            connection.request(method, path, headers={"Host": self.host,
                                                      "X-Kestrova-Token": self.token})
            response = connection.getresponse()
            response.read()
            return response.headers
        finally:
            connection.close()

    def request(self, method, path, body=None, headers=None, host=None, token=True):
        """(status, decoded JSON or text) of one request. host replaces the Host header;
        token=True sends the token header with a request to the API."""
        connection = http.client.HTTPConnection("127.0.0.1" if self.address == "0.0.0.0"
                                                else self.address, self.port,
                                                timeout=WAIT_SECONDS)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", self.host if host is None else host)
            all_headers = dict(headers or {})
            if token and path.startswith("/api/"):
                all_headers.setdefault("X-Kestrova-Token", self.token)
            data = None
            if body is not None:
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                all_headers["Content-Type"] = "application/json"
                all_headers["Content-Length"] = str(len(data))
            for name, value in all_headers.items():
                connection.putheader(name, value)
            connection.endheaders(data)
            response = connection.getresponse()
            payload = response.read().decode()
            if response.getheader("Content-Type", "").startswith("application/json"):
                payload = json.loads(payload)
            return response.status, payload
        finally:
            connection.close()

    def call(self, op, args, **options):
        return self.request("POST", "/api/call", {"op": op, "args": args}, **options)

    # ---- the simulator

    def log_lines(self):
        with open(self.log_path) as log:
            return log.read().splitlines()

    def vendor_requests(self):
        return vendor_requests(self.log_lines())

    def control(self, line):
        """Sends unplug K / plug K and waits until the log shows it has taken effect."""
        event = "event=" + line.split(" ")[0] + " "
        before = sum(1 for entry in self.log_lines() if entry.startswith(event))
        with open(self.control_path, "w") as control:
            control.write(line + "\n")
        wait_for(lambda: sum(1 for entry in self.log_lines() if entry.startswith(event))
                 > before, line)

    def wait_present(self, present):
        wait_for(lambda: self.request("GET", "/api/status")[1]["present"] == present,
                 "present=%s" % present)
