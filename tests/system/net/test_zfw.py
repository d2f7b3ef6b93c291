"""The packet filter, driven by zfwctl on a guest whose le0 is a TAP in a namespace of its own: the guest's own
pings to the namespace pass or are blocked as the loaded configuration says, and its counters and error
replies say what happened."""

import re
import subprocess
import time

import pytest

from net.echoes import replies
from net.test_inet_tap import GUEST, GUEST_MAC, PEER, Namespace, NamespacedMachine, ended, namespace, needs_root  # noqa: F401

STATS_BLOCK_DEFAULT = 3
STATS_PASS_DEFAULT = 0
STATS_PASS_RULE = 1
STATS_BLOCK_RULE = 4


def counters(machine):
    values = {}
    for line in machine.run("zfwctl stats").splitlines():
        match = re.match(r"\s*(\d+) .* (\d+)\s*$", line)
        if match:
            values[int(match[1])] = int(match[2])
    assert len(values) == 21 and all(values[index] == 0 for index in (18, 19, 20))
    return values


def pings(machine, count=3):
    output = machine.run(f"ping -c {count} {PEER}", seconds=60, status=None)
    found = replies(output)
    received, duplicates = found[-1] if found else (0, 0)
    assert duplicates == 0, output
    return received


RULES_AND_TABLES = """
table blocked type ipset
table nets type lpm { 10.0.0.0/8 }
table .ifnet-le0 type ifaddr
table .ifnet-le1 type ifaddr
table fixed type const { 10.9.0.1 }
group name extra dynamic out
block out final proto icmp to <blocked>
pass all
"""

CONFIGURATIONS = {
    "/etc/zfw/empty.conf": "# nothing but a comment\n",
    "/etc/zfw/icmp.conf": "table t type ipset { 10.0.0.1 }\npass to <t> proto icmp\n",
    "/etc/zfw/rules.conf": RULES_AND_TABLES,
    "/etc/zfw/bad-tables.conf": "".join(f"table t{i} type ipset\n" for i in range(129)),
    "/etc/zfw/bad-duplicate.conf": "table t type ipset { 10.0.0.1 10.0.0.1 }\n",
    "/etc/zfw/bad-rproc.conf": "pass all apply nowhere\n",
    "/etc/zfw/bad-parameter.conf": "set no.such.parameter 1\n",
    "/etc/zfw/bad-value.conf": "set ip4.reassembly 2\n",
    "/etc/zfw/bad-interval.conf": "set gc.interval_min 5\n",
    "/etc/zfw/bad-name.conf": "group name extra dynamic out\npass all name extra\n",
    "/etc/zfw/bad-port.conf": "set portmap.max_port 1023\n",
    "/etc/zfw/top-port.conf": "set portmap.max_port 65535\npass all\n",
    "/etc/zfw/bad-mask.conf": "table t type ipset { 10.0.0.0/8 }\n",
    "/etc/zfw/bad-address.conf": "\n\npass from 10.0.0.300\n",
    "/etc/zfw/bad-nul.conf": "pass all\n\0block all\n",
    "/etc/zfw/fragments.conf": "pass all\nblock in final fragment\n",
    "/etc/zfw/fragments-off.conf": "set ip4.reassembly 0\npass all\nblock in final fragment\n",
    "/etc/zfw/nets.conf": "table nets type lpm { 172.16.0.0/12 2001:db8::/32 }\n",
    "/etc/zfw/ifnet-le0.conf": "table .ifnet-le0 type ifaddr\n",
    "/etc/zfw/logif.conf": "table .ifnet-zfwlog0 type ifaddr\npass all\n",
    "/etc/zfw/return.conf": """
pass all
block in final return-rst proto tcp to port 23
block in final return-icmp proto udp to port 53
block in final return-rst proto udp to port 54
block in final return-icmp proto tcp to port 25
""",
}

# Sent from the namespace with scapy: (what, the packet).
CRAFTED = {
    "syn": "TCP(sport=40001, dport=23, flags='S', seq=1000, ack=777)",
    "rst": "TCP(sport=40002, dport=23, flags='R', seq=5000)",
    "udp53": "UDP(sport=40003, dport=53)/Raw(b'question')",
    "udp54": "UDP(sport=40004, dport=54)/Raw(b'question')",
    "tcp25": "TCP(sport=40005, dport=25, flags='S', seq=9)",
}


def guest(lab, namespace):
    disk = lab.root_disk(CONFIGURATIONS)
    # le1, a PMAD-AA on no wire, has addresses of its own for its interface table.
    machine = NamespacedMachine(namespace, [disk], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}",
                                                    "--card", "0:PMAD-AA", "--net", "slot0=none"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    return machine


def fails(machine, command, errno_name, *details):
    output = machine.run(command, status=1)
    assert errno_name in output, output
    for detail in details:
        assert detail in output, output


@needs_root
def test_switching_loading_and_flushing_decide_the_guests_pings(lab, namespace):  # noqa: F811
    machine = guest(lab, namespace)
    assert machine.run("zfwctl version").strip() == "22"
    # Off after boot, and off again is no error; on twice is.
    machine.run("zfwctl stop")
    assert pings(machine) == 3
    machine.run("zfwctl start")
    fails(machine, "zfwctl start", "EEXIST")
    assert "active true" in machine.run("zfwctl show")

    before = counters(machine)
    assert pings(machine) == 3
    after = counters(machine)
    assert after[STATS_PASS_DEFAULT] - before[STATS_PASS_DEFAULT] >= 6  # requests out and replies in

    # A loaded configuration without rules blocks everything, each request counted once.
    machine.run("zfwctl load /etc/zfw/empty.conf")
    before = counters(machine)
    assert pings(machine) == 0
    assert counters(machine)[STATS_BLOCK_DEFAULT] - before[STATS_BLOCK_DEFAULT] == 3

    machine.run("zfwctl flush")
    assert pings(machine) == 3

    # What a save holds loads back as it was.
    machine.run("zfwctl load /etc/zfw/icmp.conf")
    machine.run("zfwctl save /tmp/saved")
    shown = machine.run("zfwctl show")
    machine.run("zfwctl load /etc/zfw/empty.conf")
    assert machine.run("zfwctl show") != shown
    machine.run("zfwctl load /tmp/saved")
    assert machine.run("zfwctl show") == shown
    machine.run("zfwctl flush")

    # A save holds every parameter with its default.
    shown = machine.run("zfwctl show")
    for name in ("ip4.reassembly", "ip6.reassembly"):
        assert shown.count(f"{name} ") == 2

    machine.run("zfwctl stop")
    machine.run("zfwctl stop")
    assert "active false" in machine.run("zfwctl show")


@needs_root
def test_failed_loads_leave_the_active_configuration_and_say_why(lab, namespace):  # noqa: F811
    machine = guest(lab, namespace)
    machine.run("zfwctl start")
    machine.run("zfwctl load /etc/zfw/icmp.conf")
    active = machine.run("zfwctl show")

    cases = [
        ("tables", "E2BIG", ()),
        ("duplicate", "EEXIST", ("table `t' has a duplicate entry",)),
        ("rproc", "EINVAL", ("(rule 0)",)),
        ("parameter", "ENOENT", ("invalid parameter `no.such.parameter`",)),
        ("value", "EINVAL", ("invalid parameter `ip4.reassembly` value 2",)),
        ("interval", "EINVAL", ()),
        ("name", "EEXIST", ()),  # a rule named like a dynamic group
        ("port", "EINVAL", ()),
        ("mask", "EINVAL", ()),
    ]
    for name, errno_name, details in cases:
        fails(machine, f"zfwctl load /etc/zfw/bad-{name}.conf", errno_name, *details)
        assert machine.run("zfwctl show") == active, name

    assert re.search(r"gc\.interval_min 50\b", active), active

    # The language's own mistakes never reach the kernel, and name the line.
    fails(machine, "zfwctl load /etc/zfw/bad-address.conf", "bad-address.conf:3: not an address")
    assert machine.run("zfwctl show") == active
    # A NUL byte would end the text there: what follows it would be left out without a word.
    fails(machine, "zfwctl load /etc/zfw/bad-nul.conf", "bad-nul.conf:2: a NUL byte")
    assert machine.run("zfwctl show") == active

    # The port map's upper bound may reach the last port.
    machine.run("zfwctl load /etc/zfw/top-port.conf")
    assert re.search(r"portmap\.max_port 65535\b", machine.run("zfwctl show"))


@needs_root
def test_rules_tables_and_dynamic_groups_decide_as_they_change(lab, namespace):  # noqa: F811
    machine = guest(lab, namespace)
    machine.run("zfwctl start")
    machine.run("zfwctl load /etc/zfw/rules.conf")
    assert pings(machine) == 3

    # An address added to the table blocks from the next packet on, and removing it unblocks.
    machine.run(f"zfwctl table blocked add {PEER}")
    assert "found" in machine.run(f"zfwctl table blocked test {PEER}")
    before = counters(machine)
    assert pings(machine) == 0
    assert counters(machine)[STATS_BLOCK_RULE] - before[STATS_BLOCK_RULE] == 3
    machine.run(f"zfwctl table blocked rem {PEER}")
    assert pings(machine) == 3

    # A prefix table refuses a narrower prefix under one it holds, and lists what it has.
    fails(machine, "zfwctl table nets add 10.1.0.0/16", "EEXIST")
    machine.run("zfwctl table nets add 192.168.0.0/16")
    listed = machine.run("zfwctl table nets list").split()
    assert sorted(listed) == ["10.0.0.0/8", "192.168.0.0/16"]
    # A listing with room for one entry copies one and says the rest did not fit.
    fails(machine, "zfwctl table nets list 1", "ENOMEM")

    # A member of the dynamic group decides before the rules after it.
    rule_id = machine.run("zfwctl rule extra add block out proto icmp").strip()
    assert pings(machine) == 0
    assert f"id {rule_id}" in machine.run("zfwctl rule extra list")
    machine.run(f"zfwctl rule extra rem {rule_id}")
    assert pings(machine) == 3
    fails(machine, f"zfwctl rule extra rem {rule_id}", "ENOENT")
    fails(machine, "zfwctl rule nosuch list", "ESRCH")
    # Only the rule would travel: a table the text declares would be taken for the active one at its place.
    fails(machine, "zfwctl rule extra add table t type ipset block to '<t>'", "give one rule")

    # Members survive a reload of the same configuration, and so do the entries of tables it declares empty.
    machine.run("zfwctl rule extra add block out proto icmp")
    machine.run(f"zfwctl table blocked add {GUEST}")
    machine.run("zfwctl load /etc/zfw/rules.conf")
    assert pings(machine) == 0
    assert "found" in machine.run(f"zfwctl table blocked test {GUEST}")
    machine.run("zfwctl rule extra flush")
    assert pings(machine) == 3

    # A replaced table holds what its file says, and nothing of before.
    machine.run("zfwctl table nets replace /etc/zfw/nets.conf")
    assert sorted(machine.run("zfwctl table nets list").split()) == ["172.16.0.0/12", "2001:db8:0:0:0:0:0:0/32"]

    # An interface's own table follows its addresses and no other interface's; neither it nor a constant
    # table takes changes.
    def interface_table(name):
        return sorted(a for a in machine.run(f"zfwctl table .ifnet-{name} list").split() if "." in a)
    assert interface_table("le0") == [GUEST] and interface_table("le1") == []
    machine.run("ifconfig le1 inet 192.0.2.1/24")
    assert interface_table("le1") == ["192.0.2.1"]
    machine.run("ifconfig le1 inet 192.0.2.77 alias")
    assert interface_table("le1") == ["192.0.2.1", "192.0.2.77"] and interface_table("le0") == [GUEST]
    machine.run("ifconfig le1 inet 192.0.2.77 -alias")
    assert interface_table("le1") == ["192.0.2.1"]
    machine.run("ifconfig le0 inet 10.9.0.77 alias")
    assert interface_table("le0") == [GUEST, "10.9.0.77"] and interface_table("le1") == ["192.0.2.1"]
    machine.run("ifconfig le0 inet 10.9.0.77 -alias")
    assert interface_table("le0") == [GUEST]
    # Replaced, an interface's table is filled from the interface at once, not at its next address change.
    machine.run("zfwctl table .ifnet-le0 replace /etc/zfw/ifnet-le0.conf")
    assert interface_table("le0") == [GUEST]
    fails(machine, "zfwctl table .ifnet-le1 add 192.0.2.78", "EINVAL")
    fails(machine, "zfwctl table fixed add 10.9.0.78", "EINVAL")
    assert "found" in machine.run(f"zfwctl table fixed test {PEER}")
    assert machine.run("zfwctl table fixed list").split() == [PEER]

    # A logging interface's table empties when the interface is destroyed.
    machine.run("ifconfig zfwlog0 create && ifconfig zfwlog0 inet 10.99.0.1/24")
    machine.run("zfwctl load /etc/zfw/logif.conf")
    assert machine.run("zfwctl table .ifnet-zfwlog0 list").split() == ["10.99.0.1"]
    machine.run("ifconfig zfwlog0 destroy")
    assert machine.run("zfwctl table .ifnet-zfwlog0 list").split() == []



def tshark(pcap, display_filter, *fields, options=()):
    command = ["tshark", "-r", str(ended(pcap)), *options, "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
               "-o", "udp.check_checksum:TRUE", "-o", "tcp.relative_sequence_numbers:FALSE",
               "-Y", display_filter, "-T", "fields"]
    for field in fields:
        command += ["-e", field]
    output = subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout
    return [line.split("\t") for line in output.splitlines() if line]


@needs_root
def test_blocked_packets_are_answered_as_their_rules_say(lab, namespace, tmp_path):  # noqa: F811
    pcap = tmp_path / "tap.pcap"
    namespace.capture(pcap)
    machine = guest(lab, namespace)
    machine.run("zfwctl start")
    machine.run("zfwctl load /etc/zfw/return.conf")
    assert pings(machine) == 3  # and the guest knows the peer's address

    # A connection to the blocked port is refused at once. An idle guest leaves frames from the TAP waiting,
    # so it pings meanwhile.
    socat = namespace.start("socat", "-T", "5", "STDIO", f"TCP4:{GUEST}:23,connect-timeout=5",
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    pings(machine, 4)
    refused = socat.communicate(timeout=30)[1]
    assert socat.returncode != 0 and "Connection refused" in refused, refused
    assert time.monotonic() - started < 20

    script = "from scapy.all import *\n" + "".join(
        f"send(IP(src='{PEER}', dst='{GUEST}')/{packet}, iface='tap0', verbose=False)\n"
        for packet in CRAFTED.values())
    sender = namespace.start("/usr/bin/python3", "-c", script, stderr=subprocess.PIPE, text=True)
    pings(machine, 4)
    assert sender.wait(timeout=60) == 0, sender.stderr.read()
    pings(machine, 2)

    resets = tshark(pcap, f"ip.src == {GUEST} && tcp.dstport == 40001", "tcp.flags.reset", "tcp.flags.ack",
                    "tcp.seq", "tcp.ack", "tcp.checksum.status", "ip.checksum.status", "ip.ttl")
    assert resets == [["1", "1", "777", "1001", "1", "1", "64"]]
    errors = tshark(pcap, f"ip.src == {GUEST} && icmp.type != 8", "icmp.type", "icmp.code", "udp.dstport", "icmp.checksum.status")
    assert errors == [["3", "13", "53", "1"]]
    # A reset, and a rule whose answer does not fit the protocol, get nothing.
    for port in (40002, 40004, 40005):
        assert not tshark(pcap, f"ip.src == {GUEST} && (tcp.dstport == {port} || udp.dstport == {port})",
                      "frame.number"), port


# Rules and the display filters that select the same packets: tshark judges what the compiled programs do.
JUDGED_RULES = [
    ("proto tcp", "tcp"),
    ("proto udp to port 1000-2000", "udp.dstport >= 1000 && udp.dstport <= 2000"),
    ("from 10.9.0.4", "ip.src == 10.9.0.4"),
    ("from ! 10.9.0.0/30", "!(ip.src == 10.9.0.0/30)"),
    ("proto tcp flags S/SA", "tcp.flags.syn == 1 && tcp.flags.ack == 0"),
    ("proto icmp icmp-type 8", "icmp.type == 8"),
    ("to port 3000", "tcp.dstport == 3000 || udp.dstport == 3000"),
    ("from <pair>", "ip.src == 10.9.0.5 || ip.src == 10.9.0.6"),
    ("proto tcp from port 40000-40040", "tcp.srcport >= 40000 && tcp.srcport <= 40040"),
    ("from 10.9.0.4/31 proto udp", "ip.src == 10.9.0.4/31 && udp"),
    ("family inet proto udp", "ip && udp"),
    ("proto tcp flags A/SA", "tcp.flags.syn == 0 && tcp.flags.ack == 1"),
    ("proto tcp flags SA", "tcp.flags == 0x012"),
    ("proto tcp flags S/S", "tcp.flags.syn == 1"),
    ("proto icmp icmp-type 8 code 1", "icmp.type == 8 && icmp.code == 1"),
    ("to port 999-1000", "(tcp.dstport >= 999 && tcp.dstport <= 1000) || (udp.dstport >= 999 && udp.dstport <= 1000)"),
    ("from ! <pair> proto tcp", "!(ip.src == 10.9.0.5 || ip.src == 10.9.0.6) && tcp"),
    ("from 10.9.0.4/30 port 40000-40030", "ip.src == 10.9.0.4/30 && ((tcp.srcport >= 40000 && tcp.srcport <= 40030) "
                                          "|| (udp.srcport >= 40000 && udp.srcport <= 40030))"),
    ("on le0 proto icmp", "icmp"),
    ("proto udp to 10.9.0.0/30 port 2000-2500", "udp && ip.dst == 10.9.0.0/30 && udp.dstport >= 2000 && "
                                                "udp.dstport <= 2500"),
    ("fragment", "ip.flags.mf == 1 || ip.frag_offset > 0"),  # with the filter's reassembly off
]
# Programs from an independent compiler, for raw IP packets: its expressions and the display filters that
# select the same packets.
TCPDUMP_PROGRAMS = [
    ("udp dst portrange 2500-65535", "udp.dstport >= 2500"),
    ("tcp[tcpflags] & tcp-syn != 0 and tcp[tcpflags] & tcp-ack == 0", "tcp.flags.syn == 1 && tcp.flags.ack == 0"),
    ("src host 10.9.0.4", "ip.src == 10.9.0.4"),
    ("src net 10.9.0.4/31", "ip.src == 10.9.0.4/31"),
    ("icmp[icmptype] == icmp-echo", "icmp.type == 8"),
    ("tcp dst port 3000 or udp dst port 3000", "tcp.dstport == 3000 || udp.dstport == 3000"),
    ("not src host 10.9.0.5", "!(ip.src == 10.9.0.5)"),
    ("tcp src portrange 40000-40040", "tcp.srcport >= 40000 && tcp.srcport <= 40040"),
    ("udp and src host 10.9.0.6", "udp && ip.src == 10.9.0.6"),
    ("tcp dst port 1500", "tcp.dstport == 1500"),
]
JUDGED_RULES += [(f"code /etc/zfw/program-{n}.txt", shown) for n, (_, shown) in enumerate(TCPDUMP_PROGRAMS)]
SOURCES = ["10.9.0.1", "10.9.0.3", "10.9.0.4", "10.9.0.5", "10.9.0.6"]
MARK_TTL = 99  # what tells the crafted packets from the rest


def judged_configurations(programs):
    configurations = {f"/etc/zfw/program-{n}.txt": program for n, program in enumerate(programs)}
    for index, (rule, _) in enumerate(JUDGED_RULES):
        configurations[f"/etc/zfw/judged-{index}.conf"] = (
            ("set ip4.reassembly 0\n" if rule == "fragment" else "")
            + f"table pair type const {{ 10.9.0.5 10.9.0.6 }}\npass all\nblock in final {rule}\n")
    return configurations


def crafted_traffic(seed, count=100):
    """A scapy script sending `count` packets the guest answers when they pass: echoes, SYNs, ACKs and
    datagrams to closed ports, each from its own source port or identifier. Every third datagram goes in two
    fragments."""
    import random
    random_ = random.Random(seed)
    lines = ["from scapy.all import *", "packets = []"]
    for i in range(count):
        source = random_.choice(SOURCES)
        sport = 39990 + i
        dport = random_.choice([999, 1000, 1500, 2000, 2001, 2500, 3000, 3001, 4000])
        kind = random_.choice(["icmp", "tcp-syn", "tcp-ack", "tcp-synack", "udp"])
        header = f"IP(src='{source}', dst='{GUEST}', ttl={MARK_TTL})"
        if kind == "icmp":
            body = f"ICMP(type=8, code={i % 2}, id={sport})"
        elif kind == "udp":
            body = f"UDP(sport={sport}, dport={dport})/Raw(b'x')"
        else:
            flags = {"tcp-syn": "S", "tcp-ack": "A", "tcp-synack": "SA"}[kind]
            body = f"TCP(sport={sport}, dport={dport}, flags='{flags}', seq={i}, ack={i})"
        if kind == "udp" and i % 3 == 0:
            lines.append(f"packets.extend(fragment({header}/UDP(sport={sport}, dport={dport})/Raw(b'x' * 600), "
                         "fragsize=304))")
        else:
            lines.append(f"packets.append({header}/{body})")
    lines.append("send(packets, iface='tap0', verbose=False, inter=0.01)")
    return "\n".join(lines) + "\n"


def sent_and_answered(pcap, display_filter):
    """The crafted packets, those of them that the display filter selects, and those the guest answered, each
    known by its protocol and source port or ICMP identifier: a fragmented datagram by its first fragment,
    which tshark reads as a datagram when it does not reassemble."""
    fields = ["ip.proto", "tcp.srcport", "udp.srcport", "icmp.ident"]
    # The guest's errors quote crafted headers: a packet from the guest is never a crafted one.
    crafted = f"ip.dst == {GUEST} && ip.ttl == {MARK_TTL} && !(ip.src == {GUEST}) && ip.frag_offset == 0"
    whole = ("-o", "ip.defragment:FALSE")
    sent = {tuple(row) for row in tshark(pcap, crafted, *fields, options=whole)}
    selected = {tuple(row) for row in tshark(pcap, f"{crafted} && ({display_filter})", *fields, options=whole)}
    answered = set()
    for proto, tcp_port, udp_port, ident, icmp_type in tshark(
            pcap, f"ip.src == {GUEST} && !(icmp.type == 8)", "ip.proto", "tcp.dstport", "udp.srcport",
            "icmp.ident", "icmp.type"):
        if proto == "6":
            answered.add(("6", tcp_port, "", ""))
        elif icmp_type == "0":
            answered.add(("1", "", "", ident))
        elif icmp_type.startswith("3"):
            answered.add(("17", "", udp_port, ""))
    return sent, selected, answered


@pytest.mark.long
@needs_root
def test_compiled_rules_block_what_tshark_selects(lab, namespace, tmp_path):  # noqa: F811
    # Programs from an independent compiler, for raw IP packets.
    from scapy.all import IP, UDP, wrpcap
    raw = tmp_path / "raw.pcap"
    wrpcap(str(raw), [IP(dst="10.0.0.1") / UDP(dport=1)], linktype=101)
    programs = [subprocess.run(["tcpdump", "-ddd", "-r", str(raw), expression], check=True, capture_output=True,
                               text=True).stdout for expression, _ in TCPDUMP_PROGRAMS]
    CONFIGURATIONS.update(judged_configurations(programs))
    for address in SOURCES[1:]:
        namespace.run("ip", "addr", "add", f"{address}/24", "dev", "tap0")
    machine = guest(lab, namespace)
    machine.run("sysctl net.inet.icmp.errppslimit=-1")
    machine.run("zfwctl start")
    assert pings(machine) == 3
    for index, (rule, display_filter) in enumerate(JUDGED_RULES):
        machine.run(f"zfwctl load /etc/zfw/judged-{index}.conf")
        pcap = tmp_path / f"judged-{index}.pcap"
        capture = namespace.capture(pcap)
        sender = namespace.start("/usr/bin/python3", "-c", crafted_traffic(index), stderr=subprocess.PIPE,
                                 text=True)
        while sender.poll() is None:
            pings(machine, 2)  # an idle guest would leave the frames waiting
        assert sender.returncode == 0, sender.stderr.read()
        pings(machine, 2)
        Namespace.stop(capture)
        sent, selected, answered = sent_and_answered(pcap, display_filter)
        assert len(sent) == 100, rule
        assert selected and selected != sent, rule  # the traffic tells the rule's two sides apart
        assert answered == sent - selected, rule


HOSTILE = [
    # A 16-byte IPv4 header, a TCP data offset of 4, and headers cut short.
    "IP(dst=GUEST, ihl=4)/TCP(dport=7)",
    "IP(dst=GUEST)/TCP(dport=7, dataofs=4)",
    "IP(dst=GUEST, proto=6)/Raw(b'\\x00' * 10)",
    "IP(dst=GUEST, proto=17)/Raw(b'\\x00' * 4)",
    # Two fragment headers in one IPv6 packet, and 64 extension headers in a row.
    "IPv6(dst='ff02::1')/IPv6ExtHdrFragment(m=1)/IPv6ExtHdrFragment()/UDP(dport=7)",
    "IPv6(dst='ff02::1')/" + "/".join(["IPv6ExtHdrDestOpt()"] * 64) + "/UDP(dport=7)",
]


@needs_root
def test_hostile_headers_and_fragments_are_counted_and_freed(lab, namespace):  # noqa: F811
    machine = guest(lab, namespace)
    machine.run("zfwctl start")
    assert pings(machine) == 3
    machine.run("zfwctl load /etc/zfw/fragments.conf")
    # Reassembly on: the first fragment is kept, the second completes the datagram, which passes.
    fragments = ("fragment(IP(src=PEER, dst=GUEST, id=7)/ICMP(type=8, id=4242)/Raw(b'z' * 1200), fragsize=800)")
    script = "\n".join([
        "from scapy.all import *",
        f"GUEST, PEER = '{GUEST}', '{PEER}'",
        f"hostile = [{', '.join(HOSTILE)}]",
        "send(hostile * 5, iface='tap0', verbose=False, inter=0.02)",
        f"send({fragments}, iface='tap0', verbose=False, inter=0.1)",
    ]) + "\n"
    before = counters(machine)
    sender = namespace.start("/usr/bin/python3", "-c", script, stderr=subprocess.PIPE, text=True)
    while sender.poll() is None:
        pings(machine, 2)
    assert sender.returncode == 0, sender.stderr.read()
    pings(machine, 2)
    after = counters(machine)
    assert after[15] - before[15] == 1 and after[16] - before[16] == 1
    assert after[17] == before[17]
    assert after[4] == before[4]

    # Reassembly off: each fragment meets the rules as a fragment.
    machine.run("zfwctl load /etc/zfw/fragments-off.conf")
    before = counters(machine)
    sender = namespace.start("/usr/bin/python3", "-c", script, stderr=subprocess.PIPE, text=True)
    while sender.poll() is None:
        pings(machine, 2)
    assert sender.returncode == 0, sender.stderr.read()
    pings(machine, 2)
    after = counters(machine)
    assert after[4] - before[4] == 2 and after[15] == before[15] and after[16] == before[16]
    assert pings(machine) == 3  # and the shell still answers


@needs_root
def test_blocked_ipv6_packets_are_answered_too(lab, namespace, tmp_path):  # noqa: F811
    pcap = tmp_path / "tap6.pcap"
    namespace.run("ip", "-6", "addr", "add", "2001:db8:9::1/64", "dev", "tap0", "nodad")
    namespace.capture(pcap)
    machine = guest(lab, namespace)
    machine.run("ifconfig le0 inet6 2001:db8:9::2/64")
    machine.run("zfwctl start")
    machine.run("zfwctl load /etc/zfw/return.conf")
    script = "\n".join([
        "from scapy.all import *",
        "a, b = '2001:db8:9::1', '2001:db8:9::2'",
        "send(IPv6(src=a, dst=b)/TCP(sport=41001, dport=23, flags='S', seq=1000, ack=777), iface='tap0', verbose=False)",
        "send(IPv6(src=a, dst=b)/UDP(sport=41003, dport=53)/Raw(b'question'), iface='tap0', verbose=False)",
    ]) + "\n"
    for _ in range(2):  # the first round also resolves the neighbours
        sender = namespace.start("/usr/bin/python3", "-c", script, stderr=subprocess.PIPE, text=True)
        while sender.poll() is None:
            pings(machine, 2)
        assert sender.returncode == 0, sender.stderr.read()
        pings(machine, 2)
    resets = tshark(pcap, "ipv6.src == 2001:db8:9::2 && tcp.dstport == 41001", "tcp.flags.reset", "tcp.flags.ack",
                    "tcp.seq", "tcp.ack", "tcp.checksum.status", "ipv6.hlim")
    assert resets and set(map(tuple, resets)) == {("1", "1", "777", "1001", "1", "64")}
    errors = tshark(pcap, "ipv6.src == 2001:db8:9::2 && icmpv6.type == 1", "icmpv6.code", "udp.dstport",
                    "icmpv6.checksum.status")
    assert errors and set(map(tuple, errors)) == {("1", "53", "1")}
