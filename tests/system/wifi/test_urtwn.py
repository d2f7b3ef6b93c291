"""urtwn, the RTL8188C/RTL8192C, RTL8188E and RTL8192E driver, against the simulator's profiles of the three
chip generations.

The model's ROM is an EFUSE image, which the tests decode themselves; it logs every register request, and
the firmware window's writes with their page, so that the tests can rebuild what the 8051 received."""

import random
import re

import pytest

from wifi.air import AIR_NAME, AccessPoint, Hub, Station
from wifi.mkfirmware import FIRMWARE, urtwn_firmware, urtwn_firmwares, urtwn_rows, urtwn_tables
from scapy.layers.dot11 import Dot11Beacon, Dot11ProbeResp
from scapy.layers.inet import ICMP, IP

from net.echoes import replies
from wifi.protected import FULL, full_size_pings
from wifi.steps import (CARD, addresses, fetched, guards_intact, in_turn, interface_counts, joined, judge_traffic,
                        no_filler_seen, replug_under_traffic, sent_rates, station_join, station_on_air)
from wifi.test_ural import model_log, needs_tshark, writes

# version: (the attach line's name, transmit and receive chains, firmware image)
PROFILES = {
    "1t1r": ("8188CUS", 1, 1, "rtl8192cfw.bin"),
    "1t2r": ("8192CU", 1, 2, "rtl8192cfw.bin"),
    "2t2r": ("8192CU", 2, 2, "rtl8192cfw.bin"),
    "umc-a": ("8188CUS", 1, 1, "rtl8192cfwU.bin"),
    "board1": ("8188RU", 1, 1, "rtl8192cfw.bin"),
    "board2": ("8188CE-VAU", 1, 1, "rtl8192cfw.bin"),
    "88e": ("8188EU", 1, 1, "rtl8188eufw.bin"),
    "92e": ("8192EU", 2, 2, "rtl8192eefw.bin"),
}


def units(log):
    return {int(port): name for name, port in re.findall(r"(urtwn\d+) at uhub1 port (\d+)", log)}


def rom_image(efuse, extended, size):
    """The ROM image an EFUSE gives, decoded as the chip's makers lay it out."""
    image = bytearray(b"\xff" * size)
    addr, block = 0, 0
    end = 4096 if extended else 512
    read = lambda a: efuse[a] if a < len(efuse) else 0xFF  # noqa: E731
    while addr < end:
        h = read(addr)
        if h == 0xFF:
            break
        addr += 1
        if extended and h & 0x1F == 0x0F:
            low = (h & 0xE0) >> 5
            h = read(addr)
            addr += 1
            if h & 0x0F != 0x0F:
                block = ((h & 0xF0) >> 1) | low
        else:
            block = h >> 4
        for i in range(4):
            if h & (1 << i):
                continue
            at = block * 8 + 2 * i
            if at + 1 < size:
                image[at], image[at + 1] = read(addr), read(addr + 1)
            addr += 2
    return bytes(image)


def consecutive(log, name, *lines):
    """Whether the device's lines follow each other in the console log."""
    stamp = r"\n\[ *[0-9.]+\] "
    return re.search(stamp.join(f"{name}: {re.escape(line)}" for line in lines) + r"\n", log) is not None


def mac_of(image, extended):
    at = 0xD7 if extended else 0x16
    return ":".join(f"{b:02x}" for b in image[at:at + 6])


def boot(lab, adapters, files=None, flags=None):
    disk = lab.root_disk(files or {}, root_options="rw")
    options = [*CARD, "--usb", f"r:hub:ports={len(adapters)}"]
    for port, adapter in enumerate(adapters, 1):
        options += ["--usb", f"r.{port}:wifi:chip=urtwn,{adapter}"]
    return lab.boot(disk, kernel="GENERIC_USB", options=options, **({"flags": flags} if flags else {}))


def sparse_efuse(extended, seed):
    """An EFUSE of seeded blocks with words left out, and on the 88E generation two-byte headers, one of
    which names no words (its block number stays), the MAC address's blocks among them."""
    rng = random.Random(seed)
    out = bytearray()
    blocks = list(range(0, 32 if extended else 16))
    rng.shuffle(blocks)
    for n, block in enumerate(blocks):
        mask = rng.choice([0, 0, 1, 2, 4, 8, 5, 0xA])
        if extended and block >= 16 or (extended and n % 5 == 0):
            out += bytes([(block & 7) << 5 | 0x0F, (block >> 3) << 4 | mask])
            if n % 7 == 3:
                out += bytes([0x2F, 0x4F])  # a second byte of 0xf: no words, the block stays
        else:
            out.append(block << 4 | mask)
        for i in range(4):
            if not mask & (1 << i):
                out += bytes(rng.randrange(0xFF) for _ in range(2))
    return bytes(out)


def test_every_profile_attaches_with_its_name_chains_and_rom_address(lab, tmp_path):
    """Each profile names its chip and chains and the address of its generated ROM; sparse EFUSEs (masked
    words, two-byte 88E headers, one naming no words) give the address the test decodes from the same bytes.
    A test chip, four bulk-out endpoints and an id outside the table attach nothing."""
    adapters = [f"version={v},mac=00:11:22:33:44:{port:02x}" for port, v in enumerate(PROFILES, 1)]
    sparse = {}
    for version, extended in (("1t1r", False), ("88e", True)):
        efuse = sparse_efuse(extended, f"urtwn-{version}")
        path = tmp_path / f"efuse-{version}.bin"
        path.write_bytes(efuse)
        adapters.append(f"version={version},rom={path}")
        sparse[len(adapters)] = mac_of(rom_image(efuse, extended, 4096 if extended else 128), extended)
    blank = tmp_path / "blank.bin"
    blank.write_bytes(b"\xff" * 64)
    adapters.append(f"version=1t1r,rom={blank}")
    blank_port = len(adapters)
    adapters += ["version=test", "version=1t1r,endpoints=4", "version=1t1r,id=0bda:8171"]
    machine = boot(lab, adapters)
    log = machine.log
    unit = units(log)
    for port, (version, (name, tx, rx, _)) in enumerate(PROFILES.items(), 1):
        assert (f"{unit[port]}: MAC/BB RTL{name}, RF 6052 {tx}T{rx}R, address 00:11:22:33:44:{port:02x}\n"
                in log), (version, log)
    for port, mac in sparse.items():
        assert re.search(rf"{unit[port]}: MAC/BB RTL\w+, RF 6052 1T1R, address {mac}\n", log), (mac, log)
    assert f"{unit[blank_port]}: MAC/BB RTL8188CUS, RF 6052 1T1R, address ff:ff:ff:ff:ff:ff\n" in log
    test_chip, four = blank_port + 1, blank_port + 2
    assert consecutive(log, unit[test_chip], "unsupported test chip", "attach failed")
    assert consecutive(log, unit[four], "4: invalid number of Tx bulk pipes", "could not open pipes",
                       "attach failed")
    assert blank_port + 3 not in unit
    assert f"{unit[1]}: 1 rx pipe, 2 tx pipes\n" in log
    # The model's generated EFUSE decodes to the address the driver printed.
    for port, version in ((1, "1t1r"), (7, "88e")):
        efuse = bytes.fromhex(machine.command("wifi-rom", f"r.{port}"))
        extended = version == "88e"
        assert mac_of(rom_image(efuse, extended, 4096 if extended else 128), extended) == f"00:11:22:33:44:{port:02x}"
    machine.run(f"ifconfig {unit[four]}", status=None)
    assert "panic" not in machine.log
    machine.halt()


def fw_writes(entries):
    """The firmware window's writes of the first download the model saw end: (page, offset, bytes). A failed
    up may be retried by the address configuration that the up starts."""
    out = []
    for e in entries:
        words = e.split() if isinstance(e, str) else []
        if len(words) == 5 and words[1] == "fw":
            out.append((int(words[2]), int(words[3], 16), bytes.fromhex(words[4])))
        elif len(words) == 4 and words[1] == "firmware":
            break
    return out


def received(entries):
    """The 8051's memory as the window's writes left it."""
    memory = bytearray()
    for page, offset, data in fw_writes(entries):
        at = page * 4096 + offset
        memory[len(memory):] = b"\0" * max(0, at + len(data) - len(memory))
        memory[at:at + len(data)] = data
    return bytes(memory)


def test_each_generation_receives_its_firmware_in_pages_of_chunks(lab):
    """Each profile loads its own image into the window page by page, in chunks of 196, then 4, then 1 byte;
    a 32-byte header goes only where the first word has a signature (0x88e1, not 0x88d0), and 4097 bytes of
    code make two pages, the second a single byte."""
    files, codes = urtwn_firmwares()
    specials = {"88e": urtwn_firmware("rtl8188eufw.bin", 4097, first_word=0x88E1),
                "92e": urtwn_firmware("rtl8192eefw.bin", 5000, first_word=0x92E0),
                "umc-a": urtwn_firmware("rtl8192cfwU.bin", 4096, first_word=0x88D0)}
    for version, (f, code) in specials.items():
        files.update(f)
        codes[PROFILES[version][3]] = code
    versions = list(PROFILES)
    machine = boot(lab, [f"version={v}" for v in versions], files)
    unit = units(machine.log)
    for port in unit:
        model_log(machine, f"r.{port}")
    for port, version in enumerate(versions, 1):
        machine.run(f"ifconfig {unit[port]} up", seconds=120, status=None)
        entries = model_log(machine, f"r.{port}")
        image = PROFILES[version][3]
        assert received(entries) == codes[image], version
        for page in {p for p, _, _ in fw_writes(entries)}:
            sizes = [len(d) for p, _, d in fw_writes(entries) if p == page]
            total = sum(sizes)
            fours = (total - 196 * (sizes.count(196))) // 4
            assert sizes == sorted(sizes, reverse=True), (version, sizes)
            assert all(s in (196, 4, 1) for s in sizes), (version, sizes)
            assert sizes.count(1) <= 4 and fours >= 0, (version, sizes)
        if version == "88e":
            assert [(p, o, len(d)) for p, o, d in fw_writes(entries) if p == 1] == [(1, 0, 1)]
        assert f"{unit[port]}: timeout" not in machine.log, version
    assert "panic" not in machine.log
    machine.halt()


def test_missing_firmware_and_sticky_readiness_bits_fail_the_up(lab):
    """No image: the Part's message and a failing up, the interface down. A checksum report or a readiness
    bit that never comes prints its message and the up fails with ETIMEDOUT; the next up retries."""
    files, _ = urtwn_firmwares()
    machine = boot(lab, ["version=1t1r", "version=88e"], {f"/spare/{k.rsplit('/', 1)[1]}": v
                                                          for k, v in files.items()})
    unit = units(machine.log)
    first = unit[1]
    output = machine.run(f"ifconfig {first} up", status=None)
    assert f"{first}: failed load firmware of file rtl8192cfw.bin (error 2)\n" in machine.log
    assert "RUNNING" not in machine.run(f"ifconfig {first}")
    assert "UP" not in machine.run(f"ifconfig {first}").split("\n")[0], output
    machine.run(f"mkdir -p {FIRMWARE}/if_urtwn && cp /spare/* {FIRMWARE}/if_urtwn/")
    for port, bit, message in ((1, "0x04", "timeout waiting for checksum report"),
                               (2, "0x40", "timeout waiting for firmware readiness")):
        machine.command("wifi-stick", f"r.{port}", "mac", "0x80", bit)
        output = machine.run(f"ifconfig {unit[port]} up", seconds=120, status=None)
        assert f"{unit[port]}: {message}\n" in machine.log
        assert "ETIMEDOUT" in output, output
        assert "UP" not in machine.run(f"ifconfig {unit[port]}").split("\n")[0]
        machine.command("wifi-stick", f"r.{port}", "mac", "0x80", "0")
        model_log(machine, f"r.{port}")
        seen = machine.log.count(message)
        machine.run(f"ifconfig {unit[port]} up", seconds=120, status=None)
        assert machine.log.count(message) == seen
        assert fw_writes(model_log(machine, f"r.{port}")), port
    assert "panic" not in machine.log
    machine.halt()


def llt(entries):
    return [((v >> 8) & 0xFF, v & 0xFF) for a, v in writes(entries, "mac") if a == 0x01E0]


def last(entries, address, above=-1):
    values = [v for a, v in writes(entries, "mac") if a == address and v > above]
    return values[-1] if values else None


def set_word(machine, port, address, value):
    """wifi-reg sets as many bytes as its value needs: a 16-bit register is set a byte at a time."""
    for k in range(2):
        machine.command("wifi-reg", port, "mac", hex(address + k), hex((value >> (8 * k)) & 0xFF))


def test_power_on_page_chain_and_queue_maps(lab):
    """The 92C chain links 256 pages and the 88E 177, the last link T + 1 on both; the 92C queue pages and
    maps follow the endpoint map of 0xfe66, and N with L alone and an automatic chain that never finishes
    give EIO. Power-on polls that never end print their message."""
    files, _ = urtwn_firmwares()
    machine = boot(lab, ["version=1t1r", "version=88e", "version=92e", "version=1t1r"], files)
    unit = units(machine.log)
    for port in unit:
        model_log(machine, f"r.{port}")
    run = lambda port: machine.run(f"ifconfig {unit[port]} down; ifconfig {unit[port]} up",  # noqa: E731
                                   seconds=120, status=None)

    run(1)
    entries = model_log(machine, "r.1")
    links = llt(entries)[:256]
    assert links == [(p, p + 1) for p in range(248)] + [(248, 0xFF)] + \
        [(p, p + 1) for p in range(249, 255)] + [(255, 1)]
    assert (last(entries, 0x0200), last(entries, 0x010C, 0xFF) & 0xFFF0) == (0x80E70809, 0xF5F0)  # H and L

    run(2)
    entries = model_log(machine, "r.2")
    assert llt(entries)[:177] == [(p, p + 1) for p in range(169)] + [(169, 0xFF)] + \
        [(p, p + 1) for p in range(170, 176)] + [(176, 178)]
    assert last(entries, 0x0200) == 0x808E000D and last(entries, 0x010C, 0xFF) & 0xFFF0 == 0xFAF0

    run(3)
    entries = model_log(machine, "r.3")
    assert not llt(entries) and last(entries, 0x0224) is not None
    assert fw_writes(entries)

    cases = {0x0100: (0x80E71100, 0x5550, 0), 0x0001: (0x80E70011, 0xFFF0, 0), 0x0010: (0x80E70000, 0xAAA0, 17),
             0x0111: (0x80E70507, 0xF5B0, 5)}
    for epnum, (rqpn, qmap, npq) in cases.items():
        set_word(machine, "r.4", 0xFE66, epnum)
        run(4)
        entries = model_log(machine, "r.4")
        assert (last(entries, 0x0200), last(entries, 0x010C, 0xFF) & 0xFFF0, last(entries, 0x0214)) == \
            (rqpn, qmap, npq), hex(epnum)
        machine.run(f"ifconfig {unit[4]} down", status=None)
    set_word(machine, "r.4", 0xFE66, 0x0110)
    assert "EIO" in run(4)

    machine.command("wifi-stick", "r.3", "mac", "0x0224", "0x10000")
    machine.command("wifi-reg", "r.3", "mac", "0x0226", "1")
    assert "EIO" in run(3)

    for port, address, value, mask, message in (
            (1, "0x0004", "0", "0x02", "timeout waiting for chip autoload"),
            (2, "0x0006", "0", "0x02", "timeout waiting for chip power up"),
            (3, "0x0005", "1", "0x01", "timeout waiting for chip power up")):
        machine.command("wifi-stick", f"r.{port}", "mac", "0x0224", "0")
        machine.command("wifi-reg", f"r.{port}", "mac", address, value)
        machine.command("wifi-stick", f"r.{port}", "mac", address, mask)
        output = run(port)
        assert "ETIMEDOUT" in output, output
        assert f"{unit[port]}: {message}\n" in machine.log
    assert "panic" not in machine.log
    machine.halt()


def in_order(sequence, wanted):
    items = iter(sequence)
    return all(any(item == w for item in items) for w in wanted)


def first_init(entries):
    """The entries of the first init: up to the next page set-up, if a failed up was retried."""
    out, seen_firmware = [], False
    for e in entries:
        if isinstance(e, str) and " firmware " in e:
            seen_firmware = True
        elif seen_firmware and isinstance(e, tuple) and e[1] == "mac" and e[2] in (0x01E0, 0x0224):
            break
        out.append(e)
    return out


def rf_writes(entries, chain):
    return [(a & 0xFF, v) for a, v in writes(entries, "rf") if a >> 8 == chain]


def test_without_tables_only_the_given_rows_are_written_and_a_contradicting_file_is_refused(lab):
    """No table files: one line names what is missing, and only the documented rows reach the chip. With
    synthetic files every row is written in its program's order (radio waits write nothing, a 92C radio
    register is taken modulo 64); a file that contradicts a documented row is refused with one line."""
    files, _ = urtwn_firmwares()
    machine = boot(lab, ["version=2t2r", "version=1t1r"], files)
    unit = units(machine.log)
    absent = re.findall(r"urtwn\d+: maker's data absent: (.*)\n", machine.log)
    assert len(absent) == 1, absent
    assert absent[0].startswith("rtl8192cu_mac 2 of 86 rows, rtl8188eu_mac 1 of 91 rows, rtl8192eu_mac 1 of 101 "
                                "rows, rtl8192cu_bb_prog 3 of 347 rows, rtl8192ce_bb_prog 0 of 347 rows"), absent
    for port in unit:
        model_log(machine, f"r.{port}")
        machine.run(f"ifconfig {unit[port]} up", seconds=120, status=None)
    two, one = (first_init(model_log(machine, f"r.{port}")) for port in (1, 2))
    given_bb = [(0x024, 0x0011800D), (0x028, 0x00FFDB83), (0x800, 0x80040002)]
    assert in_order(writes(two, "mac"), [(0x420, 0x80), (0x70B, 0x87), *given_bb])
    assert [w for w in writes(one, "mac") if w in given_bb] == []
    assert in_order(writes(one, "mac"), [(0x420, 0x80), (0x70B, 0x87)])
    for entries in (one, two):
        assert not [w for w in writes(entries, "mac") if w[0] == 0x0C78]  # no AGC value is known
    machine.halt()

    tables = urtwn_tables(contradict=("rtl8188eu_mac",))
    machine = boot(lab, ["version=2t2r", "version=88e"], {**files, **tables})
    unit = units(machine.log)
    assert len(re.findall(r"urtwn\d+: table rtl8188eu_mac refused: a known row differs\n", machine.log)) == 1
    assert "maker's data absent" not in machine.log
    for port in unit:
        model_log(machine, f"r.{port}")
        machine.run(f"ifconfig {unit[port]} up", seconds=120, status=None)
    two, eu = (first_init(model_log(machine, f"r.{port}")) for port in (1, 2))
    mac, = urtwn_rows("rtl8192cu_mac")
    bb, agc = urtwn_rows("rtl8192cu_bb_prog")
    rf = urtwn_rows("rtl8192ce_rf_prog")
    assert in_order(writes(two, "mac"), mac)
    assert in_order(writes(two, "mac"), bb)
    assert [v for a, v in writes(two, "mac") if a == 0x0C78] == [v for _, v in agc]
    for chain in (0, 1):
        wanted = [(r & 0x3F, v) for r, v in rf[chain] if not 0xF9 <= r <= 0xFE]
        assert in_order(rf_writes(two, chain), wanted), chain
    eu_mac = [w for w in writes(eu, "mac") if w[0] < 0x0100 and w[1] == 0x41]
    assert (0x026, 0x41) in eu_mac
    eu_bb, eu_agc = urtwn_rows("rtl8188eu_bb_prog")
    assert in_order(writes(eu, "mac"), eu_bb)
    assert [v for a, v in writes(eu, "mac") if a == 0x0C78] == [v for _, v in eu_agc]
    assert "panic" not in machine.log
    machine.halt()


def efuse_of(image):
    """A ROM image into EFUSE blocks, all-ones words left out, blocks past 15 with two-byte headers."""
    out = bytearray()
    for block in range(len(image) // 8):
        data, absent = bytearray(), 0
        for w in range(4):
            pair = image[block * 8 + 2 * w:block * 8 + 2 * w + 2]
            if pair == b"\xff\xff":
                absent |= 1 << w
            else:
                data += pair
        if absent == 0xF:
            continue
        out += bytes([block << 4 | absent]) if block < 16 else bytes([(block & 7) << 5 | 0xF, (block >> 3) << 4 | absent])
        out += data
    return bytes(out)


TXAGC_92CU = [[[0, 0, 0, 0, 12, 12, 12, 10, 8, 6, 4, 2, 14, 13, 12, 10, 8, 6, 4, 2, 14, 13, 12, 10, 8, 6, 4, 2],
               [0] * 28, [0, 0, 0, 0, 4, 4, 4, 4, 4, 2, 2, 0] + [0] * 16],
              [[0] * 28, [0] * 28, [0, 0, 0, 0, 4, 4, 4, 4, 4, 2, 2, 0] + [0] * 16]]


def rom_92c(regulatory, cck, ht40, diff2s=0x21, ht20=0x12, ofdm=0x33, ht20max=0x00):
    image = bytearray(b"\xff" * 128)
    image[0x16:0x1C] = bytes.fromhex("001122334455")
    image[0x5A:0x60] = bytes(cck)
    image[0x60:0x66] = bytes(ht40)
    for g in range(3):
        image[0x66 + g], image[0x69 + g], image[0x6C + g], image[0x72 + g] = diff2s, ht20, ofdm, ht20max
    image[0x79] = regulatory
    return bytes(image)


def powers_92c(image, chain, chan, tx_chains):
    """The 28 powers of a chain as the channel setting computes them, sums kept to 0-63."""
    g = 0 if chan <= 3 else 1 if chan <= 9 else 2
    nib = lambda at: (image[at] >> (4 * chain)) & 0xF  # noqa: E731
    b = TXAGC_92CU[chain]
    reg = image[0x79] & 7
    p = [0] * 28
    if reg == 0:
        p[0:4] = b[0][0:4]
    for i in range(4, 28):
        p[i] = {3: min(b[0][i], nib(0x72 + g)), 1: b[g][i], 2: 0}.get(reg, b[0][i])
    for i in range(4):
        p[i] += image[0x5A + 3 * chain + g]
    h = image[0x60 + 3 * chain + g]
    if tx_chains > 1:
        h = max(h - nib(0x66 + g), 0)
    for i in range(4, 12):
        p[i] += h + nib(0x6C + g)
    for i in range(12, 28):
        p[i] += h + nib(0x69 + g)
    return [min(max(v, 0), 63) for v in p]


def powers_88e(image, chan):
    g = 0 if chan <= 2 else 1 if chan <= 5 else 2 if chan <= 8 else 3 if chan <= 11 else 4 if chan <= 13 else 5
    sign = lambda n: n - 16 if n & 8 else n  # noqa: E731
    bw20, ofdm = sign(image[0x1B] >> 4), sign(image[0x1B] & 0xF)
    p = [0] * 28
    for i in range(4):
        p[i] += image[0x10 + g]
    h = image[0x16 + min(g, 4)]
    for i in range(4, 12):
        p[i] += h + ofdm
    for i in range(12, 28):
        p[i] += h + bw20
    return [min(max(v, 0), 63) for v in p]


def written_powers(entries, chain):
    """The 28 powers the writes left for a chain."""
    regs = [(0xE00, 0xE04, 0xE10, 0xE14, 0xE18, 0xE1C), (0x830, 0x834, 0x83C, 0x848, 0x84C, 0x868)][chain]
    p = [0] * 28
    for k, reg in enumerate(regs):
        v = last(entries, reg)
        p[4 + 4 * k:8 + 4 * k] = list(v.to_bytes(4, "little"))
    e08, x86c, x838 = last(entries, 0xE08), last(entries, 0x86C), last(entries, 0x838)
    if chain == 0:
        p[0:4] = [(e08 >> 8) & 0xFF, (x86c >> 8) & 0xFF, (x86c >> 16) & 0xFF, x86c >> 24]
    else:
        p[0:4] = [(x838 >> 8) & 0xFF, (x838 >> 16) & 0xFF, x838 >> 24, x86c & 0xFF]
    return p


def tuned(entries):
    return [int(e.split()[-1]) for e in entries if isinstance(e, str) and " tuned " in e]


def test_transmit_powers_follow_the_rom_and_regulatory_class_within_0_to_63(lab, tmp_path):
    """The powers of every rate equal the test's computation from the ROM for regulatory classes 0-3 on
    one- and two-chain 92C chips, with a sum above 63 written as 63; on the 88E a negative OFDM difference
    larger than the HT40 power gives 0, not full power."""
    cases = []
    for reg, version in ((0, "1t1r"), (1, "2t2r"), (2, "1t1r"), (3, "2t2r")):
        image = rom_92c(reg, [10, 11, 12, 20, 21, 22], [30, 31, 32, 40, 41, 42], ht20max=0x53)
        cases.append((version, image, False))
    cases.append(("1t1r", rom_92c(0, [60, 60, 60, 0, 0, 0], [60, 60, 60, 0, 0, 0]), False))
    image = bytearray(b"\xff" * 0x100)
    image[0x10:0x16] = bytes([5, 6, 7, 8, 9, 10])
    image[0x16:0x1B] = bytes([2, 2, 2, 2, 2])
    image[0x1B] = 0x38  # BW20 difference 3, OFDM difference -8
    image[0xC1] = 0
    image[0xD7:0xDD] = bytes.fromhex("001122334466")
    cases.append(("88e", bytes(image), True))
    adapters = []
    for n, (version, image, _) in enumerate(cases):
        path = tmp_path / f"rom{n}.bin"
        path.write_bytes(efuse_of(image))
        adapters.append(f"version={version},rom={path}")
    files, _ = urtwn_firmwares()
    machine = boot(lab, adapters, files)
    unit = units(machine.log)
    for port, (version, image, extended) in enumerate(cases, 1):
        model_log(machine, f"r.{port}")
        machine.run(f"ifconfig {unit[port]} up", seconds=120, status=None)
        entries = first_init(model_log(machine, f"r.{port}"))
        chan = tuned(entries)[-1]
        if extended:
            assert written_powers(entries, 0) == powers_88e(image, chan)
            assert written_powers(entries, 0)[4] == 0  # 2 - 8 is no power
            continue
        chains = 2 if version == "2t2r" else 1
        for chain in range(chains):
            assert written_powers(entries, chain) == powers_92c(image, chain, chan, chains), (port, chain)
    assert "panic" not in machine.log
    machine.halt()


def tx_entries(entries):
    return [dict(w.split("=") for w in e.split()[2:]) for e in entries if isinstance(e, str) and " tx len=" in e]


GUEST_IP, PEER_IP, AP_MAC, CHANNEL = "10.7.0.2", "10.7.0.1", "02:00:00:00:a9:01", 6


@needs_tshark
@pytest.mark.long
@pytest.mark.parametrize("profile", list(PROFILES))
def test_every_profile_joins_and_its_pings_cross_the_air_as_tshark_reads_them(lab, tmp_path, profile):
    """Each profile tunes to the AP's channel through radio register 0x18, joins, and 100 pings of 56 and of
    1472 bytes come back. Every transfer carries a descriptor whose checksum the model verified; tshark finds
    every frame the guest sent with a good check sequence, on the AP's channel at the rates its descriptors
    chose, and the guest's own capture with the air's channel, rate and signal."""
    versions = {1: profile}
    hub = Hub(tmp_path / "hub", members=len(versions) + 1, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=20000).start()
    files, _ = urtwn_firmwares()
    options = [*CARD, "--usb", f"r:hub:ports={len(versions)}"]
    for port, version in versions.items():
        options += ["--usb", f"r.{port}:wifi:chip=urtwn,version={version},mac=00:11:22:33:44:{port:02x},"
                    f"air={hub.path}#test"]
    disk = lab.root_disk(files, root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    try:
        unit = units(machine.log)
        assert sorted(unit) == list(versions), machine.log
        sent = in_turn(machine, unit, station_join("alpha", GUEST_IP), GUEST_IP, PEER_IP,
                       lambda port: model_log(machine, f"r.{port}"))
        machine.halt()
    finally:
        hub.close()
    assert sorted(ap.associated) == [f"00:11:22:33:44:{port:02x}" for port in versions]
    for port, version in versions.items():
        entries = sent[port]
        assert not [e for e in entries if isinstance(e, str) and "refused" in e], version
        frames = tx_entries(entries)
        assert len(frames) >= 200
        header = 40 if version == "92e" else 32
        for tx in frames:
            total = header + int(tx["len"])
            pad = 8 if version != "92e" and total % 64 == 0 else 0
            assert (int(tx["xfer"]), int(tx["pad"])) == (total + pad, pad), (version, tx)
        assert {int(tx["len"]) for tx in frames} >= {24 + 8 + 28 + 56, 24 + 8 + 28 + 1472}
        judge_traffic(tmp_path / "air.pcap", f"00:11:22:33:44:{port:02x}", CHANNEL, sent_rates(entries),
                      capture=fetched(machine, f"/{unit[port]}.pcap", tmp_path), peer_mac=AP_MAC)


class TimedAccessPoint(AccessPoint):
    """An access point whose beacons and probe responses all carry the timestamp 1 000 000 µs and the
    beacon interval `interval`."""

    def __init__(self, *args, interval=100, **options):
        self.interval = interval
        super().__init__(*args, **options)

    def beacon(self, timestamp):
        frame = super().beacon(timestamp)
        frame[Dot11Beacon].timestamp = 1_000_000
        frame[Dot11Beacon].beacon_interval = self.interval
        return frame

    def management(self, subtype, dst, body):
        if subtype == 5:
            body[Dot11ProbeResp].timestamp = 1_000_000
            body[Dot11ProbeResp].beacon_interval = self.interval
        return super().management(subtype, dst, body)


def tsf(entries):
    low, high = last(entries, 0x0560), last(entries, 0x0564)
    return None if low is None else low | high << 32


def mailboxes(entries):
    """The mailbox each firmware command went to, in order: the last write of a command is its first word."""
    return [(a - 0x01D0) // 4 for a, _ in writes(entries, "mac") if a in (0x01D0, 0x01D4, 0x01D8, 0x01DC)]


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_a_station_loads_the_tsf_reports_its_signal_and_survives_stalls_lies_and_unplugs(lab, tmp_path):
    """Joining a BSS of beacon interval 100 whose timestamp is 1 000 000 µs loads the TSF with 920 576; the
    firmware commands go round the four mailboxes, the fifth to mailbox 0, and a mailbox that stays busy
    gives "could not send firmware command 5". A frame whose descriptor and frame make 128 bytes goes with an
    8-byte pad; at MTU 2290 a full frame leaves, and its answer, longer than a receive cluster, is one input
    error. A stalled bulk-in pipe is read again, each lie of the model costs at most an input error and
    nothing captured or sent holds the bytes behind a frame whose length lied, and twenty unplugs during a
    ping flood and a TCP transfer detach cleanly, each replugged adapter joining again and the last one
    passing the pings with its traffic judged as the first unit's."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = TimedAccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    files, _ = urtwn_firmwares()
    disk = lab.root_disk(files, root_options="rw")
    adapter = f"chip=urtwn,version=1t1r,mac=00:11:22:33:44:01,air={hub.path}#test"
    machine = lab.boot(disk, kernel="GENERIC_USB", options=[*CARD, "--usb", f"r:wifi:{adapter}"])
    join = station_join("alpha", GUEST_IP)
    try:
        machine.run(join("urtwn0"), seconds=120)
        assert joined(machine, "urtwn0")
        machine.run("sleep 6")
        entries = model_log(machine)
        assert tsf(entries) == 920_576
        boxes = mailboxes(entries)
        assert len(boxes) >= 5 and boxes[:5] == [0, 1, 2, 3, 0], boxes

        # 24 + 8 + 20 + 8 + 36 bytes behind a 32-byte descriptor make 128.
        assert (3, 0) in replies(machine.run(f"ping -c 3 -s 36 {PEER_IP}", seconds=60, status=None))
        assert {(t["xfer"], t["pad"]) for t in tx_entries(model_log(machine)) if t["len"] == "96"} == {("136", "8")}
        # At MTU 2290 the request fits its transfer, but the answer is longer than a receive cluster: each is
        # one input error, and the next ping passes.
        machine.run("ifconfig urtwn0 mtu 2290")
        before = interface_counts(machine, "urtwn0")
        output = machine.run(f"ping -c 3 -s 2262 {PEER_IP}", seconds=60, status=None)
        after = interface_counts(machine, "urtwn0")
        assert (0, 0) in replies(output), output
        assert (after[1] - before[1], after[3] - before[3]) == (3, 0), (before, after)
        guards_intact(machine)
        assert {t["xfer"] for t in tx_entries(model_log(machine)) if t["len"] == "2322"} == {"2354"}
        machine.run("ifconfig urtwn0 mtu 1500")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))

        machine.command("wifi-fault", "r", "in", "stall")
        assert "packets received" in machine.run(f"ping -c 5 {PEER_IP}", seconds=60, status=None)
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        lies_cost_at_most_an_input_error(machine, tmp_path / "air.pcap")

        model_log(machine)
        machine.command("wifi-reg", "r", "mac", "0x01cc", "0xff")
        machine.command("wifi-stick", "r", "mac", "0x01cc", "0xff")
        machine.run("sleep 3")
        assert "urtwn0: could not send firmware command 5\n" in machine.log
        machine.command("wifi-stick", "r", "mac", "0x01cc", "0")

        replug_under_traffic(machine, "urtwn", "urtwn0", ap, "chip=urtwn,version=1t1r", f"{hub.path}#test",
                             addresses("00:11:22:33:44", 2), r"(urtwn\d+): MAC/BB",
                             join, pcap=tmp_path / "air.pcap", channel=CHANNEL,
                             capture={"peer_mac": AP_MAC})
    finally:
        hub.close()


def lies_cost_at_most_an_input_error(machine, air):
    """Each of the model's lies about a receive unit costs urtwn0 at most one input error and no output
    error, the next pings pass, and nothing captured or sent on the air (its capture `air`) holds the bytes
    behind a frame whose length lied."""
    with no_filler_seen(machine, "urtwn0", air=air):
        for lie in ("long", "huge", "zero", "cut", "crc", "phy"):
            before = interface_counts(machine, "urtwn0")
            machine.command("wifi-lie", "r", lie, "1")
            machine.run(f"ping -c 2 {PEER_IP}", seconds=60, status=None)
            after = interface_counts(machine, "urtwn0")
            assert after[1] - before[1] <= 1, (lie, before, after)
            assert after[3] == before[3], (lie, before, after)
            assert (2, 0) in replies(machine.run(f"ping -c 2 {PEER_IP}", seconds=60, status=None)), lie


@needs_tshark
@pytest.mark.long  # twenty unplugs, each in step with the air
@pytest.mark.parametrize("profile", [p for p in PROFILES if p != "1t1r"])
def test_every_further_profile_holds_full_size_frames_lies_and_unplugs(lab, tmp_path, profile):
    """Each profile but the first, joined: at MTU 2290 a full-size request fits the transfer behind a 32-byte
    descriptor and leaves whole, its answer, longer than a receive cluster, one input error; behind the 92E's
    40-byte descriptor it does not fit and costs one output error. The guard bytes stay intact. Each lie of
    the model costs at most an input error, and twenty unplugs during a ping flood and a TCP transfer detach
    cleanly, each replugged adapter joining again and the last one passing the pings with its traffic judged
    as the first unit's."""
    files, _ = urtwn_firmwares()
    hub, ap, machine = station_on_air(lab, tmp_path, "urtwn", "00:11:22:33:44:01", AP_MAC, CHANNEL, PEER_IP,
                                      GUEST_IP, files, extra=f",version={profile}", root_options="rw")
    try:
        fits = profile != "92e"
        header = 40 if profile == "92e" else 32
        model_log(machine)
        full_size_pings(machine, "urtwn0", PEER_IP, fits, reply_errors=2 if fits else 0)
        whole = 24 + 8 + 28 + FULL
        sent = {t["xfer"] for t in tx_entries(model_log(machine)) if t["len"] == str(whole)}
        assert sent == ({str(header + whole)} if fits else set()), sent
        lies_cost_at_most_an_input_error(machine, tmp_path / "air.pcap")
        replug_under_traffic(machine, "urtwn", "urtwn0", ap, f"chip=urtwn,version={profile}", f"{hub.path}#test",
                             addresses("00:11:22:33:44", 2), r"(urtwn\d+): MAC/BB",
                             station_join("alpha", GUEST_IP, CHANNEL), pcap=tmp_path / "air.pcap", channel=CHANNEL,
                             capture={"peer_mac": AP_MAC})
    finally:
        hub.close()


def test_a_92e_loads_the_tsf_pads_no_frame_and_a_bss_of_interval_0_is_refused(lab, tmp_path):
    """The 92E loads the TSF as the 92C does; its descriptor is 40 bytes, and a frame that makes 128 bytes with
    it goes with no pad, every descriptor passing the model's checks. A BSS that announces a beacon interval
    of 0 is refused by the stack, whose count of such beacons rises, without a trap."""
    hub = Hub(tmp_path / "hub", members=3)
    TimedAccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=3000).start()
    TimedAccessPoint(hub.path, "02:00:00:00:a9:00", CHANNEL, "zero", "10.7.3.1", count=3000, interval=0).start()
    files, _ = urtwn_firmwares()
    machine = lab.boot(lab.root_disk(files), kernel="GENERIC_USB", options=[
        *CARD, "--usb", f"r:wifi:chip=urtwn,version=92e,mac=00:11:22:33:44:0e,air={hub.path}#test"])
    try:
        machine.run(station_join("alpha", GUEST_IP)("urtwn0"), seconds=120)
        assert joined(machine, "urtwn0"), machine.run("ifconfig urtwn0")
        machine.run("sleep 3")
        entries = model_log(machine)
        assert tsf(entries) == 920_576
        # 24 + 8 + 20 + 8 + 28 bytes behind a 40-byte descriptor make 128.
        assert (3, 0) in replies(machine.run(f"ping -c 3 -s 28 {PEER_IP}", seconds=60, status=None))
        entries += model_log(machine)
        assert {(t["xfer"], t["pad"]) for t in tx_entries(entries) if t["len"] == "88"} == {("128", "0")}
        assert not [e for e in entries if isinstance(e, str) and "refused" in e]

        refused = re.search(r"^rx_bad_bintval (\d+)$", machine.run("wlan urtwn0 stats"), re.M)
        machine.run("wlan urtwn0 ssid zero")
        machine.run("sleep 5")
        after = re.search(r"^rx_bad_bintval (\d+)$", machine.run("wlan urtwn0 stats"), re.M)
        assert after and int(after[1]) > (int(refused[1]) if refused else 0)
        assert "status: active" not in machine.run("ifconfig urtwn0")
        assert "panic" not in machine.log and "trap" not in machine.log.lower()
        machine.halt()
    finally:
        hub.close()


def test_protected_full_size_frames_that_overrun_the_transfer_cost_one_output_error_each(lab, tmp_path):
    """In an IBSS with a WEP peer (python3-cryptography's RC4), protected pings of 1472 bytes pass; at MTU
    2290 a full request with its WEP fields and descriptor needs 2362 of the transfer's 2360 bytes and is
    dropped, one output error each, and the next ping passes."""
    key = "0102030405060708090a0b0c0d"
    hub = Hub(tmp_path / "hub", members=2)
    peer = Station(hub.path, "02:00:00:00:00:01", CHANNEL, "02:00:00:00:be:55", PEER_IP,
                   wep_key=bytes.fromhex(key)).start()
    files, _ = urtwn_firmwares()
    machine = lab.boot(lab.root_disk(files, root_options="rw"), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=urtwn,version=1t1r,mac=00:11:22:33:44:01,"
                                f"air={hub.path}#test"])
    try:
        for command in ("mode ibss", f"channel {CHANNEL}", "bssid 02:00:00:00:be:55", "ssid zorvik",
                        f"wep on key 1 {key}"):
            machine.run(f"wlan urtwn0 {command}")
        machine.run("ifconfig urtwn0 mtu 2290")
        machine.run(f"ifconfig urtwn0 inet {GUEST_IP}/24 up", seconds=120)
        assert joined(machine, "urtwn0")
        output = machine.run(f"ping -c 10 -s 1472 {PEER_IP}", seconds=120, status=None)
        assert (10, 0) in replies(output), output
        before = interface_counts(machine, "urtwn0")
        output = machine.run(f"ping -c 3 -s 2262 {PEER_IP}", seconds=60, status=None)
        after = interface_counts(machine, "urtwn0")
        assert (0, 0) in replies(output), output
        assert after[3] - before[3] == 3, (before, after)
        guards_intact(machine)
        assert "urtwn0: unable to transmit packet\n" in machine.log
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()
    assert peer.echoes >= 13 and peer.undecryptable == 0


def test_frames_heard_together_share_a_transfer_and_all_arrive(lab, tmp_path):
    """Four echo requests the access point sends at one instant reach the driver in one receive transfer at
    128-byte steps, the first descriptor counting them, and the guest answers each."""
    hub = Hub(tmp_path / "hub", members=2)
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    files, _ = urtwn_firmwares()
    machine = lab.boot(lab.root_disk(files, root_options="rw"), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=urtwn,version=88e,mac=00:11:22:33:44:01,"
                                f"air={hub.path}#test"])
    try:
        machine.run(f"wlan urtwn0 ssid alpha && ifconfig urtwn0 inet {GUEST_IP}/24 up", seconds=120)
        assert joined(machine, "urtwn0")
        assert (2, 0) in replies(machine.run(f"ping -c 2 {PEER_IP}", seconds=60, status=None))
        model_log(machine)
        when = max(arrival for arrival, _, _ in ap.received) + 50_000_000
        sizes = (100, 200, 300, 400)
        ap.send_all([(when, ap.frame(ap.from_ds("00:11:22:33:44:01", IP(src=PEER_IP, dst=GUEST_IP) /
                                                 ICMP(type=8, id=7, seq=n) / bytes(size))))
                     for n, size in enumerate(sizes)])
        machine.run("sleep 2")
        entries = model_log(machine)
        assert [e for e in entries if isinstance(e, str) and " rx aggregate 4" in e], entries
        sent_sizes = {int(t["len"]) - 24 - 8 - 20 - 8 for t in tx_entries(entries)}
        assert sent_sizes >= set(sizes), sent_sizes
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


def test_ids_across_the_table_attach_with_their_generation(lab):
    """Rows from each part of the device table attach, 0b05:17c0 (listed twice) among them, each with the
    generation its row names; a neighbour outside the table attaches nothing."""
    ids = {"0b05:17c0": ("1t1r", "8188CUS"), "0586:341f": ("2t2r", "8192CU"), "7392:b811": ("88e", "8188EU"),
           "2357:0109": ("92e", "8192EU"), "2357:010a": ("92e", None)}
    machine = boot(lab, [f"version={v},id={i},mac=00:11:22:33:44:{n:02x}" for n, (i, (v, _)) in enumerate(ids.items())])
    unit = units(machine.log)
    for port, (_, (_, name)) in enumerate(ids.items(), 1):
        if name is None:
            assert port not in unit
            continue
        assert re.search(rf"{unit[port]}: MAC/BB RTL{name}, RF 6052 \dT\dR, address 00:11:22:33:44:{port - 1:02x}\n",
                         machine.log), (port, machine.log)
    machine.halt()
