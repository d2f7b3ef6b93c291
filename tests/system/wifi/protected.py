"""Pings under a static WEP or CCMP key, judged outside the kernel: the scripted access point's ciphers are
python3-cryptography's RC4 and AES-CCM, and tshark given the key must find each ping inside the guest's
frames on the air, none of which carries data in the clear.

    @pytest.mark.parametrize("cipher,key", CIPHERS)
    def test_...(lab, tmp_path, cipher, key):
        protected_exchange(lab, tmp_path, "zyd", files, cipher, key, GUEST_MAC, options="tables=...")
"""

from net.echoes import echoes, replies
from wifi.air import AIR_NAME, AccessPoint, Hub
from wifi.steps import CARD, guards_intact, interface_counts
from wifi.test_ural import tshark

WEP_KEY = "0102030405060708090a0b0c0d"
CCMP_TK = "c97c1f67ce371185514a8a19f2bdd52f"
# (the name tshark's key table gives the cipher, the key), as pytest parameters
CIPHERS = [("wep", WEP_KEY), ("tk", CCMP_TK)]
SIZES = (56, 1472)
FULL = 2262  # the ping that fills an MTU of 2290
AP_MAC, PEER_IP, GUEST_IP = "02:00:00:00:5e:c1", "10.9.7.1", "10.9.7.2"


def peer_key(cipher, key):
    """The scripted peer's options for the key."""
    return {"wep_key" if cipher == "wep" else "ccmp_key": bytes.fromhex(key)}


def guest_key(interface, cipher, key):
    """The guest's commands that set the same key, with key id 0."""
    if cipher == "wep":
        return [f"wlan {interface} wep on key 1 {key}"]
    return [f"wlan {interface} privacy 1", f"wlan {interface} key ccmp 0 {key} default"]


def guest_open(interface, cipher):
    """The guest's command that sets guest_key()'s key aside, so that the interface joins open networks."""
    return f"wlan {interface} wep off" if cipher == "wep" else f"wlan {interface} privacy 0"


def secret_access_point(path, mac, channel, cipher, key, count=6000):
    """A started access point "secret" on the hub `path` that holds the key and answers at PEER_IP."""
    return AccessPoint(path, mac, channel, "secret", PEER_IP, count=count, cap="ESS+privacy",
                       **peer_key(cipher, key)).start()


def full_size_pings_protected(machine, name, ap, back_to, guest_mac, cipher, key, fits, open_join):
    """With the key set, the guest joins `ap` (secret_access_point()) at GUEST_IP and passes
    full_size_pings() there; then it sets the key aside, gives the address up, and with the commands
    `open_join` joins the open access point `back_to` again."""
    since = len(ap.associated)
    for command in [*guest_key(name, cipher, key), f"wlan {name} ssid secret",
                    f"ifconfig {name} inet {GUEST_IP}/24 up"]:
        machine.run(command, seconds=120)
    associated(machine, name, ap, guest_mac, since)
    full_size_pings(machine, name, PEER_IP, fits)
    since = len(back_to.associated)
    machine.run(f"ifconfig {name} inet {GUEST_IP} delete")
    machine.run(guest_open(name, cipher))
    machine.run(open_join, seconds=120)
    associated(machine, name, back_to, guest_mac, since)


def associated(machine, name, ap, guest_mac, since=0):
    """Fails unless within 40 seconds `ap` has associated the guest (again, if it had `since` associations
    before) and interface `name` is active."""
    for _ in range(40):
        if guest_mac in ap.associated[since:] and "status: active" in machine.run(f"ifconfig {name}"):
            return
        machine.run("sleep 1")
    raise AssertionError((ap.ssid, ap.associated, machine.run(f"ifconfig {name}")))


def protected_pings(machine, peer_ip, count=20):
    """`count` pings of each size; a request the model sent again before the peer's ACK reached it may be
    answered twice, and the second answer is counted apart."""
    for size in SIZES:
        output = machine.run(f"ping -c {count} -s {size} {peer_ip}", seconds=300, status=None)
        assert [counts[:2] for counts in echoes(output)] == [(count, count)], output


def full_size_pings(machine, name, peer_ip, fits, reply_errors=None):
    """With MTU 2290 two full-size pings leave where the driver's transmit buffer holds them (the judge then
    finds them on the air; the reply may not fit the receive buffer, and then costs `reply_errors` input
    errors in all, if given), or else cost one output error each; the guard bytes around the transfer buffers
    stay intact, and the next ping passes."""
    machine.run(f"ifconfig {name} mtu 2290")
    before = interface_counts(machine, name)
    machine.run(f"ping -c 2 -s {FULL} {peer_ip}", seconds=60, status=None)
    after = interface_counts(machine, name)
    assert after[3] == before[3] + (0 if fits else 2), (before, after)
    assert reply_errors is None or after[1] == before[1] + reply_errors, (before, after)
    guards_intact(machine)
    machine.run(f"ifconfig {name} mtu 1500")
    assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {peer_ip}", seconds=60, status=None))


def judge_air(peer, pcap, guest_mac, cipher, key, count=20, extra=()):
    """`extra`: the sizes of further pings that crossed the air."""
    assert peer.echoes >= count * len(SIZES) and peer.undecryptable == 0, (peer.echoes, peer.undecryptable)
    data = f"wlan.sa == {guest_mac} and (wlan.fc.type_subtype == 0x20 or wlan.fc.type_subtype == 0x28)"
    assert not tshark(pcap, ["frame.number"], f"{data} and wlan.fc.protected == 0")
    keys = ["-o", "wlan.enable_decryption:TRUE", "-o", f'uat:80211_keys:"{cipher}","{key}"']
    echoes = tshark(pcap, ["data.len"], f"{data} and wlan.fc.retry == 0 and icmp.type == 8", keys)
    assert sorted(int(row[0]) for row in echoes) == sorted(list(SIZES) * count + list(extra)), echoes


def protected_exchange(lab, tmp_path, chip, files, cipher, key, guest_mac, full_size_fits, options="",
                       channel=6, reply_errors=None):
    """A guest with one `chip` adapter joins an access point that holds the key, with the same key set, and
    its pings are judged, full-size ones too (sent or dropped, as `full_size_fits` says, their replies
    costing `reply_errors` input errors if given); the interface is the chip's name with unit 0."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, channel, "secret", PEER_IP, count=6000, cap="ESS+privacy",
                     **peer_key(cipher, key)).start()
    extra = f",{options}" if options else ""
    machine = lab.boot(lab.root_disk(files), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip={chip},mac={guest_mac},air={hub.path}#test{extra}"])
    name = f"{chip}0"
    try:
        for command in [*guest_key(name, cipher, key), f"wlan {name} ssid secret",
                        f"ifconfig {name} inet {GUEST_IP}/24 up"]:
            machine.run(command, seconds=120)
        for _ in range(40):
            if "status: active" in machine.run(f"ifconfig {name}"):
                break
            machine.run("sleep 1")
        assert guest_mac in ap.associated, machine.run(f"ifconfig {name}")
        protected_pings(machine, PEER_IP)
        full_size_pings(machine, name, PEER_IP, full_size_fits, reply_errors)
        machine.halt()
    finally:
        hub.close()
    judge_air(ap, tmp_path / "air.pcap", guest_mac, cipher, key,
              extra=[1400] * 2 + ([FULL] * 2 if full_size_fits else []))
