"""Software RAID arrays on the simulator's SCSI disks, judged by the layout script and the file-system tools."""

import random
import re
import struct
import sys
from pathlib import Path

import pytest

from machine import BUILD, KERNEL_LINE, tool

sys.path.insert(0, str(Path(__file__).parent))
import layout  # noqa: E402

MB = 1 << 20
SECTOR = layout.SECTOR


def component_disks(lab, count, size=4 * MB):
    """Disks made by mkimage --raid-component, for sd1 onwards."""
    disks = []
    for _ in range(count):
        disk = lab.blank_disk(size)
        tool(BUILD / "mkimage", disk, "--raid-component", size)
        disks.append(disk)
    return disks


def put_components(disks, images):
    """Writes component images over the disks' partition e, which starts at sector 0, keeping the disk label."""
    for disk, image in zip(disks, images):
        data = bytearray(disk.path.read_bytes())
        data[SECTOR:] = image[SECTOR:]
        disk.path.write_bytes(data)


def config_text(level, columns, su, spares=()):
    text = f"level {level}\ncolumns {' '.join(columns)}\nlayout {su} 1 1\nqueue fifo 100\n"
    return text + (f"spares {' '.join(spares)}\n" if spares else "")


def devices(count, first=1):
    return [f"/dev/sd{first + i}e" for i in range(count)]


def component_sectors(size, su):
    return ((size // SECTOR - layout.DATA_START) // su) * su


# The load program's sequence, replayed: what each process leaves in its quarter of the array.

def _next(state):
    x = state[0]
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    state[0] = x
    return x


def replay_load(initial, sectors, seed, rounds, processes=4):
    data = bytearray(initial)
    region = sectors // processes
    for process in range(processes):
        state = [seed * 4 + process + 1]
        base = process * region
        for rnd in range(rounds):
            count = 1 + _next(state) % min(300, region)
            first = _next(state) % (region - count + 1)
            if _next(state) % 3 == 2:
                continue
            for s in range(count):
                at = base + first + s
                word = ((process << 24) ^ (rnd * 2654435761) ^ at) & 0xFFFFFFFF
                data[at * SECTOR:(at + 1) * SECTOR] = struct.pack("<I", word) * (SECTOR // 4)
    return bytes(data)


def kernel_threads(machine):
    """The debugger's list of processes and threads."""
    machine.run("sysctl ddb.lines=0; sysctl ddb.maxwidth=0; sysctl ddb.commandonenter=")
    machine.send_break()
    machine.expect(re.compile(r"^db> ", re.M), 60)
    machine.send("ps\r")
    machine.expect(re.compile(r"^db> ", re.M), 60)
    threads = machine.before
    machine.send("continue\r")
    machine.expect("continue\n")
    return threads


def test_a_fresh_array_is_configured_labelled_and_closed_clean(lab):
    size = 4 * MB
    disks = component_disks(lab, 3, size)
    files = {"/r5.conf": config_text("5", devices(3), 32), "/r0.conf": config_text("0", devices(3), 32)}
    machine = lab.boot(lab.root_disk(files), *disks)

    output = machine.run("parvane configure raid0 /r5.conf force")
    sectors = 2 * 32 * ((size // SECTOR - 64) // 32)
    assert "raid0: RAID Level 5" in output
    assert "raid0: Components: /dev/sd1e /dev/sd2e /dev/sd3e" in output
    assert f"raid0: Total Sectors: {sectors} ({sectors * SECTOR // MB} MB)" in output
    status = machine.run("parvane status raid0")
    assert status.count(f"optimal ({sectors // 2} blocks of 512 bytes)") == 3
    threads = kernel_threads(machine)
    assert re.search(r"\braidio0\b", threads) and re.search(r"\braid0\b", threads), threads
    machine.run("parvane labels raid0 1234")
    machine.run("parvane shutdown raid0")

    # Level 0 has no parity: the rewrite marks it clean at once, and the last close writes clean labels.
    machine.run("parvane configure raid1 /r0.conf force")
    machine.run("parvane labels raid1 99")
    machine.run("parvane parity raid1 rewrite")
    assert "parity is clean" in machine.run("parvane parity raid1")
    machine.halt()

    for column, disk in enumerate(disks):
        label = layout.decode_label(disk.path.read_bytes())
        partition = size // SECTOR
        assert (label["version"], label["serial"], label["column"], label["columns"]) == (2, 99, column, 3)
        assert (label["level"], label["sect_per_su"], label["su_per_pu"], label["su_per_ru"]) == ("0", 32, 1, 1)
        assert (label["block_size"], label["num_blocks"], label["partition_size"]) == (512, sectors // 2, partition)
        assert label["clean"] == 1 and label["last_unit"] == 1


def test_labels_of_a_level_5_array(lab):
    size = 4 * MB
    disks = component_disks(lab, 3, size)
    machine = lab.boot(lab.root_disk({"/r5.conf": config_text("5", devices(3), 32)}), *disks)
    machine.run("parvane configure raid0 /r5.conf force")
    machine.run("parvane labels raid0 1234")
    machine.halt()
    for column, disk in enumerate(disks):
        label = layout.decode_label(disk.path.read_bytes())
        assert (label["version"], label["serial"], label["column"], label["columns"], label["level"]) == (
            2, 1234, column, 3, "5")
        assert (label["sect_per_su"], label["su_per_pu"], label["su_per_ru"], label["last_unit"]) == (32, 1, 1, 0)
        assert (label["num_blocks"], label["partition_size"]) == (size // SECTOR - 64, size // SECTOR)
        assert (label["pm_flags"], label["pm_tick_ms"], label["pm_cooldown"], label["pm_regions"]) == (3, 40000, 8, 1)
        assert label["clean"] == 0  # until its parity is rewritten


def run_load(lab, level, n, su, size=4 * MB, rounds=60, seed=1, fail=None, sectors=None, processes=4):
    """Lays out a zeroed array, runs the load on it, and returns the component images and the expected bytes.

    `fail` is (disk, after seconds) to make one component fail while the load runs; `sectors` keeps the load
    to the start of the array.
    """
    disks = component_disks(lab, n, size)
    put_components(disks, layout.lay_out(b"", level, n, su, size // SECTOR, serial=5))
    machine = lab.boot(lab.root_disk({"/r.conf": config_text(level, devices(n), su)}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    total = layout.array_sectors(level, n, su, component_sectors(size, su))
    sectors = sectors or total
    command = f"/tests/raid/load raid0 {sectors} {seed} {rounds} {processes}"
    if fail:
        machine.start(command)
        machine.run_for(fail[1])
        machine.fail_disk("write", disk=fail[0])
        output = machine.finish(600, status=None)
    else:
        output = machine.run(command, 600, status=None)
    status = machine.status
    machine.halt()
    images = [bytearray(disk.path.read_bytes()) for disk in disks]
    expected = replay_load(bytes(total * SECTOR), sectors, seed, rounds, processes)
    return output, status, images, expected


@pytest.mark.parametrize("level, n, su", [
    ("0", 2, 8), ("0", 5, 64), ("1", 2, 32), ("1", 4, 8), ("4", 3, 64), ("5", 3, 8), ("5", 4, 32), ("5", 5, 64),
])
def test_data_lies_where_the_level_puts_it(lab, level, n, su):
    output, status, images, expected = run_load(lab, level, n, su)
    assert status == 0, output
    columns = layout.by_column(images)
    sectors = component_sectors(4 * MB, su)
    assert layout.assemble(columns, level, n, su, sectors) == expected
    assert layout.bad_stripes(columns, level, n, su, sectors) == []


def test_eight_writers_in_one_stripe_leave_its_parity_right(lab):
    level, n, su = "5", 4, 8
    output, status, images, expected = run_load(lab, level, n, su, rounds=40, sectors=3 * su, processes=8)
    assert status == 0, output
    columns = layout.by_column(images)
    sectors = component_sectors(4 * MB, su)
    assert layout.assemble(columns, level, n, su, sectors) == expected
    assert layout.bad_stripes(columns, level, n, su, sectors) == []


def test_an_array_of_25_columns_writes_most_of_a_stripe_and_reads_one_degraded(lab):
    # Five partitions on each of five disks make 25 columns. Writing 21 of a stripe's 24 data units ends in
    # a terminator waiting on 22 writes; with a column failed, reading a whole stripe XORs 24 units.
    n, su, disk_count, per_disk = 25, 4, 5, 5
    partition = layout.DATA_START + 16 * su
    letters = "abdef"
    prototype = "".join(f"{letter}: {partition} {64 + i * partition} raid\n" for i, letter in enumerate(letters))
    disks = [lab.blank_disk(MB) for _ in range(disk_count)]
    columns = [f"/dev/sd{1 + d}{letter}" for d in range(disk_count) for letter in letters[:per_disk]]
    unit = su * SECTOR
    stripe = (n - 1) * unit
    first, second = (bytes(range(7, 250)) * 300)[:21 * unit], (bytes(range(3, 241)) * 300)[:stripe]
    files = {"/proto": prototype, "/r.conf": config_text("5", columns, su), "/first": first, "/second": second}
    root = lab.root_disk(files)
    machine = lab.boot(root, *disks)
    for d in range(disk_count):
        machine.run(f"disklabel -R sd{1 + d} /proto")
    output = machine.run("parvane configure raid0 /r.conf force")
    assert "raid0: RAID Level 5" in output and f"raid0: Components: {' '.join(columns)}" in output, output
    machine.run("parvane labels raid0 25")
    machine.run(f"dd if=/first of=/dev/rraid0c bs={len(first)} count=1")
    failed = 5
    machine.run(f"parvane fail raid0 {failed}")
    assert f"{columns[failed]}: failed" in machine.run("parvane status raid0")
    machine.run(f"dd if=/second of=/dev/rraid0c bs={stripe} seek=1 count=1")
    machine.run(f"dd if=/dev/rraid0c of=/back bs={stripe} count=2 && parvane shutdown raid0")
    machine.halt()
    expected = first + bytes(stripe - len(first)) + second
    assert root.read("/back") == expected

    images = []
    for disk in disks:
        data = disk.path.read_bytes()
        images += [data[(64 + i * partition) * SECTOR:(64 + (i + 1) * partition) * SECTOR] for i in range(per_disk)]
    by_column = layout.by_column(images)
    assert sorted(by_column) == list(range(n))
    sectors = component_sectors(partition * SECTOR, su)
    whole = layout.assemble(by_column, "5", n, su, sectors, lost=failed)
    assert whole[:len(expected)] == expected and whole[len(expected):] == bytes(len(whole) - len(expected))
    # The failed column missed the second stripe's write: the reads above came from parity.
    assert layout.assemble(by_column, "5", n, su, sectors)[:len(expected)] != expected
    assert layout.bad_stripes(by_column, "5", n, su, sectors) == [1]


def test_a_failing_component_leaves_the_array_degraded_and_the_data_whole(lab):
    level, n, su = "5", 4, 32
    output, status, images, expected = run_load(lab, level, n, su, rounds=150, fail=(2, 3))
    assert status == 0, output
    assert "raid0: IO Error (5). Marking /dev/sd2e as failed." in output
    columns = layout.by_column(images)
    sectors = component_sectors(4 * MB, su)
    assert layout.assemble(columns, level, n, su, sectors, lost=1) == expected


def test_a_failure_on_level_0_is_reported_to_the_writer(lab):
    output, status, _, _ = run_load(lab, "0", 3, 32, rounds=150, fail=(2, 3))
    assert status == 1
    assert re.search(r"write of \d+ at \d+: Input/output error", output), output


# Autoconfiguration

def autoconfig_disks(lab, level, n, su=32, size=4 * MB, big_endian=False, **label_values):
    disks = component_disks(lab, n, size)
    images = layout.lay_out(b"", level, n, su, size // SECTOR, serial=11, big_endian=big_endian,
                            autoconfigure=1, **label_values)
    put_components(disks, images)
    return disks


def boot_log(lab, *disks):
    machine = lab.boot(lab.root_disk(), *disks)
    return machine, machine.run("dmesg")


def test_a_set_comes_back_with_its_disks_in_any_order(lab):
    disks = autoconfig_disks(lab, "5", 3)
    machine, log = boot_log(lab, disks[2], disks[0], disks[1])
    assert "raid0: RAID Level 5" in log
    assert "raid0: Components: /dev/sd2e /dev/sd3e /dev/sd1e" in log
    assert "optimal" in machine.run("parvane status raid0")
    machine.halt()


def test_a_set_made_by_hand_returns_at_boot_as_the_unit_it_is_told(lab):
    disks = component_disks(lab, 3)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(3), 32)}), *disks)
    machine.run("parvane configure raid0 /r.conf force && parvane labels raid0 41")
    machine.run("parvane autoconfig raid0 yes && parvane lastunit raid0 3 && parvane shutdown raid0")
    machine.halt()
    machine, log = boot_log(lab, disks[1], disks[2], disks[0])
    assert "raid3: RAID Level 5" in log and "raid3: Components: /dev/sd3e /dev/sd1e /dev/sd2e" in log, log
    assert machine.run("parvane status raid3").count("optimal") >= 3
    machine.halt()


def test_the_last_unit_chooses_the_unit_and_a_taken_one_the_next(lab):
    first = autoconfig_disks(lab, "1", 2, last_unit=3)
    second = autoconfig_disks(lab, "0", 2, last_unit=3)
    machine, log = boot_log(lab, *first, *second)
    assert "raid3: RAID Level" in log and "raid4: RAID Level" in log
    machine.halt()


def test_labels_of_the_other_byte_order_are_read_and_kept(lab):
    disks = autoconfig_disks(lab, "5", 3, big_endian=True)
    machine, log = boot_log(lab, *disks)
    assert "raid0: Using swapped-endian component labels." in log
    assert "label: version 2 serial 11" in machine.run("parvane status raid0")
    machine.run("parvane autoconfig raid0 yes")
    machine.halt()
    for disk in disks:
        label = layout.decode_label(disk.path.read_bytes())
        assert label["big_endian"] and label["version"] == 2 and label["serial"] == 11
        assert label["mod_count"] > 1


@pytest.mark.parametrize("missing, configured", [((0, 1), False), ((1, 2), True)])
def test_a_mirror_needs_one_side_of_each_pair(lab, missing, configured):
    disks = autoconfig_disks(lab, "1", 4)
    present = [disk for column, disk in enumerate(disks) if column not in missing]
    machine, log = boot_log(lab, *present)
    assert ("raid0: RAID Level 1" in log) == configured
    if configured:
        assert "[**FAILED**]" in log
    machine.halt()


def test_a_mirror_of_two_striped_units_is_found_once_they_are_configured(lab):
    # Each level-0 unit's contents carry a disk label with a RAID partition, which holds one half of a mirror:
    # the first search finds the two striped sets, the second the mirror on their partitions.
    su, size = 32, 4 * MB
    unit_sectors = layout.array_sectors("0", 2, su, component_sectors(size, su))
    halves = layout.lay_out(b"", "1", 2, su, unit_sectors, serial=23, autoconfigure=1, last_unit=2)
    disks = []
    for number, half in enumerate(halves):
        inner = lab.blank_disk(unit_sectors * SECTOR)
        tool(BUILD / "mkimage", inner, "--raid-component", unit_sectors * SECTOR)
        contents = bytearray(inner.path.read_bytes())
        contents[SECTOR:] = half[SECTOR:]
        pair = component_disks(lab, 2, size)
        put_components(pair, layout.lay_out(bytes(contents), "0", 2, su, size // SECTOR, serial=21 + number,
                                            autoconfigure=1, last_unit=number))
        disks += pair
    pattern = (bytes(range(251)) * 262)[:64 * 1024]
    machine = lab.boot(lab.root_disk({"/pattern": pattern}), *disks)
    log = machine.run("dmesg")
    assert "raid0: RAID Level 0" in log and "raid1: RAID Level 0" in log, log
    assert "raid2: RAID Level 1" in log and "raid2: Components: /dev/raid0e /dev/raid1e" in log, log
    machine.run("dd if=/pattern of=/dev/rraid2c bs=64k count=1")
    machine.halt()

    images = [bytearray(disk.path.read_bytes()) for disk in disks]
    mirror_halves = []
    for first in (0, 2):
        columns = layout.by_column(images[first:first + 2])
        mirror_halves.append(bytearray(layout.assemble(columns, "0", 2, su, component_sectors(size, su))))
    columns = layout.by_column(mirror_halves)
    flat = layout.assemble(columns, "1", 2, su, component_sectors(unit_sectors * SECTOR, su))
    assert flat[:len(pattern)] == pattern
    assert layout.bad_stripes(columns, "1", 2, su, component_sectors(unit_sectors * SECTOR, su)) == []


def test_a_set_on_wedges_is_found_by_a_rescan(lab):
    # Disks without a RAID partition, whose components lie in wedges that are added once the system runs.
    su, size, first, wedge_sectors = 32, 4 * MB, 2048, 4096
    halves = layout.lay_out(b"", "1", 2, su, wedge_sectors, serial=31, autoconfigure=1, last_unit=1)
    disks = []
    for half in halves:
        disk = lab.blank_disk(size)
        data = bytearray(disk.path.read_bytes())
        data[first * SECTOR:(first + wedge_sectors) * SECTOR] = half
        disk.path.write_bytes(data)
        disks.append(disk)
    pattern = (bytes(range(241)) * 137)[:32 * 1024]
    machine = lab.boot(lab.root_disk({"/pattern": pattern}), *disks)
    output = machine.run(f"/tests/raid/wedges {first} {wedge_sectors} sd1 sd2")
    wedges = dict(re.findall(r"^(sd\d): (dk\d+)$", output, re.M))
    assert "rescanned" in output and len(wedges) == 2, output
    log = machine.run("dmesg")
    assert f"raid1: Components: /dev/{wedges['sd1']} /dev/{wedges['sd2']}" in log, log
    assert machine.run("parvane status raid1").count("optimal") >= 2
    machine.run("dd if=/pattern of=/dev/rraid1c bs=32k count=1 && parvane shutdown raid1")
    machine.halt()

    images = [disk.path.read_bytes()[first * SECTOR:(first + wedge_sectors) * SECTOR] for disk in disks]
    columns = layout.by_column([bytearray(image) for image in images])
    sectors_each = component_sectors(wedge_sectors * SECTOR, su)
    assert layout.assemble(columns, "1", 2, su, sectors_each)[:len(pattern)] == pattern
    assert layout.bad_stripes(columns, "1", 2, su, sectors_each) == []


def test_a_component_with_an_older_counter_comes_up_failed(lab):
    disks = autoconfig_disks(lab, "5", 3)
    data = bytearray(disks[1].path.read_bytes())
    label = layout.decode_label(data)
    label["mod_count"] = 0
    layout.write_label(data, label)
    disks[1].path.write_bytes(data)
    machine, log = boot_log(lab, *disks)
    assert "raid0: Components: /dev/sd1e /dev/sd2e[**FAILED**] /dev/sd3e" in log
    machine.halt()


@pytest.mark.parametrize("field, value", [
    ("columns", 1000), ("column", 999), ("last_unit", -1), ("clean", 2), ("num_blocks_hi", 1),
])
def test_hostile_labels_are_ignored_at_boot(lab, field, value):
    """A high half of the size on a small disk is only a warning: the half is cleared and the set comes up."""
    disks = autoconfig_disks(lab, "5", 3)
    for disk in disks:
        data = bytearray(disk.path.read_bytes())
        label = layout.decode_label(data)
        label.pop("num_blocks")
        label[field] = value
        layout.write_label(data, label)
        disk.path.write_bytes(data)
    machine, log = boot_log(lab, *disks)
    if field == "num_blocks_hi":
        assert "WARNING: total sectors < 32 bits, yet numBlocksHi set" in log
        assert "raid0: RAID Level 5" in log
    else:
        assert "raid0: RAID Level" not in log
    machine.run("true")
    machine.halt()


def test_control_requests(lab):
    conf = config_text("5", devices(3), 32).replace("queue fifo 100", "queue foo 10")
    conf += "debug lockTableSize 100\ndebug scanDebug -12x\ndebug pssDebug 0x1f\ndebug memDebug 0xG\ndebug noSuchSwitch 1\n"
    machine = lab.boot(lab.root_disk({"/odd.conf": conf}), *component_disks(lab, 3))
    output = machine.guest("raid/control")
    assert "raid0: Invalid sectorsPerStripeUnit: 0" in output
    assert "Unknown parity configuration '3'" in output
    assert "raid0: Device already configured!" in output
    assert "Ignoring missing component at column 2" in output
    threads = kernel_threads(machine)  # the refused configurations and the shut-down arrays left none
    assert "pgdaemon" in threads and not re.search(r"\braid(io)?\d\b|\braid_", threads), threads
    # An unknown discipline and a lock table that is no power of two are replaced, not refused.
    machine.run("parvane configure raid0 /odd.conf force")
    output = machine.run("dmesg")
    assert 'Unknown queue type "foo".  Using fifo' in output
    assert "[WARNING:  lock table size must be a power of two.  Setting to 256.]" in output
    # Numbers end at the first character that is no digit.
    for name, value in (("scanDebug", -12), ("pssDebug", 31), ("memDebug", 0)):
        assert f"[Set debug variable {name} to {value}]" in output
    assert 'Unknown debug string "noSuchSwitch"' in output
    # Nothing is on a spare, so nothing is copied back.
    machine.run("parvane copyback raid0", status=None)
    assert "raid0: no disks need copyback" in machine.run("dmesg")
    # A column too large for its field is refused, not cut to column 1.
    refused = re.sub(rf"(?m)^{KERNEL_LINE}\n", "", machine.run("parvane fail raid0 4294967297", status=1))
    assert refused == "parvane: 4294967297: Result out of range\n"
    status = machine.run("parvane status raid0 && parvane shutdown raid0")
    assert "optimal" in status and "failed" not in status, status
    machine.halt()


def test_a_file_system_on_a_level_5_array(lab):
    from machine import Disk, pattern

    size, su, n = 4 * MB, 32, 4
    volume = lab.disk({}, "--swap", 0, "--no-dev", size=8)
    disks = component_disks(lab, n, size)
    put_components(disks, layout.lay_out(volume.path.read_bytes(), "5", n, su, size // SECTOR, serial=3))
    files = {f"/tree/d{i % 2}/f{i:03}": pattern(100 + 37 * i, i) for i in range(200)}
    files["/big"] = pattern(MB, 7)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(n), su), **files}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    machine.run("mount /dev/raid0a /mnt && mkdir /mnt/d0 /mnt/d1")
    machine.run("cp /tree/d0/* /mnt/d0 && cp /tree/d1/* /mnt/d1 && cp /big /mnt/big")
    machine.run("rm /mnt/d0/f0[0-4]* /mnt/d1/f1[0-4]*")
    machine.run("umount /mnt")
    machine.halt()

    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    sectors = component_sectors(size, su)
    assert layout.bad_stripes(columns, "5", n, su, sectors) == []
    image = Disk(lab.folder / "assembled.img")
    image.path.write_bytes(layout.assemble(columns, "5", n, su, sectors)[:8 * MB])
    assert image.check() == ""
    assert image.read("/big") == pattern(MB, 7)
    listed = image.files()
    for name, content in files.items():
        if not name.startswith("/tree/"):
            continue
        inside = "/" + name.split("/", 2)[2]
        number = int(inside[-3:])
        if (inside.startswith("/d0/") and number < 50) or (inside.startswith("/d1/") and 100 <= number < 150):
            assert inside not in listed
        else:
            assert image.read(inside) == content


def test_newfs_refuses_a_component_in_use(lab):
    size = 4 * MB
    disks = component_disks(lab, 2, size)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("1", devices(2), 32)}), *disks)
    machine.run("parvane configure raid0 /r.conf force && parvane labels raid0 7")
    # The component, and the whole disk around it.
    for device, held in (("sd1e", "/dev/sd1e"), ("sd2c", "/dev/sd2e")):
        said = machine.run(f"newfs {device} 2>&1", status=1)
        assert said.startswith(f"newfs: /dev/r{device} is in use: {held} is held open"), said
    assert "groups of" in machine.run("newfs -N sd1e")
    # Let go of, it is free again.
    machine.run("parvane shutdown raid0")
    assert "groups of" in machine.run("newfs sd1e")
    machine.halt()


# Reconstruction and copy-back

def spared_array(lab, n=3, su=32, size=4 * MB, level="5"):
    disks = component_disks(lab, n + 1, size)
    put_components(disks[:n], layout.lay_out(b"", level, n, su, size // SECTOR, serial=5))
    conf = config_text(level, devices(n), su, spares=[f"/dev/sd{n + 1}e"])
    machine = lab.boot(lab.root_disk({"/r.conf": conf, "/plain.conf": config_text(level, devices(n), su)}), *disks)
    machine.root = machine.disks[0]
    return machine, disks


def wait_for(machine, command, text, tries=60):
    for _ in range(tries):
        output = machine.run(command, status=None)
        if text in output:
            return output
        machine.run("sleep 1")
    raise AssertionError(f"{command!r} never printed {text!r}")


def test_a_failed_column_is_rebuilt_onto_a_spare_under_load(lab):
    n, su, size, rounds = 3, 32, 4 * MB, 150
    machine, disks = spared_array(lab, n, su, size)
    machine.run("parvane configure raid0 /r.conf && parvane totals raid0 keep 1")
    sectors = layout.array_sectors("5", n, su, component_sectors(size, su))
    watch = "; ".join(["parvane progress raid0; sleep 0.5"] * 16)
    output = machine.run(f"/tests/raid/load raid0 {sectors} 1 {rounds} & parvane fail raid0 1 rebuild; {watch}; wait",
                         600)
    assert "load: 0 of 4 processes failed" in output
    log = wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 1 completed")
    assert "RECON: initiating reconstruction on col 1 -> spare at col 3" in log
    # From the moment the rebuild starts its progress only rises.
    seen = [int(done) * 100 // int(total) for done, total in re.findall(r"^reconstruction: (\d+) of (\d+)", output, re.M)]
    rising = seen[next((i for i, p in enumerate(seen) if p < 100), len(seen)):]
    assert len(rising) > 2 and rising == sorted(rising), seen
    # The clock runs while the rebuild's thread does: half-second sleeps end more than once before it is done.
    assert len({p for p in rising if 0 < p < 100}) >= 2, seen
    assert re.search(r"raid0: Recon time was \d+\.\d{6} seconds, accumulated XOR time was [1-9]\d* us", log), log
    check_totals(machine.run("parvane totals raid0"), transfers_at_least=1, rebuilt=True)
    assert "reconstruction: 100 of 100" in machine.run("parvane progress raid0")
    assert "used_spare" in machine.run("parvane status raid0")
    # A further failure is served from the rebuilt column on the spare.
    machine.run("parvane fail raid0 0")
    wait_for(machine, "parvane status raid0", "/dev/sd1e: failed")
    machine.run("cat /dev/rraid0c > /whole && parvane shutdown raid0")
    machine.halt()

    expected = replay_load(bytes(sectors * SECTOR), sectors, 1, rounds)
    assert machine.root.read("/whole") == expected
    images = [bytearray(disk.path.read_bytes()) for disk in disks]
    columns = layout.by_column(images)
    assert columns[1] is images[3]  # the spare now stands for column 1
    sectors_each = component_sectors(size, su)
    assert layout.assemble(columns, "5", n, su, sectors_each, lost=0) == expected
    assert layout.bad_stripes(columns, "5", n, su, sectors_each) == []


@pytest.mark.parametrize("level, n, column", [("4", 3, 2), ("1", 2, 0)])
def test_the_parity_column_of_level_4_and_a_mirror_are_rebuilt_under_load(lab, level, n, column):
    su, size, rounds = 32, 4 * MB, 40
    machine, disks = spared_array(lab, n, su, size, level)
    machine.run("parvane configure raid0 /r.conf")
    sectors = layout.array_sectors(level, n, su, component_sectors(size, su))
    output = machine.run(f"/tests/raid/load raid0 {sectors} 5 {rounds} & parvane fail raid0 {column} rebuild; wait",
                         600)
    assert "load: 0 of 4 processes failed" in output
    wait_for(machine, "dmesg", f"raid0: Reconstruction of disk at col {column} completed")
    machine.run("cat /dev/rraid0c > /whole && parvane shutdown raid0")
    machine.halt()

    expected = replay_load(bytes(sectors * SECTOR), sectors, 5, rounds)
    assert machine.root.read("/whole") == expected
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    assert columns[column] is not None and layout.decode_label(columns[column])["column"] == column
    sectors_each = component_sectors(size, su)
    assert layout.bad_stripes(columns, level, n, su, sectors_each) == []
    assert layout.assemble(columns, level, n, su, sectors_each) == expected


def test_a_mirror_rebuild_hands_each_unit_read_straight_to_the_spare(lab):
    # With the rebuild's debugging on, each unit read from the surviving copy is announced with its first bytes.
    su, units = 8, 8
    size = (layout.DATA_START + units * su) * SECTOR
    pattern = bytes((i * 7 + i // 251) & 0xFF for i in range(units * su * SECTOR))
    disks = component_disks(lab, 3, size)
    put_components(disks[:2], layout.lay_out(pattern, "1", 2, su, size // SECTOR, serial=5))
    conf = config_text("1", devices(2), su, spares=["/dev/sd3e"]) + "debug reconDebug 1\n"
    machine = lab.boot(lab.root_disk({"/r.conf": conf}), *disks)
    # The rebuild's messages come while the shell sleeps, not while the next command is typed.
    machine.run("parvane configure raid0 /r.conf && parvane fail raid0 1 rebuild && sleep 2")
    log = wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 1 completed")
    submitted = re.findall(r"RAID1 reconbuffer submit psid (\d+) buf [0-9a-f]+$", log, re.M)
    assert sorted(map(int, submitted)) == list(range(units)), log
    for psid, first in re.findall(r"RAID1 psid (\d+)   ((?:[0-9a-f]{2} ){4}[0-9a-f]{2})$", log, re.M):
        at = int(psid) * su * SECTOR
        assert bytes.fromhex(first.replace(" ", "")) == pattern[at:at + 5], psid
    machine.run("parvane shutdown raid0")
    machine.halt()
    images = [bytearray(disk.path.read_bytes()) for disk in disks]
    columns = layout.by_column(images)
    assert columns[1] is images[2]  # the spare now stands for column 1
    sectors = component_sectors(size, su)
    assert layout.assemble(columns, "1", 2, su, sectors, lost=0) == pattern
    assert layout.bad_stripes(columns, "1", 2, su, sectors) == []


def test_writes_into_the_stripes_being_rebuilt_stay_right(lab):
    # The load stays in the first round's stripes, so its writes meet the heads there: a write to a stripe not
    # yet begun holds its rebuild back, and one to a stripe being read waits for it.
    n, su, size, rounds = 3, 32, 4 * MB, 300
    machine, disks = spared_array(lab, n, su, size)
    machine.run("parvane configure raid0 /r.conf")
    sectors = layout.array_sectors("5", n, su, component_sectors(size, su))
    hot = (n - 1) * su * 32
    output = machine.run(f"/tests/raid/load raid0 {hot} 3 {rounds} & sleep 1; parvane fail raid0 1 rebuild; wait", 600)
    assert "load: 0 of 4 processes failed" in output
    wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 1 completed")
    machine.run("cat /dev/rraid0c > /whole && parvane shutdown raid0")
    machine.halt()

    expected = replay_load(bytes(hot * SECTOR), hot, 3, rounds) + bytes((sectors - hot) * SECTOR)
    assert machine.root.read("/whole") == expected
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    sectors_each = component_sectors(size, su)
    assert layout.bad_stripes(columns, "5", n, su, sectors_each) == []
    assert layout.assemble(columns, "5", n, su, sectors_each, lost=0) == expected


def test_a_write_to_a_stripe_half_read_by_the_rebuild_forces_the_rest(lab):
    # Readers keep the third disk's queue full of ordinary requests, so its rebuild reads wait there while
    # the first disk reads on until both floating buffers hold its units. A write to one of those stripes
    # makes the third disk read its unit at once, and, no floating buffer being free, keep it in its own.
    n, su, size = 3, 32, 4 * MB
    disks = component_disks(lab, n + 1, size)
    put_components(disks[:n], layout.lay_out(b"", "5", n, su, size // SECTOR, serial=5))
    conf = config_text("5", devices(n), su, spares=[f"/dev/sd{n + 1}e"])
    conf += "debug reconDebug 1\ndebug forceNumFloatingReconBufs 2\n"
    stripe = (n - 1) * su * SECTOR
    pattern = bytes(range(251)) * (2 * stripe // 251 + 1)
    machine = lab.boot(lab.root_disk({"/r.conf": conf, "/pattern": pattern[:2 * stripe]}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    sectors = layout.array_sectors("5", n, su, component_sectors(size, su))
    far_unit_on_column_2 = 500
    assert layout.place_data("5", n, su, far_unit_on_column_2 * su)[0] == 2
    output = machine.run(f"/tests/raid/reread /dev/rraid0c {far_unit_on_column_2 * su} {su} 300 3 & sleep 1; "
                         "parvane fail raid0 1 rebuild; sleep 1; "
                         f"dd if=/pattern of=/dev/rraid0c bs={stripe} seek=1 count=2; wait", 600)
    assert "reread: 0 of 3 processes failed" in output
    log = wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 1 completed")
    assert "raid0: forced read from col 2 kept as a floating buffer" in log, log
    assert "RECON: all reads completed" in log
    machine.run("cat /dev/rraid0c > /whole && parvane shutdown raid0")
    root = machine.disks[0]
    machine.halt()

    expected = bytes(stripe) + pattern[:2 * stripe] + bytes(sectors * SECTOR - 3 * stripe)
    assert root.read("/whole") == expected
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    sectors_each = component_sectors(size, su)
    assert layout.bad_stripes(columns, "5", n, su, sectors_each) == []
    assert layout.assemble(columns, "5", n, su, sectors_each, lost=0) == expected


def test_a_rebuild_short_of_buffers_with_its_disks_in_step_is_still_right(lab):
    # One floating buffer makes the disks wait for each other's writes; a head separation of 0 keeps every
    # disk at the slowest one's stripe.
    n, su, size, rounds = 4, 32, 4 * MB, 60
    disks = component_disks(lab, n + 1, size)
    put_components(disks[:n], layout.lay_out(b"", "5", n, su, size // SECTOR, serial=5))
    conf = config_text("5", devices(n), su, spares=[f"/dev/sd{n + 1}e"])
    conf += "debug forceNumFloatingReconBufs 1\ndebug forceHeadSepLimit 0\n"
    machine = lab.boot(lab.root_disk({"/r.conf": conf}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    sectors = layout.array_sectors("5", n, su, component_sectors(size, su))
    output = machine.run(f"/tests/raid/load raid0 {sectors} 2 {rounds} & parvane fail raid0 2 rebuild; wait", 600)
    assert "load: 0 of 4 processes failed" in output
    wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 2 completed")
    machine.run("parvane shutdown raid0")
    machine.halt()

    expected = replay_load(bytes(sectors * SECTOR), sectors, 2, rounds)
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    sectors_each = component_sectors(size, su)
    assert layout.bad_stripes(columns, "5", n, su, sectors_each) == []
    assert layout.assemble(columns, "5", n, su, sectors_each) == expected


def test_without_a_spare_nothing_is_rebuilt(lab):
    machine, _ = spared_array(lab)
    machine.run("parvane configure raid0 /plain.conf")
    machine.run("parvane fail raid0 1 rebuild")
    wait_for(machine, "dmesg", "Unable to reconstruct disk at col 1 because no spares are available")
    assert "failed" in machine.run("parvane status raid0")
    machine.halt()


def test_a_column_rebuilt_in_place_is_optimal_again(lab):
    machine, disks = spared_array(lab)
    machine.run("parvane configure raid0 /plain.conf")
    # The disk fails a write and is marked failed; once replaced (healed) it is rebuilt where it is.
    machine.fail_disk("write", disk=2)
    machine.run("dd if=/dev/zero of=/dev/rraid0c bs=64k count=4")
    assert "raid0: IO Error (5). Marking /dev/sd2e as failed." in machine.log
    wait_for(machine, "parvane status raid0", "/dev/sd2e: failed")
    machine.heal_disk(disk=2)
    machine.run("parvane rebuild raid0 1")
    wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 1 completed")
    status = machine.run("parvane status raid0")
    assert "failed" not in status and status.count(": optimal") == 3
    machine.halt()
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks[:3]])
    assert layout.bad_stripes(columns, "5", 3, 32, component_sectors(4 * MB, 32)) == []


@pytest.mark.parametrize("write_fails", [False, True])
def test_copy_back_returns_the_column_to_its_disk_or_leaves_it_on_the_spare(lab, write_fails):
    n, su, size, rounds = 3, 32, 4 * MB, 80
    machine, disks = spared_array(lab, n, su, size)
    machine.run("parvane configure raid0 /r.conf")
    sectors = layout.array_sectors("5", n, su, component_sectors(size, su))
    machine.run("parvane fail raid0 1 rebuild")
    wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 1 completed")
    machine.guest("raid/load", "raid0", sectors, 2, rounds)
    if write_fails:
        machine.fail_disk("write", disk=2)
    machine.run("parvane copyback raid0")
    if write_fails:
        wait_for(machine, "dmesg", "raid0: Copyback failure.  Status: 1")
        assert "used_spare" in machine.run("parvane status raid0")
        machine.heal_disk(disk=2)
        machine.run("parvane autoconfig raid0 yes")
    else:
        status = wait_for(machine, "parvane status raid0", "/dev/sd4e: spare")
        assert status.count(": optimal") == 3 and "/dev/sd4e: spare" in status
    machine.run("parvane shutdown raid0")
    root = machine.root
    machine.halt()

    expected = replay_load(bytes(sectors * SECTOR), sectors, 2, rounds)
    if write_fails:
        # At the next boot the column still comes from the spare, not from the half-copied disk.
        machine = lab.boot(root, *disks)
        status = machine.run("parvane status raid0")
        assert re.search(r"/dev/sd4e: optimal .*\n  label: .* column 1/3 ", status), status
        machine.run("cat /dev/rraid0c > /whole && parvane shutdown raid0")
        machine.halt()
        assert root.read("/whole") == expected
    images = [bytearray(disk.path.read_bytes()) for disk in disks]
    columns = layout.by_column(images)
    assert columns[1] is images[3 if write_fails else 1]
    assert layout.assemble(columns, "5", n, su, component_sectors(size, su)) == expected


# Parity rewrite

def check_totals(text, transfers_at_least, rebuilt=False):
    """Reads `parvane totals`, checks that every access is counted once in both histograms, and returns
    the count of accesses."""
    first = re.search(r"accesses (\d+) total time (\d+) us disk wait (\d+) us transfers (\d+)", text)
    assert first, text
    count, total, wait, transfers = map(int, first.groups())
    assert transfers >= transfers_at_least and total > 0, text
    for name in ("total time", "disk wait"):
        line = re.search(rf"^{name} \(ms\):(.*)$", text, re.M).group(1)
        assert sum(int(bucket.split(":")[1]) for bucket in line.split()) == count, text
    rebuild = re.search(r"rebuild records (\d+) transfers (\d+)", text)
    assert (int(rebuild.group(1)) > 0 and int(rebuild.group(2)) > 0) == rebuilt, text
    return count


@pytest.mark.parametrize("level, n", [("5", 3), ("1", 2)])
def test_a_fresh_array_gets_right_parity_and_closes_clean(lab, level, n):
    size, su = 4 * MB, 32
    disks = component_disks(lab, n, size)
    for number, disk in enumerate(disks):  # something to be wrong about
        data = bytearray(disk.path.read_bytes())
        data[64 * SECTOR:] = bytes([number + 1]) * (len(data) - 64 * SECTOR)
        disk.path.write_bytes(data)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text(level, devices(n), su)}), *disks)
    machine.run("parvane configure raid0 /r.conf force && parvane labels raid0 77")
    machine.run("parvane parity raid0 rewrite")
    wait_for(machine, "parvane parity raid0", "parity is clean")
    assert "parity rewrite: 100 of 100" in machine.run("parvane progress raid0")
    machine.run("parvane totals raid0 keep 1")
    # Opening the unit reads its label too: the difference between two runs counts only the reads.
    counted = []
    for reads in (2, 14):
        machine.run(f"parvane totals raid0 reset; dd if=/dev/rraid0c of=/dev/null bs=16k count={reads}")
        counted.append(check_totals(machine.run("parvane totals raid0"), transfers_at_least=reads))
    assert counted[1] - counted[0] == 12
    machine.run("parvane shutdown raid0")
    machine.halt()
    images = [bytearray(disk.path.read_bytes()) for disk in disks]
    assert all(layout.decode_label(image)["clean"] == 1 for image in images)
    columns = layout.by_column(images)
    assert layout.bad_stripes(columns, level, n, su, component_sectors(size, su)) == []


@pytest.mark.parametrize("level, n, write_fails", [("5", 3, False), ("1", 2, False), ("5", 3, True)])
def test_a_corrupted_parity_byte_is_repaired(lab, level, n, write_fails):
    size, su = 4 * MB, 32
    disks = component_disks(lab, n, size)
    images = layout.lay_out(bytes(range(256)) * 4096, level, n, su, size // SECTOR, serial=9, clean=0)
    stripe = 5
    parity = layout.place_parity(level, n, su, stripe * layout.data_columns(level, n) * su)[0]
    images[parity][(64 + stripe * su) * SECTOR + 100] ^= 0x40
    for image in images:  # the map is off, so the whole array is checked
        label = layout.decode_label(image)
        label.update(pm_flags=5, pm_tick_ms=40000, pm_cooldown=8, pm_regions=1)
        layout.write_label(image, label)
    put_components(disks, images)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(n), su)}), *disks)
    assert "is not clean!" in machine.run("parvane configure raid0 /r.conf")
    assert "parity map disabled" in machine.run("parvane map raid0 status")
    if write_fails:
        machine.fail_disk("write", first=64 + stripe * su, count=su, times=1, disk=parity + 1)
        machine.run("parvane parity raid0 rewrite")
        log = wait_for(machine, "dmesg", "Could not correct bad parity")
        assert "Unable to correct parity in VerifyParity:  can't write the stripe" in log
        assert "parity is dirty" in machine.run("parvane parity raid0")
        machine.halt()
        return
    machine.run("parvane parity raid0 rewrite")
    wait_for(machine, "parvane parity raid0", "parity is clean")
    machine.run("parvane shutdown raid0")
    machine.halt()
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    assert layout.bad_stripes(columns, level, n, su, component_sectors(size, su)) == []
    labels = [layout.decode_label(disk.path.read_bytes()) for disk in disks]
    assert all(label["pm_flags"] == 5 for label in labels)


def test_a_rewrite_among_writers_leaves_right_parity_and_their_data(lab):
    # Every stripe's parity starts wrong, and four writers change the data while the rewrite corrects it:
    # afterwards the array holds what they wrote and every stripe's parity agrees with it.
    n, su, size, rounds = 3, 8, 4 * MB, 200
    disks = component_disks(lab, n, size)
    images = [bytearray(image) for image in layout.lay_out(b"", "5", n, su, size // SECTOR, serial=9, clean=0)]
    for stripe in range(component_sectors(size, su) // su):
        parity = layout.place_parity("5", n, su, stripe * layout.data_columns("5", n) * su)[0]
        images[parity][(64 + stripe * su) * SECTOR] ^= 0x01
    put_components(disks, images)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(n), su)}), *disks)
    machine.root = machine.disks[0]
    machine.run("parvane configure raid0 /r.conf")
    sectors = layout.array_sectors("5", n, su, component_sectors(size, su))
    output = machine.run(f"/tests/raid/load raid0 {sectors} 3 {rounds} & sleep 1; parvane parity raid0 rewrite; "
                         "parvane progress raid0; wait", 600)
    assert "load: 0 of 4 processes failed" in output
    assert re.search(r"parity rewrite: (\d+) of (\d+) \((?!0 )", output), output  # still going while they wrote
    wait_for(machine, "parvane parity raid0", "parity is clean")
    machine.run("cat /dev/rraid0c > /whole && parvane shutdown raid0")
    machine.halt()
    assert machine.root.read("/whole") == replay_load(bytes(sectors * SECTOR), sectors, 3, rounds)
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    assert layout.bad_stripes(columns, "5", n, su, component_sectors(size, su)) == []


def test_parity_map_settings(lab):
    disks = component_disks(lab, 3)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(3), 32)}), *disks)
    machine.run("parvane configure raid0 /r.conf force && parvane labels raid0 4")
    output = machine.run("parvane map raid0 params 129 0 0; parvane map raid0 params 0 9 0; "
                         "parvane map raid0 params 0 0 4097; dmesg", status=None)
    for message in ("raid0: cooldown 129 out of range", "raid0: tick time 9ms out of range",
                    "raid0: region count 4097 too large (more than 4096)"):
        assert message in output
    assert "cooldown 8 tickms 40000 regions 1" in machine.run("parvane map raid0 status")
    machine.run("parvane map raid0 disable && parvane shutdown raid0")
    machine.run("parvane configure raid0 /r.conf")
    assert "parity map disabled" in machine.run("parvane map raid0 status")
    machine.run("parvane shutdown raid0")
    machine.halt()
    assert all(layout.decode_label(disk.path.read_bytes())["pm_flags"] == 5 for disk in disks)


def test_a_write_marks_the_regions_it_crosses_until_a_cooldown_passes(lab):
    disks = component_disks(lab, 3)
    put_components(disks, layout.lay_out(b"", "5", 3, 32, 4 * MB // SECTOR, serial=6, pm_flags=3, pm_tick_ms=2000,
                                         pm_cooldown=1, pm_regions=16))
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(3), 32)}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    status = machine.run("parvane map raid0 status")
    assert "cooldown 1 tickms 2000 regions 16" in status and "dirty:\n" in status, status
    size = int(re.search(r"region size (\d+)", status).group(1))
    status = machine.run(f"dd if=/dev/zero of=/dev/rraid0c bs=512 seek={3 * size - 1} count=2 && "
                         "parvane map raid0 status")
    assert "dirty: 2 3\n" in status, status
    machine.run("sleep 5")
    status = machine.run("parvane map raid0 status")
    assert "dirty:\n" in status and not re.search(r"clearing writes 0\b", status), status
    # Zeros keep every setting.
    machine.run("parvane map raid0 params 0 0 0")
    assert "cooldown 1 tickms 2000 regions 16" in machine.run("parvane map raid0 status")
    machine.halt()
    assert all(layout.decode_parity_map(disk.path.read_bytes()) == set() for disk in disks)


def test_a_second_failure_on_level_5_reaches_the_writer(lab):
    level, n, su = "5", 3, 32
    stripe = 2 * su * SECTOR
    sectors = component_sectors(4 * MB, su)
    total = layout.array_sectors(level, n, su, sectors)
    initial = random.Random(19).randbytes(total * SECTOR)
    degraded = random.Random(20).randbytes(8 * stripe)  # written once column 0 has failed
    late = random.Random(21).randbytes(2 * stripe)      # meets the second failure
    disks = component_disks(lab, n)
    put_components(disks, layout.lay_out(initial, level, n, su, 4 * MB // SECTOR, serial=5))
    files = {"/r.conf": config_text(level, devices(n), su), "/degraded": degraded, "/late": late}
    machine = lab.boot(lab.root_disk(files), *disks)
    machine.run("parvane configure raid0 /r.conf")
    machine.fail_disk("write", disk=1)
    machine.run("dd if=/degraded of=/dev/rraid0c bs=32k seek=80 conv=notrunc")
    assert "Marking /dev/sd1e as failed." in machine.log
    machine.fail_disk("write", disk=2)
    output = machine.run("dd if=/late of=/dev/rraid0c bs=32k seek=120 conv=notrunc", status=None)
    assert machine.status != 0 and "Input/output error" in output, output
    output = machine.run("/tests/raid/load raid0 4096 3 40", 600, status=None)
    assert machine.status == 1 and "Input/output error" in output
    assert machine.log.count("Marking") == 1  # the second one is not: what it held must not be taken as lost
    machine.halt()
    # Columns 1 and 2 still hold every write that was acknowledged: column 0 comes back from their parity.
    # Only the stripes of the refused writes, and the load's first 64, may hold anything.
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    whole = layout.assemble(columns, level, n, su, sectors, lost=0)
    expected = initial[:80 * stripe] + degraded + initial[88 * stripe:]
    assert whole[64 * stripe:120 * stripe] == expected[64 * stripe:120 * stripe]
    assert whole[122 * stripe:] == expected[122 * stripe:]


def test_a_seventh_access_waits_while_six_are_in_flight(lab):
    # Both disks hold back their first command until the driver's timeout: seven readers of seven units
    # then find six accesses started on the array and the seventh waiting, and all end with the right data.
    n, su, size, readers = 2, 32, 4 * MB, 7
    disks = component_disks(lab, n, size)
    sectors = layout.array_sectors("0", n, su, component_sectors(size, su))
    flat = bytes(range(256)) * (sectors * SECTOR // 256)
    put_components(disks, layout.lay_out(flat, "0", n, su, size // SECTOR, serial=3))
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("0", devices(n), su)}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    machine.start(f"/tests/raid/openings raid0 {readers} {su} 5")
    machine.expect("ready\n", 60)
    for target in range(1, n + 1):
        machine.command("scsi-stall", target, 1)
    machine.send("\r")
    output = machine.finish(600)
    assert re.findall(r"^busy (-?\d+)$", output, re.M) == ["6", "0"], output
    assert f"openings: 0 of {readers} readers failed" in output


def test_a_read_that_keeps_failing_on_level_0_is_retried_five_times_then_fails(lab):
    level, n, su = "0", 2, 32
    disks = component_disks(lab, n)
    put_components(disks, layout.lay_out(b"", level, n, su, 4 * MB // SECTOR, serial=5))
    machine = lab.boot(lab.root_disk({"/r.conf": config_text(level, devices(n), su)}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    machine.fail_disk("read", first=64, count=su, disk=2)  # the second column's first unit
    output = machine.run("dd if=/dev/rraid0c of=/dev/null bs=32k count=1", status=None)
    assert machine.status != 0 and "Input/output error" in output, output
    assert machine.log.count("raid0: IO failed after 5 retries.") == 1
    assert "Marking" not in machine.log  # level 0 marks nothing failed: the next read may succeed
    machine.heal_disk(disk=2)
    machine.run("dd if=/dev/rraid0c of=/dev/null bs=32k count=1")
    machine.halt()


def test_a_mirror_reads_from_the_survivor(lab):
    level, n, su = "1", 2, 32
    disks = component_disks(lab, n)
    flat = bytes(range(256)) * (2 * MB // 256)
    put_components(disks, layout.lay_out(flat, level, n, su, 4 * MB // SECTOR, serial=5))
    root = lab.root_disk({"/r.conf": config_text(level, devices(n), su)})
    machine = lab.boot(root, *disks)
    machine.run("parvane configure raid0 /r.conf")
    machine.fail_disk("read", disk=1)
    machine.run("cat /dev/rraid0c > /whole")
    assert "raid0: IO Error (5). Marking /dev/sd1e as failed." in machine.log
    machine.halt()
    whole = root.read("/whole")
    assert whole[:len(flat)] == flat and not any(whole[len(flat):])


@pytest.mark.parametrize("level, n, message", [
    ("5", 3, "Unable to verify parity:  can't read the stripe"),
    ("1", 2, "Unable to verify raid1 parity: can't read stripe"),
])
def test_a_read_error_during_the_rewrite_leaves_its_region_dirty(lab, level, n, message):
    disks = component_disks(lab, n)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text(level, devices(n), 32)}), *disks)
    machine.run("parvane configure raid0 /r.conf force && parvane labels raid0 6")
    machine.fail_disk("read", first=64 + 10 * 32, count=32, times=1, disk=2)
    machine.run("parvane parity raid0 rewrite")
    log = wait_for(machine, "dmesg", "Could not verify parity")
    assert message in log
    assert "parity is dirty" in machine.run("parvane parity raid0")
    machine.halt()
    assert 0 in layout.decode_parity_map(disks[0].path.read_bytes())


@pytest.mark.parametrize("clean, dirty", [(0, True), (1, False)])
def test_a_stale_parity_map_counts_every_region_dirty_unless_parity_is_clean(lab, clean, dirty):
    disks = component_disks(lab, 3)
    images = layout.lay_out(b"", "5", 3, 32, 4 * MB // SECTOR, serial=8, clean=clean, pm_flags=3,
                            pm_tick_ms=40000, pm_cooldown=8, pm_regions=1, pm_mod_count=0)
    put_components(disks, images)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(3), 32)}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    assert ("dirty: 0" in machine.run("parvane map raid0 status")) == dirty
    machine.halt()


def test_a_parity_map_that_no_component_gives_counts_every_region_dirty(lab):
    """After a crash with the map in use, a map that no component's copy of can be read clears no region: the
    rewrite goes over all of them and mends a stripe whose parity the crash left wrong."""
    size, su, stripe = 4 * MB, 32, 5
    disks = component_disks(lab, 3, size)
    images = layout.lay_out(bytes(range(256)) * 4096, "5", 3, su, size // SECTOR, serial=9, clean=0, pm_flags=3,
                            pm_tick_ms=40000, pm_cooldown=8, pm_regions=16)
    parity = layout.place_parity("5", 3, su, stripe * layout.data_columns("5", 3) * su)[0]
    images[parity][(64 + stripe * su) * SECTOR + 100] ^= 0x40
    put_components(disks, images)
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("5", devices(3), su)}), *disks)
    for disk in range(1, 4):
        machine.fail_disk("read", first=layout.PARITY_MAP_OFFSET // SECTOR, count=2, disk=disk)
    machine.run("parvane configure raid0 /r.conf")
    for disk in range(1, 4):
        machine.heal_disk(disk=disk)
    status = machine.run("parvane map raid0 status")
    assert "dirty: " + " ".join(map(str, range(16))) + "\n" in status, status
    machine.run("parvane parity raid0 rewrite")
    wait_for(machine, "parvane parity raid0", "parity is clean")
    machine.run("parvane shutdown raid0")
    machine.halt()
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    assert layout.bad_stripes(columns, "5", 3, su, component_sectors(size, su)) == []


READS = {0x08, 0x28, 0xA8}  # READ(6), READ(10), READ(12)


def reads_since(machine, target):
    """Read commands a SCSI target received since the last call."""
    return sum(1 for command in machine.command("scsi-log", target).split() if int(command[:2], 16) in READS)


def test_a_mirror_rebuilds_a_column_from_its_pair_alone(lab):
    su = 64  # few enough units that the target's command log holds them all
    disks = component_disks(lab, 4)
    flat = bytes(range(256)) * (4 * MB // 256)
    put_components(disks, layout.lay_out(flat, "1", 4, su, 4 * MB // SECTOR, serial=5))
    machine = lab.boot(lab.root_disk({"/r.conf": config_text("1", devices(4), su)}), *disks)
    machine.run("parvane configure raid0 /r.conf")
    machine.run("parvane fail raid0 2")
    wait_for(machine, "parvane status raid0", "/dev/sd3e: failed")
    for target in (1, 2, 4):
        reads_since(machine, target)
    machine.run("parvane rebuild raid0 2")
    wait_for(machine, "dmesg", "raid0: Reconstruction of disk at col 2 completed")
    counts = {target: reads_since(machine, target) for target in (1, 2, 4)}
    # Column 3 gives every unit; the other pair sees only the disk-label reads of the commands' opens, which
    # either copy may serve.
    assert counts[4] == component_sectors(4 * MB, su) // su and counts[1] + counts[2] <= 4, counts
    machine.halt()
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks])
    assert layout.bad_stripes(columns, "1", 4, su, component_sectors(4 * MB, su)) == []
    assert layout.assemble(columns, "1", 4, su, component_sectors(4 * MB, su))[:len(flat)] == flat


def test_a_read_error_on_a_survivor_ends_the_rebuild_and_keeps_the_data(lab):
    n, su, size, rounds = 3, 32, 4 * MB, 60
    machine, disks = spared_array(lab, n, su, size)
    machine.run("parvane configure raid0 /r.conf")
    sectors = layout.array_sectors("5", n, su, component_sectors(size, su))
    machine.guest("raid/load", "raid0", sectors, 4, rounds)
    machine.fail_disk("read", first=64 + 40 * su, count=su, times=1, disk=1)
    machine.run("parvane fail raid0 1 rebuild")
    log = wait_for(machine, "dmesg", "raid0: reconstruction failed.")
    assert "raid0: Recon read failed: 5" in log
    status = machine.run("parvane status raid0")
    assert "/dev/sd2e: failed" in status and "/dev/sd4e: spare" in status
    machine.run("parvane shutdown raid0")
    machine.halt()
    expected = replay_load(bytes(sectors * SECTOR), sectors, 4, rounds)
    columns = layout.by_column([bytearray(disk.path.read_bytes()) for disk in disks[:n]])
    assert layout.assemble(columns, "5", n, su, component_sectors(size, su), lost=1) == expected
