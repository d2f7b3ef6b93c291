"""The LANCE driver on the simulated chip of each attachment, with the hub's peers and tshark as judges."""

import re
import shutil
import subprocess

import pytest

from net.hub import Hub, Peer

PEER = "02:00:00:00:00:01"
ECHO_TYPE = b"\x88\xb5"
ATTACHMENTS = ["3100", "5000/25", "5000/200"]  # internal bus, IOASIC, PMAD-AA


@pytest.mark.parametrize(
    "board, cards",
    [("3100", []), ("5100", []), ("5000/200", []), ("5000/240", ["0:PMAD-AA"]), ("5000/25", [])],
)
def test_boot_names_each_interface_with_its_address(lab, board, cards):
    options = ["--net", "builtin=none,mac=08:00:2b:12:34:56"]
    for card in cards:
        options += ["--card", card, "--net", f"slot{card[0]}=none,mac=08:00:2b:65:43:21"]
    machine = lab.boot(board=board, options=options)
    assert re.search(r"le0 at .*: address 08:00:2b:12:34:56\n", machine.log)
    assert "le0: 32 receive buffers, 8 transmit buffers\n" in machine.log
    if cards:
        assert re.search(r"le1 at tc0 slot 0 .*: address 08:00:2b:65:43:21\n", machine.log)
        assert "le1: 32 receive buffers, 8 transmit buffers\n" in machine.log


def echo(arrival, frame):
    """The peer's answer: frames of the echo type sent to it come back with their addresses exchanged."""
    if frame[:6] == bytes.fromhex(PEER.replace(":", "")) and frame[12:14] == ECHO_TYPE:
        return [frame[6:12] + frame[0:6] + frame[12:]]
    return []


def on_hub(lab, tmp_path, board, respond):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = Peer(hub.path, "lan", PEER, respond).start()
    machine = lab.boot(kernel="TEST", board=board, options=["--net", f"builtin=hub:{hub.path}#lan"])
    return hub, peer, machine


@pytest.mark.parametrize("board", ATTACHMENTS)
def test_frames_of_every_length_pass_both_ways_through_the_rings(lab, tmp_path, board):
    hub, peer, machine = on_hub(lab, tmp_path, board, echo)
    try:
        output = machine.run("sysctl debug.run_test=lance_frames_echo", seconds=600)
        assert "came back wrong" not in output
        counters = machine._numbers("counters")
        machine.halt()
        peer.join()
    finally:
        hub.close()
    assert counters["builtin_runts"] == 0
    lengths = [len(frame) for _, frame, _ in peer.received]
    assert len(lengths) == 2001 and lengths[0] == 60 and max(lengths) == 1514
    assert lengths[-1] == 60 and peer.received[-1][1][42:] == bytes(18)  # the ARP-sized one, padded

    if shutil.which("tshark"):
        found = subprocess.run(
            ["tshark", "-r", tmp_path / "lan.pcap", "-Y", "_ws.malformed || _ws.expert.severity >= error"],
            capture_output=True, text=True, check=True,
        )
        assert found.stdout == ""
        count = subprocess.run(["tshark", "-r", tmp_path / "lan.pcap"], capture_output=True, text=True, check=True)
        assert len(count.stdout.splitlines()) == 2 * 2001


def test_without_carrier_a_send_fails_and_the_link_goes_down_until_plugged_in(lab):
    machine = lab.boot(kernel="TEST", board="5000/200", options=["--net", "builtin=unplugged"])
    output = machine.run("sysctl debug.run_test=lance_send_one")
    assert "le0: lost carrier" in output
    assert "le0: opackets 0 oerrors 1 ipackets 0 ierrors 0 link 1" in output
    machine.command("link", "up")
    output = machine.run("sysctl debug.run_test=lance_send_one")
    assert "lost carrier" not in output
    assert "le0: opackets 1 oerrors 1 ipackets 0 ierrors 0 link 2" in output
