"""A scripted BOOTP server for the hub: it answers each BOOTP request with the next reply of its script, and
the script holds the replies no real server sends on purpose.

    peer = Peer(hub.path, "lan", PEER_MAC)
    peer.respond = DhcpPeer(PEER_MAC, PEER_IP, [short_reply, plain_reply(root_path="/export")]).respond

A reply builder takes the request's BOOTP bytes and returns the reply's. Replies go to the broadcast
addresses from port 67 to port 68, with their checksums right, so that only their BOOTP content is hostile.
"""

import socket
import struct
import sys

ETHERNET_IPV4 = 0x0800
UDP = 17
BOOTP_SERVER, BOOTP_CLIENT = 67, 68
COOKIE = bytes([99, 130, 83, 99])
FIXED = 236  # bytes before the vendor area
LONGEST = 548
SHORTEST = 300

TAG_HOST_NAME, TAG_ROOT_PATH, TAG_DHCP_TYPE, TAG_SERVER_ID, TAG_END = 12, 17, 53, 54, 255
DHCPOFFER = 2


def _mac(text):
    return bytes(int(part, 16) for part in text.split(":"))


def _ip(text):
    return bytes(int(part) for part in text.split("."))


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_frame(source_mac, source_ip, payload, *, destination_mac=b"\xff" * 6, destination_ip=b"\xff" * 4,
              ports=(BOOTP_SERVER, BOOTP_CLIENT)):
    """`payload` in a UDP datagram over Ethernet: by default a broadcast from port 67 to 255.255.255.255 port
    68. Addresses are bytes; `ports` are the source and destination ports."""
    length = 8 + len(payload)
    pseudo = source_ip + destination_ip + struct.pack("!BBH", 0, UDP, length)
    udp = struct.pack("!HHHH", *ports, length, 0) + payload
    udp = udp[:6] + struct.pack("!H", _checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, UDP, 0, source_ip, destination_ip)
    header = header[:10] + struct.pack("!H", _checksum(header)) + header[12:]
    return destination_mac + _mac(source_mac) + struct.pack("!H", ETHERNET_IPV4) + header + udp


def bootp_request(frame):
    """The BOOTP bytes of a request to the server's port, or None."""
    if len(frame) < 42 or struct.unpack_from("!H", frame, 12)[0] != ETHERNET_IPV4 or frame[23] != UDP:
        return None
    header_length = (frame[14] & 0xF) * 4
    udp = frame[14 + header_length:]
    if struct.unpack_from("!H", udp, 2)[0] != BOOTP_SERVER:
        return None
    length = struct.unpack_from("!H", udp, 4)[0]
    return udp[8:length]


def request_options(request):
    """The request's vendor options as {tag: value}."""
    options, at = {}, FIXED + len(COOKIE)
    while at < len(request) and request[at] != TAG_END:
        if request[at] == 0:
            at += 1
            continue
        tag, length = request[at], request[at + 1]
        options[tag] = request[at + 2:at + 2 + length]
        at += 2 + length
    return options


def reply(request, *, yiaddr="10.0.0.2", siaddr="10.0.0.1", sname=b"", vendor=b"", length=None, cookie=True):
    """A reply to `request` whose vendor area holds the cookie (unless not) and `vendor`, padded with zeros to
    `length` bytes in all (at least 300)."""
    fixed = (bytes([2]) + request[1:3] + b"\0" + request[4:8] + bytes(8) + _ip(yiaddr) + _ip(siaddr) + bytes(4)
             + request[28:44] + sname.ljust(64, b"\0") + bytes(128))
    assert len(fixed) == FIXED
    body = fixed + (COOKIE if cookie else bytes(4)) + vendor
    size = length if length is not None else max(len(body), SHORTEST)
    return (body + bytes(max(0, size - len(body))))[:size]


def option(tag, value):
    return bytes([tag, len(value)]) + value


def plain_reply(root_path=None, host_name=None, **fields):
    """A well-formed BOOTP reply (no DHCP type), with a root path and a host name if given."""
    vendor = (option(TAG_ROOT_PATH, root_path) if root_path else b"")
    vendor += (option(TAG_HOST_NAME, host_name) if host_name else b"") + bytes([TAG_END])
    return lambda request: reply(request, vendor=vendor, **fields)


def host_name_at_the_end(root_path, host_name):
    """A reply of 548 bytes whose last option, the host name, ends on the last byte, without an end option."""
    def build(request):
        head = option(TAG_ROOT_PATH, root_path)
        tail = option(TAG_HOST_NAME, host_name)
        room = LONGEST - FIXED - len(COOKIE) - len(head) - len(tail)
        return reply(request, vendor=head + bytes(room) + tail, length=LONGEST)
    return build


# The hostile replies, each with the console line the client prints for it (None: dropped silently).
HOSTILE = [
    ("299 bytes", lambda request: reply(request, vendor=bytes([TAG_END]), length=SHORTEST - 1), None),
    ("yiaddr 0", lambda request: reply(request, yiaddr="0.0.0.0", vendor=bytes([TAG_END])),
     "nfs_boot: wrong IP addr 0.0.0.0 (bad reply from 10.0.0.1)"),
    ("yiaddr all ones", lambda request: reply(request, yiaddr="255.255.255.255", vendor=bytes([TAG_END])),
     "nfs_boot: wrong IP addr 255.255.255.255 (bad reply from 10.0.0.1)"),
    ("option past the end",
     lambda request: reply(request, vendor=bytes(SHORTEST - FIXED - 4 - 10) + bytes([TAG_HOST_NAME, 100]),
                           length=SHORTEST),
     "nfs_boot: option 12 too long (bad reply from 10.0.0.1)"),
    ("server id of 1 byte",
     lambda request: reply(request, vendor=option(TAG_DHCP_TYPE, bytes([DHCPOFFER])) + option(TAG_SERVER_ID, b"\x0a")
                           + bytes([TAG_END])), None),
    ("DHCP type of 0 bytes", lambda request: reply(request, vendor=option(TAG_DHCP_TYPE, b"") + bytes([TAG_END])),
     None),
    ("no cookie", lambda request: reply(request, cookie=False, vendor=bytes([TAG_END])),
     "nfs_boot: reply missing options (bad reply from 10.0.0.1)"),
]


class DhcpPeer:
    """Answers the BOOTP requests it sees, in order, with the builders of `script`; after the last it is
    silent."""

    def __init__(self, mac, ip, script):
        self.mac, self.ip = mac, _ip(ip)
        self.script = list(script)
        self.requests = []  # (arrival, BOOTP bytes)

    def respond(self, arrival, frame):
        request = bootp_request(frame)
        if request is None:
            return []
        self.requests.append((arrival, request))
        if not self.script:
            return []
        return [udp_frame(self.mac, self.ip, self.script.pop(0)(request))]


def serve(interface, server_ip, yiaddr, vendor):
    """A plain BOOTP server on a real interface: every request gets the same reply with `vendor`, broadcast."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
    sock.bind(("", BOOTP_SERVER))
    print("serving", flush=True)
    while True:
        request, _ = sock.recvfrom(2048)
        if len(request) >= FIXED and request[0] == 1:
            answer = reply(request, yiaddr=yiaddr, siaddr=server_ip, vendor=vendor)
            sock.sendto(answer, ("255.255.255.255", BOOTP_CLIENT))


if __name__ == "__main__":
    # dhcp_peer.py INTERFACE SERVER_IP YOUR_IP VENDOR_HEX
    serve(sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4]))
