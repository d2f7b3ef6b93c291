// Looking at memory and values, searching, writing and calling.
#include "kern/debugger/private.h"
#include "lib/string.h"

// Examines, prints, searches and writes memory, and calls functions, on behalf of the debugger's
// command line. Examine and print get a parsed request and remember their last format, so a
// command without modifiers repeats it. Search and call read their own operands from the token
// stream, and write does so for its values. Examine, search and write leave their place in db_prev
// and db_next, which the `..` and `+` of a later expression read back.
void db_print_loc_and_inst(db_addr_t address)
{
    db_printsym(address, DB_STGY_PROC, db_printf);
    db_printf(":\t");
    db_disasm(address);
}

// An unprintable byte comes out as three octal digits: 10 prints as \012.
static void print_character(uint8_t c) { db_printf(isprint(c) ? "%c" : "\\%03o", c); }

// The size that a letter stands for, or 0.
static size_t size_named(char letter)
{
    // Case matters here: 'l' is four bytes, 'L' eight.
    return letter == 'b' ? 1 : letter == 'h' ? 2 : letter == 'l' ? 4 : letter == 'L' || letter == 'q' ? 8 : 0;
}

namespace {

// One examine command on its way through memory.
class examination {
public:
    explicit examination(db_addr_t start) : address(start) {}

    db_addr_t run(const char* format, db_expr_t rounds)
    {
        while (rounds-- > 0) {
            // A size letter holds only until the end of the round: "bxlx" shows a byte and then
            // four bytes, in every round alike.
            size = sizeof(int);
            for (const char* letter = format; *letter; letter++) {
                // Sizes are tried first, and a letter that is neither a size nor a format is
                // passed over.
                if (size_named(*letter))
                    size = size_named(*letter);
                else if (strchr("aprzxduocsmiI", *letter))
                    item(*letter);
            }
        }
        // A dump that stopped partway through a line still owes its text column.
        if (dumped > 0)
            end_dump_line();
        return address;
    }

private:
    static constexpr size_t DUMP_LINE = 16;

    int64_t take(size_t bytes, bool is_signed = false)
    {
        // The address moves on before the read, so it is the next unread byte that run() finally
        // returns.
        return db_get_qvalue(std::exchange(address, address + bytes), bytes, is_signed);
    }

    void item(char letter)
    {
        if (db_print_position() == 0) {
            db_printsym(address, DB_STGY_ANY, db_printf);
            db_printf(":\t");
            // Set once for an output line, so `..` afterwards means the start of the last line,
            // not its last item.
            db_prev = address;
        }
        show(letter);
        db_end_line();
    }

    void show(char letter)
    {
        // The widest octal values of 1, 2, 4 and 8 bytes have 3, 6, 11 and 22 digits, so these
        // columns keep a blank after them.
        const int width = size == 8 ? 24 : size == 4 ? 12 : 4 * size;
        switch (letter) {
        case 'a':
            // Takes no bytes, so the next letter shows what lies at this address.
            return db_printf("= 0x%lx\n", long(address));
        case 'p':
            return show_pointer();
        case 'r':
            return db_printf("%-*s", width, db_format_radix(take(size, true), false).text);
        case 'z':
            return db_printf("%-*s", width, db_format_hex(take(size, true), false).text);
        case 'x':
            return db_printf("%-*llx", width, take(size));
        case 'd':
            return db_printf("%-*lld", width, take(size, true));
        case 'u':
            return db_printf("%-*llu", width, take(size));
        case 'o':
            return db_printf("%-*llo", width, take(size));
        case 'c':
            return print_character(take(1));
        case 's':
            // The NUL is taken too, so the next item starts just after the string.
            while (const uint8_t c = take(1))
                print_character(c);
            return;
        case 'm':
            return dump_group();
        default:
            // 'i' and 'I' come here; the disassembler says where the next instruction starts.
            address = db_disasm(address);
        }
    }

    void show_pointer()
    {
        // Stays in force for the letters after 'p' in the same round.
        size = sizeof(void*);
        const db_expr_t pointer = take(size);
        db_printf("= 0x%lx ", pointer);
        db_printsym(pointer, DB_STGY_ANY, db_printf);
        db_printf("\n");
    }

    void dump_group()
    {
        const uint64_t group = take(size);
        db_printf("%0*llx ", int(2 * size), group);
        // Text runs from the number's lowest byte up: 0x64636261 gives "abcd". The second
        // condition keeps groups of mixed sizes from running past dump_text.
        for (size_t i = 0; i < size && dumped < DUMP_LINE; i++)
            dump_text[dumped++] = isprint(uint8_t(group >> 8 * i)) ? group >> 8 * i : '.';
        if (dumped == DUMP_LINE)
            end_dump_line();
    }

    void end_dump_line()
    {
        // One tab, and one more for each whole or partial group of four bytes missing from the
        // line: 16 bytes give 1 tab, 4 give 4. As `dumped` is at most 16, the subtraction cannot
        // wrap.
        for (size_t tabs = 5 - dumped / 4; tabs > 0; tabs--)
            db_printf("\t");
        // dump_text has no NUL, so the precision bounds it; the exchange also empties it for the
        // next line.
        db_printf("%.*s\n", int(std::exchange(dumped, 0)), dump_text);
    }

    db_addr_t address;
    size_t size;
    char dump_text[DUMP_LINE];
    size_t dumped = 0;
};

} // namespace

void db_examine_cmd(const db_request& rq)
{
    static char db_examine_format[DB_LINE_MAX] = "x";
    if (*rq.modifiers)
        strcpy(db_examine_format, rq.modifiers);
    // A count of -1 means that none was given, and makes one round.
    db_next = examination(rq.address).run(db_examine_format, rq.count == -1 ? 1 : rq.count);
}

void db_print_cmd(const db_request& rq)
{
    static char db_print_format = 'x';
    // Only the first letter counts. One without a case below prints an empty line and is still
    // remembered.
    if (*rq.modifiers)
        db_print_format = *rq.modifiers;

    const db_expr_t value = rq.address;
    switch (db_print_format) {
    case 'a':
        db_printsym(value, DB_STGY_ANY, db_printf);
        break;
    case 'c':
        print_character(value);
        break;
    case 'd':
        db_printf("%11ld", value);
        break;
    case 'o':
        db_printf("%15lo", value);
        break;
    case 'r':
        db_printf("%11s", db_format_radix(value, false).text);
        break;
    case 'u':
        db_printf("%11lu", value);
        break;
    case 'x':
        db_printf("%16lx", value);
        break;
    case 'z':
        db_printf("%8s", db_format_hex(value, false).text);
        break;
    }
    db_printf("\n");
}

// search[/b|/h|/l] address value [mask][,count]
void db_search_cmd(const db_request&)
{
    size_t size = sizeof(int);
    if (db_accept('/')) {
        // The modifier must be a single letter; 'L' and 'q' are then refused as wider than an int.
        size = db_accept(TOKEN_IDENTIFIER) && !db_tok_string[1] ? size_named(db_tok_string[0]) : 0;
        if (size == 0 || size > sizeof(int))
            db_error("Bad modifier\n");
    }
    db_addr_t address = db_require_expression("Address missing\n");
    const db_expr_t value = db_require_expression("Value missing\n");
    db_expr_t mask = ~0;
    // Without an expression here the mask keeps all its bits, as db_expression() then leaves its
    // argument alone.
    db_expression(&mask);
    unsigned count = db_accept(',') ? db_require_expression("Count missing\n") : ~0;
    db_skip_to_eol();

    for (; count > 0; count--, address += size) {
        // Set ahead of the read, so that a fault leaves the address being tried.
        db_prev = address;
        // Only the memory side is masked: with mask 0xff, a value of 0x1ff matches nothing.
        if ((db_expr_t(db_get_value(address, size, false)) & mask) == value)
            break;
    }
    // The matching address itself, or the one after the last tried if the count ran out.
    db_next = address;
}

// write[/size] address expression... A capital size letter spares the location a read.
void db_write_cmd(const db_request& rq)
{
    const char letter = *rq.modifiers ? *rq.modifiers : 'l';
    // Lowered first, so 'L' means four bytes here, not eight.
    const size_t size = size_named(tolower(letter));
    if (size == 0 || size > sizeof(db_expr_t))
        db_error(size ? "q not supported\n" : "Unknown size\n");

    db_addr_t address = rq.address;
    // Values are parsed and stored in turn, so an error in a later one leaves the earlier stores
    // in place.
    for (db_expr_t value; db_expression(&value); address += size) {
        db_printsym(address, DB_STGY_ANY, db_printf);
        if (islower(letter))
            db_printf("\t\t%s = ", db_num_to_str(db_get_value(address, size, false)).text);
        else
            db_printf("\t\t= ");
        db_printf("%s\n", db_num_to_str(value).text);
        db_put_value(address, size, value);
    }
    if (address == db_addr_t(rq.address))
        db_error("Nothing written.\n");
    db_next = address;
    // Two halfwords written at 0x100 leave db_prev at 0x102 and db_next at 0x104.
    db_prev = address - size;
    db_skip_to_eol();
}

// call function[(argument, ...)]
void db_fncall(const db_request&)
{
    // As many as the call below passes on: one more would be dropped without a word.
    constexpr size_t MOST_ARGUMENTS = 10;
    const db_expr_t function = db_require_expression("Bad function\n");
    // Arguments not given are passed as 0.
    db_expr_t a[MOST_ARGUMENTS] = {};
    if (db_accept('(')) {
        size_t count = db_expression(&a[0]);
        // After an empty first argument no comma is taken, so "(,1)" ends in the error below.
        while (count > 0 && db_accept(',')) {
            if (count == countof(a))
                db_error("Too many arguments\n");
            a[count++] = db_require_expression("Argument missing\n");
        }
        if (!db_accept(')'))
            db_error("?\n");
    }
    db_skip_to_eol();

    const auto call = reinterpret_cast<db_expr_t (*)(...)>(function);
    db_printf("%s\n", db_num_to_str(call(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9])).text);
}
