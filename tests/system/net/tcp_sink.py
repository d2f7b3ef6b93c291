"""A TCP receiver for scripted peers, built on scapy: it accepts connections to one port, acknowledges what
arrives in order (and, again, what was acknowledged before), keeps a count and a SHA-256 of each stream,
and answers the sender's FIN with its own. A segment that starts before the next byte expected gives what
it holds past that byte; one that starts beyond it is not kept, and the byte is asked for again. Sequence
numbers wrap at 2**32, as on the wire. Anything else that is not a SYN to a connection it knows is reset.
Enough to carry a transfer from a guest to a peer that has no stack of its own.

    sink = TcpSink("10.7.0.1", 5001)
    reply = sink.answer(packet[IP])  # an IP packet to send back, or None
"""

import hashlib

from scapy.layers.inet import IP, TCP

WINDOW = 16384
MSS = 1460
ISN = 7000
SEQUENCE_SPACE = 2**32


class Stream:
    """What one connection carried: `received` bytes with `digest`; `closed` once the sender's FIN came."""

    def __init__(self, port, seq):
        self.port = port
        self.next = (seq + 1) % SEQUENCE_SPACE  # the next byte expected, in the sender's sequence numbers
        self.received = 0
        self.closed = False
        self._hash = hashlib.sha256()

    def digest(self):
        return self._hash.hexdigest()

    def take(self, payload):
        self.received += len(payload)
        self._hash.update(payload)


class TcpSink:
    def __init__(self, ip, port):
        self.ip = ip
        self.port = port
        self.streams = []  # every connection, in the order of their SYNs
        self._open = {}  # (address, port) -> Stream

    def answer(self, packet):
        if TCP not in packet or packet.dst != self.ip or packet[TCP].dport != self.port:
            return None
        segment = packet[TCP]
        key = (packet.src, segment.sport)
        payload = bytes(segment.payload)

        def reply(flags, seq, ack, **fields):
            return IP(src=self.ip, dst=packet.src) / TCP(sport=self.port, dport=segment.sport, flags=flags, seq=seq,
                                                         ack=ack, window=WINDOW, **fields)

        if segment.flags.R:
            self._open.pop(key, None)
            return None
        if segment.flags.S and not segment.flags.A:
            stream = self._open.get(key)
            if stream is None or stream.next != (segment.seq + 1) % SEQUENCE_SPACE:
                stream = Stream(segment.sport, segment.seq)
                self._open[key] = stream
                self.streams.append(stream)
            return reply("SA", ISN, stream.next, options=[("MSS", MSS)])
        stream = self._open.get(key)
        if stream is None:
            return reply("R", segment.ack, 0) if segment.flags.A else None
        # How far the segment starts before the next byte expected; past its end (a huge distance for one
        # that starts beyond) means it holds nothing new.
        behind = (stream.next - segment.seq) % SEQUENCE_SPACE
        if behind <= len(payload) and not stream.closed:
            fresh = payload[behind:]
            stream.take(fresh)
            stream.next = (stream.next + len(fresh)) % SEQUENCE_SPACE
            if segment.flags.F:
                stream.next = (stream.next + 1) % SEQUENCE_SPACE
                stream.closed = True
        if stream.closed and segment.flags.F:
            return reply("FA", ISN + 1, stream.next)
        if payload or segment.seq != stream.next:
            return reply("A", ISN + 1, stream.next)
        return None
