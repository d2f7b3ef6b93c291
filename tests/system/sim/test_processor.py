"""What QEMU's user mode cannot judge: exceptions, hazards, caches and the skipping of idle time."""

import struct

import pytest

import bare

LEVELS = {"5000/200": "mips1", "5000/260": "mips3"}
IN_DELAY_SLOT = 1 << 31
TLB_LOAD, ADDRESS_LOAD, ADDRESS_STORE, BUS_DATA, SYSCALL, RESERVED, UNUSABLE, OVERFLOW = 2, 4, 5, 7, 8, 10, 11, 12

# Makes each exception vector jump to a handler that records it, and halts.
CATCH = f"""
        .irp vector, 0x000, 0x080, 0x180
        la $t0, caught
        sll $t0, $t0, 4
        srl $t0, $t0, 6
        li $t1, 0x08000000          # j
        or $t0, $t0, $t1
        li $t1, 0x241b0000 + \\vector  # li $k1, vector
        li $t2, 0xa0000000 + \\vector
        sw $t0, 0($t2)
        sw $t1, 4($t2)
        .endr
        b begin
        mtc0 $zero, $12
caught: la $k0, results
        mfc0 $t0, $13
        mfc0 $t1, $14
        sw $t0, 0($k0)
        sw $t1, 4($k0)
        sw $k1, 8($k0)
        {bare.HALT}
begin:
"""
RESULTS = f"{bare.HALT}\n.data\nresults: .space 16\n"


def results_of(tmp_path, text, board, *options):
    with bare.run(bare.assemble(tmp_path / "program", text + RESULTS, "mips3"), board, *options) as sim:
        return sim, struct.unpack("<4I", sim.read("results", 16)), sim.counters(), sim.symbol("here")


@pytest.mark.parametrize("board", LEVELS)
def test_exceptions(tmp_path, board):
    general = 0x80 if LEVELS[board] == "mips1" else 0x180
    cases = [
        ("here: syscall", SYSCALL << 2, general),
        ("here: bne $zero, $zero, here; syscall", IN_DELAY_SLOT | SYSCALL << 2, general),
        ("li $t0, 0x7fffffff; here: addi $t0, $t0, 1", OVERFLOW << 2, general),
        ("here: lw $t0, 2($sp)", ADDRESS_LOAD << 2, general),
        ("here: sh $t0, 1($sp)", ADDRESS_STORE << 2, general),
        ("li $t0, 0xa7000000; sw $t0, 0($t0); here: lw $t0, 0($t0)", BUS_DATA << 2, general),
        ("here: mov.s $f0, $f2", 1 << 28 | UNUSABLE << 2, general),
        ("here: .word 0x7c03e83b", RESERVED << 2, general),
        ("here: lw $t0, 4($zero)", TLB_LOAD << 2, 0),
        ("li $t0, 0xc0000000; here: lw $t0, 0($t0)", TLB_LOAD << 2, general if general == 0x80 else 0),
    ]
    if LEVELS[board] == "mips1":
        later = ["sync", "ll $t0, 0($sp)", "daddu $t0, $t0, $t0", "teq $t0, $t1", "beql $t0, $t0, here"]
        cases += [(f"here: {instruction}", RESERVED << 2, general) for instruction in later]
    for text, cause, vector in cases:
        _, results, _, here = results_of(tmp_path, f"{CATCH}{text}\nnop\n", board)
        assert results[:3] == (cause, here, vector), text


def test_use_in_a_load_delay_slot_is_reported(tmp_path):
    text = """
        lwl $t0, 3($sp); lwr $t0, 0($sp); li $t0, 1    # none of these reads a value too early
        b 1f
here:   lw $t0, 0($sp)
        nop
1:      addu $t1, $t0, $t0
    """
    sim, _, counters, here = results_of(tmp_path, text, "5000/200")
    assert counters["load_delay_hazards"] == 1 and f"{here:x}" in sim.warnings


def test_skipping_idle_time_cannot_be_detected(tmp_path):
    text = """
here:   li $t0, 0xbfa00000          # the clock: interrupt 256 times a second
        li $t1, 0x28; sb $t1, 40($t0)
        li $t1, 0x46; sb $t1, 44($t0)
        la $s0, results
        li $t1, 1234567
1:      bgtz $t1, 1b                # a delay
        addiu $t1, $t1, -1
        mfc0 $t1, $9; sw $t1, 0($s0)
        lbu $t1, 48($t0)
2:      sw $t0, 12($s0); sw $zero, 12($s0)   # a wait that stores, but changes nothing
        mfc0 $t1, $13; andi $t1, $t1, 0x800; beqz $t1, 2b; nop
        mfc0 $t1, $9; sw $t1, 4($s0)
        lbu $t1, 48($t0)
3:      lw $t1, 8($s0); addiu $t1, $t1, 1; sw $t1, 8($s0)   # and one that counts in memory
        mfc0 $t1, $13; andi $t1, $t1, 0x800; beqz $t1, 3b; nop
    """
    _, skipped, counters, _ = results_of(tmp_path, text, "5000/260")
    _, executed, _, _ = results_of(tmp_path, text, "5000/260", "--no-idle-skip")
    assert skipped == executed
    assert executed[2] == pytest.approx(60e6 / 256 / 10, abs=2)  # polling Cause takes ten cycles a pass
    assert counters["delay_cycles"] > 2_400_000 and counters["idle_cycles"] > 50_000


@pytest.mark.parametrize(
    "board, options, flush, expected",
    [
        ("5000/200", [], "", (2, 2)),
        ("5000/200", ["--stale-caches"], "", (2, 1)),  # written through, but the line does not see memory change
        ("5000/260", ["--stale-caches"], "", (0, 1)),
        ("5000/260", ["--stale-caches"], "cache 0x15, 0($s0)", (0, 1)),  # only as far as the secondary cache
        ("5000/260", ["--stale-caches"], "cache 0x17, 0($s0)", (2, 2)),
        ("5000/260", ["--stale-caches", "--no-secondary-cache"], "cache 0x15, 0($s0)", (2, 2)),
    ],
)
def test_stale_lines(tmp_path, board, options, flush, expected):
    text = f"""
here:   li $s0, 0x80100000; li $s1, 0xa0100000; la $s2, results
        li $t0, 1; sw $t0, 0($s0)
        {flush}
        lw $t0, 0($s1); nop; sll $t0, $t0, 1; sw $t0, 0($s1); sw $t0, 0($s2)
        lw $t0, 0($s0); nop; sw $t0, 4($s2)
    """
    assert results_of(tmp_path, text, board, *options)[1][:2] == expected
