"""The kernel's floating point, with an FPU that refuses everything, against the host's."""

import ctypes
import math
import operator
import platform
import random
import struct

import pytest

from machine import BOTH_PROCESSORS

LIBM = ctypes.CDLL("libm.so.6")
# In the order of the FCSR's modes: nearest, toward zero, up, down.
HOST_MODES = {"x86_64": [0, 0xC00, 0x800, 0x400], "aarch64": [0, 0xC00000, 0x400000, 0x800000]}[platform.machine()]
SINGLE, DOUBLE, WORD = 16, 17, 20
LAYOUT = {SINGLE: ("<f4x", 23, 8), DOUBLE: ("<d", 52, 11), WORD: ("<i4x", 31, 0)}
CONDITION, INEXACT_FLAG = 1 << 23, 1 << 2
RECORD = struct.Struct("<IIQQQ")


def divide(a, b):
    return a / b if b else a * math.copysign(math.inf, b)


# Rounding a double result to single does no harm in these: it has more than twice the digits.
ARITHMETIC = {0: operator.add, 1: operator.sub, 2: operator.mul, 3: divide, 7: lambda a, _: -a}
ARITHMETIC[4] = lambda a, _: math.sqrt(a) if a >= 0 else math.nan
COMPARISONS = {50: operator.eq, 52: operator.lt, 54: operator.le, 53: lambda a, b: not a >= b}
OPERATIONS = [(kind, code, kind) for kind in (SINGLE, DOUBLE) for code in [*ARITHMETIC, *COMPARISONS]]
OPERATIONS += [(DOUBLE, 32, SINGLE), (WORD, 32, SINGLE), (SINGLE, 33, DOUBLE), (WORD, 33, DOUBLE)]
OPERATIONS += [(SINGLE, 36, WORD), (DOUBLE, 36, WORD)]


def instruction(kind, code):
    second = 4 if code <= 3 or code in COMPARISONS else 0
    return 0x44000000 | kind << 21 | second << 16 | 2 << 11 | code


def decode(kind, bits):
    return struct.unpack(LAYOUT[kind][0], struct.pack("<Q", bits))[0]


def operand(chance, kind, modest):
    """Mostly at the edges: of the exponent's range, of the fraction's, and near one."""
    _, fraction_bits, exponent_bits = LAYOUT[kind]
    top, ones = (1 << exponent_bits) - 1, (1 << fraction_bits) - 1
    near_one = top // 2 + chance.randint(-3, 29)
    edges = [0, 0, 1, 2, top - 1, top, top // 2, near_one, near_one, chance.randint(0, top)]
    exponent = top and (near_one if modest else chance.choice(edges))
    noise = chance.getrandbits(fraction_bits)
    fraction = chance.choice([0, 1, ones, noise, noise, noise, noise << chance.randrange(fraction_bits) & ones])
    return (chance.getrandbits(1) << exponent_bits | exponent) << fraction_bits | fraction


def host_result(code, target, mode, a, b):
    LIBM.fesetround(HOST_MODES[mode])
    value = ARITHMETIC.get(code, lambda a, _: float(a))(a, b)
    if target == SINGLE:
        value = ctypes.c_float(value).value
    LIBM.fesetround(HOST_MODES[0])
    return [round, math.trunc, math.ceil, math.floor][mode](value) if target == WORD else value


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_results_are_those_of_the_standard(lab, board):
    chance = random.Random(board)
    cases = [
        (kind, code, target, mode, operand(chance, kind, target == WORD), operand(chance, kind, False))
        for kind, code, target in OPERATIONS
        for mode in range(4)
        for _ in range(250)
    ]
    records = b"".join(RECORD.pack(instruction(kind, code), mode, a, b, 0) for kind, code, _, mode, a, b in cases)
    machine = lab.boot(lab.root_disk({"/cases": records}), board=board, options=["--refuse-fp"])
    machine.guest("machine/calculate", "/cases", "/answers")
    machine.halt()

    answers = RECORD.iter_unpack(machine.disks[0].read("/answers"))
    for (kind, code, target, mode, a, b), (_, fcsr, _, _, bits) in zip(cases, answers, strict=True):
        case = f"format {kind}, function {code}, mode {mode}: {a:x}, {b:x} gave {bits:x}"
        a, b, result = decode(kind, a), decode(kind, b), decode(target, bits)
        if code in COMPARISONS:
            assert bool(fcsr & CONDITION) == COMPARISONS[code](a, b), case
            continue
        assert repr(result) == repr(host_result(code, target, mode, a, b)), case
        if target != WORD and not math.isnan(result):
            exact = host_result(code, target, 2, a, b) == host_result(code, target, 3, a, b)
            assert bool(fcsr & INEXACT_FLAG) != exact, case
