"""Links a kernel image and gives its symbols the plain names that the in-kernel debugger shows.

usage: link_kernel.py TOOL-PREFIX LINKER-SCRIPT IMAGE OBJECT...
"""
import subprocess
import sys
import tempfile
from pathlib import Path


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, text=True, check=True).stdout


def plain_names(cross, image):
    """Maps mangled names to the bare identifier, unless that is taken. Global symbols choose first."""
    symbols = [line.split()[-2:] for line in run(cross + "nm", image).splitlines()]
    taken = {name for _, name in symbols}
    symbols.sort(key=lambda symbol: symbol[0].islower())
    mangled = list(dict.fromkeys(name for _, name in symbols if name.startswith("_Z")))
    plain = run(cross + "c++filt", "-p", stdin="\n".join(mangled)).splitlines()
    for old, new in zip(mangled, plain):
        new = new.removeprefix("(anonymous namespace)::")
        if new.isidentifier() and new not in taken:
            taken.add(new)
            yield old, new


def main(cross, script, image, *objects):
    with tempfile.TemporaryDirectory() as scratch:
        linked, renames = Path(scratch, "linked"), Path(scratch, "renames")
        run(cross + "ld", "-EL", "-static", "--no-warn-rwx-segments", "-T", script, "-o", linked, *objects)
        renames.write_text("".join(f"{old} {new}\n" for old, new in plain_names(cross, linked)))
        run(cross + "objcopy", "--redefine-syms", renames, linked, image)


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except subprocess.CalledProcessError as failure:
        sys.exit(failure.returncode)
