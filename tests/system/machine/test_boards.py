"""One image on every board: identity, memory, the firmware's oddities, errors and the way down."""

import re
import struct

import pytest

from machine import BOTH_PROCESSORS, pattern

MB = 1 << 20
KSEG0 = 0x80000000
R3000_CACHES = ["64KB/4B direct-mapped Instruction cache", "64KB/4B direct-mapped write-through Data cache"]
SECONDARY = "1024KB/32B direct-mapped write-back L2 unified cache"
R4000_CACHES = ["8KB/16B direct-mapped L1 instruction", " 8KB/16B direct-mapped write-back L1 data", SECONDARY]
R4400_CACHES = ["16KB/16B direct-mapped L1 instruction", "16KB/16B direct-mapped write-back L1 data", SECONDARY]


@pytest.mark.parametrize(
    "board, model, caches",
    [
        ("3100", "DECstation 3100 (PMAX)", R3000_CACHES),
        ("5100", "DECsystem 5100 (MIPSMATE)", R3000_CACHES),
        ("5000/200", "DECstation 5000/200 (3MAX)", R3000_CACHES),
        ("5000/125", "DECstation 5000/125 (3MIN)", R3000_CACHES),
        ("5000/150", "DECstation 5000/150 (3MIN)", R4000_CACHES),
        ("5000/240", "DECstation 5000/240 (3MAXPLUS)", R3000_CACHES),
        ("5000/260", "DECstation 5000/260 (3MAXPLUS)", R4400_CACHES),
        ("5000/25", "Personal DECstation 5000/25 (MAXINE)", R3000_CACHES),
        ("5000/50", "Personal DECstation 5000/50 (MAXINE)", R4000_CACHES),
    ],
)
def test_board(lab, board, model, caches):
    machine = lab.boot(board=board, memory=24)
    for text in [model, *caches, "adding 0x1000000 @ 0x800000 to freelist 0", "boot device: sd0"]:
        assert text in machine.log
    assert ("segment  0 start" in machine.log) == board.startswith("5000")  # by bitmap, or by probing

    start = machine.time
    machine.run("sleep 2")
    assert 2 <= machine.time - start < 2.5

    def words(first, end):
        return struct.unpack(f"<{(end - first) // 4}I", machine.read(first, end - first))

    stubs = range(machine.symbol("__stub_start"), machine.symbol("__stub_end"))
    jumps = [word for word in words(machine.symbol("start"), stubs.start) if word >> 27 == 1]
    assert len(stubs) > 0 and not [word for word in jumps if KSEG0 | (word << 2 & 0xFFFFFFF) in stubs]
    machine.halt()
    assert "hazard" not in machine.warnings


@pytest.mark.parametrize(
    "board, quirks",
    [
        ("5000/200", ["no-boot-records", "dirty-bss", "high-stack"]),
        ("3100", ["always-vector", "dirty-bss"]),
        ("5000/240", ["minimal-print", "long-bitmap"]),
        ("5000/260", ["no-bitmap"]),
    ],
)
def test_odd_firmware(lab, board, quirks):
    machine = lab.boot(board=board, memory=24, options=[f"--quirk={quirk}" for quirk in quirks])
    assert machine.sysctl("hw.physmem") == 24 * MB


def test_the_boot_path_comes_from_the_loaders_records_and_only_from_their_first_kilobyte(lab):
    machine = lab.boot()
    assert machine.sysctl("machdep.booted_kernel") == "5/rz0/zorvik"
    # The same record, but beginning 8 bytes before the end of the part of the list the kernel keeps: the
    # record is none, so nothing the kernel holds behind its copy is shown.
    spread = lab.boot(options=["--quirk=spread-records"])
    assert "No such file or directory" in spread.run("sysctl machdep.booted_kernel", status=1)
    assert spread.sysctl("hw.physmem") > 0


@pytest.mark.parametrize(
    "prid, text",
    [
        (0x0230, "cpu0 at mainbus0: MIPS R3000A CPU (0x230) Rev. 3.0 with MIPS R3010 FPC Rev. 4.0\n"),
        (0x0216, "cpu0 at mainbus0: MIPS R2000A CPU (0x216) Rev. 1.6 with MIPS R3010 FPC"),
        (0x0135, "cpu0 at mainbus0: MIPS R2000 CPU (0x135) Rev. 3.5 with MIPS R3010 FPC"),
    ],
)
def test_processor_revisions(lab, prid, text):
    machine = lab.boot(options=["--prid", prid])
    assert text in machine.log
    assert machine.sysctl("machdep.llsc") == 0


@pytest.mark.parametrize(
    "options, texts",
    [
        (["--system-type", 5], ["does not yet support system type 5 (DEC_5800)", "panic: platform not supported"]),
        (["--system-type", 40], ["does not yet support system type 40 (???)", "panic: platform not supported"]),
        (["--prid", 0x441], ["panic: CPU type (0x441) not supported"]),
    ],
)
def test_unknown_hardware(lab, options, texts):
    machine = lab.power_on(board="5000/260", disks=[], options=options)
    for text in texts:
        machine.expect(text, 5)


@pytest.mark.parametrize("board", ["5000/200", "5000/240"])
def test_memory_errors(lab, board):
    machine = lab.boot(board=board)
    machine.memory_error(0x912344, corrected=True)
    machine.expect("CPU memory read ECC error at 0x00912344 module ")
    assert machine.run("echo alive").endswith("alive\n")
    machine.memory_error(0x912340)
    machine.expect("at 0x00912340")
    machine.expect("panic: Mem error interrupt")


def test_ultrix_partition_table(lab):
    volume = lab.disk({"/note": "found\n"}, "--no-label", size=4).path.read_bytes()
    first, sectors = 64, len(volume) // 512
    disk = lab.blank_disk(0)
    table = struct.pack("<440x2I16I", 0x32957, 1, 0, 0, 0, 0, first + sectors, 0, sectors, first, *[0] * 8)
    disk.path.write_bytes((bytes(31 * 512) + table).ljust(first * 512, b"\0") + volume)

    machine = lab.boot(lab.root_disk(), disk)
    assert machine.run("mount /dev/sd1d /mnt && cat /mnt/note").endswith("found\n")
    assert "WARNING: using Ultrix partition information" in machine.log


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_dump_of_memory_with_a_hole(lab, board):
    machine = lab.boot(board=board, memory=12, options=["--memory-hole", "9,10"])
    assert re.findall(r"phys segment: (.*)", machine.log) == ["0x900000 @ 0", "0x100000 @ 0xb00000"]
    machine.start("/tests/machine/requests dump_and_halt")
    offset = int(machine.expect(re.compile(r"dumping to dev \d+,1 offset (\d+)\n"))[1])
    machine.expect("succeeded")
    text = range(machine.symbol("start") - KSEG0, machine.symbol("_etext") - KSEG0)
    code, last_megabyte = machine.read(KSEG0 + text.start, len(text)), machine.read(KSEG0 + 11 * MB, MB)
    assert machine.wait_exit() == "halted"
    machine.close()

    with open(machine.disks[0], "rb") as image:
        (swap_start,) = struct.unpack_from("<I", image.read(512), 64 + 148 + 16 + 4)
        image.seek((swap_start + offset) * 512)
        header, memory = image.read(512), image.read(10 * MB)
    assert struct.unpack_from("<I", header) == (0xCA8F8B04,)
    assert struct.unpack_from("<I4Q", header, 36) == (2, 0, 9 * MB, 11 * MB, MB)
    assert memory[text.start : text.stop] == code
    # The driver that writes the dump keeps a little of its own state there.
    assert any(last_megabyte) and sum(a != b for a, b in zip(memory[9 * MB :], last_megabyte, strict=True)) < 500


def test_messages_survive_a_reboot(lab):
    machine = lab.boot(board="5000/150", options=["--stale-caches"])
    machine.send("reboot\r")
    machine.expect("rebooting...")
    machine.expect("Zorvik")
    before, _, after = machine.await_shell().run("dmesg").partition("rebooting...")
    assert "root on sd0a" in before and "root on sd0a" in after


@pytest.mark.parametrize("board, options", [("5000/200", []), ("5000/150", ["--no-secondary-cache"]), ("5000/260", [])])
def test_real_caches(lab, board, options):
    machine = lab.boot(board=board, options=["--stale-caches", *options])
    machine.guest("machine/pmap_test", "store_after_mprotect", "mappings_of_every_colour_agree",
                  "a_view_in_another_colour_goes", "written_code_runs_after_a_flush")
    machine.halt()
    machine.disks[0].check()
    assert machine.disks[0].read("/tmp/protected") == pattern(4096, 7)
