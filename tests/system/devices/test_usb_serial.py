"""USB serial ports: a CDC ACM modem's port as a terminal, with the modem model's serial line at the other
end, and the class requests on the wire."""

import re

from devices.test_usb import usb_boot
from machine import pattern

CS7_FROM_CS8, PARENB = 0x100, 0x1000
SET_LINE_CODING = "21200000000007 00".replace(" ", "")


def start_port(machine, node, steps):
    machine.start(f"/tests/tty/port {node} {steps}")


def test_modem_attaches_and_carries_binary_data(lab):
    machine = usb_boot(lab, "r:acm")
    log = machine.log
    assert "umodem0 at uhub0 port 1 configuration 1 interface 0\n" in log
    assert "umodem0: data interface 1, has CM over data, has break\n" in log
    assert "ucom0 at umodem0 portno 0\n" in log
    start_port(machine, "/dev/ttyU0", "speed 19200 read 65536 write 65536")
    machine.expect("[read]")
    machine.send(pattern(65536, 1), "acm0")
    machine.expect("[write]", seconds=300)
    assert "error" not in machine.finish(seconds=300)
    assert machine.output("acm0") == pattern(65536, 1)
    assert machine.line_state("acm0")["speed"] == 19200


def test_line_coding_and_modem_lines(lab):
    machine = usb_boot(lab, "r:acm")
    machine.command("usb-log", "r")
    start_port(machine, "/dev/ttyU0", f"speed 19200 cflag {CS7_FROM_CS8 | PARENB} speed 19200 break 1 sleep 500")
    machine.expect("[sleep]")
    state = machine.line_state("acm0")
    assert state["dtr"] == 1 and state["rts"] == 1 and state["break"] == 1
    machine.finish()
    log = machine.command("usb-log", "r")
    # 19200 7E1 goes out once, though it was asked for twice.
    codings = re.findall(r"\d+:setup:0:2120000000000700 \d+:out:0:(\w+)", log)
    assert codings.count("004b0000000207") == 1, log
    # At the close HUPCL drops DTR.
    assert machine.line_state("acm0")["dtr"] == 0


def test_carrier_loss_hangs_up(lab):
    machine = usb_boot(lab, "r:acm")
    machine.set_modem("acm0", carrier=True, clear_to_send=True)
    start_port(machine, "/dev/ttyU0", "session 0 print 10")
    machine.expect("[print] ")
    machine.set_modem("acm0", carrier=False, clear_to_send=True)
    assert machine.finish() == "[hangup]\n"  # and then the end of the file


def test_unplug_under_a_blocked_read(lab):
    machine = usb_boot(lab, "r:acm")
    start_port(machine, "/dev/ttyU0", "print 10")
    machine.expect("[print] ")
    machine.run_for(0.5)
    machine.command("usb-unplug", "r")
    machine.finish(status=None)
    log = machine.log
    assert re.search(r"ucom0: detached\n|ucom0 detached\n", log), log[-2000:]
    machine.command("usb-plug", "r", "acm", "")
    machine.run_for(3)
    assert machine.log.count("ucom0 at umodem0 portno 0\n") == 2
    machine.run("echo hi >/dev/ttyU0")
    assert machine.output("acm0") == b"hi\r\n"
    assert "panic" not in machine.log and "didn't detach" not in machine.log


def test_a_shell_on_the_port(lab):
    machine = usb_boot(lab, "r:acm")
    machine.run("sh -i </dev/ttyU0 >/dev/ttyU0 2>&1 &")
    machine.run_for(1)
    machine.output("acm0")
    machine.send(b"echo ab\x7fc\r", "acm0")
    machine.run_for(1)
    assert b"ac\r\n" in machine.output("acm0")
