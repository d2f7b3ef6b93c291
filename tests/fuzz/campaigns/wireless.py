"""The 802.11 stack under attack, on the test image's software radio and on the USB adapters. hostile_air:
an access point, a station that has joined it and a monitor share channel 11; the air they made while the
station joined is the corpus, and seeded batches of its frames mutated (element lengths that lie, cut and
grown frames, other types and flags, spliced tails, repeated sequence numbers) and of random frames, with
probe requests and authentications from random addresses, are sent into the air as remote radios
(tests/guest/wlan/airfuzz.cpp). wireless_requests: random 802.11 requests as root and as uid 1000
(tests/guest/wlan/abuse.cpp). adapter_requests: the same requests on two USB adapters of one driver, chosen
by the seed, where the driver's own init, stop and task meet them; the shell must answer after them. After
every batch the shell must answer and the buffers be back to their level; the nodes that strangers made
must time out of the tables, and the real station must be associated again."""

import re

from campaign import campaign
from net.levels import levels, settle
from wifi.steps import CARD
from wifi.test_hostile_peers import DRIVERS

CORPUS = "/corpus.pcap"
FRAMES = 1500  # in a batch
SETTLE_TRIES = 14  # of 30 s each: nodes made by strangers' authentications wait out their inactivity
STATION = re.compile(r"^([0-9a-f:]{17}) aid ", re.M)


def stations(machine):
    return STATION.findall(machine.run("wlan wlsim0 stations"))


def station_address(machine):
    return re.search(r"address: ([0-9a-f:]{17})", machine.run("ifconfig wlsim1")).group(1)


def tables(machine):
    """The nodes in the access point's and the station's tables."""
    return {clone: len(machine.run(f"wlan {clone} nodes").splitlines()) for clone in ("wlsim0", "wlsim1")}


def settle_tables(machine, level, what):
    for _ in range(SETTLE_TRIES):
        if all(tables(machine)[clone] <= count for clone, count in level.items()):
            return
        machine.run("sleep 30", seconds=300)
    raise AssertionError(f"after {what}: the tables hold {tables(machine)}, before {level}")


def nudge(machine):
    """A forged disassociation in the station's name makes the access point forget it, and an idle station
    learns that only from the answer to a frame of its own: it sends one to the access point."""
    ap = re.search(r"inet6 (fe80::[0-9a-f:]+)%wlsim0", machine.run("ifconfig wlsim0")).group(1)
    index = int(re.search(r"scopeid 0x([0-9a-f]+)", machine.run("ifconfig wlsim1")).group(1), 16)
    machine.run(f"ping6 -c 1 -I {index} {ap}", seconds=60, status=None)


def joined(machine, tries=20):
    """Whether the real station is associated. A stranger may be too: open authentication and association
    frames from a mutated address are a station like any other until they time out."""
    station = station_address(machine)
    for _ in range(tries):
        if station in stations(machine):
            return True
        machine.run("sleep 1", seconds=60)
    return False


@campaign(short=1, long=40)
def hostile_air(lab, seed):
    batches = 2 if seed == 1 else 10
    machine = lab.boot(lab.root_disk({}, root_options="rw"), kernel="TEST")
    machine.run("ifconfig wlsim0 create; ifconfig wlsim1 create; ifconfig wlsim2 create; "
                "wlan wlsim0 mode hostap phy 11g; wlan wlsim0 ssid zv; wlan wlsim0 channel 11; "
                "wlan wlsim1 ssid zv; wlan wlsim2 mode monitor; wlan wlsim2 channel 11")
    machine.run(f"/tests/wlan/wlsimcap {CORPUS} 6 > /dev/null & sleep 1; ifconfig wlsim0 up; sleep 1; "
                "ifconfig wlsim1 up; ifconfig wlsim2 up; wait", seconds=300)
    assert joined(machine), machine.run("wlan wlsim0 stations; wlan wlsim1 stats")
    settle(machine, levels(machine), "the join", SETTLE_TRIES, pause=30)
    level, table_level = levels(machine), tables(machine)
    sent = most_nodes = 0
    for batch in range(batches):
        output = machine.run(f"/tests/wlan/airfuzz {CORPUS} {seed * 1000 + batch} {FRAMES}", seconds=1200)
        assert re.search(r"airfuzz: \d+ frames, \d+ mutated from [1-9]\d*, [1-9]\d* from strangers", output), output
        sent += FRAMES
        most_nodes = max(most_nodes, tables(machine)["wlsim0"])
        if machine.run("echo alive", seconds=60).strip() != "alive":
            raise AssertionError(f"batch {batch} of seed {seed}: the shell did not answer")
        settle(machine, level, f"batch {batch} of seed {seed}", SETTLE_TRIES, pause=30)
        settle_tables(machine, table_level, f"batch {batch} of seed {seed}")
        # Frames that claimed to come from the access point may have sent the station away, and frames in
        # the station's name the access point's node of it: either way it comes back.
        nudge(machine)
        assert joined(machine, tries=60), f"batch {batch}: {machine.run('wlan wlsim0 stations')}"
    statistics = machine.run("wlan wlsim0 stats; wlan wlsim1 stats")
    least = machine.read_word(machine.symbol("kstack_least_free"))
    machine.halt()
    assert least >= 1024, f"{least} bytes of kernel stack were left"
    counted = sum(int(n) for name, n in re.findall(r"(rx_\w+) (\d+)", statistics) if name != "rx_mgmt")
    return {"frames sent": sent, "batches": batches, "sum of the receive error counters": counted,
            "most nodes in the access point's tables": most_nodes, "least kernel stack left (bytes)": least}


@campaign(short=1, long=40)
def wireless_requests(lab, seed):
    calls = 3_000 if seed == 1 else 30_000
    machine = lab.boot(kernel="TEST")
    level = levels(machine)
    output = machine.guest("wlan/abuse", seed, calls, seconds=900)  # bounded, so that a wedged kernel ends the seed soon
    assert re.search(r"abuse: \d+ calls as root, \d+ as uid 1000\n", output), output
    settle(machine, level, f"the requests of seed {seed}", 20)
    least = machine.read_word(machine.symbol("kstack_least_free"))
    machine.halt()
    assert least >= 1024, f"{least} bytes of kernel stack were left"
    return {"requests as root": calls, "requests as uid 1000": calls, "least kernel stack left (bytes)": least}


@campaign(short=1, long=44)
def adapter_requests(lab, seed):
    chip = sorted(DRIVERS)[seed % len(DRIVERS)]
    calls = 3_000 if seed == 1 else 20_000
    files, options = DRIVERS[chip][0](lab.folder)
    machine = lab.boot(lab.root_disk(files), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", "r:hub:ports=4", "--usb", f"r.1:wifi:chip={chip}{options}",
                                "--usb", f"r.2:wifi:chip={chip},mac=00:11:22:33:44:66{options}"])
    names = re.findall(rf"^({chip}\d+):", machine.run("ifconfig -a"), re.M)
    assert len(names) == 2, machine.log
    output = machine.guest("wlan/abuse", seed, calls, 1 << 30, *names, seconds=1500)
    assert re.search(r"abuse: \d+ calls as root, \d+ as uid 1000\n", output), output
    if machine.run("echo alive", seconds=60).strip() != "alive":
        raise AssertionError(f"{chip}, seed {seed}: the shell did not answer")
    machine.halt()
    return {"requests as root": calls, "requests as uid 1000": calls}
