"""decsim-hub with scripted members: delivery, order, segments, impairments and the jump over idle time."""

import struct

import pytest

from net.hub import LATENCY, Hub, HubError, Member, Peer

A, B, C = "02:00:00:00:00:0a", "02:00:00:00:00:0b", "02:00:00:00:00:0c"
MS = 1_000_000


def frame(to, sender, seed, length=60):
    body = bytes((seed + n) & 0xFF for n in range(length - 14))
    return bytes.fromhex(to.replace(":", "")) + bytes.fromhex(sender.replace(":", "")) + b"\x88\xb5" + body


def pcap_frames(path):
    data = open(path, "rb").read()
    magic, _, _, _, _, _, link = struct.unpack_from("<IHHiIII", data)
    assert (magic, link) == (0xA1B2C3D4, 1)
    frames, offset = [], 24
    while offset < len(data):
        seconds, micro, captured, length = struct.unpack_from("<IIII", data, offset)
        offset += 16
        frames.append((seconds * 1_000_000 + micro, data[offset : offset + captured]))
        offset += captured
    return frames


@pytest.fixture
def hub_path(tmp_path):
    return tmp_path / "hub"


def test_frames_reach_the_others_of_their_segment_after_the_latency(hub_path, tmp_path):
    hub = Hub(hub_path, members=3, pcaps={"lan": tmp_path / "lan.pcap"})
    try:
        a, b, c = Peer(hub_path, "lan", A), Peer(hub_path, "lan", B), Peer(hub_path, "other", C)
        sent = [frame(B, A, n, 60 + 97 * n) for n in range(5)]
        for n, f in enumerate(sent):
            a.send_at((n + 1) * MS, f)
        for peer in (a, b, c):
            peer.start()
        for peer in (a, b, c):
            peer.join()
        assert hub.wait() == 0, hub.log()
    finally:
        hub.close()
    assert [(t, f) for t, f, _ in b.received] == [((n + 1) * MS + LATENCY, f) for n, f in enumerate(sent)]
    assert a.received == [] and c.received == []
    assert pcap_frames(tmp_path / "lan.pcap") == [((n + 1) * 1000, f) for n, f in enumerate(sent)]


def test_frames_sent_together_arrive_by_sender_then_in_sending_order(hub_path):
    hub = Hub(hub_path, members=3)
    try:
        a, b, c = Peer(hub_path, "lan", A), Peer(hub_path, "lan", B), Peer(hub_path, "lan", C)
        for seed in (1, 2):
            b.send_at(MS, frame(C, B, seed))
            a.send_at(MS, frame(C, A, seed))
        for peer in (a, b, c):
            peer.start()
        for peer in (a, b, c):
            peer.join()
    finally:
        hub.close()
    assert [f for _, f, _ in c.received] == [frame(C, A, 1), frame(C, A, 2), frame(C, B, 1), frame(C, B, 2)]


def test_a_station_address_joins_once(hub_path):
    hub = Hub(hub_path, members=2)
    try:
        first = Member(hub_path, "lan", A)
        with pytest.raises(HubError, match="02:00:00:00:00:0a is taken"):
            Member(hub_path, "lan", A)
        first.close()
    finally:
        hub.close()


def test_impairments_and_the_link_change_at_run_time(hub_path):
    hub = Hub(hub_path, members=2)
    try:
        a, b = Peer(hub_path, "lan", A), Peer(hub_path, "lan", B)
        for n in range(30):
            a.send_at((n + 1) * MS, frame(B, A, n))
        # A command acts in the round that reaches its time, before the frames of that round go on.
        a.command_at(10 * MS + MS // 2, f"link {B} down")
        a.command_at(20 * MS + MS // 2, f"link {B} up")
        a.command_at(20 * MS + MS // 2, f"impair {B} corrupt=1,seed=5")
        for peer in (a, b):
            peer.start()
        for peer in (a, b):
            peer.join()
    finally:
        hub.close()
    assert a.answers == ["ok", "ok", "ok"]
    arrivals = [(t - LATENCY) // MS for t, _, _ in b.received]
    assert arrivals == list(range(1, 11)) + list(range(21, 31))
    assert [damaged for _, _, damaged in b.received] == [False] * 10 + [True] * 10
    # One bit differs in each damaged frame.
    for n, (_, got, _) in enumerate(b.received[10:]):
        difference = int.from_bytes(got, "big") ^ int.from_bytes(frame(B, A, 20 + n), "big")
        assert bin(difference).count("1") == 1


def test_seeded_loss_repeats_and_drops_about_its_share(hub_path):
    runs = []
    for run in range(2):
        path = hub_path.with_name(f"hub{run}")
        hub = Hub(path, members=2)
        try:
            a, b = Peer(path, "lan", A), Peer(path, "lan", B)
            a.command_at(0, f"impair {A} loss=0.25,dup=0.1,reorder=0.1,seed=9")
            for n in range(400):
                a.send_at((n + 1) * MS, frame(B, A, n % 256, 60 + n))
            for peer in (a, b):
                peer.start()
            for peer in (a, b):
                peer.join()
        finally:
            hub.close()
        runs.append(b.received)
    assert runs[0] == runs[1]
    lengths = [len(f) - 60 for _, f, _ in runs[0]]
    assert 250 < len(set(lengths)) < 350
    assert len(lengths) > len(set(lengths))  # duplicates
    assert lengths != sorted(lengths)  # held back


def test_when_all_wait_the_hub_jumps_to_the_next_event(hub_path):
    hub = Hub(hub_path, members=2)
    try:
        a, b = Peer(hub_path, "lan", A), Peer(hub_path, "lan", B)
        a.send_at(10_000 * MS, frame(B, A, 1))
        for peer in (a, b):
            peer.start()
        for peer in (a, b):
            peer.join()
    finally:
        hub.close()
    assert b.received[0][0] == 10_000 * MS + LATENCY
    assert len(b.grants) < 5
