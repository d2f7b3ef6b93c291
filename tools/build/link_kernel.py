"""Links a kernel image and gives its symbols the plain names that the in-kernel debugger shows.

usage: link_kernel.py TOOL-PREFIX LINKER-SCRIPT IMAGE OBJECT...
"""
import itertools
import subprocess
import sys
import tempfile
from pathlib import Path


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, text=True, check=True).stdout


ANONYMOUS = "(anonymous namespace)::"


def plain_names(cross, image):
    """Maps mangled names to their demangled text, with as little of it as tells the symbol apart.

    Global symbols choose first. The bare name comes first, then the whole text with the parameters, then
    that with the anonymous namespace that was left out; a name still taken (a file's own object named as
    another's) gets "#2", "#3"... after it.
    """
    symbols = [line.split()[-2:] for line in run(cross + "nm", image).splitlines()]
    taken = {name for _, name in symbols}
    symbols.sort(key=lambda symbol: symbol[0].islower())
    mangled = list(dict.fromkeys(name for _, name in symbols if name.startswith("_Z")))
    bare = run(cross + "c++filt", "-p", stdin="\n".join(mangled)).splitlines()
    full = run(cross + "c++filt", stdin="\n".join(mangled)).splitlines()
    for old, short, long in zip(mangled, bare, full):
        choices = itertools.chain([short.replace(ANONYMOUS, ""), long.replace(ANONYMOUS, ""), long],
                                  (f"{long}#{number}" for number in itertools.count(2)))
        new = next(name for name in choices if name not in taken)
        taken.add(new)
        yield old, new


def source_file_names(cross, image):
    """The names of the image's source-file symbols.

    The boot loader copies the symbol table into memory after the kernel, where it stays for the debugger,
    which skips these. Left out, they give every machine some 40 KB back.
    """
    rows = (line.split() for line in run(cross + "readelf", "-sW", image).splitlines())
    return sorted({row[7] for row in rows if len(row) == 8 and row[3] == "FILE"})


def quoted(word):
    """A word of a response file, which splits on white space and takes quotes and backslashes."""
    return "".join("\\" + c if c.isspace() or c in "\\'\"" else c for c in word)


def main(cross, script, image, *objects):
    with tempfile.TemporaryDirectory() as scratch:
        linked, renames = Path(scratch, "linked"), Path(scratch, "renames")
        run(cross + "ld", "-EL", "-static", "--no-warn-rwx-segments", "-T", script, "-o", linked, *objects)
        # The names hold spaces, which a file of --redefine-syms cannot carry.
        renames.write_text("".join(f"--redefine-sym {quoted(old + '=' + new)}\n"
                                   for old, new in plain_names(cross, linked)) +
                           "".join(f"--strip-symbol {quoted(name)}\n" for name in source_file_names(cross, linked)))
        run(cross + "objcopy", f"@{renames}", linked, image)


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except subprocess.CalledProcessError as failure:
        sys.exit(failure.returncode)
