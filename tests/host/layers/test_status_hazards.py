"""The Status-write checker on small texts: straight on, in a branch's delay slot, and back from a routine."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools/build"))
import status_hazards as sh  # noqa: E402

BASE = 0x80030000
T0, T1, V0 = 8, 9, 2
NOP = 0
JR_RA = sh.RA << 21 | sh.JR
RFE = sh.COP0 << 26 | 1 << 25 | sh.RFE
LWC1 = 0x31 << 26
BEQ = 0x04
CFC1 = sh.COP1 << 26 | 2 << 21 | T0 << 16


def mtc0(register):
    return sh.COP0 << 26 | sh.MTC0 << 21 | register << 16 | sh.STATUS << 11


def mfc0(register):
    return sh.COP0 << 26 | sh.MFC0 << 21 | register << 16 | sh.STATUS << 11


def beq_zero(words):
    """A branch, always taken, to `words` instructions past its delay slot."""
    return BEQ << 26 | words & 0xFFFF


def jal(address):
    return sh.JAL << 26 | (address >> 2) & sh.JUMP_INDEX


def at(index):
    return BASE + 4 * index


def found(words, symbols=((0, "f"),), stubs=None):
    code = sh.Text(BASE, words, [(at(index), name) for index, name in symbols], stubs or {})
    return [(function, (write - BASE) // 4, (place - BASE) // 4) for function, write, place in sh.hazards(code)]


@pytest.mark.parametrize("words, hazards", [
    ([mtc0(T0), NOP, NOP, mfc0(T1)], []),
    ([mtc0(T0), NOP, mfc0(T1)], [("f", 0, 2)]),
    ([mtc0(T0), mtc0(T1), NOP, NOP], [("f", 0, 1)]),
    ([mtc0(T0), NOP, LWC1], [("f", 0, 2)]),
    ([mtc0(T0), CFC1], [("f", 0, 1)]),
    ([mtc0(T0), JR_RA, RFE], [("f", 0, 2)]),
    ([mtc0(0), mfc0(T1), CFC1], []),  # turning everything off
], ids=["spaced", "read", "written", "load", "control", "exception return", "zero"])
def test_the_two_instructions_behind_a_write(words, hazards):
    assert found(words) == hazards


def test_a_write_in_a_delay_slot_is_followed_to_the_target_and_on():
    words = [beq_zero(4), mtc0(T0), NOP, NOP, NOP, NOP, CFC1]
    assert found(words) == [("f", 1, 6)]
    words[3] = mfc0(T1)  # the way on when the branch is not taken
    assert found(words) == [("f", 1, 3), ("f", 1, 6)]


def test_a_write_in_a_return_slot_is_followed_behind_each_call():
    routine, stub, unknown = 0, 2, 4
    words = [JR_RA, mtc0(T0),
             sh.LUI << 26 | V0 << 16, sh.LW << 26 | V0 << 21 | sh.T9 << 16,  # stub
             NOP, NOP,  # a stub whose routine only the boot knows
             jal(at(routine)), NOP, NOP, NOP, mfc0(T1),  # spaced
             jal(at(routine)), NOP, mfc0(T1),
             jal(at(stub)), NOP, CFC1,
             jal(at(unknown)), NOP, NOP, LWC1]
    symbols = [(routine, "routine"), (stub, "stub"), (unknown, "unknown"), (6, "caller")]
    assert found(words, symbols, {at(stub): at(routine), at(unknown): None}) == [
        ("routine", 1, 13), ("routine", 1, 16), ("routine", 1, 20)]
    assert found(words, symbols, {at(stub): at(8), at(unknown): at(8)}) == [("routine", 1, 13)]
