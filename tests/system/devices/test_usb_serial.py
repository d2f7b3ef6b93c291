"""USB serial ports: a CDC ACM modem's port as a terminal, with the modem model's serial line at the other
end, and the class requests on the wire."""

import json
import re

from devices.test_usb import config, kernel_test, script, tshark, usb_boot
from machine import pattern

CS7_FROM_CS8, PARENB, CLOCAL, CRTSCTS = 0x100, 0x1000, 0x8000, 0x10000
IXON = 0x200
SET_LINE_CODING = "21200000000007 00".replace(" ", "")
CLEAR_HALT = "02010000"  # CLEAR_FEATURE(ENDPOINT_HALT), then the endpoint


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


def held_back_close(lab):
    # The modem holds the port's output back with XOFF; the program queues a block and closes without
    # waiting for the line.
    machine = usb_boot(lab, "r:acm")
    start_port(machine, "/dev/ttyU0", f"iflag {IXON} sleep 500 queue 200")
    machine.expect("[iflag] ")
    machine.send(b"\x13", "acm0")
    machine.expect("[queue] ")
    machine.run_for(1)
    return machine


def test_output_left_at_the_close_goes_out(lab):
    # The close waits for the line, and after XON the whole block goes out.
    machine = held_back_close(lab)
    assert machine.output("acm0") == b""
    machine.send(b"\x11", "acm0")
    assert "error" not in machine.finish()
    assert machine.output("acm0") == pattern(200, 1)


def test_unplug_ends_a_close_waiting_for_the_line(lab):
    machine = held_back_close(lab)
    unplugged = machine.time
    machine.command("usb-unplug", "r")
    machine.finish(status=None)
    # The close gives up on the line at once, not when its wait for the output runs out.
    assert machine.time - unplugged < 2
    machine.run_for(0.5)
    assert re.search(r"ucom0: detached\n|ucom0 detached\n", machine.log), machine.log[-2000:]
    assert "panic" not in machine.log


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


TIOCM_DTR, TIOCM_RTS = 0x2, 0x4


def test_modem_line_requests(lab):
    machine = usb_boot(lab, "r:acm")
    machine.set_modem("acm0", carrier=True, clear_to_send=True)
    start_port(machine, "/dev/ttyU0",
               f"bic {TIOCM_DTR | TIOCM_RTS} bis {TIOCM_RTS} sleep 300 dtr 1 sleep 300 modem 0")
    machine.expect("[sleep] ")
    # RTS alone: DTR stays down.
    assert (machine.line_state("acm0")["dtr"], machine.line_state("acm0")["rts"]) == (0, 1)
    machine.expect("[sleep] ")
    assert machine.line_state("acm0")["dtr"] == 1
    # TIOCSDTR drives the line but leaves the shadow that TIOCMGET reports.
    assert int(machine.finish().split()[-1], 16) & (TIOCM_DTR | TIOCM_RTS) == TIOCM_RTS


def test_reopen_after_hang_up_waits_a_second(lab):
    machine = usb_boot(lab, "r:acm")
    machine.set_modem("acm0", carrier=True, clear_to_send=True)
    machine.run("/tests/tty/port /dev/ttyU0 modem 0")

    def open_time():
        started = machine.time
        machine.run("/tests/tty/port /dev/ttyU0 modem 0")
        return machine.time - started

    # Right after the close with HUPCL: the second runs from the close, which comes a moment before the
    # next command starts.
    assert open_time() >= 0.95
    machine.run_for(2)
    assert open_time() < 0.9


def test_stopped_reader_loses_nothing(lab):
    # With hardware flow control the port stops reading from the modem while the terminal is full.
    machine = usb_boot(lab, "r:acm")
    start_port(machine, "/dev/ttyU0", f"speed 19200 cflag {CRTSCTS} sleep 5000 read 16384")
    machine.expect("[sleep] ")
    machine.send(pattern(16384, 1), "acm0")
    assert "error" not in machine.finish(seconds=300)


def test_a_stalled_data_pipe_has_its_halt_cleared_and_loses_nothing(lab):
    # The modem's data endpoints: bulk-in 1, bulk-out 2. A stall leaves the endpoint halted until the host
    # clears it, once, with nothing on the pipe meanwhile. The write's stall comes in the middle of a
    # transfer, whose first packets the modem has taken.
    machine = usb_boot(lab, "r:acm")
    machine.command("usb-log", "r")
    machine.command("usb-fault", "r", 2, "out", "stall", 1, "after", 14)
    start_port(machine, "/dev/ttyU0", "speed 19200 write 3000")
    assert "error" not in machine.finish(seconds=60)
    assert machine.output("acm0") == pattern(3000, 1)

    start_port(machine, "/dev/ttyU0", "speed 19200 read 3000")
    machine.expect("[read]")
    machine.command("usb-fault", "r", 1, "in", "stall", 1)
    machine.send(pattern(3000, 1), "acm0")
    assert "error" not in machine.finish(seconds=60)
    setups = re.findall(r":setup:0:([0-9a-f]{16})", machine.command("usb-log", "r"))
    assert [s for s in setups if s.startswith(CLEAR_HALT)] == [CLEAR_HALT + "02000000", CLEAR_HALT + "81000000"]


def test_two_functions_give_two_ports(lab):
    machine = usb_boot(lab, "r:acm:functions=2")
    assert "ucom0 at umodem0 portno 0\n" in machine.log and "ucom1 at umodem1 portno 1\n" in machine.log, \
        machine.log[-2000:]
    machine.set_modem("acm1", carrier=True, clear_to_send=True)
    machine.run("echo one >/dev/ttyU1")
    assert machine.output("acm1") == b"one\r\n" and machine.output("acm0") == b""


def test_carrier_loss_hangs_up(lab):
    machine = usb_boot(lab, "r:acm")
    machine.set_modem("acm0", carrier=True, clear_to_send=True)
    start_port(machine, "/dev/ttyU0", "session 0 print 10")
    machine.expect("[print] ")
    machine.set_modem("acm0", carrier=False, clear_to_send=True)
    assert machine.finish() == "[hangup]\n"  # and then the end of the file


def test_carrier_edges_are_time_stamped(lab):
    machine = usb_boot(lab, "r:acm")
    machine.set_modem("acm0", carrier=True, clear_to_send=True)
    start_port(machine, "/dev/ttyU0", f"cflag {CLOCAL} ppson 0 sleep 1500 pps 0")
    machine.expect("[sleep] ")
    machine.run_for(0.2)
    machine.set_modem("acm0", carrier=False, clear_to_send=True)
    machine.run_for(0.3)
    machine.set_modem("acm0", carrier=True, clear_to_send=True)
    # One edge each way; the assert edge came about a second before the fetch.
    found = re.fullmatch(r"\n\[pps\] assert=1 clear=1 age=(\d+)\n", machine.finish())
    assert found, machine.log[-500:]
    assert 800 <= int(found.group(1)) <= 1200, found.group(1)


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
    # ^C ends what runs in the foreground.
    machine.send(b"sleep 30\r", "acm0")
    machine.run_for(1)
    machine.send(b"\x03echo after\r", "acm0")
    machine.run_for(2)
    assert b"after\r\n" in machine.output("acm0")


def ftdi(release, product=0x6001):
    return {"device": {"vendor": 0x0403, "product": product, "release": release},
            "configurations": [config("09 04 00 00 02 ff ff ff 00", "07 05 81 02 40 00 00", "07 05 02 02 40 00 00")],
            "rules": [{"bmRequestType": 0x40, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}],
            # The chip's first status packet: carrier, DSR and CTS.
            "endpoints": {"1": {"queue": ["b160"]}}}


def vendor_requests(log, request):
    """wValue and wIndex of each vendor request of that number, as the log shows them."""
    found = re.findall(rf"\d+:setup:0:40{request:02x}(\w{{4}})(\w{{4}})0000", log)
    return [(int(v[2:] + v[:2], 16), int(i[2:] + i[:2], 16)) for v, i in found]


SET_BAUD_RATE = 3
EINVAL = 22


def test_ftdi_speeds_status_and_framing(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'ftdi', ftdi(0x0600))}")
    assert "uftdi0 at uhub1 port 1 configuration 1 interface 0\n" in machine.log
    assert "ucom0 at uftdi0 portno 0\n" in machine.log
    machine.command("usb-log", "r.1")
    # A refused speed is not taken: asked again, it is refused again, and the last one taken stays.
    start_port(machine, "/dev/ttyU0",
               "speed 115200 speed 3000000 speed 2000000 speed 183 speed 182 speed 182 ospeeds 0 print 5")
    machine.expect("[speed] \n" * 4 + f"[speed] error {EINVAL}\n" * 2 + "[ospeeds] 183\n[print] ")
    # A packet without the status prefix and one with only it carry nothing; the prefix never reaches the tty.
    for packet in ["", "01", "b160", "b16068656c6c6f"]:
        machine.command("usb-queue", "r.1", "1", packet)
    assert machine.finish() == "68656c6c6f\n"
    rates = [value for value, _ in vendor_requests(machine.command("usb-log", "r.1"), SET_BAUD_RATE)]
    # 115200, 3,000,000 and 2,000,000 have these codes; 183 is sent too, and 182 is not.
    assert rates[-4:-1] == [26, 0, 1], rates


def test_ftdi_dual_port_puts_the_divisor_beside_the_port(lab, tmp_path):
    device = ftdi(0x0500, product=0x6010)
    body = config("09 04 00 00 02 ff ff ff 00", "07 05 81 02 40 00 00", "07 05 02 02 40 00 00",
                  "09 04 01 00 02 ff ff ff 00", "07 05 83 02 40 00 00", "07 05 04 02 40 00 00", interfaces=2)
    device["configurations"] = [body]
    device["endpoints"] = {"1": {"queue": ["b160"]}, "3": {"queue": ["b160"]}}
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'dual', device)}")
    assert "ucom1 at uftdi1 portno 2\n" in machine.log, machine.log[-2000:]
    machine.command("usb-log", "r.1")
    # 3 MHz / 10.375: the divisor's top bit goes in wIndex's high byte, port 2 in its low byte.
    start_port(machine, "/dev/ttyU1", "speed 289157")
    assert "error" not in machine.finish()
    assert (10, 0x0102) in vendor_requests(machine.command("usb-log", "r.1"), SET_BAUD_RATE)


def test_ftdi_sio_frames_its_output(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'sio', ftdi(0x0100))}")
    machine.command("usb-log", "r.1")
    machine.run("echo abc >/dev/ttyU0")
    log = machine.command("usb-log", "r.1")
    assert (5, 0) in vendor_requests(log, SET_BAUD_RATE)  # 9600 on the SIO's own table
    # One header byte in front: the port in bits 0-1, the length in bits 2-7.
    assert re.search(r"\d+:out:2:146162630d0a\b", log), log  # five bytes: "abc\r\n"


def adapter(vendor, product, endpoints, rules, release=0x0100):
    return {"device": {"vendor": vendor, "product": product, "release": release},
            "configurations": [config(f"09 04 00 00 {len(endpoints):02x} ff 00 00 00", *endpoints)],
            "rules": rules + [{"bmRequestType": t, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}
                              for t in (0x40, 0x41)]}


BULK = ["07 05 81 02 40 00 00", "07 05 02 02 40 00 00"]
CP210X = adapter(0x10C4, 0xEA60, BULK, [
    {"bmRequestType": 0x41, "bRequest": 0x1E, "wValue": "*", "wIndex": "*", "reply": "stall"},  # SET_BAUDRATE
    {"bmRequestType": 0xC1, "bRequest": 0x08, "wValue": "*", "wIndex": "*", "reply": "b0"},  # the lines
    {"bmRequestType": 0xC1, "bRequest": 0x14, "wValue": "*", "wIndex": "*",
     "reply": "01000000400000008000000020000000"},  # the flow record
])


def ch341(version):
    return adapter(0x1A86, 0x7523, ["07 05 82 02 20 00 00", "07 05 02 02 20 00 00", "07 05 81 03 08 00 01"], [
        {"bmRequestType": 0xC0, "bRequest": 0x5F, "wValue": "*", "wIndex": "*", "reply": f"{version:02x}00"},
        {"bmRequestType": 0xC0, "bRequest": 0x95, "wValue": "*", "wIndex": "*", "reply": "0000"},
    ])


ARK3116 = adapter(0x6547, 0x0232, BULK, [])
GENSA = adapter(0x0F3D, 0x0112, BULK, [])


def test_adapters_program_speed_and_lines(lab, tmp_path):
    # Each adapter behind the hub in turn: its driver, the node and steps, and what must reach the device.
    cases = [
        ("uslsa", CP210X, "/dev/ttyU0", f"cflag {0x10000} speed 115200",
         # SET_BAUDRATE stalls, so the divisor goes; the flow record keeps the device's limits.
         [r"setup:0:4101200000000000 ", r"setup:0:4113000000001000 \d+:out:0:0900000080000000"
                                        r"8000000020000000"]),
        ("uchcom", ch341(0x30), "/dev/ttyU0", "speed 115200 speed 300",
         [r"setup:0:409a121382b20000 ", r"setup:0:409a121383cc0000 ", r"setup:0:409a121380d90000 ",
          r"setup:0:40a4"]),
        ("uchcom", ch341(0x1F), "/dev/ttyU0", "speed 9600",
         [r"setup:0:409a0606"]),  # an old chip takes DTR and RTS through register 6
        ("uark", ARK3116, "/dev/dtyU0", "speed 1800",
         [r"setup:0:40fe820000000000 ", r"setup:0:40fe060001000000 "]),
        ("ugensa", GENSA, "/dev/ttyU0", "speed 12345 write 10", [r"out:2:"]),
    ]
    machine = usb_boot(lab, "r:hub")
    for n, (driver, device, node, steps, wanted) in enumerate(cases):
        start = len(machine.log)
        machine.command("usb-plug", "r.1", "script", script(tmp_path, f"adapter{n}", device))
        machine.run_for(3)
        assert re.search(rf"{driver}0 at uhub1 port 1", machine.log[start:]), (driver, machine.log[start:])
        machine.command("usb-log", "r.1")
        start_port(machine, node, steps + " sleep 100")
        out = machine.finish()
        assert "error" not in out, (driver, out)
        log = machine.command("usb-log", "r.1")
        for pattern_ in wanted:
            assert re.search(pattern_, log), (driver, pattern_, log)
        machine.command("usb-unplug", "r.1")
        machine.run_for(1)
    assert "panic" not in machine.log


PL2303_STATE_ON = "0000000000000000" + "83" + "00"  # carrier, DSR and CTS in byte 8


def pl2303(hxn):
    probe = [{"bmRequestType": 0xC0, "bRequest": 1, "wValue": 0x8080, "wIndex": 0, "reply": "stall"}] if hxn else []
    device = adapter(0x067B, 0x2303, ["07 05 81 03 0a 00 01", "07 05 82 02 40 00 00", "07 05 02 02 40 00 00"],
                     probe + [{"bmRequestType": 0xC0, "bRequest": 1, "wValue": "*", "wIndex": "*", "reply": "00"},
                              {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}])
    device["endpoints"] = {"1": {"queue": [PL2303_STATE_ON]}}
    return device


HX_SEQUENCE = ["c001848400000100", "4001040400000000", "c001848400000100", "c001838300000100",
               "c001848400000100", "4001040401000000", "c001848400000100", "c001838300000100",
               "4001000001000000", "4001010000000000", "4001020044000000"]


def test_pl2303_variants_and_status(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'hx', pl2303(False))}")
    assert "uplcom0 at uhub1 port 1" in machine.log
    machine.command("usb-log", "r.1")
    start_port(machine, "/dev/ttyU0", "modem 0")
    machine.expect("[modem] ")
    # A status packet too short for the line state changes nothing.
    machine.command("usb-queue", "r.1", "1", "00000000")
    machine.run_for(0.5)
    assert int(machine.finish().split()[0], 16) & 0x160 == 0x160  # carrier, CTS and DSR
    setups = re.findall(r"setup:0:(\w+)", machine.command("usb-log", "r.1"))
    first = setups.index(HX_SEQUENCE[0])
    assert setups[first:first + len(HX_SEQUENCE)] == HX_SEQUENCE

    machine.command("usb-unplug", "r.1")
    machine.run_for(1)
    log_start = len(machine.log)
    machine.command("usb-plug", "r.1", "script", script(tmp_path, "hxn", pl2303(True)))
    machine.run_for(3)
    assert "uplcom0 at uhub1 port 1" in machine.log[log_start:]
    attach_log = machine.command("usb-log", "r.1")
    assert "setup:0:4001000000000000" not in attach_log  # no reset for the HXN
    start_port(machine, "/dev/ttyU0", f"cflag {0x10000} sleep 100")
    machine.finish()
    log = machine.command("usb-log", "r.1")
    assert "setup:0:40800a00fa000000" in log and "c0018484" not in log, log
    assert "panic" not in machine.log


def mct(product):
    device = adapter(0x0711 if product != 0x0109 else 0x050D, product,
                     ["07 05 81 03 40 00 01", "07 05 83 03 02 00 01", "07 05 02 02 40 00 00"], [])
    device["endpoints"] = {"3": {"queue": ["2800"]}}  # DSR and carrier
    return device


def test_mct_baud_values(lab, tmp_path):
    machine = usb_boot(lab, "r:hub")
    # The Belkin's codes skip 5 and have none for 250000; the others divide 115200.
    for n, (product, steps, values) in enumerate([(0x0109, "speed 4800 speed 250000", ["06000000", "ffffffff"]),
                                                  (0x0210, "speed 9600 speed 7200", ["0c000000", "10000000"])]):
        machine.command("usb-plug", "r.1", "script", script(tmp_path, f"mct{n}", mct(product)))
        machine.run_for(3)
        assert "umct0 at uhub1 port 1" in machine.log
        machine.command("usb-log", "r.1")
        start_port(machine, "/dev/ttyU0", steps + " sleep 100")
        assert "error" not in machine.finish()
        sent = re.findall(r"setup:0:4005000000000400 \d+:out:0:(\w+)", machine.command("usb-log", "r.1"))
        assert sent[-2:] == values, sent
        machine.command("usb-unplug", "r.1")
        machine.run_for(1)


def test_status_change_while_the_port_acts_on_an_older_one(lab, tmp_path):
    # The test kernel's stand-in adapter, whose modem status its tests set.
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'sim', adapter(0x6666, 0x0051, BULK, []))}", kernel="TEST")
    assert "ucom0 at ucomsim0" in machine.log, machine.log[-2000:]
    kernel_test(machine, "ucom_status_read_overtaken_by_a_change")
    kernel_test(machine, "ucom_status_change_during_a_parameter_change")


def test_belkin_rates_and_short_status(lab, tmp_path):
    device = adapter(0x050D, 0x0103, ["07 05 81 03 08 00 01", "07 05 82 02 40 00 00", "07 05 02 02 40 00 00"], [])
    device["endpoints"] = {"1": {"queue": ["000000b0"]}}  # carrier, DSR and CTS in byte 3
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'ubsa', device)}")
    assert "ubsa0 at uhub1 port 1" in machine.log
    machine.command("usb-log", "r.1")
    start_port(machine, "/dev/ttyU0", "speed 14400 speed 230400 modem 0")
    machine.expect("[modem] ")
    machine.command("usb-queue", "r.1", "1", "0000")  # too short for the status: ignored
    machine.run_for(0.5)
    assert int(machine.finish().split()[0], 16) & 0x160 == 0x160
    assert "ubsa0: ubsa_param: unsupported baudrate, forcing default of 9600" in machine.log
    rates = [value for value, _ in vendor_requests(machine.command("usb-log", "r.1"), 0)]
    assert rates[-2:] == [24, 1], rates


def two_interfaces(configuration):
    return configuration[:8] + "02" + configuration[10:]


def exar():
    acm = ["09 04 00 00 01 02 02 01 00", "05 24 00 10 01", "05 24 01 03 01", "04 24 02 06", "05 24 06 00 01",
           "07 05 83 03 10 00 10", "09 04 01 00 02 0a 00 00 00", "07 05 81 02 40 00 00", "07 05 02 02 40 00 00"]
    return {"device": {"vendor": 0x04E2, "product": 0x1410},
            "configurations": [two_interfaces(config(*acm))],
            "rules": [{"bmRequestType": t, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}
                      for t in (0x21, 0x40)],
            "endpoints": {"3": {"queue": ["a1200000000002000300"]}}}  # SERIAL_STATE: carrier and DSR


def test_exar_uart_registers(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'exar', exar())}")
    assert "uxrcom0 at uhub1 port 1 configuration 1 interface 0" in machine.log
    machine.command("usb-log", "r.1")
    start_port(machine, "/dev/ttyU0", f"speed 1199 speed 12000000 cflag {0x10000} sleep 100")
    machine.expect(f"[speed] error {EINVAL}\n[speed] \n[cflag] \n")
    machine.finish()
    log = machine.command("usb-log", "r.1")
    # Hardware flow control alone changes no line coding, and the register is written all the same.
    assert re.search(r"setup:0:2120000000000700 \d+:out:0:001bb700000008 \d+:setup:0:400000000c000000 "
                     r"\d+:setup:0:400001000c000000", log), log
    assert "setup:0:400008001d000000" in log and "setup:0:400020001d000000" in log  # DTR and RTS on
    assert "setup:0:400008001e000000" in log  # DTR off at the close


def handheld(vendor, product, request, answer, endpoints):
    """A handheld answering its connection request with that record, and the others with zeros."""
    device = adapter(vendor, product, endpoints, [
        {"bmRequestType": 0xC2, "bRequest": request, "wValue": "*", "wIndex": "*", "reply": answer},
        {"bmRequestType": 0xC2, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "0000"},
    ])
    return device


def bulk_pair(number):
    return [f"07 05 {0x80 | number:02x} 02 40 00 00", f"07 05 {number:02x} 02 40 00 00"]


def test_handhelds_attach_their_ports(lab, tmp_path):
    # Ten ports claimed, eight records: ports 1-8 on their own endpoints.
    ten = handheld(0x082D, 0x0100, 3, "0a00" + "".join(f"{n % 3:02x}{n:02x}" for n in range(1, 9)),
                   [e for n in range(1, 9) for e in bulk_pair(n)])
    # Port 3 has two bulk-in endpoints and is skipped; port 1 still works.
    doubled = handheld(0x082D, 0x0100, 3, "0200" + "0001" + "0203" + "00" * 12,
                       bulk_pair(1) + bulk_pair(3) + ["07 05 83 02 40 00 00"])
    # The Palm record puts bulk-in on endpoint 8 and bulk-out on 2.
    palm = handheld(0x0830, 0x0001, 4, "0101" + "0000" + "00000000" + "00" + "82" + "0000" + "00" * 56,
                    bulk_pair(2) + bulk_pair(8))
    palm["endpoints"] = {"8": {"queue": ["686921"]}}
    sony = handheld(0x054C, 0x0038, 4, "00" * 68, bulk_pair(1))

    machine = usb_boot(lab, "r:hub")

    def plug(name, device):
        start = len(machine.log)
        machine.command("usb-plug", "r.1", "script", script(tmp_path, name, device))
        machine.run_for(3)
        machine.command("usb-log", "r.1")
        return start

    start = plug("ten", ten)
    assert re.findall(r"ucom\d+ at uvisor0 portno (\d+)", machine.log[start:]) == [str(n) for n in range(1, 9)]
    machine.command("usb-unplug", "r.1")
    machine.run_for(1)

    start = plug("doubled", doubled)
    attached = machine.log[start:]
    assert "uvisor0: no proper endpoints for port 3 (2,1)\n" in attached, attached
    assert re.findall(r"ucom\d+ at uvisor0 portno (\d+)", attached) == ["1"]
    start_port(machine, "/dev/ttyU0", "write 10")
    assert "error" not in machine.finish()
    log = machine.command("usb-log", "r.1")
    assert re.search(r"\d+:out:1:", log) and "setup:0:c202000000001200" in log, log  # the data, then the close
    machine.command("usb-unplug", "r.1")
    machine.run_for(1)

    start = plug("palm", palm)
    assert re.findall(r"ucom\d+ at uvisor0 portno (\d+)", machine.log[start:]) == ["0"]
    start_port(machine, "/dev/ttyU0", "print 3 write 10")
    assert "[print] 686921\n" in machine.finish()
    assert re.search(r"\d+:out:2:", machine.command("usb-log", "r.1"))
    machine.command("usb-unplug", "r.1")
    machine.run_for(1)

    start = plug("sony", sony)
    assert "uvisor0: init failed, device type is neither visor nor palm\n" in machine.log[start:]
    assert "ucom" not in machine.log[start:].split("uvisor0 at")[-1]
    assert "panic" not in machine.log


def mcs7840(product, four_ports):
    pairs = [e for n in range(4) for e in (f"07 05 {0x81 + 2 * n:02x} 02 40 00 00", f"07 05 {0x02 + 2 * n:02x} 02 40 00 00")]
    device = adapter(0x9710, product, pairs + ["07 05 89 03 10 00 01"], [
        {"bmRequestType": 0xC0, "bRequest": 0x0D, "wValue": 0, "wIndex": 7, "reply": "01" if four_ports else "00"},
        {"bmRequestType": 0xC0, "bRequest": 0x0D, "wValue": 0x0100, "wIndex": 6, "reply": "00"},  # UART 0's MSR
        {"bmRequestType": 0xC0, "bRequest": 0x0D, "wValue": 0x0300, "wIndex": 6, "reply": "b0"},  # UART 2's
        {"bmRequestType": 0xC0, "bRequest": 0x0D, "wValue": "*", "wIndex": "*", "reply": "00"},
    ])
    return device


def uart_writes(log, uart, register):
    """The values written to that register of that UART, in order."""
    return [int(v, 16) for v in re.findall(rf"\d+:setup:0:400e(\w\w){uart + 1:02x}{register:02x}00", log)]


EIO = 5


def test_mcs7840_clocks_divisors_and_status(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'mcs4', mcs7840(0x7840, True))}")
    assert re.findall(r"ucom\d+ at umcs0 portno (\d+)", machine.log) == ["0", "1", "2", "3"]
    machine.command("usb-log", "r.1")
    start_port(machine, "/dev/dtyU0", f"speed 9600 speed 921600 speed 3145729 cflag {0x400} cflag {0x400} "
                                      "modem 0 sleep 1500 modem 0 speed 0")
    machine.expect("[sleep]")
    out = machine.before
    # The line status changes: the task reads the new modem status (carrier, DSR, CTS).
    machine.command("usb-rule", "r.1", json.dumps({"bmRequestType": 0xC0, "bRequest": 0x0D, "wValue": 0x0100,
                                                   "wIndex": 6, "reply": "b0"}))
    machine.command("usb-queue", "r.1", "9", "000000000000000000")  # a length no device sends
    machine.command("usb-queue", "r.1", "9", "0001010101")
    out += machine.finish()
    # The mode changes after the refused speed keep 921600 and go through.
    assert f"[speed] error {EIO}\n[cflag] \n[cflag] \n" in out, out
    before, after = (int(v, 16) for v in re.findall(r"\[modem\] (\w+)", out))
    assert before & 0x40 == 0 and after & 0x60 == 0x60, out  # TIOCM_CAR and TIOCM_CTS arrive
    assert "umcs0: Invalid interrupt data length 9" in machine.log
    log = machine.command("usb-log", "r.1")
    # 9600 is clock 0 with divisor 12, 921600 clock 5 with divisor 1; 3145729 goes nowhere, and each mode
    # change after it sends 921600 again.
    assert uart_writes(log, 0, 0)[-4:] == [12, 1, 1, 1], log
    specials = re.findall(r"\d+:setup:0:400e(\w\w)000000", log)
    assert [int(v, 16) & 0x70 for v in specials][-4:] == [0x00, 0x50, 0x50, 0x50], specials
    # Two stop bits on, then off again; the last LCR written has no 0x04.
    assert uart_writes(log, 0, 3)[-1] & 0x04 == 0
    machine.command("usb-unplug", "r.1")
    machine.run_for(1)

    # On a two-port device the second port is the third UART, on endpoints 4 and 5.
    machine.command("usb-plug", "r.1", "script", script(tmp_path, "mcs2", mcs7840(0x7820, False)))
    machine.run_for(3)
    assert re.findall(r"ucom\d+ at umcs0 portno (\d+)", machine.log.split("umcs0 at")[-1]) == ["0", "1"]
    machine.command("usb-log", "r.1")
    start_port(machine, "/dev/dtyU1", "speed 115200 write 10")
    out = machine.finish()
    assert "error" not in out, out
    log = machine.command("usb-log", "r.1")
    assert uart_writes(log, 2, 0)[-1] == 1 and re.search(r"\d+:out:6:", log), log
    assert uart_writes(log, 1, 0) == []
    assert "panic" not in machine.log


def suntac(status):
    device = adapter(0x05DB, 0x0005, BULK + ["07 05 83 03 02 00 01"], [
        {"bmRequestType": 0xC0, "bRequest": 0xD0, "wValue": "*", "wIndex": "*", "reply": "0000"}])
    device["endpoints"] = {"3": {"queue": [status] if status else []}}
    return device


def test_suntac_speeds_lines_and_card(lab, tmp_path):
    # Ready, carrier and CTS: the open goes through at once.
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'card', suntac('0409'))}")
    assert "uvscom0 at uhub1 port 1" in machine.log
    machine.command("usb-log", "r.1")
    start_port(machine, "/dev/ttyU0", "speed 150 speed 230400 break 1 break 0 modem 0")
    out = machine.finish()
    assert f"[speed] \n[speed] error {EIO}\n" in out, out
    assert int(re.search(r"\[modem\] (\w+)", out)[1], 16) & 0x60 == 0x60  # carrier and CTS
    log = machine.command("usb-log", "r.1")
    assert "setup:0:4010000000000000" in log  # 150 is code 0
    words = [int(v[2:] + v[:2], 16) for v in re.findall(r"\d+:setup:0:4011(\w{4})00000000", log)]
    assert words[0] & 0x08, words
    brk = words.index(next(w for w in words if w & 0x40))
    assert words[brk + 1] == words[brk - 1], words  # the break leaves the word as it was
    machine.command("usb-unplug", "r.1")
    machine.run_for(1)

    # No card: the open fails once the unit says so, or after 5 s without a word.
    for n, status in enumerate(["0004", None]):
        machine.command("usb-plug", "r.1", "script", script(tmp_path, f"nocard{n}", suntac(status)))
        machine.run_for(3)
        started = machine.time
        start_port(machine, "/dev/ttyU0", "modem 0")
        out = machine.finish(status=None)
        assert machine.status != 0 and "[modem]" not in out, out
        assert (machine.time - started >= 5) == (status is None)
        machine.command("usb-unplug", "r.1")
        machine.run_for(1)
    assert "panic" not in machine.log


def test_3g_ports_purge_stale_input(lab, tmp_path):
    interfaces = [d for n in range(8) for d in (f"09 04 {n:02x} 00 02 ff ff ff 00", *bulk_pair(n + 1))]
    configuration = config(*interfaces)
    card = {"device": {"vendor": 0x1199, "product": 0x68A3},
            "configurations": [configuration[:8] + "08" + configuration[10:]],
            "rules": [{"bmRequestType": t, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}
                      for t in (0x02, 0x21)]}
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'sierra', card)}")
    # Interfaces 7 and up are not serial ports.
    assert re.findall(r"u3g\d+ at uhub1 port 1 configuration 1 interface (\d+)", machine.log) == \
        [str(n) for n in range(7)], machine.log[-3000:]
    # What comes 1.5 s after the open, with nothing written, is stale; what comes after 2 s is not.
    start_port(machine, "/dev/ttyU0", "sleep 1500 sleep 1000 print 2")
    machine.expect("[sleep] \n[sleep] ")
    machine.command("usb-queue", "r.1", "1", "aaaa")
    machine.expect("[print] ")
    machine.command("usb-queue", "r.1", "1", "bbcc")
    assert machine.finish() == "bbcc\n"
    # After a write nothing is dropped.
    start_port(machine, "/dev/ttyU0", "write 1 sleep 500 print 2")
    machine.expect("[sleep] ")
    machine.command("usb-queue", "r.1", "1", "ddee")
    assert "[print] ddee\n" in machine.finish()
    assert "panic" not in machine.log


def cypress(report_size):
    """A Cypress HID serial adapter: input and output reports of `report_size`, a 5-byte feature report."""
    descriptor = ("06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08"
                  f" 95 {report_size:02x} 09 01 81 02 95 {report_size:02x} 09 02 91 02 95 05 09 03 b1 02 c0")
    descriptor = descriptor.replace(" ", "")
    length = len(descriptor) // 2
    return {"device": {"vendor": 0x04B4, "product": 0x5500},
            "configurations": [config("09 04 00 00 02 03 00 00 00", f"09 21 11 01 00 01 22 {length:02x} 00",
                                      f"07 05 81 03 {report_size:02x} 00 0a", f"07 05 02 03 {report_size:02x} 00 0a")],
            "rules": [{"bmRequestType": 0x81, "bRequest": 6, "wValue": 0x2200, "wIndex": 0, "reply": descriptor},
                      {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}]}


SET_FEATURE_REPORT = "2109000300000500"


def feature_reports(log):
    return re.findall(rf"\d+:setup:0:{SET_FEATURE_REPORT} \d+:out:0:(\w+)", log)


def output_reports(log):
    return [bytes.fromhex(data) for data in re.findall(r"\d+:out:2:(\w+)", log)]


def test_cypress_speeds_and_small_reports(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'cypress', cypress(8))}")
    assert "ucycom0 at uhidev0\n" in machine.log, machine.log[-2000:]
    machine.command("usb-log", "r.1")
    # A refused speed is refused again when asked again, and the last speed taken stays in the record.
    start_port(machine, "/dev/ttyY0",
               f"speed 4800 speed 115200 speed 115200 ospeeds 0 speed 57600 cflag {0x1} speed 2400 write 20")
    machine.expect(f"[speed] \n" + f"[speed] error {EINVAL}\n" * 2 +
                   "[ospeeds] 4800\n[speed] \n[cflag] \n[speed] \n[write] \n")
    machine.finish()
    log = machine.command("usb-log", "r.1")
    # 4800 8N1; 57600 after the refused speed; with CIGNORE only the speed changes, the line stays 8N1.
    assert feature_reports(log)[-3:] == ["c012000003", "00e1000003", "6009000003"], log
    reports = output_reports(log)
    assert all(len(r) == 8 and (r[0] & 7) <= 7 for r in reports)
    assert b"".join(r[1:1 + (r[0] & 7)] for r in reports) == pattern(20, 1)
    assert max(r[0] & 7 for r in reports) == 7


def test_cypress_large_reports_lines_and_unplug(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'cypress', cypress(32))}")
    machine.command("usb-log", "r.1")
    start_port(machine, "/dev/ttyY0", "dtr 1 dtr 1 break 1 write 40 print 30 modem 0 print 2")
    # Breaks are not the adapter's.
    machine.expect(re.compile(r"\[dtr\] \n\[dtr\] \n\[break\] error \d+\n\[write\] \n\[print\] "))
    # A count of 200 in a 32-byte report gives the 30 bytes the report holds, and carrier comes with it.
    machine.command("usb-queue", "r.1", "1", "40c8" + bytes(range(30)).hex())
    machine.expect(bytes(range(30)).hex() + "\n[modem] 42\n[print] ")  # DTR, and the carrier
    log = machine.command("usb-log", "r.1")
    reports = output_reports(log)
    # DTR set twice sends one report; the data reports carry at most 30 bytes each.
    assert sum(r == bytes([0x20]) + bytes(31) for r in reports) == 1, reports
    data = [r for r in reports if r[1]]
    assert all(len(r) == 32 and r[0] == 0x20 and r[1] <= 30 for r in data)
    assert b"".join(r[2:2 + r[1]] for r in data) == pattern(40, 1)
    # The read is blocked now: unplugging returns at once, and the port comes back.
    machine.command("usb-unplug", "r.1")
    machine.finish(status=None)
    assert "didn't detach" not in machine.log
    machine.command("usb-plug", "r.1", "script", str(script(tmp_path, 'cypress', cypress(32))))
    machine.run_for(2)
    assert machine.log.count("ucycom0 at uhidev0\n") == 2
    assert "panic" not in machine.log


def test_cypress_output_waits_for_a_modem_control_report(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'cypress', cypress(8))}")
    machine.command("usb-log", "r.1")
    # The adapter holds the DTR report back for a while; the data that come meanwhile wait their turn.
    machine.command("usb-fault", "r.1", "2", "out", "nak", "100")
    machine.run("/tests/tty/port /dev/ttyY0 sleep 300 write 20 & /tests/tty/port /dev/ttyY0 sleep 100 dtr 1; wait",
                seconds=30)
    reports = output_reports(machine.command("usb-log", "r.1"))
    assert reports[0] == bytes([0x20]) + bytes(7), reports
    assert b"".join(r[1:1 + (r[0] & 7)] for r in reports[1:]) == pattern(20, 1), reports


def test_class_and_vendor_requests_as_tshark_reads_them(lab, tmp_path):
    """tshark's CDC dissector reads the ACM descriptors and the line requests off the bus, and its FTDI
    dissector the vendor requests."""
    capture = tmp_path / "acm.pcap"
    machine = usb_boot(lab, "r:acm", capture=capture)
    start_port(machine, "/dev/ttyU0", f"speed 19200 cflag {CS7_FROM_CS8 | PARENB} break 1 sleep 100")
    machine.expect("[sleep]")
    machine.finish()
    machine.halt()
    subtypes = set(",".join(tshark(capture, "usbcom.descriptor.subtype")).split(","))
    assert {"0x00", "0x01", "0x02", "0x06"} <= subtypes, subtypes  # header, call management, ACM, union
    codes = [c for c in tshark(capture, "usbcom.control.request_code") if c]
    # SET_LINE_CODING, SET_CONTROL_LINE_STATE and SEND_BREAK.
    assert {"0x20", "0x22", "0x23"} <= set(codes), codes

    capture = tmp_path / "ftdi.pcap"
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'ftdi', ftdi(0x0600))}", capture=capture)
    start_port(machine, "/dev/ttyU0", f"speed 115200 cflag {PARENB} break 1 sleep 100")
    machine.expect("[sleep]")
    machine.finish()
    machine.halt()
    rows = [r.split("\t") for r in tshark(capture, "ftdi-ft.bRequest", "ftdi-ft.hValue.parity", "ftdi-ft.hValue.b6",
                                          filter="ftdi-ft.bRequest")]
    requests = {r[0] for r in rows}
    # RESET, MODEM_CTRL, SET_FLOW_CTRL, SET_BAUD_RATE and SET_DATA were all seen as FTDI requests.
    assert {"0", "1", "2", "3", "4"} <= requests, rows
    data = [r for r in rows if r[0] == "4"]
    assert any(r[1] == "0x02" for r in data), data  # even parity
    assert any(r[2] == "0x01" for r in data), data  # the break
