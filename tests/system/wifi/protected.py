"""Pings under a static WEP or CCMP key, judged outside the kernel: the scripted peer's ciphers are
python3-cryptography's RC4 and AES-CCM, and tshark given the key must find each ping inside the guest's
frames on the air, none of which carries data in the clear.

    hub, ap, machine = ...(cap="ESS+privacy", **peer_key(cipher, key))
    for command in guest_key(interface, cipher, key): machine.run(command)
    ... join, then protected_pings(machine, PEER_IP); halt; hub.close()
    judge_air(ap, pcap, GUEST_MAC, cipher, key)
"""

import re

from wifi.test_ural import tshark

WEP_KEY = "0102030405060708090a0b0c0d"
CCMP_TK = "c97c1f67ce371185514a8a19f2bdd52f"
# (the name tshark's key table gives the cipher, the key), as pytest parameters
CIPHERS = [("wep", WEP_KEY), ("tk", CCMP_TK)]
SIZES = (56, 1472)


def peer_key(cipher, key):
    """The scripted peer's options for the key."""
    return {"wep_key" if cipher == "wep" else "ccmp_key": bytes.fromhex(key)}


def guest_key(interface, cipher, key):
    """The guest's commands that set the same key, with key id 0."""
    if cipher == "wep":
        return [f"wlan {interface} wep on key 1 {key}"]
    return [f"wlan {interface} privacy 1", f"wlan {interface} key ccmp 0 {key} default"]


def protected_pings(machine, peer_ip, count=20):
    """`count` pings of each size; a request the model sent again before the peer's ACK reached it may be
    answered twice."""
    for size in SIZES:
        output = machine.run(f"ping -c {count} -s {size} {peer_ip}", seconds=300, status=None)
        received = re.search(rf"{count} packets transmitted, (\d+) packets received", output)
        assert received and int(received[1]) >= count, output


def judge_air(peer, pcap, guest_mac, cipher, key, count=20):
    assert peer.echoes >= count * len(SIZES) and peer.undecryptable == 0, (peer.echoes, peer.undecryptable)
    data = f"wlan.sa == {guest_mac} and (wlan.fc.type_subtype == 0x20 or wlan.fc.type_subtype == 0x28)"
    assert not tshark(pcap, ["frame.number"], f"{data} and wlan.fc.protected == 0")
    keys = ["-o", "wlan.enable_decryption:TRUE", "-o", f'uat:80211_keys:"{cipher}","{key}"']
    echoes = tshark(pcap, ["data.len"], f"{data} and wlan.fc.retry == 0 and icmp.type == 8", keys)
    assert sorted(int(row[0]) for row in echoes) == sorted(list(SIZES) * count), echoes
