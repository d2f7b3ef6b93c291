"""The include checker on a small tree: what it reports, what it lets pass, and a stale exception."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools/build"))
import layers  # noqa: E402

TREE = {
    "sys/abi/types.h": "",
    "sys/kern/alloc/kmem.h": '#include "abi/types.h"\n',
    "sys/lib/list.h": '#include "abi/types.h"\n',
    "sys/lib/strings.cpp": '#include "lib/list.h"\n\n#include "kern/alloc/kmem.h"\n',
    "sys/kern/vfs/vnode.cpp": '#include "lib/list.h"\n#include "miscfs/specfs/specfs.h"\n#include "dev/cons/cons.h"\n',
    "sys/miscfs/specfs/specfs.h": '#include "kern/alloc/kmem.h"\n',
    "sys/dev/cons/cons.h": '#include "kern/alloc/kmem.h"\n#include "net/if.h"\n',
    "sys/net/if.h": "",
}


def test_the_checker_names_each_wrong_include_and_each_stale_exception(tmp_path, monkeypatch):
    for name, text in TREE.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    build = tmp_path / "build"
    (build / "generated").mkdir(parents=True)
    read = {(tmp_path / name).resolve() for name in TREE}
    monkeypatch.setattr(layers, "NOT_YET_MENDED", {("kern/vfs/vnode.cpp", "dev/cons/cons.h"), ("lib/gone.cpp", "kern/x.h")})
    assert layers.violations(tmp_path, build, read) == [
        "sys/lib/strings.cpp:3: includes kern/alloc/kmem.h: lib may not include kern",
        "sys/lib/gone.cpp: no longer includes kern/x.h: drop it from NOT_YET_MENDED",
    ]
    monkeypatch.setattr(layers, "NOT_YET_MENDED", set())
    assert "sys/kern/vfs/vnode.cpp:3: includes dev/cons/cons.h: kern may not include dev" in layers.violations(
        tmp_path, build, read)
