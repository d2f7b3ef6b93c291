"""The scripted TCP receiver, driven by hand: what it takes and what it acknowledges."""

import hashlib

from scapy.layers.inet import IP, TCP

from net.tcp_sink import TcpSink

GUEST, SINK, PORT = "10.7.0.2", "10.7.0.1", 5001


def segment(seq, payload=b"", flags="A"):
    return IP(src=GUEST, dst=SINK) / TCP(sport=40000, dport=PORT, flags=flags, seq=seq % 2**32, ack=7001) / payload


def test_a_stream_is_carried_across_the_wrap_with_overlaps_gaps_and_stale_repeats():
    sink = TcpSink(SINK, PORT)
    isn = 2**32 - 1500  # the third segment's sequence numbers wrap
    data = bytes(range(256)) * 20
    assert sink.answer(segment(isn, flags="S"))[TCP].ack == isn + 1
    first = isn + 1
    steps = [  # (offset into the data, length, flags, acknowledgement expected: an offset past the SYN)
        (0, 1000, "A", 1000),
        (1000, 1000, "A", 2000),  # runs past 2**32
        (3000, 500, "A", 2000),  # after a gap: not taken, the hole is asked for again
        (1500, 1000, "A", 2500),  # starts inside what was taken: only its new part is taken
        (0, 1000, "A", 2500),  # a stale repeat
        (2500, 2620, "FA", 5121),  # the rest, and the FIN
    ]
    for offset, length, flags, acked in steps:
        reply = sink.answer(segment(first + offset, data[offset : offset + length], flags))
        assert reply[TCP].ack == (first + acked) % 2**32, (offset, length)
    (stream,) = sink.streams
    assert stream.received == len(data) and stream.closed
    assert stream.digest() == hashlib.sha256(data).hexdigest()
    assert reply[TCP].flags == "FA"
