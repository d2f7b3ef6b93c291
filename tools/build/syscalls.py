"""Expands the system-call lists of sys/abi (their format is described in syscalls.list).

usage: syscalls.py OUTPUT-FOLDER LIST...

For each section, SECTION.h: argument records, handler declarations and, for a package, its array.
For each list, TABLE.cpp: the kernel's table. For the native list also numbers.h, user.h and user.S.
"""
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

SLOTS = 512
NATIVE_TABLE = "sysent"
WIDE_TYPES = {"off_t", "dev_t", "time_t", "ino_t", "daddr_t", "int64_t", "uint64_t"}
BANNER = "// Generated from the system-call lists; do not edit.\n"

CALL = re.compile(r"(\d+)\s+(indirect\s+)?(frame\s+)?(.*?[\s*])(\w+)\((.*)\)(?:\s+as\s+(\S+))?")
ARGUMENT_REGISTERS = 4
ALIAS = re.compile(r"(\d+)\s*=\s*(\w+)")
SECTION = re.compile(r"\[(\w+)(\s+package)?\]")
UNUSED = re.compile(r"(\d+)\s*-\s*(.+)")
PARAMETER = re.compile(r"(.*?[\s*])(\w+)")


@dataclass
class Call:
    handler: str
    result: str
    parameters: list  # (type, name)
    stub: str
    indirect: bool = False
    section: str = ""
    frame: bool = False

    def words(self):
        """The number of argument words, and the positions (padding counts) of the 64-bit arguments."""
        words, position, wide = 0, 0, []
        for kind, _ in self.parameters:
            if kind in WIDE_TYPES:
                position += words % 2
                words += words % 2 + 1
                wide.append(position)
            words += 1
            position += 1
        return words, wide

    def flags(self):
        flags = [f"sycall_wide_arguments({{{', '.join(map(str, wide))}}})" for wide in [self.words()[1]] if wide]
        flags += ["SYCALL_INDIRECT"] * self.indirect + ["SYCALL_RET_64"] * (self.result in WIDE_TYPES)
        flags += ["SYCALL_ARG_PTR"] * any("*" in kind for kind, _ in self.parameters)
        flags += ["SYCALL_FULL_FRAME"] * self.frame
        flags += ["SYCALL_UNCOMMON"] * (self.frame or self.words()[0] > ARGUMENT_REGISTERS)
        return " | ".join(flags) or "0"


@dataclass
class Table:
    name: str
    slots: dict = field(default_factory=dict)  # number: (handler name, package or None)
    names: dict = field(default_factory=dict)  # number: the call's name, or a remark on an empty slot


def kernel_type(kind):
    kind = re.sub(r"\*\s*const\b", "*", kind).strip()
    if not kind.endswith("*"):
        return kind
    target = kernel_type(kind[:-1])
    return f"user_ptr<{target}>"


def parse_call(match, section):
    _, indirect, frame, result, name, listed, stub = match.groups()
    parameters = []
    for parameter in filter(None, map(str.strip, listed.split(","))):
        parts = PARAMETER.fullmatch(parameter)
        if not parts:
            raise ValueError(f"'{parameter}' needs a type and a name")
        parameters.append((parts[1].strip(), parts[2]))
    handler = name if re.match(r"\w+_sys_", name) else "sys_" + name
    call = Call(handler, result.strip(), parameters, stub or name.replace("_sys_", "_"), bool(indirect), section,
                bool(frame))
    # The dispatcher sends only calls of more words than there are argument registers the indirect way.
    if call.indirect and call.words()[0] <= ARGUMENT_REGISTERS:
        raise ValueError(f"an indirect call needs more than {ARGUMENT_REGISTERS} argument words")
    return call


def parse(path, calls, sections):
    table, section, package = None, None, None
    for line_number, line in enumerate(path.read_text().splitlines(), 1):
        line, _, remark = (part.strip() for part in line.partition("#"))
        try:
            if not line:
                continue
            if line.startswith("table "):
                table = Table(line.split()[1])
            elif match := SECTION.fullmatch(line):
                section, package = match[1], match[2] and match[1]
                sections.setdefault(section, [])
            elif match := UNUSED.fullmatch(line):
                table.names[int(match[1])] = f"#{match[1]} ({match[2]})"
            elif match := ALIAS.fullmatch(line) or CALL.fullmatch(line):
                number, handler = int(match[1]), match[2]
                if number >= SLOTS or number in table.slots:
                    raise ValueError(f"call number {number} is taken or out of range")
                if match.re is CALL:
                    call = parse_call(match, section)
                    handler = call.handler
                    calls[handler] = call
                    sections[section].append(call)
                table.slots[number] = (handler, package)
                table.names[number] = remark or re.sub(r"^(\w+_)?sys_", "", handler)
            else:
                raise ValueError("neither a section nor a call")
        except ValueError as reason:
            sys.exit(f"{path}:{line_number}: {reason}")
    return table


def entry(handler, calls):
    return f"syscall_entry<{handler}>" if handler in calls else handler


def section_header(name, members, tables, calls):
    package = [(number, handler) for table in tables for number, (handler, owner) in table.slots.items()
               if owner == name]
    borrowed = {calls[handler].section for _, handler in package if handler in calls} - {name}
    text = BANNER + '#pragma once\n\n#include "kern/exec/sysent.h"\n'
    text += "".join(f'#include "syscalls/{other}.h"\n' for other in sorted(borrowed))
    for call in members:
        fields = "".join(f"    alignas(4) alignas({kernel_type(kind)}) {kernel_type(kind)} {member};\n"
                         for kind, member in call.parameters)
        text += "\n" + forward_declarations([call]) + f"struct {call.handler}_args {{\n{fields}}};\n"
        text += f"int {call.handler}(lwp*, const {call.handler}_args&, syscall_result&);\n"
    if package:
        text += f"\ninline constexpr syscall_set {name}_syscalls[] = {{\n"
        text += "".join(f"    {{{number}, {entry(handler, calls)}}},\n" for number, handler in package) + "    {},\n};\n"
    return text


def forward_declarations(members):
    kinds = " ".join(kind for call in members for kind, _ in call.parameters)
    return "".join(f"{tag};\n" for tag in sorted(set(re.findall(r"(?:struct|union) \w+", kinds))))


def direct_entry(handler):
    """The handler itself under the table's type, so that a call needs no wrapper to reach it. The name it is
    declared under is the typed handler's mangled one, so a handler defined with other parameters still fails
    to link."""
    record = f"{handler}_args"
    symbol = f"_Z{len(handler)}{handler}P3lwpRK{len(record)}{record}R14syscall_result"
    return f"{handler}_entry", f'int {handler}_entry(lwp*, const void*, syscall_result&) asm("{symbol}");\n'


def table_source(table, calls):
    used = {calls[handler].section for handler, _ in table.slots.values() if handler in calls}
    text = BANNER + '#include "kern/exec/sysent.h"\n'
    text += "".join(f'#include "syscalls/{section}.h"\n' for section in sorted(used))
    direct = sorted({handler for handler, package in table.slots.values() if handler in calls and not package})
    text += "\n" + "".join(direct_entry(handler)[1] for handler in direct)
    text += f"\nconstinit struct sysent {table.name}[SYS_NSYSENT] = {{\n"
    module_bits = [0] * (SLOTS // 32)
    for number in range(SLOTS):
        handler, package = table.slots.get(number, ("sys_nosys", None))
        words, flags = (calls[handler].words()[0], calls[handler].flags()) if handler in calls else (0, "0")
        if package or handler == "sys_nomodule":
            handler = "sys_nomodule"
            module_bits[number // 32] |= 1 << number % 32
        call = direct_entry(handler)[0] if handler in calls else handler
        text += f"    {{{words}, {4 * words}, {flags}, {call}}}, // {number}\n"
    text += f"}};\n\nextern const uint32_t {table.name}_nomodbits[SYS_NSYSENT / 32] = {{\n"
    text += "".join(f"    {bits:#010x},\n" for bits in module_bits) + "};\n"
    return text + (names_source(table) if table.name != NATIVE_TABLE else "")


def names_source(table):
    """The calls' names, for tracing and debugging; an empty slot says why it is empty."""
    last = max(table.slots)
    names = [table.names.get(number, f"#{number} (unimplemented)" if number <= last else "# filler")
             for number in range(SLOTS)]
    text = f"\nextern const char* const {table.name.removesuffix('sysent')}syscallnames[SYS_NSYSENT] = {{\n"
    return text + "".join(f'    "{name}", // {number}\n' for number, name in enumerate(names)) + "};\n"


def user_files(table, calls):
    numbered = {}
    for number, (handler, _) in sorted(table.slots.items()):
        if handler in calls:
            numbered.setdefault(handler, (number, calls[handler]))
    numbers = BANNER + "#pragma once\n\n"
    header = BANNER + '#pragma once\n\n#include "abi/types.h"\n\n'
    header += forward_declarations([call for _, call in numbered.values()]) + '\nextern "C" {\n'
    stubs = BANNER + '#include "stub.h"\n\n'
    for number, call in numbered.values():
        name = call.handler.removeprefix("sys_") if call.stub == "-" else call.stub
        numbers += f"#define SYS_{name} {number}\n"
        if call.stub != "-":
            header += f"{call.result} {name}({', '.join(' '.join(p) for p in call.parameters)});\n"
            stubs += f"SYSCALL_STUB({name}, {number})\n"
    return {"numbers.h": numbers, "user.h": header + "}\n", "user.S": stubs}


def main(folder, *lists):
    calls, sections = {}, {}
    tables = [parse(Path(path), calls, sections) for path in lists]
    files = {f"{name}.h": section_header(name, members, tables, calls) for name, members in sections.items()}
    for table in tables:
        files[f"{table.name}.cpp"] = table_source(table, calls)
        if table.name == NATIVE_TABLE:
            files |= user_files(table, calls)
    Path(folder).mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        path = Path(folder, name)
        if not path.exists() or path.read_text() != text:
            path.write_text(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
