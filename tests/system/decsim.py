"""Drives decsim through its control channel.

The machine runs only inside `expect`, `run_for` and `wait_exit`, and every time limit is in simulated
seconds, so a test does the same thing on every host.

    with Simulator("build/decsim", "build/zorvik-GENERIC_USB", disks=["disk.img"]) as sim:
        sim.expect("# ")
        sim.send("echo hello\\r")
        sim.expect(re.compile(r"^hel+o$", re.M))
"""

import re
import shlex
import subprocess
import tempfile

FOREVER = 2**62

# The keys for the characters that are not a key's name.
_CHORDS = {
    **{shifted: f"shift+{key}" for shifted, key in zip('~!@#$%^&*()_+{}|:"<>?', "`1234567890-=[]\\;',./")},
    **{" ": "space", "\t": "tab", "\r": "return", "\n": "return", "\x1b": "f11", "\x7f": "delete"},
}


class SimulatorError(Exception):
    """The simulator refused its options or a command."""


class Simulator:
    def __init__(self, decsim, kernel, *, board="5000/200", disks=(), memory=None, flags=None, options=()):
        """`options` are further words for the command line, such as "--scratch" or "--stale-caches"."""
        words = [decsim, "--board", board]
        for disk in disks:
            words += ["--disk", disk]
        if memory is not None:
            words += ["--memory", memory]
        if flags is not None:
            words += ["--flags", flags]
        self.command_line = [str(word) for word in [*words, *options, kernel]]

        self.log = ""  # all console output, a character for each byte, without carriage returns
        self.raw_log = b""
        self.before = ""  # what the last `expect` passed over
        self.state = "running"  # or halted, rebooted (with --no-reboot), crashed, power-cut
        self.time = 0.0
        self._consumed = 0
        self._errors = tempfile.TemporaryFile("a+")
        self._process = subprocess.Popen(
            [*self.command_line, "--control"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._errors,
            text=True,
        )
        self._answer()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self):
        """Ends the simulator. Unlike a power cut, this leaves all writes in the disk images."""
        if self._process.returncode is None:
            self._process.communicate()

    @property
    def warnings(self):
        """What the simulator itself has printed, such as load delay hazards."""
        self._errors.seek(0)
        return self._errors.read()

    def _answer(self):
        status, _, text = self._process.stdout.readline().strip().partition(" ")
        if not status:
            self.close()
            raise SimulatorError(f"decsim ended with status {self._process.returncode}: {self.warnings}")
        if status != "ok":
            raise SimulatorError(text)
        return text

    def command(self, *words):
        """Gives any command of the control channel and returns its answer."""
        words = (int(word) if isinstance(word, bool) else word for word in words)
        print(*words, file=self._process.stdin, flush=True)
        return self._answer()

    def _numbers(self, *words):
        return {name: int(value) for name, value in (item.split("=") for item in self.command(*words).split())}

    # Running

    def _run(self, seconds, *mode):
        self.state, time, *output = self.command("run", f"{seconds:.9f}", *mode).split()
        self.time = float(time)
        output = bytes.fromhex("".join(output))
        self.raw_log += output
        self.log += output.replace(b"\r", b"").decode("latin-1")

    def run_for(self, seconds):
        """Returns what the console printed meanwhile; `expect` will still see it."""
        start = len(self.log)
        self._run(seconds)
        return self.log[start:]

    def expect(self, pattern, seconds=60):
        """Runs until the console shows the text or compiled regular expression, and returns the match.

        The search starts where the last match ended.
        """
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        deadline = self.time + seconds
        while not (match := regex.search(self.log, self._consumed)):
            if self.state != "running" or deadline - self.time < 1e-6:
                self.fail(f"{regex.pattern!r} did not appear within {seconds} s")
            self._run(deadline - self.time, "output")
        self.before = self.log[self._consumed : match.start()]
        self._consumed = match.end()
        return match

    def wait_exit(self, seconds=60):
        """Runs until the machine stops, and returns the state in which it did."""
        self._run(seconds)
        if self.state == "running":
            self.fail(f"the machine did not stop within {seconds} s")
        return self.state

    def fail(self, why):
        raise AssertionError(
            f"{why}; the machine is {self.state}\n--- console\n{self.log[-6000:]}\n--- processor\n"
            f"{self.dump()}{self.warnings}--- to repeat\n{shlex.join(self.command_line)}"
        )

    def post_mortem(self, seconds=60):
        """Stops a running kernel in its debugger and returns every thread's stack and the lock waits, for the
        report of a test that has failed; the machine is of no further use."""
        if self.state != "running":
            return ""
        deadline = self.time + seconds
        shown = []

        def debugger(command=None):
            start = len(self.log)
            self.send_break() if command is None else self.send(command + "\r")
            paged = start
            while self.state == "running" and self.time < deadline:
                if self.log.endswith("--db_more--") and len(self.log) > paged:
                    paged = len(self.log)
                    self.send(" ")
                elif self.log[start:].rstrip(" ").endswith("db>"):
                    break
                self._run(min(0.2, deadline - self.time), "output")
            shown.append(self.log[start:].replace("--db_more--", "\n"))
            return shown[-1]

        debugger()
        threads = debugger("ps/l")
        for address in dict.fromkeys(re.findall(r"^\s*\d+\s+\d+\s+\d+\s+\d+\s+\w+\s+([0-9a-f]+)\s", threads, re.M)):
            debugger(f"trace/a 0x{address}")
        debugger("show all tstiles/t")
        return "".join(shown)

    # Serial lines: "console", dc0 to dc3, or scc0a to scc1b

    def send(self, data, line="console"):
        """Types text or bytes. They arrive at the line's speed once the machine runs."""
        self.command("type", line, (data.encode("latin-1") if isinstance(data, str) else data).hex())

    def send_break(self, line="console"):
        self.command("break", line)

    def set_modem(self, line, carrier, clear_to_send=True):
        self.command("modem", line, carrier, clear_to_send)

    def output(self, line):
        """What the machine has sent on a line other than the console since the last call."""
        return bytes.fromhex(self.command("output", line))

    def line_state(self, line):
        """speed, the chip's setting for it (a DC7085's line parameters, a Z8530's time constant), dtr, rts and
        break."""
        return self._numbers("line", line)

    # The keyboard and the mouse, which "--keyboard" plugs in. The keys' names are in sim/devices/input.h.

    def key_down(self, *names):
        self.command("key-down", *names)

    def key_up(self, *names):
        self.command("key-up", *names)

    def press(self, *chords):
        """Presses and releases each, such as "left" or "control+c"."""
        for chord in chords:
            self.key_down(*chord.split("+"))
            self.key_up(*reversed(chord.split("+")))

    def type_keys(self, text):
        self.press(*(f"shift+{c.lower()}" if c.isupper() else _CHORDS.get(c, c) for c in text))

    def move_mouse(self, right=0, up=0, buttons=0):
        """`buttons` are those down afterwards: 1 left, 2 middle, 4 right."""
        self.command("mouse", right, up, buttons)

    def keyboard_state(self):
        """leds and bells."""
        return self._numbers("keyboard")

    def keyboard_log(self):
        """What the machine has sent to the keyboard since the last call."""
        return bytes.fromhex(self.command("keyboard-log"))

    # Looking inside. An address is a virtual one or the name of a kernel symbol.

    def symbol(self, name):
        return int(self.command("symbol", name))

    def read(self, address, size):
        return bytes.fromhex(self.command("read", address, size))

    def read_word(self, address):
        return int.from_bytes(self.read(address, 4), "little")

    def write(self, address, data):
        self.command("write", address, data.hex())

    def counters(self):
        """instructions, kernel_instructions, cycles, system_calls, disk0_writes and more."""
        return self._numbers("counters")

    def dump(self):
        return bytes.fromhex(self.command("dump")).decode()

    def screen_dump(self, path, screen=0):
        """Writes what a screen shows as a PNG file: the built-in one first, then the cards by slot."""
        self.command("screen-dump", path, screen)
        return path

    def start_profile(self, *marks):
        """With two addresses, counts only in the laps that run from the first to the second."""
        self.command("profile-start", *marks)

    def laps(self):
        return [int(count) for count in self.command("laps").split()]

    def stop_profile(self):
        """Instructions by kernel function, the busiest first."""
        lines = bytes.fromhex(self.command("profile-stop")).decode().splitlines()
        return {name: int(count) for count, name in (line.split(" ", 1) for line in lines)}

    # Faults

    def fail_disk(self, operation, first=0, count=FOREVER, times=FOREVER, disk=0):
        """Makes a "read" or "write" that touches these sectors fail with a medium error."""
        self.command("disk-fail", disk, operation, first, count, times)

    def heal_disk(self, disk=0):
        self.command("disk-heal", disk)

    KEEP_EVERY_SECTOR = 0xFFFFFFFF

    def cut_power(self, at_write=None, seed=0, disk=0):
        """Cuts the power now, or when the disk has taken that many more writes.

        Sectors that were not flushed from the write cache are lost: all of them, or with a seed about half;
        with KEEP_EVERY_SECTOR none.
        """
        if at_write is None:
            self.command("power-cut", seed)
            self.state = "power-cut"
        else:
            self.command("power-cut-at-write", disk, at_write, seed)

    def inject_interrupts(self, seed, spacing):
        """Adds clock interrupts at random, on average `spacing` instructions apart; 0 stops them."""
        self.command("inject-interrupts", seed, spacing)

    def memory_error(self, physical_address, corrected=False):
        self.command("memory-error", physical_address, "corrected" if corrected else "fatal")
