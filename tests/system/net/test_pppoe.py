"""PPPoE and synchronous PPP against a scripted access concentrator on the hub: discovery, LCP, CHAP and
PAP, IPCP with dynamic addresses, IPv6CP, and ping in both families, judged by the concentrator and by
tshark's PPPoE and PPP dissectors on the segment's capture."""

import hashlib
import re
import subprocess

from net.hub import Hub, Peer
from net.pppoe_peer import CHAP, Concentrator

CLIENT_MAC = "08:00:2b:00:00:21"
MS = 1_000_000


def tshark(pcap, expression, *fields):
    words = ["tshark", "-r", str(pcap), "-Y", expression, "-T", "fields"]
    for field in fields or ("frame.number",):
        words += ["-e", field]
    lines = subprocess.run(words, check=True, capture_output=True, text=True).stdout.splitlines()
    return [line.split("\t") for line in lines]


def client_and_concentrator(lab, tmp_path, concentrator):
    pcap = tmp_path / "X.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"X": pcap})
    Peer(hub.path, "X", concentrator.mac, respond=concentrator.respond).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#X,mac={CLIENT_MAC}"])
    return hub, machine, pcap


def test_session_comes_up_with_chap_and_carries_both_families(lab, tmp_path):
    """PADI to PADS, LCP with MRU 1492 and a magic number, our CHAP response as MD5 over identifier, secret
    and challenge, IPCP turning 0.0.0.0 -> 0.0.0.1 into 10.0.0.2 -> 10.0.0.1 with the DNS servers asked for,
    IPv6CP, and ping over pppoe0 in both families; the status requests report it all."""
    ac = Concentrator(auth="chap", secret=b"s3cret", user=b"client")
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("echo s3cret > /tmp/secret && ifconfig le0 up && ifconfig pppoe0 create")
        machine.run("pppoectl -e le0 pppoe0")
        machine.run("pppoectl pppoe0 myauthproto=chap myauthname=client myauthsecret-file=/tmp/secret query-dns=3")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up")
        machine.run("sleep 8")
        status = machine.run("pppoectl pppoe0")
        assert "state session, session 0x1234" in status, status
        assert "phase network, ncp up" in status, status
        assert "lcp opened" in status and "ipcp opened" in status and "ipv6cp opened" in status, status
        assert "dns 10.0.0.53 10.0.0.54" in status, status
        assert "myauthproto chap myauthname \"client\"" in status, status
        assert "s3cret" not in status
        shown = machine.run("ifconfig pppoe0")
        assert re.search(r"inet 10\.0\.0\.2 -> 10\.0\.0\.1", shown), shown
        machine.run("ping -c 2 10.0.0.1")
        index = int(re.search(r"scopeid (0x[0-9a-f]+)", shown).group(1), 16)
        machine.run(f"ping6 -c 2 -I {index} fe80::ac")
        machine.run("ifconfig pppoe0 down && sleep 2")
        machine.halt()
    finally:
        hub.close()

    ident, value, name, expected = ac.chap_response
    assert value == expected == hashlib.md5(bytes([ident]) + b"s3cret" + bytes(range(16))).digest()
    assert name == b"client"
    assert ac.pings == {4: 2, 6: 2}
    codes = [row[0] for row in tshark(pcap, "pppoed", "pppoe.code")]
    assert codes[:4] == ["0x09", "0x07", "0x19", "0x65"], codes
    assert codes[-1] == "0xa7", codes  # PADT when the link went down
    ours = f"eth.src == {CLIENT_MAC}"
    requests = tshark(pcap, f"{ours} && lcp && ppp.code == 1", "lcp.opt.mru", "lcp.opt.magic_number")
    assert requests and requests[0][0] == "1492" and requests[0][1], requests
    assert tshark(pcap, f"{ours} && chap.code == 2", "chap.name") == [["client"]]
    assert ["0.0.0.0"] in tshark(pcap, f"{ours} && ipcp && ppp.code == 1", "ipcp.opt.ip_address")
    assert ["10.0.0.2"] in tshark(pcap, f"{ours} && ipcp && ppp.code == 1", "ipcp.opt.ip_address")
    assert tshark(pcap, f"{ours} && ipv6cp && ppp.code == 1")
    assert len(tshark(pcap, f"pppoes && pppoe.session_id == 0x1234 && icmp")) == 4
    assert len(tshark(pcap, f"pppoes && pppoe.session_id == 0x1234 && icmpv6.type == 129")) == 2
