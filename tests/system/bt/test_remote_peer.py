"""A unit whose controller joins a hub's air, against a scripted remote device there (bt/peer.py): L2CAP both
ways with the remote's signalling judged by its own parser, RFCOMM flow control by FCoff and FCon and by single
credits, and the HCI capture judged by tshark and scapy."""

import struct

import pytest

from bt.peer import (CONFIG_RSP, CONNECT_REQ, DISCONNECT_REQ, ECHO_REQ, ECHO_RSP, INFO_RSP, MCC_FCOFF,
                     MCC_FCON, MCC_MSC, MCC_PN, PF, RFCOMM_PSM, SABM, UA, UIH, BluetoothPeer, address_bytes,
                     fcs, mtu_option, rfcomm_frame)
from bt.test_hci_unit import CARD, levels, tshark, tshark_fields  # noqa: F401 (tshark is a fixture)
from bt.test_rfcomm import number, rfcomm_frames
from net.hub import Hub

GUEST = address_bytes("02:ce:cd:00:00:01")
ACL_MTU, ACL_BUFFERS = 27, 3
SECOND = 1_000_000_000


def on_the_air(lab, tmp_path, **peer_options):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"air": tmp_path / "air.pcap"})
    peer = BluetoothPeer(hub.path, "air", **peer_options).start()
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", f"r:bt:acl={ACL_MTU}/{ACL_BUFFERS},air=hub:{hub.path}#air",
                                "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up")
    return hub, peer, machine, capture


def acl_in_flight(capture):
    """The most ACL packets the host ever had in the controller at once, per handle, by scapy's reading."""
    from scapy.layers.bluetooth import HCI_PHDR_Hdr
    from scapy.utils import rdpcap

    in_flight, most = {}, {}
    for packet in rdpcap(str(capture)):
        # scapy's reader does not know the link type: the records come as raw bytes.
        header = HCI_PHDR_Hdr(bytes(packet))
        raw = bytes(header.payload)
        direction = header.getfieldval("direction")  # not .direction, which scapy keeps for itself
        if direction == 0 and raw[0] == 2:
            handle = struct.unpack_from("<H", raw, 1)[0] & 0x0FFF
            in_flight[handle] = in_flight.get(handle, 0) + 1
            most[handle] = max(most.get(handle, 0), in_flight[handle])
        elif direction == 1 and raw[0] == 4 and raw[1] == 0x13:
            for i in range(raw[3]):
                handle, count = struct.unpack_from("<HH", raw, 4 + 4 * i)
                in_flight[handle & 0x0FFF] = in_flight.get(handle & 0x0FFF, 0) - count
    return most


def test_l2cap_with_a_remote_device(lab, tmp_path, tshark):  # noqa: F811
    hub, peer, machine, capture = on_the_air(lab, tmp_path, mtu=4000, completion_delay=2_000_000)
    machine.guest("bt/remote", "messages_echo", "unserved_psm_is_refused")

    # The remote connects to the guest's listener, after a refusal for a PSM nobody listens on.
    machine.start("/tests/bt/remote listen_for_the_remote")
    machine.expect("listening\n")
    made = {}
    peer.call(lambda p: p.connect(GUEST, 0x1005, then=lambda p, c: made.setdefault("refused", c)))
    peer.run_until(machine, lambda p: made.get("refused") and made["refused"].result is not None)
    assert made["refused"].result == 2
    peer.call(lambda p: p.connect(GUEST, 0x1001, then=lambda p, c: made.setdefault("channel", c)))
    peer.run_until(machine, lambda p: made.get("channel") and made["channel"].open)
    channel = made["channel"]
    messages = [b"x", bytes(range(48)), bytes(i * 5 & 0xFF for i in range(672))]
    peer.call(lambda p: [p.send_sdu(channel, m) for m in messages])
    peer.run_until(machine, lambda p: len(channel.received) == 3)
    assert channel.received == messages

    # Information and echo.
    asked = {}

    def ask(p):
        for kind in (2, 3, 4):
            asked[kind] = p.info_request(channel.link, kind)
        asked["echo"] = p.send_signal(channel.link, ECHO_REQ, b"are you there")

    peer.call(ask)
    peer.run_until(machine, lambda p: "echo" in asked and p.answers(ECHO_RSP, asked["echo"]))
    assert peer.answers(INFO_RSP, asked[2]) == [bytes.fromhex("0200000080000000")]
    assert peer.answers(INFO_RSP, asked[3]) == [bytes.fromhex("030000000200000000000000")]
    assert peer.answers(INFO_RSP, asked[4]) == [bytes.fromhex("04000100")]
    assert peer.answers(ECHO_RSP, asked["echo"]) == [b""]
    peer.call(lambda p: p.send_signal(channel.link, DISCONNECT_REQ, struct.pack("<HH", channel.theirs,
                                                                                  channel.mine)))

    # A configuration asking for an MTU of 40 is answered with result 1 and 48, which the second one offers.
    def small(p):
        p.first_mtu = 40
        p.connect(GUEST, 0x1001, then=lambda p, c: made.setdefault("small", c))

    peer.call(small)
    peer.run_until(machine, lambda p: made.get("small") and made["small"].open)
    channel = made["small"]
    configured = [data for when, code, ident, data in peer.signals if code == CONFIG_RSP and
                  struct.unpack_from("<H", data)[0] == channel.mine]
    assert configured == [struct.pack("<HHH", channel.mine, 0, 1) + mtu_option(48),
                          struct.pack("<HHH", channel.mine, 0, 0)]
    peer.call(lambda p: p.send_sdu(channel, bytes(48)))
    peer.run_until(machine, lambda p: channel.received)
    assert channel.received == [bytes(48)]

    # The remote closes the channel; the guest's read ends.
    peer.call(lambda p: p.send_signal(channel.link, DISCONNECT_REQ, struct.pack("<HH", channel.theirs,
                                                                                  channel.mine)))
    machine.finish()

    # A remote that never answers signalling: the connection times out.
    peer.call(lambda p: setattr(p, "silent", True))
    machine.guest("bt/remote", "silent_remote_times_out", seconds=300)
    assert "buffer overrun" not in machine.command("bt-log", "r")
    machine.run("sleep 12", seconds=60)  # the silent remote's link expires
    stats = machine.run("btunit ubt0 stats")
    machine.halt()
    hub.close()

    # The unit's statistics count what the capture holds.
    counts = {}
    for name, display_filter in (("commands", "bthci_cmd"), ("events", "bthci_evt"),
                                 ("ACL out", "bthci_acl && hci_h4.direction == 0x00"),
                                 ("ACL in", "bthci_acl && hci_h4.direction == 0x01")):
        counts[name] = len(tshark_fields(capture, "frame.number", display_filter=display_filter))
    assert f"commands {counts['commands']} events {counts['events']}" in stats, (stats, counts)
    assert f"ACL out {counts['ACL out']} in {counts['ACL in']}" in stats, (stats, counts)

    # The guest's connection requests, as the remote parsed them: the echo PSM twice, then the unserved one.
    asked_psms = [struct.unpack_from("<H", data)[0] for data in peer.answers(CONNECT_REQ)]
    assert asked_psms[:3] == [0x1001, 0x1001, 0x1201]
    # The guest's configuration asked for 4000 bytes on the second channel.
    requests = tshark_fields(capture, "btl2cap.option_mtu",
                             display_filter="btl2cap.cmd_code == 0x04 && hci_h4.direction == 0x00")
    assert ["4000"] in requests
    # Fragments of at most the controller's MTU, a start then continuations, never more in flight than its
    # buffers.
    rows = tshark_fields(capture, "bthci_acl.pb_flag", "bthci_acl.length",
                         display_filter="bthci_acl && hci_h4.direction == 0x00")
    assert rows and all(int(length) <= ACL_MTU for _, length in rows)
    assert {int(flag, 0) for flag, _ in rows} == {1, 2}
    # The silent remote's connection timed out after 30 s, and its link went 10 s after that.
    asked = [float(row[0]) for row in tshark_fields(capture, "frame.time_relative", display_filter=
                                                     "btl2cap.cmd_code == 0x02 && hci_h4.direction == 0x00")]
    gone = [float(row[0]) for row in tshark_fields(capture, "frame.time_relative",
                                                    display_filter="bthci_cmd.opcode == 0x0406")]
    assert gone and 39.5 < gone[-1] - asked[-1] < 41, (asked, gone)
    most = acl_in_flight(capture)
    assert most and max(most.values()) <= ACL_BUFFERS
    assert max(most.values()) == ACL_BUFFERS  # the slow completions let the long messages fill them


def test_rfcomm_flow_off_and_on_with_a_remote_device(lab, tmp_path, tshark):  # noqa: F811
    hub, peer, machine, capture = on_the_air(lab, tmp_path, credit_flow=False)
    before = levels(machine)
    held = {}

    def hold(p, channel, dlc):
        # Flow off, then a byte that lets the guest write, and flow on 2 s later.
        p.flow(False)
        held["off"] = p.now
        p._send_rfcomm(channel, bytes([dlc.dlci << 2 | 1, UIH, 0x03, ord("g"), fcs(bytes([dlc.dlci << 2 | 1,
                                                                                            UIH]))]))

        def on(q):
            held["on"] = q.now
            q.flow(True)

        p.at(p.now + 2 * SECOND, on)

    peer.on_dlc_open = hold
    machine.guest("bt/remote", "stream_waits_for_flow_on", seconds=60)
    # The session and its link go once the last DLC has closed.
    machine.run("sleep 35", seconds=120)
    assert levels(machine) == before
    machine.halt()
    hub.close()

    log = peer.rfcomm_log
    first = log[:2]
    # The session opens with SABM on DLCI 0, whose bytes the standard's check sequence closes with 1c.
    assert peer.channels[min(c for c in peer.channels if peer.channels[c].psm == RFCOMM_PSM)].received[0] == \
        bytes.fromhex("033f011c")
    assert first[0][2] == SABM
    pn = first[1][5]
    assert first[1][2] == UIH and pn[0] >> 2 == MCC_PN and pn[3] >> 4 == 0xF and pn[9] == 7
    # Then SABM on DLCI 2, and the guest's modem status command for it.
    opening = [(dlci, kind, info[0] if dlci == 0 and info else None) for _, dlci, kind, _, _, info, *_ in log]
    assert opening[2] == (2, SABM, None)
    assert (0, UIH, MCC_MSC << 2 | 0x03) in opening[3:6]
    assert all(entry[6] for entry in log)  # every frame's check sequence is right
    # No data on the DLC between flow off and flow on, all of it after.
    data = [(when, info) for when, dlci, kind, _, _, info, *_ in log if dlci == 2 and kind == UIH and info]
    early = [when for when, info in data if when < held["on"]]
    assert early == [] and held["on"] - held["off"] >= 2 * SECOND
    answered = [info[0] >> 2 for _, dlci, kind, _, _, info, *_ in log if dlci == 0 and kind == UIH and info
                and not info[0] & 0x02]
    assert MCC_FCOFF in answered and MCC_FCON in answered and MCC_MSC in answered
    # tshark reads the guest's frames alike: the check sequences as the standard computes them, the PN
    # asking for credit flow, and, once refused, no credits on any frame.
    frames = rfcomm_frames(capture)
    assert [frame["bytes"] for frame in frames] == [entry[7] for entry in log]
    for frame in frames:
        payload = frame["bytes"]
        covered = 2 if payload[1] & 0xEF == 0xEF else (3 if payload[2] & 1 else 4)
        assert fcs(payload[:covered]) == payload[-1] == number(frame["btrfcomm.fcs"]), payload.hex()
    assert number(next(f for f in frames if f["btrfcomm.pn.cl"])["btrfcomm.pn.cl"]) == 0xF
    assert not any(frame["btrfcomm.credits"] for frame in frames)


def test_rfcomm_flow_off_and_on_by_the_modem_status(lab, tmp_path):
    """A remote without credits stops the DLC by the flow-control bit of its modem status: what the guest
    writes meanwhile waits, and goes once the bit clears, with no further write to push it."""
    hub, peer, machine, _ = on_the_air(lab, tmp_path, credit_flow=False)
    held = {}

    def modem_status(p, channel, dlc, stopped):
        p._send_mcc(channel, MCC_MSC, True, bytes([dlc.dlci << 2 | 0x03, 0x8F if stopped else 0x8D]))

    def hold(p, channel, dlc):
        modem_status(p, channel, dlc, True)
        p._send_rfcomm(channel, rfcomm_frame(p._command_address(dlc.dlci), UIH, b"g"))

        def on(q):
            held["on"] = q.now
            modem_status(q, channel, dlc, False)

        p.at(p.now + 2 * SECOND, on)

    peer.on_dlc_open = hold
    machine.guest("bt/remote", "stream_waits_for_flow_on", seconds=60)
    machine.halt()
    hub.close()
    data = [when for when, dlci, kind, _, _, info, *_ in peer.rfcomm_log if dlci == 2 and kind == UIH and info]
    assert data and min(data) >= held["on"]


STRAY_ANSWERS = {MCC_PN: struct.pack("<BBBBHBB", 2, 0, 0, 0, 127, 0, 0), MCC_MSC: bytes([2 << 2 | 0x03, 0x8D])}


@pytest.mark.parametrize("kind", STRAY_ANSWERS, ids=["parameters", "modem status"])
def test_rfcomm_answers_that_are_not_awaited_stop_no_timer(lab, tmp_path, kind):
    """Where the guest's SABM should be answered, the remote sends another answer to the DLC's parameter
    negotiation or to its modem status: the DLC still waits for UA no longer than its timer."""
    hub, peer, machine, _ = on_the_air(lab, tmp_path)
    answer = peer._rfcomm

    def stray(channel, frame):
        if len(frame) >= 2 and frame[0] >> 2 == 2 and frame[1] & ~PF == SABM:
            peer._send_mcc(channel, kind, False, STRAY_ANSWERS[kind])
            return
        answer(channel, frame)

    peer._rfcomm = stray
    machine.guest("bt/remote", "rfcomm_connection_times_out", seconds=60)
    machine.halt()
    hub.close()


def test_inquiry_pages_and_authentication_on_the_air(lab, tmp_path, tshark):  # noqa: F811
    hub, peer, machine, capture = on_the_air(lab, tmp_path)
    found = machine.run("btunit ubt0 inquiry 1")
    assert "found 02:ce:cd:00:00:50 class 5a020c" in found and "1 found" in found
    peer.accept = False
    machine.guest("bt/remote", "page_is_refused", "nobody_answers_the_page")
    peer.accept, peer.authenticate = True, False
    machine.guest("bt/remote", "authentication_is_refused")
    machine.run("sleep 12", seconds=60)  # the refused link expires
    peer.authenticate = True
    machine.guest("bt/remote", "authenticated_connection")
    machine.halt()
    hub.close()
    rows = tshark_fields(capture, "bthci_evt.code", "bthci_evt.status",
                         display_filter="bthci_evt.code == 0x03 || bthci_evt.code == 0x06")
    codes = [(int(code, 16), int(status, 16)) for code, status in rows]
    # Refused, timed out, then authentication failed on one link and succeeded on the next.
    assert codes[:2] == [(0x03, 0x0F), (0x03, 0x04)]
    assert (0x06, 0x05) in codes and codes[-1] == (0x06, 0x00)
    # The remote heard the inquiry, three pages and two requests to authenticate.
    kinds = [kind for _, kind, *_ in peer.air_log]
    assert kinds.count(1) == 1 and kinds.count(3) == 3 and kinds.count(6) == 2
    # The hub's record of the air holds the guest's frames, the page to nobody among them.
    rows = tshark_fields(tmp_path / "air.pcap", "eth.type", display_filter="eth.src == 0a:ce:cd:00:00:01")
    assert rows and all(int(row[0], 16) == 0x88B5 for row in rows) and len(rows) == len(peer.air_log) + 1


@pytest.mark.long
def test_a_megabyte_each_way_under_single_credits(lab, tmp_path, tshark):  # noqa: F811
    hub, peer, machine, capture = on_the_air(lab, tmp_path)
    machine.guest("bt/remote", "megabyte_under_single_credits", seconds=1200)
    machine.halt()
    hub.close()
    # The guest never sent a frame it had no credit for, and granted the remote its credits as it read.
    assert peer.unearned == 0
    data = [info for _, dlci, kind, _, _, info, *_ in peer.rfcomm_log if dlci == 2 and kind == UIH and info]
    assert sum(map(len, data)) == 1024 * 1024
    granted = [int(row[0]) for row in tshark_fields(capture, "btrfcomm.credits",
                                                     display_filter="btrfcomm.credits && hci_h4.direction == 0x00")
               if row[0]]
    assert sum(granted) + 7 >= peer.dlcs[2].sent >= len(data)


def test_a_flood_of_connection_requests_beyond_the_listen_queue(lab, tmp_path):
    hub, peer, machine, _ = on_the_air(lab, tmp_path)
    before = levels(machine)
    machine.start("/tests/bt/remote listen_without_accepting")
    machine.expect("listening\n")
    channels = []

    def more(p, channel):
        channels.append(channel)
        if channel is not None and len(channels) < 8:
            p.connect(GUEST, 0x1001, then=more)

    peer.call(lambda p: p.connect(GUEST, 0x1001, then=more))
    peer.run_until(machine, lambda p: len(channels) == 8 and all(c.result is not None for c in channels))
    results = [c.result for c in channels]
    # The queue takes what it has room for, in order, and the rest are told nobody listens.
    taken = results.count(0)
    assert taken >= 1 and results == [0] * taken + [2] * (8 - taken), results
    machine.finish()
    # The queued connections go with the listener, and the link after them.
    peer.run_until(machine, lambda p: all(c.closed for c in channels[:taken]), seconds=10)
    machine.run("sleep 12", seconds=60)
    assert levels(machine) == before
    machine.halt()
    hub.close()


def test_the_remote_opens_rfcomm_to_a_guest_listener(lab, tmp_path):
    """With credit flow and without: the guest's answers to the session's opening, and data echoed."""
    hub, peer, machine, _ = on_the_air(lab, tmp_path, initial_credits=3)
    machine.start("/tests/bt/remote rfcomm_listen_for_the_remote")
    machine.expect("listening\n")
    message = bytes(i * 11 & 0xFF for i in range(3000))
    answers = []
    for credit_flow in (True, False):
        peer.credit_flow = credit_flow
        peer.rfcomm_log = []
        made = {}
        peer.call(lambda p: made.setdefault("dlc", p.rfcomm_connect(GUEST, 1)))
        peer.run_until(machine, lambda p: made.get("dlc") and made["dlc"].open)
        dlc = made["dlc"]
        peer.call(lambda p: p.rfcomm_send(dlc, message))
        peer.run_until(machine, lambda p: len(dlc.received) >= len(message))
        assert bytes(dlc.received) == message
        answers.append((dlc.pn_answer, dlc.credit_flow, list(peer.rfcomm_log)))
        peer.call(lambda p: p.rfcomm_close(dlc))
        peer.run_until(machine, lambda p: not dlc.open or any(e[2] == UA and e[1] == 2 for e in p.rfcomm_log[-3:]))
        machine.run_for(25)  # the session goes after its last DLC
    machine.finish()
    machine.halt()
    hub.close()
    for (pn, credit_flow, log), wanted in zip(answers, (True, False)):
        # The responder's UA on DLCI 0: C/R set, F set, its check sequence over three bytes.
        ua = next(entry for entry in log if entry[1] == 0 and entry[2] == UA)
        assert ua[3]
        # The PN answer takes credit flow when offered, with credits of its own, and not otherwise.
        assert credit_flow == wanted
        assert pn[0] == 2 and (pn[1] >> 4 == 0xE) == wanted and ((pn[7] & 7) > 0) == wanted
        assert struct.unpack_from("<H", pn, 4)[0] <= 127
        assert any(entry[1] == 2 and entry[2] == UA for entry in log)
        assert all(entry[6] for entry in log)
    assert peer.unearned == 0
