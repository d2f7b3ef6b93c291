"""USB Ethernet adapters: the CDC Ethernet model's profiles attach, and Linux behind a TAP pings one."""

import re
import secrets
import struct
import subprocess
import zlib

import pytest

from devices.test_usb import CARD, usb_boot
from net.echoes import echoes
from net.test_inet_tap import GUEST, PEER, Namespace, NamespacedMachine, first_difference, needs_root, received_copy


def test_cdc_profiles_attach(lab):
    machine = usb_boot(lab, "r.1:cdc-ether", "r.2:cdc-ether:8004", "r.3:cdc-ether:5632", "r.4:cdc-ether:nomac",
                       extra=["--usb", "r:hub"])
    log = machine.log
    units = dict(re.findall(r"(cdce\d) at uhub1 port (\d)", log))
    assert sorted(units.values()) == ["1", "2", "3", "4"], log
    by_port = {port: unit for unit, port in units.items()}
    # The address comes from the string descriptor; without one it is made up from the clock and the unit.
    for port, mac in (("1", "02:cd:ce:00:00:00"), ("2", "02:cd:ce:00:00:01"), ("3", "02:cd:ce:00:00:02")):
        assert f"{by_port[port]}: Ethernet address {mac}\n" in log, log
    faked = by_port["4"]
    assert f"{faked}: faking address\n" in log
    address = re.search(rf"{faked}: Ethernet address (2a:..:..:..:..:(..))\n", log)
    assert address and int(address.group(2), 16) == int(faked[4:]), log


@needs_root
@pytest.mark.parametrize("profile", ["plain", "8004"])
def test_the_cdc_adapter_pings_linux_through_a_tap(lab, tmp_path, profile):
    """The guest pings, whole and in fragments, since frames from the TAP wait while the machine idles. The
    8004 model passes on only frames whose trailer is their CRC, and adds one to what it receives."""
    namespace = Namespace(tmp_path)
    try:
        machine = NamespacedMachine(namespace, [lab.root_disk()], [*CARD, "--usb", f"r:cdc-ether:{profile}:tap:tap0"])
        lab._machines.append(machine)
        machine.await_shell()
        machine.run(f"ifconfig cdce0 inet {GUEST}/24 up")
        for size in (56, 1472, 8000):
            output = machine.run(f"ping -c 5 -s {size} {PEER}", seconds=120, status=None)
            assert (5, 5, 0) in echoes(output), output
        assert re.search(r"cdce0\s+1500\s+\d+\s+0\s+\d+\s+0\s", machine.run("netstat -i")), "errors counted"
    finally:
        namespace.close()


def out_transfers(log, endpoint):
    """The bulk OUT transfers of a device's log, each ending with a short packet."""
    transfers, current = [], b""
    for entry in log.split():
        _, what, number, data = entry.split(":")
        if what != "out" or int(number) != endpoint:
            continue
        packet = bytes.fromhex(data)
        current += packet
        if len(packet) < 64:
            transfers.append(current)
            current = b""
    return transfers


def interface_counters(machine, name):
    """Ipkts, Ierrs, Opkts, Oerrs of netstat -i."""
    line = re.search(rf"^{name}\s+\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", machine.run("netstat -i"), re.M)
    assert line, machine.log
    return tuple(map(int, line.groups()))


def test_the_cdc_crc_trailer_is_the_frame_check_sequence(lab):
    """On 04dd:8004 every frame sent ends in the standard Ethernet FCS, low byte first, as zlib computes it;
    a transfer of 17 bytes holds less than a header once the trailer is off, and is one input error."""
    machine = usb_boot(lab, "r:cdc-ether:8004")
    machine.run("ifconfig cdce0 inet 10.9.0.2/24 up")
    machine.command("usb-log", "r")
    machine.run("ping -c 2 -s 1472 10.9.0.9", status=None)  # ARP requests, nobody answers
    machine.run("sleep 2")
    sent = out_transfers(machine.command("usb-log", "r"), 2)
    assert sent, machine.log
    for transfer in sent:
        frame, trailer = transfer[:-4], transfer[-4:]
        assert trailer == struct.pack("<I", zlib.crc32(frame)), transfer.hex()

    before = interface_counters(machine, "cdce0")
    machine.command("eth-frame", "r", "ff" * 13)
    machine.command("eth-frame", "r", ("ff" * 6) + "02" * 6 + "0806" + "00" * 46)
    machine.run("sleep 1")
    after = interface_counters(machine, "cdce0")
    assert (after[0] - before[0], after[1] - before[1]) == (1, 1), (before, after)


def test_a_frame_longer_than_the_receive_buffer_overflows_and_the_next_comes_through(lab):
    """The driver's receive buffer holds 1542 bytes, so after 24 full packets it asks for 6. Of a frame of
    1600 bytes the adapter sends the 64 it has there whole: the controller reports the overflow and the
    driver takes the 1542 bytes; the empty packet that ends the adapter's transfer is one input error, and
    the frame after it comes through."""
    machine = usb_boot(lab, "r:cdc-ether")
    machine.run("ifconfig cdce0 inet 10.9.0.2/24 up")
    before = interface_counters(machine, "cdce0")
    start = len(machine.log)
    arp = ("ff" * 6) + "02" * 6 + "0806" + "00" * 46
    machine.command("eth-frame", "r", arp + "00" * (1600 - 60))
    machine.command("eth-frame", "r", arp)
    machine.run("sleep 1")
    after = interface_counters(machine, "cdce0")
    said = machine.log[start:]
    assert "slhci0: overflow cont 0 len 6 xfer->ux_length 1542 xfer->ux_actlen 1536\n" in said, said
    assert (after[0] - before[0], after[1] - before[1]) == (2, 1), (before, after)


def test_unplug_under_traffic_and_replug(lab):
    machine = usb_boot(lab, "r:cdc-ether")
    machine.run("ifconfig cdce0 inet 10.9.0.2/24 up")
    # Nobody answers on this wire: the guest keeps sending ARP requests while the adapter goes.
    machine.start("ping -c 5 10.9.0.1")
    machine.command("usb-unplug", "r")
    output = machine.finish(seconds=120, status=None)
    assert "panic" not in output
    assert "cdce0" not in machine.run("ifconfig -a")
    machine.command("usb-plug", "r", "cdc-ether", "")
    # The freed unit is taken again, by a new adapter with its own address.
    machine.expect("cdce0: Ethernet address 02:cd:ce:00:00:01\n", seconds=60)
    assert "inet 10.9.0.3" in machine.run("ifconfig cdce0 inet 10.9.0.3/24 up; ifconfig cdce0")


def test_phy_drivers_identify_themselves(lab):
    """The PHYs of the kernel test's register files: each driver's attach line, and the generic driver's
    media line."""
    machine = lab.boot(kernel="TEST")
    machine.run("sysctl debug.run_test=mii_phys_are_identified_and_taken_by_their_drivers", seconds=120)
    machine.run("sysctl debug.run_test=mii_media_list_follows_the_abilities", seconds=120)
    log = machine.log
    for line in (
        "rgephy0 at miisim0 phy 2: RTL8211 1000BASE-T media interface\n",
        "rgephy0 at miisim0 phy 2: RTL8211B 1000BASE-T media interface\n",
        "rgephy0 at miisim0 phy 2: RTL8251 1000BASE-T media interface, rev. 1\n",
        "rlphy0 at miisim0 phy 2: RTL8201L 10/100 media interface, rev. 0\n",
        "ukphy0 at miisim0 phy 2: OUI 0x00800f, model 0x000c, rev. 1\n",
        "ukphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n",
    ):
        assert line in log, log


MEGABYTE = 1024 * 1024
CKSUM_GENERATOR = 0x04C11DB7


def cksum_remainder(byte):
    remainder = byte << 24
    for _ in range(8):
        remainder = (remainder << 1 ^ CKSUM_GENERATOR if remainder & 0x80000000 else remainder << 1) & 0xFFFFFFFF
    return remainder


CKSUM_TABLE = [cksum_remainder(byte) for byte in range(256)]


def posix_cksum(data):
    """What the guest's cksum prints first: the CRC of the data followed by its length in the fewest bytes,
    low byte first, complemented."""
    crc = 0
    for byte in data + len(data).to_bytes((len(data).bit_length() + 7) // 8, "little"):
        crc = (crc << 8 & 0xFFFFFFFF) ^ CKSUM_TABLE[(crc >> 24) ^ byte]
    return crc ^ 0xFFFFFFFF


ADAPTERS = {"cdce0": "cdc-ether:plain", "usmsc0": "smsc95xx:", "urndis0": "rndis:", "udav0": "dm9601:", "mos0": "mcs7830", "url0": "rtl8150",
            "aue0": "pegasus:", "cue0": "catc:", "kue0": "kl5kusb101:warm", "axe0": "asix:",
            "ure0": "rtl8153:", "axen0": "ax88179:", "mue0": "lan78xx:"}


def adapter_on_tap(lab, namespace, interface):
    machine = NamespacedMachine(namespace, [lab.root_disk()], [*CARD, "--usb", f"r:{ADAPTERS[interface]}:tap:tap0"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig {interface} inet {GUEST}/24 up")
    for _ in range(30):
        status = machine.run(f"ifconfig {interface}")
        if "status: active" in status or "status:" not in status:  # CDC has no media to show
            return machine
        machine.run("sleep 1")
    raise AssertionError(machine.log)


@needs_root
@pytest.mark.parametrize("interface", ADAPTERS)
def test_linux_pings_the_adapter_and_a_megabyte_crosses_each_way(lab, tmp_path, interface):
    """Linux pings the guest 100 times with 56 and 1472 bytes and, in fragments, with 8000; 1 MB goes from
    Linux to the guest by TCP and comes back, judged at each end; tshark finds no bad checksum and no
    malformed frame on the TAP."""
    namespace = Namespace(tmp_path)
    try:
        pcap = tmp_path / "tap.pcap"
        capture = namespace.capture(pcap)
        machine = adapter_on_tap(lab, namespace, interface)
        # An 8000-byte ping is six frames at the wire's speed, more than a full-speed adapter drains at once
        # when the host is busy: those go one at a time.
        for size, count, interval in ((56, 100, "0.02"), (1472, 100, "0.02"), (8000, 5, "0.5")):
            answer = namespace.run_beside(machine, "ping", "-c", str(count), "-i", interval, "-W", "5", "-s", str(size),
                                          GUEST)
            assert f"{count} packets transmitted, {count} received" in answer and " 0% packet loss" in answer, answer

        served, received = tmp_path / "served.bin", tmp_path / "received.bin"
        data = secrets.token_bytes(MEGABYTE)
        served.write_bytes(data)
        namespace.listen(7001, "socat", "-u", f"OPEN:{served}", "TCP4-LISTEN:7001,reuseaddr",
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        receiver = namespace.listen(7000, "socat", "-u", "TCP4-LISTEN:7000,reuseaddr", f"CREATE:{received}",
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # nc ends quietly after 20 idle seconds, so what arrived is judged by its size and sum, not its status.
        machine.run(f"nc -w 20 {PEER} 7001 > /tmp/in", seconds=1200)
        summed = machine.run("cksum /tmp/in").split()
        assert summed == [str(posix_cksum(data)), str(MEGABYTE), "/tmp/in"], f"the guest's copy: {summed}"
        machine.run(f"nc -N -w 20 {PEER} 7000 < /tmp/in", seconds=1200)
        back = received_copy(receiver, received)
        assert back == data, first_difference(data, back)
        counts = re.search(rf"^{interface}\s+\d+\s+\d+\s+(\d+)\s+\d+\s+(\d+)", machine.run("netstat -i"), re.M)
        assert counts and counts[1] == "0" and counts[2] == "0", machine.log

        namespace.stop(capture)
        # The payload is plain data: no dissector of whatever protocol usually has these ports reads it. Linux's
        # own frames are captured before it fills their checksums in, so only the guest's are judged.
        command = ["tshark", "-r", str(pcap), "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                   "-o", "tcp.check_checksum:TRUE", "-d", "tcp.port==7000,data", "-d", "tcp.port==7001,data",
                   "-Y", f"(ip.src == {GUEST} && (ip.checksum.status == 0 || icmp.checksum.status == 0 || "
                   "udp.checksum.status == 0 || tcp.checksum.status == 0)) || _ws.malformed", "-T", "fields", "-e", "frame.number", "-e",
                   "ip.src", "-e", "tcp.checksum.status", "-e", "ip.checksum.status", "-e", "frame.len", "-e", "tcp.len"]
        bad = subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()
        assert bad == [], bad
    finally:
        namespace.close()
