"""Keyboards and mice that send garbage, some of it damaged on the line, while programs read them."""

import random

from campaign import campaign

# The keyboard's and the mouse's lines, or none for the desktop bus.
BOARDS = {"3100": ("dc0", "dc1"), "5000/200": ("dc0", "dc1"), "5000/240": ("scc1a", "scc0a"), "5000/25": None}
READERS = ["watch_keyboard", "watch_mouse", "watch_mux0", "watch_mux1", None]
DESKTOP_ADDRESSES = [0x6C, 0x6A, 0x40, 0x50]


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
    machine = lab.boot(board=board, options=["--keyboard", dice.choice(["lk201", "lk401"])])
    sent = 0
    for _ in range(4):
        reader = dice.choice(READERS)
        if reader:
            machine.start(f"/tests/input/hands {reader}")
            machine.expect("ready\n")
        for _ in range(dice.randint(1, 20)):
            if BOARDS[board] is None:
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
    return {"bytes sent": sent}
