"""Option 3G modems: the switch out of their storage mode, the ports each interface's specification gives,
the multiplexed channels over the default pipe, the bulk ports with their modem lines, and the network
port of raw IPv4. The test is the modem's brain: it queues what the modem would answer ahead of time."""

import re

import pytest

from devices.test_usb import CARD, config, kernel_test, script, tshark, usb_boot
from machine import pattern

SET_LINE_STATE = "2122"   # class, interface: SET_CONTROL_LINE_STATE
SEND_ENCAPSULATED = "2100"
GET_ENCAPSULATED = "a101"

# Interface 0 carries the Control channel (mask 0x01 in its class-specific descriptor), on interrupt 1,
# and the network port on bulk 2; interface 1 is the Diagnostic port, interface 2 the Modem port with its
# notifications on interrupt 5.
MODEM_INTERFACES = (
    "09 04 00 00 03 ff ff ff 00", "03 24 01",
    "07 05 81 03 10 00 05", "07 05 82 02 40 00 00", "07 05 02 02 40 00 00",
    "09 04 01 00 02 ff ff ff 00", "07 05 83 02 40 00 00", "07 05 03 02 40 00 00",
    "09 04 02 00 03 ff ff ff 00", "07 05 84 02 40 00 00", "07 05 04 02 40 00 00", "07 05 85 03 10 00 05",
)
ACK_CLASS = {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}


def modem(mask="01", responses=()):
    interfaces = [d if d != "03 24 01" else f"03 24 {mask}" for d in MODEM_INTERFACES]
    return {"device": {"vendor": 0x0AF0, "product": 0x6911, "class": 0xFF},
            "configurations": [config(*interfaces, interfaces=3)],
            "rules": [ACK_CLASS, {"bmRequestType": 0xA1, "bRequest": 1, "wValue": "*", "wIndex": "*",
                                  "reply": "", "replies": list(responses)}],
            "endpoints": {"0x81": {}, "0x82": {}, "0x84": {}, "0x85": {}, "0x83": {}}}


def boot_modem(lab, tmp_path, **more):
    return usb_boot(lab, f"r:script:{script(tmp_path, 'modem', modem(**more))}")


def setups(log, request):
    """The setup packets of one request, as hexadecimal, each with the data that followed it."""
    return re.findall(rf"\d+:setup:0:({request}\w{{12}})(?: \d+:out:0:(\w+))?", log)


def test_ports_of_a_modem_in_modem_mode(lab, tmp_path):
    machine = boot_modem(lab, tmp_path)
    log = machine.log
    lines = re.findall(r"uhso0: (\w+ \(port \d+\) attached as [\w ]+)\n", log)
    assert lines == ["Control (port 0) attached as mux tty", "Network (port 11) attached as ifnet",
                     "Diagnostic (port 1) attached as bulk tty", "Modem (port 8) attached as bulk tty"], log[-3000:]
    assert "umass" not in log


def test_mask_chooses_the_channels(lab, tmp_path):
    machine = boot_modem(lab, tmp_path, mask="05")
    lines = re.findall(r"uhso0: (\w+(?: \w+)? \(port \d+\)) attached as mux tty", machine.log)
    assert lines == ["Control (port 0)", "PC Smartcard (port 7)"], machine.log[-3000:]


def test_mux_channel_reads_what_the_interrupt_announces(lab, tmp_path):
    machine = boot_modem(lab, tmp_path, responses=["68656c6c6f", "2121"])
    machine.command("usb-log", "r")
    machine.start("/tests/tty/port /dev/ttyHS0.0 write 10 print 7")
    machine.expect("[print] ")
    log = machine.command("usb-log", "r")
    # Nothing is fetched until the interrupt says the channel has data.
    assert not setups(log, GET_ENCAPSULATED), log
    writes = setups(log, SEND_ENCAPSULATED)
    assert writes == [("2100000000000a00", pattern(10, 1).hex())], log
    machine.command("usb-queue", "r", "1", "01")
    assert machine.finish() == "68656c6c6f2121\n"
    log = machine.command("usb-log", "r")
    # Two answers with data, then the empty one that ends the chain.
    assert [s[0] for s in setups(log, GET_ENCAPSULATED)] == ["a101000000000004"] * 3, log


def test_option_flags_apply_at_the_next_open(lab, tmp_path):
    machine = boot_modem(lab, tmp_path)
    crtscts, clocal = 0x10000, 0x8000
    assert not int(machine.run("/tests/tty/port /dev/ttyHS0.1 swflags 6 cflags 0").split()[-1], 16) & crtscts
    # Hardware flow control and CLOCAL from the first open on.
    cflag = int(machine.run("/tests/tty/port /dev/ttyHS0.1 cflags 0").split()[-1], 16)
    assert cflag & (crtscts | clocal) == crtscts | clocal, hex(cflag)


@pytest.mark.parametrize("answer, lines", [
    # Configuration bytes 7, 8 and 1: the network port, the Modem port and the Diagnostic port.
    ("070801" + "00" * 14, ["Network (port 11) attached as ifnet", "Modem (port 8) attached as bulk tty",
                            "Diagnostic (port 1) attached as bulk tty"]),
    ("stall", []),
])
def test_type_3_modems_read_their_specification(lab, tmp_path, answer, lines):
    device = modem()
    device["device"]["product"] = 0x7301
    device["rules"].append({"bmRequestType": 0xC0, "bRequest": 0x86, "wValue": 0, "wIndex": 0, "reply": answer})
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'modem', device)}")
    assert re.findall(r"uhso0: (\w+ \(port \d+\) attached as [\w ]+)\n", machine.log) == lines, machine.log[-2000:]
    assert ("could not get interface 0 specification" in machine.log) == (not lines)


def serial_state(interface, bits):
    """A CDC SERIAL_STATE notification for an interface: bit 0 carrier, bit 1 DSR, bit 3 ring."""
    return f"a1200000{interface:02x}000200{bits:02x}00"


def test_modem_port_lines_and_hangup(lab, tmp_path):
    machine = boot_modem(lab, tmp_path)
    machine.command("usb-log", "r")
    machine.command("usb-queue", "r", "5", serial_state(2, 0x03))
    # 0x146: DTR, RTS, carrier and DSR.
    assert machine.run("/tests/tty/port /dev/ttyHS0.8 modem 0 write 100") == "[modem] 146\n[write] \n"
    log = machine.command("usb-log", "r")
    lines = [s[0] for s in setups(log, SET_LINE_STATE)]
    # DTR and RTS at open; at the close HUPCL drops DTR.
    assert lines == ["2122030002000000", "2122020002000000"], log
    assert "".join(re.findall(r"\d+:out:4:(\w+)", log)) == pattern(100, 1).hex()


def test_ports_without_lines_open_with_carrier_and_reopen_cleanly(lab, tmp_path):
    machine = boot_modem(lab, tmp_path)

    def cycles(times):
        for _ in range(times):
            assert machine.run("/tests/tty/port /dev/ttyHS0.1 modem 0") == "[modem] 146\n"
            assert machine.run("/tests/tty/port /dev/ttyHS0.8 print 0") == "[print] \n"

    def free_pages():
        return int(machine.guest("proc/free_pages"))

    machine.command("usb-queue", "r", "5", *[serial_state(2, 0x01)] * 30)
    cycles(10)
    before = free_pages()
    cycles(10)
    assert before - free_pages() < 4
    # The Diagnostic port has no interrupt endpoint, so no line request reaches the device for it.
    assert not re.search(r"setup:0:2122\w{4}0100", machine.command("usb-log", "r"))


def test_storage_mode_is_switched(lab, tmp_path):
    storage = {"device": {"vendor": 0x0AF0, "product": 0x6911},
               "configurations": [config("09 04 00 00 02 08 06 50 00", "07 05 81 02 40 00 00",
                                         "07 05 02 02 40 00 00")],
               "rules": [{"bmRequestType": 0, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}]}
    capture = tmp_path / "usb.pcap"
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'storage', storage)}", capture=capture)
    assert "uhso0 at uhub0 port 1" in machine.log and "umass" not in machine.log, machine.log[-2000:]
    rezero = (b"USBC" + (1).to_bytes(4, "little") + bytes(4) + bytes([0, 0, 6, 0x01]) + bytes(15)).hex()
    assert re.findall(r"\d+:out:2:(\w+)", machine.command("usb-log", "r")) == [rezero]
    assert "attached as" not in machine.log
    machine.halt()
    rows = tshark(capture, "usbms.dCBWSignature", "usbms.dCBWTag", "usbms.dCBWCBLength", "scsi.spc.opcode",
                  filter="usbms.dCBWSignature")
    assert rows == ["0x43425355\t0x00000001\t0x06\t0x01"], rows
    # With the switch turned off the storage-mode modem is left to the disk driver.
    machine = usb_boot(lab, "r:hub")
    machine.run("sysctl -w hw.uhso.autoswitch=0")
    machine.command("usb-plug", "r.1", "script", script(tmp_path, "storage", storage))
    machine.run_for(3)
    assert "umass0 at uhub1 port 1" in machine.log and "uhso0" not in machine.log, machine.log[-2000:]


def transfers(data, packet_size=64):
    """What the modem sends so that the bytes end one bulk transfer: full packets, then a short one."""
    packets = [data[i:i + packet_size] for i in range(0, len(data), packet_size)]
    if len(packets[-1]) == packet_size:
        packets.append(b"")
    return [p.hex() for p in packets]


def counters(machine, name):
    row = next(line.split() for line in machine.run("netstat -i").splitlines() if line.startswith(name))
    return {"ipkts": int(row[2]), "ierrs": int(row[3]), "opkts": int(row[4]), "oerrs": int(row[5])}


def test_network_port_cuts_the_stream_into_packets(lab, tmp_path):
    from scapy.all import ICMP, IP, UDP, IPerror, Raw, raw, rdpcap

    disk = lab.root_disk()
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:script:{script(tmp_path, 'modem', modem())}"])
    machine.run("ifconfig uhso0 inet 10.1.0.1/24")
    machine.command("usb-log", "r")
    big = raw(IP(src="10.1.0.2", dst="10.1.0.1", id=1) / UDP(sport=7, dport=9) / Raw((bytes(range(256)) * 6)[:1472]))
    small = [raw(IP(src="10.1.0.2", dst="10.1.0.1", id=n) / UDP(sport=7, dport=9) / Raw(b"x" * n))
             for n in (3, 17)]
    assert len(big) == 1500
    machine.start("pcap -i uhso0 -d in -w /in.pcap -c 3 -t 20")
    machine.run_for(1)
    # The big packet over two transfers; the two small ones together in one.
    machine.command("usb-queue", "r", "2", *transfers(big[:1000]), *transfers(big[1000:]))
    machine.command("usb-queue", "r", "2", *transfers(small[0] + small[1]))
    machine.finish(seconds=60)
    before = counters(machine, "uhso0")
    # Total lengths that no packet can have: each is an input error, and the rest of its transfer goes.
    for total in (10, 3000):
        bad = bytearray(small[0])
        bad[2:4] = total.to_bytes(2, "big")
        machine.command("usb-queue", "r", "2", *transfers(bytes(bad) + small[1]))
        machine.run_for(1)
    # A packet that is not IPv4 with a plain header.
    machine.command("usb-queue", "r", "2", *transfers(b"\x60" + bytes(39) + small[1]))
    machine.run_for(1)
    after = counters(machine, "uhso0")
    assert after["ierrs"] - before["ierrs"] == 3 and after["ipkts"] == before["ipkts"], (before, after)
    log = machine.command("usb-log", "r")
    machine.halt()
    capture = tmp_path / "in.pcap"
    capture.write_bytes(disk.read("/in.pcap"))
    got = [raw(p) for p in rdpcap(str(capture))]
    assert got == [big, *small], [IP(p).summary() for p in got]
    # The guest answered each with an ICMP port unreachable, one packet a transfer on bulk OUT 2.
    answers = [IP(bytes.fromhex(d)) for d in re.findall(r"\d+:out:2:(\w+)", log)]
    unreachable = [(a.dst, a[ICMP].type, a[ICMP].code, a[IPerror].id) for a in answers if ICMP in a]
    assert unreachable == [("10.1.0.2", 3, 3, n) for n in (1, 3, 17)], [a.summary() for a in answers]


def test_network_port_limits(lab, tmp_path):
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'modem', modem())}", kernel="TEST")
    machine.run("ifconfig uhso0 inet 10.1.0.1/24")
    assert "EINVAL" in machine.run("ifconfig uhso0 mtu 2049", status=None)
    machine.run("ifconfig uhso0 mtu 2048")
    assert "mtu 2048" in machine.run("ifconfig uhso0")
    # Only IPv4 addresses, and only IPv4 output.
    assert "EAFNOSUPPORT" in machine.run("ifconfig uhso0 inet6 fd00::1/64", status=None)
    kernel_test(machine, "hso_network_refuses_ipv6_output")
    machine.run("ifconfig uhso0 down")
    kernel_test(machine, "hso_network_refuses_output_when_down")


def test_unplug_with_ports_open(lab, tmp_path):
    machine = boot_modem(lab, tmp_path)
    machine.run("ifconfig uhso0 inet 10.1.0.1/24")
    machine.start("/tests/tty/port /dev/ttyHS0.1 print 1")
    machine.expect("[print] ")
    machine.run_for(0.5)
    unplugged = machine.time
    machine.command("usb-unplug", "r")
    machine.finish(status=None)
    machine.run_for(1)
    assert machine.time - unplugged < 5
    assert "uhso0: detached\n" in machine.log and "didn't detach" not in machine.log, machine.log[-2000:]
    assert "uhso0" not in machine.run("ifconfig -a")
    assert "panic" not in machine.log


def test_network_port_starts_afresh_when_brought_up_again(lab, tmp_path):
    """A packet cut off by the interface going down is not finished with what the modem sends after it
    comes back up."""
    from scapy.all import IP, UDP, Raw, raw

    machine = boot_modem(lab, tmp_path)
    machine.run("ifconfig uhso0 inet 10.1.0.1/24")
    packet = raw(IP(src="10.1.0.2", dst="10.1.0.1", id=5) / UDP(sport=7, dport=9) / Raw(b"y" * 200))
    machine.command("usb-queue", "r", "2", *transfers(packet[:100]))
    machine.run_for(1)
    machine.run("ifconfig uhso0 down")
    machine.run("ifconfig uhso0 up")
    before = counters(machine, "uhso0")
    machine.command("usb-queue", "r", "2", *transfers(packet))
    machine.run_for(1)
    after = counters(machine, "uhso0")
    assert (after["ipkts"] - before["ipkts"], after["ierrs"] - before["ierrs"]) == (1, 0), (before, after)
