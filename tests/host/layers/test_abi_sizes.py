"""The size checker on a few headers: asserted, fixed by a request word, a template, and one left open."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools/build"))
import abi_sizes  # noqa: E402

HEADERS = {
    "sys/abi/a.h": "struct asserted {\n    int x;\n};\nstatic_assert(sizeof(void*) != 4 || sizeof(asserted) == 4);\n",
    "sys/abi/b.h": "struct requested {\n    int x;\n};\ninline constexpr auto GET = ioctl_out<requested>('x', 1);\n"
                   "template <typename T>\nstruct shaped {\n    T x;\n};\n",
    "sys/abi/c.h": "#pragma once\n\nstruct open_ended final {\n    int x;\n};\nstruct asserted_elsewhere {\n    int y;\n};\n",
    "sys/abi/d.h": "static_assert(GET == 0x40047801 && sizeof(asserted_elsewhere) == 4);\n",
}


def test_only_a_record_that_nothing_fixes_is_named():
    assert abi_sizes.unfixed(HEADERS) == ["sys/abi/c.h:3: open_ended has no size asserted"]
