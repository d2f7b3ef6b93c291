"""Masters an install CD: the given trees, merged, with a list of every file's checksum at its root.

usage: install_cd.py IMAGE TREE...

The list, CHECKSUMS, holds one line of the host's `cksum` for each file, its name relative to the root;
the installer checks every file against it before it copies anything. Files belong to root on the disc,
whoever mastered it.
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

LIST = "CHECKSUMS"


def main(image, *trees):
    with tempfile.TemporaryDirectory() as scratch:
        top = Path(scratch, "cd")
        for tree in trees:
            shutil.copytree(tree, top, symlinks=True, dirs_exist_ok=True)
        files = sorted(str(p.relative_to(top)) for p in top.rglob("*") if p.is_file() and not p.is_symlink())
        sums = subprocess.run(["cksum", "--", *files], cwd=top, stdout=subprocess.PIPE, check=True).stdout
        Path(top, LIST).write_bytes(sums)
        Path(image).unlink(missing_ok=True)
        subprocess.run(
            ["xorriso", "-report_about", "SORRY", "-outdev", str(image), "-volid", "ZORVIK_INSTALL",
             "-map", str(top), "/", "-chown_r", "0", "/", "--", "-chgrp_r", "0", "/", "--", "-commit"],
            check=True)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: install_cd.py IMAGE TREE...")
    try:
        main(*sys.argv[1:])
    except subprocess.CalledProcessError as failure:
        sys.exit(failure.returncode)
