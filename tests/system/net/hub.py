"""Members of decsim-hub written in Python, so that scripted peers share a wire with simulated machines.

A member joins a segment with its station address, then lives in rounds: the hub grants it time up to some
`until` with the frames that arrive by then, and it answers with the frames it sent meanwhile and when it
will next do something of its own accord (None: only when a frame comes). Times are simulated nanoseconds.

    hub = Hub(tmp_path / "hub", members=2)
    peer = Peer(hub.path, "lan", "02:00:00:00:00:01", respond=lambda time, frame: [])
    peer.send_at(1_000_000, bytes(60))
    peer.start()  # a thread that plays its rounds until the hub ends
"""

import os
import socket
import struct
import subprocess
import threading
import time as wall

HELLO, WELCOME, REFUSED, GRANT, REACHED, BYE, COMMAND, ANSWER = range(1, 9)
NEVER = 2**64 - 1
LATENCY = 50_000
GRANT_LINK_UP = 0x01  # in a grant's flags

_HEADER = struct.Struct("<II")
_FRAME = struct.Struct("<QIB")

HERE = os.path.dirname(os.path.abspath(__file__))
HUB_PROGRAM = os.path.join(HERE, "..", "..", "..", "build", "decsim-hub")


class HubError(Exception):
    """The hub refused a member, or went away."""


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


class Hub:
    """A decsim-hub process on a socket in a folder of the test's."""

    def __init__(self, path, members, pcaps=None, taps=None):
        self.path = str(path)
        words = [HUB_PROGRAM, self.path, "--members", str(members)]
        for segment, file in (pcaps or {}).items():
            words += ["--pcap", f"{segment}={file}"]
        for segment, name in (taps or {}).items():
            words += ["--tap", f"{segment}={name}"]
        self.errors = open(self.path + ".log", "w+")
        self.process = subprocess.Popen(words, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                        text=True)
        for _ in range(500):
            if os.path.exists(self.path):
                return
            wall.sleep(0.01)
        raise HubError("decsim-hub did not start: " + self.log())

    def log(self):
        self.errors.seek(0)
        return self.errors.read()

    def wait(self, seconds=60):
        return self.process.wait(seconds)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Member:
    """One port of the hub, played by hand: wait_grant(), then reach()."""

    def __init__(self, path, segment, mac):
        self.mac = mac
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(str(path))
        self._send(HELLO, mac_bytes(mac) + segment.encode())
        kind, body = self._receive()
        if kind != WELCOME:
            self.socket.close()
            raise HubError(body.decode(errors="replace") or "refused")
        self.until = 0
        self.link = True

    def _send(self, kind, body=b""):
        self.socket.sendall(_HEADER.pack(kind, len(body)) + body)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            part = self.socket.recv(count - len(data))
            if not part:
                raise HubError("the hub has gone away")
            data += part
        return data

    def _receive(self):
        kind, length = _HEADER.unpack(self._exactly(_HEADER.size))
        return kind, self._exactly(length)

    def wait_grant(self):
        """The next stretch of time: (until, [(arrival, frame, damaged)])."""
        kind, body = self._receive()
        if kind != GRANT:
            raise HubError(f"expected a grant, got message {kind}")
        self.until, link = struct.unpack_from("<QB", body)
        self.link = bool(link & GRANT_LINK_UP)
        frames, offset = [], 9
        while offset < len(body):
            arrival, length, damaged = _FRAME.unpack_from(body, offset)
            offset += _FRAME.size
            frames.append((arrival, body[offset : offset + length], bool(damaged)))
            offset += length
        return self.until, frames

    def command(self, text):
        """One of the hub's commands, such as "impair 08:00:2b:00:00:07 loss=1"; given before reach()."""
        self._send(COMMAND, text.encode())
        kind, body = self._receive()
        if kind != ANSWER:
            raise HubError(f"expected an answer, got message {kind}")
        return body.decode()

    def reach(self, sent=(), next_event=None):
        """`sent` holds (time, frame) pairs within the stretch just granted."""
        body = struct.pack("<QQ", self.until, NEVER if next_event is None else next_event)
        for when, frame in sent:
            body += _FRAME.pack(when, len(frame), 0) + bytes(frame)
        self._send(REACHED, body)

    def close(self):
        try:
            self._send(BYE)
        except OSError:
            pass
        self.socket.close()


class Peer(Member):
    """A member that plays its rounds in a thread: it sends what is scheduled, answers each frame that
    arrives with what `respond(arrival, frame)` returns, and keeps everything it received."""

    def __init__(self, path, segment, mac, respond=None):
        super().__init__(path, segment, mac)
        self.respond = respond or (lambda arrival, frame: [])
        self.received = []  # (arrival, frame, damaged)
        self.grants = []
        self.commands = []  # (time, text), each given in the first round that reaches its time
        self.answers = []
        self._scheduled = []
        self._lock = threading.Lock()
        self._thread = None
        self.error = None

    def send_at(self, when, frame):
        self.send_all([(when, frame)])

    def send_all(self, timed_frames):
        """Schedules many (time, frame) pairs at once."""
        with self._lock:
            self._scheduled += [(when, bytes(frame)) for when, frame in timed_frames]
            self._scheduled.sort(key=lambda item: item[0])

    def command_at(self, when, text):
        with self._lock:
            self.commands.append((when, text))

    def start(self):
        self._thread = threading.Thread(target=self._play, daemon=True)
        self._thread.start()
        return self

    def join(self, seconds=120):
        self._thread.join(seconds)
        if self.error:
            raise self.error

    def _play(self):
        try:
            start = 0
            while True:
                until, frames = self.wait_grant()
                self.grants.append(until)
                sent = []
                with self._lock:
                    due = [c for c in self.commands if c[0] <= until]
                    self.commands = [c for c in self.commands if c[0] > until]
                for _, text in due:
                    self.answers.append(self.command(text))
                for arrival, frame, damaged in frames:
                    self.received.append((arrival, frame, damaged))
                    if not damaged:
                        sent += [(arrival, reply) for reply in self.respond(arrival, frame)]
                with self._lock:
                    while self._scheduled and self._scheduled[0][0] <= until:
                        when, frame = self._scheduled.pop(0)
                        sent.append((max(when, start), frame))
                    upcoming = self._scheduled[0][0] if self._scheduled else None
                    if self.commands:
                        first = min(c[0] for c in self.commands)
                        upcoming = first if upcoming is None else min(upcoming, first)
                self.reach(sorted(sent, key=lambda item: item[0]), upcoming)
                start = until
        except HubError:
            pass
        except Exception as error:  # shown by join()
            self.error = error
        finally:
            self.socket.close()


def keep_running(machine, event):
    """Lets the other machines on the hub go on while this one has nothing to do."""
    while not event.is_set():
        machine.run_for(0.2)


def run_side_by_side(hub, errors, *parts):
    """Runs each machine's part of a test in a thread of its own, then closes the hub. A part that fails puts
    its exception in `errors` and lets the others go on; the first is raised here."""
    threads = [threading.Thread(target=part) for part in parts]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        hub.close()
    if errors:
        raise errors[0]


def run_then_close(hub, machine, *commands):
    """Runs the commands on the guest in turn and closes the hub, whether they all ran or not; what each
    printed. A command is its text, or a tuple of Machine.run's arguments: text, seconds and status."""
    try:
        return [machine.run(*command) if isinstance(command, tuple) else machine.run(command)
                for command in commands]
    finally:
        hub.close()


def guest_with_scripted_peer(lab, tmp_path, guest_mac, peer_mac, respond):
    """A guest and a scripted peer that answers with respond(), alone on a hub whose traffic goes to lan.pcap.
    Returns the hub (the caller closes it), the capture's path and the booted machine."""
    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": pcap})
    Peer(hub.path, "lan", peer_mac, respond=respond).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={guest_mac}"])
    return hub, pcap, machine
