// The configuration language (docs/zfw.md): words separated by blanks, "#" to the end of a line, blocks in
// braces. Each statement becomes part of the load request the kernel reads.
#include <new>

#include "abi/zfw.h"
#include "kern/alloc/kmem.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "zfwctl.h"

namespace {

// Turns configuration text into the nvlist that is the load request. zfwctl_parse takes the first
// word of each statement from the parser and hands it to statement, which calls the reader for
// that kind; the reader takes further words and appends its result to an array in the request.
// Table names are resolved to ids as they are read, so a table must be declared before a rule
// names it. The first failure is kept in the parser, and the false it returns unwinds the readers,
// after which the half-built request is destroyed.
constexpr size_t MAX_WORD = 256;
// More names than the kernel takes, so that it is the kernel that refuses too many.
constexpr unsigned MAX_DECLARED_TABLES = 2 * ZFW_MAX_TABLES;
constexpr int TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PUSH = 0x08, TCP_ACK = 0x10, TCP_URG = 0x20,
              TCP_ECE = 0x40, TCP_CWR = 0x80;

// The reading position, the error state and what later statements need from earlier ones. There is
// one word buffer: the pointers that next and peek return lead into it, so a word must be copied
// or used up before the next one is read.
struct parser {
    const char* at;
    unsigned line = 1;
    zfwctl_file_reader read_file;
    zfwctl_error* error;
    zfwctl_index_reader index_of;
    bool failed = false;
    char word[MAX_WORD];
    bool have_word = false; // `word` was peeked and not yet taken
    nvlist* request;
    // A table's index here is its id in the request, so entries are only ever appended.
    char tables[MAX_DECLARED_TABLES][ZFW_TABLE_NAME_MAX];
    unsigned ntables = 0;
    // The number of entries in the request's "rules" array so far, and so the index the next one
    // will get.
    unsigned rule_count = 0;

    // Keeps only the first error, since a caller further up may add a vaguer one while unwinding.
    // It returns false so that a reader can fail and return in one statement.
    bool fail(const char* what, const char* detail = "")
    {
        if (!failed) {
            failed = true;
            error->line = line;
            strlcpy(error->message, what, sizeof error->message);
            if (*detail) {
                strlcat(error->message, ": ", sizeof error->message);
                strlcat(error->message, detail, sizeof error->message);
            }
        }
        return false;
    }

    // The next word, or null at the end. Braces and "!" stand alone; "quoted text" is one word.
    const char* next()
    {
        // A peeked word is still in the buffer, so it is handed out again without moving `at`.
        if (have_word) {
            have_word = false;
            return word;
        }
        for (;;) {
            // The comparison adds 1 for a newline and 0 for other blanks, which keeps the line
            // number right for errors.
            while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n')
                line += *at++ == '\n';
            // After a comment the loop goes round again, because the newline that ended it and
            // further blanks or comments may follow.
            if (*at != '#')
                break;
            while (*at && *at != '\n')
                at++;
        }
        if (!*at)
            return nullptr;
        // The length so far, with MAX_WORD as a mark for "too long". Once set, the mark stays,
        // since n + 1 is then never below MAX_WORD; the rest of the word is still read past. The
        // longest word that fits has 255 characters.
        size_t n = 0;
        if (*at == '{' || *at == '}' || *at == '!') {
            word[n++] = *at++;
        } else if (*at == '"') {
            // An empty pair of quotes gives an empty word, which is not the null that stands for
            // the end.
            for (at++; *at && *at != '"' && *at != '\n'; at++)
                if (n + 1 < MAX_WORD)
                    word[n++] = *at;
                else
                    n = MAX_WORD;
            if (*at != '"') {
                fail("a quoted word does not end on its line");
                return nullptr;
            }
            at++;
        } else {
            // A brace or "#" ends a bare word even without a blank, so "on eth0{" reads as three
            // words. A "!" does not: it stands alone only where a word would begin.
            for (; *at && *at != ' ' && *at != '\t' && *at != '\r' && *at != '\n' && *at != '{' &&
                   *at != '}' && *at != '#';
                 at++)
                if (n + 1 < MAX_WORD)
                    word[n++] = *at;
                else
                    n = MAX_WORD;
        }
        // Cut short, a word could say something else: a number or a path most of all.
        if (n == MAX_WORD) {
            fail("a word is too long");
            return nullptr;
        }
        word[n] = '\0';
        return word;
    }

    // At the end of the text, or on a malformed word, nothing is held back and the result is null.
    // Loops that peek then stop as they do at the end of input; the recorded failure is what tells
    // the two apart.
    const char* peek()
    {
        const char* w = next();
        have_word = w != nullptr;
        return w;
    }

    bool is(const char* w, const char* expected) { return w && strcmp(w, expected) == 0; }

    // Consumes the word only when it is the expected one, so optional keywords can be tried one
    // after another.
    bool take(const char* expected)
    {
        if (!is(peek(), expected))
            return false;
        next();
        return true;
    }

    // Reads decimal, or hexadecimal after "0x"; a leading zero alone does not change the base, so
    // "010" is ten. A null or empty word is an error too, which lets callers pass next() straight
    // in.
    bool number(const char* w, uint64_t* value, uint64_t limit)
    {
        if (!w || !*w)
            return fail("a number is missing");
        uint64_t v = 0;
        const char* c = w;
        const bool hex = c[0] == '0' && (c[1] == 'x' || c[1] == 'X');
        if (hex)
            c += 2;
        if (!*c)
            return fail("not a number", w);
        for (; *c; c++) {
            unsigned digit;
            if (*c >= '0' && *c <= '9')
                digit = unsigned(*c - '0');
            else if (hex && *c >= 'a' && *c <= 'f')
                digit = unsigned(*c - 'a' + 10);
            else if (hex && *c >= 'A' && *c <= 'F')
                digit = unsigned(*c - 'A' + 10);
            else
                return fail("not a number", w);
            // The limit is checked after every digit, so v is at most the limit before it is
            // multiplied again. The limits used here fit in 32 bits, so the 64-bit value cannot
            // wrap.
            v = v * (hex ? 16 : 10) + digit;
            if (v > limit)
                return fail("a number out of range", w);
        }
        *value = v;
        return true;
    }

    bool number_word(uint64_t* value, uint64_t limit) { return number(next(), value, limit); }

    int table_id(const char* name)
    {
        for (unsigned i = 0; i < ntables; i++)
            if (strcmp(tables[i], name) == 0)
                return int(i);
        return -1;
    }
};

bool parse_ipv4(const char* text, uint8_t* addr)
{
    for (unsigned i = 0; i < 4; i++) {
        if (*text < '0' || *text > '9')
            return false;
        unsigned value = 0;
        for (unsigned digits = 0; *text >= '0' && *text <= '9'; digits++, text++) {
            value = value * 10 + unsigned(*text - '0');
            // A fourth digit is refused even when the value stays small: "001" is read as 1, but
            // "0001" fails.
            if (value > 255 || digits == 3)
                return false;
        }
        addr[i] = uint8_t(value);
        if (i < 3 && *text++ != '.')
            return false;
    }
    return *text == '\0';
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Groups before a "::" are collected in `head` and those after it in `tail`, because the number of
// zero groups between them is known only at the end. For "2001:db8::1", head holds two groups and
// tail one, which lands in words[7]. A dotted IPv4 ending is not accepted.
bool parse_ipv6(const char* text, uint8_t* addr)
{
    uint16_t head[8], tail[8];
    unsigned nhead = 0, ntail = 0;
    bool gap = false;
    // A leading "::" is taken here because the loop expects each round to start with a digit. For
    // "::" alone the loop does not run, and the address is all zeros.
    if (text[0] == ':' && text[1] == ':') {
        gap = true;
        text += 2;
    }
    while (*text) {
        unsigned value = 0, digits = 0;
        for (int d; (d = hex_digit(*text)) >= 0; text++) {
            value = value << 4 | unsigned(d);
            if (++digits > 4)
                return false;
        }
        if (digits == 0)
            return false;
        // Checked before storing, since head and tail have room for eight groups each and a ninth
        // would run past them.
        if (nhead + ntail == 8)
            return false;
        (gap ? tail[ntail++] : head[nhead++]) = uint16_t(value);
        if (*text == '\0')
            break;
        if (*text++ != ':')
            return false;
        // A second colon right after the separator is the gap. Only one is allowed, as with two
        // the zeros could not be divided between them.
        if (*text == ':') {
            if (gap)
                return false;
            gap = true;
            text++;
        }
    }
    // With a gap at most seven groups may be written, so "::" stands for at least one; without it
    // there must be exactly eight.
    if (gap ? nhead + ntail >= 8 : nhead != 8)
        return false;
    uint16_t words[8] = {};
    for (unsigned i = 0; i < nhead; i++)
        words[i] = head[i];
    for (unsigned i = 0; i < ntail; i++)
        words[8 - ntail + i] = tail[i];
    for (unsigned i = 0; i < 8; i++) {
        addr[2 * i] = uint8_t(words[i] >> 8);
        addr[2 * i + 1] = uint8_t(words[i]);
    }
    return true;
}

} // namespace

bool zfwctl_parse_address(const char* text, uint8_t addr[16], unsigned* alen, unsigned* prefix)
{
    // A copy, because the slash is overwritten to end the address part.
    char copy[64];
    if (strlcpy(copy, text, sizeof copy) >= sizeof copy)
        return false;
    char* slash = strchr(copy, '/');
    if (slash)
        *slash++ = '\0';
    if (parse_ipv4(copy, addr))
        *alen = 4;
    else if (parse_ipv6(copy, addr))
        *alen = 16;
    else
        return false;
    *prefix = *alen * 8;
    if (slash) {
        unsigned value = 0;
        // A slash with nothing after it is an error rather than a /0.
        if (!*slash)
            return false;
        for (; *slash; slash++) {
            if (*slash < '0' || *slash > '9')
                return false;
            value = value * 10 + unsigned(*slash - '0');
            // Tested at each digit, so a long run of digits stops before the value can wrap.
            if (value > *alen * 8)
                return false;
        }
        *prefix = value;
    }
    return true;
}

namespace {

bool address_spec(parser& p, zfwctl_address* spec)
{
    // Only peeked, so that the caller still finds "port" and reads the range.
    if (p.is(p.peek(), "port"))
        return true; // "from port 53": any address
    const char* w = p.next();
    if (p.is(w, "!")) {
        spec->negated = true;
        w = p.next();
    }
    if (!w)
        return p.fail("an address is missing");
    if (p.is(w, "any")) {
        if (spec->negated)
            return p.fail("\"! any\" matches nothing");
        spec->kind = zfwctl_address::ANY;
        return true;
    }
    const size_t length = strlen(w);
    // At least one character must stand between the angle brackets, hence more than two in all.
    if (w[0] == '<' && length > 2 && w[length - 1] == '>') {
        char name[ZFW_TABLE_NAME_MAX];
        if (length - 2 >= sizeof name)
            return p.fail("a table name is too long", w);
        // The name is cut out of the brackets into its own buffer, where it can end in a null and
        // be compared with the declared names.
        memcpy(name, w + 1, length - 2);
        name[length - 2] = '\0';
        const int id = p.table_id(name);
        if (id < 0)
            return p.fail("no such table", name);
        spec->kind = zfwctl_address::TABLE;
        spec->table = uint32_t(id);
        return true;
    }
    unsigned alen, prefix;
    if (!zfwctl_parse_address(w, spec->addr, &alen, &prefix))
        return p.fail("not an address", w);
    // A /0 covers every address of its family, so its negation would select none, just as "! any"
    // does.
    if (spec->negated && prefix == 0)
        return p.fail("a negated /0 matches nothing", w);
    spec->kind = zfwctl_address::ADDRESS;
    spec->alen = uint8_t(alen);
    spec->prefix = uint8_t(prefix);
    return true;
}

// Reads "80" or "1024-2048", both ends included and in host order. A single port becomes a range
// with equal ends, which zfwctl_compile turns into one equality test. A missing half, as in "80-",
// is an empty string and fails in number.
bool port_range(parser& p, zfwctl_ports* range)
{
    const char* w = p.next();
    if (!w)
        return p.fail("a port is missing");
    char copy[32];
    if (strlcpy(copy, w, sizeof copy) >= sizeof copy)
        return p.fail("not a port", w);
    char* dash = strchr(copy, '-');
    if (dash)
        *dash++ = '\0';
    uint64_t low, high;
    if (!p.number(copy, &low, 0xffff) || !p.number(dash ? dash : copy, &high, 0xffff))
        return false;
    if (low > high)
        return p.fail("a port range runs backwards", w);
    *range = {true, uint16_t(low), uint16_t(high)};
    return true;
}

// Reads flag letters and an optional mask after a slash. "S/SA" gives flags 0x02 and mask 0x12:
// SYN set, ACK clear, the others ignored. Without a mask all eight bits are compared, so a plain
// "S" matches packets with SYN and nothing else.
bool tcp_flags(parser& p, zfwctl_criteria* c)
{
    const char* w = p.next();
    if (!w)
        return p.fail("TCP flags are missing");
    // Letters are or-ed into whichever field this points to: the flags first, the mask once a
    // slash is seen.
    int* target = &c->tcp_flags;
    // Both start at zero because bits are or-ed in; zfwctl_compile takes a negative tcp_flags as
    // "not given".
    c->tcp_flags = c->tcp_mask = 0;
    bool masked = false;
    for (const char* f = w; *f; f++) {
        int bit;
        switch (*f) {
        case 'F':
            bit = TCP_FIN;
            break;
        case 'S':
            bit = TCP_SYN;
            break;
        case 'R':
            bit = TCP_RST;
            break;
        case 'P':
            bit = TCP_PUSH;
            break;
        case 'A':
            bit = TCP_ACK;
            break;
        case 'U':
            bit = TCP_URG;
            break;
        case 'E':
            bit = TCP_ECE;
            break;
        case 'W':
            bit = TCP_CWR;
            break;
        case '/':
            if (masked)
                return p.fail("TCP flags have two masks", w);
            masked = true;
            target = &c->tcp_mask;
            // This continues the loop over the letters, skipping the or below it, as `bit` has no
            // value for a slash.
            continue;
        default:
            return p.fail("not a TCP flag", w);
        }
        *target |= bit;
    }
    if (!masked)
        c->tcp_mask = 0xff;
    return true;
}

bool protocol(parser& p, zfwctl_criteria* c)
{
    const char* w = p.next();
    static constexpr struct {
        const char* name;
        int number;
    } names[] = {{"tcp", 6}, {"udp", 17}, {"icmp", 1}, {"icmp6", 58}};
    for (const auto& known : names)
        if (p.is(w, known.name)) {
            c->proto = known.number;
            return true;
        }
    // A name that is not in the list must be a protocol number. A missing word also gets here, and
    // number reports it.
    uint64_t value;
    if (!p.number(w, &value, 255))
        return false;
    c->proto = int(value);
    return true;
}

// Reads a program file for "code FILE".
bool program_file(parser& p, nvlist* rule)
{
    const char* path = p.next();
    if (!path)
        return p.fail("a program file is missing");
    size_t size;
    // The reader is optional; without one, a "code" statement fails as an unreadable file. The
    // text it returns is freed with kern_free, so it must come from the matching allocator.
    char* text = p.read_file ? p.read_file(path, &size) : nullptr;
    if (!text)
        return p.fail("cannot read the program", path);
    bpf_insn* program = static_cast<bpf_insn*>(kern_malloc(ZFWCTL_MAX_PROGRAM * sizeof(bpf_insn), M_ZERO));
    const int count = zfwctl_read_program(text, program, ZFWCTL_MAX_PROGRAM);
    kern_free(text);
    // An empty or malformed program adds nothing, and the return below reports it. libnv copies
    // the binary, so the buffer can be freed either way.
    if (count > 0) {
        nvlist_add_number(rule, "code-type", ZFW_CODE_BPF);
        nvlist_add_binary(rule, "code", program, size_t(count) * sizeof(bpf_insn));
    }
    kern_free(program);
    return count > 0 || p.fail("not a program in text form", path);
}

// The words that select packets: all that a NAT rule takes after its translation. Its direction, interface
// and attributes are the statement's, and a name would make the kernel take it for a group without a policy.
bool is_criterion(const char* w)
{
    for (const char* criterion :
         {"family", "proto", "from", "to", "all", "flags", "icmp-type", "fragment", "code"})
        if (strcmp(w, criterion) == 0)
            return true;
    return false;
}

struct rule_context {
    uint32_t directions = 0;
    // Borrowed, not copied: it must stay valid while the rule is read, and must not point into the
    // parser's word buffer.
    const char* ifname = nullptr;
    zfwctl_criteria base; // what the statement itself already selects
};

// One rule from "pass" or "block" on; appended to `rules`.
bool rule(parser& p, bool pass, const rule_context& context, const char* array)
{
    nvlist* description = nvlist_create(0);
    // Appending to the request clones the description, so this one is destroyed on success as well
    // as on each early return.
    scope_exit destroy([&] { nvlist_destroy(description); });
    uint32_t attr = pass ? ZFW_RULE_PASS : 0;
    uint32_t directions = 0;
    // Starts from what the statement already selects; the words that follow add to it or replace
    // parts of it.
    zfwctl_criteria c = context.base;
    bool has_code = false;
    char ifname[ZFW_IFNAME_MAX] = {};
    if (context.ifname)
        strlcpy(ifname, context.ifname, sizeof ifname);
    const bool nat = strcmp(array, "nat") == 0;

    // A rule has no closing mark. It ends at the end of the text, at the "}" of its group, or at a
    // word that opens another statement. That word is only peeked, so whoever reads next still
    // finds it. A new statement keyword has to be listed here too, or a rule before it would
    // refuse it.
    for (const char* w; (w = p.peek()) && !p.is(w, "}") && !p.is(w, "pass") && !p.is(w, "block") &&
                        !p.is(w, "group") && !p.is(w, "table") && !p.is(w, "set") && !p.is(w, "default") &&
                        !p.is(w, "procedure") && !p.is(w, "alg") && !p.is(w, "nat") && !p.is(w, "npt66");) {
        // Takes the word just peeked. `w` still points at it, but only until one of the branches
        // below reads another.
        p.next();
        if (nat && !is_criterion(w))
            return p.fail("not part of a NAT rule", w);
        if (p.is(w, "stateful"))
            attr |= ZFW_RULE_STATEFUL;
        else if (p.is(w, "global-state"))
            attr |= ZFW_RULE_STATEFUL | ZFW_RULE_GSTATEFUL;
        else if (p.is(w, "final"))
            attr |= ZFW_RULE_FINAL;
        else if (p.is(w, "return-rst"))
            attr |= ZFW_RULE_RETRST;
        else if (p.is(w, "return-icmp"))
            attr |= ZFW_RULE_RETICMP;
        else if (p.is(w, "return"))
            attr |= ZFW_RULE_RETURN;
        else if (p.is(w, "in"))
            directions |= ZFW_RULE_IN;
        else if (p.is(w, "out"))
            directions |= ZFW_RULE_OUT;
        else if (p.is(w, "on")) {
            const char* name = p.next();
            if (!name || strlen(name) >= sizeof ifname)
                return p.fail("an interface name is missing or too long");
            strlcpy(ifname, name, sizeof ifname);
        } else if (p.is(w, "family")) {
            const char* f = p.next();
            if (p.is(f, "inet"))
                c.family = 4;
            else if (p.is(f, "inet6"))
                c.family = 6;
            else
                return p.fail("not a family", f ? f : "");
        } else if (p.is(w, "proto")) {
            if (!protocol(p, &c))
                return false;
        } else if (p.is(w, "from") || p.is(w, "to")) {
            // Decided before address_spec reads on, because `w` is overwritten by then.
            const bool from = p.is(w, "from");
            if (!address_spec(p, from ? &c.from : &c.to))
                return false;
            if (p.take("port") && !port_range(p, from ? &c.sport : &c.dport))
                return false;
        } else if (p.is(w, "all")) {
            // Everything: the same as saying nothing.
        } else if (p.is(w, "flags")) {
            if (!tcp_flags(p, &c))
                return false;
        } else if (p.is(w, "icmp-type")) {
            uint64_t value;
            if (!p.number_word(&value, 255))
                return false;
            c.icmp_type = int(value);
            // Directly after an ICMP type, "code" means the ICMP code; anywhere else in a rule it
            // names a program file.
            if (p.take("code")) {
                if (!p.number_word(&value, 255))
                    return false;
                c.icmp_code = int(value);
            }
        } else if (p.is(w, "fragment")) {
            c.fragment = true;
        } else if (p.is(w, "code")) {
            if (!program_file(p, description))
                return false;
            has_code = true;
        } else if (p.is(w, "apply")) {
            const char* name = p.next();
            if (!name)
                return p.fail("a procedure name is missing");
            // Added at once, since libnv copies the string and the word buffer is reused for the
            // next word.
            nvlist_add_string(description, "rproc", name);
        } else if (p.is(w, "name")) {
            const char* name = p.next();
            if (!name || strlen(name) >= ZFW_RULE_NAME_MAX)
                return p.fail("a rule name is missing or too long");
            nvlist_add_string(description, "name", name);
        } else {
            return p.fail("not part of a rule", w);
        }
    }
    // A program given by file replaces the compiled one, so criteria beside it would have no
    // effect. What the statement selected counts as well: nat_rule sets a family for a rule that
    // translates to an address, so "code" is refused there.
    if (has_code && (c.family || c.proto >= 0 || c.from.kind || c.to.kind || c.sport.given || c.dport.given ||
                     c.tcp_flags >= 0 || c.icmp_type >= 0 || c.fragment))
        return p.fail("a rule with \"code\" takes no other criteria");
    if (!has_code) {
        bpf_insn* program =
            static_cast<bpf_insn*>(kern_malloc(ZFWCTL_MAX_PROGRAM * sizeof(bpf_insn), M_ZERO));
        const char* why = "";
        // Zero means that the criteria select everything: the rule then carries no code at all. A
        // negative count leaves the reason in `why`.
        const int count = zfwctl_compile(c, program, &why);
        if (count > 0) {
            nvlist_add_number(description, "code-type", ZFW_CODE_BPF);
            nvlist_add_binary(description, "code", program, size_t(count) * sizeof(bpf_insn));
        }
        kern_free(program);
        if (count < 0)
            return p.fail(why);
    }
    // The rule's own directions win over those of its group or NAT statement; with neither,
    // ZFW_RULE_DIMASK is used.
    directions = directions ? directions : context.directions ? context.directions : ZFW_RULE_DIMASK;
    nvlist_add_number(description, "attr", attr | directions);
    if (ifname[0])
        nvlist_add_string(description, "ifname", ifname);
    // libnv refuses a second value under one key and remembers the error in the list, so a
    // repeated "name", "apply" or "code" is caught here, once, instead of at each add.
    if (nvlist_error(description))
        return p.fail("a rule says one thing twice");
    nvlist_append_nvlist_array(p.request, array, description);
    // Only the main rules are counted: groups skip by their indexes.
    if (strcmp(array, "rules") == 0)
        p.rule_count++;
    return true;
}

// Reads the group's own words, appends the group as an entry of "rules", then reads its members as
// the entries right after it. The block is optional, and a dynamic group may not have one. The
// skip-to index can be filled in only at the end, when the number of members is known.
bool group(parser& p)
{
    rule_context context;
    uint32_t attr = ZFW_RULE_GROUP;
    char name[ZFW_RULE_NAME_MAX] = {};
    char ifname[ZFW_IFNAME_MAX] = {};
    for (const char* w; (w = p.peek()) && !p.is(w, "{");) {
        p.next();
        if (p.is(w, "in"))
            context.directions |= ZFW_RULE_IN;
        else if (p.is(w, "out"))
            context.directions |= ZFW_RULE_OUT;
        else if (p.is(w, "on")) {
            const char* n = p.next();
            if (!n || strlen(n) >= sizeof ifname)
                return p.fail("an interface name is missing or too long");
            strlcpy(ifname, n, sizeof ifname);
        } else if (p.is(w, "dynamic")) {
            attr |= ZFW_RULE_DYNAMIC;
        } else if (p.is(w, "name")) {
            const char* n = p.next();
            if (!n || strlen(n) >= sizeof name)
                return p.fail("a group name is missing or too long");
            strlcpy(name, n, sizeof name);
        } else if (p.is(w, "pass") || p.is(w, "block") || p.is(w, "group") || p.is(w, "table") ||
                   p.is(w, "set") || p.is(w, "nat") || p.is(w, "npt66")) {
            // The word was already taken by next(), but nothing has been read since, so it is
            // still in the buffer and only the flag has to be set again.
            p.have_word = true; // back to the statement that follows
            break;
        } else {
            return p.fail("not part of a group", w);
        }
    }
    if ((attr & ZFW_RULE_DYNAMIC) && !name[0])
        return p.fail("a dynamic group needs a name");
    // Points at the local array, which lives until the members have been read.
    if (ifname[0])
        context.ifname = ifname;

    nvlist* description = nvlist_create(0);
    nvlist_add_number(description, "attr",
                      attr | (context.directions ? context.directions : ZFW_RULE_DIMASK));
    if (name[0])
        nvlist_add_string(description, "name", name);
    if (ifname[0])
        nvlist_add_string(description, "ifname", ifname);

    // The members follow the group; it skips to the rule after them when it does not match.
    const unsigned group_index = p.rule_count++;
    // Appended before the members, so that they get the indexes after the group's.
    nvlist_append_nvlist_array(p.request, "rules", description);
    nvlist_destroy(description);
    if (p.take("{")) {
        if (attr & ZFW_RULE_DYNAMIC)
            return p.fail("a dynamic group gets its members from rule commands");
        for (;;) {
            const char* w = p.next();
            if (!w)
                return p.fail("a group does not end");
            if (p.is(w, "}"))
                break;
            if (!p.is(w, "pass") && !p.is(w, "block"))
                return p.fail("a group holds rules only", w);
            // The rule stops in front of the "}" that ends the group, and the next round of this
            // loop takes it.
            if (!rule(p, p.is(w, "pass"), context, "rules"))
                return false;
        }
    }
    size_t count;
    // Fetched only now, because the request holds a clone of the description, and appending the
    // members may have moved the array.
    nvlist* const* rules = const_cast<nvlist* const*>(nvlist_get_nvlist_array(p.request, "rules", &count));
    // A group at index 2 with three members leaves rule_count at 6, so it skips to 6. Without
    // members it skips to 3, the entry right after it.
    nvlist_add_number(rules[group_index], "skip-to", p.rule_count);
    return true;
}

bool table(parser& p)
{
    const char* w = p.next();
    if (!w || strlen(w) >= ZFW_TABLE_NAME_MAX)
        return p.fail("a table name is missing or too long");
    if (p.ntables == MAX_DECLARED_TABLES)
        return p.fail("too many tables");
    if (p.table_id(w) >= 0)
        return p.fail("a table is declared twice", w);
    // Stored before the next word overwrites it; errors and the description use this copy.
    strlcpy(p.tables[p.ntables], w, ZFW_TABLE_NAME_MAX);
    const unsigned id = p.ntables++;
    if (!p.take("type"))
        return p.fail("a table needs a type");
    const char* type_name = p.next();
    static constexpr struct {
        const char* name;
        int type;
    } types[] = {{"ipset", ZFW_TABLE_IPSET},
                 {"lpm", ZFW_TABLE_LPM},
                 {"const", ZFW_TABLE_CONST},
                 {"ifaddr", ZFW_TABLE_IFADDR}};
    // Zero stands for "no such type" after the loop, which relies on the listed constants being
    // nonzero.
    int type = 0;
    for (const auto& known : types)
        if (p.is(type_name, known.name))
            type = known.type;
    if (!type)
        return p.fail("not a table type", type_name ? type_name : "");

    nvlist* description = nvlist_create(0);
    scope_exit destroy([&] { nvlist_destroy(description); });
    nvlist_add_string(description, "name", p.tables[id]);
    nvlist_add_number(description, "id", id);
    nvlist_add_number(description, "type", uint64_t(type));

    // A constant table's addresses, gathered for its database.
    struct const_value {
        uint8_t addr[16];
        size_t length;
    };
    const_value* values = nullptr;
    size_t nvalues = 0, room = 0;
    // Captures the pointer by reference, so it frees the array as it is after the last
    // reallocation, or null if no value was read.
    scope_exit free_values([&] { kern_free(values); });
    if (p.take("{")) {
        // Refused as soon as the block opens, so even an empty one is an error for this type.
        if (type == ZFW_TABLE_IFADDR)
            return p.fail("the kernel fills interface-address tables");
        for (;;) {
            const char* entry = p.next();
            if (!entry)
                return p.fail("a table does not end");
            if (p.is(entry, "}"))
                break;
            uint8_t addr[16];
            unsigned alen, prefix;
            if (!zfwctl_parse_address(entry, addr, &alen, &prefix))
                return p.fail("not an address", entry);
            const bool whole = prefix == alen * 8;
            if (type == ZFW_TABLE_CONST) {
                if (!whole)
                    return p.fail("a constant table holds whole addresses", entry);
                if (nvalues == room) {
                    // Room doubles from 64, so adding many addresses causes few reallocations.
                    room = room ? 2 * room : 64;
                    values = static_cast<const_value*>(kern_realloc(values, room * sizeof *values, M_WAITOK));
                }
                memcpy(values[nvalues].addr, addr, alen);
                values[nvalues++].length = alen;
                continue;
            }
            nvlist* item = nvlist_create(0);
            nvlist_add_binary(item, "addr", addr, alen);
            // A whole address is marked with ZFW_NO_NETMASK in place of its length.
            nvlist_add_number(item, "mask", whole ? ZFW_NO_NETMASK : prefix);
            nvlist_append_nvlist_array(description, "entries", item);
            nvlist_destroy(item);
        }
    }
    if (type == ZFW_TABLE_CONST) {
        // One element more than needed, so that an empty table does not ask for zero bytes.
        const uint8_t** image_values =
            static_cast<const uint8_t**>(kern_malloc((nvalues + 1) * sizeof(uint8_t*), M_WAITOK));
        size_t* lengths = static_cast<size_t*>(kern_malloc((nvalues + 1) * sizeof(size_t), M_WAITOK));
        scope_exit free_index([&] {
            kern_free(image_values);
            kern_free(lengths);
        });
        // The pointers are taken only after the last address is in, because growing `values` may
        // move it.
        for (size_t i = 0; i < nvalues; i++) {
            image_values[i] = values[i].addr;
            lengths[i] = values[i].length;
        }
        size_t size;
        // An address listed twice also ends up here as a null, since equal keys cannot be told
        // apart by any seed.
        void* image = zfwctl_cdb_write(image_values, lengths, nvalues, &size);
        if (!image)
            return p.fail("cannot write the table's database", p.tables[id]);
        nvlist_add_binary(description, "data", image, size);
        kern_free(image);
    }
    nvlist_append_nvlist_array(p.request, "tables", description);
    return true;
}

// The RFC 6296 adjustment for translating `from` to `to`: the one's complement sum of the first prefix's
// words minus that of the second's, over the 16-bit words the prefix covers.
uint16_t npt66_adjustment(const uint8_t from[16], const uint8_t to[16], unsigned prefix)
{
    const auto sum = [&](const uint8_t* addr) {
        uint32_t total = 0;
        // Rounds up to whole words: a /48 sums three of them and a /50 sums four.
        for (unsigned i = 0; i < (prefix + 15) / 16; i++)
            total += unsigned(addr[2 * i] << 8 | addr[2 * i + 1]);
        // Carries are added back in at the low end, as one's complement addition requires: 0x1cf48
        // becomes 0xcf49.
        while (total >> 16)
            total = (total & 0xffff) + (total >> 16);
        return total;
    };
    // Adding the complement subtracts. From fd00:1:2::/48 to 2001:db8:1::/48 the sums are 0xfd03
    // and 0x2dba; 0xfd03 + 0xd245 = 0x1cf48, which folds to 0xcf49.
    uint32_t adjustment = sum(from) + (~sum(to) & 0xffff);
    while (adjustment >> 16)
        adjustment = (adjustment & 0xffff) + (adjustment >> 16);
    return uint16_t(adjustment);
}

struct nat_policy {
    int type = 0;
    uint32_t flags = 0;
    uint8_t addr[16] = {};
    unsigned alen = 0, prefix = 0;
    // Negative when the rule translates to `addr` and `prefix`; otherwise the table's id, and the
    // address fields stay unset.
    int table = -1;
    uint16_t port = 0; // network order
    int algo = ZFW_ALGO_NONE;
    uint16_t npt66_adj = 0;
};

// One NAT rule: the criteria that follow, then the policy's keys.
bool nat_rule(parser& p, const nat_policy& policy, const char* ifname, const zfwctl_criteria& base)
{
    rule_context context;
    context.directions = policy.type == ZFW_NATOUT ? ZFW_RULE_OUT : ZFW_RULE_IN;
    context.ifname = ifname;
    context.base = base;
    // The program tests the policy's family, so that the other family's packets never reach it.
    if (policy.table < 0)
        context.base.family = policy.alen == 16 ? 6 : 4;
    // Appends the new entry to the "nat" array, which is why the policy's keys are added to the
    // last element below.
    if (!rule(p, true, context, "nat"))
        return false;
    // A failed append would leave the array missing or short, so the error is checked before the
    // last entry is looked up.
    if (nvlist_error(p.request))
        return p.fail("the request cannot be built");
    size_t count;
    nvlist* const* rules = const_cast<nvlist* const*>(nvlist_get_nvlist_array(p.request, "nat", &count));
    nvlist* made = rules[count - 1];
    // rule has already stored an "attr", and a second value under the same key would be an error,
    // so the old one is removed first.
    nvlist_free_number(made, "attr");
    nvlist_add_number(made, "attr", ZFW_RULE_PASS | ZFW_RULE_FINAL | uint64_t(context.directions));
    nvlist_add_number(made, "type", uint64_t(policy.type));
    nvlist_add_number(made, "flags", policy.flags);
    if (policy.table >= 0) {
        nvlist_add_number(made, "nat-table-id", uint64_t(policy.table));
    } else {
        nvlist_add_binary(made, "nat-addr", policy.addr, policy.alen);
        nvlist_add_number(made, "nat-mask",
                          policy.prefix == policy.alen * 8 ? ZFW_NO_NETMASK : policy.prefix);
    }
    nvlist_add_number(made, "nat-port", policy.port);
    nvlist_add_number(made, "nat-algo", uint64_t(policy.algo));
    if (policy.algo == ZFW_ALGO_NPT66)
        nvlist_add_number(made, "npt66-adj", policy.npt66_adj);
    return true;
}

// Accepts the null of a missing word and reports it like a malformed address.
bool nat_address(parser& p, const char* w, uint8_t addr[16], unsigned* alen, unsigned* prefix)
{
    if (!w || !zfwctl_parse_address(w, addr, alen, prefix))
        return p.fail("not an address", w ? w : "");
    return true;
}

// Where the parser stands, to read the same criteria twice.
struct parser_place {
    const char* at;
    unsigned line;
    bool have_word;
    // The text of a peeked word exists only in the parser's buffer, so it has to be saved along
    // with the position.
    char word[MAX_WORD];
};

parser_place place_of(const parser& p)
{
    parser_place place = {p.at, p.line, p.have_word, {}};
    memcpy(place.word, p.word, sizeof place.word);
    return place;
}

// Only the reading position goes back. The request, the tables, the rule count and any failure
// stay as they are.
void return_to(parser& p, const parser_place& place)
{
    p.at = place.at;
    p.line = place.line;
    p.have_word = place.have_word;
    memcpy(p.word, place.word, sizeof p.word);
}

bool interface_word(parser& p, char ifname[ZFW_IFNAME_MAX])
{
    if (!p.take("on"))
        return p.fail("a NAT rule needs \"on IFNAME\"");
    const char* name = p.next();
    if (!name || strlen(name) >= ZFW_IFNAME_MAX)
        return p.fail("an interface name is missing or too long");
    strlcpy(ifname, name, ZFW_IFNAME_MAX);
    return true;
}

// "nat out|in|both on IFNAME ..." and "npt66 on IFNAME INSIDE/LEN OUTSIDE/LEN".
bool nat_statement(parser& p, bool npt66)
{
    int way = ZFW_NATOUT;
    // Prefix translation is written once but always makes two rules, one for each direction.
    bool both = npt66;
    if (!npt66) {
        const char* w = p.next();
        if (p.is(w, "in"))
            way = ZFW_NATIN;
        else if (p.is(w, "both"))
            both = true;
        else if (!p.is(w, "out"))
            return p.fail("a NAT rule is in, out or both", w ? w : "");
    }
    char ifname[ZFW_IFNAME_MAX];
    if (!interface_word(p, ifname))
        return false;

    nat_policy policy;
    uint8_t inside[16] = {};
    unsigned inside_alen = 0, inside_prefix = 0;
    if (both) {
        // The inside address or prefix comes first, then what it becomes outside.
        if (!nat_address(p, p.next(), inside, &inside_alen, &inside_prefix))
            return false;
    }
    // The address translated to, or for plain NAT a table in angle brackets.
    const char* w = p.next();
    const size_t length = w ? strlen(w) : 0;
    if (!npt66 && length > 2 && w[0] == '<' && w[length - 1] == '>') {
        char name[ZFW_TABLE_NAME_MAX];
        if (length - 2 >= sizeof name)
            return p.fail("a table name is too long", w);
        memcpy(name, w + 1, length - 2);
        name[length - 2] = '\0';
        // Only the interface-address tables can hand out an address by its index.
        if (strncmp(name, ZFW_IFADDR_TABLE_PREFIX, strlen(ZFW_IFADDR_TABLE_PREFIX)) != 0)
            return p.fail("a NAT pool must be an interface-address table", name);
        policy.table = p.table_id(name);
        if (policy.table < 0)
            return p.fail("no such table", name);
        // A table starts out with the hash algorithm, as ZFW_ALGO_NONE would be refused below;
        // "algo" can still choose another.
        policy.algo = ZFW_ALGO_IPHASH;
    } else if (!nat_address(p, w, policy.addr, &policy.alen, &policy.prefix)) {
        return false;
    }
    // A table used with "both" is refused here as well: its policy.alen is still 0, which no
    // inside address has.
    if (both && inside_alen != policy.alen)
        return p.fail("the two addresses of a NAT rule must be of one family");

    if (npt66) {
        // The inside address needs no family test of its own, since the check above has made it
        // equal to the outside one.
        if (policy.alen != 16 || inside_prefix != policy.prefix || policy.prefix == 0 || policy.prefix > 64)
            return p.fail("prefix translation takes two IPv6 prefixes of one length up to /64");
        policy.flags = ZFW_NAT_STATIC;
        policy.algo = ZFW_ALGO_NPT66;
    }
    // Options may come in any order. The first word that is none of them is left unread and begins
    // the rule's criteria.
    while (!npt66) {
        if (p.take("port")) {
            uint64_t port;
            if (!p.number_word(&port, 65535))
                return false;
            // Swaps the two bytes: port 8080 is 0x1f90 and becomes 0x901f.
            policy.port = uint16_t((port >> 8 | port << 8) & 0xffff);
            policy.flags |= ZFW_NAT_PORTS;
        } else if (p.take("portmap")) {
            policy.flags |= ZFW_NAT_PORTS | ZFW_NAT_PORTMAP;
        } else if (p.take("static")) {
            policy.flags |= ZFW_NAT_STATIC;
        } else if (p.take("algo")) {
            const char* a = p.next();
            if (p.is(a, "plain"))
                policy.algo = ZFW_ALGO_NONE;
            else if (p.is(a, "netmap"))
                policy.algo = ZFW_ALGO_NETMAP;
            else if (p.is(a, "hash"))
                policy.algo = ZFW_ALGO_IPHASH;
            else if (p.is(a, "round-robin"))
                policy.algo = ZFW_ALGO_RR;
            else
                return p.fail("not a NAT algorithm", a ? a : "");
        } else {
            break;
        }
    }
    // These three checks wait until the options have been read, because "static" and "algo" may
    // change what the target allows.
    if (policy.table >= 0 && (policy.flags & ZFW_NAT_STATIC))
        return p.fail("a static NAT rule translates to one address, not a table");
    if (policy.table >= 0 && policy.algo != ZFW_ALGO_IPHASH && policy.algo != ZFW_ALGO_RR)
        return p.fail("a NAT pool is taken by hash or round-robin");
    if (policy.table < 0 && policy.prefix != policy.alen * 8 && policy.algo != ZFW_ALGO_NETMAP &&
        policy.algo != ZFW_ALGO_NPT66)
        return p.fail("only netmap and npt66 translate to a prefix");

    // A one-way rule gets no criteria from the statement except the family that nat_rule adds; the
    // rest come from the words that follow.
    if (!both) {
        policy.type = way;
        return nat_rule(p, policy, ifname, {});
    }
    if (!(policy.flags & ZFW_NAT_STATIC))
        return p.fail("NAT both ways is static");
    // Out: the inside becomes the outside; in: the outside becomes the inside again.
    const parser_place criteria = place_of(p);
    nat_policy out = policy, in = policy;
    out.type = ZFW_NATOUT;
    in.type = ZFW_NATIN;
    memcpy(in.addr, inside, sizeof in.addr);
    if (npt66) {
        // The two adjustments undo each other, so a packet translated on the way out gets its
        // original prefix back on the way in.
        out.npt66_adj = npt66_adjustment(inside, policy.addr, policy.prefix);
        in.npt66_adj = npt66_adjustment(policy.addr, inside, policy.prefix);
    }
    // Outgoing packets are chosen by their inside source and incoming ones by their outside
    // destination, so each rule sees only the traffic it translates.
    zfwctl_criteria from_inside, to_outside;
    from_inside.from.kind = to_outside.to.kind = zfwctl_address::ADDRESS;
    from_inside.from.alen = to_outside.to.alen = uint8_t(policy.alen);
    memcpy(from_inside.from.addr, inside, sizeof inside);
    from_inside.from.prefix = uint8_t(inside_prefix);
    memcpy(to_outside.to.addr, policy.addr, sizeof policy.addr);
    to_outside.to.prefix = uint8_t(policy.prefix);
    if (!nat_rule(p, out, ifname, from_inside))
        return false;
    // Back to the first criterion, so that the second rule reads the words the first one consumed.
    return_to(p, criteria);
    return nat_rule(p, in, ifname, to_outside);
}

// One call's keywords, to the next call or the block's end.
bool call_words(parser& p, nvlist* call, const char* extension)
{
    // A call ends in front of the next call's name or the block's "}", which extension_calls then
    // reads.
    for (const char* w; (w = p.peek()) && !p.is(w, "}") && !p.is(w, "log") && !p.is(w, "normalize") &&
                        !p.is(w, "rndblock");) {
        p.next();
        uint64_t value;
        // Checked before adding, so that the error can name the word. The call already holds
        // "name", so that word is refused here too.
        if (nvlist_exists(call, w))
            return p.fail("given twice in one call", w);
        if (p.is(extension, "normalize") && (p.is(w, "random-id") || p.is(w, "no-df"))) {
            nvlist_add_bool(call, w, true);
        } else if (p.is(extension, "normalize") && (p.is(w, "min-ttl") || p.is(w, "max-mss"))) {
            char key[16];
            // Copied because reading the number overwrites `w`, and the key is still needed for
            // the limit and the add.
            strlcpy(key, w, sizeof key);
            if (!p.number_word(&value, p.is(key, "min-ttl") ? 255 : 65535))
                return false;
            nvlist_add_number(call, key, value);
        } else if (p.is(extension, "rndblock") && (p.is(w, "mod") || p.is(w, "percentage"))) {
            char key[16];
            strlcpy(key, w, sizeof key);
            if (!p.number_word(&value, p.is(key, "mod") ? 0xffffffff : 10000))
                return false;
            nvlist_add_number(call, key, value);
        } else {
            return p.fail("not part of the call", w);
        }
    }
    return true;
}

// The calls of a procedure's block: "log IFNAME", "normalize ...", "rndblock ...", until "}".
bool extension_calls(parser& p, nvlist* procedure)
{
    for (;;) {
        const char* w = p.next();
        if (!w)
            return p.fail("a procedure does not end");
        if (p.is(w, "}"))
            return true;
        if (!p.is(w, "log") && !p.is(w, "normalize") && !p.is(w, "rndblock"))
            return p.fail("not an extension call", w);
        char extension[16];
        // The name has to outlast the call's own words, which go through the same buffer.
        strlcpy(extension, w, sizeof extension);
        nvlist* call = nvlist_create(0);
        scope_exit destroy([&] { nvlist_destroy(call); });
        nvlist_add_string(call, "name", extension);
        if (p.is(extension, "log")) {
            const char* name = p.next();
            if (!name || p.is(name, "}"))
                return p.fail("a log call needs its interface");
            // The interface is looked up by name first; only if that gives no index is the word
            // tried as a number.
            uint64_t index = p.index_of ? p.index_of(name) : 0;
            // The first character is tested before number is called, since number would record
            // "not a number" and that first error would hide the clearer one below.
            if (!index && !(name[0] >= '0' && name[0] <= '9' && p.number(name, &index, 0xffffffff)))
                return p.fail("no such interface", name);
            nvlist_add_number(call, "log-interface", index);
        } else if (!call_words(p, call, extension)) {
            return false;
        }
        // Appended only when complete, because the procedure gets a clone and later additions to
        // `call` would not reach it.
        nvlist_append_nvlist_array(procedure, "extcalls", call);
    }
}

// Reads one statement whose first word has already been taken. A false return ends the parse, with
// the reason recorded in the parser.
bool statement(parser& p, const char* w)
{
    if (p.is(w, "nat") || p.is(w, "npt66"))
        return nat_statement(p, p.is(w, "npt66"));
    if (p.is(w, "set")) {
        char name[64];
        const char* n = p.next();
        if (!n || strlen(n) >= sizeof name)
            return p.fail("a parameter name is missing or too long");
        // The value read next overwrites the word buffer, so the parameter's name needs its own
        // copy.
        strlcpy(name, n, sizeof name);
        uint64_t value;
        if (!p.number_word(&value, 0x7fffffff))
            return false;
        // The list is taken out of the request, changed and moved back, so that settings from
        // several "set" statements gather in one "params" list without cloning it each time.
        nvlist* params = nvlist_exists_nvlist(p.request, "params") ? nvlist_take_nvlist(p.request, "params")
                                                                   : nvlist_create(0);
        if (nvlist_exists(params, name))
            nvlist_free(params, name); // the last setting wins
        nvlist_add_number(params, name, value);
        nvlist_move_nvlist(p.request, "params", params);
        return true;
    }
    if (p.is(w, "table"))
        return table(p);
    if (p.is(w, "group"))
        return group(p);
    // An empty context: a rule outside a group inherits no directions, interface or criteria.
    if (p.is(w, "pass") || p.is(w, "block"))
        return rule(p, p.is(w, "pass"), {}, "rules");
    if (p.is(w, "default")) {
        const char* d = p.next();
        if (p.is(d, "block"))
            return true; // a loaded configuration blocks what no rule decides
        if (!p.is(d, "pass"))
            return p.fail("the default is pass or block");
        // A last rule that passes what nothing else decided.
        nvlist* description = nvlist_create(0);
        nvlist_add_number(description, "attr", ZFW_RULE_PASS | ZFW_RULE_DIMASK);
        nvlist_append_nvlist_array(p.request, "rules", description);
        nvlist_destroy(description);
        // This entry takes an index in "rules" like any other, so it must be counted, or the
        // skip-to of a later group would be off by one.
        p.rule_count++;
        return true;
    }
    if (p.is(w, "procedure")) {
        const char* n = p.next();
        if (!n || strlen(n) >= ZFW_RPROC_NAME_MAX)
            return p.fail("a procedure name is missing or too long");
        nvlist* description = nvlist_create(0);
        nvlist_add_string(description, "name", n);
        if (p.take("flags")) {
            uint64_t flags;
            if (!p.number_word(&flags, 0xffffffff)) {
                nvlist_destroy(description);
                return false;
            }
            nvlist_add_number(description, "flags", flags);
        }
        // Without a block the procedure simply has no calls, and that counts as success.
        const bool called = !p.take("{") || extension_calls(p, description);
        // Also appended when the calls failed; zfwctl_parse then destroys the whole request.
        nvlist_append_nvlist_array(p.request, "rprocs", description);
        nvlist_destroy(description);
        return called;
    }
    if (p.is(w, "alg")) {
        const char* n = p.next();
        if (!n)
            return p.fail("a gateway name is missing");
        nvlist* description = nvlist_create(0);
        nvlist_add_string(description, "name", n);
        nvlist_append_nvlist_array(p.request, "algs", description);
        nvlist_destroy(description);
        return true;
    }
    return p.fail("not a statement", w);
}

} // namespace

// Returns the finished request, which the caller owns and releases with nvlist_destroy, or null
// with the first error's line and message in `error`. The text must stay in place during the call,
// as the parser reads it directly. An empty text is valid and gives a request that holds only the
// version.
nvlist* zfwctl_parse(const char* text, zfwctl_file_reader read_file, zfwctl_error* error,
                     zfwctl_index_reader index_of)
{
    parser* p = static_cast<parser*>(kern_malloc(sizeof(parser), M_ZERO));
    // Constructed in place, because zeroed memory alone would not give members such as `line`
    // their starting values.
    new (p) parser{.at = text,
                   .read_file = read_file,
                   .error = error,
                   .index_of = index_of,
                   .request = nvlist_create(0)};
    nvlist_add_number(p->request, "version", ZFW_VERSION);
    while (const char* w = p->next())
        if (!statement(*p, w))
            break;
    nvlist* request = p->request;
    // libnv keeps the first error in the list and ignores later additions, so one check here
    // covers those made directly to the request.
    if (!p->failed && nvlist_error(request))
        p->fail("out of memory");
    // Read from the parser before it is freed. It also catches a malformed word that a statement
    // took for the end of the text and so finished without complaint.
    const bool failed = p->failed;
    kern_free(p);
    if (failed) {
        nvlist_destroy(request);
        return nullptr;
    }
    return request;
}
