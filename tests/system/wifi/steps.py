"""Steps the USB wireless adapters' system tests share: waiting for a join, the interface's counters, the
drops of frames too large for a transfer, the model's lies and stalls, unplugging adapters under traffic
and plugging new ones in their place, and tshark's judgement of the air and of the guest's own capture."""

import contextlib
import hashlib
import re
import shutil
from pathlib import Path

import pytest

from devices.test_usb import CARD as USB_CARD, usb_boot as plain_usb_boot
from net.dot11 import tshark
from net.echoes import echoes, replies
from net.levels import levels, settle as settle_levels
from wifi.air import AIR_NAME, TCP_SINK_PORT, AccessPoint, Hub, frequency, hostile_frames

needs_tshark = pytest.mark.skipif(not shutil.which("tshark"), reason="tshark is not installed")

# The wireless tests boot with guard bytes around the USB core's transfer buffers (boot flag g), which
# guards_intact() checks.
GUARDS = ["--flags", "ag"]
CARD = [*USB_CARD, *GUARDS]


def usb_boot(lab, *usb, extra=(), **options):
    """devices.test_usb.usb_boot() with the guard bytes."""
    return plain_usb_boot(lab, *usb, extra=[*extra, *GUARDS], **options)


def guards_intact(machine):
    """The kernel checked the guard bytes around the USB transfer buffers, at completions and frees, and found
    none damaged."""
    checks, damaged = machine.sysctl("hw.usb.guard.checks"), machine.sysctl("hw.usb.guard.damaged")
    assert isinstance(checks, int) and checks > 0 and damaged == 0, (checks, damaged)
    assert "guard bytes of" not in machine.log, machine.log


def joined(machine, name, tries=40):
    """Whether interface `name` reports an active link within `tries` seconds. The guest looks every tenth
    of a second and prints only the answer, since the console's 9600 bit/s make each interface listing cost
    a good part of a second."""
    output = machine.run(f"for n in $(seq {10 * tries}); do ifconfig {name} | grep -q 'status: active' && "
                         f"echo link && break; sleep 0.1; done", seconds=3 * tries + 60)
    return "link" in output.split()


def wait_active(machine, name):
    """Fails unless interface `name` reports an active link within 40 seconds."""
    assert joined(machine, name), machine.run(f"ifconfig {name}")


def station_on_air(lab, tmp_path, chip, guest_mac, ap_mac, channel, peer_ip, guest_ip, files, extra="",
                   root_options=None, pcap=True, banner=None, peers=()):
    """A hub whose air is recorded in tmp_path/air.pcap (unless not `pcap`), an access point "alpha" at
    `ap_mac` on `channel` answering at `peer_ip`, and a machine whose root holds `files`, with an adapter of
    `chip` at `guest_mac` (and the model options `extra`, each behind a comma) on port r whose attach printed
    `banner` (by default its address) and that has joined the access point as `chip`0 at `guest_ip`.
    `peers` are functions of the hub's path that start further peers on the air before the machine boots;
    hub.peers holds what they return. Returns (hub, ap, machine); machine.disk is the root."""
    hub = Hub(tmp_path / "hub", members=2 + len(peers), pcaps={AIR_NAME: tmp_path / "air.pcap"} if pcap else None)
    try:
        ap = AccessPoint(hub.path, ap_mac, channel, "alpha", peer_ip, count=6000).start()
        hub.peers = [start(hub.path) for start in peers]
        disk = lab.root_disk(files, root_options=root_options)
        machine = lab.boot(disk, kernel="GENERIC_USB",
                           options=[*CARD, "--usb", f"r:wifi:chip={chip},mac={guest_mac},air={hub.path}#test{extra}"])
        name = f"{chip}0"
        assert f"{name}: " in machine.log and (banner or f"address {guest_mac}\n") in machine.log, machine.log
        machine.run(station_join("alpha", guest_ip)(name))
        wait_active(machine, name)
        assert guest_mac in ap.associated, machine.run(f"ifconfig {name}")
    except BaseException:
        hub.close()
        raise
    machine.disk = disk
    return hub, ap, machine


TRANSFER_KB = 512  # what each round's TCP transfer sends
# Seconds between the last unit's pings: each answer is back long before the next request, and a hundred a
# second apart would spend minutes of the machine's time idle.
REPLUGGED_PING_INTERVAL = 0.1
FLOOD = 100_000  # more requests than a round's ping flood sends before it is interrupted
NODES = "net.link.ieee80211.nodes_in_use"


def replace_adapter(machine, driver, n, plug, banner, unit, settle):
    """Once no interface of `driver` is left (within `settle` seconds), plugs a new adapter with the model
    options `plug(n)` into port r, waits for `banner(n)` and returns its unit, the last match of `unit`."""
    for _ in range(settle):
        if driver not in machine.run("ifconfig -a", status=None):
            break
        machine.run("sleep 1")
    else:
        if driver in machine.run("ifconfig -a"):
            machine.fail(f"round {n}: the unplugged adapter stayed")
    machine.command("usb-plug", "r", "wifi", plug(n))
    machine.expect(banner(n), seconds=60)
    return re.findall(unit, machine.log)[-1]


def node_levels(machine):
    """levels() with the 802.11 nodes of every instance."""
    return {**levels(machine), NODES: machine.sysctl(NODES)}


def pings_pass(machine, peer_ip, mac=None, pcap=None, channel=None, rates=None, port="r", interval=None):
    """100 pings each of 56 and 1472 bytes, a second apart or `interval` seconds, none lost (a request sent
    again before its ACK came may be answered twice, and the second answer is counted apart). With the air's
    capture, tshark finds a good check sequence on every frame the adapter at `mac` sent there, and nothing
    malformed; given its `channel`, judge_traffic() also holds for it, at `rates` or else the rates the model
    on `port` logged since the adapter was plugged. Returns the rates judged."""
    wait = f"-i {interval} " if interval is not None else ""
    for size in (56, 1472):
        output = machine.run(f"ping -c 100 {wait}-s {size} {peer_ip}", seconds=300, status=None)
        assert [counts[:2] for counts in echoes(output)] == [(100, 100)], output
    if pcap is None or not shutil.which("tshark"):
        return rates
    frames = tshark(pcap, ["wlan.fcs.status", "_ws.malformed", "frame.len"], f"wlan.ta == {mac}", CHECKSUMS)
    assert len(frames) >= 200 and all(f[0] == "1" and not f[1] for f in frames), frames[:5]
    assert sum(int(f[2]) > 1472 for f in frames) >= 100
    if channel is not None:
        if rates is None:
            rates = sent_rates(machine.command("wifi-log", port).split("; "))
        judge_traffic(pcap, mac, channel, rates)
    return rates


def in_turn(machine, units, join, ip, peer_ip, drain):
    """The adapters `units` ({port: interface name}) one at a time: `join(name)` makes one join its peer at
    address `ip`; it captures its peer's frames into /NAME.pcap (start_capture(); the root must be mounted
    read-write) and passes 100 pings each of 56 and 1472 bytes, none lost; then its address goes and it is
    taken down. `drain(port)` returns the entries of that adapter's model since the last call. Returns
    {port: the entries from just before its join to its last ping}, for judge_traffic()."""
    sent = {}
    for port, name in units.items():
        drain(port)
        machine.run(join(name), seconds=120)
        assert joined(machine, name), (port, machine.run(f"ifconfig {name}"))
        start_capture(machine, name)
        pings_pass(machine, peer_ip)
        sent[port] = drain(port)
        machine.run(f"ifconfig {name} inet {ip} delete && ifconfig {name} down")
    assert "panic" not in machine.log
    return sent


def station_join(ssid, ip, channel=None):
    """The commands that make an interface, by name, a station of the network `ssid` with address `ip`; given
    the network's `channel`, its scan looks there alone."""
    return lambda name: ((f"wlan {name} channel {channel} && " if channel is not None else "") +
                         f"wlan {name} ssid {ssid} && ifconfig {name} inet {ip}/24 up")


def ibss_join(channel, bssid, ip, ssid="zorvik"):
    """The commands that make an interface, by name, a member of the IBSS `bssid` on `channel`."""
    return lambda name: (f"wlan {name} mode ibss && wlan {name} channel {channel} && wlan {name} bssid {bssid} "
                         f"&& wlan {name} ssid {ssid} && ifconfig {name} inet {ip}/24 up")


def addresses(prefix, first=0):
    """The address of the n-th replacement adapter: `prefix` and one byte, counted from `first`."""
    return lambda n: f"{prefix}:{n + first:02x}"


def unplug_leaves(machine, name):
    """Unplugs the joined adapter of interface `name` from port r while route monitor listens: the stack
    tells the routing socket of the station's leave (event 102) before the interface departs."""
    machine.run("route monitor > /tmp/monitor & echo $! > /tmp/pid")
    machine.run("sleep 1")  # the monitor's socket opens
    machine.command("usb-unplug", "r")
    machine.expect(f"{name}: detached", seconds=120)
    machine.run("sleep 1; kill $(cat /tmp/pid)", status=None)
    lines = machine.run("cat /tmp/monitor").splitlines()
    departed = next((n for n, line in enumerate(lines) if re.search(rf" {name} departure$", line)), None)
    assert departed is not None, lines
    leave = rf"RTM_IEEE80211: len \d+ version \d+ {name} event 102"
    left = [n for n, line in enumerate(lines) if re.fullmatch(leave, line)]
    assert len(left) == 1 and left[0] < departed, lines


def replug_under_traffic(machine, driver, first, peer, model, air, address, unit, join, banner="address {mac}\n",
                         pcap=None, rounds=20, settle=0, channel=None, rates=None, capture=None):
    """Unplugs under traffic, `rounds` times: a ping flood and a TCP transfer to `peer` are in flight when
    the adapter on port r goes (no panic, and no interface of `driver` left within `settle` seconds); then a
    new adapter is plugged, the model options `model` with the address `address(n)` on the hub segment
    `air`, until the console shows `banner` (formatted with the address as `mac`); its unit is the last
    match of the pattern `unit`, and the commands `join(name)` make it join the peer's air again. Each
    transfer was cut by the unplug, and completes whole once a unit carries it again. After the rounds the
    last unit passes pings_pass() (judged on `channel` at `rates` where given), and with it down the mbufs
    and network pools are back at their level with `first`, the first unit, down. With `capture`, the
    options judge_traffic() takes for a guest's capture (at least `peer_mac`), the last unit also captures
    its peer's frames while it pings, and once the machine is halted (the step's last act; the root must
    be mounted read-write) that capture is judged against the air as C2 judges the first unit's. Returns
    the last unit's name."""
    def plug(n):
        return f"{model},mac={address(n)},air={air}"

    def plugged(n):
        return banner.format(mac=address(n))

    machine.run(f"ifconfig {first} down")
    level = node_levels(machine)
    machine.run(f"ifconfig {first} up", seconds=120)
    name = first
    streams = len(peer.sink.streams)
    for n in range(rounds):
        assert joined(machine, name), machine.run(f"ifconfig {name}")
        echoes = peer.echoes
        machine.start(f"dd if=/dev/zero bs=1024 count={TRANSFER_KB} 2>/dev/null | nc -N {peer.ip} {TCP_SINK_PORT} "
                      f">/dev/null 2>&1 & ping -f -c {FLOOD} {peer.ip} >/dev/null 2>&1")
        # The unplug comes once the transfer is under way, which a SYN lost among the last round's
        # retransmissions can delay by seconds. Under the flood every simulated moment is dear: look often.
        for _ in range(200):
            machine.run_for(0.05)
            cut = peer.sink.streams[streams + n].received if len(peer.sink.streams) > streams + n else 0
            if cut >= TRANSFER_KB * 1024 // 8 and peer.echoes > echoes:
                break
        machine.command("usb-unplug", "r")
        machine.run_for(1)
        output = machine.interrupt()  # the flood ends
        if not 0 < cut < TRANSFER_KB * 1024 or peer.echoes == echoes:
            machine.fail(f"round {n}: {cut} bytes and {peer.echoes - echoes} echoes had arrived at the unplug")
        assert "panic" not in output
        name = replace_adapter(machine, driver, n, plug, plugged, unit, settle)
        machine.run(join(name), seconds=120)
    assert "panic" not in machine.log
    assert joined(machine, name), machine.run(f"ifconfig {name}")
    machine.run("wait", seconds=600, status=None)
    whole = hashlib.sha256(bytes(TRANSFER_KB * 1024)).hexdigest()
    carried = [(s.received, s.closed, s.digest() == whole) for s in peer.sink.streams[streams:]]
    # A peer whose thread failed answers nothing more, and its transfers stall until the guest gives up.
    assert carried == [(TRANSFER_KB * 1024, True, True)] * rounds, (carried, peer.error)
    guest = start_capture(machine, name) if capture is not None else None
    rates = pings_pass(machine, peer.ip, address(rounds - 1), pcap, channel, rates,
                       interval=REPLUGGED_PING_INTERVAL)
    machine.run(f"ifconfig {name} down")
    settle_levels(machine, level, f"{rounds} unplugs", measure=node_levels)
    if guest is not None:
        machine.halt()
        if shutil.which("tshark"):
            judge_traffic(pcap, address(rounds - 1), channel, rates, capture=fetched(machine, guest, Path(pcap).parent),
                          **capture)
    return name


def start_capture(machine, name, path=None):
    """Starts capturing 50 frames of interface `name`, 802.11 with radiotap, into `path` (by default
    /NAME.pcap) on the guest's root, which must be mounted read-write; returns the path."""
    path = path or f"/{name}.pcap"
    machine.run(f"pcap -i {name} -y 127 -w {path} -c 50 >/dev/null 2>&1 &")
    return path


def fetched(machine, path, folder):
    """The guest's file `path`, read from its root disk once the machine has halted, as a file in `folder`."""
    local = Path(folder) / Path(path).name
    local.write_bytes(machine.disks[0].read(path))
    return local


def replug_while_pinging(machine, driver, rounds, ping, plug, banner, unit, bring_up=None, settle=0):
    """`rounds` times: `ping` in flight, the adapter on port r unplugged (no panic, and no interface of
    `driver` left, within `settle` seconds), then a new adapter plugged with the model options `plug(n)`
    until the console shows `banner(n)`. The new unit's name is the last match of the pattern `unit`;
    `bring_up(name, n)`, when given, sets it up. Returns the last unit's name."""
    name = None
    for n in range(rounds):
        machine.start(ping)
        machine.run_for(1)
        machine.command("usb-unplug", "r")
        output = machine.finish(seconds=120, status=None)
        assert "panic" not in output
        name = replace_adapter(machine, driver, n, plug, banner, unit, settle)
        if bring_up:
            bring_up(name, n)
    assert "panic" not in machine.log
    return name


def monitor_capture(lab, tmp_path, chip, peer_mac, peer_ip, files=None, model="", bssid=None, channel=6, phy="",
                    fields=(), count=20):
    """A peer's broadcasts at -52 dBm on `channel`, and the guest's `chip` adapter in monitor mode there
    capturing `count` of them with link type 127: tshark's `fields` of each captured frame, check sequences
    checked. `model` adds options to the adapter's; the air's own record is tmp_path / "air.pcap"."""
    from wifi.air import Station
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    peer = Station(hub.path, peer_mac, channel, bssid or peer_mac, peer_ip, signal=-52).start()
    for n in range(400):
        peer.send_at(5_000_000_000 + n * 50_000_000, peer.frame(peer.data("ff:ff:ff:ff:ff:ff", b"m %03d" % n)))
    disk = lab.root_disk(files, root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip={chip}{model},air={hub.path}#test"])
    name = f"{chip}0"
    try:
        machine.run(f"wlan {name} mode monitor" + (f" phy {phy}" if phy else ""))
        machine.run(f"wlan {name} channel {channel}")
        machine.run(f"ifconfig {name} up")
        machine.run(f"pcap -i {name} -y 127 -w /monitor.pcap -c {count}", seconds=120)
        machine.halt()
    finally:
        hub.close()
    capture = tmp_path / "monitor.pcap"
    capture.write_bytes(disk.read("/monitor.pcap"))
    rows = tshark(capture, list(fields), options=["-o", "wlan.check_checksum:TRUE"])
    assert len(rows) == count
    return rows


def interface_counts(machine, name):
    """(input packets, input errors, output packets, output errors) of interface `name`, from netstat -i."""
    for line in machine.run("netstat -i").splitlines():
        words = line.split()
        if words and words[0] == name:
            return tuple(int(word) for word in words[-5:-1])
    raise AssertionError(f"no {name} in netstat -i")


def oversized_pings_cost_one_output_error_each(machine, name, peer_ip):
    """At MTU 2290 two pings of 2262 bytes do not fit the adapter's transfer with its descriptor: each is
    one output error, and the guard bytes around the transfer buffers are intact. Back at 1500, pings
    pass."""
    machine.run(f"ifconfig {name} mtu 2290")
    before = interface_counts(machine, name)
    machine.run(f"ping -c 2 -s 2262 {peer_ip}", seconds=60, status=None)
    assert interface_counts(machine, name)[3] == before[3] + 2
    guards_intact(machine)
    machine.run(f"ifconfig {name} mtu 1500")
    assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {peer_ip}", seconds=60, status=None))


# What the adapter model sends beyond the frame of a unit whose length it lies about (sim/usb/wifi.h).
FILLER = "<filler>"


@contextlib.contextmanager
def no_filler_seen(machine, name, links=(127, 1), air=None):
    """Captures on interface `name` with each of the link types `links` (by default 802.11 with radiotap and
    the Ethernet frames the stack takes) while the body runs; then no capture may hold the model's filler,
    and each must hold frames. With `air`, the hub's capture of the air, nothing sent there may hold it
    either."""
    files = {link: f"/tmp/lies{link}.pcap" for link in links}
    pids = [machine.run(f"pcap -i {name} -y {link} -w {path} >/dev/null 2>&1 & echo $!").split()[-1]
            for link, path in files.items()]
    machine.run("sleep 1")
    yield
    machine.run("sleep 1")
    for pid in pids:
        machine.run(f"kill {pid}", status=None)
    for link, path in files.items():
        assert int(machine.run(f"wc -c < {path}").split()[-1]) > 24 + 16 + 64, (link, "the capture is empty")
        found = machine.run(f"grep -c -F '{FILLER}' {path}", status=None).split()[-1]
        assert found == "0", (link, "a captured frame holds the filler")
    if air is not None:
        assert FILLER.encode() not in Path(air).read_bytes(), "a frame on the air holds the filler"


def lies_cost_input_errors(machine, name, peer_ip, kinds=("long", "huge", "zero", "cut"), links=(127, 1),
                           air=None):
    """Two lying receive units of each kind raise the input errors, and nothing the interface hands up (as
    captured with the link types `links`) or sends on the air (`air`, as no_filler_seen()) holds the filler
    of a lie; the next ping passes."""
    with no_filler_seen(machine, name, links, air):
        for kind in kinds:
            before = interface_counts(machine, name)
            machine.command("wifi-lie", "r", kind, "2")
            machine.run(f"ping -c 4 {peer_ip}", seconds=60, status=None)
            after = interface_counts(machine, name)
            assert after[1] > before[1], (kind, before, after)
    assert (3, 0) in replies(machine.run(f"ping -c 3 {peer_ip}", seconds=60, status=None))


def each_lie_costs_one_input_error(machine, name, peer_ip):
    """Each of the model's six lies about a receive unit is exactly one input error, and nothing the
    interface hands up holds the filler of a lie."""
    before = interface_counts(machine, name)
    lies = ["long", "huge", "zero", "cut", "crc", "phy"]
    with no_filler_seen(machine, name):
        for lie in lies:
            machine.command("wifi-lie", "r", lie, "1")
            machine.run(f"ping -c 2 {peer_ip}", seconds=60, status=None)
    after = interface_counts(machine, name)
    assert after[1] - before[1] == len(lies), (before, after)


def hostile_frames_and_stalls(machine, peer, bssid, peer_ip, seed=7, count=400):
    """`count` hostile management frames from `peer`, then a stall of either pipe, each under pings; the
    caller judges by what follows."""
    for frame in hostile_frames(seed, bssid, count):
        peer.send_at(0, peer.frame(frame))
    machine.run("sleep 2")
    for pipe in ("out", "in"):
        machine.command("wifi-fault", "r", pipe, "stall")
        machine.run(f"ping -c 3 {peer_ip}", seconds=60, status=None)


def sent_rates(entries):
    """The rates in Mb/s of the frames an adapter model sent, from its "tx ... rate=R" log entries (R in
    500 kb/s)."""
    return {int(rate) / 2 for entry in entries if isinstance(entry, str) and " tx " in entry
            for rate in re.findall(r" rate=(\d+)", entry)}


CHECKSUMS = ["-o", "wlan.check_checksum:TRUE"]


def judge_traffic(air, guest_mac, channel, rates, count=200, capture=None, peer_mac=None,
                  signal=("radiotap.dbm_antsignal", lambda dbm, rate: dbm), capture_fcs=False, air_signal=-40,
                  capture_rate=True):
    """tshark's judgement of a guest's traffic. On the air's capture `air`: at least `count` frames from
    `guest_mac`, each with a good check sequence, none malformed, all at the signal the air gives the guest
    and all but the probe requests of its scans on `channel`, at the rates in Mb/s that the driver chose
    (`rates`, as the model's log gives them).

    In the guest's own capture `capture` (pcap on its interface), when given: frames from `peer_mac`, each
    with a 64-byte radiotap header carrying the channel, rate and signal that the same frame, found by its
    sequence number, had on the air, and with `capture_fcs` a good check sequence. `signal` is the guest's
    signal field and its value for the air's dBm and rate in Mb/s, or None where the driver reports no
    signal; without `capture_rate` the driver's header has no rate to compare."""
    rows = tshark(air, ["wlan.fcs.status", "_ws.malformed", "radiotap.channel.freq", "radiotap.datarate",
                        "wlan.fc.type_subtype", "radiotap.dbm_antsignal"], f"wlan.ta == {guest_mac}", CHECKSUMS)
    assert len(rows) >= count, len(rows)
    assert all(row[0] == "1" and not row[1] for row in rows), [row for row in rows if row[0] != "1" or row[1]][:5]
    assert {row[5] for row in rows} == {str(air_signal)}
    assert {row[2] for row in rows if int(row[4], 16) != 0x04} == {str(frequency(channel))}
    assert {float(row[3]) for row in rows} == set(rates), ({row[3] for row in rows}, rates)
    if capture is None:
        return
    meta = ["radiotap.channel.freq", *(["radiotap.datarate"] if capture_rate else [])]
    heard = {}
    for seq, kind, freq, rate, dbm in tshark(air, ["wlan.seq", "wlan.fc.type_subtype", "radiotap.channel.freq",
                                                   "radiotap.datarate", "radiotap.dbm_antsignal"],
                                             f"wlan.ta == {peer_mac}"):
        fields = (freq, rate) if capture_rate else (freq,)
        if signal:
            fields += (str(signal[1](int(dbm), float(rate))),)
        heard.setdefault((seq, kind), set()).add(fields)
    mine = tshark(capture, ["wlan.seq", "wlan.fc.type_subtype", "radiotap.length", "_ws.malformed",
                            "wlan.fcs.status", *meta, *([signal[0]] if signal else [])], f"wlan.ta == {peer_mac}",
                  CHECKSUMS)
    assert mine, "the guest captured nothing from its peer"
    for seq, kind, length, malformed, fcs, *fields in mine:
        assert (length, malformed) == ("64", "") and (fcs == "1" or not capture_fcs), (seq, kind, length, fcs)
        assert tuple(fields) in heard.get((seq, kind), set()), (seq, kind, fields, heard.get((seq, kind)))
