"""The panel under clients that hold connections open without finishing a request or without
taking their answers, or that keep every connection busy with requests for a slow board: the
page is still served while 64 (and more) such connections are open, a request that trickles in is cut off with 408 at the server's deadline for a whole
request, however steadily its bytes come, and an answer taken a little at a time is cut off
at the deadline for a whole answer. Only generous timeouts, no timing assertion."""

import http.client
import select
import socket
import threading
import time
import unittest

from panel_fixture import WAIT_SECONDS, Panel, wait_for

SLOW_CLIENTS = 64
TRICKLE_GIVE_UP = 80
TRICKLE = b"GET / HTTP/1.1\r\nX-Slow: " + b"x" * 4000
# A client's receive buffer, small so that a few answers fill what the sockets hold.
SMALL_BUFFER = 4096
SCRIPT_REQUESTS = 200  # answers of about 18 kB each: far more than the sockets hold
SLOW_READ = 1024       # bytes taken every READ_EVERY seconds
READ_EVERY = 0.1
READ_GIVE_UP = 400     # reads (40 s, 400 kB: a ninth of the answers) before giving up
BOARD_DELAY_MS = 20    # for each transfer: 128 readings queued on the board take 2.6 s


class SlowClients:
    """COUNT connections that each send one byte of a request every `every` seconds."""

    def __init__(self, panel, count, every):
        self.sockets = []
        for _ in range(count):
            connection = socket.create_connection((panel.address, panel.port), timeout=5)
            connection.sendall(TRICKLE[:1])
            self.sockets.append(connection)
        self.every = every
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _trickle(self):
        sent = 1
        while not self.stopped.wait(self.every):
            for connection in self.sockets:
                try:
                    connection.send(TRICKLE[sent:sent + 1])
                except OSError:
                    pass  # the server took its slot
            sent += 1

    def close(self):
        self.stopped.set()
        self.thread.join()
        for connection in self.sockets:
            connection.close()


def script_requests(panel, count):
    """COUNT requests for the page's script, which is served without the token."""
    return ("GET /panel.js HTTP/1.1\r\nHost: %s\r\n\r\n" % panel.host).encode() * count


def small_buffered_connection(panel):
    """A connection whose receive buffer is SMALL_BUFFER (set before connecting, so that the
    window it offers stays small)."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER)
    connection.settimeout(WAIT_SECONDS)
    connection.connect((panel.address, panel.port))
    return connection


class NonReaders:
    """COUNT connections that send request after request (pipelined) and never catch up with
    the answers: they read none (every=None), or SLOW_READ bytes of them every `every`
    seconds. Each sends until the panel takes no more of its requests, because its answers
    fill what the sockets hold, or until the panel has closed it."""

    def __init__(self, panel, count, every):
        self.sockets = [small_buffered_connection(panel) for _ in range(count)]
        self._fill(script_requests(panel, 64), len(script_requests(panel, 1)))
        self.every = every
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._read_slowly, daemon=True)
        if every is not None:
            self.thread.start()

    def _fill(self, batch, request_size):
        # All at once, so that every connection is stuck before the first is given up.
        offsets = {connection: 0 for connection in self.sockets}  # into the request sent
        for connection in self.sockets:
            connection.setblocking(False)
        deadline = time.monotonic() + WAIT_SECONDS
        while offsets:
            if time.monotonic() > deadline:
                raise AssertionError("the panel kept taking requests it cannot answer")
            for connection, offset in list(offsets.items()):
                try:
                    sent = connection.send(batch[offset:])
                    offsets[connection] = (offset + sent) % request_size
                except OSError:  # BlockingIOError: the panel stopped reading; else closed
                    del offsets[connection]

    def _read_slowly(self):
        while not self.stopped.wait(self.every):
            for connection in self.sockets:
                try:
                    connection.recv(SLOW_READ)
                except OSError:
                    pass  # nothing arrived yet, or the server closed it

    def close(self):
        self.stopped.set()
        if self.thread.is_alive():
            self.thread.join()
        for connection in self.sockets:
            connection.close()


class BoardQueue:
    """COUNT connections that each ask for two readings at once (pipelined) of a board that
    answers every transfer late: one is answered at a time, the others wait for the board,
    and a connection answered once goes straight on to its second request. So every
    connection is in the middle of answering a request, but for moments."""

    def __init__(self, panel, count):
        request = ("GET /api/analog?channels=0 HTTP/1.1\r\nHost: %s\r\nX-Kestrova-Token: %s"
                   "\r\n\r\n" % (panel.host, panel.token)).encode()
        self.sockets = [socket.create_connection((panel.address, panel.port),
                                                 timeout=WAIT_SECONDS) for _ in range(count)]
        for connection in self.sockets:
            connection.sendall(request * 2)
        # The first reading answered: by then every request has long been read.
        wait_for(lambda: panel.vendor_requests(), "the first reading")

    def close(self):
        for connection in self.sockets:
            connection.close()


class PageLoads(unittest.TestCase):
    """Loads of the page on new connections (self.panel is set by a subclass)."""

    def page(self):
        connection = http.client.HTTPConnection(self.panel.address, self.panel.port,
                                                timeout=WAIT_SECONDS)
        try:
            connection.request("GET", self.panel.page_path, headers={"Host": self.panel.host})
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def assert_page_served_while_open(self, clients):
        """The page, three times on new connections, while `clients` hold their connections;
        then closes them."""
        try:
            for _ in range(3):
                status, body = self.page()
                self.assertEqual(status, 200)
                self.assertIn("<html", body)
        finally:
            clients.close()


class SlowClientTest(PageLoads):
    def setUp(self):
        self.panel = Panel()
        self.addCleanup(self.panel.stop)

    def test_the_page_is_served_while_slow_connections_hold_every_slot(self):
        for count in (SLOW_CLIENTS, SLOW_CLIENTS + 16):
            with self.subTest(slow_clients=count):
                self.assert_page_served_while_open(SlowClients(self.panel, count, every=2))

    def test_the_page_is_served_while_clients_that_do_not_read_hold_every_slot(self):
        for count in (SLOW_CLIENTS, SLOW_CLIENTS + 16):
            for every in (None, READ_EVERY):
                with self.subTest(non_readers=count, read_every=every):
                    self.assert_page_served_while_open(NonReaders(self.panel, count, every))

    def test_an_answer_taken_slowly_is_cut_off(self):
        # Many answers asked for at once and taken SLOW_READ bytes at a time (10 kB/s, so
        # the server's sends keep making progress), until the server ends the connection;
        # it must before READ_GIVE_UP reads, long before the answers could all be taken.
        connection = small_buffered_connection(self.panel)
        self.addCleanup(connection.close)
        connection.sendall(script_requests(self.panel, SCRIPT_REQUESTS))
        taken = 0
        for _ in range(READ_GIVE_UP):
            try:
                chunk = connection.recv(SLOW_READ)
            except ConnectionResetError:
                break
            if not chunk:
                break
            taken += len(chunk)
            time.sleep(READ_EVERY)
        else:
            self.fail("an answer taken slowly was not cut off (%d bytes taken)" % taken)

    def test_a_request_that_trickles_in_is_cut_off(self):
        # One byte each half second, well inside the time allowed between two bytes, until
        # the server answers; it must before TRICKLE_GIVE_UP bytes (40 s).
        connection = socket.create_connection((self.panel.address, self.panel.port),
                                              timeout=WAIT_SECONDS)
        self.addCleanup(connection.close)
        sent = 0
        while not select.select([connection], [], [], 0.5)[0]:
            self.assertLess(sent, TRICKLE_GIVE_UP, "no answer to a request trickling in")
            connection.sendall(TRICKLE[sent:sent + 1])
            sent += 1
        answer = b""
        while chunk := connection.recv(4096):
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer)


class SlowBoardTest(PageLoads):
    """The same panel on a board that answers every transfer BOARD_DELAY_MS late."""

    def setUp(self):
        self.panel = Panel(sim_args=["--delay", str(BOARD_DELAY_MS)])
        self.addCleanup(self.panel.stop)

    def test_the_page_is_served_while_every_slot_waits_for_the_board(self):
        self.assert_page_served_while_open(BoardQueue(self.panel, SLOW_CLIENTS))


if __name__ == "__main__":
    unittest.main()
