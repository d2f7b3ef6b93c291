"""CD and tape drives, changers and scanners."""

import errno
import struct

import pytest

from machine import pattern, tool

# One for each kind of host adapter.
ADAPTERS = ["3100", "5000/200", "5000/260"]
READ_6, INQUIRY, READ_TOC, MOVE_MEDIUM, READ_ELEMENT_STATUS = 0x08, 0x12, 0x43, 0xA5, 0xB8
CHECK_CONDITION, NOT_READY = 0x02, 2


@pytest.mark.parametrize("board", ADAPTERS[1:])
def test_cd(lab, board):
    data, iso = lab.folder / "data", lab.folder / "disc.iso"
    data.write_bytes(pattern(250_000, 1))
    tool("xorriso", "-as", "mkisofs", "-no-pad", "-o", iso, data)
    root = lab.root_disk({"/disc.iso": iso.read_bytes()})
    machine = lab.boot(root, board=board, options=[f"--scsi=1:cd:{iso}", "--scsi=2:cd"])
    machine.guest("scsi/cd", "contents a_label_with_smaller_sectors empty_drive table_of_contents volume tray")

    machine.guest("scsi/cd", "audio_and_recording_commands")
    seconds, frames = divmod(iso.stat().st_size // 2048 + 150, 75)
    assert set(machine.command("scsi-log", 1).split()) >= {
        "45000001020300040500",
        "47000001020304050600",
        f"470000000200{seconds:04x}{frames:02x}00",
        "4b000000000000000100",
        "42024001000000003000",
        "5b000100000700000000",
        "5b000600000200000000",
        "53000000000000010000",
        "ad0000000000010300c00000",
    }
    machine.command("scsi-forge", 1, READ_TOC, 0, "ffff01ff")
    machine.guest("scsi/cd", "false_table_of_contents")


def tape_image(*records):
    """An empty record is a file mark."""
    image = b""
    for record in records:
        length = struct.pack("<I", len(record))
        image += length + (record + bytes(len(record) % 2) + length if record else b"")
    return image


@pytest.mark.parametrize("board", ADAPTERS)
def test_tape(lab, board):
    image = lab.folder / "tape.tap"
    machine = lab.boot(board=board, options=[f"--scsi=1:tape:{image}", "--scsi-disconnect"])
    assert "32768-byte tape record too big for 10240-byte user buffer" in machine.guest("scsi/tape")
    assert image.read_bytes() == tape_image(pattern(32768, 1), pattern(1001, 2), b"", pattern(1001, 3), b"", b"")


def test_a_tape_that_never_gets_ready(lab):
    image = lab.folder / "tape.tap"
    image.write_bytes(tape_image(pattern(512, 1), b""))
    machine = lab.boot(options=[f"--scsi=1:tape:{image}"])
    read = "/tests/device/transfer verify /dev/rst0 0 512 1"
    # Each time the drive says it is becoming ready, the driver waits a second.
    for times, error in [(300, 0), (301, errno.EIO)]:
        machine.command("scsi-fail", 1, READ_6, times, CHECK_CONDITION, NOT_READY, 0x04, 0x01)
        output = machine.run(read, 900, error)
        assert ("giving up on command 0x08: not ready after 300 seconds" in output) == bool(error)
    machine.run(read)


def test_changer(lab):
    machine = lab.boot(options=["--scsi=1:changer"])
    assert "ch0: 4 slots, 1 drive, 1 picker, 1 portal\n" in machine.log
    machine.guest("scsi/changer", "a_move_shows_in_the_status")
    machine.command("scsi-fail", 1, MOVE_MEDIUM, 1, 2, 6, 0x28, 0)
    machine.guest("scsi/changer", "attention_wakes_poll")
    for length in ["7000", "0002", "0010"]:
        machine.command("scsi-forge", 1, READ_ELEMENT_STATUS, 10, length)
        machine.guest("scsi/changer", "false_descriptor_length")


@pytest.mark.parametrize("kind", ["mustek", "scanjet"])
def test_scanner(lab, kind):
    lab.boot(options=[f"--scsi=1:{kind}"]).guest("scsi/scanner")


def test_drivers_come_and_go(lab):
    kinds = ["cd", "tape", "mustek", "changer"]
    machine = lab.power_on(options=[f"--scsi={target}:{kind}" for target, kind in enumerate(kinds, 1)])
    machine.command("scsi-forge", 4, INQUIRY, 0, "09")  # a kind of device that has no driver
    output = machine.await_shell().guest("scsi/hot_plug")
    for name in ["cd0", "st0", "ss0", "uk0"]:
        assert output.count(f"{name}: detached") == output.count(f"{name} at scsibus0") == 3


def test_atapi(lab):
    machine = lab.boot(kernel="TEST")
    output = machine.run("sysctl debug.run_test=plug_in_atapi_adapter")
    assert "cd0 at atapibus0 drive 0: <PACKET, DRIVE, 1> cdrom removable\n" in output
    machine.guest("scsi/atapi")
