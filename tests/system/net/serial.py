"""Serial-cable captures (`serial-capture`) turned into frames: PPP in HDLC-like framing for pcap link type 50,
SLIP for link type 101 (raw IP), so that tshark can read them; and a host peer on a line's socket."""

import socket
import struct

PPP_HDLC, RAW_IP = 50, 101
FLAG, ESCAPE = 0x7E, 0x7D
SLIP_END, SLIP_ESC, SLIP_ESC_END, SLIP_ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD


def read_capture(path):
    """Each character: (seconds, direction '>' or '<', byte, set of error names)."""
    characters = []
    for line in open(path):
        words = line.split()
        characters.append((float(words[0]), words[1], int(words[2], 16), set(words[3:])))
    return characters


def ppp_frames(characters, direction):
    """The frames between flags, unescaped with their FCS kept, and the time of each closing flag. A frame
    aborted by an escape before its flag is left out."""
    frames, current, escaped = [], bytearray(), False
    for seconds, way, byte, _ in characters:
        if way != direction:
            continue
        if byte == FLAG:
            if current and not escaped:
                frames.append((seconds, bytes(current)))
            current, escaped = bytearray(), False
        elif byte == ESCAPE and not escaped:
            escaped = True
        else:  # an escaped escape is data: a map may ask for 0x5d to be sent as 0x7d 0x7d
            current.append(byte ^ 0x20 if escaped else byte)
            escaped = False
    return frames


def raw_ppp_frames(characters, direction):
    """The bytes between flags as they were sent, escapes and all."""
    frames, current = [], bytearray()
    for _, way, byte, _ in characters:
        if way != direction:
            continue
        if byte == FLAG:
            if current:
                frames.append(bytes(current))
            current = bytearray()
        else:
            current.append(byte)
    return frames


def slip_frames(characters, direction):
    frames, current, escaped = [], bytearray(), False
    for seconds, way, byte, _ in characters:
        if way != direction:
            continue
        if byte == SLIP_END:
            if current:
                frames.append((seconds, bytes(current)))
            current, escaped = bytearray(), False
        elif byte == SLIP_ESC:
            escaped = True
        else:
            current.append({SLIP_ESC_END: SLIP_END, SLIP_ESC_ESC: SLIP_ESC}.get(byte, byte) if escaped else byte)
            escaped = False
    return frames


def write_pcap(path, link_type, frames):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type))
        for seconds, frame in frames:
            whole = int(seconds)
            out.write(struct.pack("<IIII", whole, int((seconds - whole) * 1e6), len(frame), len(frame)))
            out.write(frame)


def ppp_fcs(frame):
    """The FCS of RFC 1662 as it is sent: complemented, low byte first (python3-crcmod's "x-25")."""
    import crcmod.predefined

    return crcmod.predefined.mkCrcFun("x-25")(frame).to_bytes(2, "little")


def ppp_encode(frame, accm=0xFFFFFFFF):
    """A frame with its FCS, escaped by the map and between flags."""
    out = bytearray([FLAG])
    for byte in frame + ppp_fcs(frame):
        if byte in (FLAG, ESCAPE) or (byte < 0x20 and accm >> byte & 1):
            out += bytes([ESCAPE, byte ^ 0x20])
        else:
            out.append(byte)
    out.append(FLAG)
    return bytes(out)


def ppp_decode(stream):
    """The frames in a stream of bytes, each with whether its FCS is good, the FCS taken off."""
    characters = [(0.0, ">", byte, set()) for byte in stream]
    return [(frame[:-2], ppp_fcs(frame[:-2]) == frame[-2:]) for _, frame in ppp_frames(characters, ">")
            if len(frame) >= 2]


def host_peer(lab, tmp_path):
    """A 5000/240 whose scc0b is joined to a Unix-domain socket, and the socket: a host peer's end of the line."""
    path = str(tmp_path / "scc0b")
    machine = lab.boot(board="5000/240", options=["--serial", f"scc0b=socket:{path}", "--true-serial-speed"])
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(path)
    peer.settimeout(0.01)
    return machine, peer


def peer_exchange(machine, peer, send=b"", seconds=1.0):
    """Sends the peer's bytes, lets the machine run, and returns what the line said meanwhile."""
    peer.sendall(send)
    received = b""
    for _ in range(int(seconds / 0.1)):
        machine.run_for(0.1)
        while True:
            try:
                received += peer.recv(65536)
            except TimeoutError:
                break
    return received
