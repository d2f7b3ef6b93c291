"""Bluetooth under attack: with an RFCOMM connection held between two units of one kernel, seeded hostile
L2CAP signalling and RFCOMM frames are injected on the second unit's link as if the first had sent them.
Signalling: commands longer or shorter than their packet, codes 0 and 0x0c and beyond, configuration
options of length 0, 1 and 255, command rejects of 8 bytes, and floods of connection requests. RFCOMM:
lengths that lie, credits on DLCI 0, DLCI 63, PN frame sizes 0 and 65535, modem status for DLCs that are not
there, wrong check sequences. After each batch the shell must answer; once the connection, the channels and
the link have gone, the buffers and pools must be back to their level.

hostile_bluetooth_remote sends the same from a remote device on a hub's air, through the controller's own
cutting of ACL data, with its connection held to the remote's RFCOMM server."""

import random

from bt.peer import START, BluetoothPeer
from bt.test_hci_unit import CARD, levels
from bt.test_rfcomm import acl_frames, fcs, uih
from campaign import campaign
from net.hub import Hub

BATCHES, FRAMES = 3, 25
SIGNALLING_CID = 0x0001
RFCOMM_PSM = 0x0003
LINK_HANDLE = 0x0001  # the second unit's handle of the link, with the first fragment's boundary
SETTLE_TRIES = 12  # of 10 s each: unfinished channels wait out their response timer, the link its expiry


def l2cap(cid, payload, length=None):
    length = len(payload) if length is None else length
    return length.to_bytes(2, "little") + cid.to_bytes(2, "little") + payload


def signalling(dice):
    """One signalling command, more or less wrong; its L2CAP length may disagree with it too."""
    ident = dice.randrange(256)
    kind = dice.randrange(7)
    if kind == 0:  # any code, any data
        code = dice.choice([0x00, 0x0C, 0x0D, 0xFF, dice.randrange(256)])
        data = bytes(dice.randrange(256) for _ in range(dice.choice([0, 1, 4, 8, 40])))
    elif kind == 1:  # connection request, often for RFCOMM
        code = 0x02
        data = dice.choice([RFCOMM_PSM, 0x1001, 0x0005, 0]).to_bytes(2, "little") + \
            dice.randrange(0x40, 0x80).to_bytes(2, "little")
    elif kind == 2:  # configuration request with odd options
        code = 0x04
        option_length = dice.choice([0, 1, 2, 255])
        option = bytes([dice.choice([0x01, 0x02, 0x03, 0x04, 0x7F, 0x80]), option_length])
        option += bytes(dice.randrange(256) for _ in range(min(option_length, dice.choice([0, 1, 2, 8]))))
        data = dice.randrange(0x40, 0x48).to_bytes(2, "little") + dice.choice([0, 1]).to_bytes(2, "little") + option
    elif kind == 3:  # command reject of 8 bytes
        code = 0x01
        data = bytes(dice.randrange(256) for _ in range(8))
    elif kind == 4:  # information, echo, disconnection
        code = dice.choice([0x0A, 0x08, 0x06])
        data = bytes(dice.randrange(256) for _ in range(dice.choice([0, 2, 4, 16])))
    elif kind == 5:  # responses nobody asked for
        code = dice.choice([0x03, 0x05, 0x07, 0x09, 0x0B])
        data = bytes(dice.randrange(256) for _ in range(dice.choice([0, 4, 8, 12])))
    else:  # two commands in one packet, the second cut
        first = bytes([0x08, ident, 2, 0, 1, 2])
        return l2cap(SIGNALLING_CID, first + bytes([0x0A, ident, 2, 0, 1]))
    stated = len(data) + dice.choice([0, 0, 0, 1, -1, 100])
    command = bytes([code, ident]) + max(stated, 0).to_bytes(2, "little") + data
    return l2cap(SIGNALLING_CID, command, length=dice.choice([None] * 6 + [len(command) + 3, len(command) - 1]))


def rfcomm(dice, cid):
    """One RFCOMM frame on the session's channel, more or less wrong."""
    dlci = dice.choice([0, 0, 0, 2, 6, 20, 63, dice.randrange(64)])
    address = dlci << 2 | dice.choice([0x01, 0x03])
    kind = dice.randrange(5)
    if kind == 0:  # multiplexer commands with random values
        kind_byte = dice.choice([0x83, 0xE3, 0x93, 0x53, 0x63, 0xA3, 0x23, 0xF3, dice.randrange(256) | 1])
        values = bytes(dice.randrange(256) for _ in range(dice.choice([0, 1, 2, 8, 9])))
        frame = uih(0x03, bytes([kind_byte, len(values) << 1 | 1]) + values)
    elif kind == 1:  # PN with frame sizes at the edges
        size = dice.choice([0, 1, 23, 65535])
        frame = uih(0x03, bytes([0x83, 0x11, dice.choice([2, 6, 62]), 0xF0, 0, 0]) + size.to_bytes(2, "little")
                    + bytes([0, dice.randrange(8)]))
    elif kind == 2:  # a length that lies
        payload = bytes(dice.randrange(256) for _ in range(dice.choice([0, 1, 5, 20])))
        length = dice.choice([len(payload) + 1, len(payload) + 50, max(len(payload) - 1, 0), 127])
        head = bytes([address, 0xEF, length << 1 | 1])
        frame = head + payload + bytes([fcs(head[:2])])
    elif kind == 3:  # credits, on DLCI 0 or elsewhere
        head = bytes([address, 0xFF, 1 << 1 | 1])
        frame = head + bytes([dice.randrange(256), 0x42, fcs(head[:2])])
    else:  # SABM, DISC, UA, DM with good or bad sums
        control = dice.choice([0x3F, 0x53, 0x73, 0x1F, 0x2F])
        head = bytes([address, control, 0x01])
        frame = head + bytes([fcs(head) ^ dice.choice([0, 0, 0x55])])
    return l2cap(cid, frame)


def inject(machine, packet, dice):
    """As an ACL packet of the link, now and then with a boundary flag that makes no sense."""
    boundary = dice.choice([2] * 10 + [0, 1, 3])
    header = (LINK_HANDLE | boundary << 12).to_bytes(2, "little") + len(packet).to_bytes(2, "little")
    machine.command("bt-inject", "r.2", "acl", (header + packet).hex())


@campaign(short=1, long=40, name="hostile_bluetooth")
def hostile_bluetooth(lab, seed):
    dice = random.Random(seed)
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt"])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    before = levels(machine)
    machine.command("bt-log", "r.1")
    machine.start("/tests/bt/rfcomm hold_a_connection &")
    machine.expect("connected\n")
    machine.run("sleep 0.5")
    (cid, _), *_ = acl_frames(machine.command("bt-log", "r.1"), "out")
    sent = 0
    for _ in range(BATCHES):
        for _ in range(FRAMES):
            inject(machine, signalling(dice) if dice.random() < 0.5 else rfcomm(dice, cid), dice)
            sent += 1
        assert machine.run("echo alive") == "alive\n"
    machine.run("wait", seconds=60)
    for _ in range(SETTLE_TRIES):
        if levels(machine) == before:
            break
        machine.run("sleep 10", seconds=60)
    assert levels(machine) == before, (levels(machine), before)
    machine.halt()
    return {"frames": sent}


def settle(machine, before):
    machine.run("wait", seconds=60)
    for _ in range(SETTLE_TRIES):
        if levels(machine) == before:
            break
        machine.run("sleep 10", seconds=60)
    assert levels(machine) == before, (levels(machine), before)


@campaign(short=1, long=40, name="hostile_bluetooth_remote")
def hostile_bluetooth_remote(lab, seed):
    dice = random.Random(seed)
    hub = Hub(lab.folder / "hub", members=2)
    peer = BluetoothPeer(hub.path, "air").start()
    try:
        machine = lab.boot(options=[*CARD, "--usb", f"r:bt:acl=27/3,air=hub:{hub.path}#air"])
        machine.run("btunit ubt0 up")
        before = levels(machine)
        machine.start("/tests/bt/remote hold_a_connection_to_the_remote &")
        machine.expect("connected\n")
        channel = peer.rfcomm_channel()
        sent = 0
        for _ in range(BATCHES):
            packets = [signalling(dice) if dice.random() < 0.5 else rfcomm(dice, channel.theirs)
                       for _ in range(FRAMES)]
            boundaries = [dice.choice([START] * 10 + [0, 1, 3]) for _ in packets]

            def attack(p, packets=packets, boundaries=boundaries):
                for packet, boundary in zip(packets, boundaries):
                    p.send_raw_acl(channel.link, boundary, packet)

            peer.call(attack)
            sent += len(packets)
            assert machine.run("echo alive") == "alive\n"
        settle(machine, before)
        machine.halt()
    finally:
        hub.close()
    return {"frames": sent}
