"""A simulated DECstation running Zorvik, and its disks. See docs/testing.md."""

import itertools
import re
import shutil
import subprocess
from pathlib import Path

from decsim import Simulator

# The end of a typed command's echo, into which lines the kernel prints meanwhile may come.
KERNEL_LINE = r"\[ *\d+\.\d+\] [^\n]*"
TYPED_END = re.compile(
    rf"@(?:{KERNEL_LINE}\n)*\$(?:{KERNEL_LINE}\n)*\?(?:{KERNEL_LINE}\n)*@(?:{KERNEL_LINE})?\n"
)
# The kernel's notice that a shell was killed for want of memory, then init's next shell at its prompt: the
# shell that ran the command is gone, and its status will never come.
SHELL_KILLED = rf"\(sh\), uid \d+ killed: [^\n]*\n(?:{KERNEL_LINE}\n)*# "
# The status a command's echo prints when it ends, which a kernel line may come into as well; or the debugger.
STATUS_END = re.compile(rf"@(\d+)@(?:{KERNEL_LINE})?\n|^db> |--db_more--|(?P<killed>{SHELL_KILLED})", re.M)

# The shell's answer to a ^C that ended its foreground job: the rest of the line given up, the status echo with
# it, and the prompt again; or the debugger, or the shell killed.
INTERRUPTED = re.compile(rf"\^C.*?^# |^db> |--db_more--|(?P<killed>{SHELL_KILLED})", re.M | re.S)

# What sh's line editor holds (MAX_LINE in user/sh/shell.h): it refuses a longer line, whose end then never comes.
SHELL_LINE = 8192

SOURCE = Path(__file__).resolve().parents[2]
BUILD = SOURCE / "build"
TEST_TREE = BUILD / "target/trees/test"  # what build/test.img holds

BOARDS = ["3100", "5100", "5000/200", "5000/125", "5000/150", "5000/240", "5000/260", "5000/25", "5000/50"]
BOTH_PROCESSORS = ["5000/200", "5000/260"]


def tool(*command, check=True, **options):
    """Runs a host program and returns its output."""
    done = subprocess.run([str(word) for word in command], capture_output=True, timeout=120, **options)
    assert not check or done.returncode == 0, f"{command}: {(done.stdout + done.stderr).decode('latin-1')}"
    return done.stdout


def pattern(size, seed, offset=0):
    """The bytes of fill_pattern() in tests/guest/check.h."""
    start = offset + (seed << 20) + seed
    return bytes((i * 0x9E3779B1 & 0xFFFFFFFF) >> 24 for i in range(start, start + size))


class Disk:
    """An image file. It stands for its path wherever one is wanted."""

    def __init__(self, path):
        self.path = Path(path)

    def __str__(self):
        return str(self.path)

    def __fspath__(self):
        return str(self.path)

    def check(self, *options):
        """Fails unless checkimage is content."""
        return tool(BUILD / "checkimage", *options, self).decode()

    def files(self):
        """Inode numbers by path, as The Sleuth Kit sees them."""
        listing = tool("fls", "-f", "ufs", "-u", "-r", "-p", self).decode("latin-1")
        return {"/" + name: int(inode) for inode, name in re.findall(r"^\S+ (\d+):\t(.*)$", listing, re.M)}

    def read(self, path):
        """A file's bytes, as The Sleuth Kit sees them."""
        return tool("icat", "-f", "ufs", self, self.files()[path])


class Machine(Simulator):
    def __init__(self, kernel, disks, **options):
        """`kernel` names an image of the build, or is the path of one."""
        image = kernel if isinstance(kernel, Path) else BUILD / f"zorvik-{kernel}"
        super().__init__(BUILD / "decsim", image, disks=disks, **options)
        self.disks = disks
        self.status = None  # of the last shell command

    def await_shell(self, seconds=60):
        self.expect(re.compile(r"^# ", re.M), seconds)
        return self

    def start(self, command):
        """Types a shell command. `finish` waits for it."""
        separator = " " if command.rstrip().endswith("&") else "; "  # "&;" is a syntax error
        typed = f"{command}{separator}echo @$?@"
        longest = max(len(line.encode()) for line in re.split(r"[\r\n]", typed))
        if longest > SHELL_LINE:
            raise AssertionError(f"a command line of {longest} bytes, more than the shell's {SHELL_LINE}: {typed[:60]}...")
        self.send(f"{typed}\r")
        self.expect(TYPED_END)

    def finish(self, seconds=120, status=0):
        """Returns what the command printed since the last match. With status None any exit status will do."""
        match = self.expect(STATUS_END, seconds)
        if match["killed"]:
            self.fail("the shell running the command was killed")
        if not match[1]:
            self.fail("the kernel entered its debugger")
        self.status, output = int(match[1]), self.before
        self.expect("# ")
        if status is not None and self.status != status:
            self.fail(f"the command's exit status is {self.status}, not {status}")
        return output

    def interrupt(self, seconds=120):
        """Ends the foreground job of the command `start` typed with ^C, which gives up the rest of its line, and
        returns what the command printed. $? is then the job's, 130."""
        self.send("\x03")
        match = self.expect(INTERRUPTED, seconds)
        if match["killed"] or re.search(SHELL_KILLED, match[0]):  # the prompt may be init's next shell's
            self.fail("the shell running the command was killed")
        if not match[0].startswith("^C"):
            self.fail("the kernel entered its debugger")
        self.status = None
        return self.before

    def run(self, command, seconds=120, status=0):
        """Runs a shell command and returns its output."""
        self.start(command)
        return self.finish(seconds, status)

    def guest(self, program, *arguments, seconds=300):
        """Runs tests/guest/<program>.cpp; the arguments may name its tests."""
        return self.run(" ".join([f"/tests/{program}", *map(str, arguments)]), seconds)

    def sysctl(self, name):
        value = self.run(f"sysctl {name}").partition(" = ")[2].rstrip("\n")
        return int(value, 0) if re.fullmatch(r"-?[1-9]\d*|0|0x[0-9a-f]+", value) else value

    def halt(self):
        """Shuts down in order; the disk images can be read afterwards."""
        self.send("halt\r")
        if self.wait_exit() != "halted":
            self.fail("the machine did not halt")
        self.close()


class Lab:
    """Makes disks and machines that last as long as one test."""

    def __init__(self, folder):
        self.folder = folder
        self._made = itertools.count(1)  # threads of one test may make disks at once
        self._machines = []

    def _new_path(self, suffix):
        return self.folder / f"{next(self._made)}{suffix}"

    def disk(self, files=None, *options, size=16, tree=None):
        """A new file system. `files` maps paths to text or bytes, to (those, mode), or to None for "absent".

        The options go to mkimage; `tree` is a folder to start from.
        """
        root = self._new_path(".tree")
        shutil.copytree(tree, root, symlinks=True) if tree else root.mkdir()
        for name, content in (files or {}).items():
            path = root / name.lstrip("/")
            if content is None:
                path.unlink()
                continue
            content, mode = content if isinstance(content, tuple) else (content, 0o644)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content.encode() if isinstance(content, str) else content)
            path.chmod(mode)

        disk = Disk(self._new_path(".img"))
        tool(BUILD / "mkimage", disk, "--from", root, *(["--size", size] if size else []), *options)
        shutil.rmtree(root)
        return disk

    def root_disk(self, files=None, *options, size=128, root_options=None):
        """The user space and all guest tests, changed as for `disk`. `root_options` is such as "rw,log"."""
        if root_options:
            files = {**(files or {}), "/etc/root-options": root_options}
        if files or options or size != 128:
            return self.disk(files, *options, size=size, tree=TEST_TREE)
        return self.copy(BUILD / "test.img")

    def blank_disk(self, size):
        """So many bytes of zeros, with no label."""
        disk = Disk(self._new_path(".img"))
        with open(disk, "wb") as image:
            image.truncate(size)
        return disk

    def copy(self, image):
        disk = Disk(self._new_path(".img"))
        tool("cp", "--sparse=always", image, disk)
        return disk

    def power_on(self, *disks, kernel="GENERIC_USB", **options):
        """A machine that has not run yet. The options are those of Simulator; `disks=[]` means no disk."""
        disks = options.pop("disks", list(disks) or None)
        machine = Machine(kernel, [self.root_disk()] if disks is None else disks, **options)
        self._machines.append(machine)
        return machine

    def boot(self, *disks, **options):
        """The same, at the shell's prompt. Without a disk it gets a fresh root_disk()."""
        return self.power_on(*disks, **options).await_shell()

    def machines(self):
        return list(self._machines)

    def close(self):
        for machine in self._machines:
            machine.close()
        shutil.rmtree(self.folder)
