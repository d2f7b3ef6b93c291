"""Path MTU discovery (RFC 1191) on the lock-step hub: a sender and a receiver on two segments, and between
them a third machine that forwards, with an MTU of 576 towards the receiver and a lossy wire on that side.
tshark judges both segments' captures; two runs repeat to the instruction."""

import re
import struct
import threading

import pytest

from net.hub import Hub

SENDER, ROUTER_LEFT, ROUTER_RIGHT, RECEIVER = "10.1.0.2", "10.1.0.1", "10.2.0.1", "10.2.0.2"


def frames(pcap):
    """(seconds, microseconds, bytes) of every record of a capture."""
    data = pcap.read_bytes()
    out, at = [], 24
    while at + 16 <= len(data):
        seconds, micro, captured, _ = struct.unpack_from("<IIII", data, at)
        out.append((seconds, micro, data[at + 16:at + 16 + captured]))
        at += 16 + captured
    return out


def tshark(pcap, expression, *fields):
    import subprocess

    words = ["tshark", "-r", str(pcap), "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
             "-d", "tcp.port==7000,data", "-Y", expression, "-T", "fields"]
    for field in fields:
        words += ["-e", field]
    return [line.split("\t") for line in subprocess.run(words, check=True, capture_output=True,
                                                        text=True).stdout.splitlines() if line]


def one_run(lab, folder):
    """Returns the sender's and receiver's instruction counts when their programs end, the sender's
    counters, and the two captures."""
    hub = Hub(folder / "hub", members=4, pcaps={"left": folder / "left.pcap", "right": folder / "right.pcap"})
    path = hub.path
    # Each simulator waits for the hub's welcome, which waits for all four ports: they start together.
    router = dict(board="5000/200", options=[
        "--net", f"builtin=hub:{path}#left,mac=08:00:2b:00:01:01", "--card", "0:PMAD-AA",
        "--net", f"slot0=hub:{path}#right,mac=08:00:2b:00:02:01,loss=0.05,seed=5"])
    sender = dict(options=["--net", f"builtin=hub:{path}#left,mac=08:00:2b:00:01:0a"])
    receiver = dict(options=["--net", f"builtin=hub:{path}#right,mac=08:00:2b:00:02:0b"])
    disks = [lab.root_disk() for _ in range(3)]
    results, errors = {}, []
    done, sender_done = threading.Event(), threading.Event()

    def play(name, machine, setup, program=None):
        try:
            machine = lab.power_on(disks[["router", "sender", "receiver"].index(name)], **machine)
            machine.await_shell(seconds=120)
            machine.run(setup)
            if program:
                machine.guest("net/tcp_wire", program, seconds=3600)
                results[name] = machine._numbers("counters")["instructions"]
                results[name + " ended"] = machine.time
                if name == "sender":
                    results["counters"] = machine.run("netstat -s")
                    sender_done.set()
                else:
                    # The lossy wire may take its FIN: it runs on, to send it again, until the sender has it.
                    while not sender_done.is_set() and not done.is_set():
                        machine.run_for(1)
            else:
                while not done.is_set():
                    machine.run_for(1)
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            done.set()
            sender_done.set()

    threads = [
        threading.Thread(target=play, args=("router", router, f"ifconfig le0 inet {ROUTER_LEFT}/24 up && "
                                            f"ifconfig le1 inet {ROUTER_RIGHT}/24 mtu 576 up && "
                                            "sysctl -w net.inet.ip.forwarding=1")),
        threading.Thread(target=play, args=("sender", sender, f"ifconfig le0 inet {SENDER}/24 up && "
                                            f"route add default {ROUTER_LEFT}", "path_sender")),
        threading.Thread(target=play, args=("receiver", receiver, f"ifconfig le0 inet {RECEIVER}/24 up && "
                                            f"route add default {ROUTER_RIGHT}", "path_receiver")),
    ]
    try:
        for thread in threads:
            thread.start()
        for thread in threads[1:]:
            thread.join()
        done.set()
        threads[0].join()
    finally:
        hub.close()
    if errors:
        raise errors[0]
    return results, folder / "left.pcap", folder / "right.pcap"


@pytest.mark.long
def test_segments_shrink_to_a_576_byte_path_and_two_runs_repeat(lab, tmp_path):
    # The two runs share nothing but the disk image they start from, so they go side by side.
    runs, errors = [None, None], []

    def run(n):
        folder = tmp_path / f"run{n}"
        folder.mkdir()
        try:
            runs[n] = one_run(lab, folder)
        except Exception as error:  # raised again below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    (first, left, right), (second, left2, right2) = runs
    # The router's reports come in bursts, one for each segment too large in flight: the first lowers the
    # segment size. The ten megabytes outlive the ten minutes a learned MTU lasts; then the sender tries full
    # segments again, and the report of the first begins the next burst, which lowers the size once more.
    reports = [float(t) for [t] in tshark(left, f"ip.src == {ROUTER_LEFT} && icmp.type == 3 && icmp.code == 4",
                                          "frame.time_relative")]
    bursts = [t for n, t in enumerate(reports) if n == 0 or t - reports[n - 1] > 60]
    lowered = re.search(r"\t(\d+) segment size lowered for path MTU\n", first["counters"])
    assert lowered and int(lowered[1]) == len(bursts) > 1, (first["counters"], reports)
    sent = [(float(t), int(length), bool(again)) for t, length, again in tshark(
        left, f"ip.src == {SENDER} && tcp.len > 0", "frame.time_relative", "ip.len", "tcp.analysis.retransmission")]
    for start, end in zip(bursts, bursts[1:] + [float("inf")]):
        # (Past the segments in flight when the report came. The route timer counts whole seconds, once a
        # second.) Once the learned MTU has gone, only a retransmission in a window of the old size, after a
        # time-out, may still be small; the first full segment may thus wait for a retransmission's backoff.
        between = [(t, length, again) for t, length, again in sent if start + 1 < t < end]
        full = [t for t, length, _ in between if length > 576]
        assert all(t < start + 602 or again for t, length, again in between if length <= 576), (start, end)
        assert all(t >= start + 599 for t in full), (start, full)
        assert (end - full[0] < 0.1) if full else end == float("inf"), (start, end, full)
    for pcap in (left, right, left2, right2):
        assert not tshark(pcap, "tcp.checksum.status == 0 || ip.checksum.status == 0 || _ws.malformed",
                          "frame.number")
    # The sender's segments go with DF; the router answers the first too large with its MTU, and what comes
    # later fits.
    assert not tshark(left, f"ip.src == {SENDER} && tcp.len > 0 && ip.flags.df == 0", "frame.number")
    [[mtu, *_]] = tshark(left, f"ip.src == {ROUTER_LEFT} && icmp.type == 3 && icmp.code == 4", "icmp.mtu")[:1]
    assert mtu == "576"
    sizes = [int(length) for [length] in tshark(right, f"ip.src == {SENDER}", "ip.len")]
    assert sizes and max(sizes) <= 576, max(sizes)
    # The lossy side lost segments, and they came again.
    assert tshark(right, f"ip.src == {SENDER} && tcp.analysis.retransmission", "frame.number")
    assert (first["sender"], first["receiver"]) == (second["sender"], second["receiver"])
    # The router runs on until both ends are done, which the harness notices at no exact time: the captures
    # agree up to the end of the sender's program.
    ended = first["sender ended"]
    assert ended == second["sender ended"]
    # Frames captured in the same microsecond, one each way, have no order between them in a capture: they
    # are compared in the order of their bytes.
    for one, other in ((left, left2), (right, right2)):
        one, other = (sorted(f for f in frames(pcap) if f[0] + f[1] / 1e6 <= ended) for pcap in (one, other))
        differing = [(n, a, b) for n, (a, b) in enumerate(zip(one, other)) if a != b]
        assert len(one) == len(other) and not differing, [
            (n, len(a[2]), len(b[2]), [(i, x, y) for i, (x, y) in enumerate(zip(a[2], b[2])) if x != y][:20])
            for n, a, b in differing[:3]]
