"""SCSI devices that lie and fail at random, from the probe onwards: false replies, failed commands, data that
ends early in either direction, stalls, parity errors, reselections that name another unit, and spoilt
wrappers behind USB. The root disk shares their bus, except for the USB disk, which sits behind a hub on the
TURBOchannel USB card."""

import random

from campaign import campaign

BOARDS = ["3100", "5000/200", "5000/260"]
CHECK_CONDITION = 0x02
REPLYING = [0x03, 0x05, 0x08, 0x0F, 0x12, 0x1A, 0x25, 0x34, 0x43, 0x46, 0x5A, 0xB8]
SILENT = [0x00, 0x01, 0x0A, 0x10, 0x11, 0x15, 0x1B, 0x1E, 0x28, 0x35, 0xA5]
WRITING = [0x2A, 0x55, 0x3B]
WIRE_FAULTS = ["data-stall", "csw-tag", "csw-usbu", "phase-error", "no-csw", "csw-short"]
# What a target can do to the bus, and the arguments after the target.
BUS_TROUBLE = [
    ("scsi-stall", lambda dice: [1]),
    ("scsi-misidentify", lambda dice: [dice.randint(1, 3)]),
    ("scsi-parity", lambda dice: [dice.randint(1, 3)]),
    ("scsi-parity", lambda dice: [1, "end"]),
]
STATUSES = [CHECK_CONDITION] * 8 + [0x04, 0x08, 0x18, 0x28, 0xFF]
SENSE_CODES = [0x00, 0x04, 0x20, 0x28, 0x29, 0x3A]

# The kind of device, and a program that uses it.
DEVICES = [
    ("disk", "device/disk"),
    ("disk", "scsi/bus"),
    ("cd", "scsi/cd"),
    ("tape", "scsi/tape"),
    ("changer", "scsi/changer"),
    ("mustek", "scsi/scanner"),
    ("scanjet", "scsi/scanner"),
    ("usb-disk", "device/disk"),
]
USB_UNIT = 8  # the units behind USB come after the built-in bus's targets


@campaign(short=3, long=400)
def lying_peripherals(lab, seed):
    dice = random.Random(seed)
    kind, program = dice.choice(DEVICES)
    image = f":{lab.blank_disk(2 << 20)}" if kind in ["disk", "cd"] else ""
    options = [option for option in ["--scsi-disconnect", "--scsi-tags", "--scsi-3"] if dice.random() < 0.5]
    root = lab.root_disk({"/disc.iso": bytes(2 << 20)} if kind == "cd" else None)
    unit, board = 1, dice.choice(BOARDS)
    if kind == "usb-disk":
        unit, board = USB_UNIT, dice.choice(BOARDS[1:])  # the card needs a TURBOchannel slot
        options += ["--card=1:TC-USB", "--usb=r:hub", f"--usb=r.1:bbb:{lab.blank_disk(2 << 20)}"]
    else:
        options.append(f"--scsi=1:{kind}{image}")
    machine = lab.power_on(root, board=board, options=options)

    def misbehave():
        for _ in range(dice.randrange(8)):
            lie = bytes(dice.choice([0, 1, 0x7F, 0x80, 0xFF, dice.randrange(256)]) for _ in range(dice.randint(1, 3)))
            machine.command("scsi-forge", unit, dice.choice(REPLYING), dice.randrange(dice.choice([8, 24])), lie.hex())
        for _ in range(dice.randrange(8)):
            sense = dice.randrange(256), dice.choice(SENSE_CODES), dice.randrange(3)
            opcode = dice.choice(REPLYING + SILENT)
            machine.command("scsi-fail", unit, opcode, dice.randint(1, 6), dice.choice(STATUSES), *sense)
        for _ in range(dice.randrange(3)):
            length = dice.choice([0, 1, 4, 511, 512, dice.randrange(1 << 16)])
            machine.command("scsi-short", unit, dice.choice(REPLYING + SILENT + WRITING), dice.randint(1, 4), length)
        if kind == "usb-disk":
            for _ in range(dice.randrange(3)):
                machine.command("usb-fault", "r.1", "ms", dice.choice(WIRE_FAULTS))
        else:
            for _ in range(dice.randrange(2)):
                command, arguments = dice.choice(BUS_TROUBLE)
                machine.command(command, unit, *arguments(dice))

    misbehave()
    machine.await_shell(3600)
    for _ in range(4):
        machine.run(f"/tests/{program}", seconds=3600, status=None)
        misbehave()
    machine.halt()
    root.check()
    return {"devices": 1}
