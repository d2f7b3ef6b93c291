"""Keyboards and mice that send garbage, some of it damaged on the line, while programs read them. On boards
with TURBOchannel slots a USB keyboard and mouse behind a hub may join in, with wild usages, motion and
damaged packets."""

import random

from campaign import campaign

# The keyboard's and the mouse's lines, or none for the desktop bus.
BOARDS = {"3100": ("dc0", "dc1"), "5000/200": ("dc0", "dc1"), "5000/240": ("scc1a", "scc0a"), "5000/25": None}
READERS = ["watch_keyboard", "watch_mouse", "watch_mux0", "watch_mux1", None]
DESKTOP_ADDRESSES = [0x6C, 0x6A, 0x40, 0x50]
USB = ["--card=1:TC-USB", "--usb=r:hub:ports=4", "--usb=r.1:keyboard", "--usb=r.2:mouse"]
USB_FAULTS = ["crc", "lost-ack", "nak", "stall", "timeout", "babble"]


def usb_garbage(dice, machine):
    """One wild thing from the USB keyboard or mouse; the number of reports it makes."""
    choice = dice.random()
    if choice < 0.4:
        usages = [str(dice.choice([0, 1, 0xE3, 0xFF, dice.randrange(256)])) for _ in range(dice.randint(1, 9))]
        machine.command("usb-keys", "r.1", dice.choice(["down", "up"]), *usages)
    elif choice < 0.8:
        machine.command("usb-mouse", "r.2", *(dice.choice([-128, -1, 0, 1, 127, dice.randint(-128, 127)])
                                              for _ in range(3)), dice.randrange(8))
    else:
        machine.command("usb-fault", dice.choice(["r.1", "r.2"]), "1", "in", dice.choice(USB_FAULTS),
                        dice.randint(1, 5))
    return 1


def garbage(dice, size):
    return bytes(dice.choice([0x3E, 0x80, 0xB4, 0xFF, dice.randrange(256)]) for _ in range(size))


def settle(machine):
    """Until the drivers' complaints are over, so that they cut into no command's echo. Each power-up that
    a keyboard announces costs a third of a second of asking it who it is."""
    for _ in range(60):
        if not machine.run_for(1):
            return
    raise AssertionError("the console never fell silent")


@campaign(short=3, long=300)
def garbled_input(lab, seed):
    dice = random.Random(seed)
    board = dice.choice(list(BOARDS))
    usb = board in ["5000/200", "5000/240"] and dice.random() < 0.5
    options = ["--keyboard", dice.choice(["lk201", "lk401"])] + (USB if usb else [])
    machine = lab.boot(board=board, options=options)
    sent = reports = 0
    for _ in range(4):
        reader = dice.choice(READERS)
        if reader:
            machine.start(f"/tests/input/hands {reader}")
            machine.expect("ready\n")
        for _ in range(dice.randint(1, 20)):
            if usb and dice.random() < 0.5:
                reports += usb_garbage(dice, machine)
            elif BOARDS[board] is None:
                message = bytes([dice.choice(DESKTOP_ADDRESSES), dice.randrange(0x80) | dice.choice([0, 0x80])])
                message += garbage(dice, dice.randrange(14))
                machine.command("desktop-bus", message.hex())
                sent += len(message)
            elif dice.random() < 0.2:
                line, damage = dice.choice(BOARDS[board]), dice.choice(["parity", "framing"])
                machine.command("type-damaged", line, dice.randrange(256), damage)
                sent += 1
            else:
                data = garbage(dice, dice.randrange(1, 40))
                machine.send(data, dice.choice(BOARDS[board]))
                sent += len(data)
            machine.run_for(dice.choice([0, 0.01, 0.1]))
        if reader:
            machine.finish(status=None)
        settle(machine)
    machine.run("echo still here")
    machine.halt()
    return {"bytes sent": sent, "USB reports": reports}
