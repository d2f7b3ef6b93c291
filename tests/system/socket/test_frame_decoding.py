"""The debugger's mbuf print decodes a frame as an independent decoder on the host does."""

import re

from scapy.layers.inet import IP, TCP
from scapy.layers.l2 import Ether

PROMPT = re.compile(r"^db> ", re.M)


def debugger_output(machine, command):
    machine.send(command + "\r")
    machine.expect(command + "\n")
    machine.expect(PROMPT, 600)
    return machine.before


def test_a_chained_frame_is_decoded_as_the_host_decodes_it(lab):
    machine = lab.boot(kernel="TEST")
    machine.run("sysctl ddb.lines=0; sysctl ddb.maxwidth=0; sysctl ddb.commandonenter=")
    kept = re.search(r"frame (0x[0-9a-f]+):((?: [0-9a-f]{2})+)", machine.run("sysctl debug.run_test=frame_for_the_debugger"))
    address, frame = kept[1], bytes.fromhex(kept[2])
    machine.send_break()
    machine.expect(PROMPT, 600)
    printed = debugger_output(machine, f"show mbuf/cdv {address}")
    assert [int(n) for n in re.findall(r"^MBUF\((\d+)\)", printed, re.M)] == [0, 1, 2]

    # Each mbuf's bytes, 16 to a line; together they are the frame.
    pieces = re.findall(r"^  data:\n((?: [0-9a-f]{2}(?: [0-9a-f]{2})*\n)+)", printed, re.M)
    lines = [[bytes.fromhex(line) for line in piece.splitlines()] for piece in pieces]
    assert len(lines) == 3 and all(len(line) == 16 for piece in lines for line in piece[:-1])
    assert b"".join(b"".join(piece) for piece in lines) == frame

    ether = Ether(frame)
    ip, tcp = ether[IP], ether[TCP]
    options = dict(tcp.options)
    flag_names = {"F": "FIN", "S": "SYN", "R": "RST", "P": "PUSH", "U": "URG", "E": "ECE", "C": "CWR"}
    expected = [
        f"ETHER: DST = {ether.dst}",
        f"ETHER: SRC = {ether.src}",
        f"ETHER: TYPE = 0x{ether.type:04x}(IPv4)",
        f"IP: Version = {ip.version}",
        f"IP: Header Length = {ip.ihl * 4}",
        f"IP: ToS = 0x{ip.tos:02x}",
        f"IP: Packet Length = {ip.len}",
        f"IP: ID = {ip.id}",
        f"IP: Offset = {ip.frag}",
        "IP: Flag 0x4000 (don't fragment)",
        f"IP: TTL = {ip.ttl}",
        f"IP: protocol = {ip.proto}(TCP)",
        f"IP: checksum = 0x{ip.chksum:04x}",
        f"IP: Src = {ip.src}",
        f"IP: Dst = {ip.dst}",
        f"TCP: Src = {tcp.sport}",
        f"TCP: Dst = {tcp.dport}",
        f"TCP: Seq. = {tcp.seq}",
        f"TCP: Ack. = {tcp.ack}",
        f"TCP: Header Length = {tcp.dataofs * 4}",
        f"TCP: Flags 0x{int(tcp.flags):02x} : "
        + "".join(flag_names[letter] + " " for letter in "FSRPUEC" if letter in str(tcp.flags)),
        f"TCP: Windows Size = {tcp.window}",
        f"TCP: checksum = 0x{tcp.chksum:04x}",
        f"TCP: Urgent Pointer = {tcp.urgptr}",
        f"TCP: OPTION: MSS = {options['MSS']}",
        "TCP: OPTION: NOP",
        f"TCP: OPTION: wscale = {options['WScale']}",
        "TCP: OPTION: SACK OK",
        "TCP: OPTION: TIMESTAMP = {}, ECR = {}".format(*options["Timestamp"]),
    ]
    # The console keeps no trailing blanks.
    decoded = [line.rstrip() for line in printed[printed.index("ETHER: DST") :].splitlines()]
    assert decoded[: len(expected)] == [line.rstrip() for line in expected]
    payload = bytes(tcp.payload)
    assert decoded[len(expected)] == f"offset {len(frame) - len(payload):04d}: " + " ".join(
        f"{byte:02x}" for byte in payload[:4]
    )
