"""A server the tests start themselves on loopback (influxd, mosquitto): its process and its
log. A subclass sets `process` when it starts it and `log_path` to where it writes its log."""

import subprocess


class ServerProcess:
    process = None
    log_path = ""

    def stop(self):
        """Ends the server (SIGTERM lets it save what it keeps), killed after 30 s."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def log(self):
        with open(self.log_path, errors="replace") as text:
            return text.read()
