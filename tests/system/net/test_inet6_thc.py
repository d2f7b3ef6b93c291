"""thc-ipv6's hostile implementation and fragment checks against the guest through the TAP. What they find is
not judged; what is judged is that the guest lives through them, that its counters agree with one another and
that its mbufs and pools come back to their level once reassembly has timed out. Needs root."""

import re
import shutil
import subprocess
import time

import pytest

from net.echoes import replies
from net.test_inet6_tap import LINK_LOCAL, counters, guest6, held_for_reassembly, in_use
from net.test_inet_tap import namespace, needs_root  # noqa: F401

TOOLS = ("atk6-implementation6", "atk6-fragmentation6")
needs_tools = pytest.mark.skipif(not all(map(shutil.which, TOOLS)), reason="needs thc-ipv6")


def while_running(machine, command, namespace, limit):
    """Runs the command in the namespace while the guest's clock goes on, until the command ends."""
    process = namespace.start(*command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + limit
    while process.poll() is None and time.monotonic() < deadline:
        machine.run("sleep 2", seconds=120)
    if process.poll() is None:
        process.kill()
    output, _ = process.communicate(timeout=30)
    return output


@needs_root
@needs_tools
@pytest.mark.long  # about four minutes: implementation6 waits for each of its 59 answers, fragmentation6 paces
def test_implementation6_and_fragmentation6_leave_the_guest_standing_and_its_memory_as_it_was(
        lab, namespace, tmp_path):  # noqa: F811
    machine = guest6(lab, namespace, tmp_path / "tap.pcap")
    in_use(machine)  # once, so that its own first run leaves nothing behind in the comparison
    before = in_use(machine)
    statistics_before = counters(machine, "ip6")

    started = time.monotonic()
    implementation = while_running(machine, ["atk6-implementation6", "tap0", LINK_LOCAL], namespace, 300)
    fragmentation = while_running(machine, ["atk6-fragmentation6", "tap0", LINK_LOCAL], namespace, 300)
    print("thc-ipv6 ran", round(time.monotonic() - started), "s")
    # Each ends with its own check that the guest still answers.
    assert re.search(r"^Test 58: normal ping6 \(still alive\?\)\s+PASSED", implementation, re.M), implementation
    assert "not alive" not in implementation.lower() and "dead" not in implementation.lower(), implementation
    # An echo behind 2 KB of destination options is answered (what the others find is the standard's due).
    assert re.search(r"^Test  6: destination ignore option 2kb size\s+PASSED", implementation, re.M), implementation
    assert "not alive" not in fragmentation.lower() and "dead" not in fragmentation.lower(), fragmentation

    held = held_for_reassembly(machine)
    machine.run("sleep 61", seconds=900)  # what reassembly holds goes after its 60 seconds
    assert held_for_reassembly(machine) == (0, 0), held
    after = in_use(machine)
    statistics = counters(machine, "ip6")
    assert f"inet6 {LINK_LOCAL}%le0" in machine.run("ifconfig le0")

    # Nothing is left held: no mbuf, and no pool beyond what running the commands themselves keeps. The pools
    # of page headers are left out: a pool keeps the pages it grew to in the flood, which is not an item held.
    assert after["mbufs"] <= before["mbufs"], (before, after)
    grown = {name: after[name] - before.get(name, 0) for name in after
             if after[name] > before.get(name, 0) + 8 and not name.startswith("phpool-")}
    assert not grown, grown
    # And the stack still talks to its neighbour.
    linux = re.search(r"inet6 (fe80::[0-9a-f:]+)/64",
                      namespace.run("ip", "-6", "addr", "show", "dev", "tap0", "scope", "link").stdout)[1]
    assert (1, 0) in replies(machine.run(f"ping6 -c 1 -I 1 {linux}", seconds=60))

    grew = {name: statistics[name] - statistics_before[name] for name in statistics}
    assert all(count >= 0 for count in grew.values()), grew
    assert grew["total packets received"] > 100, grew
    # Every fragment that came in was put into a packet, dropped or timed out: none is left counted as held.
    fragments = grew["fragments received"]
    assert fragments > 0, grew
    assert grew["packets reassembled ok"] <= fragments
    assert grew["fragments dropped"] + grew["fragments dropped after timeout"] <= fragments, grew
