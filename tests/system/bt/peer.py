"""A remote Bluetooth device on a decsim-hub segment, for a controller model that joins it with air=hub:PATH#SEG.

Air frames are Ethernet frames of type 0x88b5: kind, source and destination device addresses (least significant
byte first), the sender's link number, the ACL boundary flag, the data's length and the data. On top of them the
peer speaks L2CAP as the Bluetooth Core Specification gives it (signalling, configuration options, information
and echo), built and parsed with scapy's L2CAP layers, and RFCOMM as 3GPP TS 07.10 and the RFCOMM specification
give it (the multiplexer, PN, MSC, RPN, RLS, flow control by FCon/FCoff or by credits, the check sequence), with
its own code since scapy has no RFCOMM layer.

It answers inquiries and pages, accepts or refuses links, authenticates or not, runs an echo service on any PSM
and an RFCOMM server, connects to a listener of the guest's, and can send whatever signalling a test scripts.
Times are simulated nanoseconds. The peer plays its rounds in a thread; a test hands it work with call(), which
runs at the start of the next round, and reads what it recorded once the machine has halted or lets the
machine run with run_until()."""

import struct
import threading

from scapy.layers.bluetooth import (L2CAP_CmdHdr, L2CAP_ConfReq, L2CAP_ConfResp, L2CAP_ConnReq, L2CAP_ConnResp,
                                    L2CAP_DisconnResp, L2CAP_Hdr, L2CAP_InfoReq)
from scapy.packet import Raw

from net.hub import NEVER, HubError, Member

AIR_TYPE = 0x88B5
INQUIRY, INQUIRY_ANSWER, PAGE, PAGE_ANSWER, DISCONNECT, AUTHENTICATE, ENCRYPT, DATA, COMPLETED = range(1, 10)
AIR = struct.Struct("<B6s6sHBH")
EVERYONE = b"\xff" * 6
POLL = 10_000_000
LINK_SETTLE = 20_000_000
STEP = 0.05  # seconds the machine runs between looks at the peer
START, CONTINUATION = 2, 1
REFUSED_ADDRESS, AUTH_FAILURE = 0x0F, 0x05

SIGNALLING = 0x0001
(COMMAND_REJECT, CONNECT_REQ, CONNECT_RSP, CONFIG_REQ, CONFIG_RSP, DISCONNECT_REQ, DISCONNECT_RSP, ECHO_REQ, ECHO_RSP,
 INFO_REQ, INFO_RSP) = range(1, 12)
OPTION_MTU = 1
RESULT_SUCCESS, RESULT_PENDING, RESULT_BAD_PSM = 0, 1, 2
CONFIG_UNACCEPTABLE = 1
MINIMUM_MTU, DEFAULT_MTU = 48, 672
RFCOMM_PSM = 0x0003
FIRST_CID = 0x0040

# RFCOMM frame types, with the poll/final bit clear, and multiplexer command types.
SABM, UA, DM, DISC, UIH = 0x2F, 0x63, 0x0F, 0x43, 0xEF
PF = 0x10
MCC_PN, MCC_MSC, MCC_RPN, MCC_RLS, MCC_FCON, MCC_FCOFF, MCC_TEST, MCC_NSC = 0x20, 0x38, 0x24, 0x14, 0x28, 0x18, 0x08, 0x04
CREDIT_FLOW_REQUEST, CREDIT_FLOW_ANSWER = 0xF, 0xE


def address_bytes(text):
    """A device address as Bluetooth prints it, most significant byte first, in the order it is sent."""
    return bytes(reversed(bytes(int(part, 16) for part in text.split(":"))))


def address_text(raw):
    return ":".join(f"{byte:02x}" for byte in reversed(raw))


def fcs(data):
    """The reflected CRC-8 of TS 07.10 (x^8 + x^2 + x + 1), started at 0xff, its complement sent."""
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xE0 if crc & 1 else crc >> 1
    return 0xFF - crc


def rfcomm_frame(address, control, info=b"", credits=None):
    """A frame; UIH frames are summed over address and control, others over the length too."""
    if credits is not None:
        control |= PF
    length = bytes([len(info) << 1 | 1]) if len(info) < 128 else struct.pack("<H", len(info) << 1)
    head = bytes([address, control]) + length
    covered = head[:2] if control & ~PF == UIH else head
    return head + (bytes([credits]) if credits is not None else b"") + info + bytes([fcs(covered)])


def parse_rfcomm(frame, credit_flow):
    """(dlci, type, pf, credits, info, good sum) of a frame, or None when it is cut."""
    if len(frame) < 4:
        return None
    address, control = frame[0], frame[1]
    if frame[2] & 1:
        length, head = frame[2] >> 1, 3
    else:
        length, head = (frame[2] >> 1) | frame[3] << 7, 4
    kind, pf = control & ~PF, bool(control & PF)
    credits = None
    if kind == UIH and pf and credit_flow and address >> 2:
        credits, head = frame[head], head + 1
    if len(frame) != head + length + 1:
        return None
    covered = frame[:2] if kind == UIH else frame[: 4 if not frame[2] & 1 else 3]
    return address >> 2, kind, pf, credits, frame[head : head + length], fcs(covered) == frame[-1]


def mcc(kind, command, values):
    return bytes([kind << 2 | (0x02 if command else 0) | 1, len(values) << 1 | 1]) + values


def signal(code, ident, payload):
    return bytes(L2CAP_CmdHdr(code=code, id=ident, len=len(payload)) / Raw(payload))


def mtu_option(mtu):
    return struct.pack("<BBH", OPTION_MTU, 2, mtu)


def parse_options(data):
    options, at = {}, 0
    while at + 2 <= len(data):
        kind, length = data[at], data[at + 1]
        options[kind & 0x7F] = data[at + 2 : at + 2 + length]
        at += 2 + length
    return options


class Link:
    def __init__(self, addr, mine, theirs):
        self.addr, self.mine, self.theirs = addr, mine, theirs
        self.partial = None  # the L2CAP frame being put together
        self.up = True


class Channel:
    def __init__(self, link, psm, mine, theirs=0):
        self.link, self.psm, self.mine, self.theirs = link, psm, mine, theirs
        self.out_mtu = DEFAULT_MTU  # what the guest takes
        self.in_mtu = DEFAULT_MTU
        self.result = None  # of our connection request
        self.config_in = self.config_out = False
        self.received = []
        self.closed = False
        self.service = None  # called with (peer, channel, SDU)
        self.on_open = None  # called with (peer, channel) once both ends are configured

    @property
    def open(self):
        return self.config_in and self.config_out and not self.closed


class Dlc:
    def __init__(self, dlci):
        self.dlci = dlci
        self.open = False
        self.credit_flow = False
        self.tx_credits = 0  # what the guest let us send
        self.rx_credits = 0  # what we let the guest send
        self.sent = 0  # data frames
        self.echo = True  # what the guest sends comes back: on the server's DLCs
        self.refused = False  # the guest answered our SABM with DM
        self.mtu = 127
        self.received = bytearray()
        self.pending = bytearray()  # to send, held while we lack credits or flow is off


class BluetoothPeer(Member):
    """`accept` and `authenticate` say how it answers pages and authentication; `silent` ignores all
    signalling; `echo_psms` run the echo service; `completion_delay` holds the controller's buffers longer; `rfcomm` serves channel 1 with `credit_flow` (or not) and
    `initial_credits`, granting one credit for each frame received when `credit_flow` is on."""

    def __init__(self, hub_path, segment, addr="02:ce:cd:00:00:50", accept=True, authenticate=True, silent=False,
                 echo_psms=(0x1001,), mtu=DEFAULT_MTU, rfcomm=True, credit_flow=True, initial_credits=1,
                 acl_piece=1000, completion_delay=0):
        self.addr = address_bytes(addr)
        mac = "0a:" + ":".join(f"{byte:02x}" for byte in reversed(self.addr[:5]))
        super().__init__(hub_path, segment, mac)
        self.mac_raw = bytes(int(part, 16) for part in mac.split(":"))
        self.accept, self.authenticate, self.silent = accept, authenticate, silent
        self.echo_psms, self.mtu, self.rfcomm = set(echo_psms), mtu, rfcomm
        self.credit_flow, self.initial_credits, self.acl_piece = credit_flow, initial_credits, acl_piece
        self.completion_delay = completion_delay  # before the guest's controller hears that a packet was taken
        self.links, self.channels = {}, {}
        self.macs = {}
        self.next_link, self.next_cid, self.ident = 1, FIRST_CID, 0
        self.first_mtu = None  # the MTU the next channel's first configuration request offers
        self.pages = {}  # our pages waiting: address -> (link number, continuation)
        self.now = 0
        self.out = []
        self.timers = []  # (when, function)
        self.calls = []
        self.lock = threading.Lock()
        self.air_log = []  # (time, kind, source, boundary, data)
        self.signals = []  # (time, code, ident, data) of the guest's signalling
        self.rfcomm_log = []  # (time, dlci, type, pf, credits, info, good sum, bytes) of the guest's frames
        self.dlcs = {}
        self.session_up = False
        self.initiator = False  # of the RFCOMM session
        self.on_dlc_open = None  # called with (peer, channel, DLC) as a DLC opens
        self.unearned = 0  # data frames the guest sent without a credit
        self.flow_stopped = False  # the guest sent FCoff
        self.sent_data = self.completed = 0
        self.error = None
        self.ended = None  # how the hub let us go
        self.thread = None

    # The rounds.

    def start(self):
        self.thread = threading.Thread(target=self._play, daemon=True)
        self.thread.start()
        return self

    def join(self, seconds=60):
        self.thread.join(seconds)
        if self.error:
            raise self.error

    def call(self, function):
        """Runs function(peer) at the start of the next round, in the peer's thread."""
        with self.lock:
            self.calls.append(function)

    def at(self, when, function):
        self.timers.append((when, function))
        self.timers.sort(key=lambda item: item[0])

    def run_until(self, machine, condition, seconds=60):
        """Lets the machine run, a little at a time, until condition(peer) holds; `seconds` of its time."""
        for _ in range(int(seconds / STEP)):
            with self.lock:
                if condition(self):
                    return
            if self.error:
                raise self.error
            machine.run_for(STEP)
        raise AssertionError(f"the Bluetooth peer waited {seconds} s in vain")

    def _play(self):
        try:
            start = 0
            while True:
                until, frames = self.wait_grant()
                with self.lock:
                    self.out = []
                    self.now = start
                    for function in self.calls:
                        function(self)
                    self.calls = []
                    for arrival, frame, damaged in frames:
                        self._run_timers(arrival)
                        self.now = arrival
                        if not damaged:
                            self._hear(frame)
                    self._run_timers(until)
                    sent = sorted(self.out, key=lambda item: item[0])
                    # Never wait for a frame alone: a test may hand us work while the machine idles.
                    upcoming = min(self.timers[0][0] if self.timers else NEVER, until + POLL)
                self.reach(sent, upcoming)
                start = until
        except HubError as error:
            self.ended = error
        except Exception as error:  # shown by join() and run_until()
            self.error = error
        finally:
            self.socket.close()

    def _run_timers(self, until):
        while self.timers and self.timers[0][0] <= until:
            when, function = self.timers.pop(0)
            self.now = max(self.now, when)
            function(self)

    # The air.

    def send_air(self, kind, to, link=0, boundary=0, data=b""):
        mac = self.macs.get(to, EVERYONE)
        frame = mac + self.mac_raw + struct.pack(">H", AIR_TYPE) + AIR.pack(kind, self.addr, to, link, boundary,
                                                                              len(data)) + data
        self.out.append((self.now, frame + bytes(max(0, 60 - len(frame)))))

    def _hear(self, frame):
        if len(frame) < 14 + AIR.size or struct.unpack(">H", frame[12:14])[0] != AIR_TYPE:
            return
        kind, source, destination, link, boundary, length = AIR.unpack_from(frame, 14)
        if destination not in (self.addr, EVERYONE):
            return
        data = frame[14 + AIR.size : 14 + AIR.size + length]
        self.macs[source] = frame[6:12]
        self.air_log.append((self.now, kind, source, boundary, data))
        ours = next((l for l in self.links.values() if l.addr == source and l.theirs == link and l.up), None)
        if kind == INQUIRY:
            self.send_air(INQUIRY_ANSWER, source)
        elif kind == PAGE:
            if not self.accept:
                self.send_air(PAGE_ANSWER, source, 0, data=bytes([REFUSED_ADDRESS]))
                return
            mine = self._new_link(source, link)
            self.send_air(PAGE_ANSWER, source, mine.mine, data=bytes([0]))
        elif kind == PAGE_ANSWER and source in self.pages:
            mine, then = self.pages.pop(source)
            if data and data[0] == 0:
                made = Link(source, mine, link)
                self.links[mine] = made
                # As a radio's link takes time to set up, the guest's host hears of it before our data.
                self.at(self.now + LINK_SETTLE, lambda p: then(p, made))
            else:
                then(self, None)
        elif ours is None:
            return
        elif kind == DISCONNECT:
            ours.up = False
            for channel in self.channels.values():
                if channel.link is ours:
                    channel.closed = True
        elif kind == AUTHENTICATE and not data:
            self.send_air(AUTHENTICATE, source, ours.mine, data=bytes([0 if self.authenticate else AUTH_FAILURE]))
        elif kind == DATA:
            if self.completion_delay:
                self.at(self.now + self.completion_delay,
                        lambda p: p.send_air(COMPLETED, source, ours.mine, data=bytes([1])))
            else:
                self.send_air(COMPLETED, source, ours.mine, data=bytes([1]))
            self._acl(ours, boundary, data)
        elif kind == COMPLETED:
            self.completed += data[0] if data else 0

    def _new_link(self, addr, theirs):
        made = Link(addr, self.next_link, theirs)
        self.links[made.mine] = made
        self.next_link += 1
        return made

    def page(self, addr, then):
        """Pages `addr` (bytes); then(peer, link or None) once it answers."""
        mine = self.next_link
        self.next_link += 1
        self.pages[addr] = (mine, then)
        self.send_air(PAGE, addr, mine)

    def disconnect(self, link, reason=0x13):
        link.up = False
        self.send_air(DISCONNECT, link.addr, link.mine, data=bytes([reason]))

    def _acl(self, link, boundary, data):
        if boundary == START:
            link.partial = bytearray(data)
        elif boundary == CONTINUATION and link.partial is not None:
            link.partial += data
        else:
            return
        if len(link.partial) >= 4:
            length, cid = struct.unpack_from("<HH", link.partial)
            if len(link.partial) >= 4 + length:
                frame, link.partial = bytes(link.partial[4 : 4 + length]), None
                self._l2cap(link, cid, frame)

    def send_l2cap(self, link, cid, payload):
        frame = bytes(L2CAP_Hdr(len=len(payload), cid=cid) / Raw(payload)) if payload else struct.pack("<HH", 0, cid)
        for at in range(0, len(frame), self.acl_piece):
            self.sent_data += 1
            self.send_air(DATA, link.addr, link.mine, START if at == 0 else CONTINUATION,
                          frame[at : at + self.acl_piece])

    def send_raw_acl(self, link, boundary, data):
        """Data on the link as it stands, with any boundary flag: for hostile scripts."""
        self.send_air(DATA, link.addr, link.mine, boundary, data)

    # L2CAP.

    def send_signal(self, link, code, payload, ident=None):
        if ident is None:
            self.ident = self.ident % 255 + 1
            ident = self.ident
        self.send_l2cap(link, SIGNALLING, signal(code, ident, payload))
        return ident

    def _l2cap(self, link, cid, frame):
        if cid == SIGNALLING:
            at = 0
            while at + 4 <= len(frame):
                code, ident, length = struct.unpack_from("<BBH", frame, at)
                data = frame[at + 4 : at + 4 + length]
                at += 4 + length
                self.signals.append((self.now, code, ident, data))
                if not self.silent:
                    self._signal(link, code, ident, data)
            return
        channel = self.channels.get(cid)
        if channel is None or channel.closed:
            return
        channel.received.append(frame)
        if channel.psm == RFCOMM_PSM:
            self._rfcomm(channel, frame)
        elif channel.service:
            channel.service(self, channel, frame)

    def _signal(self, link, code, ident, data):
        if code == CONNECT_REQ and len(data) >= 4:
            psm, theirs = struct.unpack_from("<HH", data)
            if psm not in self.echo_psms and not (psm == RFCOMM_PSM and self.rfcomm):
                self.send_signal(link, CONNECT_RSP, bytes(L2CAP_ConnResp(dcid=0, scid=theirs, result=RESULT_BAD_PSM)),
                                 ident)
                return
            channel = self._new_channel(link, psm, theirs)
            channel.service = echo_service
            self.send_signal(link, CONNECT_RSP, bytes(L2CAP_ConnResp(dcid=channel.mine, scid=theirs)), ident)
            self._configure(channel)
        elif code == CONNECT_RSP and len(data) >= 8:
            dcid, scid, result = struct.unpack_from("<HHH", data)
            channel = self.channels.get(scid)
            if channel is None or result == RESULT_PENDING:
                return
            channel.result = result
            if result == RESULT_SUCCESS:
                channel.theirs = dcid
                self._configure(channel)
        elif code == CONFIG_REQ and len(data) >= 4:
            dcid, _ = struct.unpack_from("<HH", data)
            channel = self.channels.get(dcid)
            if channel is None:
                return
            options = parse_options(data[4:])
            mtu = struct.unpack("<H", options[OPTION_MTU])[0] if len(options.get(OPTION_MTU, b"")) == 2 else None
            if mtu is not None and mtu < MINIMUM_MTU:
                answer = bytes(L2CAP_ConfResp(scid=channel.theirs, result=CONFIG_UNACCEPTABLE)) + mtu_option(
                    MINIMUM_MTU)
            else:
                if mtu is not None:
                    channel.out_mtu = mtu
                channel.config_in = True
                answer = bytes(L2CAP_ConfResp(scid=channel.theirs, result=RESULT_SUCCESS))
            self.send_signal(link, CONFIG_RSP, answer, ident)
            self._opened(channel)
        elif code == CONFIG_RSP and len(data) >= 6:
            scid, _, result = struct.unpack_from("<HHH", data)
            channel = self.channels.get(scid)
            if channel is None:
                return
            if result == RESULT_SUCCESS:
                channel.config_out = True
                self._opened(channel)
            elif result == CONFIG_UNACCEPTABLE:
                # Again, with the MTU the guest asks for.
                mtu = parse_options(data[6:]).get(OPTION_MTU, b"")
                if len(mtu) == 2:
                    channel.in_mtu = struct.unpack("<H", mtu)[0]
                    self._configure(channel)
        elif code == DISCONNECT_REQ and len(data) >= 4:
            dcid, scid = struct.unpack_from("<HH", data)
            self.send_signal(link, DISCONNECT_RSP, bytes(L2CAP_DisconnResp(dcid=dcid, scid=scid)), ident)
            if dcid in self.channels:
                self.channels[dcid].closed = True
        elif code == DISCONNECT_RSP and len(data) >= 4:
            _, scid = struct.unpack_from("<HH", data)
            if scid in self.channels:
                self.channels[scid].closed = True
        elif code == ECHO_REQ:
            self.send_signal(link, ECHO_RSP, b"", ident)

    def _opened(self, channel):
        if channel.open and channel.on_open:
            then, channel.on_open = channel.on_open, None
            then(self, channel)

    def _new_channel(self, link, psm, theirs=0):
        channel = Channel(link, psm, self.next_cid, theirs)
        channel.in_mtu = self.mtu
        if self.first_mtu:
            channel.in_mtu, self.first_mtu = self.first_mtu, None
        self.channels[channel.mine] = channel
        self.next_cid += 1
        return channel

    def _configure(self, channel):
        options = mtu_option(channel.in_mtu) if channel.in_mtu != DEFAULT_MTU else b""
        self.send_signal(channel.link, CONFIG_REQ, bytes(L2CAP_ConfReq(dcid=channel.theirs)) + options)

    def connect(self, addr, psm, then=None):
        """Pages `addr` and asks for `psm`; then(peer, channel or None) once the connection request has an
        answer, with the channel's `result`."""

        def paged(peer, link):
            if link is None:
                if then:
                    then(peer, None)
                return
            channel = peer._new_channel(link, psm)
            peer.send_signal(link, CONNECT_REQ, bytes(L2CAP_ConnReq(psm=psm, scid=channel.mine)))
            if then:
                then(peer, channel)

        link = next((l for l in self.links.values() if l.addr == addr and l.up), None)
        if link:
            paged(self, link)
        else:
            self.page(addr, paged)

    def send_sdu(self, channel, data):
        self.send_l2cap(channel.link, channel.theirs, data)

    def info_request(self, link, kind):
        return self.send_signal(link, INFO_REQ, bytes(L2CAP_InfoReq(type=kind)))

    def answers(self, code, ident=None):
        """The data of the guest's signalling commands of `code` (with `ident`)."""
        return [data for _, c, i, data in self.signals if c == code and (ident is None or i == ident)]

    # RFCOMM: the responder of a session the guest opens, or the initiator of one to a guest's listener.

    def _command_address(self, dlci):
        """Commands and UIH frames carry C/R set from the initiator, clear from the responder."""
        return dlci << 2 | 0x01 | (0x02 if self.initiator else 0)

    def _response_address(self, dlci):
        return dlci << 2 | 0x01 | (0 if self.initiator else 0x02)

    def _send_rfcomm(self, channel, frame):
        self.send_sdu(channel, frame)

    def _send_mcc(self, channel, kind, command, values):
        self._send_rfcomm(channel, rfcomm_frame(self._command_address(0), UIH, mcc(kind, command, values)))

    def _rfcomm(self, channel, frame):
        dlc_flow = any(d.credit_flow for d in self.dlcs.values())
        parsed = parse_rfcomm(frame, dlc_flow)
        if parsed is None:
            return
        dlci, kind, pf, credits, info, good = parsed
        self.rfcomm_log.append((self.now, dlci, kind, pf, credits, info, good, frame))
        if not good:
            return
        if kind == SABM:
            if dlci == 0:
                self.session_up = True
            elif dlci >> 1 != 1:
                self._send_rfcomm(channel, rfcomm_frame(self._response_address(dlci), DM | PF))
                return
            else:
                dlc = self.dlcs.setdefault(dlci, Dlc(dlci))
                self._send_rfcomm(channel, rfcomm_frame(self._response_address(dlci), UA | PF))
                self._dlc_open(channel, dlc)
                return
            self._send_rfcomm(channel, rfcomm_frame(self._response_address(dlci), UA | PF))
        elif kind == UA and self.initiator:
            if dlci == 0:
                self.session_up = True
                for dlc in self.dlcs.values():
                    self._send_mcc(channel, MCC_PN, True, dlc.pn)
            elif dlci in self.dlcs and not self.dlcs[dlci].open:
                self._dlc_open(channel, self.dlcs[dlci])
        elif kind == DM and dlci in self.dlcs:
            self.dlcs[dlci].refused = True
        elif kind == DISC:
            self._send_rfcomm(channel, rfcomm_frame(self._response_address(dlci), UA | PF))
            if dlci in self.dlcs:
                self.dlcs[dlci].open = False
        elif kind == UIH and dlci == 0:
            self._multiplexer(channel, info)
        elif kind == UIH and dlci in self.dlcs:
            dlc = self.dlcs[dlci]
            if credits:
                dlc.tx_credits += credits
            if info and dlc.credit_flow:
                if dlc.rx_credits == 0:
                    self.unearned += 1
                dlc.rx_credits = max(0, dlc.rx_credits - 1)
            dlc.received += info
            if info and dlc.credit_flow:
                dlc.rx_credits += 1
                self._send_rfcomm(channel, rfcomm_frame(self._command_address(dlci), UIH, credits=1))
            if info and dlc.echo:
                dlc.pending += info
            self._flush(channel, dlc)

    def _dlc_open(self, channel, dlc):
        dlc.open = True
        # Our modem status: RTC, RTR and DV.
        self._send_mcc(channel, MCC_MSC, True, bytes([dlc.dlci << 2 | 0x03, 0x8D]))
        if self.on_dlc_open:
            self.on_dlc_open(self, channel, dlc)
        self._flush(channel, dlc)

    def _multiplexer(self, channel, info):
        if len(info) < 2:
            return
        kind, command = info[0] >> 2, bool(info[0] & 0x02)
        values = info[2 : 2 + (info[1] >> 1)]
        if not command:
            if kind == MCC_PN and len(values) == 8 and values[0] & 0x3F in self.dlcs:
                # The answer to ours: credits if the guest took them, its frame size, then the DLC itself.
                dlc = self.dlcs[values[0] & 0x3F]
                dlc.pn_answer = bytes(values)
                dlc.credit_flow = values[1] >> 4 == CREDIT_FLOW_ANSWER
                dlc.tx_credits = values[7] & 0x07 if dlc.credit_flow else 0
                dlc.rx_credits = dlc.pn[7] if dlc.credit_flow else 0
                dlc.mtu = struct.unpack_from("<H", values, 4)[0]
                self._send_rfcomm(channel, rfcomm_frame(self._command_address(dlc.dlci), SABM | PF))
            return
        if kind == MCC_PN and len(values) == 8:
            dlci = values[0] & 0x3F
            dlc = self.dlcs.setdefault(dlci, Dlc(dlci))
            wants_credits = values[1] >> 4 == CREDIT_FLOW_REQUEST
            dlc.credit_flow = wants_credits and self.credit_flow
            dlc.tx_credits = values[7] & 0x07 if dlc.credit_flow else 0
            dlc.mtu = struct.unpack_from("<H", values, 4)[0]
            answer = bytearray(values)
            answer[1] = (CREDIT_FLOW_ANSWER << 4) if dlc.credit_flow else 0
            answer[7] = self.initial_credits if dlc.credit_flow else 0
            dlc.rx_credits = answer[7]
            self._send_mcc(channel, MCC_PN, False, bytes(answer))
        elif kind == MCC_FCOFF:
            self.flow_stopped = True
            self._send_mcc(channel, kind, False, values)
        elif kind == MCC_FCON:
            self.flow_stopped = False
            self._send_mcc(channel, kind, False, values)
            for dlc in self.dlcs.values():
                self._flush(channel, dlc)
        else:  # MSC and the rest: answered with their values
            self._send_mcc(channel, kind, False, values)

    def _flush(self, channel, dlc):
        while dlc.pending and dlc.open and not self.flow_stopped and (dlc.tx_credits or not dlc.credit_flow):
            piece, dlc.pending = bytes(dlc.pending[: dlc.mtu]), dlc.pending[dlc.mtu :]
            if dlc.credit_flow:
                dlc.tx_credits -= 1
            dlc.sent += 1
            self._send_rfcomm(channel, rfcomm_frame(self._command_address(dlc.dlci), UIH, piece))

    def rfcomm_channel(self):
        return next((c for c in self.channels.values() if c.psm == RFCOMM_PSM and not c.closed), None)

    def flow(self, on):
        """Sends FCon or FCoff on the guest's session."""
        self._send_mcc(self.rfcomm_channel(), MCC_FCON if on else MCC_FCOFF, True, b"")

    def rfcomm_connect(self, addr, server_channel, mtu=127):
        """Opens a session to `addr` and a DLC to its server channel, offering credit flow as `credit_flow`
        says; returns the DLC, which is `open` once the guest has answered, and then sends its `pending`."""
        self.initiator = True
        self.dlcs = {}
        dlc = Dlc(server_channel << 1)
        dlc.echo = False
        dlc.pn = struct.pack("<BBBBHBB", dlc.dlci, (CREDIT_FLOW_REQUEST << 4) if self.credit_flow else 0, 0, 0,
                             mtu, 0, self.initial_credits if self.credit_flow else 0)
        self.dlcs[dlc.dlci] = dlc

        def session(p, channel):
            p._send_rfcomm(channel, rfcomm_frame(p._command_address(0), SABM | PF))

        def connected(p, channel):
            if channel is not None:
                channel.on_open = session

        self.connect(addr, RFCOMM_PSM, then=connected)
        return dlc

    def rfcomm_send(self, dlc, data):
        dlc.pending += data
        self._flush(self.rfcomm_channel(), dlc)

    def rfcomm_close(self, dlc):
        self._send_rfcomm(self.rfcomm_channel(), rfcomm_frame(self._command_address(dlc.dlci), DISC | PF))


def echo_service(peer, channel, sdu):
    peer.send_sdu(channel, sdu)
