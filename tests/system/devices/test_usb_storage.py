"""USB mass storage: file systems through Bulk-Only, recovery from a lying or failing device, and unplugging,
judged by checkimage, The Sleuth Kit and tshark's decoding of the capture."""

import json
import re
import subprocess

from machine import pattern
from ffs.volume import volume

USB = ["--card=1:TC-USB", "--usb=r:hub"]
BIG = pattern(1 << 20, 7)
TREE = {f"/s/{d}/{f}": pattern(300 + 97 * f + d, d * 100 + f) for d in range(10) for f in range(20)}
REMOVED = [f"/s/{d}/{f}" for d in range(0, 10, 3) for f in range(0, 20, 4)]

# SCSI operation codes.
SIX_BYTE = {0x08: "READ(6)", 0x0A: "WRITE(6)", 0x1A: "MODE SENSE(6)"}
TEN_BYTE = {0x28: "READ(10)", 0x2A: "WRITE(10)"}
MODE_SENSE_10 = 0x5A
MAINTENANCE_IN = 0xA3  # REPORT SUPPORTED OPERATION CODES
CBW_SIZE = 31
REQUEST_SENSE = 0x03
TEST_UNIT_READY = 0x00


def tshark(capture, *arguments):
    words = ["tshark", "-n", "-o", "usbll.global_pref_dissect_unknown_speed_as:Full-Speed", "-r", capture]
    return subprocess.run([*map(str, words), *arguments], capture_output=True, text=True, check=True).stdout


def command_wrappers(capture):
    """(tag, command block) of every Bulk-Only command wrapper on the wire, in order."""
    found = []
    for (data,) in fields(capture, "usbll.data", where="usbll.data"):
        packet = bytes.fromhex(data.replace(":", ""))
        if len(packet) == CBW_SIZE and packet[:4] == b"USBC":
            found.append((int.from_bytes(packet[4:8], "little"), packet[15 : 15 + packet[14]]))
    return found


def fields(capture, *names, where=None):
    words = ["-T", "fields", "-E", "separator=,"] + [w for name in names for w in ("-e", name)]
    rows = tshark(capture, *(["-Y", where] if where else []), *words).splitlines()
    return [row.split(",") for row in rows]


def test_an_ffs_disk_through_bulk_only(lab):
    capture = lab.folder / "usb.pcap"
    disk = volume(lab)
    root = lab.root_disk({"/big": BIG, **TREE})
    machine = lab.boot(root, options=USB + [f"--usb=r.1:bbb:{disk}", f"--usb-capture={capture}"], flags="av")
    assert "umass0: using SCSI over Bulk-Only" in machine.log
    assert re.search(r"scsibus1 at umass0", machine.log)
    assert re.search(r"sd1 at scsibus1 target 0 lun 0: <DECSIM, DISK", machine.log)

    machine.run("mount /dev/sd1a /mnt")
    machine.run("cp /big /mnt/big")
    machine.run("mkdir /mnt/s")
    for d in range(10):
        names = " ".join(f"/s/{d}/{f}" for f in range(20))
        machine.run(f"mkdir /mnt/s/{d}; cp {names} /mnt/s/{d}")
    machine.run("rm " + " ".join(f"/mnt{name}" for name in REMOVED))
    machine.run("umount /mnt")

    # Read back through a fresh mount, so that the bytes come over the wire.
    machine.run("mount -o ro /dev/sd1a /mnt")
    machine.run("cat /mnt/big > /dev/null")
    machine.run("umount /mnt")
    machine.halt()

    assert disk.check() == ""
    files = disk.files()
    assert disk.read("/big") == BIG
    for name, content in TREE.items():
        if name in REMOVED:
            assert name not in files
        else:
            assert disk.read(name) == content

    # The wrappers in tshark's packets: tags rise by one from 42, and only the 10-byte forms appear.
    wrappers = command_wrappers(capture)
    tags = [tag for tag, _ in wrappers]
    assert tags == list(range(42, 42 + len(tags))) and len(tags) > 100
    opcodes = {command[0] for _, command in wrappers}
    assert set(TEN_BYTE) | {MODE_SENSE_10} <= opcodes
    assert not set(SIX_BYTE) & opcodes and MAINTENANCE_IN not in opcodes
    # tshark's own Bulk-Only dissector agrees where it reassembled the wrapper.
    decoded = {int(row[0], 0) for row in fields(capture, "usbms.dCBWTag", where="usbms.dCBWSignature")}
    assert decoded and decoded <= set(tags)


# Setup packets, as usb-log shows them.
CLEAR_HALT_IN = "0201000081000000"
CLEAR_HALT_OUT = "0201000002000000"
CLASS_RESET = "21ff000000000000"
RESET_SEQUENCE = [CLASS_RESET, CLEAR_HALT_IN, CLEAR_HALT_OUT]
USB_DISK_UNIT = 8  # after the targets of the built-in SCSI bus

FAULTS = [
    ("data-stall", [CLEAR_HALT_IN], None),
    ("csw-tag", RESET_SEQUENCE, "umass0: Invalid CSW: tag"),
    ("csw-usbu", RESET_SEQUENCE, "umass0: Invalid CSW: sig 0x55425355 should be 0x53425355"),
    ("phase-error", RESET_SEQUENCE, "umass0: Phase Error, residue ="),
    ("no-csw", [CLEAR_HALT_IN], None),
    ("csw-short", RESET_SEQUENCE, "umass0: Invalid CSW: size 12 should be 13"),
]


def text(seed, lines=400):
    """Distinct lines, as the console carries them unchanged."""
    return "".join(f"{seed:02} {n:05} {(seed * 7919 + n * 104729) % 1000003:07}\n" for n in range(lines))


def read(machine, path):
    """A file's text, without the kernel's messages printed meanwhile."""
    return re.sub(r"^\[ *[\d.]+\] .*\n", "", machine.run(f"cat {path}"), flags=re.M)


def setups_of(machine, port):
    return re.findall(r":setup:0:([0-9a-f]{16})", machine.command("usb-log", port))


def setups(machine):
    return setups_of(machine, "r.1")


def test_each_fault_gets_its_recovery_and_the_next_read_works(lab):
    capture = lab.folder / "usb.pcap"
    contents = {f"/f{n}": text(n) for n in range(len(FAULTS) + 2)}
    disk = volume(lab, contents)
    machine = lab.boot(options=USB + [f"--usb=r.1:bbb:{disk}", f"--usb-capture={capture}"])
    machine.run("mount -o ro /dev/sd1a /mnt")
    for n, (fault, recovery, message) in enumerate(FAULTS):
        setups(machine)
        machine.command("usb-fault", "r.1", "ms", fault)
        assert read(machine, f"/mnt/f{n}") == contents[f"/f{n}"], fault
        assert setups(machine) == recovery, fault
        if message:
            assert message in machine.log, fault

    # A medium error: the sense is fetched, and the program is told.
    medium_error = len(FAULTS)
    before = len(command_wrappers_of(machine, capture))
    machine.command("scsi-fail", USB_DISK_UNIT, 0x28, 1, 2, 3, 0x11, 0)
    assert "Input/output error" in machine.run(f"cat /mnt/f{medium_error}", status=1)
    assert read(machine, f"/mnt/f{medium_error + 1}") == contents[f"/f{medium_error + 1}"]
    machine.halt()

    sent = [command for _, command in command_wrappers(capture)][before:]
    sense = [command for command in sent if command[0] == REQUEST_SENSE]
    assert sense and all(command[4] == 18 and len(command) == 6 for command in sense)


def command_wrappers_of(machine, capture):
    """The wrappers captured so far; the capture is written as the machine runs."""
    machine.command("usb-log", "r.1")
    return command_wrappers(capture)


def test_an_unplug_mid_write_fails_the_writer_and_a_replug_attaches_again(lab):
    disk = lab.blank_disk(16 << 20)
    machine = lab.boot(lab.root_disk({"/big": BIG}), options=USB + [f"--usb=r.1:bbb:{disk}"])
    machine.start("cp /big /dev/rsd1c")
    machine.run_for(0.3)
    machine.command("usb-unplug", "r.1")
    output = machine.finish(seconds=60, status=1)
    assert "Input/output error" in output
    machine.run_for(2)
    assert "sd1: detached" in machine.log and "umass0: detached" in machine.log
    # Something, but not all, reached the disk before the plug was pulled.
    with open(disk, "rb") as image:
        written = image.read()
    assert 0 < len(written.rstrip(b"\0")) < len(BIG)

    machine.command("usb-plug", "r.1", "bbb", disk)
    machine.expect(re.compile(r"sd\d+ at scsibus\d+ target 0 lun 0"), seconds=30)
    machine.run("ls /dev/rsd1c")


def test_allocations_on_an_unplugged_disk_fail_with_an_io_error(lab):
    """Cylinder groups that cannot be read are not full ones: a create, a write that needs a block and one that
    grows a file's fragment get the disk's error, not "out of inodes" or "file system full"."""
    disk = volume(lab, {"/empty": "", "/short": "x" * 100})
    machine = lab.boot(lab.root_disk(), options=USB + [f"--usb=r.1:bbb:{disk}"])
    machine.run("mount /dev/sd1a /mnt; ls -l /mnt; cat /mnt/short > /dev/null")
    machine.command("usb-unplug", "r.1")
    machine.run_for(2)
    assert "sd1: detached" in machine.log
    writes = ["dd if=/bin/echo of=/mnt/empty bs=100 count=1 conv=notrunc",
              "dd if=/bin/echo of=/mnt/short bs=100 seek=1 count=20 conv=notrunc"]
    for command in ["touch /mnt/new", *writes]:
        output = machine.run(command, status=1)
        assert "Input/output error" in output and "No space" not in output, command
    assert "out of inodes" not in machine.log and "file system full" not in machine.log


def test_bulk_only_throughput(lab):
    """Raw transfers of 64 KiB each, at full speed; the figures go in the README."""
    disk = lab.blank_disk(2 << 20)
    machine = lab.boot(lab.root_disk({"/big": BIG}), options=USB + [f"--usb=r.1:bbb:{disk}"])
    start = machine.time
    machine.run("cp /big /dev/rsd1c")
    written = machine.time - start
    start = machine.time
    machine.run("cat /dev/rsd1c > /dev/null")
    read = machine.time - start
    machine.halt()
    with open(disk, "rb") as image:
        assert image.read(len(BIG)) == BIG
    print(f"Bulk-Only raw: write {len(BIG) / written / 1024:.0f} KiB/s, read {(2 << 20) / read / 1024:.0f} KiB/s")


def scsi_log(machine, unit):
    return [bytes.fromhex(command) for command in machine.command("scsi-log", unit).split()]


def test_a_ufi_floppy_over_cbi(lab):
    floppy = lab.blank_disk(2880 * 512)
    data = text(3, 3000).encode()[: 80 * 512]  # whole sectors, as a raw node takes
    root = lab.root_disk({"/data": data})
    machine = lab.boot(root, options=USB, flags="av")
    machine.command("usb-plug", "r.1", "cbi", f"{floppy},ufi,cci")
    machine.expect(re.compile(r"sd1: .* x 2880 sectors\n"), seconds=30)
    assert "umass0: using UFI over CBI with CCI" in machine.log
    assert re.search(r"sd1 at atapibus0 drive 0", machine.log)

    machine.run("cp /data /dev/rsd1c")
    machine.run("cp /dev/rsd1c /back")
    # A failed command: a 12-byte REQUEST SENSE for 18 bytes.
    machine.command("usb-log", "r.1")
    machine.command("scsi-fail", USB_DISK_UNIT, TEST_UNIT_READY, 1, 2, 6, 0x28, 0)
    machine.run("cp /dev/rsd1c /dev/null", status=None)
    # Each command block goes by Accept Device-Specific Command, whose length is in the setup packet.
    blocks = re.findall(r":setup:0:21000000000(\w{3})00 \d+:out:0:(\w*)", machine.command("usb-log", "r.1"))
    sense = [bytes.fromhex(block) for length, block in blocks if block.startswith("03")]
    assert sense and all(len(block) == 12 and block[4] == 18 for block in sense)
    assert all(int(length, 16) == 12 for length, _ in blocks)
    machine.halt()
    assert root.read("/back")[: len(data)] == data
    with open(floppy, "rb") as image:
        assert image.read(len(data)) == data


def test_plain_cbi_asks_for_sense_after_every_command(lab):
    disk = lab.blank_disk(1 << 20)
    machine = lab.boot(options=USB + [f"--usb=r.1:cbi:{disk}"], flags="av")
    assert "umass0: using SCSI over CBI\n" in machine.log
    scsi_log(machine, USB_DISK_UNIT)
    machine.run("cp /dev/rsd1c /dev/null")
    sent = scsi_log(machine, USB_DISK_UNIT)
    assert len(sent) > 10
    pairs = list(zip(sent[::2], sent[1::2]))
    assert all(first[0] != REQUEST_SENSE and then[0] == REQUEST_SENSE for first, then in pairs)
    machine.halt()


def test_an_iso_through_atapi_and_two_luns(lab):
    tree = lab.folder / "tree"
    tree.mkdir()
    content = text(9, 3000)
    (tree / "notes.txt").write_text(content)
    iso = lab.folder / "disc.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", iso, tree], capture_output=True, check=True)
    disk = lab.blank_disk(1 << 20)
    machine = lab.boot(options=USB + [f"--usb=r.1:cd:{iso}", f"--usb=r.2:bbb:{disk},luns=2"], flags="av")
    assert "umass0: using ATAPI over Bulk-Only" in machine.log
    assert re.search(r"cd0 at atapibus0 drive 0: <[^>]*> cdrom removable", machine.log)
    # A second LUN is probed although the device claims no SCSI version.
    assert re.search(r"sd1 at scsibus1 target 0 lun 0", machine.log)
    assert re.search(r"sd2 at scsibus1 target 0 lun 1", machine.log)
    machine.run("mount -t cd9660 /dev/cd0a /mnt")
    assert read(machine, "/mnt/notes.txt") == content
    machine.run("umount /mnt")
    machine.halt()


INQUIRY_DATA = "00 00 04 02 1f 00 00 00" + " 4c 49 41 52" * 2 + " 44 49 53 4b" * 4 + " 30 30 30 31"


def lying_disk(folder, name, status_packets):
    """A Bulk-Only disk that claims 255 LUNs, answers one INQUIRY and then gives these status packets."""
    configuration = "09 02 20 00 01 01 00 80 32  09 04 00 00 02 08 06 50 00  07 05 81 02 40 00 00  07 05 02 02 40 00 00"
    script = {
        "device": {"vendor": "0x6666", "product": "0x4242"},
        "configurations": [configuration.replace(" ", "")],
        "rules": [{"bmRequestType": 0xA1, "bRequest": 0xFE, "wValue": 0, "wIndex": 0, "reply": "ff"},
                  {"bmRequestType": 0x21, "bRequest": 0xFF, "wValue": 0, "wIndex": 0, "reply": "ack"}],
        "endpoints": {"0x81": {"queue": [INQUIRY_DATA.replace(" ", ""), *status_packets]}},
    }  # fmt: skip
    path = folder / f"{name}.json"
    path.write_text(json.dumps(script))
    return path


def test_lying_disks_end_in_resets_without_a_hang(lab):
    # A status wrapper of 12 bytes, one of 14, and none at all: the device NAKs for ever.
    short, long = "55534253" + "00" * 8, "55534253" + "00" * 10
    liars = {"r.1": [short], "r.2": [long], "r.3": []}
    machine = lab.boot(options=USB)
    for port, packets in liars.items():
        machine.command("usb-plug", port, "script", lying_disk(lab.folder, port, packets))
    machine.run_for(3)
    # 255 LUNs count as the most that the wrapper's field holds.
    assert machine.log.count("2 targets, 16 luns per target") == 3
    machine.run_for(150)  # the silent one waits out both status reads first
    for port in liars:
        assert CLASS_RESET in setups_of(machine, port), port
    assert machine.run("echo alive").strip() == "alive"
    machine.halt()


def test_a_command_carries_at_most_64_kib(lab):
    disk = lab.blank_disk(1 << 20)
    machine = lab.boot(options=USB + [f"--usb=r.1:bbb:{disk}"])
    machine.guest("usb/storage")
    machine.halt()


PID_OUT, PID_IN, PID_STALL = 0xE1, 0x69, 0x1E
SCANNER_IN, SCANNER_OUT, SCANNER_STATUS = 1, 2, 3


def test_a_scanner_bridge_carries_scans_and_reads_status_after_a_stall(lab):
    capture = lab.folder / "usb.pcap"
    machine = lab.boot(options=USB + ["--usb=r.1:usscanner:scanjet", f"--usb-capture={capture}"])
    assert re.search(r"scsibus1 at usscanner0", machine.log)
    assert re.search(r"ss0 at scsibus1 target 1 lun 0: <HP, C1750A", machine.log)
    # Windows read back, and scans come in pieces of 64 KiB.
    machine.guest("scsi/scanner")

    setups_of(machine, "r.1")
    machine.command("usb-fault", "r.1", SCANNER_OUT, "out", "stall", 1)
    machine.run("cat /dev/ss0 > /dev/null", status=None)
    # The halt that the stall left is cleared, once, and the next scans go through.
    assert setups_of(machine, "r.1") == [CLEAR_HALT_OUT]
    machine.guest("scsi/scanner")

    # Pulled out, it lets go of everything; put back, it scans again.
    machine.command("usb-unplug", "r.1")
    machine.run_for(1)
    assert "ss0: detached" in machine.log and "usscanner0: detached" in machine.log
    machine.command("usb-plug", "r.1", "usscanner", "scanjet")
    machine.expect(re.compile(r"ss0 at scsibus\d+ target 1 lun 0"), seconds=30)
    machine.guest("scsi/scanner")
    machine.halt()

    packets = [(int(pid, 0), endpoint) for pid, endpoint in fields(capture, "usbll.pid", "usbll.endp")]
    stalls = [i for i, (pid, _) in enumerate(packets) if pid == PID_STALL and packets[i - 2] == (PID_OUT, str(SCANNER_OUT))]
    assert stalls
    # The status byte is asked for before any further command block goes out.
    after = packets[stalls[0] + 1 :]
    status_read = after.index((PID_IN, str(SCANNER_STATUS)))
    assert (PID_OUT, str(SCANNER_OUT)) not in after[:status_read]


def test_a_ufi_floppy_without_geometry_pages_takes_the_floppy_geometry(lab):
    floppy = lab.blank_disk(2880 * 512)
    machine = lab.boot(options=USB)
    machine.command("usb-plug", "r.1", "cbi", f"{floppy},ufi,cci")
    # Every MODE SENSE fails; the drive then gives no data, and each try ends in a reset.
    machine.command("scsi-fail", USB_DISK_UNIT, MODE_SENSE_10, 50, 2, 5, 0x24, 0)
    machine.expect(re.compile(r"sd1: .* sectors\n"), seconds=600)
    assert "sd1: 1440 KB, 80 cyl, 2 head, 18 sec, 512 bytes/sect x 2880 sectors" in machine.log
    machine.halt()


def test_a_cbi_status_block_of_one_byte_starts_a_reset(lab):
    configuration = (
        "09 02 27 00 01 01 00 80 32  09 04 00 00 03 08 04 00 00"
        "  07 05 81 02 40 00 00  07 05 02 02 40 00 00  07 05 83 03 02 00 01"
    )
    script = {
        "device": {"vendor": "0x6666", "product": "0x4343"},
        "configurations": [configuration.replace(" ", "")],
        "rules": [{"bmRequestType": 0x21, "bRequest": 0, "wValue": 0, "wIndex": 0, "reply": "ack"}],
        "endpoints": {"0x81": {"queue": [INQUIRY_DATA.replace(" ", "")]}, "0x83": {"queue": ["00"]}},
    }
    path = lab.folder / "cbi.json"
    path.write_text(json.dumps(script))
    machine = lab.boot(options=USB, flags="av")
    machine.command("usb-plug", "r.1", "script", path)
    machine.run_for(5)
    assert "umass0: using UFI over CBI with CCI" in machine.log
    # The command-block reset goes by Accept Device-Specific Command, then the two halts are cleared.
    log = machine.command("usb-log", "r.1")
    assert re.search(r":setup:0:2100000000000c00 \d+:out:0:1d04" + "ff" * 10, log)
    assert [s for s in re.findall(r":setup:0:(02010000\w{8})", log)][:2] == [CLEAR_HALT_IN, CLEAR_HALT_OUT]
    assert machine.run("echo alive").strip() == "alive"
    machine.halt()


GET_MAX_LUN = "a1fe000000000100"

# Devices of the quirk table, and what each is spared.
QUIRKY = [
    ("0x07b4", "0x0102", "csw-usbu"),  # a status wrapper signed USBU passes
    ("0x04ce", "0x0002", "csw-tag"),  # the wrapper's tag is not checked
    ("0x054c", "0x0298", None),  # no GET MAX LUN
]


def test_quirky_devices_are_spared_what_they_get_wrong(lab):
    contents = text(5)
    disks = [volume(lab, {"/f": contents}) for _ in QUIRKY]
    ports = [f"r.{n}" for n in range(1, len(QUIRKY) + 1)]
    options = [f"--usb={port}:bbb:{disk},vendor={v},product={p}" for port, disk, (v, p, _) in zip(ports, disks, QUIRKY)]
    machine = lab.boot(options=USB + options)
    for unit, (port, (_, _, fault)) in enumerate(zip(ports, QUIRKY), 1):
        enumeration = setups_of(machine, port)
        assert (GET_MAX_LUN in enumeration) == (fault is not None), port
        machine.run(f"mount -o ro /dev/sd{unit}a /mnt")
        if fault:
            machine.command("usb-fault", port, "ms", fault)
        assert read(machine, "/mnt/f") == contents, port
        assert setups_of(machine, port) == [], port
        machine.run("umount /mnt")
    assert "Invalid CSW" not in machine.log

    # A drive whose init hook needs an alternate setting that this one lacks is let go whole.
    disk = lab.blank_disk(1 << 20)
    machine.command("usb-plug", "r.4", "bbb", f"{disk},vendor=0x05ab,product=0x081a")
    machine.expect(re.compile(r"umass\d: quirk init failed\n"), seconds=10)
    machine.command("usb-unplug", "r.4")
    machine.run_for(1)
    assert machine.run("echo alive").strip() == "alive"
    machine.halt()


def test_a_scan_cut_short_by_a_detach_fails(lab):
    machine = lab.boot(options=USB + ["--usb=r.1:usscanner:scanjet"])
    machine.start("/tests/scsi/scanner_gone")
    machine.expect("waiting\n", 60)
    # The scanner holds back the rest of its data, so the next read is under way when the driver goes.
    machine.command("usb-fault", "r.1", SCANNER_IN, "in", "nak", 1_000_000)
    machine.finish(60)
    assert "usscanner0: detached" in machine.log
    machine.halt()


def test_a_disk_unplugged_with_dirty_blocks_lets_them_go(lab):
    """Nothing will write the blocks of a disk that has gone: they are not kept for a later sync, a plain
    unmount is refused, and the forced unmount and a replug's fresh mount still work."""
    disk = volume(lab)
    machine = lab.boot(lab.root_disk(), options=USB + [f"--usb=r.1:bbb:{disk}"])
    machine.run("mount -o async /dev/sd1a /mnt")
    machine.run("mkdir /mnt/d && cd /mnt/d && for i in $(seq 200); do echo $i > f$i; done")
    machine.command("usb-unplug", "r.1")
    machine.run_for(2)
    assert "sd1: detached" in machine.log
    machine.run("sync; echo more > /mnt/d/g; sync; ls /mnt/d > /dev/null", status=None)
    machine.run("umount /mnt", status=1)  # the blocks cannot be written: only a forced unmount lets them go
    machine.run("umount -f /mnt")
    machine.run("sync")
    machine.command("usb-plug", "r.1", "bbb", disk)
    machine.expect(re.compile(r"sd\d+ at scsibus\d+ target 0 lun 0"), seconds=30)
    machine.run("mount -o ro /dev/sd1a /mnt && umount /mnt")
    machine.halt()
