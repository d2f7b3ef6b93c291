"""RFCOMM between two units of one kernel on one air, judged by tshark's RFCOMM dissector on the capture of
the HCI traffic, with every frame's check sequence recomputed here from the serial multiplexer standard."""

import subprocess

from bt.test_hci_unit import CARD, tshark, tshark_fields  # noqa: F401 (tshark is a fixture)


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

    # The session went 20 s after the last DLC's DISC, and its link the ACL expiry after that.
    discs = [float(f["frame.time_relative"]) for f in frames
             if number(f["btrfcomm.frame_type"]) == 0x43 and number(f["btrfcomm.dlci"])]
    rows = tshark_fields(capture, "frame.time_relative", display_filter="bthci_cmd.opcode == 0x0406")
    disconnects = [float(row[0]) - discs[-1] for row in rows]
    assert discs and disconnects and all(29.5 < after < 31.5 for after in disconnects), disconnects
