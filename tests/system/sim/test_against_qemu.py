"""Seeded random programs must compute the same on decsim as under QEMU's user-mode emulation."""

import random
import struct

import pytest

import bare
from machine import tool

# $s6 points at the scratch memory and $s7 at the next result. The word registers always hold sign-extended
# values, without which 32-bit operations are undefined on MIPS III.
WORDS = [f"${n}" for n in range(2, 14)]
DOUBLEWORDS = [f"${n}" for n in range(14, 22)]
SCRATCH_SIZE = 64
SLOT = 8
EDGES = [0, 1, -1, 31, 32, 0x7FFF, 0x8000, 0x7FFFFFFF, -0x80000000]


class Program:
    def __init__(self, seed, level):
        self.random = random.Random(seed)
        self.mips3 = level == "mips3"
        self.text = []
        self.reals = []
        self.causes = []  # for each result, the code that led to it
        self._unreported = 0

    def emit(self, *lines):
        self.text += lines

    def record(self, store, register):
        self.causes.append(self.text[self._unreported :] + [register])
        self.emit(f"{store} {register}, 0($s7)", f"addiu $s7, $s7, {SLOT}")

    def record_register(self, register):
        self.record("sd" if self.mips3 else "sw", register)

    def value(self):
        return self.random.choice(EDGES) if self.random.random() < 0.3 else self.random.getrandbits(32) - 2**31

    def arithmetic(self, d, s, t):
        pick, bits = self.random.choice, self.random.getrandbits
        return pick(
            [
                f"{pick('addu subu and or xor nor slt sltu sllv srlv srav'.split())} {d}, {s}, {t}",
                f"{pick('sll srl sra'.split())} {d}, {s}, {bits(5)}",
                f"{pick('addiu slti sltiu'.split())} {d}, {s}, {bits(16) - 2**15}",
                f"{pick('andi ori xori'.split())} {d}, {s}, {bits(16)}",
            ]
        )

    def memory(self, register, loads, stores):
        operation, alignment = self.random.choice(list((loads | stores).items()))
        self.emit(f"{operation} {register}, {self.random.randrange(0, SCRATCH_SIZE, alignment)}($s6)", "nop")

    def multiply(self, operations, d, s, t):
        operation = self.random.choice(operations.split())
        self.emit(f"ori $at, {t}, 1", f"{operation} {'$0, ' if 'div' in operation else ''}{s}, $at", f"mfhi {d}")
        self.record_register(d)
        self.emit(f"mflo {d}", "nop", "nop")

    def branch(self, d, s, t):
        tests = [f"beq {s}, {t}", f"bne {s}, {t}", *(f"{name} {s}" for name in "blez bgtz bltz bgez".split())]
        test = self.random.choice(tests)
        if self.mips3 and self.random.getrandbits(1):
            test = test.replace(" ", "l ", 1)
        self.emit(f"{test}, 1f", self.arithmetic(d, s, t), f"addiu {d}, {d}, 77", "1:")

    def word_step(self):
        d, s, t = self.random.choices(WORDS, k=3)
        kind = self.random.randrange(8)
        if kind == 0:
            self.emit(f"li {d}, {self.value()}")
        elif kind == 1:
            loads = {"lb": 1, "lbu": 1, "lh": 2, "lhu": 2, "lw": 4, "lwl": 1, "lwr": 1}
            self.memory(d, loads, {"sb": 1, "sh": 2, "sw": 4, "swl": 1, "swr": 1})
        elif kind == 2:
            self.multiply("mult multu div divu", d, s, t)
        elif kind == 3:
            self.branch(d, s, t)
        elif kind == 4:
            self.emit(f"sra $at, {s}, 1", f"sra {d}, {t}, 1", f"{self.random.choice(['add', 'sub'])} {d}, {d}, $at")
        else:
            self.emit(self.arithmetic(d, s, t))
        self.record_register(d)

    def doubleword_step(self):
        pick = self.random.choice
        d, (s, t) = pick(DOUBLEWORDS), self.random.choices(DOUBLEWORDS + WORDS, k=2)
        kind = self.random.randrange(6)
        if kind == 0:
            self.memory(d, {"ld": 8, "lwu": 4, "ldl": 1, "ldr": 1}, {"sd": 8, "sdl": 1, "sdr": 1})
        elif kind == 1:
            self.multiply("dmult dmultu ddiv ddivu", d, s, t)
        elif kind == 2:
            self.emit(f"{pick('dsll dsrl dsra'.split())} {d}, {s}, {self.random.getrandbits(6)}")
        elif kind == 3:
            self.emit(f"daddiu {d}, {s}, {self.random.getrandbits(16) - 2**15}")
        else:
            self.emit(f"{pick('daddu dsubu dsllv dsrlv dsrav slt sltu nor xor'.split())} {d}, {s}, {t}")
        self.record_register(d)

    def load_real(self, register, form, special):
        """The hardware leaves NaNs and tiny results to software, so there are none of those."""
        value = self.random.uniform(-1, 1) * 2 ** self.random.randrange(-12, 24)
        if self.random.random() < 0.3:
            value = self.random.choice([0.0, -0.0, 0.5, 1.5, -2.5, 3.0, *special])
        packed = struct.pack("<i", self.value()) if form == "w" else struct.pack("<f" if form == "s" else "<d", value)
        self.emit(f"la $at, reals + {SLOT * len(self.reals)}")
        self.emit(f"l.d {register}, 0($at)" if form == "d" else f"lwc1 {register}, 0($at)")
        self.reals.append(int.from_bytes(packed, "little"))

    def real_step(self):
        pick = self.random.choice
        form = pick("sdsdw")
        operations = ["add", "sub", "mul", "div", "abs", "neg", "mov", "cvt.w", "cvt.d" if form == "s" else "cvt.s"]
        operations += [f"c.{pick('f un eq ueq olt ult ole ule sf ngle seq ngl lt nge le ngt'.split())}"]
        if self.mips3:
            operations += ["sqrt", f"{pick(['round', 'trunc', 'ceil', 'floor'])}.w"]
        operation = pick(["cvt.s", "cvt.d"] if form == "w" else operations)

        infinities = [] if operation.endswith(".w") else [float("inf"), -float("inf")]
        huge = [3e38 if form == "s" else 1e308] if infinities else []
        self.load_real("$f2", form, infinities + huge)
        self.load_real("$f4", form, infinities + (huge if operation != "div" else []))
        self.emit(f"li $at, {self.random.randrange(4)}", "ctc1 $at, $31", "nop")
        if operation.startswith("c."):
            self.emit(f"{operation}.{form} $f2, $f4", "nop", f"bc1{pick('tf')} 1f", "li $at, 1", "li $at, 2", "1:")
            self.record_register("$at")
        else:
            binary = operation in ("add", "sub", "mul", "div")
            self.emit(f"{operation}.{form} $f0, $f2{', $f4' if binary else ''}")
            self.record("s.d" if (operation[-1] if "." in operation else form) == "d" else "swc1", "$f0")
        self.emit("cfc1 $at, $31", "nop")
        self.record_register("$at")

    def generate(self, steps):
        self.emit("la $s6, scratch", "la $s7, results", *(f"li {r}, {self.value()}" for r in WORDS + DOUBLEWORDS))
        for _ in range(steps):
            self._unreported = len(self.text)
            self.random.choice([self.word_step, self.real_step] + [self.doubleword_step] * self.mips3)()
        self.size = SLOT * len(self.causes)

    def source(self, before, after):
        scratch = ", ".join(str(n * 37 % 256) for n in range(SCRATCH_SIZE))
        data = [".data", ".balign 8", f"scratch: .byte {scratch}", "reals:", *(f".quad {r}" for r in self.reals)]
        return "\n".join([before, *self.text, after, *data, f"results: .space {self.size}", ""])


ENABLE_FPU = "li $at, 0x20000000; mtc0 $at, $12; nop; nop"
JUDGES = {  # the emulator, and its numbers for write and exit
    "mips1": ("5000/200", ["qemu-mipsel"], 4004, 4001),
    "mips3": ("5000/260", ["qemu-mipsn32el", "-cpu", "R4000"], 6001, 6058),
}


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("level", JUDGES)
def test_same_results(tmp_path, level, seed):
    board, qemu, write, leave = JUDGES[level]
    program = Program(seed, level)
    program.generate(20_000)

    report = f"li $4, 1; la $5, results; li $6, {program.size}; li $2, {write}; syscall; li $4, 0; li $2, {leave}; syscall"
    expected = tool(*qemu, bare.assemble(tmp_path / "hosted", program.source("", report), level, 0x400000))
    with bare.run(bare.assemble(tmp_path / "bare", program.source(ENABLE_FPU, bare.HALT), level), board) as sim:
        actual = sim.read("results", program.size)
        assert sim.warnings == ""

    assert len(expected) == program.size
    for n, cause in enumerate(program.causes):
        slot = slice(n * SLOT, (n + 1) * SLOT)
        assert actual[slot][::-1].hex() == expected[slot][::-1].hex(), "\n".join(cause)
