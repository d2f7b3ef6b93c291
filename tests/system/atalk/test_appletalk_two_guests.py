"""Two guests on one segment: the second asks for the first one's node and is turned away to another, they
echo DDP to each other, and with routes to a network through each other a datagram for it goes round until
its hop count is spent."""

import re
import threading

from atalk.peer import DDP_TYPE_ECHO, ECHO_SOCKET, AppleTalkPeer, ddp
from atalk.test_appletalk_hub import stats, tshark_fields
from net.hub import Hub, mac_bytes

MACS = {"a": "08:00:2b:00:0d:0a", "b": "08:00:2b:00:0d:0b"}
NET, NODE_A, LOOP_NET = 100, 10, 300
PEER = (NET, 50)
SERVER_PORT = 140
SIZES = [1, 300, 586]


def into_the_loop(peer, guest_mac, guest):
    """A datagram for network 300, handed to guest a."""
    datagram = ddp(peer.address + (ECHO_SOCKET,), (LOOP_NET, 1, 77), bytes([DDP_TYPE_ECHO, 0xD1]))
    return [peer.ddp_frame(mac_bytes(MACS["a"]), datagram)]


def test_two_guests_defend_echo_and_end_a_routing_loop(lab, tmp_path):
    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=3, pcaps={"lan": pcap})
    AppleTalkPeer(hub.path, "lan", "02:00:00:00:0d:01", PEER, script=into_the_loop).start()
    events = {name: threading.Event() for name in ("a_ready", "b_pinged", "a_route", "b_route", "looped")}
    results, errors = {}, []

    def wait(machine, event):
        while not event.is_set() and not errors:
            machine.run_for(0.25)

    def address(machine):
        return tuple(int(part) for part in re.search(r"atalk (\d+)\.(\d+)", machine.run("ifconfig le0")).groups())

    def play_a():
        machine = lab.power_on(options=["--net", f"builtin=hub:{hub.path}#lan,mac={MACS['a']}"])
        machine.await_shell(seconds=120)
        machine.run(f"ifconfig le0 up; ifconfig le0 appletalk {NET}.{NODE_A} range {NET}-{NET} phase 2")
        results["a"] = address(machine)
        events["a_ready"].set()
        results["served"] = machine.run(f"/tests/atalk/echo serve {SERVER_PORT} {len(SIZES)}")
        wait(machine, events["b_pinged"])
        machine.run(f"/tests/atalk/echo route {LOOP_NET} 0xffff {NET} {results['b'][1]}")
        events["a_route"].set()
        wait(machine, events["b_route"])
        results["a_before"] = stats(machine)
        machine.run(f"/tests/atalk/echo listen 141 {NET} {PEER[1]} {ECHO_SOCKET}")
        results["a_after"] = stats(machine)
        events["looped"].set()
        machine.halt()

    def play_b():
        machine = lab.power_on(options=["--net", f"builtin=hub:{hub.path}#lan,mac={MACS['b']}"])
        machine.await_shell(seconds=120)
        machine.run("ifconfig le0 up")
        wait(machine, events["a_ready"])
        # The node of a, which a defends.
        machine.run(f"ifconfig le0 appletalk {NET}.{NODE_A} range {NET}-{NET} phase 2")
        results["b"] = address(machine)
        results["pinged"] = machine.run(f"/tests/atalk/echo ping {NET} {NODE_A} {SERVER_PORT} "
                                        + " ".join(map(str, SIZES)))
        events["b_pinged"].set()
        wait(machine, events["a_route"])
        machine.run(f"/tests/atalk/echo route {LOOP_NET} 0xffff {NET} {NODE_A}")
        results["b_before"] = stats(machine)
        events["b_route"].set()
        wait(machine, events["looped"])
        results["b_after"] = stats(machine)
        machine.halt()

    def guarded(play):
        try:
            play()
        except Exception as error:  # noqa: BLE001 (reported below)
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(play,)) for play in (play_a, play_b)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(600)
    finally:
        hub.close()
    if errors:
        raise errors[0]

    assert results["a"] == (NET, NODE_A)
    assert results["b"][0] == NET and results["b"][1] not in (NODE_A, 0, 254, 255)
    assert results["pinged"].split("\n")[:-1] == [f"echo {size} ok" for size in SIZES], results["pinged"]
    assert "served" in results["served"]
    # The datagram goes round, one hop further each time, and the guest it reaches with 15 drops it.
    hops = [int(row[0]) for row in tshark_fields(pcap, f"ddp.dst.net == {LOOP_NET}", "ddp.hopcount")]
    assert hops == list(range(16)), hops
    forwarded = [results[f"{name}_after"][6] - results[f"{name}_before"][6] for name in "ab"]
    dropped = [results[f"{name}_after"][8] - results[f"{name}_before"][8] for name in "ab"]
    assert forwarded == [8, 7] and dropped == [0, 1], (forwarded, dropped)
