"""RFCOMM between two units of one kernel on one air, judged by tshark's RFCOMM dissector on the capture of
the HCI traffic, with every frame's check sequence recomputed here from the serial multiplexer standard."""

import subprocess

import pytest

from bt.test_hci_unit import CARD, levels, tshark, tshark_fields  # noqa: F401 (tshark is a fixture)


def fcs(data):
    """The reflected CRC-8 of 3GPP TS 07.10 (x^8 + x^2 + x + 1), started at 0xff, its complement sent."""
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xE0 if crc & 1 else crc >> 1
    return 0xFF - crc


def test_the_check_sequence_of_the_standard():
    assert fcs(bytes([0x03, 0x3F, 0x01])) == 0x1C


def rfcomm_frames(capture):
    """Per RFCOMM frame: its time, the unit's direction, and the fields the checks below read."""
    fields = ("frame.time_relative", "hci_h4.direction", "btrfcomm.dlci", "btrfcomm.frame_type",
              "btrfcomm.pf", "btrfcomm.cr", "btrfcomm.len", "btrfcomm.credits", "btrfcomm.fcs",
              "btrfcomm.mcc.cmd", "btrfcomm.mcc.cr", "btrfcomm.pn.cl", "btrfcomm.pn.i", "frame.number", "btl2cap.cid")
    rows = tshark_fields(capture, *fields, display_filter="btrfcomm && hci_h4.direction == 0x00")
    frames = [dict(zip(fields, row)) for row in rows]
    # The frames' bytes, as L2CAP carried them: with RFCOMM's dissector off, they are the channel's payload.
    command = ["tshark", "-r", str(capture), "--disable-protocol", "btrfcomm", "-Y", "btl2cap.cid >= 0x40 && hci_h4.direction == 0x00",
               "-T", "fields", "-E", "separator=|", "-e", "frame.number", "-e", "btl2cap.payload"]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    payloads = dict(line.split("|") for line in out.splitlines() if line)
    for frame in frames:
        frame["bytes"] = bytes.fromhex(payloads[frame["frame.number"]].replace(":", ""))
    return frames


def number(text):
    """A field's value, or None when the frame lacks it; tshark gives several values comma-separated."""
    if not text:
        return None
    value = text.split(",")[0]
    return int(value, 16) if value.startswith("0x") else int(value)


def test_streams_between_two_units(lab, tmp_path, tshark):  # noqa: F811
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt",
                                "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    for value in ("0", "22", "32768", "-1"):
        assert "Invalid argument" in machine.run(f"sysctl -w net.bluetooth.rfcomm.mtu_default={value} 2>&1",
                                                  status=None)
    assert machine.sysctl("net.bluetooth.rfcomm.mtu_default") == 127
    machine.guest("bt/rfcomm", "refusals", "streams_cross_both_ways", "writes_block_when_the_peer_grants_nothing",
                  seconds=600)
    # The last DLC has closed; the session stays its 20 seconds, then goes with its L2CAP channel, and the
    # link that no channel holds goes 10 seconds after that.
    machine.run("sleep 35", seconds=60)
    machine.halt()

    frames = rfcomm_frames(capture)
    assert frames
    # Every frame's check sequence is the standard's: over address, control and length, or for UIH over
    # address and control only.
    payloads = [frame["bytes"] for frame in frames]
    for frame, payload in zip(frames, payloads):
        covered = 2 if payload[1] & 0xEF == 0xEF else (3 if payload[2] & 1 else 4)
        assert fcs(payload[:covered]) == payload[-1] == number(frame["btrfcomm.fcs"]), payload.hex()

    # The initiator opens the multiplexer: 03 3f 01 1c on the air first.
    assert payloads[0] == bytes([0x03, 0x3F, 0x01, 0x1C])
    # Then PN asking for credit flow control with 7 credits, SABM on DLCI 2 and the modem status.
    pn = [f for f in frames if number(f["btrfcomm.mcc.cmd"]) == 0x20 and number(f["btrfcomm.mcc.cr"]) == 1]
    assert pn and number(pn[0]["btrfcomm.pn.cl"]) == 0xF and number(pn[0]["btrfcomm.pn.i"]) == 0
    assert pn[0]["bytes"][-2] == 7  # the window byte: 7 credits
    answers = [f for f in frames if number(f["btrfcomm.mcc.cmd"]) == 0x20 and number(f["btrfcomm.mcc.cr"]) == 0]
    assert answers and number(answers[0]["btrfcomm.pn.cl"]) == 0xE
    sabm = [number(f["btrfcomm.dlci"]) for f in frames if number(f["btrfcomm.frame_type"]) == 0x2F]
    assert sabm[:2] == [0, 2]
    assert any(number(f["btrfcomm.mcc.cmd"]) == 0x38 for f in frames)

    # Credits: no side sends a DLC more data frames than it was granted credits, 7 by PN and then those
    # carried by the other side's frames of the DLC. The sides are told apart by the channel a frame goes to.
    data = [f for f in frames if number(f["btrfcomm.frame_type"]) == 0xEF and number(f["btrfcomm.dlci"])]
    assert data
    channels = sorted({f["btl2cap.cid"] for f in frames})
    assert len(channels) == 2, channels
    granted = {}
    for frame in data:
        key = (frame["btl2cap.cid"], number(frame["btrfcomm.dlci"]))
        granted.setdefault(key, 7)
        if number(frame["btrfcomm.len"]):
            granted[key] -= 1
        assert granted[key] >= 0, f"{key} sent past its credits"
        if number(frame["btrfcomm.pf"]) and frame["btrfcomm.credits"]:
            other = (channels[1] if key[0] == channels[0] else channels[0], key[1])
            granted[other] = granted.get(other, 7) + number(frame["btrfcomm.credits"])
    # No frame is longer than the DLC's MTU, and a frame carrying credits gives up one byte for them.
    assert max(number(f["btrfcomm.len"]) for f in data) <= 127

    # The session goes one of two ways after its last DLC. When a side's DISC is answered by UA and finds no
    # DLC left, that side sends DISC on DLCI 0 at once; when the two sides' DISCs cross, each closes its last
    # DLC on the other's DISC and its session timer frees the session 20 s later. The link goes the ACL
    # expiry, 10 s, after that.
    discs = [(float(f["frame.time_relative"]), number(f["btrfcomm.dlci"])) for f in frames
             if number(f["btrfcomm.frame_type"]) == 0x43]
    last_dlc = max(time for time, dlci in discs if dlci)
    session_disc = [time for time, dlci in discs if dlci == 0 and time >= last_dlc]
    session_end = session_disc[0] if session_disc else last_dlc + 20
    rows = tshark_fields(capture, "frame.time_relative", display_filter="bthci_cmd.opcode == 0x0406")
    disconnects = [float(row[0]) - session_end for row in rows]
    assert disconnects and all(9.5 < after < 11.5 for after in disconnects), (session_disc, disconnects)


def acl_frames(log, direction):
    """The L2CAP channel and RFCOMM bytes of each ACL packet of a bt-log in one direction ("in" or "out")."""
    frames = []
    for entry in log.split("; "):
        words = entry.split()
        if words[:2] != [direction, "acl"]:
            continue
        packet = bytes.fromhex(words[2])
        cid = int.from_bytes(packet[6:8], "little")
        if cid >= 0x40:
            frames.append((cid, packet[8:]))
    return frames


def uih(address, payload):
    """A UIH frame without credits: its check sequence covers address and control only."""
    header = bytes([address, 0xEF, len(payload) << 1 | 1])
    return header + payload + bytes([fcs(header[:2])])


def test_multiplexer_commands_from_the_peer(lab):
    """Control messages injected on the second unit's session as if the first unit had sent them: each is
    answered as the standard has it, and a frame with a wrong check sequence gets no answer."""
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt"])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    before = levels(machine)
    machine.command("bt-log", "r.1")
    machine.start("/tests/bt/rfcomm hold_a_connection &")
    machine.expect("connected\n")
    # The second unit's channel is where the first unit's frames go.
    machine.run("sleep 0.5")  # the modem status exchange of the new DLC
    (cid, _), *_ = acl_frames(machine.command("bt-log", "r.1"), "out")
    machine.command("bt-log", "r.2")

    def inject(frame):
        l2cap = len(frame).to_bytes(2, "little") + cid.to_bytes(2, "little") + frame
        machine.command("bt-inject", "r.2", "acl", ("0120" + (len(l2cap)).to_bytes(2, "little").hex() +
                                                    l2cap.hex()))
        machine.run("sleep 0.2")
        return [frame for _, frame in acl_frames(machine.command("bt-log", "r.2"), "out")]

    dlci_2 = 2 << 2 | 0x03
    # The held DLC: channel 3 of a session the first unit opened, so DLCI 6; the second unit's frames on it
    # carry C/R clear.
    held = 6 << 2 | 0x01
    cases = [
        # RPN query for DLCI 2: the defaults, and every parameter acceptable but the parity type.
        (uih(0x03, bytes([0x93, 0x03, dlci_2])),
         uih(0x01, bytes([0x91, 0x11, dlci_2, 0x03, 0x03, 0x00, 0x11, 0x13, 0x6F, 0x3F]))),
        # RPN asking for 7 data bits and even parity: neither bit in the answer's mask.
        (uih(0x03, bytes([0x93, 0x11, dlci_2, 0x03, 0x0A, 0x00, 0x11, 0x13, 0x7F, 0x3F])),
         uih(0x01, bytes([0x91, 0x11, dlci_2, 0x03, 0x0A, 0x00, 0x11, 0x13, 0x65, 0x3F]))),
        # Line status 0x35 comes back as 0x05.
        (uih(0x03, bytes([0x53, 0x05, dlci_2, 0x35])), uih(0x01, bytes([0x51, 0x05, dlci_2, 0x05]))),
        # A type nobody handles: NSC with the type byte.
        (uih(0x03, bytes([0xF3, 0x01])), uih(0x01, bytes([0x11, 0x03, 0xF3]))),
        # Test: its values echoed.
        (uih(0x03, bytes([0x23, 0x07, 1, 2, 3])), uih(0x01, bytes([0x21, 0x07, 1, 2, 3]))),
        # Flow off and on, answered. Flow on restarts the open DLCs, which here grants the 25 credits due
        # (4096 bytes of room in frames of 127, less the 7 of the negotiation).
        (uih(0x03, bytes([0x63, 0x01])), uih(0x01, bytes([0x61, 0x01]))),
        (uih(0x03, bytes([0xA3, 0x01])),
         [uih(0x01, bytes([0xA1, 0x01])), bytes([held, 0xFF, 0x01, 25, fcs(bytes([held, 0xFF]))])]),
        # Modem status for a DLCI without a DLC: DM on it, with F set and, from the side that did not open
        # the session, C/R set.
        (uih(0x03, bytes([0xE3, 0x05, 20 << 2 | 0x03, 0x8D])), bytes([20 << 2 | 3, 0x1F, 0x01, fcs(
            bytes([20 << 2 | 3, 0x1F, 0x01]))])),
    ]
    for sent, expected in cases:
        assert inject(sent) == (expected if isinstance(expected, list) else [expected]), sent.hex()
    # A wrong check sequence: dropped without an answer.
    bad = bytearray(uih(0x03, bytes([0x93, 0x03, dlci_2])))
    bad[-1] ^= 0x55
    assert inject(bytes(bad)) == []

    # Frames that lie or make no sense are dropped, or refused for a DLC that is not there.
    def frame(address, control, length_byte, payload, covered=2):
        head = bytes([address, control, length_byte])
        return head + payload + bytes([fcs(head[:covered])])

    hostile = [
        (bytes([0x03, 0xEF, 0x01]), []),  # shorter than any frame
        (frame(0x03, 0xEF, 10 << 1 | 1, bytes([0x93, 0x03, dlci_2])), []),  # a length past the frame
        (frame(0x03, 0xEF, 2 << 1 | 1, bytes([0x93, 0x03, dlci_2])), []),  # a length short of it
        (frame(0x03, 0xEF, 3 << 1 | 1, bytes([0x92, 0x03, dlci_2])), []),  # a type byte without EA
        (frame(0x03, 0xEF, 4 << 1 | 1, bytes([0x93, 0x06, 0x03, dlci_2])), []),  # a 3-byte length of 1
        (frame(0x03, 0xFF, 3 << 1 | 1, bytes([0x05, 0xA3, 0x01])), []),  # credits on DLCI 0: not a message
        (uih(63 << 2 | 3, b"x"), [bytes([63 << 2 | 3, 0x1F, 0x01, fcs(bytes([63 << 2 | 3, 0x1F, 0x01]))])]),
        (frame(0x03, 0x3F, 0x01, b"", covered=3)[:3] + bytes([0x00]), []),  # a SABM with a bad sum
        (uih(0x03, bytes([0x83, 0x11, 6, 0xF0, 0, 0, 0, 0, 0, 7])),  # PN for the open DLC, frame size 0
         [uih(0x01, bytes([0x81, 0x11, 6, 0, 0, 0, 23, 0, 0, 0]))]),
        (uih(0x03, bytes([0x83, 0x11, 6, 0xF0, 0, 0, 0xFF, 0xFF, 0, 7])),  # and 65535: the session's limit
         [uih(0x01, bytes([0x81, 0x11, 6, 0, 0, 0, 666 & 0xFF, 666 >> 8, 0, 0]))]),
        # PN for channel 3 with the direction bit of this side's own DLCIs: the peer may not open DLCI 7.
        (uih(0x03, bytes([0x83, 0x11, 7, 0xF0, 0, 0, 127, 0, 0, 7])), []),
    ]
    for sent, expected in hostile:
        assert inject(sent) == expected, sent.hex()
    # The session still answers.
    assert inject(cases[0][0]) == [cases[0][1]]
    machine.run("wait")
    # Once the session and its link have gone, nothing is left of them.
    machine.run("sleep 35", seconds=60)
    assert levels(machine) == before
    machine.halt()


def test_unplugging_in_the_middle_of_a_stream(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt"])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    before = levels(machine)
    machine.start("/tests/bt/rfcomm a_transfer_fails_when_the_controller_goes")
    machine.expect("connected\n")
    machine.run_for(0.5)  # the stream is under way
    machine.command("usb-unplug", "r.1")
    output = machine.finish(seconds=120)
    # The far end's link is severed; the near end's socket is disconnected under the writer.
    assert "reader: Link has been severed after some data" in output, output
    assert "writer: Broken pipe" in output, output
    assert "ubt0: detached" in machine.log
    # What the sockets, the session and the link held is given back.
    assert levels(machine) == before
    machine.halt()


@pytest.mark.parametrize("setting, test", [("auth=auto", "encrypted_stream"),
                                           ("auth=deny", "encrypted_connection_is_aborted")])
def test_an_encrypted_channel_waits_for_the_link(lab, tmp_path, tshark, setting, test):  # noqa: F811
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", f"r.1:bt:{setting}", "--usb", "r.2:bt",
                                "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    machine.guest("bt/rfcomm", test)
    machine.halt()
    rows = tshark_fields(capture, "bthci_cmd.opcode", "btrfcomm.frame_type", "btrfcomm.dlci",
                         display_filter="hci_h4.direction == 0x00 && (bthci_cmd.opcode == 0x0411 || "
                                        "bthci_cmd.opcode == 0x0413 || btrfcomm.frame_type == 0x2f)")
    order = [int(row[0], 16) if row[0] else ("SABM", number(row[2])) for row in rows]
    # The session opens as usual; the channel's own SABM waits for authentication and encryption.
    assert order[0] == ("SABM", 0), order
    if test == "encrypted_stream":
        assert order[1:4] == [0x0411, 0x0413, ("SABM", 12)], order  # channel 6 is DLCI 12
    else:
        assert 0x0411 in order and ("SABM", 12) not in order, order
