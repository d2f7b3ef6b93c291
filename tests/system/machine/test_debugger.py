"""The kernel debugger on the serial console, and the symbol table that it shares with /dev/ksyms."""

import re
import struct

import pytest

from machine import BOTH_PROCESSORS, BUILD, tool

KERNEL = BUILD / "zorvik-GENERIC_USB"
PROMPT = re.compile(r"^db> ", re.M)


class Debugger:
    """A machine that a BREAK has just stopped."""

    def __init__(self, lab, board="5000/200", **options):
        self.machine = lab.boot(board=board, **options)
        self.machine.run("sysctl ddb.lines=0; sysctl ddb.maxwidth=0; sysctl ddb.commandonenter=")
        self.machine.send_break()
        self.stop()

    def stop(self, seconds=600):
        self.machine.expect(PROMPT, seconds)
        return self.machine.before

    def __call__(self, command, seconds=600):
        self.machine.send(command + "\r")
        self.machine.expect(command + "\n")
        return self.stop(seconds)

    def pc(self):
        return int(self("print/x $pc"), 16)

    def resume(self, shell_command):
        self.machine.send("continue\r")
        self.machine.expect("continue\n")
        self.machine.start(shell_command)


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_looking_around(lab, board):
    db = Debugger(lab, board)
    assert re.search(r"^1 .* init wait$", db("ps"), re.M)
    # The address-space column is what "show map" takes.
    space = re.search(r"^1 +init +\w+ +\w+ +(\w+)$", db("ps/a"), re.M)[1]
    assert re.match(rf"MAP 0x{space}: \[0x[0-9a-f]+->0x80000000\]\n\s+#ent=[1-9]", db(f"show map 0x{space}"))
    assert db("print 7#4").strip() == "8"
    assert db("print/d 0t100 - 2*(1+2) + (1<<4)").strip() == "110"
    assert "Faulted in DDB; continuing..." in db("x/x 0xfff00000")
    assert "Symbol not found" in db("x/x nonesuch")
    assert "idle_loop" in db("trace")
    assert "do_sys_wait" in db("trace/t 0t1")

    db("write/b hostname 7a 76 0")
    assert db("x/s hostname").split()[-1] == "zv"
    assert int(db("call strlen(hostname)"), 16) == 2
    db("search/b hostname 76")
    assert int(db("print . - hostname"), 16) == 1

    topics = "all/procs all/pools all/mounts breaks callout devices event freelists map module panic registers"
    for command in ["dmesg", "machine cp0", "machine cpuinfo", "machine tlb", "whatis $sp", "help"] + [
        "show " + topic.replace("/", " ") for topic in f"{topics} sched_qs uvmexp vmems aio_jobs mqueue socket proc".split()
    ]:
        assert not re.search("Faulted|No such command|Ambiguous", db(command)), command

    db.resume("echo running")
    assert db.machine.finish() == "running\n"


def test_commands_expressions_and_settings(lab):
    db = Debugger(lab)
    for command, expected in [
        ("se", "Ambiguous command: se"),
        ("frobnicate", "No such command: frobnicate"),
        ("x/ 4", "Bad modifier"),
        ("print 2 * -3", "Syntax error"),
        ("print 5 / 0", "Divide by 0"),
        ("print 1 << -1", "Negative shift amount"),
        ("print 0x1g", "Bad character in number"),
        # The end is not watched: these ranges would watch nothing.
        ("watch 0xfffffffc 8", "Bad watch range"),
        ("watch hostname (-4)", "Bad watch range"),
        ("watch hostname 0", "Bad watch range"),
        ("machine kvtop 0x80030000", "not a kernel virtual address"),
        ("set $nonesuch 1", "Unknown variable"),
        # The call passes ten: an eleventh would be dropped.
        ("call strlen(hostname, 2, 3, 4, 5, 6, 7, 8, 9, 0t10, 0t11)", "Too many arguments"),
    ]:
        assert expected in db(command), command
    assert db("call strlen(hostname, 2, 3, 4, 5, 6, 7, 8, 9, 0t10)") == db("call strlen(hostname)")
    assert "No watchpoints set" in db("show watches")
    assert db("print/x 0xffffffff").strip() == "ffffffff"
    assert db("print/x 0x100000001").strip() == "1"  # a number accumulates modulo the word

    # A buffer damaged behind its magic: a size that is no size is not walked.
    size_field = "*msgbufp+0t12"
    saved = db(f"write/l {size_field} 0").split("=")[0].split()[-1]
    for size in ["0", "(-0t4096)"]:  # the sign would make it part of the address
        db(f"write/L {size_field} {size}")
        assert db("dmesg") == "message buffer not available\n", size
    db(f"write/L {size_field} {saved}")
    assert "not available" not in db("dmesg")
    # Said at the prompt, not by stopping the machine again.
    assert db("machine kvtop 0xffffb000") == "Virtual address 0xffffb000: cannot map to physical\n"
    assert db("print/x 1 << 0t33").strip() == "2"
    assert db("print/x -1 >> 0t28").strip() == "f"
    assert db("print/d 2 * (-3)").strip() == "-6"
    assert "pc" in db("sh reg")

    assert re.fullmatch(r"\$radix\s+10 = a", db("set $radix = 0t10").strip())
    assert db("print/d 10").strip() == "10"
    assert "Symbol not found" in db("print ff")
    db("set $radix 0t16")
    assert db("print/d 10").strip() == "16"

    # One line of four bytes, and an empty line goes on from there.
    first = db("x/bx sys_read,4")
    assert len(first.splitlines()) == 1 and len(first.split()) == 5
    assert db("").startswith("zorvik:sys_read+0x4:")

    assert "No breakpoints set" in db("show breaks")
    for offset in range(100):
        db(f"break sys_read+{4 * offset:#x}")
    assert "Already set." in db("break sys_read")
    # The kernel's main lies far from sys_read, whatever sys_read's length.
    assert db("break main") == "All breakpoints used.\nToo many breakpoints.\n"
    assert len(db("show breaks").splitlines()) == 101
    for offset in range(100):
        db(f"delete sys_read+{4 * offset:#x}")
    assert "Not set." in db("delete sys_read")
    # A user address would be planted in whichever process runs when the machine goes on.
    assert "Address is not in the kernel." in db("break 0x400000")
    assert "No breakpoints set" in db("show breaks")
    db("break sys_write")
    assert re.search(r"^\*\w+ +1 +zorvik:\w+\+0x[0-9a-f]+$", db("show breaks"), re.M)
    db("delete sys_write")
    db.resume("echo still here")
    assert db.machine.finish() == "still here\n"


def test_line_editing_and_paging(lab):
    db = Debugger(lab)
    typed = lambda keys: (db.machine.send(keys), db.stop())[1]

    # ^A to the start, ^D deletes the x, then an insertion there.
    assert typed("xrint/d 0t5\x01\x04p\r").endswith("5\n")
    assert typed("\x10\r").endswith("5\n")  # ^P recalls it
    assert typed("print/d 0t6\x08\x089\r").endswith("9\n")  # two rubouts, then the 9 goes on "0t"
    # A line recalled and run again unchanged is not stored twice.
    typed("print/d 0t1\r"), typed("print/d 0t2\r")
    assert typed("\x10\x10\r").endswith("1\n")
    assert typed("\x10\r").endswith("1\n")
    assert typed("\x10\x10\r").endswith("2\n")

    # The ring keeps the newest 512 bytes: of ten lines of 63 bytes, the eight newest and a cut one.
    for number in range(1, 11):
        typed(f"print/d 0t{number:02}" + " " * 50 + "\r")
    assert typed("\x10" * 20 + "\x0e\r").endswith(" 3\n")

    long_line = typed("a" * 119 + "\r")
    assert "\x07" in long_line and f"No such command: {'a' * 118}\n" in long_line

    # A full page waits for a key; a blank shows one more page, q abandons the command.
    db("set $lines 0t10")
    db("set $maxwidth 0t80")
    db.machine.send("x/x sys_read,0t200\r")
    db.machine.expect("--db_more--")
    assert len(db.machine.before.splitlines()) == 10  # the command's line, then nine of its output
    db.machine.send(" ")
    db.machine.expect("--db_more--")
    db.machine.send("q")  # the prompt follows on the line that the pager's prompt has cleared
    db.machine.expect("db> ")
    assert "zorvik:" not in db.machine.before
    db("set $lines 0")
    db("set $maxwidth 0")
    db.resume("echo on")
    assert db.machine.finish() == "on\n"


def test_signals_messages_and_reboot(lab):
    db = Debugger(lab, options=["--no-reboot"])
    db.resume("sleep 30")
    db.machine.run_for(0.5)  # of the machine's time, for the shell to start it
    db.machine.send_break()
    db.stop()
    pid = re.search(r"^(\d+) .* sleep\b", db("ps/n"), re.M)[1]
    assert "no such proc" in db("kill 0t99999")
    db(f"kill 0t{pid},0t9")
    db.machine.send("continue\r")
    assert "killed by signal 9" in db.machine.finish(status=None) and db.machine.status == 128 + 9

    db.machine.send_break()
    db.stop()
    tail = db("dmesg 0t40")
    assert 0 < len(tail) <= 41 and tail.endswith("\n")
    db.machine.send("reboot\r")
    assert db.machine.wait_exit() == "rebooted"
    assert "rebooting" in db.machine.log[-200:]


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_breakpoints(lab, board):
    db = Debugger(lab, board, options=["--stale-caches"])
    db("break sys_getppid")
    db.resume("/tests/machine/requests ask_for_parent_twice")
    # As a code address, a function's first instruction reads as the end of the function before it.
    assert re.search(r"Breakpoint in pid .*\(requests\) at\s+zorvik:\w+\+0x[0-9a-f]+:", db.stop())
    assert db("print/a $pc").strip() == "zorvik:sys_getppid"
    # The dispatcher jumps to the handler, which returns straight to the system-call exception.
    assert re.search(r"sys_getppid\+0 .*\n.*_systemcall\+.*\nUser-level", db("trace"))
    assert "sys_getppid+0x4:" in db("step")
    assert "Breakpoint" in db("continue")
    db("delete sys_getppid")
    db("break sys_write")
    assert "Breakpoint" in db("continue") and db("print/a $pc").strip() == "zorvik:sys_write"
    db("delete sys_write")

    # Stepping plants a breakpoint where the instruction leads; on the wrong side it would never stop.
    outcomes = set()
    for _ in range(150):
        here, (text, *_) = int(db("print/x $pc"), 16), db("x/i $pc").splitlines()
        db("step")
        if re.search(r":\s+b(eq|ne)", text):
            outcomes.add(int(db("print/x $pc"), 16) == here + 8)
        if len(outcomes) == 2:
            break
    assert outcomes == {True, False}

    returns_to_a_caller(db, db("next"))
    db.machine.send("continue\r")
    assert "ok ask_for_parent_twice" in db.machine.finish()


def returns_to_a_caller(db, stop):
    """After a "next": it stopped at a jump through a register that leads to just past a call, or (from a
    sequence that runs as one step) just past the call."""
    assert "After " in stop, stop
    if re.search(r"Stopped in .*\sjr\s+\w+$", stop, re.M):
        db("step")
    assert re.search(r":\s+jalr?\s", db("x/i $pc-8")), stop


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_next_over_routines_that_return_through_another_register(lab, board):
    """uiomove() returns through t7, as the copy routines do: "next" took only a jump through ra for a return, so
    it never stopped. A "next" across the console's write, and on, used to end in a panic on the 5000/260."""
    db = Debugger(lab, board)
    for function, workload in [("uiomove", "ls -l / /bin > /dev/null"), ("cnwrite", "true")]:
        db.resume(f"sleep 1; {workload}; echo stepped")  # typed before the breakpoint can stop the machine
        shown = len(db.machine.log)
        db.machine.send_break()
        db.stop()
        db(f"break {function}")
        # Some calls leave by the common way out, through ra: on until one that leaves through t7.
        for _ in range(40):
            db.machine.send("continue\r")
            assert re.search(r"Breakpoint in pid .* at\s+zorvik:\w+", db.stop(120))
            assert db("print/a $pc").strip() == f"zorvik:{function}"
            stop = db("next", seconds=120)
            returns_to_a_caller(db, stop)
            if function != "uiomove" or re.search(r"Stopped in .*\sjr\s+t7$", stop, re.M):
                break
        else:
            pytest.fail(f"no return from {function} through t7")
        db(f"delete {function}")
        db.machine.send("continue\r")
        db.machine.expect("continue\n")
        # The console's write that "next" went over may have shown it already.
        assert db.machine.finish() in ("stepped\n", "") and re.search("^stepped$", db.machine.log[shown:], re.M)
        db.machine.send_break()
        db.stop()
    db.resume("echo alive")
    assert db.machine.finish() == "alive\n"


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_next_stays_with_its_thread_and_frame(lab, board):
    """A console write that fills the output queue sleeps: "next" followed the switch into other threads, and the
    interrupts that ran into its steps, and never stopped."""
    db = Debugger(lab, board)
    db.resume("ls -l /bin /sbin > /tmp/listing; sleep 1; cat /tmp/listing; echo stepped")
    db.machine.send_break()
    db.stop()
    db("break cnwrite")
    db.machine.send("continue\r")
    thread = re.search(r"Breakpoint in pid (\d+\.\d+) \(cat\)", db.stop(120))
    assert thread
    db("delete cnwrite")
    caller, stack = (int(db(f"print/x ${name}"), 16) for name in ("ra", "sp"))
    stop = db("next", seconds=300)
    assert f"Stopped in pid {thread[1]} (cat)" in stop, stop
    if re.search(r"Stopped in .*\sjr\s+\w+$", stop, re.M):
        db("step")
    assert (db.pc(), int(db("print/x $sp"), 16)) == (caller, stack), stop
    db.machine.send("continue\r")
    db.machine.expect("continue\n")
    assert db.machine.finish().endswith("stepped\n")


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_next_takes_a_jump_to_a_routine_for_a_call(lab, board):
    """The system-call entry jumps to its handler through a1. sys_getrandom() follows a routine that ends in a
    call that never returns, so the word two before it is a call: "next" took the jump for a return."""
    db = Debugger(lab, board)
    jump = re.search(r"^zorvik:syscall\+(0x[0-9a-f]+):\s+jr\s+a1$", db("x/i syscall,32"), re.M)
    before = int(db("print/x syscall"), 16) + int(jump[1], 16) - 4
    handler = int(db("print/x sys_getrandom"), 16)
    db.resume("sleep 1; /tests/entropy/seeding root_seeds_the_pool > /dev/null; echo done")
    db.machine.send_break()
    db.stop()
    db(f"break {before:#x}")
    for _ in range(400):
        db.machine.send("continue\r")
        assert "Breakpoint" in db.stop(120)
        if int(db("print/x $a1"), 16) == handler:
            break
    else:
        pytest.fail("no call of getrandom")
    db(f"delete {before:#x}")
    caller, stack = (int(db(f"print/x ${name}"), 16) for name in ("ra", "sp"))
    stop = db("next", seconds=120)
    if re.search(r"Stopped in .*\sjr\s+\w+$", stop, re.M):
        db("step")
    assert (db.pc(), int(db("print/x $sp"), 16)) == (caller, stack), stop
    db.machine.send("continue\r")
    db.machine.expect("continue\n")
    db.machine.expect(re.compile("^done$", re.M))


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_a_step_runs_a_restartable_sequence_whole(lab, board):
    """A trap inside mutex_enter()'s restartable sequence sends it back to its load: a step that stopped there
    could never get past it."""
    db = Debugger(lab, board)
    block = int(db("print/x _lock_ras_start"), 16)
    in_a_sequence = lambda pc: 0 <= pc - block < 256 and (pc - block) & 16
    db.resume("sleep 1; ls / > /dev/null; echo alive")
    db.machine.send_break()
    db.stop()
    # Calls to mutex_enter() go straight to the sequence, whose load is its first instruction.
    db("break ras_mutex_enter")
    db.machine.send("continue\r")
    assert "Breakpoint" in db.stop(120)
    db("delete ras_mutex_enter")
    path = [db.pc()]
    while len(path) < 8 and block <= path[-1] < block + 256:
        db("step", seconds=60)
        path.append(db.pc())
        assert not in_a_sequence(path[-1]), [hex(pc) for pc in path]
    # Out of the block: just past the call, or on the slow path.
    assert not block <= path[-1] < block + 256, [hex(pc) for pc in path]
    db("break ras_mutex_enter")
    db.machine.send("continue\r")
    assert "Breakpoint" in db.stop(120)
    db("delete ras_mutex_enter")
    returns_to_a_caller(db, db("next", seconds=120))
    db.machine.send("continue\r")
    db.machine.expect("continue\n")
    assert db.machine.finish() == "alive\n"


def plain(instruction):
    """Without what is only a matter of spelling."""
    for spelling, meaning in [
        (r"\s+", " "),
        (r"(0x)?(8[0-9a-f]{7}) <.*", r"@\2"),
        (r"0x[0-9a-f]+", lambda number: str(int(number[0], 16))),
        (r"^(beq|bne)z (\w+),", r"\1 \2,zero,"),
        (r"^negu (\w+),", r"subu \1,zero,"),
        ("c0_sr", "status"),
        (r"\bc0_entryhi\b", "tlbhi"),
        (r"\bc0_entrylo([01]?)\b", lambda name: "tlblo" + (name[1] or "0")),
        (r"\bc0_", ""),
        (r"\berrorepc\b", "errepc"),
        (r"\bc1_fir\b", "0"),
        (r"\bc1_fcsr\b", "31"),
    ]:
        instruction = re.sub(spelling, meaning, instruction)
    return instruction


def as_running(machine, folder, first, size):
    """A copy of the kernel whose text holds, from `first`, what the machine runs: calls are patched at boot."""
    sections = tool("readelf", "-SW", KERNEL).decode()
    address, offset = (int(field, 16) for field in re.search(r"\.text\s+PROGBITS\s+(\w+) (\w+)", sections).groups())
    image = bytearray(KERNEL.read_bytes())
    start = offset + first - address
    image[start : start + size] = machine.read(first, size)
    copy = folder / "running"
    copy.write_bytes(image)
    return copy


@pytest.mark.parametrize("symbol, count", [("mips_emul_fp", 1500), ("start", 0x700)])
def test_disassembler(lab, symbol, count):
    db = Debugger(lab)
    first = db.machine.symbol(symbol)
    ours = re.findall(r"^(?:zorvik:.+?:|\s+bdslot:)\s+(.*)$", db(f"x/i {first:#x},{count:#x}"), re.M)
    running = as_running(db.machine, lab.folder, first, 4 * count)
    # The start-up code holds MIPS III instructions and registers, which objdump decodes only as that ISA and
    # the image's flags say MIPS I: each instruction reads as one of the two.
    listings = []
    for isa in ("mips:3000", "mips:4000"):
        listing = tool("mipsel-linux-gnu-objdump", "-dz", "-m", isa, f"--start-address={first}",
                       f"--stop-address={first + 4 * count}", running)
        listings.append(re.findall(r"^ *[0-9a-f]+:\t\w+ \t(.*)$", listing.decode(), re.M))
    assert all(len(theirs) == count for theirs in listings) and len(ours) >= count
    differences = [(mine, old, new) for mine, old, new in zip(*([plain(text) for text in texts[:count]]
                   for texts in (ours, *listings))) if mine not in (old, new)]
    assert not differences


def kernel_symbols():
    """The image's symbols as nm lists them: value, kind and the name, which may hold spaces."""
    rows = (line.split(maxsplit=2) for line in tool("mipsel-linux-gnu-nm", KERNEL).decode().splitlines())
    return [(int(value, 16) & 0xFFFFFFFF, kind, name) for value, kind, name in rows]


def test_every_symbol_has_its_demangled_name(lab):
    """c++filt, which knows the compiler's mangling, finds nothing left to demangle, and the debugger shows and
    finds names with scopes and template arguments."""
    symbols = kernel_symbols()
    names = [name for _, _, name in symbols]
    assert tool("mipsel-linux-gnu-c++filt", input="\n".join(names).encode()).decode().splitlines() == names
    functions = [(value, name) for value, kind, name in symbols if kind in "Tt"]
    template = next((value, name) for value, name in functions if name.startswith("accept_and_report<"))
    scoped = next((value, name) for value, name in functions if "::" in name and re.fullmatch(r"[\w:]+", name))

    db = Debugger(lab)
    for value, name in (template, scoped):
        assert f"zorvik:{name}:" in db(f"x/i {value:#x}")
    assert int(db(f"print/x {scoped[1]}"), 16) == scoped[0]
    assert int(db(f"print/x zorvik:{scoped[1]}"), 16) == scoped[0]
    db.resume("echo running")
    db.machine.expect("running")


def test_symbol_device(lab):
    machine = lab.boot()
    machine.run("cat /dev/ksyms > /ksyms")
    machine.halt()
    copy = lab.folder / "ksyms"
    copy.write_bytes(machine.disks[0].read("/ksyms"))

    # Demangled names hold spaces: the name is the rest of the line.
    rows = (line.split(maxsplit=7) for line in tool("readelf", "-sW", copy).decode().splitlines())
    found = {(row[7], int(row[1], 16) & 0xFFFFFFFF) for row in rows if len(row) == 8 and row[3] in ("FUNC", "OBJECT")}
    linked = {(name, value): kind for value, kind, name in kernel_symbols()}
    assert found <= linked.keys()
    assert len(found) > 0.9 * sum(kind in "TtDdBbRr" for kind in linked.values())


def test_a_table_out_of_the_builds_order_is_sorted_at_boot(lab):
    """The build leaves its mark on the image with the table that it sorted; two globals swapped after it did
    must not be taken for its order."""
    image = bytearray((BUILD / "zorvik-TEST").read_bytes())
    shoff, = struct.unpack_from("<I", image, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", image, 0x2E)
    sections = [struct.unpack_from("<10I", image, shoff + n * shentsize) for n in range(shnum)]
    _, _, _, _, offset, size, _, first_global, _, entsize = next(s for s in sections if s[1] == 2)  # SHT_SYMTAB
    middle = offset + (first_global + size // entsize) // 2 * entsize
    assert image[middle + 12] >> 4 == image[middle + entsize + 12] >> 4 == 1  # two globals, STB_GLOBAL
    image[middle:middle + 2 * entsize] = image[middle + entsize:middle + 2 * entsize] + image[middle:middle + entsize]
    kernel = lab.folder / "zorvik-swapped"
    kernel.write_bytes(image)

    machine = lab.boot(kernel=kernel)
    for name in ["the_kernels_table_is_in_order_after_the_boot", "a_module_table_is_kept_sorted_found_and_removed"]:
        machine.run(f"sysctl debug.run_test={name}", seconds=300)


def test_crash_on_request(machine):
    assert "Permission denied" in machine.run("sysctl debug.crashme.panic=1", status=1)
    machine.run("sysctl debug.crashme_enable=1; sysctl ddb.onpanic=0")
    machine.start("sysctl debug.crashme.panic=1")
    for text in ["panic: crashme plain old panic", "Begin traceback", "crashme_panic+", "User-level", "rebooting..."]:
        machine.expect(text)


def test_every_listing_reaches_its_end(lab):
    db = Debugger(lab)
    root = db("x/x rootvnode").split()[-1]
    for command in [
        "ps/a", "ps/n", "ps/w", "show all pools", "show all vmems", "show all mounts", "show aio_jobs", "show mqueue",
        "show callout", "show devices", "show event", "show files", "show freelists", "show module", "show sched_qs",
        "show socket", "show tstiles", "show uvmexp", "show map", "show proc", "show lock tty_lock",
        f"show vnode 0x{root}", f"show object 0x{root}", f"show ncache 0x{root}", "sifting ffs_mount",
    ]:
        output = db(command)
        assert not re.search("Faulted|No such command|Symbol not found", output), f"{command}: {output}"
    db.resume("echo alive")
    assert db.machine.finish() == "alive\n"
