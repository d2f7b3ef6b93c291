"""Lists the ioctl request words that the headers of sys/abi define, for programs that try them all.

usage: ioctl_requests.py OUTPUT HEADER...

OUTPUT includes each header that defines any and holds KNOWN_REQUESTS, an array of them.
"""
import re
import sys
from pathlib import Path

DEFINITION = re.compile(r"\b([A-Z][A-Z0-9_]*)\s*=\s*ioctl_(?:void|in|out|inout|encode)\b")


def main():
    output, headers = Path(sys.argv[1]), sorted(Path(name) for name in sys.argv[2:])
    found = {header: DEFINITION.findall(header.read_text()) for header in headers}
    found = {header: names for header, names in found.items() if names}
    text = "// Generated from the headers of sys/abi; do not edit.\n#pragma once\n\n"
    text += "".join(f'#include "abi/{header.name}"\n' for header in found)
    text += "\nstatic constexpr ioctl_word KNOWN_REQUESTS[] = {\n"
    text += "".join(f"    {name}, // {header.name}\n" for header, names in found.items() for name in names)
    text += "};\n"
    if not output.exists() or output.read_text() != text:
        output.write_text(text)


if __name__ == "__main__":
    main()
