"""The simulator as a person uses it: bad arguments, the terminal, and GDB."""

import os
import re
import socket
import subprocess
import termios
import time

import pexpect
import pytest

import bare
from machine import BUILD, tool

DECSIM = str(BUILD / "decsim")

# Echoes the console through the firmware, until it reads a full stop.
ECHO = f"""
again:  li $t9, 0xbfc00060; jalr $t9; nop
got:    move $s0, $v0
        la $a0, pattern; li $t9, 0xbfc00088; jalr $t9; move $a1, $s0
        li $t0, '.'; bne $s0, $t0, again; nop
        {bare.HALT}
        .data
pattern: .asciz "<%c>"
"""


@pytest.fixture
def echo(tmp_path):
    return bare.assemble(tmp_path / "echo", ECHO)


def test_refusals_take_one_line(tmp_path, echo):
    (tmp_path / "cut").write_bytes(echo.read_bytes()[:100])
    (tmp_path / "odd").write_bytes(bytes(1000))
    (tmp_path / "disk").write_bytes(bytes(4096))
    cases = [
        ([], "kernel"),
        (["missing"], "missing: No such file"),
        ([DECSIM], "not a little-endian 32-bit MIPS executable"),
        (["cut"], "not a complete ELF file"),
        ([bare.assemble(tmp_path / "user", ECHO, address=0x400000)], "does not fit in memory"),
        (["--board", "9000", echo], "unknown board 9000"),
        (["--board", "3100", "--memory", "32", echo], "at most 24 MB"),
        (["--memory", "lots", echo], "--memory"),
        (["--disk", "odd", echo], "not a disk image"),
        (["--disk", "disk", "--disk", "disk", echo], "in use"),
        (["--quirk", "odd", echo], "unknown firmware quirk"),
        (["--trace", "trace", "--control", echo], "--control excludes --trace"),
        (["--trace", "folder/trace", echo], "folder/trace: cannot be written"),
        (["--board", "5100", "--keyboard", "lk401", echo], "the 5100 has no keyboard"),
        (["--board", "5000/200", "--monochrome", echo], "--monochrome is the 3100's screen"),
    ]
    for arguments, complaint in cases:
        done = subprocess.run([DECSIM, *arguments], cwd=tmp_path, capture_output=True, text=True, input="")
        assert done.returncode == 1 and done.stderr.count("\n") == 1 and complaint in done.stderr, arguments


def test_checkimage_without_an_image_prints_its_usage():
    done = subprocess.run([str(BUILD / "checkimage")], capture_output=True, text=True)
    assert done.returncode == 2 and "Usage: checkimage" in done.stderr


@pytest.mark.parametrize("text, output, status", [("ab.\n", "<a><b><.>", 0), ("a\n", "<a><\r>", 3)])
def test_input_from_a_pipe(echo, text, output, status):
    done = subprocess.run([DECSIM, echo], input=text.encode(), capture_output=True)
    assert (done.stdout.decode(), done.returncode) == (output, status)
    assert (b"last jumps" in done.stderr) == (status != 0)


@pytest.mark.parametrize("ending", ["halt", "escape", "signal"])
def test_the_terminal_is_restored(echo, ending):
    shell = pexpect.spawn("sh", ["-c", f"{DECSIM} {echo}; echo status $?; read line"], timeout=30)
    shell.expect_exact("Ctrl-] then q quits")
    assert shell.waitnoecho()
    shell.send("\x03\x1d\x1d")
    shell.expect_exact("<\x03><\x1d>")
    if ending == "signal":
        tool("sh", "-c", f"kill $(cat /proc/{shell.pid}/task/{shell.pid}/children)")
    else:
        shell.send("." if ending == "halt" else "\x1dq")
    shell.expect_exact("status 0")
    assert termios.tcgetattr(shell.child_fd)[3] & termios.ICANON
    shell.close()


@pytest.mark.parametrize("board", ["5000/200", "5000/260"])
def test_gdb(echo, board):
    with subprocess.Popen(
        [DECSIM, "--board", board, "--gdb", "0", echo], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as sim:
        port = re.search(rb":(\d+)$", sim.stderr.readline().strip())[1].decode()
        sim.stdin.write(b"xy")
        sim.stdin.close()
        script = [f"target remote :{port}", "break *got", "continue", "print/c $v0", "set {char}&pattern = '['"]
        script += ["stepi", "print/c $s0", "continue", "set $v0 = '.'", "continue"]
        said = tool("gdb-multiarch", "-nx", "-batch", echo, *(f"-ex={line}" for line in script)).decode()
        assert "$1 = 120 'x'" in said and "$2 = 120 'x'" in said and "exited normally" in said
        assert sim.stdout.read() == b"[x>[.>"


def test_the_escape_keys_work_under_gdb(echo):
    """At a terminal the keys reach the machine and Ctrl-] q quits while the debugger lets it run."""
    shell = pexpect.spawn(DECSIM, ["--gdb", "0", str(echo)], timeout=30)
    port = int(shell.expect([re.compile(rb":(\d+)\r?\n")]) == 0 and shell.match[1])
    debugger = socket.create_connection(("127.0.0.1", port))
    debugger.sendall(b"$c#63")
    shell.send("a")
    shell.expect_exact("<a>")
    shell.send("\x1dq")
    answer = b""
    while b"W00" not in answer and (chunk := debugger.recv(64)):
        answer += chunk
    assert b"$W00#b7" in answer
    shell.expect(pexpect.EOF)
    debugger.close()


def test_trace(tmp_path, echo):
    trace = tmp_path / "trace"
    done = subprocess.run([DECSIM, "--trace", trace, "--counters", echo], input=b"a.", capture_output=True)
    assert done.returncode == 0 and done.stdout == b"<a><.>"
    lines = trace.read_text().splitlines()
    executed = int(re.search(rb"(\d+) instructions", done.stderr)[1])
    assert len(lines) == executed
    assert sum(line.split()[1] == "got+0x0" for line in lines) == 2
    assert re.fullmatch(r"[0-9a-f]{8} got\+0x0 [0-9a-f]{8}", next(line for line in lines if " got+" in line))


def test_the_escape_keys_reach_the_machine(lab):
    """Ctrl-] then d shows the processor's state; then b sends a BREAK, which enters the kernel's debugger."""
    kernel, disk = str(BUILD / "zorvik-GENERIC_USB"), str(lab.copy(BUILD / "root.img"))
    terminal = pexpect.spawn(DECSIM, ["--scratch", "--disk", disk, kernel], timeout=60, encoding="latin-1")
    terminal.expect_exact("\n# ")
    terminal.send("\x1dd")
    # An address with no symbol before it is printed bare, so the line may end right after it.
    terminal.expect(r"last jumps:.*\n  pc [0-9a-f]{8}\s")
    terminal.send("\x1db")
    while terminal.expect_exact(["--db_more--", "db> "]) == 0:
        terminal.send("q")
    terminal.send("continue\r")
    terminal.send("echo back\r")
    terminal.expect(r"\nback\r+\n# ")
    terminal.send("\x1dq")
    terminal.expect(pexpect.EOF)
    terminal.close()
    assert terminal.exitstatus == 0


def test_a_screen_needs_a_display(echo):
    headless = {name: value for name, value in os.environ.items() if "DISPLAY" not in name and name != "SDL_VIDEODRIVER"}
    done = subprocess.run([DECSIM, "--screen", echo], env=headless, capture_output=True, text=True, input="")
    assert done.returncode == 1 and "decsim: no window: there is no display to show it on\n" in done.stderr


@pytest.mark.parametrize("gdb, network", [(False, []), (True, []), (False, ["--net", "builtin=slirp"])],
                         ids=["alone", "under gdb", "on the host's network"])
def test_the_clock_keeps_the_hosts_time_at_a_terminal(lab, gdb, network):
    """The guest's clock starts at the host's time and keeps pace with it: alone, where the boot's waits are
    skipped, under GDB, which paces the whole boot, and on the host's network, which holds the machine to real
    time from the start."""
    # The clock chip keeps no year: the kernel takes the first year that does not put the time well before the
    # file system's. The test image's files carry the first second of 2026, which in its last two days names
    # the year before; a root made now names this one.
    kernel, disk = str(BUILD / "zorvik-GENERIC_USB"), str(lab.root_disk(None, "--time", str(int(time.time()))))
    terminal = pexpect.spawn(DECSIM, ["--scratch", *(["--gdb", "0"] if gdb else []), *network, "--disk", disk, kernel],
                             timeout=60, encoding="latin-1")
    if gdb:
        terminal.expect(r":(\d+)\r?\n")
        debugger = socket.create_connection(("127.0.0.1", int(terminal.match[1])))
        debugger.sendall(b"$c#63")
    terminal.expect_exact("\n# ")

    def offset():
        terminal.send("date -u +%s\r")
        terminal.expect(r"\n(\d+)\r*\n")
        return int(terminal.match[1]) - time.time()

    first = offset()
    time.sleep(3)
    second = offset()
    assert abs(second - first) < 1.5, (first, second)
    # The guest prints whole seconds, so it looks up to a second behind.
    assert -2 < first < 1, first
    terminal.send("\x1dq")
    terminal.expect(pexpect.EOF)
    terminal.close()
    if gdb:
        debugger.close()
