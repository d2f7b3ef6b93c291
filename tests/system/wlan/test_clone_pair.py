"""Two ad-hoc demo clones of one guest on channel 6, with one desired BSSID, carry IP between them over the
air: each address is reached through the other clone instead of the loopback. Pings of 56 and 1472 bytes
and 1 MB by nc go each way in the clear and under WEP-104, TKIP and CCMP (global default keys; the second
clone's TKIP key has its MIC halves swapped, as an authenticator's and a supplicant's are), and a receiver
given another key delivers nothing and counts the failure. At threshold 256 a 600-byte frame leaves as
fragments of 256, 256 and 136 bytes, and with MTU 2290 and threshold 2100 a full-size packet leaves as two. tshark, given the keys, decodes every frame of the air, and the counters of
the protected ones rise per sender. A third clone monitors channel 6: while it listens it hears every frame
of the pair, none of what a fourth clone sends on channel 11, and it sends nothing."""

import re
import shutil
import struct

import pytest

from net.echoes import echoes
from wlan.air import cipher_counters, counters_rise, tshark

# The tests share one recorded air: keep them on one worker so that it is made once.
pytestmark = pytest.mark.xdist_group("clone_pair")

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

BSSID = "02:00:00:00:06:06"
ADDRESSES = {"wlsim0": "10.0.6.1", "wlsim1": "10.0.6.2"}
MONITOR, FAR = "wlsim2", "wlsim3"
WEP_KEY = "0102030405060708090a0b0c0d"
TKIP_TK, TKIP_MIC_A, TKIP_MIC_B = "112233445566778899aabbccddeeff00", "0102030405060708", "1112131415161718"
CCMP_KEY = "c97c1f67ce371185514a8a19f2bdd52f"

# Each cipher: how wlan names it, the keys of the two clones, the counter a wrong key moves, and tshark's key
# (for TKIP the temporal key alone: the receivers themselves check the MIC).
CIPHERS = {
    "wep": ("wep", WEP_KEY, WEP_KEY, "rx_wep_fail", ("wep", WEP_KEY)),
    "tkip": ("tkip", TKIP_TK + TKIP_MIC_A + TKIP_MIC_B, TKIP_TK + TKIP_MIC_B + TKIP_MIC_A, "rx_tkip_icv",
             ("tk", TKIP_TK)),
    "ccmp": ("ccmp", CCMP_KEY, CCMP_KEY, "rx_ccmp_mic", ("tk", CCMP_KEY)),
}
RADIOTAP_LEN_AT = 2
RADIOTAP_LEN, HEADER_LEN, LLC_SNAP_LEN = 15, 24, 8
SMALL_PING = 600 - HEADER_LEN - LLC_SNAP_LEN - 20 - 8  # the ICMP data of a 600-byte 802.11 frame


def counters(text):
    return {name: int(value) for name, value in re.findall(r"^(\w+) (\d+)$", text, re.M)}


def input_packets(machine, interface):
    row = next(line for line in machine.run("netstat -i").splitlines() if line.startswith(interface + " "))
    return int(row.split()[2])


def pings(machine):
    a, b = ADDRESSES["wlsim0"], ADDRESSES["wlsim1"]
    return machine.run(f"ping -c 2 {b}; ping -c 2 {a}; ping -c 2 -s 1472 {b}; ping -c 2 -s 1472 {a}", seconds=300)


def transfers(machine, results, phase):
    """1 MB each way by nc."""
    for port, to in ((5000, ADDRESSES["wlsim1"]), (5001, ADDRESSES["wlsim0"])):
        results[phase, "nc", to] = machine.run(
            f"nc -l {port} > /tmp/received & listener=$!; sleep 1; nc -N {to} {port} < /tmp/sent; "
            "wait $listener; cksum < /tmp/received",
            seconds=600)


def wrong_key(machine, results, cipher, name, good_key):
    """The second clone takes another key: a ping to it is not answered, nothing goes up, a counter moves."""
    before = counters(machine.run("wlan wlsim1 stats"))
    packets = input_packets(machine, "wlsim1")
    machine.run(f"wlan wlsim1 key {name} 0 {'5a' * (len(good_key) // 2)} default")
    results[cipher, "wrong key ping"] = machine.run(f"ping -c 2 {ADDRESSES['wlsim1']}", seconds=60, status=None)
    results[cipher, "wrong key input"] = input_packets(machine, "wlsim1") - packets
    after = counters(machine.run("wlan wlsim1 stats"))
    results[cipher, "wrong key counters"] = {key: after.get(key, 0) - before.get(key, 0) for key in after}
    machine.run(f"wlan wlsim1 key {name} 0 {good_key} default")


@pytest.fixture(scope="module")
def air(tmp_path_factory):
    from machine import Lab

    folder = tmp_path_factory.mktemp("clone_pair")
    lab = Lab(folder)
    results = {}
    try:
        disk = lab.root_disk({}, root_options="rw")
        machine = lab.boot(disk, kernel="TEST")
        # Neighbour entries stay reachable for the whole test: one that went stale would be probed when next
        # used, and a probe from the second clone under a wrong key is a frame the air's judges cannot open.
        machine.run("sysctl -w net.inet.arp.keep=3600")
        for interface in (*ADDRESSES, MONITOR, FAR):
            results[interface] = re.search(r"address (\S+)", machine.run(f"ifconfig {interface} create")).group(1)
        for interface, address in ADDRESSES.items():
            machine.run(f"wlan {interface} mode adhoc-demo && wlan {interface} channel 6 && "
                        f"wlan {interface} bssid {BSSID} && ifconfig {interface} inet {address}/24 up")
        a, b = ADDRESSES["wlsim0"], ADDRESSES["wlsim1"]
        machine.run(f"route delete -host {a} && route delete -host {b} && "
                    f"route add -host {b} {a} -interface && route add -host {a} {b} -interface")
        machine.run(f"wlan {MONITOR} mode monitor && wlan {MONITOR} channel 6 && ifconfig {MONITOR} up")
        machine.run(f"wlan {FAR} mode adhoc-demo && wlan {FAR} channel 11 && wlan {FAR} bssid {BSSID} && "
                    f"ifconfig {FAR} inet 10.0.11.1/24 up")
        results["sent"] = machine.run("seq 1 160000 > /tmp/sent; cksum < /tmp/sent")
        machine.run("/tests/wlan/wlsimcap /air.pcap 100000 > /dev/null & echo $! > /tmp/capture.pid; sleep 1")
        # The monitor listens while the pair pings in the clear and the far clone sends broadcasts on channel
        # 11, and stops once the air has been quiet for its idle time.
        machine.run(f"pcap -i {MONITOR} -y 127 -w /monitor.pcap -t 5 2> /tmp/monitor & "
                    "ping -c 3 10.0.11.2 > /dev/null & sleep 1")
        results["clear", "pings"] = pings(machine)
        results["monitor"] = machine.run("sleep 8; cat /tmp/monitor")
        transfers(machine, results, "clear")
        # A 600-byte frame at threshold 256 and a full-size packet at MTU 2290 and threshold 2100 leave as
        # fragments, each way.
        for interface in ADDRESSES:
            machine.run(f"wlan {interface} frag 256")
        results["small fragments"] = machine.run(f"ping -c 1 -s {SMALL_PING} {b}", seconds=60)
        for interface in ADDRESSES:
            machine.run(f"ifconfig {interface} mtu 2290 && wlan {interface} frag 2100")
        results["fragmented pings"] = machine.run(f"ping -c 1 -s 2262 {b}", seconds=60)
        for interface in ADDRESSES:
            machine.run(f"ifconfig {interface} mtu 1500 && wlan {interface} frag 2346")

        for cipher, (name, key_a, key_b, _, _) in CIPHERS.items():
            machine.run(f"wlan wlsim0 key {name} 0 {key_a} default && wlan wlsim0 set 17 1 && "
                        f"wlan wlsim1 key {name} 0 {key_b} default && wlan wlsim1 set 17 1")
            results[cipher, "pings"] = pings(machine)
            transfers(machine, results, cipher)
            wrong_key(machine, results, cipher, name, key_b)

        results["air dropped"] = machine.run("kill $(cat /tmp/capture.pid); sysctl debug.wlsim.air_dropped")
        machine.halt()
        for name in ("air", "monitor"):
            path = folder / f"{name}.pcap"
            path.write_bytes(disk.read(f"/{name}.pcap"))
            results[name + " pcap"] = path
        yield results
    finally:
        lab.close()


@pytest.mark.parametrize("phase", ["clear", *CIPHERS])
def test_pings_and_nc_each_way(air, phase):
    pings = air[phase, "pings"]
    assert echoes(pings).count((2, 2, 0)) == 4, pings
    assert pings.count("1480 bytes from") == 4, pings
    for to in ADDRESSES.values():
        assert air[phase, "nc", to].split()[-2:] == air["sent"].split(), (to, air[phase, "nc", to])
    assert int(air["sent"].split()[1]) > 1_000_000


@pytest.mark.parametrize("cipher", CIPHERS)
def test_a_wrong_key_delivers_nothing(air, cipher):
    assert (2, 0, 0) in echoes(air[cipher, "wrong key ping"]), air[cipher, "wrong key ping"]
    assert air[cipher, "wrong key input"] == 0
    counter = CIPHERS[cipher][3]
    assert air[cipher, "wrong key counters"].get(counter, 0) >= 2, air[cipher, "wrong key counters"]


def pair_rows(air, fields, display_filter="", keys=()):
    macs = " or ".join(f"wlan.ta == {air[interface]}" for interface in ADDRESSES)
    wanted = f"({macs})" + (f" and ({display_filter})" if display_filter else "")
    return tshark(air["air pcap"], fields, wanted, keys)


def test_every_frame_decodes_and_the_protected_ones_decrypt(air):
    keys = [key for *_, key in CIPHERS.values()]
    rows = pair_rows(air, ["frame.number", "wlan.fc.type", "wlan.fc.protected", "radiotap.channel.freq",
                           "_ws.malformed", "wlan.fc.frag", "ip.proto", "arp.opcode", "ipv6.nxt"], keys=keys)
    assert len(rows) > 4 * 2 * 1000
    assert all(row[1] == "2" and row[3] == "2437" and not row[4] for row in rows), \
        [row for row in rows if row[1] != "2" or row[3] != "2437" or row[4]][:5]
    protected = [row for row in rows if row[2] in ("1", "True")]
    assert len(protected) > 3 * 2 * 1000
    # The clear phase comes first; from the first key on, every frame is protected.
    first = rows.index(protected[0])
    assert protected == rows[first:], [row[0] for row in rows[first:] if row not in protected][:20]
    # Inside each, once decrypted and with fragments reassembled at the last: IP, ARP or IPv6.
    whole = [row for row in rows if row[5] in ("0", "False")]
    undecoded = [row[0] for row in whole if not any(row[6:])]
    assert not undecoded, undecoded[:20]


def test_counters_rise_per_sender(air):
    macs = " or ".join(f"wlan.ta == {air[interface]}" for interface in ADDRESSES)
    per_sender = cipher_counters(air["air pcap"], f"wlan.fc.protected == 1 and ({macs})")
    assert {cipher for cipher, _ in per_sender} == set(CIPHERS)
    assert all(len(seen) > 500 for seen in per_sender.values()), {key: len(seen) for key, seen in per_sender.items()}
    counters_rise(per_sender)


FULL_SIZE = HEADER_LEN + LLC_SNAP_LEN + 2290


@pytest.mark.parametrize("threshold, pieces", [(256, [256, 256, 136]), (2100, [2100, FULL_SIZE - 2100 + HEADER_LEN])])
def test_fragments_at_the_threshold(air, threshold, pieces):
    pings = air["small fragments" if threshold == 256 else "fragmented pings"]
    assert (1, 1, 0) in echoes(pings), pings
    rows = pair_rows(air, ["wlan.ta", "wlan.frag", "wlan.fc.frag", "frame.len"], "wlan.fc.frag == 1 or wlan.frag > 0")
    # In the order sent, a chain begins at fragment 0. (A new threshold restarts the clone, and with it the
    # sequence numbers: both chains of a sender may have the same.)
    chains = []
    for ta, frag, more, length in rows:
        if frag == "0":
            chains.append((ta, []))
        chains[-1][1].append((int(frag), more in ("1", "True"), int(length) - RADIOTAP_LEN))
    # Each whole frame is its header, LLC/SNAP and the IP packet (600 bytes; 24 + 8 + 2290): every fragment
    # but the last fills the threshold, and each carries a header of its own.
    assert len(chains) == 4, chains  # two thresholds, each way
    wanted = [(n, n < len(pieces) - 1, length) for n, length in enumerate(pieces)]
    matching = [ta for ta, chain in chains if chain == wanted]
    assert sorted(matching) == sorted(air[i] for i in ADDRESSES), chains


def frames(path):
    data = path.read_bytes()
    offset = 24
    while offset < len(data):
        _, _, captured, _ = struct.unpack_from("<IIII", data, offset)
        record = data[offset + 16:offset + 16 + captured]
        offset += 16 + captured
        radiotap_length = struct.unpack_from("<H", record, RADIOTAP_LEN_AT)[0]
        yield record[:radiotap_length], record[radiotap_length:]


def test_the_monitor_hears_exactly_the_pair_on_its_channel_and_sends_nothing(air):
    assert air["air dropped"].split()[-1] == "0", air["air dropped"]
    assert re.search(r"\b0 dropped", air["monitor"]), air["monitor"]
    monitor_mac = bytes.fromhex(air[MONITOR].replace(":", ""))
    far_mac = bytes.fromhex(air[FAR].replace(":", ""))
    on_air = list(frames(air["air pcap"]))
    heard = list(frames(air["monitor pcap"]))
    assert not any(frame[10:16] == monitor_mac for _, frame in on_air)
    far = [frame for radiotap, frame in on_air if frame[10:16] == far_mac]
    assert far and all(struct.unpack_from("<H", radiotap, 10)[0] == 2462 for radiotap, frame in on_air
                       if frame[10:16] == far_mac)
    on_six = [frame for radiotap, frame in on_air if struct.unpack_from("<H", radiotap, 10)[0] == 2437]
    # What the monitor heard is the air of channel 6 while it listened, frame for frame.
    assert len(heard) >= 16
    first = on_six.index(heard[0][1])
    assert [frame for _, frame in heard] == on_six[first:first + len(heard)]
    assert {frame[10:16] for _, frame in heard} == {bytes.fromhex(air[i].replace(":", "")) for i in ADDRESSES}
    rows = tshark(air["monitor pcap"], ["radiotap.channel.freq", "radiotap.dbm_antsignal"])
    assert len(rows) == len(heard) and all(row == ["2437", "-40"] for row in rows)
