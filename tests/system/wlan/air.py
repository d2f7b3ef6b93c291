"""Scripted peers on the software radio's air, as wlsimbridge carries it over a hub segment: each record is an
Ethernet frame of type 0x88b5 to the broadcast address holding the radio's 15-byte radiotap header (rate,
channel, signal) and an 802.11 frame without its check sequence. The peers are hub members and live in the
hub's simulated time; frames are built and parsed by scapy, protected by python3-cryptography.

    hub = Hub(tmp_path / "hub", members=3)
    ap = AccessPoint(hub.path, "02:00:00:00:01:06", channel=6, ssid="beta", ip="10.6.0.1").start()
    recorder = Recorder(hub.path).start()
    ... the guest joins with `wlsimbridge le0` on the segment "air" ...
    recorder.write_pcap(tmp_path / "air.pcap")

An access point sends a beacon every 100 TU (102.4 ms), answers probe requests (only directed ones when its
SSID is hidden), authenticates by open system or by shared key under WEP, associates with association ids
from the one it is given, announces an RSN element if it has one, protects data with a fixed WEP or CCMP key,
sends EAPOL frames, and answers ARP and ICMP echo for its address. A station probes, authenticates and
associates, dozes with the power-management bit, fetches what is held for it with PS-Polls, and never
answers null data. An injector sends any frame; a recorder keeps the whole segment's air, every channel,
as a pcap of link type 127.

Records shorter than an Ethernet payload (46 bytes) cross the segment padded with zeros. The peers cut the
padding off the frames whose kind fixes their length; the guest's stack ignores what trails such frames.
"""

import os
import random
import re
import struct

from scapy.layers.dot11 import (
    Dot11,
    Dot11AssoReq,
    Dot11AssoResp,
    Dot11Auth,
    Dot11Beacon,
    Dot11Deauth,
    Dot11Elt,
    Dot11ProbeReq,
    Dot11ProbeResp,
    Dot11ReassoReq,
    Dot11ReassoResp,
)
from scapy.layers.eap import EAPOL
from scapy.layers.l2 import LLC, SNAP

from net import dot11
from net.dot11 import Protection, echo_answer
from net.hub import Hub, Peer, mac_bytes  # noqa: F401 (Hub is for the callers)

SEGMENT = "air"
AIR_TYPE = 0x88B5
BROADCAST = "ff:ff:ff:ff:ff:ff"
RADIOTAP = struct.Struct("<BBHIBBHHb")  # version, pad, length, present, flags, rate, frequency, flags, signal
RADIOTAP_PRESENT = 0x2E  # flags, rate, channel, antenna signal in dBm
CHANNEL_2GHZ, CHANNEL_5GHZ = 0x00E0, 0x0140  # CCK and OFDM at 2 GHz; OFDM at 5 GHz
ETHER_HEADER = 14
ETHER_LEAST = 60  # without the check sequence
LINKTYPE_RADIOTAP = 127
TU_NS = 1024_000
BEACON_INTERVAL_TU = 100

CAP_ESS, CAP_PRIVACY, CAP_SHORT_PREAMBLE, CAP_SHORT_SLOT = 0x0001, 0x0010, 0x0020, 0x0400
FC_TO_DS, FC_FROM_DS, FC_RETRY, FC_PM, FC_MORE_DATA, FC_PROTECTED = 0x01, 0x02, 0x08, 0x10, 0x20, 0x40
AUTH_OPEN, AUTH_SHARED = 0, 1
ELEMENT_SSID, ELEMENT_RATES, ELEMENT_DS, ELEMENT_TIM, ELEMENT_CHALLENGE = 0, 1, 3, 5, 16
ELEMENT_ERP, ELEMENT_RSN, ELEMENT_XRATES = 42, 48, 50
STATUS_SUCCESS, STATUS_CHALLENGE = 0, 15
ETHERTYPE_EAPOL = 0x888E

RATES_11B = b"\x82\x84\x8b\x96"
RATES_11G = b"\x82\x84\x8b\x96\x0c\x12\x18\x24"
XRATES_11G = b"\x30\x48\x60\x6c"
# One CCMP group and pairwise suite, pre-shared key management, no capabilities.
RSN_CCMP_PSK = bytes.fromhex("0100" "000fac04" "0100" "000fac04" "0100" "000fac02" "0000")


def frequency(channel):
    if channel == 14:
        return 2484
    return 2407 + 5 * channel if channel < 14 else 5000 + 5 * channel


def swapped(field):
    """A 16-bit field that 802.11 sends little-endian, as scapy's fields for capabilities and the PS-Poll's
    association id take it: they pack big-endian."""
    return (field & 0xFF) << 8 | field >> 8


def record(frame, channel, rate=2, signal=-40):
    """An air record: the radiotap header of the software radio, then the frame."""
    flags = CHANNEL_2GHZ if channel <= 14 else CHANNEL_5GHZ
    header = RADIOTAP.pack(0, 0, RADIOTAP.size, RADIOTAP_PRESENT, 0, rate, frequency(channel), flags, signal)
    return header + bytes(frame)


def natural_length(frame):
    """The length of a frame whose kind fixes it (control frames, authentication without a challenge,
    deauthentication, disassociation, null data), else None."""
    if len(frame) < 2:
        return None
    kind, subtype = frame[0] >> 2 & 3, frame[0] >> 4
    if kind == 1:
        return {8: 20, 9: 20, 10: 16, 11: 16, 12: 10, 13: 10, 14: 16, 15: 16}.get(subtype)
    if kind == 0:
        return {10: 26, 11: 30, 12: 26}.get(subtype)
    if kind == 2 and subtype in (4, 12):
        return 24 if subtype == 4 else 26
    return None


def unwrap(ethernet):
    """(frequency, rate, signal, frame) of a segment frame that carries an air record, else None. A record
    in a frame of Ethernet's least length may carry padding: it is cut off frames whose kind fixes their
    length."""
    if len(ethernet) < ETHER_HEADER + RADIOTAP.size or ethernet[12:14] != struct.pack(">H", AIR_TYPE):
        return None
    version, _, length, _, _, rate, freq, _, signal = RADIOTAP.unpack_from(ethernet, ETHER_HEADER)
    if version != 0 or length != RADIOTAP.size:
        return None
    frame = ethernet[ETHER_HEADER + RADIOTAP.size :]
    if len(ethernet) <= ETHER_LEAST:
        natural = natural_length(frame)
        frame = frame[:natural] if natural is not None and natural < len(frame) else frame
    return freq, rate, signal, frame


class AirMember(Peer):
    """A hub member tuned to `channel`; `heard` keeps (arrival, rate, signal, frame) of what arrived on it.
    With `acks` it acknowledges each frame sent to it but control frames, at once, as a radio does."""

    def __init__(self, path, mac, channel, rate=2, signal=-40, segment=SEGMENT, acks=False):
        self.channel = channel
        self.rate = rate
        self.signal = signal
        self.acks = acks
        self.heard = []
        self.unparsed = 0
        super().__init__(path, segment, mac, respond=self._respond)

    def wrap(self, frame, channel=None, rate=None, signal=None):
        body = record(frame, channel or self.channel, self.rate if rate is None else rate,
                      self.signal if signal is None else signal)
        return mac_bytes(BROADCAST) + mac_bytes(self.mac) + struct.pack(">H", AIR_TYPE) + body

    def send(self, frame, when=0, **options):
        """Sends `frame` at `when` (simulated nanoseconds), or in the next round."""
        self.send_at(when, self.wrap(frame, **options))

    def now(self):
        return self.until

    def _respond(self, arrival, ethernet):
        carried = unwrap(ethernet)
        if carried is None or carried[0] != frequency(self.channel):
            return []
        _, rate, signal, frame = carried
        self.heard.append((arrival, rate, signal, frame))
        ack = []
        if self.acks and len(frame) >= 16 and frame[0] & 0x0C != 0x04 and frame[4:10] == mac_bytes(self.mac):
            ack = [self.wrap(bytes([0xD4, 0, 0, 0]) + frame[10:16])]
        try:
            replies = self.answer(arrival, frame)
        except Exception:  # a frame too broken for scapy, such as an injector's: heard, not answered
            self.unparsed += 1
            return ack
        return ack + [self.wrap(reply) for reply in replies]

    def answer(self, arrival, frame):
        return []


def management(subtype, dst, src, bssid, body=b""):
    return Dot11(type=0, subtype=subtype, addr1=dst, addr2=src, addr3=bssid) / body


def elements(frame):
    """A management frame's elements as (id, bytes), from scapy's parse."""
    found, element = [], frame.getlayer(Dot11Elt)
    while element is not None and isinstance(element, Dot11Elt):
        found.append((element.ID, bytes(element.info)))
        element = element.payload.getlayer(Dot11Elt)
    return found


def tim_bits(frame):
    """The association ids a beacon's TIM marks, or None without a TIM."""
    for ident, info in elements(frame):
        if ident == ELEMENT_TIM and len(info) >= 4:
            offset = (info[2] & 0xFE) * 8
            return {offset + 8 * n + bit for n, byte in enumerate(info[3:]) for bit in range(8) if byte >> bit & 1}
    return None


class AccessPoint(AirMember):
    """An access point named `ssid` on `channel` whose address is its BSSID. `wep_key` offers shared-key
    authentication and protects data under WEP, `ccmp_key` under CCMP; `rsn` is the RSN element's body it
    announces. `first_aid` is the association id of its first station. `auth_status` refuses
    authentications with that status. Beacons go from `first` (nanoseconds) `count` times."""

    def __init__(self, path, bssid, channel, ssid, ip=None, hidden=False, first_aid=1, wep_key=None,
                 ccmp_key=None, rsn=None, auth_status=STATUS_SUCCESS, cap=CAP_ESS, rates=RATES_11G,
                 xrates=XRATES_11G, first=0, count=600, **options):
        self.ssid = ssid.encode()
        self.ip = ip
        self.hidden = hidden
        self.next_aid = first_aid
        self.keys = Protection(wep_key, ccmp_key)
        self.rsn = rsn
        self.auth_status = auth_status
        self.cap = cap | (CAP_PRIVACY if self.keys or rsn else 0)
        self.rates, self.xrates = rates, xrates
        self.challenges = {}
        self.associated = {}  # address: association id
        self.eapol = []  # EAPOL payloads the stations sent
        self.echoes = 0
        self.undecryptable = 0
        self.clear_data = []  # (arrival, frame) of data that arrived in the clear while keys are in use
        self.silent = False
        super().__init__(path, bssid, channel, **options)
        self.beacons(first, count)

    def elements(self, hide):
        ssid = b"" if hide else self.ssid
        found = Dot11Elt(ID=ELEMENT_SSID, info=ssid) / Dot11Elt(ID=ELEMENT_RATES, info=self.rates)
        found = found / Dot11Elt(ID=ELEMENT_DS, info=bytes([self.channel]))
        return found

    def tail(self):
        found = Dot11Elt(ID=ELEMENT_XRATES, info=self.xrates) if self.xrates else None
        if self.rsn is not None:
            rsn = Dot11Elt(ID=ELEMENT_RSN, info=self.rsn)
            found = rsn if found is None else found / rsn
        return found

    def beacon(self, timestamp):
        frame = management(8, BROADCAST, self.mac, self.mac,
                           Dot11Beacon(timestamp=timestamp, beacon_interval=BEACON_INTERVAL_TU, cap=swapped(self.cap)))
        frame = frame / self.elements(self.hidden) / Dot11Elt(ID=ELEMENT_TIM, info=b"\x00\x01\x00\x00")
        tail = self.tail()
        return frame / tail if tail is not None else frame

    def beacons(self, first, count):
        interval = BEACON_INTERVAL_TU * TU_NS
        self.send_all([(first + n * interval, self.wrap(self.beacon((first + n * interval) // 1000)))
                       for n in range(count)])

    def silence(self):
        """Stops the beacons still to come and every answer: the access point is gone."""
        self.silent = True
        with self._lock:
            self._scheduled = [(when, frame) for when, frame in self._scheduled if not self._is_beacon(frame)]

    def _is_beacon(self, ethernet):
        carried = unwrap(ethernet)
        return carried is not None and carried[3][:1] == b"\x80"

    def probe_response(self, dst):
        body = Dot11ProbeResp(beacon_interval=BEACON_INTERVAL_TU, cap=swapped(self.cap)) / self.elements(False)
        tail = self.tail()
        return management(5, dst, self.mac, self.mac, body / tail if tail is not None else body)

    def deauthenticate(self, dst, reason, when=0):
        self.send(management(12, dst, self.mac, self.mac, Dot11Deauth(reason=reason)), when)

    def send_eapol(self, dst, eapol, when=0):
        """An EAPOL frame to a station, in the clear."""
        frame = Dot11(type=2, subtype=0, FCfield=FC_FROM_DS, addr1=dst, addr2=self.mac, addr3=self.mac)
        self.send(frame / LLC() / SNAP(code=ETHERTYPE_EAPOL) / eapol, when)

    def send_data(self, dst, payload, when=0, protect=True):
        frame = Dot11(type=2, subtype=0, FCfield=FC_FROM_DS, addr1=dst, addr2=self.mac, addr3=self.mac)
        frame = frame / LLC() / SNAP() / payload
        self.send(self.keys.protect(frame) if protect else frame, when)

    def answer(self, arrival, raw):
        wh = Dot11(raw)
        if self.silent:
            return []
        if wh.type == 0 and wh.subtype == 4:
            ssid = dict(elements(wh)).get(ELEMENT_SSID, b"")
            if ssid == self.ssid or (ssid == b"" and not self.hidden):
                return [self.probe_response(wh.addr2)]
            return []
        if wh.addr1 != self.mac:
            return []
        if wh.type == 0 and wh.subtype == 11:
            return self.authenticate(wh, raw)
        if wh.type == 0 and wh.subtype in (0, 2):
            aid = self.associated.setdefault(wh.addr2, self.next_aid)
            if aid == self.next_aid:
                self.next_aid += 1
            body = Dot11AssoResp(cap=swapped(self.cap), status=STATUS_SUCCESS, AID=0xC000 | aid)
            body = body / Dot11Elt(ID=ELEMENT_RATES, info=self.rates)
            if self.xrates:
                body = body / Dot11Elt(ID=ELEMENT_XRATES, info=self.xrates)
            return [management(1 if wh.subtype == 0 else 3, wh.addr2, self.mac, self.mac, body)]
        if wh.type == 2 and wh.FCfield & FC_TO_DS:
            return self.serve(arrival, wh, raw)
        return []

    def authenticate(self, wh, raw):
        def reply(seq, status, extra=None):
            body = Dot11Auth(algo=algo, seqnum=seq, status=status)
            return [management(11, wh.addr2, self.mac, self.mac, body / extra if extra is not None else body)]

        if wh.FCfield & FC_PROTECTED:
            clear = self.keys.clear(raw)
            if clear is None:
                return []
            wh = Dot11(clear)
        auth = wh[Dot11Auth]
        algo = auth.algo
        if self.auth_status != STATUS_SUCCESS:
            return reply(auth.seqnum + 1, self.auth_status)
        if algo == AUTH_OPEN and auth.seqnum == 1:
            return reply(2, STATUS_SUCCESS)
        if algo == AUTH_SHARED and self.keys.wep_key is not None:
            if auth.seqnum == 1:
                self.challenges[wh.addr2] = os.urandom(128)
                return reply(2, STATUS_SUCCESS, Dot11Elt(ID=ELEMENT_CHALLENGE, info=self.challenges[wh.addr2]))
            if auth.seqnum == 3:
                answer = dict(elements(wh)).get(ELEMENT_CHALLENGE)
                good = raw[1] & FC_PROTECTED and answer == self.challenges.pop(wh.addr2, None)
                return reply(4, STATUS_SUCCESS if good else STATUS_CHALLENGE)
        return []

    def serve(self, arrival, wh, raw):
        if wh.FCfield & FC_PROTECTED:
            clear = self.keys.clear(raw)
            if clear is None:
                self.undecryptable += 1
                return []
            wh = Dot11(clear)
        if wh.haslayer(SNAP) and wh[SNAP].code == ETHERTYPE_EAPOL:
            self.eapol.append(bytes(wh[SNAP].payload))
            return []
        if self.keys and not raw[1] & FC_PROTECTED:
            self.clear_data.append((arrival, raw))
            return []
        reply = echo_answer(wh, self.mac, self.ip) if self.ip else None
        if reply is None:
            return []
        self.echoes += 1
        frame = Dot11(type=2, subtype=0, FCfield=FC_FROM_DS, addr1=wh.addr2, addr2=self.mac, addr3=self.mac)
        return [self.keys.protect(frame / LLC() / SNAP() / reply)]


class Station(AirMember):
    """A station that joins `ssid` on `channel`: a directed probe, authentication (open, or shared key with
    `wep_key`, the challenge answered under WEP, in the clear with `challenge="clear"`, or with one byte
    wrong with `challenge="wrong"`), then association with `rates` and `cap`; with `tkip_key` its data is
    protected by TKIP. `auth` keeps the statuses it was given and `aid` its association id. While `dozing`
    it fetches what its access point holds for it with a PS-Poll after each beacon whose TIM marks it, and
    again after each frame with more-data; it keeps (arrival, frame) of the data frames it was sent in
    `delivered`. It never answers null data."""

    def __init__(self, path, mac, channel, ssid, ip=None, wep_key=None, challenge="encrypted", cap=CAP_ESS,
                 rates=RATES_11G, xrates=XRATES_11G, rsn=None, tkip_key=None, **options):
        self.ssid = ssid.encode()
        self.ip = ip
        self.keys = Protection(wep_key, tkip_key=tkip_key)
        self.challenge = challenge
        self.cap, self.rates, self.xrates, self.rsn = cap, rates, xrates, rsn
        self.bssid = None
        self.auth = []
        self.assoc_status = None
        self.aid = self.aid_field = None
        self.dozing = self.polling = False
        self.polls = 0
        self.tims = []  # (arrival, association ids marked) of its access point's beacons while it dozes
        self.delivered = []
        super().__init__(path, mac, channel, **options)

    def join(self, when=0):
        probe = management(4, BROADCAST, self.mac, BROADCAST, Dot11ProbeReq())
        self.send(probe / Dot11Elt(ID=ELEMENT_SSID, info=self.ssid) / Dot11Elt(ID=ELEMENT_RATES, info=self.rates),
                  when)

    def to_ds(self, dst, subtype=0, flags=0):
        return Dot11(type=2, subtype=subtype, FCfield=FC_TO_DS | flags, addr1=self.bssid, addr2=self.mac,
                     addr3=dst)

    def doze(self, when=0, poll=True):
        """A null-data frame with the power-management bit; with `poll` false it fetches nothing until
        `polling` is set."""
        self.dozing, self.polling = True, poll
        self.send(self.to_ds(self.bssid, subtype=4, flags=FC_PM), when)

    def wake(self, when=0):
        self.dozing = False
        self.send(self.to_ds(self.bssid, subtype=4), when)

    def ps_poll(self):
        self.polls += 1
        return Dot11(type=1, subtype=10, ID=swapped(0xC000 | self.aid), addr1=self.bssid, addr2=self.mac)

    def associate(self, again=False):
        """An association request, or with `again` a reassociation request to the same access point."""
        if again:
            body = Dot11ReassoReq(cap=swapped(self.cap), listen_interval=10, current_AP=self.bssid)
        else:
            body = Dot11AssoReq(cap=swapped(self.cap), listen_interval=10)
        body = body / Dot11Elt(ID=ELEMENT_SSID, info=self.ssid)
        body = body / Dot11Elt(ID=ELEMENT_RATES, info=self.rates)
        if self.xrates:
            body = body / Dot11Elt(ID=ELEMENT_XRATES, info=self.xrates)
        if self.rsn is not None:
            body = body / Dot11Elt(ID=ELEMENT_RSN, info=self.rsn)
        return management(2 if again else 0, self.bssid, self.mac, self.bssid, body)

    def reassociate(self, cap, when=0):
        self.cap = cap
        self.send(self.associate(again=True), when)

    def leave(self, reason=3, when=0):
        """A deauthentication to its access point."""
        self.send(management(12, self.bssid, self.mac, self.bssid, Dot11Deauth(reason=reason)), when)
        self.aid = None

    def answer(self, arrival, raw):
        wh = Dot11(raw)
        if wh.type == 0 and wh.subtype == 5 and wh.addr1 == self.mac and self.bssid is None:
            if dict(elements(wh)).get(ELEMENT_SSID) == self.ssid:
                self.bssid = wh.addr3
                algo = AUTH_SHARED if self.keys.wep_key is not None else AUTH_OPEN
                return [management(11, self.bssid, self.mac, self.bssid, Dot11Auth(algo=algo, seqnum=1))]
            return []
        if wh.type == 0 and wh.subtype == 8 and wh.addr3 == self.bssid and self.dozing and self.aid:
            self.tims.append((arrival, tim_bits(wh) or set()))
            return [self.ps_poll()] if self.polling and self.aid in self.tims[-1][1] else []
        if wh.addr1 != self.mac or self.bssid is None:
            return []
        if wh.type == 0 and wh.subtype == 11:
            return self.authenticated(wh[Dot11Auth])
        if wh.type == 0 and wh.subtype in (1, 3):
            response = wh.getlayer(Dot11AssoResp) or wh.getlayer(Dot11ReassoResp)
            self.assoc_status = response.status
            if self.assoc_status == STATUS_SUCCESS:
                self.aid_field, self.aid = response.AID, response.AID & 0x3FFF
            return []
        if wh.type == 2 and wh.FCfield & FC_FROM_DS:
            self.delivered.append((arrival, raw))
            if wh.FCfield & FC_PROTECTED:
                clear = self.keys.clear(raw)
                wh = Dot11(clear) if clear is not None else Dot11(type=2, subtype=4)
            replies = [self.ps_poll()] if self.dozing and self.polling and wh.FCfield & FC_MORE_DATA else []
            reply = echo_answer(wh, self.mac, self.ip) if self.ip and wh.subtype == 0 else None
            if reply is not None:
                replies.append(self.keys.protect(self.to_ds(wh.addr3) / LLC() / SNAP() / reply))
            return replies
        return []

    def authenticated(self, auth):
        self.auth.append((auth.seqnum, auth.status))
        if auth.status != STATUS_SUCCESS:
            return []
        if auth.algo == AUTH_SHARED and auth.seqnum == 2:
            text = bytes(dict(elements(auth)).get(ELEMENT_CHALLENGE, b""))
            if self.challenge == "wrong":
                text = bytes([text[0] ^ 1]) + text[1:]
            frame = management(11, self.bssid, self.mac, self.bssid, Dot11Auth(algo=AUTH_SHARED, seqnum=3))
            frame = frame / Dot11Elt(ID=ELEMENT_CHALLENGE, info=text)
            return [frame if self.challenge == "clear" else self.keys.protect(frame)]
        if auth.seqnum in (2, 4):
            return [self.associate()]
        return []


class Injector(AirMember):
    """Sends whatever it is given; hears its channel like any member."""

    def inject_all(self, frames, start=0, spacing=1_000_000, **options):
        """Sends `frames` one every `spacing` nanoseconds from `start` (or the next round)."""
        start = max(start, self.now())
        self.send_all([(start + n * spacing, self.wrap(frame, **options)) for n, frame in enumerate(frames)])


class Recorder(Peer):
    """Keeps every air record of the segment, of every channel and sender, with its arrival."""

    def __init__(self, path, mac="02:00:00:00:ff:fe", segment=SEGMENT):
        self.records = []
        super().__init__(path, segment, mac, respond=self._keep)

    def _keep(self, arrival, ethernet):
        carried = unwrap(ethernet)
        if carried is not None:
            self.records.append((arrival, ethernet[ETHER_HEADER : ETHER_HEADER + RADIOTAP.size] + carried[3]))
        return []

    def write_pcap(self, path):
        """The records as a pcap of link type 127 (radiotap), time in microseconds of hub time."""
        out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_RADIOTAP))
        for arrival, body in list(self.records):
            micro = arrival // 1000
            out += struct.pack("<IIII", micro // 1_000_000, micro % 1_000_000, len(body), len(body)) + body
        with open(path, "wb") as file:
            file.write(out)
        return path


def tshark(path, fields, display_filter=None, keys=()):
    """Rows of tshark's fields for the frames of a pcap that pass the filter, decrypted with `keys`, pairs of
    its 802.11 key types ("wep", "tk") and hexadecimal keys."""
    options = ["-o", "wlan.enable_decryption:TRUE"]
    for kind, key in keys:
        options += ["-o", f"uat:80211_keys:\"{kind}\",\"{key}\""]
    return dot11.tshark(path, fields, display_filter, options)


class BridgedAir:
    """A lab with a hub whose segment carries the air, a recorder on it, and room for `peers` more members
    and one guest, which `boot` starts with its LANCE on the segment. `bridge` joins the guest's software
    radio to the segment and starts route monitor; `finish` stops both, halts the guest, writes the
    recorded air to `pcap` and returns what route monitor printed."""

    def __init__(self, folder, peers):
        from machine import Lab

        self.folder = folder
        self.lab = Lab(folder)
        self.hub = Hub(folder / "hub", members=peers + 2)
        self.recorder = Recorder(self.hub.path).start()

    def boot(self, lance, files=None):
        machine = self.lab.power_on(self.lab.root_disk(files), kernel="TEST",
                                    options=["--net", f"builtin=hub:{self.hub.path}#{SEGMENT},mac={lance}"])
        machine.await_shell(seconds=120)
        machine.run("ifconfig le0 up")
        return machine

    def bridge(self, machine):
        machine.run("/tests/wlan/wlsimbridge le0 > /tmp/bridge & echo $! > /tmp/bridge.pid; "
                    "route monitor 400 > /tmp/monitor & echo $! > /tmp/monitor.pid; sleep 1")

    def access_point(self, machine, ssid, channel, settings=(), inet=None):
        """Makes the guest's wlsim0 an 11g access point for `ssid` on `channel` with further `wlan`
        settings, bridges it and brings it up, with the address `inet`/24 if given; returns its BSSID."""
        bssid = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create"))[1]
        commands = ["mode hostap phy 11g", f"ssid {ssid}", f"channel {channel}", *settings]
        machine.run(" && ".join(f"wlan wlsim0 {command}" for command in commands))
        self.bridge(machine)
        machine.run(f"ifconfig wlsim0 {f'inet {inet}/24 ' if inet else ''}up; sleep 1")
        return bssid

    def finish(self, machine):
        machine.run("kill $(cat /tmp/monitor.pid) $(cat /tmp/bridge.pid); sleep 1", status=None)
        monitor = machine.run("cat /tmp/monitor")
        machine.halt()
        self.pcap = self.recorder.write_pcap(self.folder / "air.pcap")
        return monitor

    def close(self):
        self.hub.close()
        self.lab.close()



HOSTILE_ELEMENTS = [ELEMENT_SSID, ELEMENT_RATES, ELEMENT_DS, ELEMENT_TIM, ELEMENT_CHALLENGE, ELEMENT_ERP,
                    ELEMENT_RSN, ELEMENT_XRATES]
VENDOR = 221
WPA_SELECTOR, WME_SELECTOR = bytes.fromhex("0050f201"), bytes.fromhex("0050f202")


def header(subtype, dst, src, bssid):
    return bytes([subtype << 4, 0, 0, 0]) + mac_bytes(dst) + mac_bytes(src) + mac_bytes(bssid) + bytes(2)


def beacon_body(interval=BEACON_INTERVAL_TU, cap=CAP_ESS):
    return bytes(8) + struct.pack("<HH", interval, cap)


def element(ident, body, length=None):
    return bytes([ident, len(body) if length is None else length]) + body


def hostile_management(seed, target, sender):
    """Seeded management frames for a parser to survive, from `sender` to `target` or to all: every
    subtype cut at every length up to 80; the elements a parser knows, and WPA and WME vendor elements,
    with every length up to 255 and lengths past the frame's end; TIMs of 0 and 1 bytes, vendor elements
    of 1 to 4; RSN elements counting 0xffff suites; beacons with intervals 24 and 1001, from another
    channel, with a 33-byte SSID and with 16 rates."""
    rng = random.Random(seed)
    whole = beacon_body() + element(ELEMENT_SSID, b"hostile") + element(ELEMENT_RATES, RATES_11B)
    whole += element(ELEMENT_DS, b"\x0b") + element(ELEMENT_TIM, b"\x00\x01\x00\x00")
    whole += element(ELEMENT_RSN, RSN_CCMP_PSK)
    frames = []
    for subtype in range(16):
        raw = header(subtype, BROADCAST if subtype in (4, 8) else target, sender, target) + whole
        frames += [raw[:cut] for cut in range(81)]
    beacon = header(8, BROADCAST, sender, sender) + beacon_body()
    probe_response = header(5, target, sender, sender) + beacon_body()
    # Beacons as if from the target too: a station parses the elements of its own BSS's beacons only.
    own = header(8, BROADCAST, target, target) + beacon_body()
    for ident in HOSTILE_ELEMENTS:
        for length in range(256):
            body = bytes(rng.getrandbits(8) for _ in range(length))
            frames += [beacon + element(ident, body), probe_response + element(ident, body), own + element(ident, body)]
        frames.append(beacon + element(ident, b"short", length=255))
    for selector in (WPA_SELECTOR, WME_SELECTOR):
        for length in range(256):
            frames.append(beacon + element(VENDOR, (selector + bytes(rng.getrandbits(8) for _ in range(256)))[:length]))
    frames += [beacon + element(ELEMENT_TIM, bytes(length)) for length in (0, 1)]
    frames += [beacon + element(VENDOR, WME_SELECTOR[:length]) for length in range(1, 5)]
    counted = struct.pack("<H", 1) + bytes.fromhex("000fac04") + struct.pack("<H", 0xFFFF) + bytes.fromhex("000fac04")
    frames.append(beacon + element(ELEMENT_RSN, counted))
    frames.append(beacon + element(ELEMENT_RSN, counted + struct.pack("<H", 0xFFFF)))
    named = element(ELEMENT_SSID, b"hostile") + element(ELEMENT_RATES, RATES_11B)
    for interval in (24, 1001):
        frames.append(header(8, BROADCAST, sender, sender) + beacon_body(interval) + named)
    frames.append(beacon + named + element(ELEMENT_DS, b"\x03"))
    frames.append(beacon + element(ELEMENT_SSID, b"s" * 33))
    frames.append(beacon + element(ELEMENT_SSID, b"many") + element(ELEMENT_RATES, bytes(range(0x82, 0x92))))
    return frames


def random_requests(seed, target, count):
    """Probe requests and open-system authentications to `target` from random locally administered
    addresses, half each."""
    rng = random.Random(seed)
    frames = []
    for n in range(count):
        src = ":".join(f"{b:02x}" for b in [0x02, *(rng.getrandbits(8) for _ in range(5))])
        if n % 2:
            frames.append(header(11, target, src, target) + struct.pack("<HHH", AUTH_OPEN, 1, 0))
        else:
            frames.append(header(4, BROADCAST, src, BROADCAST) + element(ELEMENT_SSID, b"") +
                          element(ELEMENT_RATES, RATES_11B))
    return frames


def cipher_counters(path, display_filter="wlan.fc.protected == 1"):
    """The IVs of WEP and the packet numbers of TKIP and CCMP on the air, in order: for each (cipher,
    transmitter), a list of (retry bit, counter)."""
    rows = tshark(path, ["wlan.ta", "wlan.fc.retry", "wlan.wep.iv", "wlan.tkip.extiv", "wlan.ccmp.extiv"],
                  display_filter)
    per_sender = {}
    for ta, retry, wep_iv, tkip, ccmp in rows:
        cipher, counter = ("ccmp", ccmp) if ccmp else ("tkip", tkip) if tkip else ("wep", wep_iv)
        per_sender.setdefault((cipher, ta), []).append((retry in ("1", "True"), int(counter, 16)))
    return per_sender


def counters_rise(per_sender):
    """A retry repeats its frame's counter; every new frame takes a higher one."""
    for key, seen in per_sender.items():
        for (_, before), (retry, after) in zip(seen, seen[1:]):
            assert after > before or (retry and after == before), (key, before, after)
