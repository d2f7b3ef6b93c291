"""CARP on the hub: a guest's virtual host against a peer played by scapy, whose advertisements carry digests
computed by Python's hmac from the protocol's message (scapy's own CARP digest leaves the counter out), and
two guests sharing an address. tshark judges the advertisements and answers on the segment's capture. Last,
ucarp in a network namespace as the guest's peer."""

import functools
import hashlib
import hmac
import re
import socket
import struct
import subprocess

from net.hub import Hub, Peer, guest_with_scripted_peer, run_side_by_side

GUEST_MAC, PEER_MAC, VIRTUAL_MAC = "08:00:2b:00:00:31", "02:00:00:00:00:32", "00:00:5e:00:01:07"
GUEST4, PEER4, TRIGGER4, SHARED4 = "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.100"
KEY = b"zorvik-carp"
VHID = 7
ASK_ARP, ASK_HOSTILE, ASK_FASTER, ASK_SLOWER = 10, 11, 12, 13  # sizes of a ping to TRIGGER4 that ask the peer for frames


def digest(key, vhid, addresses, counter):
    """The protocol's HMAC-SHA1: version 2, type 1, vhid, the IPv4 addresses ascending, then the counter."""
    message = bytes([2, 1, vhid]) + b"".join(sorted(socket.inet_aton(a) for a in addresses))
    return hmac.new(key.ljust(20, b"\0"), message + struct.pack(">Q", counter), hashlib.sha1).digest()


def advertisement(key=KEY, advbase=1, advskew=0, ttl=255, version=2, counter=0x1122334455667788):
    from scapy.all import IP, Ether, raw
    from scapy.contrib.carp import CARP

    words = struct.unpack(">5I", digest(key, VHID, [SHARED4], counter))
    carp = CARP(version=version, type=1, vhid=VHID, advskew=advskew, authlen=7, advbase=advbase,
                counter1=counter >> 32, counter2=counter & 0xffffffff, hmac1=words[0], hmac2=words[1],
                hmac3=words[2], hmac4=words[3], hmac5=words[4])
    return raw(Ether(src=PEER_MAC, dst="01:00:5e:00:00:12") / IP(src=PEER4, dst="224.0.0.18", ttl=ttl, proto=112,
                                                                tos=0x10) / carp)


def peer():
    from scapy.all import ARP, ICMP, IP, Ether, raw

    def frame(packet, dst=GUEST_MAC):
        data = raw(Ether(src=PEER_MAC, dst=dst) / packet)
        return data + bytes(max(0, 60 - len(data)))

    asked = {
        ASK_ARP: [frame(ARP(op=1, hwsrc=PEER_MAC, psrc=PEER4, pdst=SHARED4), dst="ff:ff:ff:ff:ff:ff"),
                  frame(IP(src=PEER4, dst=SHARED4) / ICMP(id=0x77), dst=VIRTUAL_MAC)],
        ASK_HOSTILE: [advertisement(key=b"wrong"), advertisement(ttl=254), advertisement(version=3)],
        ASK_FASTER: [advertisement(advbase=1, advskew=0)],
        ASK_SLOWER: [advertisement(advbase=1, advskew=200)],
    }

    def respond(arrival, data):
        packet = Ether(data)
        if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst in (PEER4, TRIGGER4):
            return [frame(ARP(op=2, hwsrc=PEER_MAC, psrc=packet[ARP].pdst, hwdst=packet.src, pdst=packet[ARP].psrc))]
        if IP in packet and ICMP in packet and packet[IP].dst == TRIGGER4 and packet[ICMP].type == 8:
            return asked.get(packet[IP].len - 28, [])  # the payload without the padding
        return []

    return respond


def tshark(pcap, expression, *fields):
    words = ["tshark", "-r", str(pcap), "-d", "ip.proto==112,carp", "-Y", expression, "-T", "fields"]
    for field in fields or ("frame.number",):
        words += ["-e", field]
    out = subprocess.run(words, check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def ask(machine, size):
    machine.run(f"ping -c 1 -s {size} {TRIGGER4}", status=None)  # unanswered
    machine.run("sleep 1")


def carp_counters(machine):
    section = machine.run("netstat -s").partition("carp:\n")[2]
    return {name: int(count) for count, name in re.findall(r"^\t(\d+) (.+)$", section, re.M)[:16]}


def test_a_virtual_host_against_a_scripted_peer(lab, tmp_path):
    """Alone, the guest becomes master after three intervals, answers ARP for the shared address with the
    virtual MAC and takes unicast frames to it; advertisements with a wrong digest, TTL 254 or version 3
    are counted and ignored; a more frequent one makes it a backup until the peer falls silent; going down it
    says goodbye with advbase and advskew 255. The configuration request refuses what it must."""
    hub, pcap, machine = guest_with_scripted_peer(lab, tmp_path, GUEST_MAC, PEER_MAC, peer())
    try:
        machine.run(f"ifconfig le0 inet {GUEST4}/24 up && sysctl -w net.inet.carp.log=1 && ifconfig carp0 create")
        assert machine.run("carpctl carp0") == "carp0: INIT vhid -1 advbase 1 advskew 0\n"
        machine.run(f"carpctl carp0 carpdev le0 vhid {VHID} advbase 1 advskew 100 pass {KEY.decode()}")
        machine.run(f"ifconfig carp0 inet {SHARED4}/24 && sleep 4")
        assert machine.run("carpctl carp0") == f"carp0: MASTER vhid {VHID} advbase 1 advskew 100 carpdev le0\n"

        ask(machine, ASK_ARP)
        before = carp_counters(machine)
        ask(machine, ASK_HOSTILE)
        after = carp_counters(machine)
        changed = {name: after[name] - before[name] for name in after if after[name] != before[name]}
        assert {name: changed.get(name) for name in ("advertisements with a bad digest",
                                                    "advertisements with a bad TTL or hop limit",
                                                    "advertisements with a bad version")} == {
            "advertisements with a bad digest": 1, "advertisements with a bad TTL or hop limit": 1,
            "advertisements with a bad version": 1}, changed
        assert machine.run("carpctl carp0").startswith("carp0: MASTER")
        log = machine.run("dmesg")
        assert f"carp0: incorrect hash from {PEER4}" in log
        assert "received ttl 254 != 255 on carp0" in log and "invalid version 3 != 2" in log

        ask(machine, ASK_FASTER)
        assert machine.run("carpctl carp0").startswith("carp0: BACKUP")
        assert "MASTER -> BACKUP (more frequent advertisement received)" in machine.run("dmesg")
        machine.run("sleep 4")  # the peer says nothing more
        assert machine.run("carpctl carp0").startswith("carp0: MASTER")
        # With preemption a backup takes over from a slower master at its first advertisement.
        ask(machine, ASK_FASTER)
        assert machine.run("carpctl carp0").startswith("carp0: BACKUP")
        machine.run("sysctl -w net.inet.carp.preempt=1")
        ask(machine, ASK_SLOWER)
        assert machine.run("carpctl carp0").startswith("carp0: MASTER")
        assert "BACKUP -> MASTER (preempting a slower master)" in machine.run("dmesg")
        # Not allowed, advertisements are only counted as received.
        machine.run("sysctl -w net.inet.carp.allow=0")
        before = carp_counters(machine)
        ask(machine, ASK_HOSTILE)
        after = carp_counters(machine)
        changed = {name for name in after if after[name] != before[name]}
        assert changed <= {"advertisements received (IPv4)", "advertisements sent (IPv4)"}, changed
        assert after["advertisements received (IPv4)"] == before["advertisements received (IPv4)"] + 3
        machine.run("sysctl -w net.inet.carp.allow=1 && sysctl -w net.inet.carp.preempt=0")

        refusals = {"carpctl carp0 vhid 256": "EINVAL", "carpctl carp0 advskew 255": "EINVAL",
                    "carpctl carp0 advbase 256": "EINVAL", "carpctl carp0 advbase -1": "EINVAL",
                    "carpctl carp0 advskew -1": "EINVAL", "carpctl carp0 carpdev le9": "EINVAL",
                    "carpctl carp1 carpdev le0 vhid 7": "EINVAL"}
        machine.run("ifconfig carp1 create && ifconfig carp2 create")
        assert "address:" not in machine.run("ifconfig carp2")  # no vhid, no link-level address
        machine.run("carpctl carp2 vhid 5")
        assert "address: 00:00:5e:00:01:05" in machine.run("ifconfig carp2")
        refusals["ifconfig carp2 inet 203.0.113.5/24"] = "EADDRNOTAVAIL"  # no parent, and no such network
        assert "PROMISC" in machine.run("ifconfig le0")
        for command, error in refusals.items():
            assert error in machine.run(command, status=1), command
        # Attaching carp1 to le0 restarted the virtual hosts there; the refused values changed nothing.
        machine.run("sleep 4")
        assert machine.run("carpctl carp0") == f"carp0: MASTER vhid {VHID} advbase 1 advskew 100 carpdev le0\n"
        machine.run("ifconfig carp0 down && sleep 1")
        assert machine.run("carpctl carp0").startswith("carp0: INIT")
        machine.run("ifconfig carp1 destroy && ifconfig carp2 destroy && ifconfig carp0 destroy")
        assert "PROMISC" not in machine.run("ifconfig le0")
        machine.halt()
    finally:
        hub.close()

    # The guest's advertisements: from the virtual MAC to 224.0.0.18 with TTL 255, version 2, type 1,
    # authentication length 7, and digests that Python's hmac computes alike; the last one says goodbye.
    ads = tshark(pcap, f"carp && eth.src == {VIRTUAL_MAC}", "ip.src", "ip.dst", "ip.ttl", "carp.version",
                 "carp.type", "carp.vhid", "carp.authlen", "carp.adver_int", "carp.advskew", "carp.counter",
                 "carp.hmac")
    assert len(ads) >= 5, ads
    for row in ads[:-1]:
        assert row[:9] == [GUEST4, "224.0.0.18", "255", "2", "1", str(VHID), "7", "1", "100"], row
    assert ads[-1][7:9] == ["255", "255"], ads[-1]
    for row in ads:
        counter = int(row[9], 16) if row[9].startswith("0x") else int(row[9])
        assert digest(KEY, VHID, [SHARED4], counter).hex() == row[10].replace(":", ""), row
    assert not tshark(pcap, "carp && carp.checksum.status == 0")
    # ARP for the shared address is answered with the virtual MAC, and a unicast frame to it is answered.
    answers = tshark(pcap, f"arp.opcode == 2 && arp.src.proto_ipv4 == {SHARED4}", "eth.src", "arp.src.hw_mac")
    assert answers == [[VIRTUAL_MAC, VIRTUAL_MAC]], answers
    # (The reply leaves by the route to the peer's network, which is the parent's.)
    assert len(tshark(pcap, f"icmp.type == 0 && ip.src == {SHARED4} && ip.dst == {PEER4}")) == 1


MACS = {"a": "08:00:2b:00:00:41", "b": "08:00:2b:00:00:42"}
PARENTS4 = {"a": "192.0.2.11", "b": "192.0.2.12"}
PARENTS6 = {"a": "2001:db8::11", "b": "2001:db8::12"}
SHARED6 = "2001:db8::100"


OPERATOR6 = "2001:db8::2"


def neighbour():
    """Answers solicitations for OPERATOR6 and ARP requests for PEER4."""
    from scapy.all import ARP, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, IPv6, Ether, raw

    def respond(arrival, data):
        packet = Ether(data)
        if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst == PEER4:
            return [raw(Ether(src=PEER_MAC, dst=packet.src) / ARP(op=2, hwsrc=PEER_MAC, psrc=PEER4,
                                                                  hwdst=packet.src, pdst=packet[ARP].psrc))]
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == OPERATOR6:
            return [raw(Ether(src=PEER_MAC, dst=packet.src) / IPv6(src=OPERATOR6, dst=packet[IPv6].src) /
                        ICMPv6ND_NA(tgt=OPERATOR6, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))]
        return []

    return respond


def echo_to_shared():
    from scapy.all import ICMP, IP, Ether, raw

    return raw(Ether(src=PEER_MAC, dst=VIRTUAL_MAC) / IP(src=PEER4, dst=SHARED4) / ICMP(id=0x99) / (b"x" * 20))


def solicitation():
    from scapy.all import ICMPv6ND_NS, ICMPv6NDOptSrcLLAddr, IPv6, Ether, in6_getnsma, in6_getnsmac, inet_pton, raw
    import socket as sockets

    group = sockets.inet_ntop(sockets.AF_INET6, in6_getnsma(inet_pton(sockets.AF_INET6, SHARED6)))
    return raw(Ether(src=PEER_MAC, dst=in6_getnsmac(inet_pton(sockets.AF_INET6, group))) /
               IPv6(src=OPERATOR6, dst=group) / ICMPv6ND_NS(tgt=SHARED6) / ICMPv6NDOptSrcLLAddr(lladdr=PEER_MAC))


def test_two_guests_share_an_address_and_the_backup_takes_over_when_the_master_is_unplugged(lab, tmp_path):
    """Guests a (advskew 0) and b (advskew 100) share 192.0.2.100 and 2001:db8::100 under vhid 7: exactly one,
    a, is master, advertising over both families; when a's port is unplugged, b becomes master within three
    intervals and announces the IPv6 address with an unsolicited neighbour advertisement. Plugged in again, a
    is a backup; when b goes down its goodbye makes a master at once."""
    import threading

    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=3, pcaps={"lan": pcap})
    operator = Peer(hub.path, "lan", PEER_MAC, respond=neighbour()).start()  # and pulls a's cable
    ready = {name: threading.Event() for name in MACS}
    unplugged, finished = threading.Event(), threading.Event()
    steps = {name: threading.Event() for name in ("b checked", "a replugged", "b down")}
    states, errors = {}, []
    disks = {name: lab.root_disk() for name in MACS}

    def wait(machine, event):
        while not event.is_set() and not errors:
            machine.run_for(0.25)

    def play(name, skew):
        try:
            machine = lab.power_on(disks[name], options=["--net", f"builtin=hub:{hub.path}#lan,mac={MACS[name]}"])
            machine.await_shell(seconds=120)
            machine.run(f"sysctl -w net.inet6.ip6.dad_count=0 && sysctl -w net.inet.carp.log=1 && "
                        f"ifconfig le0 inet {PARENTS4[name]}/24 up && ifconfig le0 inet6 {PARENTS6[name]}/64")
            machine.run(f"ifconfig carp0 create && carpctl carp0 carpdev le0 vhid {VHID} advbase 1 "
                        f"advskew {skew} pass {KEY.decode()}")
            machine.run(f"ifconfig carp0 inet {SHARED4}/24 && ifconfig carp0 inet6 {SHARED6}/64 && sleep 6")
            states[name, "before"] = machine.run("carpctl carp0").split()[1]
            ready[name].set()
            if name == "a":
                wait(machine, ready["b"])
                operator.send_at(0, solicitation())  # at its next round: one answer, the master's
                operator.send_at(0, echo_to_shared())  # likewise: the backup leaves it to its parent
                machine.run_for(1)
                operator.command_at(0, f"link {MACS['a']} down")
                machine.run_for(0.5)
                unplugged.set()
                # Plugged in again, a comes back as a backup (it saw its link go down, and does not preempt);
                # then b bows out, and a takes over at once.
                wait(machine, steps["b checked"])
                operator.command_at(0, f"link {MACS['a']} up")
                machine.run("sleep 4")
                states[name, "replugged"] = machine.run("carpctl carp0").split()[1]
                steps["a replugged"].set()
                wait(machine, steps["b down"])
                machine.run("sleep 1")  # well within the three intervals of a master's silence
                states[name, "bowed"] = machine.run("carpctl carp0").split()[1]
                finished.set()
            else:
                wait(machine, unplugged)
                machine.run("sleep 5")
                states[name, "after"] = machine.run("carpctl carp0").split()[1]
                states[name, "log"] = machine.run("dmesg")
                steps["b checked"].set()
                wait(machine, steps["a replugged"])
                states[name, "replugged"] = machine.run("carpctl carp0").split()[1]
                machine.run("ifconfig carp0 down")
                steps["b down"].set()
                wait(machine, finished)
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            for event in (finished, unplugged, *steps.values()):
                event.set()

    run_side_by_side(hub, errors, functools.partial(play, "a", 0), functools.partial(play, "b", 100))
    assert (states["a", "before"], states["b", "before"]) == ("MASTER", "BACKUP")
    assert states["b", "after"] == "MASTER", states["b", "log"]
    assert "BACKUP -> MASTER (master timed out)" in states["b", "log"] or "INIT -> MASTER" in states["b", "log"]
    assert (states["a", "replugged"], states["b", "replugged"], states["a", "bowed"]) == ("BACKUP", "MASTER", "MASTER")
    goodbye = tshark(pcap, f"carp && ip.src == {PARENTS4['b']} && carp.adver_int == 255 && carp.advskew == 255",
                     "frame.time_relative")
    assert len(goodbye) == 1, goodbye

    # b took over within three intervals and its skew of the last advertisement a could send.
    times = {name: [float(row[0]) for row in tshark(pcap, f"carp && ip.src == {PARENTS4[name]}", "frame.time_relative")]
             for name in MACS}
    first_of_b = min(times["b"])
    last_of_a = max(t for t in times["a"] if t < first_of_b)
    assert first_of_b - last_of_a <= 3 + 100 / 256 + 0.05, (last_of_a, first_of_b)
    # After b's goodbye a advertised again at once.
    after_goodbye = min(t for t in times["a"] if t > float(goodbye[0][0]))
    assert after_goodbye - float(goodbye[0][0]) < 0.1, (goodbye, after_goodbye)
    for family, field, group in (("ip", "ip.ttl", "224.0.0.18"), ("ipv6", "ipv6.hlim", "ff02::12")):
        ads = tshark(pcap, f"carp && {family}.dst == {group}", f"{family}.src", field, "carp.advskew")
        sources = {row[0] for row in ads}
        assert ads and {row[1] for row in ads} == {"255"}, ads
        assert {row[2] for row in ads} == {"0", "100", "255"}, ads  # both were master, and b said goodbye
        if family == "ip":
            assert sources == {PARENTS4["a"], PARENTS4["b"]}, sources
    answers = tshark(pcap, f"icmpv6.type == 136 && icmpv6.nd.na.flag.s == 1 && ipv6.dst == {OPERATOR6}",
                     "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr")
    assert answers == [[SHARED6, VIRTUAL_MAC]], answers
    replies = tshark(pcap, f"icmp.type == 0 && ip.src == {SHARED4} && icmp.ident == 0x99", "eth.src")
    assert replies == [[MACS["a"]]], replies  # leaving by the route to PEER4, the parent's
    # Each new master announced the shared IPv6 address with the override flag.
    announced = tshark(pcap, f"icmpv6.type == 136 && icmpv6.nd.na.target_address == {SHARED6}", "eth.src",
                       "icmpv6.nd.na.flag.o")
    assert {row[0] for row in announced} == {MACS["a"], MACS["b"]} and {row[1] for row in announced} == {"1"}, \
        announced


def test_ucarp_in_a_namespace_agrees_with_the_guest(lab, tmp_path):
    """ucarp (vhid 7, advskew 100) behind a TAP is master first; the guest (advskew 50) accepts its
    advertisements and stays backup; with preemption the guest takes over and ucarp, accepting the guest's
    digests, steps down. Linux then resolves the shared address to the virtual MAC."""
    import shutil
    import time

    from net.test_inet_tap import Namespace, NamespacedMachine, needs_root

    if needs_root.args[0] or not shutil.which("ucarp"):
        import pytest

        pytest.skip("needs root, a TAP and ucarp")
    namespace = Namespace(tmp_path)
    try:
        states = tmp_path / "ucarp-states"
        for name, word in (("up", "MASTER"), ("down", "BACKUP")):
            script = tmp_path / f"{name}.sh"
            script.write_text(f"#!/bin/sh\necho {word} >> {states}\n")
            script.chmod(0o755)
        ucarp = namespace.start("ucarp", "-i", "tap0", "-s", "10.9.0.1", "-v", str(VHID), "-p", KEY.decode(), "-a",
                                "10.9.0.100", "-b", "1", "-k", "100", "-n", "-S", "-u", str(tmp_path / "up.sh"), "-d",
                                str(tmp_path / "down.sh"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", "builtin=tap:tap0,mac=08:00:2b:12:34:56"])
        lab._machines.append(machine)
        machine.await_shell()
        machine.run("ifconfig le0 inet 10.9.0.2/24 up && sysctl -w net.inet.carp.log=1")

        def ucarp_states(wanted):
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and (not states.exists() or states.read_text().split() != wanted):
                machine.run_for(0.25)
            return states.read_text().split() if states.exists() else []

        assert ucarp_states(["MASTER"]) == ["MASTER"]  # alone, ucarp took over
        machine.run(f"ifconfig carp0 create && carpctl carp0 carpdev le0 vhid {VHID} advbase 1 advskew 50 "
                    f"pass {KEY.decode()} && ifconfig carp0 inet 10.9.0.100/24 && sleep 6")
        assert machine.run("carpctl carp0").startswith("carp0: BACKUP")
        counters = carp_counters(machine)
        assert counters["advertisements received (IPv4)"] > 0 and counters["advertisements with a bad digest"] == 0
        machine.run("sysctl -w net.inet.carp.preempt=1 && sleep 4")
        assert machine.run("carpctl carp0").startswith("carp0: MASTER")
        assert ucarp_states(["MASTER", "BACKUP"]) == ["MASTER", "BACKUP"]  # ucarp accepted the guest's digests
        namespace.run_beside(machine, "ping", "-c", "1", "-W", "5", "10.9.0.100")
        neighbour = namespace.run("ip", "neigh", "show", "10.9.0.100").stdout
        assert VIRTUAL_MAC in neighbour, neighbour
        machine.halt()
        assert ucarp.poll() is None
    finally:
        namespace.close()
