"""The serial drivers, with the simulator at the other end of the line."""

import re

import pytest

from machine import pattern

IGNBRK, IGNPAR, PARMRK, INPCK, IXON = 0x1, 0x4, 0x8, 0x10, 0x200
CRTSCTSFLOW = 0x10000
EINVAL = 22

# A port that is not the console: its board, its node and the simulator's name for its line.
DC7085 = ("5000/200", "/dev/tty02", "dc2")
Z8530 = ("5000/240", "/dev/ttyB0", "scc0b")
on_both_chips = pytest.mark.parametrize("board, node, line", [DC7085, Z8530], ids=["dc7085", "z8530"])


def start_port(machine, node, steps):
    machine.start(f"/tests/tty/port {node} {steps}")


@pytest.mark.parametrize("board", ["3100", "5100", "5000/200", "5000/25", "5000/240"])
def test_console_keys(lab, board):
    machine = lab.boot(board=board)
    assert machine.run("echo abx\x7fc  xyz\x17d") == "abc d\n"  # erase and word erase
    machine.run("sleep 1000 & echo")
    machine.send("sleep 999\r")
    machine.run_for(1)
    machine.send("\x14")
    machine.expect(re.compile(r"load: \d+\.\d\d  cmd: sleep \d+ \[\w+\] \d+\.\d\du \d+\.\d\ds \d+% [1-9]\d*k\n"))
    machine.send("\x1a")
    machine.expect("# ")
    machine.send("cat\r")
    machine.run_for(1)
    machine.send("\x03")
    machine.expect("# ")
    machine.run("cat & sleep 1")  # a read from the background
    states = re.findall(r"^(?: +\d+){4} (\w+) .* (sleep|cat)$", machine.run("ps"), re.M)
    assert sorted(states) == [("sleep", "sleep"), ("stop", "cat"), ("stop", "sleep")]

    machine.send_break()
    while machine.expect(re.compile("db> |--db_more--"))[0] != "db> ":
        machine.send("q")
    machine.send("\x15c\r")
    machine.run_for(1)
    machine.send("\x15")
    assert machine.run("echo back") == "back\n"


@on_both_chips
def test_data_and_flow_control(lab, board, node, line):
    machine = lab.boot(board=board, options=["--true-serial-speed"])
    start_port(machine, node, f"speed 19200 read 5000 iflag {IXON} write 5000")
    machine.expect("[read]")
    machine.send(pattern(5000, 1), line)
    machine.expect("[write]")
    machine.run_for(0.3)
    machine.send(b"\x13", line)
    machine.run_for(1.1)  # under load, the DC7085 is read only once a second
    sent = machine.output(line)
    machine.run_for(2)
    assert 0 < len(sent) < 5000 and machine.output(line) == b""
    machine.send(b"\x11", line)
    assert "error" not in machine.finish()
    assert sent + machine.output(line) == pattern(5000, 1)


@on_both_chips
def test_raw_binary_data_both_ways(lab, board, node, line):
    machine = lab.boot(board=board, options=["--true-serial-speed"])  # with no flow control a flood is lost
    start_port(machine, node, "speed 19200 read 65536 write 65536")
    machine.expect("[speed] \n[read]")
    machine.send(pattern(65536, 1), line)
    machine.expect("[write]", seconds=300)
    assert "error" not in machine.finish(seconds=300)
    assert machine.output(line) == pattern(65536, 1)


@on_both_chips
def test_modem_line_changes_keep_what_arrives(lab, board, node, line):
    machine = lab.boot(board=board, options=["--true-serial-speed"])
    start_port(machine, node, "speed 19200 toggle 1000 read 1000")
    machine.expect("[toggle]")
    machine.send(pattern(1000, 1), line)
    assert "error" not in machine.finish()


CS7_FROM_CS8, PARENB = 0x100, 0x1000


@pytest.mark.parametrize(
    "board, node, line, steps, setting",
    [(*DC7085, f"speed 19200 cflag {CS7_FROM_CS8 | PARENB}", 0x1F52), (*Z8530, "speed 38400 speed 110", 4)],
    ids=["dc7085", "z8530"],
)
def test_the_chip_is_told_the_format(lab, board, node, line, steps, setting):
    machine = lab.boot(board=board)
    start_port(machine, node, f"{steps} sleep 1000")
    machine.expect("[sleep]")
    assert machine.line_state(line)["setting"] == setting
    assert "error" not in machine.finish().replace(f"[speed] error {EINVAL}", "")


@on_both_chips
def test_speeds_and_modem_lines(lab, board, node, line):
    machine = lab.boot(board=board)
    # An input speed of 0 is the output speed.
    start_port(machine, node, "speed 12345 speed 50 ospeed 300 modem 0 break 1 sleep 1000")
    machine.expect(f"[speed] error {EINVAL}\n[speed] \n[ospeed] \n[modem] ")
    assert int(machine.expect(re.compile(r"(\w+)\n"))[1], 16) & 0x8042 == 0x42  # DTR and carrier
    machine.expect("[sleep]")
    assert machine.line_state(line).items() >= {"speed": 300, "dtr": 1, "break": 1}.items()
    machine.finish()
    assert machine.line_state(line).items() >= {"dtr": 0, "break": 0}.items()


@on_both_chips
def test_damaged_characters(lab, board, node, line):
    machine = lab.boot(board=board)
    for flags, expected in [(PARMRK | INPCK, "ff0041ff0042ffff"), (INPCK, "0000ff"), (IGNPAR | INPCK, "ff"), (0, "4100ff")]:
        start_port(machine, node, f"iflag {flags} print {len(expected) // 2}")
        machine.expect("[print] ")
        machine.command("type-damaged", line, 0x41, "parity")
        machine.command("type-damaged", line, 0x42, "framing")
        machine.send(b"\xff", line)
        assert machine.finish() == expected + "\n"


@on_both_chips
def test_a_break_reaches_the_discipline_as_a_break(lab, board, node, line):
    machine = lab.boot(board=board)
    for flags, expected in [(PARMRK, "ff0000ff"), (IGNBRK, "ff"), (0, "00ff")]:
        start_port(machine, node, f"iflag {flags} print {len(expected) // 2}")
        machine.expect("[print] ")
        machine.send_break(line)
        machine.run_for(0.5)
        machine.send(b"\xff", line)
        assert machine.finish() == expected + "\n"


def test_carrier_and_hardware_flow_control(lab):
    board, node, line = Z8530
    machine = lab.boot(board=board)
    machine.set_modem(line, carrier=False, clear_to_send=False)
    start_port(machine, node, f"session 0 cflag {CRTSCTSFLOW} write 300 sleep 2000 read 900 print 1")
    assert machine.run_for(2) == ""  # the open waits
    machine.set_modem(line, carrier=True, clear_to_send=False)
    machine.expect("[write]")
    machine.run_for(1)
    assert machine.output(line) == b""
    machine.set_modem(line, carrier=True, clear_to_send=True)
    machine.expect("[sleep]")
    assert machine.output(line) == pattern(300, 1) and machine.line_state(line)["rts"]

    machine.send(pattern(900, 1), line)
    machine.run_for(1.5)
    assert not machine.line_state(line)["rts"]
    machine.expect("[print] ")
    assert machine.line_state(line)["rts"]
    machine.set_modem(line, carrier=False)
    assert machine.finish() == "[hangup]\n"  # and then the end of the file
