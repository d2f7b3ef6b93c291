"""The RTL8150 driver on the simulator's model: attach with the PHY its register images show, frames
padded to 60 bytes, and receive transfers judged by their trailer."""

import struct

from devices.test_usb import usb_boot
from devices.usb_ether import inject_cases

GUEST, PEER = "10.9.0.2", "10.9.0.1"
PEER_MAC = bytes.fromhex("020000000001")


def test_url_attaches_pads_and_reads_the_trailer(lab):
    machine = usb_boot(lab, "r:rtl8150")
    text = machine.log
    assert "url0: Ethernet address 02:cd:ce:00:00:00\n" in text, text
    # The identifier registers are not among the images: they read as 0.
    assert "ukphy0 at url0 phy 0: OUI 0x000000, model 0x0000, rev. 0\n" in text, text
    machine.run(f"ifconfig url0 inet {GUEST}/24 up")
    for _ in range(30):
        if "status: active" in machine.run("ifconfig url0"):
            break
        machine.run("sleep 1")
    machine.command("eth-log", "r")
    machine.run(f"ping -c 1 {PEER}", status=None)  # a 42-byte ARP request
    sent = [e.split() for e in machine.command("eth-log", "r").split(";") if e.startswith("tx ")]
    assert ["tx", "60"] in sent, sent

    frame = bytes.fromhex("02cdce000000") + PEER_MAC + b"\x08\x06" + bytes(46)
    inject_cases(machine, "url0", [
        (frame + struct.pack("<HH", 0x1000, 0), 1, 0),
        (frame + struct.pack("<HH", 0x0000, 0), 0, 1),
        (struct.pack("<HH", 0x1000, 0), 0, 1),
    ])
