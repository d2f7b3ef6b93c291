"""The packet filter's connections on the lock-step hub, in simulated time: a flood of SYNs from sources that
never answer, under a stateful rule, makes one connection each, leaves the shell answering, and is
collected by the worker once the unanswered SYNs' 30 seconds are over, giving its records back."""

import random

from net.hub import Hub, Peer
from net.test_inet_hub import PEER_MAC, answering_arp
from net.test_zfw import counters
from net.test_zfw_state import STATS_CONN_CREATE, STATS_CONN_DESTROY

GUEST_MAC, GUEST_IP = "08:00:2b:12:34:56", "10.0.0.2"
FLOOD = 10_000
SPACING = 1_000_000  # simulated nanoseconds between two SYNs
LEAD = 2_000_000_000  # before the first, so that the shell has echoed the command that waits for them
NEW_TIMEOUT = 30  # seconds an unanswered SYN's connection lives
WORKER_MOST = 5  # seconds between two collection passes at the slowest

CONFIGURATION = """
pass stateful in final proto tcp to port 7
pass out final all
"""


def flood_frames(start):
    """SYNs to the guest's port 7, each from a source and port of its own; the guest has no route back."""
    from scapy.all import IP, TCP, Ether, raw

    dice = random.Random(23)
    keys = set()
    while len(keys) < FLOOD:
        keys.add((f"172.{dice.randrange(16, 32)}.{dice.randrange(256)}.{dice.randrange(1, 255)}",
                  dice.randrange(1024, 65536)))
    frames = []
    for n, (source, port) in enumerate(sorted(keys)):
        out = raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / IP(src=source, dst=GUEST_IP)
                  / TCP(sport=port, dport=7, flags="S", seq=dice.randrange(2**32), window=8192))
        frames.append((start + LEAD + n * SPACING, out + bytes(max(0, 60 - len(out)))))
    return frames


def records_in_use(machine):
    """The IPv4 connection pool's records out, less those its cache keeps in full groups, and what it may keep
    for the processor besides."""
    for line in machine.run("/tests/zfw/abuse pools").splitlines():
        name, out, in_full_groups, per_processor = line.split()
        if name == "zfwcn4pl":
            return int(out) - int(in_full_groups), int(per_processor)
    raise AssertionError("no pool zfwcn4pl")


def test_a_syn_flood_makes_a_connection_each_and_all_are_collected(lab, tmp_path):
    hub = Hub(tmp_path / "hub", members=2)
    peer = answering_arp(Peer(hub.path, "lan", PEER_MAC)).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run(f"ifconfig le0 inet {GUEST_IP}/24 up")
        for line in CONFIGURATION.strip().splitlines():
            machine.run(f"echo '{line}' >> /tmp/flood.conf")
        machine.run("zfwctl start")
        machine.run("zfwctl load /tmp/flood.conf")
        records, _ = records_in_use(machine)
        before = counters(machine)
        peer.send_all(flood_frames(peer.grants[-1]))
        machine.run(f"sleep {2 + FLOOD * SPACING // 1_000_000_000}", seconds=600)
        assert machine.run("echo alive", seconds=60).strip() == "alive"
        during = counters(machine)
        machine.run(f"sleep {NEW_TIMEOUT + 2 * WORKER_MOST}", seconds=600)
        after = counters(machine)
        shown = machine.run("zfwctl conn")
        left, slack = records_in_use(machine)
        machine.halt()
    finally:
        hub.close()
    assert during[STATS_CONN_CREATE] - before[STATS_CONN_CREATE] == FLOOD
    assert after[STATS_CONN_DESTROY] - before[STATS_CONN_DESTROY] == FLOOD
    assert shown.strip() == "", shown[:500]
    assert left <= records + slack, (records, left, slack)
