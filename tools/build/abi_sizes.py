"""Checks that every record in sys/abi, which programs see, has its size fixed: by a static_assert of its size,
or by a request word built on it, which encodes the size.

usage: abi_sizes.py [SOURCE-ROOT]

A template's instances are fixed where the aliases that name them are asserted, so templates are passed over.
A failure names the header, the line and the record.
"""
import re
import sys
from pathlib import Path

RECORD = re.compile(r"^(?:struct|union)\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{", re.M)


def unfixed(headers):
    """The records of `headers` (names to texts) whose size nothing fixes."""
    everything = "\n".join(headers.values())
    found = []
    for name, text in sorted(headers.items()):
        for match in RECORD.finditer(text):
            before = text[: match.start()].rstrip().rsplit("\n", 1)[-1]
            if before.startswith("template"):
                continue
            record = re.escape(match.group(1))
            if re.search(rf"sizeof\((?:struct\s+|union\s+)?{record}\)\s*==", everything):
                continue
            if re.search(rf"ioctl_\w+<(?:struct\s+|union\s+)?{record}>", everything):
                continue
            line = text.count("\n", 0, match.start()) + 1
            found.append(f"{name}:{line}: {match.group(1)} has no size asserted")
    return found


def main(source_root=None):
    root = Path(source_root) if source_root else Path(__file__).resolve().parents[2]
    headers = {path.relative_to(root).as_posix(): path.read_text() for path in sorted((root / "sys/abi").rglob("*.h"))}
    found = unfixed(headers)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
