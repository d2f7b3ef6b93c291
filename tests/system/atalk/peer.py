"""An AppleTalk node on the hub, written from Inside AppleTalk: AARP (requests, responses, probes), DDP with its
checksum, and an echo service, in phase 1 (Ethernet type 0x809b behind the 3-byte LLAP header) or phase 2
(802.2 SNAP 08 00 07 80 9b, and AARP under SNAP 00 00 00 80 f3). Frames are built with struct: scapy has no
AppleTalk layers."""

import struct

from net.hub import Peer, mac_bytes

BROADCAST = b"\xff" * 6
APPLETALK_MULTICAST = bytes.fromhex("090007ffffff")
ETHERTYPE_DDP, ETHERTYPE_AARP = 0x809B, 0x80F3
DDP_SNAP = bytes.fromhex("aaaa03080007809b")
AARP_SNAP = bytes.fromhex("aaaa03000000" "80f3")
REQUEST, RESPONSE, PROBE = 1, 2, 3
LLAP_LONG, LLAP_SHORT = 2, 1
ECHO_SOCKET = 4
DDP_TYPE_ECHO = 4


def ddp_checksum(data):
    """Each byte added to a 16-bit sum that is then rotated left by one bit; 0 is sent as 0xffff."""
    total = 0
    for byte in data:
        total = (total + byte) & 0xFFFF
        total = ((total << 1) | (total >> 15)) & 0xFFFF
    return total or 0xFFFF


def aarp(function, sender_mac, sender, target_mac, target):
    """The 28-byte packet; addresses are (network, node)."""
    return struct.pack(">HHBBH6sBHB6sBHB", 1, ETHERTYPE_DDP, 6, 4, function, sender_mac, 0, sender[0], sender[1],
                       target_mac, 0, target[0], target[1])


def parse_aarp(packet):
    fields = struct.unpack(">HHBBH6sBHB6sBHB", packet[:28])
    return {"function": fields[4], "sender_mac": fields[5], "sender": (fields[7], fields[8]),
            "target_mac": fields[9], "target": (fields[11], fields[12])}


def ddp(source, destination, data, hops=0, checksum=None, length=None):
    """A long-header datagram; `source` and `destination` are (network, node, socket), `data` begins with the
    DDP type. A checksum of None is computed, and a length of None is the true one."""
    body = struct.pack(">HHBBBB", destination[0], source[0], destination[1], source[1], destination[2],
                       source[2]) + data
    if checksum is None:
        checksum = ddp_checksum(body)
    size = len(body) + 4 if length is None else length
    return struct.pack(">HH", hops << 10 | size, checksum) + body


def parse_ddp(packet):
    word, checksum, dnet, snet, dnode, snode, dsocket, ssocket = struct.unpack(">HHHHBBBB", packet[:12])
    length = word & 0x3FF
    return {"hops": word >> 10 & 0xF, "length": length, "checksum": checksum, "destination": (dnet, dnode, dsocket),
            "source": (snet, snode, ssocket), "data": packet[12:length]}


def pad(frame):
    return frame + bytes(max(0, 60 - len(frame)))


def phase2_frame(destination_mac, source_mac, snap, payload, extra=b""):
    """An 802.3 frame whose length covers the SNAP header, the payload and `extra`."""
    body = snap + payload + extra
    return pad(destination_mac + source_mac + struct.pack(">H", len(body)) + body)


def phase1_frame(destination_mac, source_mac, ethertype, payload):
    return pad(destination_mac + source_mac + struct.pack(">H", ethertype) + payload)


def parse_frame(frame):
    """('aarp' | 'ddp' | 'llap', payload) with the link headers gone, or None for anything else."""
    kind = struct.unpack(">H", frame[12:14])[0]
    if kind == ETHERTYPE_AARP:
        return "aarp", frame[14:]
    if kind == ETHERTYPE_DDP:
        return "llap", frame[14:]
    if kind <= 1500:
        body = frame[14 : 14 + kind]
        if body[:8] == DDP_SNAP:
            return "ddp", body[8:]
        if body[:8] == AARP_SNAP:
            return "aarp", body[8:]
    return None


class AppleTalkPeer:
    """A node at (net, node) with an echo service on socket 4. It defends the first node that the guest probes
    for when told to (`defend_by` RESPONSE: by claiming it; REQUEST: by asking for it, as a node that talks to
    it would), answers requests for its own address, and echoes DDP. Its `script`, a function of the guest's
    socket address, gives the frames it sends when the guest's datagram says "SCRIPT"."""

    def __init__(self, hub_path, segment, mac, address, phase=2, defend_first=False, script=None, deaf_to=0,
                 defend_by=RESPONSE):
        self.mac = mac_bytes(mac)
        self.address = address
        self.phase = phase
        self.defend_first = defend_first
        self.defend_by = defend_by
        self.defended = None
        self.guest_mac = None
        self.script = script
        self.echoed = 0
        self.deaf_to = deaf_to  # requests for our address to leave unanswered first
        self.received = []  # the data of every datagram for us
        self.member = Peer(hub_path, segment, mac, respond=self.respond)

    def start(self):
        self.member.start()
        return self

    def aarp_frame(self, destination_mac, packet, source_mac=None):
        source_mac = source_mac or self.mac
        if self.phase == 2:
            return phase2_frame(destination_mac, source_mac, AARP_SNAP, packet)
        return phase1_frame(destination_mac, source_mac, ETHERTYPE_AARP, packet)

    def ddp_frame(self, destination_mac, datagram, destination_node=None, extra=b""):
        if self.phase == 2:
            return phase2_frame(destination_mac, self.mac, DDP_SNAP, datagram, extra)
        link = bytes([destination_node, self.address[1], LLAP_LONG])
        return phase1_frame(destination_mac, self.mac, ETHERTYPE_DDP, link + datagram + extra)

    def respond(self, arrival, frame):
        parsed = parse_frame(frame)
        if not parsed:
            return []
        kind, payload = parsed
        if kind == "aarp":
            return self.on_aarp(frame, parse_aarp(payload))
        if kind == "llap":
            if payload[2] != LLAP_LONG:
                return []
            payload = payload[3:]
        datagram = parse_ddp(payload)
        destination = datagram["destination"]
        if (destination[0], destination[1]) != self.address:
            return []
        self.received.append(datagram["data"])
        if destination[2] != ECHO_SOCKET:
            return []
        source = datagram["source"]
        if datagram["data"] == b"\x04SCRIPT" and self.script:
            return self.script(self, frame[6:12], source)
        self.echoed += 1
        reply = ddp(self.address + (ECHO_SOCKET,), source, datagram["data"])
        return [self.ddp_frame(frame[6:12], reply, destination_node=source[1])]

    def on_aarp(self, frame, packet):
        net = packet["target"][0]
        if packet["function"] == PROBE and self.defend_first and self.defended is None:
            self.defended = packet["target"]
            self.guest_mac = packet["sender_mac"]
            if self.defend_by == REQUEST:
                asking = aarp(REQUEST, self.mac, self.address, bytes(6), packet["target"])
                return [self.aarp_frame(APPLETALK_MULTICAST if self.phase == 2 else BROADCAST, asking)]
            answer = aarp(RESPONSE, self.mac, packet["target"], packet["sender_mac"], packet["target"])
            return [self.aarp_frame(packet["sender_mac"], answer)]
        if packet["function"] == REQUEST and packet["target"][1] == self.address[1] and net in (0, self.address[0]):
            if self.deaf_to:
                self.deaf_to -= 1
                return []
            mine = (net, self.address[1])
            answer = aarp(RESPONSE, self.mac, mine, packet["sender_mac"], packet["sender"])
            return [self.aarp_frame(packet["sender_mac"], answer)]
        return []
