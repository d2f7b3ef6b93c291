"""Bring-up aid: stands in for what is called but not yet written, and lists it in IMAGE.undefined.

A placeholder panics by name; one whose name holds "init" returns 0; missing data is zeroed.
"""
import re
import subprocess
from pathlib import Path


def make(cross, link, linked, image):
    def run(*command, stdin=None):
        return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, text=True, check=True).stdout

    run(*link, "--unresolved-symbols=ignore-all", "--noinhibit-exec", "-S", "--no-warnings", "-q")
    names = [line.split()[1] for line in run(cross + "nm", "-u", linked).splitlines() if line.split()[0] == "U"]
    plain = run(cross + "c++filt", stdin="\n".join(names)).splitlines()
    Path(image + ".undefined").write_text("".join(name + "\n" for name in sorted(plain)))
    text = ""
    for name, shown in zip(names, plain):
        text += f".globl {name}\n"
        if "(" not in shown:
            text += f".bss\n.balign 128\n{name}: .space 512\n"
        elif re.search("init|elf32_probe|dkwedge|snap|vnode_inactive|quota|qsync", shown.split("(")[0]):
            text += f".text\n{name}: move $2, $0\njr $31\n"
        else:
            text += f'.rdata\n1: .asciz "placeholder: {shown}"\n.text\n{name}: la $4, 1b\nj _Z5panicPKcz\n'
    output = linked.with_name("placeholders.o")
    run(cross + "as", "-EL", "-march=mips1", "-msoft-float", "-G0", "-o", output, stdin=".weak _Z5panicPKcz\n" + text)
    return [output]
