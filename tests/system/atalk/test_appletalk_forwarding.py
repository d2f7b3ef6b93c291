"""A guest with le0 on one segment and le1 on another forwards DDP between a peer on each: tshark sees the hop
count rise by one on the way, a datagram that arrives at the last hop goes no further, and with forwarding
off nothing passes."""

from atalk.peer import DDP_TYPE_ECHO, ECHO_SOCKET, AppleTalkPeer, ddp
from atalk.test_appletalk_hub import raw_frames, stats, tshark_fields
from net.hub import Hub, mac_bytes

LE0_MAC, LE1_MAC = "08:00:2b:00:0a:00", "08:00:2b:00:0a:01"
NEAR, FAR = (100, 50), (200, 60)
MARK_PASS, MARK_LAST_HOP, MARK_OFF = 0xC1, 0xC2, 0xC3
SINK_SOCKET = 77


def forwarded_through_guest(peer, guest_mac, guest):
    """Datagrams from the near peer to the far one, handed to the guest's le0: hop counts 3 and 15."""
    me = peer.address + (ECHO_SOCKET,)
    far = FAR + (SINK_SOCKET,)  # the far peer keeps it: no echo comes back
    mark = peer.marks.pop(0)
    hops = 15 if mark == MARK_LAST_HOP else 3
    return [peer.ddp_frame(mac_bytes(LE0_MAC), ddp(me, far, bytes([DDP_TYPE_ECHO, mark]), hops=hops))]


def test_the_guest_forwards_between_two_segments(lab, tmp_path):
    pcaps = {segment: tmp_path / f"{segment}.pcap" for segment in ("near", "far")}
    hub = Hub(tmp_path / "hub", members=4, pcaps=pcaps)
    near = AppleTalkPeer(hub.path, "near", "02:00:00:00:0c:01", NEAR, script=forwarded_through_guest)
    near.marks = [MARK_PASS, MARK_LAST_HOP, MARK_OFF]
    far = AppleTalkPeer(hub.path, "far", "02:00:00:00:0c:02", FAR)
    near.start()
    far.start()
    options = ["--net", f"builtin=hub:{hub.path}#near,mac={LE0_MAC}", "--card", "1:PMAD-AA", "--net",
               f"slot1=hub:{hub.path}#far,mac={LE1_MAC}"]
    machine = lab.boot(board="5000/240", options=options)
    try:
        machine.run("ifconfig le0 up; ifconfig le1 up")
        machine.run("ifconfig le0 appletalk 0.0 range 100-100 phase 2", seconds=60)
        machine.run("ifconfig le1 appletalk 0.0 range 200-200 phase 2", seconds=60)
        listen = f"/tests/atalk/echo listen 131 {NEAR[0]} {NEAR[1]} {ECHO_SOCKET}"
        before = stats(machine)
        machine.run(listen)  # hop count 3: forwarded
        middle = stats(machine)
        machine.run(listen)  # hop count 15: dropped
        after = stats(machine)
        machine.run("sysctl -w net.atalk.ddp.forward=0")
        machine.run(listen)  # forwarding off
        final = stats(machine)
        machine.halt()
    finally:
        hub.close()
    assert middle[6] - before[6] == 1 and middle[8] == before[8], (before, middle)
    assert after[6] == middle[6] and after[8] - middle[8] == 1, (middle, after)
    assert final[6] == after[6] and final[8] == after[8], (after, final)

    # The far side sees the first datagram only, one hop further on, with its checksum unchanged.
    rows = tshark_fields(pcaps["far"], f"ddp && eth.src == {LE1_MAC}", "frame.number", "ddp.hopcount",
                         "ddp.dst.net", "ddp.dst.node", "ddp.src.net", "ddp.src.node", "ddp.len")
    assert [row[1:6] for row in rows] == [["4", "200", "60", "100", "50"]], rows
    frame = raw_frames(pcaps["far"])[int(rows[0][0]) - 1]
    assert frame[22 + int(rows[0][6]) - 1] == MARK_PASS
    near_rows = tshark_fields(pcaps["near"], "ddp && ddp.dst.net == 200", "ddp.hopcount")
    assert [row[0] for row in near_rows] == ["3", "15", "3"], near_rows
