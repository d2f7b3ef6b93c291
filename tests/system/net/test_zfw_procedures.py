"""Rule procedures of the packet filter on a guest whose le0 is a TAP in a namespace of its own: logging to a
zfwlog interface that tshark decodes, normalisation that tshark sees in the namespace with good checksums,
and random blocking."""

import json
import re
import subprocess

from net.echoes import replies
from net.test_inet_tap import GUEST, GUEST_MAC, PEER, NamespacedMachine, ended, namespace, needs_root, tshark_fields  # noqa: F401

CONFIGURATIONS = {
    "/etc/zfw/log.conf": """
procedure lp { log zfwlog0 }
procedure ghost { log 99 }
pass all apply ghost
pass out final on le0 proto icmp apply lp
block in final on le0 proto icmp icmp-type 0 apply lp
""",
    "/etc/zfw/log-state.conf": """
procedure lp { log zfwlog0 }
pass all
pass stateful out final on le0 proto icmp apply lp
""",
    "/etc/zfw/normalize.conf": """
procedure scrub { normalize max-mss 1400 no-df min-ttl 100 random-id }
pass all apply scrub
""",
    "/etc/zfw/loose.conf": """
procedure scrub { normalize max-mss 1500 }
pass all apply scrub
""",
    "/etc/zfw/every-third.conf": """
procedure third { rndblock mod 3 }
pass all
pass out final proto icmp apply third
""",
    "/etc/zfw/all.conf": """
procedure all { rndblock percentage 10000 }
pass all
pass out final proto icmp apply all
""",
}


def guest(lab, namespace):
    disk = lab.root_disk(CONFIGURATIONS, root_options="rw")
    machine = NamespacedMachine(namespace, [disk], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    machine.run("zfwctl start")
    return machine, disk


def received(machine, count):
    output = machine.run(f"ping -c {count} {PEER}", seconds=60, status=None)
    found = replies(output)
    received, duplicates = found[-1] if found else (0, 0)
    assert duplicates == 0, output
    return received


def records(pcap):
    """Each logged packet's header fields, named as tshark's decoder of link type 117 names them."""
    output = subprocess.run(["tshark", "-r", str(pcap), "-T", "json", "-o", "ip.check_checksum:TRUE"],
                            check=True, capture_output=True, text=True).stdout
    found = []
    for packet in json.loads(output):
        layers = packet["_source"]["layers"]
        link = layers["frame"]["frame.protocols"].split(":")[0]
        header = {key.split(".", 1)[1]: value for key, value in layers[link].items()}
        header["ip.checksum.status"] = layers["ip"].get("ip.checksum.status")
        found.append(header)
    return found


@needs_root
def test_logged_packets_carry_their_decision_rule_and_interface(lab, namespace, tmp_path):  # noqa: F811
    machine, disk = guest(lab, namespace)
    machine.run("ifconfig zfwlog0 create")
    machine.run("zfwctl load /etc/zfw/log.conf")
    ids = {}
    for block in machine.run("zfwctl show").split("rules [")[1:]:
        if 'rproc "lp"' in block:
            ids[re.search(r"attr (\d+)", block)[1]] = int(re.search(r"\bid (\d+)", block)[1])
    assert len(ids) == 2, ids
    machine.run("pcap -i zfwlog0 -w /log.pcap -c 6 -t 20 & sleep 1; "
                f"ping -c 3 {PEER}; wait", seconds=120, status=None)
    # Packets that pass by state are logged with the match their connection recorded: the rule that made it
    # and the direction it matched in, for the replies too.
    machine.run("zfwctl load /etc/zfw/log-state.conf")
    stateful = [int(re.search(r"\bid (\d+)", block)[1]) for block in machine.run("zfwctl show").split("rules [")[1:]
                if 'rproc "lp"' in block]
    output = machine.run("pcap -i zfwlog0 -w /state.pcap -c 6 -t 20 & sleep 1; "
                         f"ping -c 3 {PEER}; wait", seconds=120, status=None)
    assert (3, 0) in replies(output), output
    machine.halt()
    by_state = tmp_path / "state.pcap"
    by_state.write_bytes(disk.read("/state.pcap"))
    logged = records(by_state)
    assert len(stateful) == 1 and len(logged) == 6, (stateful, logged)
    assert {(h["action"], h["dir"], int(h["rulenr"])) for h in logged} == {("0", "2", stateful[0])}, logged
    assert sum(h["ip.checksum.status"] == "1" for h in logged) >= 3  # the replies, as they came

    pcap = tmp_path / "log.pcap"
    pcap.write_bytes(disk.read("/log.pcap"))
    logged = records(pcap)
    assert len(logged) == 6, logged
    for header in logged:
        assert header["length"] == "61" and header["ifname"] == "le0", header
    out = [h for h in logged if h["dir"] == "2"]
    into = [h for h in logged if h["dir"] == "1"]
    assert len(out) == len(into) == 3
    # What arrived is logged as it came; what leaves is logged before the stack sums its header.
    assert all(h["ip.checksum.status"] == "1" for h in into), into
    # Requests left by the passing rule, replies were blocked by the other; each names its rule.
    assert {h["action"] for h in out} == {"0"} and {h["action"] for h in into} == {"1"}
    assert {int(h["rulenr"]) for h in out} | {int(h["rulenr"]) for h in into} == set(ids.values())


@needs_root
def test_normalisation_rewrites_with_good_checksums(lab, namespace, tmp_path):  # noqa: F811
    capture = tmp_path / "ns.pcap"
    namespace.capture(capture)
    machine, _ = guest(lab, namespace)
    listener = namespace.listen(5000, "socat", "-u", "TCP-LISTEN:5000,reuseaddr", "OPEN:/dev/null")
    machine.run("zfwctl load /etc/zfw/normalize.conf")
    assert received(machine, 2) == 2
    machine.run(f"echo hello | nc -N -w 3 {PEER} 5000", status=None)
    machine.run("zfwctl load /etc/zfw/loose.conf")
    listener.wait(timeout=30)
    listener = namespace.listen(5001, "socat", "-u", "TCP-LISTEN:5001,reuseaddr", "OPEN:/dev/null")
    machine.run(f"echo hello | nc -N -w 3 {PEER} 5001", status=None)
    listener.wait(timeout=30)
    machine.halt()

    bad = subprocess.run(["tshark", "-r", str(ended(capture)), "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                          "-Y", "ip.checksum.status == 0 || icmp.checksum.status == 0 || tcp.checksum.status == 0"],
                         check=True, capture_output=True, text=True).stdout
    assert not bad.strip(), bad
    requests = tshark_fields(capture, f"icmp.type == 8 && ip.src == {GUEST}", "ip.ttl", "ip.flags.df", "ip.id")
    assert len(requests) == 2 and all(ttl == "100" and df in ("0", "False") for ttl, df, _ in requests), requests
    syns = dict(tshark_fields(capture, f"tcp.flags.syn == 1 && tcp.flags.ack == 0 && ip.src == {GUEST}",
                              "tcp.dstport", "tcp.options.mss_val"))
    # The guest offers 1460: clamped to 1400 by the first, left by the second, which allows 1500.
    assert syns == {"5000": "1400", "5001": "1460"}, syns
    others = tshark_fields(capture, f"tcp.flags.syn == 0 && ip.src == {GUEST} && tcp.options.mss_val",
                           "frame.number")
    assert not others


@needs_root
def test_random_blocking_takes_every_nth_or_its_share(lab, namespace):  # noqa: F811
    machine, _ = guest(lab, namespace)
    machine.run("zfwctl load /etc/zfw/every-third.conf")
    output = machine.run(f"ping -c 9 {PEER}", seconds=60, status=None)
    answered = sorted(int(n) for n in re.findall(r"icmp_seq=(\d+)", output))
    # The 3rd, 6th and 9th request the procedure sees are blocked.
    assert len(answered) == 6, output
    machine.run("zfwctl load /etc/zfw/all.conf")
    assert received(machine, 3) == 0
    machine.halt()
