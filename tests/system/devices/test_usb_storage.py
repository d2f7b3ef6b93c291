"""USB mass storage: file systems through Bulk-Only, recovery from a lying or failing device, and unplugging,
judged by checkimage, The Sleuth Kit and tshark's decoding of the capture."""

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
    start = machine.time
    machine.run("cp /big /mnt/big; sync")
    write_seconds = machine.time - start
    machine.run("mkdir /mnt/s")
    for d in range(10):
        names = " ".join(f"/s/{d}/{f}" for f in range(20))
        machine.run(f"mkdir /mnt/s/{d}; cp {names} /mnt/s/{d}")
    machine.run("rm " + " ".join(f"/mnt{name}" for name in REMOVED))
    machine.run("umount /mnt")

    # Read back through a fresh mount, so that the bytes come over the wire.
    machine.run("mount -o ro /dev/sd1a /mnt")
    start = machine.time
    machine.run("cat /mnt/big > /dev/null")
    read_seconds = machine.time - start
    machine.run("umount /mnt")
    machine.halt()
    print(f"Bulk-Only: 1 MiB written in {write_seconds:.2f} s, read in {read_seconds:.2f} s (simulated)")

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
