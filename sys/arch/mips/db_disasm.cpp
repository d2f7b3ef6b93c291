// The debugger's disassembler.
#include "abi/reg.h"
#include "arch/mips/instruction.h"
#include "kern/debugger/private.h"

namespace {

// A mnemonic, and its operands as a pattern. In a pattern, other characters stand for themselves:
//
//     s t d   the general registers rs, rt, rd      T D A   the numbers in rt, rd, sa
//     i x     the immediate, signed or in hex       c       the coprocessor-0 register rd
//     b j     a branch or jump target, and then the instruction in the delay slot
struct form {
    const char* name;
    // An empty string, never null, means no operands: show() reads the first character without a
    // null test.
    const char* operands;
};

// The f in FP_MEMORY is a literal and T prints a bare number, so the pattern yields operands such
// as f12,8(sp).
constexpr char PLAIN[] = "t,s,i", LOGICAL[] = "t,s,x", MEMORY[] = "t,i(s)", FP_MEMORY[] = "fT,i(s)";
// special() compares an entry's operands pointer with SHIFT to tell fixed shifts from variable
// ones. Entries must therefore name this array; a literal with the same characters would have
// another address and fail the test.
constexpr char THREE[] = "d,s,t", SHIFT[] = "d,t,A", SHIFT_BY[] = "d,t,s", PAIR[] = "s,t";

// clang-format off
constexpr form op_name[] = {
    {"spec", ""}, {"regimm", ""}, {"j", "j"}, {"jal", "j"},
    {"beq", "s,t,b"}, {"bne", "s,t,b"}, {"blez", "s,b"}, {"bgtz", "s,b"},
    {"addi", PLAIN}, {"addiu", PLAIN}, {"slti", PLAIN}, {"sltiu", PLAIN},
    {"andi", LOGICAL}, {"ori", LOGICAL}, {"xori", LOGICAL}, {"lui", "t,x"},
    {"cop0", PLAIN}, {"cop1", PLAIN}, {"cop2", PLAIN}, {"cop3", PLAIN},
    {"beql", "s,t,b"}, {"bnel", "s,t,b"}, {"blezl", "s,b"}, {"bgtzl", "s,b"},
    {"daddi", PLAIN}, {"daddiu", PLAIN}, {"ldl", PLAIN}, {"ldr", PLAIN},
    {"op34", PLAIN}, {"op35", "j"}, {"op36", PLAIN}, {"op37", PLAIN},
    {"lb", MEMORY}, {"lh", MEMORY}, {"lwl", PLAIN}, {"lw", MEMORY},
    {"lbu", MEMORY}, {"lhu", MEMORY}, {"lwr", PLAIN}, {"lwu", MEMORY},
    {"sb", MEMORY}, {"sh", MEMORY}, {"swl", PLAIN}, {"sw", MEMORY},
    {"sdl", PLAIN}, {"sdr", PLAIN}, {"swr", PLAIN}, {"cache", ""},
    {"ll", PLAIN}, {"lwc1", FP_MEMORY}, {"lwc2", FP_MEMORY}, {"lwc3", PLAIN},
    {"lld", PLAIN}, {"ldc1", FP_MEMORY}, {"ldc2", FP_MEMORY}, {"ld", MEMORY},
    {"sc", PLAIN}, {"swc1", FP_MEMORY}, {"swc2", FP_MEMORY}, {"swc3", PLAIN},
    {"scd", PLAIN}, {"sdc1", FP_MEMORY}, {"sdc2", FP_MEMORY}, {"sd", MEMORY},
};

// Indexed directly by the six-bit function field, so all 64 places must stay filled and in order.
// The placeholder names carry their index in octal: spec25 stands at 21.
constexpr form spec_name[] = {
    {"sll", SHIFT}, {"movc1", THREE}, {"srl", SHIFT}, {"sra", SHIFT},
    {"sllv", SHIFT_BY}, {"spec05", THREE}, {"srlv", SHIFT_BY}, {"srav", SHIFT_BY},
    {"jr", "s"}, {"jalr", "s"}, {"movz", THREE}, {"movn", THREE},
    {"syscall", ""}, {"break", ""}, {"spec16", THREE}, {"sync", "A"},
    {"mfhi", "d"}, {"mthi", "s"}, {"mflo", "d"}, {"mtlo", "s"},
    {"dsllv", SHIFT_BY}, {"spec25", THREE}, {"dsrlv", SHIFT_BY}, {"dsrav", SHIFT_BY},
    {"mult", PAIR}, {"multu", PAIR}, {"div", PAIR}, {"divu", PAIR},
    {"dmult", PAIR}, {"dmultu", PAIR}, {"ddiv", PAIR}, {"ddivu", PAIR},
    {"add", THREE}, {"addu", THREE}, {"sub", THREE}, {"subu", THREE},
    {"and", THREE}, {"or", THREE}, {"xor", THREE}, {"nor", THREE},
    {"spec50", THREE}, {"spec51", THREE}, {"slt", THREE}, {"sltu", THREE},
    {"dadd", THREE}, {"daddu", THREE}, {"dsub", THREE}, {"dsubu", THREE},
    {"tge", THREE}, {"tgeu", THREE}, {"tlt", THREE}, {"tltu", THREE},
    {"teq", PAIR}, {"spec65", THREE}, {"tne", THREE}, {"spec67", THREE},
    {"dsll", SHIFT}, {"spec71", THREE}, {"dsrl", SHIFT}, {"dsra", SHIFT},
    {"dsll32", SHIFT}, {"spec75", THREE}, {"dsrl32", SHIFT}, {"dsra32", SHIFT},
};

// Indexed by the rt field, which selects the operation under this opcode. Entries 8 to 14 are the
// traps, which decode() gives an immediate instead of a branch target.
constexpr const char* regimm_name[32] = {
    "bltz", "bgez", "bltzl", "bgezl", "?", "?", "?", "?",
    "tgei", "tgeiu", "tlti", "tltiu", "teqi", "?", "tnei", "?",
    "bltzal", "bgezal", "bltzall", "bgezall", "?", "?", "?", "?",
    "?", "?", "?", "?", "bposge32", "?", "?", "?",
};

// Indexed by register number. Entry 24 is t8, the register that curlwp.h reserves for the running
// thread.
constexpr const char* reg_name[REG_COUNT] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra",
};

constexpr const char* c0_reg[32] = {
    "index", "random", "tlblo0", "tlblo1", "context", "pagemask", "wired", "hwrena",
    "badvaddr", "count", "tlbhi", "compare", "status", "cause", "epc", "prid",
    "config", "lladdr", "watchlo", "watchhi", "xcontext", "cp0r21", "osscratch", "debug",
    "depc", "perfcnt", "ecc", "cacheerr", "taglo", "taghi", "errepc", "desave",
};

// Indexed by the rs field. coprocessor() appends the unit number, so entry 4 becomes mtc0 or mtc1.
constexpr const char* cop_move_name[8] = {"mfc", "dmfc", "cfc", "mfhc", "mtc", "dmtc", "ctc", "mthc"};

// Indexed by the function field less 48: function 50 gives entry 2, fcmp.eq.
constexpr const char* fp_compare_name[16] = {
    "fcmp.f", "fcmp.un", "fcmp.eq", "fcmp.ueq", "fcmp.olt", "fcmp.ult", "fcmp.ole", "fcmp.ule",
    "fcmp.sf", "fcmp.ngle", "fcmp.seq", "fcmp.ngl", "fcmp.lt", "fcmp.nge", "fcmp.le", "fcmp.ngt",
};
// clang-format on

// For the fields in which few codes have a name.
struct named_code {
    unsigned code;
    const char* name;
};

// The codes are shift amounts, because these are all encoded as a left shift of register zero into
// itself.
constexpr named_code nop_name[] = {{0, "nop"}, {1, "ssnop"}, {3, "ehb"}, {5, "pause"}};
// The codes are those of the ordinary right shifts in spec_name: 2 is also srl and 6 is also srlv.
// A match only makes a rotation possible; special() checks another field to decide.
constexpr named_code rotate_name[] = {{2, "rotr"}, {6, "rotrv"}, {22, "drotrv"}, {58, "drotr"}};
constexpr named_code c0_opname[] = {{1, "tlbr"}, {2, "tlbwi"}, {6, "tlbwr"},
                                    {8, "tlbp"}, {16, "rfe"},  {24, "eret"}};
// The codes are the rs field modulo 16, as fp_operation() computes it, so rs 17 is found under 1.
constexpr named_code fmt_name[] = {{0, "s"}, {1, "d"}, {2, "e"}, {4, "w"}};
constexpr named_code cop1_name[] = {{0, "fadd"},   {1, "fsub"},   {2, "fmpy"},   {3, "fdiv"},
                                    {4, "fsqrt"},  {5, "fabs"},   {6, "fmov"},   {7, "fneg"},
                                    {32, "fcvts"}, {33, "fcvtd"}, {34, "fcvte"}, {36, "fcvtw"}};
constexpr named_code spec2_name[] = {{0, "madd"}, {1, "maddu"}, {2, "mul"},   {4, "msub"},  {5, "msubu"},
                                     {32, "clz"}, {33, "clo"},  {36, "dclz"}, {37, "dclo"}, {63, "sdbbp"}};
// Codes 0 to 7 must all be present and be bit-field operations, since special3() hands that whole
// range to bit_field().
constexpr named_code spec3_name[] = {
    {0, "ext"},   {1, "dextm"},  {2, "dextu"}, {3, "dext"},    {4, "ins"},    {5, "dinsm"},   {6, "dinsu"},
    {7, "dins"},  {25, "lwle"},  {26, "lwre"}, {27, "cachee"}, {28, "sbe"},   {29, "she"},    {30, "sce"},
    {31, "swe"},  {32, "bshfl"}, {33, "swle"}, {34, "swre"},   {35, "prefe"}, {36, "dbshfl"}, {37, "cache"},
    {40, "lbue"}, {41, "lhue"},  {44, "lbe"},  {45, "lhe"},    {46, "lle"},   {47, "lwe"},    {59, "rdhwr"},
};
// Keyed by the shift-amount field, which selects the operation once the function has selected
// bshfl.
constexpr named_code bshfl_name[] = {{2, "wsbh"}, {16, "seb"}, {24, "seh"}};
constexpr named_code dbshfl_name[] = {{2, "dsbh"}, {5, "dshd"}};

// A linear search, so the tables need no order. Null means that the code has no name, and callers
// must test for it before printing.
template <size_t N>
const char* name_of(const named_code (&names)[N], unsigned code)
{
    for (const named_code& entry : names) {
        if (entry.code == code)
            return entry.name;
    }
    return nullptr;
}

void print_addr(db_addr_t address)
{
    db_printf("%#x", address);
    db_expr_t offset;
    // The offset is meaningful only when a name was found. At the symbol itself the offset is left
    // out, giving <name>; 16 bytes further on it gives <name+0x10>.
    if (const char* name = db_symbol_name(address, DB_STGY_ANY, &offset))
        db_printf(offset ? " <%s+%#lx>" : " <%s>", name, offset);
}

// Decodes and prints one instruction word. decode() picks a mnemonic and a pattern, show() walks
// the pattern, and operand() prints one element of it. Whether a delay slot follows is found out
// during printing, so an object serves for a single print().
class disassembler {
public:
    disassembler(uint32_t word, db_addr_t address) : insn{word}, pc(address) {}

    // Returns whether the instruction has a delay slot.
    bool print()
    {
        decode();
        db_printf("\n");
        // Valid only after decode(), which sets it as a side effect of printing.
        return delay_slot;
    }

private:
    void operand(char letter)
    {
        switch (letter) {
        case 's':
        case 't':
        case 'd':
            return db_printf("%s", reg_name[letter == 's'   ? insn.rs()
                                            : letter == 't' ? insn.rt()
                                                            : insn.rd()]);
        case 'T':
        case 'D':
        case 'A':
            return db_printf("%d", letter == 'T' ? insn.rt() : letter == 'D' ? insn.rd() : insn.shift());
        case 'i':
            return db_printf("%d", insn.immediate());
        case 'x':
            return db_printf("0x%x", insn.unsigned_immediate());
        case 'c':
            return db_printf("%s", c0_reg[insn.rd()]);
        case 'b':
        case 'j':
            // Printing a target is what marks the instruction as having a delay slot. Each pattern
            // with b or j thus reports one without further code, and a new pattern must not use
            // these letters for anything else.
            delay_slot = true;
            return print_addr(letter == 'b' ? insn.branch_target(pc) : insn.jump_target(pc));
        default:
            return db_printf("%c", letter);
        }
    }

    void show(const char* name, const char* operands)
    {
        // The tab appears only when operands follow. Callers that have already printed a mnemonic
        // pass an empty name to add just the tab and the operands.
        db_printf(*operands ? "%s\t" : "%s", name);
        while (*operands)
            operand(*operands++);
    }

    void show(const form& f) { show(f.name, f.operands); }

    void decode()
    {
        const opcode op = insn.op();
        // With register zero as the source, an add or an or merely loads its immediate. Such forms
        // are shown as li: addiu t0,zero,5 becomes li t0,5. These tests must come before the final
        // table lookup, which would print the plain form.
        const bool from_zero = insn.rs() == REG_ZERO;
        if (op == OP_SPECIAL)
            special();
        else if (op == OP_REGIMM)
            show(regimm_name[insn.rt()], insn.rt() >= 8 && insn.rt() <= 14 ? "s,i" : "s,b");
        else if (op == OP_COP0 || op == OP_COP1 || op == OP_COP2)
            coprocessor(op - OP_COP0);
        else if (op == OP_SPECIAL2)
            special2();
        else if (op == OP_SPECIAL3)
            special3();
        else if (op == OP_CACHE)
            db_printf("cache\t0x%x,0x%x(%s)", insn.rt(), insn.unsigned_immediate(), reg_name[insn.rs()]);
        else if ((op == OP_BEQ || op == OP_BEQL) && from_zero && insn.rt() == REG_ZERO)
            show("b", "b");
        else if ((op == OP_ADDI || op == OP_ADDIU || op == OP_DADDI || op == OP_DADDIU) && from_zero)
            show("li", "t,i");
        else if ((op == OP_ORI || op == OP_XORI) && from_zero)
            show("li", "t,x");
        else
            show(op_name[op]);
    }

    void special()
    {
        const unsigned function = insn.function();
        const form& usual = spec_name[function];
        // Rotations share their function code with right shifts and are marked by a 1 in the field
        // the shift does not use. With function 2, rs 0 means srl and rs 1 means rotr; with
        // function 6 the mark is in the shift amount.
        const char* rotation = name_of(rotate_name, function);

        // Everything but the shift amount is zero, so the word is sll zero,zero,n and changes no
        // register. This includes the all-zero word, which would otherwise be printed as a shift.
        if ((insn.word & ~bits(10, 6)) == 0) {
            const char* name = name_of(nop_name, insn.shift());
            show(name ? name : "nop *", "");
        } else if ((function == SPECIAL_ADDU || function == SPECIAL_OR) && insn.rt() == REG_ZERO) {
            // Adding or or-ing register zero copies rs to rd.
            show("move", "d,s");
        } else if (rotation && (usual.operands == SHIFT ? insn.rs() : insn.shift()) == 1) {
            show(rotation, usual.operands); // marked in the field that the shift leaves unused
        } else if (function == SPECIAL_SYNC && insn.shift() == 0) {
            show(usual.name, "");
        } else {
            show(usual);
        }

        // Register jumps have no b or j in their patterns, so operand() cannot mark them.
        // Assigning after show() loses nothing, as no pattern used in this method contains a
        // target.
        delay_slot = insn.is_register_jump();
        if (delay_slot && (insn.word & bit(10)))
            db_printf(".hb");
        if (function == SPECIAL_BREAK)
            db_printf("\t%d", insn.break_code());
        // The pattern has printed the two registers; the code completes the list, as in teq
        // a1,zero,0x7.
        if (function == SPECIAL_TEQ)
            db_printf(",%#x", insn.trap_code());
    }

    void special2()
    {
        constexpr unsigned MUL = 2, CLZ = 32, DCLO = 37;
        const unsigned function = insn.function();
        const char* name = name_of(spec2_name, function);
        if (!name)
            db_printf("spec2#%03o", function);
        // An unnamed function already has its number printed in octal, such as spec2#042 for 34,
        // and gets only the operands here. mul needs three registers because it writes a general
        // register, while the multiply-accumulate operations work on hi and lo.
        show(name ? name : "", function == MUL                               ? THREE
                               : name && function >= CLZ && function <= DCLO ? "s,d"
                                                                             : PAIR);
    }

    // Bit 2 of the function makes it an insertion; the next values widen the size and move the position.
    void bit_field(const char* name)
    {
        constexpr unsigned INSERT = 4, WIDE = 1, HIGH = 2;
        // Leaves 0 to 3 for extraction and insertion alike. Value 3, for dext and dins, has both
        // the WIDE and HIGH bits set but needs no adjustment, which is why the variant is compared
        // for equality below rather than tested by bits.
        const unsigned variant = insn.function() & ~INSERT;
        // An extraction stores the size less one in rd, an insertion the last bit's position. For
        // an 8-bit field at bit 8, ext has rd 7 and gives 7+1, while ins has rd 15 and gives
        // 15+1-8.
        const int size = insn.rd() + 1 - (insn.function() & INSERT ? insn.shift() : 0);
        show(name, "t,s,");
        // The five-bit fields cannot hold values of 32 and above. A dextm with rd 7 and shift 4
        // prints 4,40.
        db_printf("%d,%d", insn.shift() + (variant == HIGH ? 32 : 0), size + (variant == WIDE ? 32 : 0));
    }

    void special3()
    {
        constexpr unsigned LAST_BIT_FIELD = 7, BSHFL = 32, DBSHFL = 36;
        const unsigned function = insn.function();
        const char* name = name_of(spec3_name, function);
        if (!name) {
            db_printf("spec3#%03o", function);
            show("", PAIR);
        } else if (function <= LAST_BIT_FIELD) {
            bit_field(name);
        } else if (function == BSHFL || function == DBSHFL) {
            const char* shuffle =
                function == BSHFL ? name_of(bshfl_name, insn.shift()) : name_of(dbshfl_name, insn.shift());
            // A selector without a name falls back to the general mnemonic and shows the shift
            // field as a number.
            shuffle ? show(shuffle, "d,t") : show(name, SHIFT);
        } else if (function == SPECIAL3_RDHWR) {
            // The dollar sign is a literal and D prints the number of the hardware register, as in
            // rdhwr v1,$29.
            show(name, "t,$D");
        } else {
            // The offset is the signed upper nine bits of the immediate field. Shifting the signed
            // value keeps its sign: 0x0400 gives 8 and 0xff80 gives -1.
            db_printf("%s\t%s,%d(%s)", name, reg_name[insn.rt()], insn.immediate() >> 7, reg_name[insn.rs()]);
        }
    }

    void coprocessor(unsigned unit)
    {
        constexpr unsigned COP_BC_OTHER = 12;
        const unsigned kind = insn.rs();
        // Control registers are shown as plain numbers for unit 1, so that they are not mistaken
        // for floating-point registers, which get an f.
        const bool control_move = kind == COP_CF || kind == COP_CT;
        if (kind == COP_BC || kind == COP_BC_OTHER) {
            // The low bit of rt tells a branch on true from a branch on false. The b pattern that
            // follows also records the delay slot.
            db_printf("bc%d%c", unit, insn.rt() & 1 ? 't' : 'f');
            show("", "b");
        } else if (kind < countof(cop_move_name) && (unit != 0 || !(kind & COP_CF))) {
            // Unit 0 gets here only for the mfc, dmfc, mtc and dmtc kinds; its other kinds go on
            // to system_operation().
            db_printf("%s%d", cop_move_name[kind], unit);
            show("", unit == 0 ? "t,c" : unit == 1 && control_move ? "t,D" : "t,fD");
        } else if (unit == 0) {
            system_operation();
        } else if (unit == 1) {
            fp_operation();
        } else {
            show(op_name[OP_COP2]);
        }
    }

    void system_operation()
    {
        constexpr unsigned COP_MFMC = 11, ENABLE = 0x20;
        // The low half of the word with rd 12, which is status in c0_reg, and zeros elsewhere: 12
        // shifted left by 11 is 0x6000.
        constexpr uint32_t STATUS_OPERAND = 0x6000;
        // The enable bit is masked out so that one test accepts both forms: 0x6020 is ei and
        // 0x6000 is di. The register that receives the old status is shown only if it is not
        // register zero.
        if (insn.rs() == COP_MFMC && (insn.unsigned_immediate() & ~ENABLE) == STATUS_OPERAND)
            show(insn.word & ENABLE ? "ei" : "di", insn.rt() != REG_ZERO ? "t" : "");
        else if (const char* name = name_of(c0_opname, insn.function()))
            show(name, "");
        else
            db_printf("c0op%02o", insn.function());
    }

    void fp_operation()
    {
        constexpr unsigned FIRST_COMPARISON = 48;
        // The operations have rs values from 16 up, so the remainder is the format: 17 gives 1,
        // double.
        const unsigned function = insn.function(), format = insn.rs() % 16;
        // A six-bit function is at most 63, so the index stays within the 16 names.
        if (function >= FIRST_COMPARISON)
            db_printf("%s", fp_compare_name[function - FIRST_COMPARISON]);
        else if (const char* name = name_of(cop1_name, function))
            db_printf("%s", name);
        else
            db_printf("fop%02x", function);

        if (const char* name = name_of(fmt_name, format))
            db_printf(".%s", name);
        else
            db_printf(".fmt%x", format);
        // The destination is in the shift field and the sources are in rd and rt. Fields 2, 4 and
        // 6 print as f2,f4,f6.
        show("", "fA,fD,fT");
    }

    const instruction insn;
    const db_addr_t pc;
    // Stays false unless operand() prints a target or special() finds a register jump.
    bool delay_slot = false;
};

bool db_disasm_insn(db_addr_t address)
{
    // The word is read through the debugger's own accessor, and its address goes along because
    // targets are computed from it.
    return disassembler(db_get_value(address, INSTRUCTION_SIZE, false), address).print();
}

} // namespace

// Prints the instruction at the address, together with its delay slot if it has one, and returns
// the address after what was printed. A branch at 0x1000 returns 0x1008, any instruction without a
// slot 0x1004.
db_addr_t db_disasm(db_addr_t address)
{
    if (db_disasm_insn(address)) {
        db_printf("\t\tbdslot:\t");
        // Advances the address so that the return value skips the slot too. The result is ignored,
        // so a jump found in the slot does not extend the output further.
        db_disasm_insn(address += INSTRUCTION_SIZE);
    }
    return address + INSTRUCTION_SIZE;
}
