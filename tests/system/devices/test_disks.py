"""Disks: labels and partitions, the SCSI disk driver, and the host adapters under it."""

import errno
import re

import pytest

from machine import pattern

SECTOR, MEGABYTE = 512, 1 << 20
REQUEST_SENSE, READ_6, WRITE_6, READ_10, WRITE_10, SYNCHRONIZE_CACHE = 0x03, 0x08, 0x0A, 0x28, 0x2A, 0x35
CHECK_CONDITION, BUSY, RESERVATION_CONFLICT, QUEUE_FULL = 0x02, 0x08, 0x18, 0x28
NOT_READY, MEDIUM_ERROR, HARDWARE_ERROR, UNIT_ATTENTION, DATA_PROTECT = 2, 3, 4, 6, 7
CONTENTS = pattern(MEGABYTE, 1)
FREE_RESTARTS = 64  # how often a command may be run again without using a retry
SPIN_UPS = 300 // 5  # five-second waits for a disk that says it is becoming ready


@pytest.fixture
def filled(lab):
    disk = lab.blank_disk(2 * MEGABYTE)
    with open(disk, "r+b") as image:
        image.write(CONTENTS)
    return disk


def bytes_at(disk, offset, size):
    with open(disk, "rb") as image:
        image.seek(offset)
        return image.read(size)


def transfer(machine, verb, device="rsd1c", offset=0, size=SECTOR, seed=1, error=0):
    """Returns what the console showed meanwhile."""
    return machine.run(f"/tests/device/transfer {verb} /dev/{device} {offset} {size} {seed}", 900, error)


def opcodes(machine, target=1):
    """Of the commands since the last call."""
    return [int(command[:2], 16) for command in machine.command("scsi-log", target).split()]


def test_partitions(lab, filled):
    machine = lab.boot(lab.root_disk(), filled)
    machine.guest("device/disk", "raw_and_block_nodes every_queue_strategy_reads_the_same statistics_count_the_bytes")
    machine.guest("device/disk", "write_label")
    machine.send("reboot\r")
    machine.expect("mainbus0 (root)")
    machine.await_shell()
    machine.guest("device/disk", "transfers_end_with_the_partition the_label_is_protected")
    machine.fail_disk("read", first=100, count=1, disk=1)
    assert "sd1d: error reading" in transfer(machine, "verify", "rsd1d", error=errno.EIO)
    assert bytes_at(filled, SECTOR, MEGABYTE - SECTOR) == CONTENTS[SECTOR:]
    machine.guest("device/disk", "a_partition_in_use_keeps_its_place")


def test_writes_land_where_they_should(lab):
    beyond_short_commands = 0x200000 * SECTOR
    disk = lab.blank_disk(beyond_short_commands + 8 * MEGABYTE)
    machine = lab.boot(lab.root_disk(), disk)
    for base, opcode in [(MEGABYTE, WRITE_6), (beyond_short_commands, WRITE_10)]:
        for device, offset in [("rsd1c", base), ("sd1c", base + 4 * MEGABYTE)]:
            for size in [SECTOR, 64 * 1024, MEGABYTE]:
                transfer(machine, "write", device, offset, size)
                assert bytes_at(disk, offset - 1, size + 2) == b"\0" + CONTENTS[:size] + b"\0"
                assert {WRITE_6, WRITE_10} & set(opcodes(machine)) == {opcode}
                offset += size + 8 * SECTOR


def test_failed_commands(lab, filled):
    machine = lab.boot(lab.root_disk(), filled)
    # The sense code with its qualifier.
    for times, status, key, code, error, message in [
        (1, CHECK_CONDITION, MEDIUM_ERROR, 0x0C00, errno.EIO, "medium error"),
        (1, CHECK_CONDITION, DATA_PROTECT, 0x2700, errno.EROFS, "readonly device"),
        (1, CHECK_CONDITION, UNIT_ATTENTION, 0x2900, 0, None),
        (4, BUSY, 0, 0, 0, None),
        (5, BUSY, 0, 0, errno.EBUSY, "error writing"),
        (2, QUEUE_FULL, 0, 0, 0, ""),
        (FREE_RESTARTS, CHECK_CONDITION, UNIT_ATTENTION, 0x2900, 0, None),
        (FREE_RESTARTS + 1, CHECK_CONDITION, UNIT_ATTENTION, 0x2900, errno.EIO, "giving up"),
        (FREE_RESTARTS + 1, QUEUE_FULL, 0, 0, errno.EIO, "giving up"),
        (SPIN_UPS, CHECK_CONDITION, NOT_READY, 0x0401, 0, "waiting for pack to spin up"),
        (SPIN_UPS + 1, CHECK_CONDITION, NOT_READY, 0x0401, errno.EIO, "not ready after 300 seconds"),
    ]:
        opcodes(machine)
        machine.command("scsi-fail", 1, WRITE_6, times, status, key, code >> 8, code & 0xFF)
        output = transfer(machine, "write", error=error)
        assert output == "" if message is None else message in output
        assert opcodes(machine).count(WRITE_6) == times + (error == 0)
        transfer(machine, "verify")


# The disk's target, the read and write that a short offset gets, and how the disk is attached: on the built-in
# bus of either controller, and behind USB, which sends only the 10-byte commands.
BUSES = {
    "scsi": (1, READ_6, WRITE_6, lambda disk: {"disks": [disk]}),
    "sii": (1, READ_6, WRITE_6, lambda disk: {"disks": [disk], "board": "3100"}),
    "usb": (8, READ_10, WRITE_10, lambda disk: {"options": ["--card=1:TC-USB", "--usb=r:hub", f"--usb=r.1:bbb:{disk}"]}),
}


def boot_on(lab, bus, disk):
    attached = BUSES[bus][-1](disk)
    return lab.boot(lab.root_disk(), *attached.pop("disks", []), **attached)


@pytest.mark.parametrize("bus", BUSES)
def test_a_read_that_the_disk_ends_short_is_not_taken_whole(lab, bus):
    target, read, _, _ = BUSES[bus]
    # Far enough into the file that the block's address lies past the first sector of its indirect block.
    big, piece = pattern(4 * MEGABYTE, 3), 3 * MEGABYTE
    disk = lab.disk({"/big": big, "/piece": big[piece : piece + 4096]}, "--no-dev", "--swap", 0)
    machine = boot_on(lab, bus, disk)
    machine.run("mount -o ro /dev/sd1a /mnt; ls -l /mnt > /dev/null")

    # The indirect block comes through the buffer cache: cut short, it fails, and is not kept.
    machine.command("scsi-short", target, read, 1, SECTOR)
    output = machine.run(f"dd if=/mnt/big of=/tmp/piece bs=4096 skip={piece // 4096} count=1", status=1)
    assert "Input/output error" in output and "sd1a: error reading" in output
    machine.run(f"dd if=/mnt/big of=/tmp/piece bs=4096 skip={piece // 4096} count=1; cmp /tmp/piece /mnt/piece")

    # A raw read is handed what came.
    machine.command("scsi-short", target, read, 1, SECTOR)
    assert "0+1 records in" in machine.run(f"dd if=/dev/rsd1c of=/dev/null bs={8 * SECTOR} count=1")
    machine.run("umount /mnt")


@pytest.mark.parametrize("bus", BUSES)
def test_a_write_that_the_disk_ends_short_is_not_taken_as_written(lab, bus):
    target, _, write, _ = BUSES[bus]
    disk = lab.blank_disk(MEGABYTE)
    machine = boot_on(lab, bus, disk)
    size = 8 * SECTOR

    # A block from the buffer cache is written whole or fails, even where behind USB every packet of it went
    # out and only the status tells that the last bytes were not taken.
    block = 4 * SECTOR  # what a block node writes at a time
    machine.command("scsi-short", target, write, 1, block - 12)
    assert "sd1c: error writing" in transfer(machine, "write", "sd1c", size=size, error=errno.EIO)
    transfer(machine, "write", "sd1c", size=size)
    assert bytes_at(disk, 0, size) == CONTENTS[:size]

    # A raw write is told what went, and the rest is written again.
    machine.command("scsi-short", target, write, 1, SECTOR)
    opcodes(machine, target)
    assert "1+0 records out" in machine.run(f"dd if=/dev/zero of=/dev/rsd1c bs={size} count=1")
    assert opcodes(machine, target).count(write) == 2 and bytes_at(disk, 0, size) == bytes(size)


def test_a_disk_whose_every_sense_asks_for_the_command_again(lab, filled):
    machine = lab.power_on(lab.root_disk(), filled, options=["--scsi-3"])
    machine.command("scsi-forge", 1, REQUEST_SENSE, 2, f"{UNIT_ATTENTION:02x}")
    machine.await_shell()
    assert "probe(asc0:0:1:0): giving up on command 0xa3 after 64 restarts" in machine.log
    transfer(machine, "verify")


def test_the_last_close_flushes_the_cache_until_that_works(lab, filled):
    machine = lab.boot(lab.root_disk(), filled)
    transfer(machine, "verify")
    assert SYNCHRONIZE_CACHE not in opcodes(machine)
    machine.command("scsi-fail", 1, SYNCHRONIZE_CACHE, 1, CHECK_CONDITION, HARDWARE_ERROR, 0x44, 0)
    for verb, flushes in [("write", 1), ("verify", 1), ("verify", 0)]:
        transfer(machine, verb)
        assert opcodes(machine).count(SYNCHRONIZE_CACHE) == flushes


@pytest.mark.parametrize("options, luns", [([], [0, 1, 2, 3, 4]), (["--scsi-3"], [0, 2, 3, 5, 7])])
def test_logical_units(lab, filled, options, luns):
    disks = [lab.blank_disk(MEGABYTE) for _ in luns[1:]] + [filled]
    machine = lab.boot(options=options + [f"--scsi=1.{lun}:disk:{disk}" for lun, disk in zip(luns, disks)])
    assert re.findall(r"sd\d at scsibus0 target 1 lun (\d)", machine.log) == list(map(str, luns))
    transfer(machine, "verify", "rsd5c")


def test_requests_to_the_bus(lab, filled):
    machine = lab.boot(lab.root_disk(), filled)
    assert "sd1: detached" in machine.guest("scsi/bus")
    transfer(machine, "verify")


# The board, its card, and the target of the first of two disks.
CONTROLLERS = {
    "SII-3100": ("3100", None, 1),
    "SII-5100": ("5100", None, 1),
    "PMAZ-AA": ("5000/200", None, 1),
    "IOASIC-R3000": ("5000/240", None, 1),
    "IOASIC-R4000": ("5000/50", None, 1),
    "TCDS-chip0": ("5000/125", "PMAZB-AA", 8),
    "TCDS-chip1": ("5000/260", "PMAZC-AA", 16),
}


def boot_with(lab, controller, disks, options):
    board, card, target = CONTROLLERS[controller]
    options = options + [f"--scsi={target + n}:disk:{disk}" for n, disk in enumerate(disks)]
    return lab.boot(board=board, options=options + [f"--card=0:{card}"] * bool(card)), target


@pytest.mark.parametrize("options", ["--stale-caches", "--scsi-disconnect --scsi-async", "--scsi-disconnect --scsi-tags"])
@pytest.mark.parametrize("controller", CONTROLLERS)
def test_controller_moves_data(lab, filled, controller, options):
    copy = lab.blank_disk(MEGABYTE)
    machine, _ = boot_with(lab, controller, [filled, copy], options.split())
    assert ("tagged queueing" in machine.log) == ("tags" in options and not controller.startswith("SII"))
    assert machine.guest("scsi/controller") == "ok copy\nok any_alignment\n"
    assert bytes_at(copy, 0, MEGABYTE) == bytes_at(filled, 0, MEGABYTE) == CONTENTS


@pytest.mark.parametrize("controller", CONTROLLERS)
def test_controller_recovers(lab, filled, controller):
    machine, target = boot_with(lab, controller, [filled], ["--scsi-disconnect"])
    machine.fail_disk("write", times=1, disk=1)
    assert "medium error" in transfer(machine, "write", error=errno.EIO)
    for status in [BUSY, RESERVATION_CONFLICT]:
        opcodes(machine, target)
        machine.command("scsi-fail", target, WRITE_6, 1, status, 0, 0, 0)
        transfer(machine, "write", error=None)
        assert (machine.status, opcodes(machine, target).count(WRITE_6)) in [(0, 2), (errno.EIO, 1)]
    machine.guest("scsi/bus", "pass_through overrun")
    transfer(machine, "verify", size=MEGABYTE)

    machine.command("scsi-absent", target, 1)
    transfer(machine, "verify", error=errno.EIO)
    machine.command("scsi-absent", target, 0)

    machine.command("scsi-stall", target, 1)
    output = transfer(machine, "verify", error=None)
    assert "timed out" in output and (" AGAIN" in output or controller.startswith("SII"))
    transfer(machine, "verify", size=MEGABYTE)

    # A target that comes back for a unit that has no command is sent away; the command is done again.
    machine.command("scsi-misidentify", target, 1)
    output = transfer(machine, "verify")
    assert "lun 1" in output
    transfer(machine, "verify", size=MEGABYTE)
    machine.halt()
    machine.disks[0].check()


def test_data_that_came_with_a_parity_error_is_not_taken(lab, filled):
    """The target answers our INITIATOR DETECTED ERROR with a good status, without sending the data again."""
    machine = lab.boot(lab.root_disk(), filled)
    machine.command("scsi-parity", 1, 1)
    # Longer than the target's bursts, after the first of which the error comes.
    output = transfer(machine, "verify", size=64 * 1024, error=errno.EIO)
    assert "SCSI bus parity error" in output and "data with a parity error not sent again" in output
    transfer(machine, "verify", size=MEGABYTE)


def test_a_report_heard_between_status_and_command_complete_costs_no_bus_reset(lab, filled):
    """The error comes with the last data: the target takes our report after the status byte, in MESSAGE OUT,
    and then completes the command, which fails as above without a bus reset or a second run."""
    machine = lab.boot(lab.root_disk(), filled)
    machine.run("sleep 1000 < /dev/rsd1c & sleep 1")  # so that no label read at open meets the error
    opcodes(machine)
    machine.command("scsi-parity", 1, 1, "end")
    output = transfer(machine, "verify", error=errno.EIO)
    assert "data with a parity error not sent again" in output, output
    assert "can't get status" not in machine.log and "SCSI bus reset" not in machine.log
    assert [op for op in opcodes(machine) if op in (READ_6, READ_10)] == [READ_6]
    transfer(machine, "verify", size=MEGABYTE)


def test_an_sii_whose_status_registers_never_settle_is_reset(lab, filled):
    machine, _ = boot_with(lab, "SII-3100", [filled], [])
    machine.command("sii-unsteady")  # until the chip's next reset
    machine.run("/tests/device/transfer verify /dev/rsd1c 0 512 1", 60)
    assert "sii0: status registers do not settle; resetting" in machine.log
    transfer(machine, "verify", size=MEGABYTE)


def test_the_sii_works_without_interrupts(lab):
    machine = lab.boot(board="3100", memory=8, options=["--scsi-disconnect"])
    machine.start("/tests/machine/requests dump_and_halt")
    machine.expect("succeeded", 600)
