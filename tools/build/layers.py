"""Checks that the kernel's folders include only the layers below them.

usage: layers.py TARGET-BUILD-FOLDER

The files checked are those the compiler read for the target build, as its dependency records list them
(`ninja -t deps`). Each `#include` of such a file under sys/ is resolved as the compiler resolves it and
judged by the table below. A failure names the including file, its line and the include.
"""
import re
import subprocess
import sys
from pathlib import Path

CORE = {"arch", "kern", "uvm", "crypto"}

# The vnode layer's own pieces: every layer above lib may use them as it uses the core.
VNODE_LAYER = {"miscfs/specfs", "miscfs/deadfs", "miscfs/fifofs", "miscfs/genfs"}

# Folders inside another that stand on their own row: the packet filter, and the bridge's filtering of the
# IP it forwards, hang off the network core's hooks but read the headers of the protocols above it; so does
# synchronous PPP, whose network control protocols change the interface's addresses; so do the tunnels and
# the encapsulation table, which carry either family in either, and CARP, which shares addresses of both.
OWN_ROWS = VNODE_LAYER | {"net/zfw", "net/bridge", "net/sppp", "net/tunnel", "netinet/carp"}

BELOW_CORE = {"abi", "lib"}
ON_CORE = BELOW_CORE | CORE | VNODE_LAYER

# What each folder of sys/ may include besides itself. abi and lib depend on nothing above them; the core
# reaches drivers, file systems and protocols only through their tables and hooks.
MAY_INCLUDE = {
    "abi": set(),
    "lib": {"abi"},
    **{core: ON_CORE for core in CORE},
    "dev": ON_CORE | {"net", "net80211", "bluetooth"},  # network drivers fill the records of their stacks
    "miscfs": ON_CORE,
    "ufs": ON_CORE,
    "fs": ON_CORE | {"ufs"},
    "net": ON_CORE,
    "netinet": ON_CORE | {"net"},
    "netinet6": ON_CORE | {"net", "netinet"},  # IPv6 shares the protocol blocks and TCP of IPv4
    "net/zfw": ON_CORE | {"net", "netinet", "netinet6"},
    "net/bridge": ON_CORE | {"net", "netinet", "netinet6"},
    "net/sppp": ON_CORE | {"net", "netinet", "netinet6"},  # IPCP and IPv6CP set and read the addresses
    "net/tunnel": ON_CORE | {"net", "netinet", "netinet6"},
    "netinet/carp": ON_CORE | {"net", "netinet", "netinet6"},
    "net80211": ON_CORE | {"net"},
    "bluetooth": ON_CORE,
    "appletalk": ON_CORE | {"net"},
    "nfs": ON_CORE | {"net", "netinet"},
    "compat": ON_CORE | {"dev", "ufs", "fs", "miscfs", "net", "netinet", "net80211", "nfs"},
}

# Includes that break the rule and are still to be turned into hooks. An entry that is no longer needed
# fails the check too, so that the list only shrinks.
NOT_YET_MENDED: set[tuple[str, str]] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer(path):
    """The row of the table that a path below sys/ belongs to."""
    parts = path.split("/")
    if "/".join(parts[:2]) in OWN_ROWS:
        return "/".join(parts[:2])
    return parts[0]


def allowed(including, included):
    a, b = layer(including), layer(included)
    if a == b or b.split("/")[0] == a:
        return True
    if a in VNODE_LAYER:
        a = "miscfs"
    return b in MAY_INCLUDE.get(a, ())


def files_read(build):
    """Every file the compiler read for the target build, as absolute paths."""
    listing = subprocess.run(["ninja", "-C", build, "-t", "deps"], stdout=subprocess.PIPE, text=True, check=True)
    read = set()
    for line in listing.stdout.splitlines():
        if line.startswith("    "):
            read.add((Path(build) / line.strip()).resolve())
    return read


def violations(source_root, build, read):
    sys_root = (source_root / "sys").resolve()
    search = [sys_root, sys_root / "lib/toolchain", Path(build, "generated").resolve(), source_root / "common/lib"]
    found, used = [], set()
    for path in sorted(read):
        if not path.is_relative_to(sys_root):
            continue
        including = path.relative_to(sys_root).as_posix()
        for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(text)
            if not match:
                continue
            name = match.group(1)
            candidates = [path.parent / name] if text.split("include")[1].strip().startswith('"') else []
            target = next((c.resolve() for c in candidates + [s / name for s in search] if c.resolve() in read), None)
            if target is None or not target.is_relative_to(sys_root):
                continue
            included = target.relative_to(sys_root).as_posix()
            if allowed(including, included):
                continue
            if (including, included) in NOT_YET_MENDED:
                used.add((including, included))
                continue
            found.append(f"sys/{including}:{number}: includes {name}: {layer(including)} may not include {layer(included)}")
    for including, included in sorted(NOT_YET_MENDED - used):
        found.append(f"sys/{including}: no longer includes {included}: drop it from NOT_YET_MENDED")
    return found


def main(build):
    source_root = Path(__file__).resolve().parents[2]
    read = files_read(build)
    if not any(path.suffix == ".cpp" for path in read):
        sys.exit(f"layers: {build} has no dependency records; build it first")
    found = violations(source_root, build, read)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
