"""Scripted peers on an air of decsim-hub: each is a hub member whose frames carry the air's header
(frequency, rate, signal) before an 802.11 frame and its check sequence. Frames are built and parsed by
scapy, never by code shared with the kernel.

    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR: tmp_path / "air.pcap"})
    peer = Station(hub.path, "02:00:00:00:00:01", channel=6, bssid=BSSID, ip="10.7.0.1").start()

A station answers ARP and ICMP echo requests for its address in data frames of its BSS, and takes TCP
streams to port TCP_SINK_PORT (net.tcp_sink), in the clear or under a static WEP or CCMP key (python3-cryptography's RC4 and AES-CCM), acknowledges what is sent to it,
and keeps all it heard; a monitor only keeps; a hostile peer sends seeded management frames
that are wrong in every way a parser can meet.
"""

import os
import random
import struct
import zlib

from scapy.layers.dot11 import Dot11, Dot11AssoResp, Dot11Auth, Dot11Beacon, Dot11Elt, Dot11ProbeResp
from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import LLC, SNAP

from net.hub import Hub, Peer  # noqa: F401 (Hub is for the callers)
from net.dot11 import Protection, echo_answer
from net.tcp_sink import TcpSink

AIR_NAME = "air:test"
HEADER = struct.Struct("<HBb")
FC_RETRY = 0x08
BROADCAST = "ff:ff:ff:ff:ff:ff"
TCP_SINK_PORT = 5001
AUTH_OPEN, AUTH_SHARED = 0, 1
CHALLENGE = 16  # the element of a shared-key authentication
CHALLENGE_FAILURE = 15  # the status that refuses a wrong answer


def frequency(channel):
    return 2484 if channel == 14 else 2407 + 5 * channel


def with_fcs(frame):
    return bytes(frame) + struct.pack("<I", zlib.crc32(bytes(frame)) & 0xFFFFFFFF)


def fcs_good(frame):
    return len(frame) >= 4 and struct.unpack("<I", frame[-4:])[0] == zlib.crc32(frame[:-4]) & 0xFFFFFFFF


def on_air(freq, rate, signal, frame):
    """An air frame: the header, then the frame with its check sequence added."""
    return HEADER.pack(freq, rate, signal) + with_fcs(frame)


def parse(bytes_on_air):
    """(frequency, rate, signal, frame with its check sequence)."""
    freq, rate, signal = HEADER.unpack_from(bytes_on_air)
    return freq, rate, signal, bytes_on_air[HEADER.size :]


class AirPeer(Peer):
    """A member of the air tuned to one channel; `heard` holds (arrival, rate, signal, frame) of what
    arrived on it, with frames whose check sequence failed marked by `bad`."""

    def __init__(self, path, mac, channel, rate=22, signal=-40, segment=AIR_NAME):
        self.freq = frequency(channel)
        self.rate = rate
        self.signal = signal
        self.heard = []
        self.bad = 0
        self.repeats = 0
        self._last_sequence = {}
        super().__init__(path, segment, mac, respond=self._respond)

    def frame(self, dot11):
        return on_air(self.freq, self.rate, self.signal, dot11)

    def _respond(self, arrival, raw):
        freq, rate, signal, frame = parse(raw)
        if freq != self.freq:
            return []
        if not fcs_good(frame):
            self.bad += 1
            return []
        self.heard.append((arrival, rate, signal, frame))
        return self.answer(Dot11(frame[:-4]), rate)

    def answer(self, wh, rate):
        return []

    def repeated(self, wh):
        """Whether `wh` retransmits the last frame its sender sent (the retry bit and the same sequence
        control): acknowledged again, but not taken a second time."""
        if wh.type == 1:
            return False
        last = self._last_sequence.get(wh.addr2)
        self._last_sequence[wh.addr2] = wh.SC
        if wh.FCfield & FC_RETRY and wh.SC == last:
            self.repeats += 1
            return True
        return False


def ack_for(wh, mac):
    """The acknowledgement a frame to `mac` asks for, if any."""
    if wh.type == 1 or wh.addr1 != mac:
        return None
    return Dot11(type=1, subtype=13, addr1=wh.addr2)


class Station(AirPeer):
    """An IBSS or ad-hoc member at `ip`, with an ARP and ICMP echo responder; with `wep_key` or `ccmp_key`
    it speaks and expects WEP or CCMP, with key id 0."""

    def __init__(self, path, mac, channel, bssid, ip, wep_key=None, ccmp_key=None, **options):
        self.bssid = bssid
        self.ip = ip
        self.keys = Protection(wep_key, ccmp_key)
        self.echoes = 0
        self.undecryptable = 0
        self.sink = TcpSink(ip, TCP_SINK_PORT)
        super().__init__(path, mac, channel, **options)

    def data(self, dst, payload):
        return Dot11(type=2, subtype=0, addr1=dst, addr2=self.mac, addr3=self.bssid) / LLC() / SNAP() / payload

    def protect(self, dot11):
        return self.keys.protect(dot11)

    def reply_to(self, wh):
        """The answer to an ARP or ICMP echo request, or to a segment for the TCP sink; else None."""
        reply = echo_answer(wh, self.mac, self.ip)
        if reply is None and wh.haslayer(IP):
            reply = self.sink.answer(wh[IP])
        elif reply is not None:
            self.echoes += reply.haslayer(ICMP)
        return reply

    def answer(self, wh, rate):
        replies = []
        ack = ack_for(wh, self.mac)
        if ack is not None:
            replies.append(on_air(self.freq, 2 if rate in (2, 4, 11, 22) else 12, self.signal, ack))
        if self.repeated(wh):
            return replies
        if wh.type == 2 and wh.FCfield & 0x40:
            clear = self.keys.clear(bytes(wh))
            if clear is None:
                self.undecryptable += 1
                return replies
            wh = Dot11(clear)
        elif wh.type == 2 and self.keys:
            return replies
        if wh.type != 2 or wh.addr3 != self.bssid or wh.addr1 not in (self.mac, BROADCAST):
            return replies
        reply = self.reply_to(wh)
        if reply is not None:
            replies.append(self.frame(self.protect(self.data(wh.addr2, reply))))
        return replies


class Monitor(AirPeer):
    """Hears and keeps; sends nothing of its own."""


def hostile_frames(seed, bssid, count):
    """Seeded management frames: beacons and probe responses cut at every length, elements whose length
    runs past the frame, an SSID of 33 bytes, a beacon interval of 0 and rate bytes 0x00 and 0x80."""
    rng = random.Random(seed)
    frames = []
    base = Dot11(type=0, subtype=8, addr1=BROADCAST, addr2=bssid, addr3=bssid)
    whole = base / Dot11Beacon(beacon_interval=100, cap=0x0001) / Dot11Elt(ID=0, info=b"hostile")
    whole = whole / Dot11Elt(ID=1, info=b"\x82\x84\x8b\x96") / Dot11Elt(ID=3, info=b"\x06")
    raw = bytes(whole)
    for cut in range(len(raw)):
        frames.append(raw[:cut])
    frames.append(bytes(base / Dot11Beacon(beacon_interval=0) / Dot11Elt(ID=0, info=b"zero")))
    frames.append(bytes(base / Dot11Beacon() / Dot11Elt(ID=0, len=33, info=b"x" * 33)))
    frames.append(bytes(base / Dot11Beacon() / Dot11Elt(ID=1, info=b"\x00\x80")))
    frames.append(bytes(base / Dot11Beacon()) + bytes([0, 200]) + b"short")
    probe = Dot11(type=0, subtype=5, addr1=BROADCAST, addr2=bssid, addr3=bssid) / Dot11ProbeResp()
    frames.append(bytes(probe) + bytes([1, 255, 2]))
    while len(frames) < count:
        frames.append(bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 80))))
    return frames[:count]


class AccessPoint(Station):
    """An open access point on `channel` named `ssid`, whose own address is its BSSID: it sends a beacon every
    100 TU from `first` (nanoseconds of simulated time) `count` times, answers probe requests,
    authenticates anyone by open system, and by shared key under its WEP key, and associates them
    (association ids from 0xC001), and answers ARP and ICMP echo for
    `ip` in data frames from the distribution system, under its static WEP or CCMP key if it has one. `cap` is
    the capability field it announces."""

    RATES = b"\x82\x84\x8b\x96\x0c\x12\x18\x24"
    XRATES = b"\x30\x48\x60\x6c"

    def __init__(self, path, mac, channel, ssid, ip, first=0, count=600, cap="ESS", **options):
        self.ssid = ssid.encode()
        self.challenges = {}
        self.shared = []
        self.cap = cap
        self.channel = channel
        self.aid = 0xC000
        self.associated = []
        super().__init__(path, mac, channel, mac, ip, **options)
        interval = 100 * 1024 * 1000
        self.send_all([(first + n * interval, self.frame(self.beacon(n * interval // 1000))) for n in range(count)])

    def elements(self):
        return (Dot11Elt(ID=0, info=self.ssid) / Dot11Elt(ID=1, info=self.RATES) /
                Dot11Elt(ID=3, info=bytes([self.channel])))

    def beacon(self, timestamp):
        return (Dot11(type=0, subtype=8, addr1=BROADCAST, addr2=self.mac, addr3=self.mac) /
                Dot11Beacon(timestamp=timestamp, beacon_interval=100, cap=self.cap) / self.elements() /
                Dot11Elt(ID=5, info=b"\x00\x01\x00\x00") / Dot11Elt(ID=50, info=self.XRATES))

    def management(self, subtype, dst, body):
        return Dot11(type=0, subtype=subtype, addr1=dst, addr2=self.mac, addr3=self.mac) / body

    def answer(self, wh, rate):
        replies = []
        ack = ack_for(wh, self.mac)
        if ack is not None:
            replies.append(on_air(self.freq, 2 if rate in (2, 4, 11, 22) else 12, self.signal, ack))
        if self.repeated(wh):
            return replies
        if wh.type == 0 and wh.subtype == 4:
            body = Dot11ProbeResp(beacon_interval=100, cap=self.cap) / self.elements() / \
                Dot11Elt(ID=50, info=self.XRATES)
            replies.append(self.frame(self.management(5, wh.addr2, body)))
        elif wh.type == 0 and wh.subtype == 11 and wh.addr1 == self.mac:
            replies += [self.frame(reply) for reply in self.authenticate(wh)]
        elif wh.type == 0 and wh.subtype in (0, 2) and wh.addr1 == self.mac:
            self.aid += 1
            self.associated.append(wh.addr2)
            body = Dot11AssoResp(cap=self.cap, status=0, AID=self.aid) / Dot11Elt(ID=1, info=self.RATES) / \
                Dot11Elt(ID=50, info=self.XRATES)
            replies.append(self.frame(self.management(1 if wh.subtype == 0 else 3, wh.addr2, body)))
        elif wh.type == 2 and wh.FCfield & 0x01 and wh.addr1 == self.mac:
            if wh.FCfield & 0x40:
                clear = self.keys.clear(bytes(wh))
                if clear is None:
                    self.undecryptable += 1
                    return replies
                wh = Dot11(clear)
            elif self.keys:
                return replies
            replies += self.serve(wh)
        return replies

    def from_ds(self, dst, payload):
        return Dot11(type=2, subtype=0, FCfield=0x02, addr1=dst, addr2=self.mac, addr3=self.mac) / LLC() / \
            SNAP() / payload

    def authenticate(self, wh):
        """The answer to an authentication frame: open system always; with a WEP key also shared key, whose
        challenge (128 random bytes) must come back under the key. `shared` lists who passed it."""
        protected = bool(wh.FCfield & 0x40)
        if protected:
            clear = self.keys.clear(bytes(wh))
            if clear is None:
                self.undecryptable += 1
                return []
            wh = Dot11(clear)
        auth = wh[Dot11Auth]
        if auth.algo == AUTH_SHARED and self.keys.wep_key is not None:
            body = Dot11Auth(algo=AUTH_SHARED, seqnum=auth.seqnum + 1, status=0)
            if auth.seqnum == 1:
                self.challenges[wh.addr2] = os.urandom(128)
                return [self.management(11, wh.addr2, body / Dot11Elt(ID=CHALLENGE, info=self.challenges[wh.addr2]))]
            if auth.seqnum == 3:
                answer = wh[Dot11Elt].info if wh.haslayer(Dot11Elt) and wh[Dot11Elt].ID == CHALLENGE else None
                good = protected and answer == self.challenges.pop(wh.addr2, None)
                if good:
                    self.shared.append(wh.addr2)
                body.status = 0 if good else CHALLENGE_FAILURE
                return [self.management(11, wh.addr2, body)]
            return []
        return [self.management(11, wh.addr2, Dot11Auth(algo=AUTH_OPEN, seqnum=2, status=0))]

    def serve(self, wh):
        reply = self.reply_to(wh)
        if reply is None:
            return []
        return [self.frame(self.protect(self.from_ds(wh.addr2, reply)))]
