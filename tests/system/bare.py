"""Builds assembly programs that run on the simulator without a kernel."""

from decsim import Simulator
from machine import BUILD, tool

PROLOGUE = """
        .set noreorder
        .set noat
        .text
        .globl __start
__start:
"""

# Back to the firmware's monitor.
HALT = """
        li $t9, 0xbfc00018
        jr $t9
        nop
"""

ABI = {"mips1": ["-march=mips1", "-mabi=32", "-mfp32"], "mips3": ["-march=mips3", "-mabi=n32"]}


def assemble(path, text, level="mips1", address=0x80030000):
    source = path.with_suffix(".s")
    source.write_text(PROLOGUE + text)
    linking = ["-nostdlib", "-static", "-no-pie", f"-Wl,-Ttext-segment={address:#x},--build-id=none"]
    tool("mipsel-linux-gnu-gcc", *ABI[level], "-mno-abicalls", "-fno-pic", "-G0", *linking, source, "-o", path)
    return path


def run(program, board, *options):
    """Returns the simulator, halted."""
    sim = Simulator(BUILD / "decsim", program, board=board, options=options)
    assert sim.wait_exit(5) == "halted", sim.dump()
    return sim
