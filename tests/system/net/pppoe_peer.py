"""A scripted PPPoE access concentrator for the hub: discovery (PADO, PADS, PADT), then LCP, PAP or CHAP in
either role, IPCP, IPv6CP, and echo for ping in both families. Frames are built and read with scapy, IPv6CP
(which scapy lacks) by hand; CHAP digests come from hashlib.

    ac = Concentrator(chap_secret=b"s3cret")
    peer = Peer(hub.path, "X", ac.mac, respond=ac.respond)
"""

import hashlib
import struct

LCP, PAP, CHAP, IPCP, IPV6CP, IPV4, IPV6 = 0xC021, 0xC023, 0xC223, 0x8021, 0x8057, 0x0021, 0x0057
CONF_REQ, CONF_ACK, CONF_NAK, CONF_REJ, TERM_REQ, TERM_ACK, CODE_REJ, PROTO_REJ = range(1, 9)
ECHO_REQ, ECHO_REPLY = 9, 10
PADI, PADO, PADR, PADS, PADT = 0x09, 0x07, 0x19, 0x65, 0xA7
TAG_SNAME, TAG_ACNAME, TAG_HUNIQUE, TAG_COOKIE, TAG_RELAY = 0x0101, 0x0102, 0x0103, 0x0104, 0x0110


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


def tags(*pairs):
    return b"".join(struct.pack(">HH", kind, len(value)) + value for kind, value in pairs)


def parse_tags(payload):
    found, offset = [], 0
    while offset + 4 <= len(payload):
        kind, length = struct.unpack_from(">HH", payload, offset)
        found.append((kind, payload[offset + 4 : offset + 4 + length]))
        offset += 4 + length
    return found


def options(data):
    """(type, value) pairs of a configure packet's options."""
    found, offset = [], 0
    while offset + 2 <= len(data):
        kind, length = data[offset], data[offset + 1]
        if length < 2:
            break
        found.append((kind, data[offset + 2 : offset + length]))
        offset += length
    return found


def option_bytes(pairs):
    return b"".join(bytes([kind, len(value) + 2]) + value for kind, value in pairs)


class Concentrator:
    """One session at a time. `auth` is None, "chap" or "pap" for authenticating the client; `we_prove` is
    None or "pap"/"chap" for proving ourselves to it. Everything the client sent is kept in `log` as
    (protocol, code, identifier, data)."""

    def __init__(self, mac="02:00:00:00:00:ac", name=b"zac", auth=None, secret=b"s3cret", user=b"client",
                 we_prove=None, our_name=b"acbox", our_secret=b"acpass", local="10.0.0.1", remote="10.0.0.2",
                 session=0x1234, cookie=b"cookie-1", dns=("10.0.0.53", "10.0.0.54"), answer_echo=True,
                 answer_padi=True, answer_challenge=True, push_ncp=False, nak_once=False):
        self.mac, self.name, self.auth, self.secret, self.user = mac, name, auth, secret, user
        self.we_prove, self.our_name, self.our_secret = we_prove, our_name, our_secret
        self.local, self.remote, self.session, self.cookie, self.dns = local, remote, session, cookie, dns
        self.answer_echo, self.answer_padi = answer_echo, answer_padi
        # Whether we answer a CHAP challenge, send IPCP right after authenticating the client, and nak only
        # the first wrong PAP request of each session (ignoring the rest).
        self.answer_challenge, self.push_ncp, self.nak_once = answer_challenge, push_ncp, nak_once
        self.naked = False
        # Frames to send with the answers to successive pings: each entry is a list of frames, or of
        # functions of the concentrator that make them.
        self.on_ping = []
        # Configure-Requests (their option bytes) to send instead of ours, each once the client has
        # answered the one before; the client's answers are kept in `script_answers`.
        self.lcp_script = []
        self.script_answers = []
        self.script_waiting = False
        self.peer = None  # the hub member, for sending later
        self.now = 0
        self.reject_lcp = set()  # option types of the client's LCP requests that we reject
        self.ipv6cp_script = []  # likewise for IPv6CP: option bytes, or functions of the concentrator
        self.ipv6cp_answers = []
        self.ipv6cp_waiting = False
        self.pados = []  # extra PADOs to send before the real one, a list per PADI
        self.client = None
        self.log = []
        self.discovery = []  # (code, tags) received
        self.magic = 0x5A5A0001
        self.ident = 0
        self.lcp_acked = self.lcp_acks_sent = False
        self.authenticated = auth is None
        self.proven = we_prove is None
        self.challenge = None
        self.ncps_started = set()
        self.ipcp_acked = self.ipv6cp_acked = False
        self.pings = {4: 0, 6: 0}
        self.pending = []  # frames to send with the next answer

    # Framing.

    def _ether(self, kind, payload):
        return mac_bytes(self.client) + mac_bytes(self.mac) + struct.pack(">H", kind) + payload

    def _padded(self, frame):
        return frame + bytes(max(0, 60 - len(frame)))

    def discovery_frame(self, code, session, payload):
        return self._padded(self._ether(0x8863, struct.pack(">BBHH", 0x11, code, session, len(payload)) + payload))

    def ppp(self, protocol, body, session=None):
        payload = struct.pack(">H", protocol) + body
        header = struct.pack(">BBHH", 0x11, 0, self.session if session is None else session, len(payload))
        return self._padded(self._ether(0x8864, header + payload))

    def control(self, protocol, code, ident, data=b""):
        return self.ppp(protocol, struct.pack(">BBH", code, ident, len(data) + 4) + data)

    def next_id(self):
        self.ident = (self.ident + 1) & 0xFF
        return self.ident

    # Our requests.

    def lcp_request(self):
        opts = [(1, struct.pack(">H", 1492)), (5, struct.pack(">I", self.magic))]
        if self.auth == "chap":
            opts.append((3, struct.pack(">HB", CHAP, 5)))
        elif self.auth == "pap":
            opts.append((3, struct.pack(">H", PAP)))
        return self.control(LCP, CONF_REQ, self.next_id(), option_bytes(opts))

    def ncp_request(self, protocol):
        """Our request, once for each protocol, when the client's first one shows it is in the network phase."""
        if protocol in self.ncps_started:
            return []
        self.ncps_started.add(protocol)
        if protocol == IPCP:
            return [self.control(IPCP, CONF_REQ, self.next_id(),
                                 option_bytes([(3, bytes(int(p) for p in self.local.split(".")))]))]
        return [self.control(IPV6CP, CONF_REQ, self.next_id(), option_bytes([(1, bytes.fromhex("02000000000000ac"))]))]

    def after_lcp(self):
        """What follows once LCP is open in both directions: authentication, then the NCPs."""
        sent = []
        if self.auth == "chap" and self.challenge is None:
            self.challenge = bytes(range(16))
            self.chap_id = self.next_id()
            challenge = self.ppp(CHAP, struct.pack(">BBHB", 1, self.chap_id, 4 + 1 + 16 + len(self.name), 16) +
                                 self.challenge + self.name)
            sent.append(challenge)
            # As an authenticator does, again after a while, in case the client was not listening yet.
            if self.peer:
                self.peer.send_all([(self.now + n * 1_500_000_000, challenge) for n in (1, 2)])
        if self.we_prove == "pap" and not self.proven:
            body = bytes([len(self.our_name)]) + self.our_name + bytes([len(self.our_secret)]) + self.our_secret
            sent.append(self.control(PAP, 1, self.next_id(), body))
        return sent

    # Input.

    def respond(self, arrival, frame):
        self.now = arrival
        kind = struct.unpack(">H", frame[12:14])[0]
        if kind == 0x8863:
            return self._discovery(frame)
        if kind == 0x8864:
            return self._session(frame)
        return []

    def _discovery(self, frame):
        code, session, length = frame[15], *struct.unpack(">HH", frame[16:20])
        found = parse_tags(frame[20 : 20 + length])
        self.discovery.append((code, found))
        self.client = ":".join(f"{b:02x}" for b in frame[6:12])
        echoed = [(kind, value) for kind, value in found if kind in (TAG_SNAME, TAG_HUNIQUE, TAG_RELAY)]
        if code == PADI and self.pados:
            return [self.discovery_frame(PADO, 0, payload(echoed)) for payload in self.pados.pop(0)]
        if code == PADI and self.answer_padi:
            return [self.discovery_frame(PADO, 0, tags((TAG_ACNAME, self.name), (TAG_COOKIE, self.cookie), *echoed))]
        if code == PADR:
            self.lcp_acked = self.lcp_acks_sent = self.naked = False
            return [self.discovery_frame(PADS, self.session, tags(*echoed))]
        return []

    def _session(self, frame):
        length = struct.unpack(">H", frame[18:20])[0]
        payload = frame[20 : 20 + length]
        protocol = struct.unpack(">H", payload[:2])[0]
        body = payload[2:]
        if protocol in (IPV4, IPV6):
            return self._ip(protocol, body)
        code, ident = body[0], body[1]
        data = body[4 : struct.unpack(">H", body[2:4])[0]]
        self.log.append((protocol, code, ident, data))
        handler = {LCP: self._lcp, IPCP: self._ipcp, IPV6CP: self._ipv6cp, PAP: self._pap, CHAP: self._chap}
        sent = handler[protocol](code, ident, data) if protocol in handler else []
        return sent + [self.pending.pop(0) for _ in range(len(self.pending))]

    def _scripted(self):
        self.script_waiting = True
        entry = self.lcp_script.pop(0)
        return [self.control(LCP, CONF_REQ, self.next_id(), entry(self) if callable(entry) else entry)]

    def _lcp(self, code, ident, data):
        if self.script_waiting and code in (CONF_ACK, CONF_NAK, CONF_REJ):
            self.script_answers.append((code, data))
            self.script_waiting = False
            return self._scripted() if self.lcp_script else [self.lcp_request()]
        if code == CONF_REQ and self.lcp_script and not self.script_waiting:
            self.client_magic = dict(options(data)).get(5)
            return [self.control(LCP, CONF_ACK, ident, data)] + self._scripted()
        if code == CONF_REQ and self.script_waiting:
            return [self.control(LCP, CONF_ACK, ident, data)]
        if code == CONF_REQ and self.reject_lcp & {kind for kind, _ in options(data)}:
            rejected = [(kind, value) for kind, value in options(data) if kind in self.reject_lcp]
            return [self.control(LCP, CONF_REJ, ident, option_bytes(rejected))]
        if code == CONF_REQ:
            first = not self.lcp_acks_sent
            self.lcp_acks_sent = True
            sent = [self.control(LCP, CONF_ACK, ident, data)]
            if first:
                sent.append(self.lcp_request())
            if self.lcp_acked:
                sent += self.after_lcp()
            return sent
        if code == CONF_ACK:
            self.lcp_acked = True
            return self.after_lcp() if self.lcp_acks_sent else []
        if code == ECHO_REQ and self.answer_echo:
            return [self.control(LCP, ECHO_REPLY, ident, struct.pack(">I", self.magic) + data[4:])]
        if code == TERM_REQ:
            self.lcp_acked = self.lcp_acks_sent = False
            self.challenge, self.ncps_started = None, set()
            self.authenticated, self.proven = self.auth is None, self.we_prove is None
            return [self.control(LCP, TERM_ACK, ident)]
        return []

    def _chap(self, code, ident, data):
        if code == 2 and self.challenge is not None:  # a response to our challenge
            size = data[0]
            value, name = data[1 : 1 + size], data[1 + size :]
            expected = hashlib.md5(bytes([ident]) + self.secret + self.challenge).digest()
            self.chap_response = (ident, value, name, expected)
            if value == expected and name == self.user:
                self.authenticated = True
                return [self.ppp(CHAP, struct.pack(">BBH", 3, ident, 4 + 8) + b"Welcome!")] + self.after_lcp()
            return [self.ppp(CHAP, struct.pack(">BBH", 4, ident, 4 + 6) + b"Denied")]
        if code == 1 and self.we_prove == "chap" and self.answer_challenge:
            size = data[0]
            digest = hashlib.md5(bytes([ident]) + self.our_secret + data[1 : 1 + size]).digest()
            return [self.ppp(CHAP, struct.pack(">BBHB", 2, ident, 4 + 1 + 16 + len(self.our_name), 16) + digest +
                             self.our_name)]
        if code == 3:
            self.proven = True
            return self.after_lcp()
        return []

    def _pap(self, code, ident, data):
        if code == 1:  # the client proves itself
            name = data[1 : 1 + data[0]]
            secret = data[2 + data[0] : 2 + data[0] + data[1 + data[0]]]
            self.pap_request = (name, secret)
            if name == self.user and secret == self.secret:
                self.authenticated = True
                sent = [self.control(PAP, 2, ident, b"\x02ok")] + self.after_lcp()
                return sent + (self.ncp_request(IPCP) if self.push_ncp else [])
            if self.nak_once and self.naked:
                return []
            self.naked = True
            return [self.control(PAP, 3, ident, b"\x02no")]
        if code == 2:
            self.proven = True
            return self.after_lcp()
        return []

    def _ipcp(self, code, ident, data):
        if code == CONF_REQ:
            wanted = dict(options(data))
            address = wanted.get(3, b"")
            ours = bytes(int(p) for p in self.remote.split("."))
            naks = []
            if address != ours:
                naks.append((3, ours))
            for kind, text in ((129, self.dns[0]), (131, self.dns[1])):
                value = bytes(int(p) for p in text.split("."))
                if kind in wanted and wanted[kind] != value:
                    naks.append((kind, value))
            if naks:
                return [self.control(IPCP, CONF_NAK, ident, option_bytes(naks))] + self.ncp_request(IPCP)
            return [self.control(IPCP, CONF_ACK, ident, data)] + self.ncp_request(IPCP)
        if code == CONF_ACK:
            self.ipcp_acked = True
        return []

    def _ipv6cp_scripted(self):
        self.ipv6cp_waiting = True
        entry = self.ipv6cp_script.pop(0)
        return [self.control(IPV6CP, CONF_REQ, self.next_id(), entry(self) if callable(entry) else entry)]

    def _ipv6cp(self, code, ident, data):
        if self.ipv6cp_waiting and code in (CONF_ACK, CONF_NAK, CONF_REJ):
            self.ipv6cp_answers.append((code, data))
            self.ipv6cp_waiting = False
            return self._ipv6cp_scripted() if self.ipv6cp_script else self.ncp_request(IPV6CP)
        if code == CONF_REQ and (self.ipv6cp_script or self.ipv6cp_waiting):
            self.client_ifid = dict(options(data)).get(1)
            sent = [self.control(IPV6CP, CONF_ACK, ident, data)]
            return sent + (self._ipv6cp_scripted() if not self.ipv6cp_waiting else [])
        if code == CONF_REQ:
            self.client_ifid = dict(options(data)).get(1)
            sent = [self.control(IPV6CP, CONF_ACK, ident, data)] + self.ncp_request(IPV6CP)
            return sent + (self.ncp_request(IPCP) if self.push_ncp else [])
        if code == CONF_ACK:
            self.ipv6cp_acked = True
        return []

    def _ip(self, protocol, body):
        from scapy.all import ICMP, IP, ICMPv6EchoReply, ICMPv6EchoRequest, IPv6, raw

        if protocol == IPV4:
            packet = IP(body)
            if ICMP in packet and packet[ICMP].type == 8:
                self.pings[4] += 1
                reply = IP(src=packet.dst, dst=packet.src) / ICMP(type=0, id=packet[ICMP].id, seq=packet[ICMP].seq) / \
                    packet[ICMP].payload
                extra = self.on_ping.pop(0) if self.on_ping else []
                return [self.ppp(IPV4, raw(reply))] + [item(self) if callable(item) else item for item in extra]
            return []
        packet = IPv6(body)
        if ICMPv6EchoRequest in packet:
            self.pings[6] += 1
            request = packet[ICMPv6EchoRequest]
            reply = IPv6(src=packet.dst, dst=packet.src) / ICMPv6EchoReply(id=request.id, seq=request.seq,
                                                                             data=request.data)
            return [self.ppp(IPV6, raw(reply))]
        return []
