"""Serial lines that deliver garbage, damaged characters, breaks and modem changes to a program that reads and
writes them in whatever modes it chose, until it is interrupted."""

import random

from campaign import campaign

# A board, a port that is not the console, and the simulator's name for its line.
PORTS = [("5000/200", "/dev/tty02", "dc2"), ("3100", "/dev/tty02", "dc2"), ("5000/240", "/dev/ttyB0", "scc0b")]
IFLAGS = [0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x100, 0x200, 0x400, 0x800, 0x2000]
CFLAGS = [0x100, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000]  # toggled
SPEEDS = [50, 300, 1200, 9600, 19200, 38400, 12345]


@campaign(short=3, long=300)
def garbled_serial_lines(lab, seed):
    dice = random.Random(seed)
    board, node, line = dice.choice(PORTS)
    machine = lab.boot(board=board)
    steps = [f"speed {dice.choice(SPEEDS)}", f"iflag {sum(dice.sample(IFLAGS, dice.randrange(4)))}"]
    steps += [f"cflag {flag}" for flag in dice.sample(CFLAGS, dice.randrange(3))]
    steps += [f"write {dice.randrange(1, 3000)}", "break 1", "break 0", "read 1000000"]
    dice.shuffle(steps)
    machine.start(f"/tests/tty/port {node} {' '.join(steps)} read 1000000")

    sent = 0
    for _ in range(dice.randint(5, 40)):
        action = dice.random()
        if action < 0.5:
            data = dice.randbytes(dice.randrange(1, 300))
            machine.send(data, line)
            sent += len(data)
        elif action < 0.7:
            machine.command("type-damaged", line, dice.randrange(256), dice.choice(["parity", "framing"]))
            sent += 1
        elif action < 0.8:
            machine.send_break(line)
        else:
            machine.set_modem(line, carrier=dice.random() < 0.7, clear_to_send=dice.random() < 0.7)
        machine.output(line)
        machine.run_for(dice.choice([0, 0.01, 0.3]))

    # With the carrier and leave to send back, nothing that is written can stay stuck at the last close.
    machine.set_modem(line, carrier=True, clear_to_send=True)
    machine.send(b"\x11", line)
    machine.run_for(1)
    machine.send("\x03")  # which ends the rest of the command line too
    machine.expect("# ", seconds=600)
    assert machine.run("echo still here") == "still here\n"
    machine.halt()
    return {"bytes sent": sent}
