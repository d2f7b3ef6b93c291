#include "kern/debugger/ksyms.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/ddb.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/identity.h"
#include "lib/atomic.h"
#include "lib/string.h"

#include <optional>
#include <span>
#include <utility>

constinit ksyms_list ksyms_symtabs;
constinit ksyms_table* ksyms_symtabs_psz;
constinit ksyms_table kernel_symtab;
constinit mutex ksyms_lock;
constinit condvar ksyms_cv = {};
pserialize* ksyms_psz;
constinit ksyms_header ksyms_hdr;
bool ksyms_loaded, ksyms_initted;
size_t ksyms_symsz, ksyms_strsz, ksyms_ctfsz, ksyms_maxlen;

static std::span<elf32_symbol> kept(const ksyms_table* table) { return {table->symbols, table->count()}; }
static bool is_global(const elf32_symbol& symbol) { return symbol.binding() == STB_GLOBAL; }
static bool table_named(const ksyms_table* table, const char* name)
{
    return !name || strcmp(table->name, name) == 0;
}

bool ksyms_available() { return ksyms_loaded; }

// The index holds a place for each record; sorting it takes as many again, and a count for each value of
// each byte of a value.
constexpr size_t DIGIT_BITS = 8, DIGITS = 1 << DIGIT_BITS, VALUE_BYTES = sizeof(vaddr_t);
static size_t index_size(const ksyms_table* table) { return table->count() * sizeof(uint32_t); }
static size_t sorting_size(const ksyms_table* table)
{
    return index_size(table) + VALUE_BYTES * DIGITS * sizeof(uint32_t);
}

static void free_index(ksyms_table* table)
{
    if (table->by_address)
        kmem_free(table->by_address, index_size(table));
}

void ksyms_init()
{
    if (std::exchange(ksyms_initted, true))
        return;
    mutex_init(&ksyms_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&ksyms_cv, "ksyms");
    ksyms_psz = pserialize_create();
}

void ksymsattach(int) {}

struct [[gnu::packed]] unaligned_word {
    uint32_t value;
};

constexpr size_t WORD = sizeof(uint32_t);

// A word read of a name may run up to three bytes past its NUL. A name that starts below what this returns
// ends at a NUL four bytes or more before the end of its table's strings, so its reads stay in the table.
static const char* word_reads_end(const ksyms_table* table)
{
    for (size_t past = table->strings_size; past >= WORD; past--) {
        if (table->strings[past - WORD] == '\0')
            return table->strings + past - WORD + 1;
    }
    return table->strings;
}

// The next four bytes of two names, and which of them are marked: those that differ, and the left name's
// NUL. Below the first marked byte, no byte is marked.
struct name_words {
    uint32_t left, right, marked;
};

[[gnu::always_inline]] static inline name_words words_of(const char* a, const char* b)
{
    constexpr uint32_t LOW_BITS = 0x01010101, HIGH_BITS = 0x80808080;
    const uint32_t left = reinterpret_cast<const unaligned_word*>(a)->value,
                   right = reinterpret_cast<const unaligned_word*>(b)->value;
    return {left, right, (left ^ right) | ((left - LOW_BITS) & ~left & HIGH_BITS)};
}

// Words that are equal below their first marked byte: the bytes up to that one, compared as little-endian
// numbers, give the order of the names.
[[gnu::always_inline]] static inline bool word_before(const name_words& words)
{
    constexpr uint32_t HIGH_BITS = 0x80808080, LOW_SEVEN = ~HIGH_BITS;
    // The top bit of every byte that has a bit in `marked`; the carries stay within their bytes.
    const uint32_t tops = (((words.marked & LOW_SEVEN) + LOW_SEVEN) | words.marked) & HIGH_BITS;
    const uint32_t first = tops & -tops;
    const uint32_t kept = first + first - 1; // every bit when the first is in the top byte
    return (words.left & kept) < (words.right & kept);
}

// Whether name `a` comes before name `b` in strcmp()'s order: four bytes at a time when both start below
// `words_end` (from word_reads_end()), else a byte at a time. The words end at the latest with the earlier
// of the two NULs. Neighbours in a sorted table share a long start ("uvm_page", "sysctl_"), which the words
// pass quickly, two a pass.
[[gnu::always_inline]] static inline bool name_less(const char* a, const char* b, const char* words_end)
{
    if (a < words_end && b < words_end) {
        for (;; a += 2 * WORD, b += 2 * WORD) {
            if (const name_words words = words_of(a, b); words.marked != 0)
                return word_before(words);
            if (const name_words words = words_of(a + WORD, b + WORD); words.marked != 0)
                return word_before(words);
        }
    }
    for (;; a++, b++) {
        const unsigned char left = *a, right = *b;
        if (left != right || left == '\0')
            return left < right;
    }
}

static bool name_before(const ksyms_table* table, const char* words_end, const elf32_symbol& first,
                        const elf32_symbol& second)
{
    return name_less(table->name_of(first), table->name_of(second), words_end);
}

// Globals first, then by name.
static bool sorts_before(const ksyms_table* table, const char* words_end, const elf32_symbol& first,
                         const elf32_symbol& second)
{
    if (is_global(first) != is_global(second))
        return is_global(first);
    return name_before(table, words_end, first, second);
}

// The heap sort's comparison knows no table, so the one being sorted is kept here: the kernel's before
// main(), a module's under ksyms_lock.
static const ksyms_table* sorting;
static const char* sorting_words_end;

static int compare_symbols(const void* a, const void* b)
{
    const auto &first = *static_cast<const elf32_symbol*>(a), &second = *static_cast<const elf32_symbol*>(b);
    return sorts_before(sorting, sorting_words_end, first, second)   ? -1
           : sorts_before(sorting, sorting_words_end, second, first) ? 1
                                                                     : 0;
}

// Exchanges [0, middle) and [middle, end) in place. Each record moves once, along the cycles of the
// rotation, of which there are as many as the two lengths' greatest common divisor.
static void rotate(std::span<elf32_symbol> symbols, size_t middle)
{
    const size_t size = symbols.size();
    if (middle == 0 || middle == size)
        return;
    size_t cycles = size, step = middle;
    while (step != 0)
        cycles = std::exchange(step, cycles % step);
    elf32_symbol* const begin = symbols.data();
    // A hole at `wrap` or above is filled from `size - middle` places below it, any other from `middle`
    // above.
    elf32_symbol* const wrap = begin + (size - middle);
    const size_t back = size - middle;
    // Two moves a pass, so that the hole and the record moved into it trade registers without a copy. Only
    // a step down can close the cycle: its first hole lies below `cycles`, at most `middle`.
    for (elf32_symbol* first = begin; first != begin + cycles; first++) {
        const elf32_symbol kept = *first;
        elf32_symbol* hole = first;
        for (;;) {
            elf32_symbol* next;
            if (hole < wrap)
                next = hole + middle;
            else if ((next = hole - back) == first)
                break;
            *hole = *next;
            elf32_symbol* after;
            if (next < wrap) {
                after = next + middle;
            } else if ((after = next - back) == first) {
                hole = next;
                break;
            }
            *next = *after;
            hole = after;
        }
        *hole = kept;
    }
}

// Merges the ordered runs [first, middle) and [middle, last) in place and without a buffer, by the symmetric
// merge of Kim and Kutzner: a binary search finds how far the runs must be turned about the middle for
// the halves of [first, last) to hold the right records, and each half is merged alike. The depth is that
// of halving the range.
template <typename Before>
static void merge_runs(std::span<elf32_symbol> symbols, size_t first, size_t middle, size_t last,
                       Before before)
{
    if (first >= middle || middle >= last)
        return;
    const size_t half = first + (last - first) / 2, mirror = half + middle;
    size_t low = middle > half ? mirror - last : first, high = middle > half ? half : middle;
    while (low < high) {
        const size_t probe = low + (high - low) / 2;
        if (before(symbols[mirror - 1 - probe], symbols[probe]))
            high = probe;
        else
            low = probe + 1;
    }
    const size_t start = low, end = mirror - low;
    if (start < middle && middle < end)
        rotate(symbols.subspan(start, end - start), middle - start);
    merge_runs(symbols, first, start, half, before);
    merge_runs(symbols, half, end, last, before);
}

// Memory that the boot has done with, lent for ordering the kernel's table and taken back once it is added.
static std::span<elf32_symbol> boot_scratch;

void ksyms_lend_boot_scratch(void* start, size_t size)
{
    const auto address = reinterpret_cast<vaddr_t>(start);
    const vaddr_t first = roundup(address, alignof(elf32_symbol));
    if (size < first - address + sizeof(elf32_symbol))
        return;
    boot_scratch = {reinterpret_cast<elf32_symbol*>(first),
                    (size - (first - address)) / sizeof(elf32_symbol)};
}

// Merges the ordered runs [0, middle) and [middle, end) with the second one copied out to `spare`: from the
// top, each of its records goes below the first's that come after it, which move up once, and the first's
// below the last of them never move. The place of each is found by strides of about as many of the first's
// records as lie between two of the second's, then a binary search within the stride. Records that are
// equal keep their runs' order, as in merge_runs().
template <typename Before>
static void merge_runs_spared(std::span<elf32_symbol> symbols, size_t middle, std::span<elf32_symbol> spare,
                              Before before)
{
    if (middle == 0 || middle == symbols.size())
        return;
    const size_t copied = symbols.size() - middle;
    memcpy(spare.data(), &symbols[middle], copied * sizeof(elf32_symbol));
    size_t left = middle, out = symbols.size();
    for (size_t right = copied; right > 0 && left > 0; right--) {
        const elf32_symbol& record = spare[right - 1];
        size_t stride = 1;
        while (2 * stride * right <= left)
            stride *= 2;
        // The first's records from `above` on come after `record`; a search below it, down to `low`.
        size_t above = left;
        while (above >= stride && before(record, symbols[above - stride]))
            above -= stride;
        size_t low = above >= stride ? above - stride + 1 : 0;
        while (low < above) {
            const size_t probe = low + (above - low) / 2;
            if (before(record, symbols[probe]))
                above = probe;
            else
                low = probe + 1;
        }
        for (size_t from = left; from > above;)
            symbols[--out] = symbols[--from];
        left = above;
        symbols[--out] = record;
        if (right == 1)
            return;
        if (left == 0) {
            memcpy(&symbols[0], spare.data(), (right - 1) * sizeof(elf32_symbol));
            return;
        }
    }
}

// Where the run of names in order that starts at `from` ends, at `limit` at most.
static size_t run_end(const ksyms_table* table, const char* words_end, std::span<const elf32_symbol> symbols,
                      size_t from, size_t limit)
{
    const char* const names = table->strings - table->string_base; // where name offsets count from
    size_t end = from + 1;
    for (const char* earlier = names + symbols[from].name; end < limit; end++) {
        const char* const later = names + symbols[end].name;
        if (name_less(later, earlier, words_end))
            break;
        earlier = later;
    }
    return min(end, limit);
}

// What the build writes into the image once it has put the kernel's own table in its order and checked it:
// the sizes of the table's symbol and string sections; two running sums over the name, value and word of
// binding, type and section of every record, in the table's order; and what the compaction would find in
// the table: how many records it drops, all of them first (those without a name, which sort first), and of
// the others, which it keeps, the range of values, the globals and the locals. Then how the merge of the
// locals with the weak and unique records comes out: for each of the latter, in the table's order, how many
// locals come before it (none described, unless `described` is their number). Until then it holds no sizes
// that a table can have. Read through volatile, as the image holds it, never as it was compiled.
constexpr size_t BUILD_MERGE_SLOTS = 1024;
struct build_order_mark {
    uint32_t symbols_size, strings_size, sum, sum_of_sums;
    uint32_t dropped, lowest, highest, globals, locals;
    uint32_t described;
    uint16_t locals_before[BUILD_MERGE_SLOTS];
};
constinit const volatile build_order_mark ksyms_build_order = {~0u, ~0u, 0, 0, 0, 0, 0, 0, 0, ~0u, {}};

// Moves the records [from, end) up by `shift` places, from the top, two a pass, the upper one first: a
// record's four words are loaded before they are stored, and no call to a copy that moves overlapping
// regions a word at a time.
static void move_up(elf32_symbol* from, elf32_symbol* end, size_t shift)
{
    constexpr size_t WORDS = sizeof(elf32_symbol) / sizeof(uint32_t);
    static_assert(WORDS == 4);
    auto* const bottom = reinterpret_cast<uint32_t*>(from);
    auto* at = reinterpret_cast<uint32_t*>(end);
    const auto move_one = [shift](uint32_t* record) {
        const uint32_t first = record[0], second = record[1], third = record[2], fourth = record[3];
        uint32_t* const to = record + shift * WORDS;
        to[0] = first;
        to[1] = second;
        to[2] = third;
        to[3] = fourth;
    };
    if ((at - bottom) / WORDS % 2 != 0)
        move_one(at -= WORDS);
    while (at != bottom) {
        at -= 2 * WORDS;
        move_one(at + WORDS);
        move_one(at);
    }
}

// Merges the ordered runs [0, middle) and [middle, end) as the build described it, with the second run
// copied out to `spare`: from the top, the first's records above the place of each of the second's move up
// once, past those of the second placed above them. False, with nothing moved, if the description is not one
// of this table or does not fit it.
static bool merge_as_described(std::span<elf32_symbol> symbols, size_t middle, std::span<elf32_symbol> spare)
{
    const size_t copied = symbols.size() - middle;
    if (ksyms_build_order.described != copied || copied > BUILD_MERGE_SLOTS || copied > spare.size())
        return false;
    for (size_t i = 0, least = 0; i < copied; i++) {
        const size_t before = ksyms_build_order.locals_before[i];
        if (before < least || before > middle)
            return false;
        least = before;
    }
    if (copied == 0)
        return true;
    memcpy(spare.data(), &symbols[middle], copied * sizeof(elf32_symbol));
    size_t left = middle;
    for (size_t i = copied; i-- > 0;) {
        const size_t before = ksyms_build_order.locals_before[i];
        move_up(&symbols[before], &symbols[left], i + 1);
        symbols[before + i] = spare[i];
        left = before;
    }
    return true;
}

// The section that a kept record gets; an absolute one keeps its own. An undefined record's is left as it
// is, for it is one that the compaction drops.
static void set_kept_section(elf32_symbol& symbol)
{
    if (symbol.shndx != SHN_UNDEF && symbol.shndx != SHN_ABS)
        symbol.shndx = KSYMS_SECTION_ALL;
}

// Whether the table is the one the build marked, by a reading of three words of each record. On the way each
// record gets its kept section, after its words are summed as they lie: that changes nothing the compaction
// reads, should the table be another.
static bool marked_by_build(std::span<elf32_symbol> symbols, size_t strings_size)
{
    if (ksyms_build_order.symbols_size != symbols.size_bytes() ||
        ksyms_build_order.strings_size != strings_size)
        return false;
    constexpr size_t NAME = 0, VALUE = 1, TAIL = offsetof(elf32_symbol, info) / sizeof(uint32_t);
    uint32_t sum = 0, sum_of_sums = 0;
#pragma GCC unroll 2
    for (elf32_symbol& symbol : symbols) {
        // The record's words as they lie, without strict aliasing.
        const auto* const words = reinterpret_cast<const uint32_t*>(&symbol);
        sum_of_sums += sum += words[NAME];
        sum_of_sums += sum += words[VALUE];
        sum_of_sums += sum += words[TAIL];
        set_kept_section(symbol);
    }
    return ksyms_build_order.sum == sum && ksyms_build_order.sum_of_sums == sum_of_sums;
}

// Globals first, then the others, each by name. The build leaves the kernel's table with its locals, its
// weak and unique symbols (which ELF puts among the globals) and its globals each sorted by name, in that
// order, so that a turn and the merge of two runs give that order at boot. A table that the build marked so
// (`build_locals` holds the number of its locals kept) is taken as it lies; any other is read for those runs,
// and if it has none, heap-sorted.
static void put_in_order(const ksyms_table* table, std::span<elf32_symbol> symbols,
                         std::optional<size_t> build_locals)
{
    // Every global in the last places leaves none among the others, so the others' runs are ordered by name
    // alone.
    const size_t others = symbols.size() - table->globals;
    const char* const words_end = word_reads_end(table);
    bool runs = true;
    size_t split;
    if (build_locals) {
        split = *build_locals;
    } else {
        for (size_t i = others; i < symbols.size() && runs; i++)
            runs = is_global(symbols[i]);
        runs = runs && (others == symbols.size() ||
                        run_end(table, words_end, symbols, others, symbols.size()) == symbols.size());
        split = others ? run_end(table, words_end, symbols, 0, others) : 0;
        runs = runs && (split == others || run_end(table, words_end, symbols, split, others) == others);
    }
    if (!runs) {
        sorting = table;
        sorting_words_end = words_end;
        elf32_symbol scratch;
        if (kheapsort(symbols.data(), symbols.size(), sizeof(elf32_symbol), compare_symbols, &scratch) != 0)
            panic("addsymtab");
        return;
    }
    rotate(symbols, others);
    const auto before = [table, words_end](const elf32_symbol& a, const elf32_symbol& b) {
        return name_before(table, words_end, a, b);
    };
    if (build_locals && merge_as_described(symbols.subspan(table->globals, others), split, boot_scratch))
        return;
    if (split < others && others - split <= boot_scratch.size())
        merge_runs_spared(symbols.subspan(table->globals, others), split, boot_scratch, before);
    else
        merge_runs(symbols.subspan(table->globals), 0, split, others, before);
}

// Most names differ from it in their first byte, which is cheaper to look at than a call.
static bool is_absolute_marker(const char* name) { return name[0] == '*' && strcmp(name, "*ABS*") == 0; }

// `strings` is the table's own string section, where the names still count from.
static bool worth_keeping(std::span<const char> strings, const elf32_symbol& symbol)
{
    if (symbol.name == 0 || symbol.name >= strings.size() || symbol.shndx == SHN_UNDEF ||
        symbol.type() == STT_FILE)
        return false;
    if (symbol.type() != STT_NOTYPE)
        return true;
    const char* name = &strings[symbol.name];
    return !(is_absolute_marker(name) && symbol.value == 0) && strcmp(name, "gcc2_compiled.") != 0;
}

// Name offsets are made relative to the image's one string section, the tables' strings end to end.
static void ksyms_sizes_calc()
{
    size_t running = 0;
    ksyms_symsz = ksyms_ctfsz = 0;
    for (ksyms_table* table : ksyms_symtabs) {
        if (table->string_base != running) {
            for (elf32_symbol& symbol : kept(table))
                symbol.name += running - table->string_base;
            table->string_base = running;
        }
        ksyms_symsz += table->symbols_size;
        ksyms_ctfsz += table->ctf_size;
        running += table->strings_size;
    }
    ksyms_strsz = running;
}

// Puts the table on both lists, behind the others.
static void publish(ksyms_table* table)
{
    boot_scratch = {};
    {
        spl_guard blocked(IPL_HIGH);
        ksyms_symtabs.push_back(table);
        membar_producer();
        ksyms_table** last = &ksyms_symtabs_psz;
        while (*last)
            last = &(*last)->reader_next;
        *last = table;
    }
    ksyms_sizes_calc();
    ksyms_loaded = true;
}

// The build's table keeps all its records but the first few, and the build has counted them; their sections
// were set as the mark was read.
static void add_marked_table(ksyms_table* table, std::span<elf32_symbol> kept)
{
    table->symbols = kept.data();
    table->lowest = ksyms_build_order.lowest;
    table->highest = ksyms_build_order.highest;
    table->globals = ksyms_build_order.globals;
    table->symbols_size = kept.size_bytes();
    put_in_order(table, kept, ksyms_build_order.locals);
    publish(table);
}

static void addsymtab(const char* name, ksyms_table* table, std::span<elf32_symbol> symbols,
                      std::span<char> strings)
{
    constexpr size_t KSYMS_MAX_ID = 98304;
    if (table == &kernel_symtab && symbols.size() >= KSYMS_MAX_ID) {
        printf("kern_ksyms: ERROR %d > %d, increase KSYMS_MAX_ID\n", int(symbols.size()), int(KSYMS_MAX_ID));
        symbols = symbols.first(KSYMS_MAX_ID - 1);
    }
    // The string table must end its last name.
    if (!strings.empty())
        strings.back() = '\0';

    *table = {};
    table->name = name;
    table->symbols = symbols.data();
    table->strings = strings.data();
    table->strings_size = strings.size();

    if (table == &kernel_symtab && marked_by_build(symbols, strings.size()) &&
        ksyms_build_order.dropped <= symbols.size())
        return add_marked_table(table, symbols.subspan(ksyms_build_order.dropped));

    // Kept in locals, which the stores into the records cannot alias. Each record is read whole before the
    // one kept ahead of it may be written over it.
    elf32_symbol* next_kept = symbols.data();
    size_t globals = 0;
    vaddr_t lowest = ~vaddr_t{0}, highest = 0;
    for (const elf32_symbol& symbol : symbols) {
        elf32_symbol copy = symbol;
        if (!worth_keeping(strings, copy))
            continue;
        if (copy.shndx != SHN_ABS)
            copy.shndx = KSYMS_SECTION_ALL;
        // A value inside the range so far changes nothing, whatever the name: most do, and their names
        // are left unread.
        const vaddr_t value = copy.value;
        if (copy.type() != STT_NOTYPE && (value < lowest || value > highest) &&
            !is_absolute_marker(&strings[copy.name])) {
            lowest = min(lowest, value);
            highest = max(highest, value);
        }
        globals += is_global(copy);
        *next_kept++ = copy;
    }
    const size_t count = next_kept - symbols.data();
    table->lowest = lowest;
    table->highest = highest;
    table->globals = globals;
    table->symbols_size = count * sizeof(elf32_symbol);
    put_in_order(table, std::span(table->symbols, count), std::nullopt);
    publish(table);
}

// The longest name is only asked for with a snapshot, so it is measured then rather than for every table
// added, and once for each table, whose names do not change; it never shrinks, as a reader of an older
// snapshot may have sized its buffer by it.
size_t ksyms_longest_name()
{
    for (ksyms_table* table : ksyms_symtabs) {
        if (table->longest_name == 0) {
            for (const elf32_symbol& symbol : kept(table))
                table->longest_name = max(table->longest_name, strlen(table->name_of(symbol)) + 1);
        }
        ksyms_maxlen = max(ksyms_maxlen, table->longest_name);
    }
    return ksyms_maxlen;
}

void ksyms_addsyms_explicit(const void* header, void* symbols, size_t symbols_size, void* strings,
                            size_t strings_size)
{
    if (!symbols || !strings)
        return;
    memcpy(&ksyms_hdr.elf, header, offsetof(elf32_header, ehsize) + sizeof(ksyms_hdr.elf.ehsize));
    addsymtab(KSYMS_KERNEL_TABLE, &kernel_symtab,
              {static_cast<elf32_symbol*>(symbols), symbols_size / sizeof(elf32_symbol)},
              {static_cast<char*>(strings), strings_size});
}

static void add_kernel_table(int size, void* start)
{
    if (size <= 0)
        return printf("[ Kernel symbol table missing! ]\n");
    if (reinterpret_cast<vaddr_t>(start) % sizeof(uint32_t) != 0)
        return printf("[ Kernel symbol table has bad start address %p ]\n", start);

    auto* const image = static_cast<char*>(start);
    const auto* header = static_cast<const elf32_header*>(start);
    auto lies_within = [size](uint32_t offset, uint64_t length) {
        return offset != 0 && offset + length <= unsigned(size);
    };
    if (unsigned(size) < sizeof(*header) || memcmp(header->magic, ELF_MAGIC, sizeof(ELF_MAGIC)) != 0 ||
        header->class_code != ELFCLASS32 || header->version > ELF_VERSION ||
        header->shoff % sizeof(uint32_t) ||
        !lies_within(header->shoff, header->shnum * sizeof(elf32_section_header)))
        return printf("[ Kernel symbol table invalid! ]\n");

    const std::span sections(reinterpret_cast<const elf32_section_header*>(image + header->shoff),
                             header->shnum);
    for (const elf32_section_header& symtab : sections.subspan(min<size_t>(1, sections.size()))) {
        if (symtab.type != SHT_SYMTAB || symtab.link >= sections.size() ||
            symtab.offset % alignof(elf32_symbol))
            continue;
        const elf32_section_header& strtab = sections[symtab.link];
        if (lies_within(symtab.offset, symtab.size) && lies_within(strtab.offset, strtab.size) &&
            strtab.size > 0)
            return ksyms_addsyms_explicit(header, image + symtab.offset, symtab.size, image + strtab.offset,
                                          strtab.size);
    }
}

// The scratch is given back whether or not the table could be added.
void ksyms_addsyms_elf(int size, void* start, void*)
{
    add_kernel_table(size, start);
    boot_scratch = {};
}

void ksyms_modload(const char* name, void* symbols, size_t symbols_size, void* strings, size_t strings_size)
{
    auto* table = kmem_new<ksyms_table>();
    mutex_guard held(ksyms_lock);
    addsymtab(name, table, {static_cast<elf32_symbol*>(symbols), symbols_size / sizeof(elf32_symbol)},
              {static_cast<char*>(strings), strings_size});
    ksyms_drop_snapshot();
}

void ksyms_modunload(const char* name)
{
    ksyms_table* table;
    {
        mutex_guard held(ksyms_lock);
        while (ksyms_snapshotting)
            cv_wait(&ksyms_cv, &ksyms_lock);
        table = ksyms_symtabs.find([name](const ksyms_table* t) { return strcmp(t->name, name) == 0; });
        {
            spl_guard blocked(IPL_HIGH);
            ksyms_symtabs.remove(table);
            for (ksyms_table** at = &ksyms_symtabs_psz; *at; at = &(*at)->reader_next) {
                if (*at == table) {
                    *at = table->reader_next;
                    break;
                }
            }
        }
        pserialize_perform(ksyms_psz);
        ksyms_sizes_calc();
        ksyms_drop_snapshot();
    }
    free_index(table);
    kmem_delete(table);
}

// Lookup

static const elf32_symbol* find_in(const ksyms_table* table, const char* name, int type)
{
    const std::span symbols = kept(table);
    size_t low = 0, high = table->globals;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const int order = strcmp(name, table->name_of(symbols[middle]));
        if (order == 0)
            return &symbols[middle];
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    if (type == KSYMS_EXTERN)
        return nullptr;
    for (const elf32_symbol& symbol : symbols.subspan(table->globals)) {
        if (strcmp(table->name_of(symbol), name) == 0)
            return &symbol;
    }
    return nullptr;
}

int ksyms_getval_unlocked(const char* mod, const char* name, const elf32_symbol** symp, unsigned long* value,
                          int type)
{
    if (!ksyms_loaded)
        return ENOENT;
    pserialize_read_guard reading;
    for (const ksyms_table* table = ksyms_symtabs_psz; table; table = table->reader_next) {
        if (!table_named(table, mod))
            continue;
        if (const elf32_symbol* symbol = find_in(table, name, type)) {
            *value = symbol->value;
            if (symp)
                *symp = symbol;
            return 0;
        }
    }
    return ENOENT;
}

int ksyms_getval(const char* mod, const char* name, unsigned long* value, int type)
{
    return ksyms_getval_unlocked(mod, name, nullptr, value, type);
}

static bool type_wanted(unsigned type, int flags)
{
    if (flags & KSYMS_PROC)
        return type == STT_FUNC;
    return flags & KSYMS_ANY ? type != STT_NOTYPE : type == STT_FUNC || type == STT_OBJECT;
}

// The table's best record by reading every one: the first of those with the highest value at or below the
// address.
static const elf32_symbol* nearest_by_reading(const ksyms_table* table, vaddr_t address, int flags)
{
    const elf32_symbol* best = nullptr;
    for (const elf32_symbol& symbol : kept(table)) {
        if (symbol.value <= address && symbol.value > (best ? best->value : 0) &&
            type_wanted(symbol.type(), flags))
            best = &symbol;
    }
    return best;
}

// Whether a lookup by address can return the record: one with no type never counts, and nor does one whose
// value is 0, as the best value starts there.
static bool found_by_address(const elf32_symbol& symbol)
{
    return symbol.type() != STT_NOTYPE && symbol.value != 0;
}

enum : uint32_t { INDEX_EMPTY, INDEX_FILLING, INDEX_READY };

// The places in the table's order, then sorted by value a byte at a time from the lowest, each pass keeping
// the order of the one before among equal bytes, so that records of one value keep the table's order. One
// reading of the records counts every byte's values; a byte that every value shares takes no pass (most of
// the kernel's values share the top one). It takes no lock. Out of line, as it runs once for each table.
[[gnu::noinline]] static void fill_index(ksyms_table* table, uint32_t* sorting)
{
    const std::span symbols = kept(table);
    uint32_t* from = table->by_address;
    uint32_t* to = sorting;
    uint32_t* const counts = sorting + symbols.size();
    memset(counts, 0, VALUE_BYTES * DIGITS * sizeof(*counts));
    size_t count = 0;
    for (size_t place = 0; place < symbols.size(); place++) {
        if (!found_by_address(symbols[place]))
            continue;
        from[count++] = place;
        for (uint32_t value = symbols[place].value, byte = 0; byte < VALUE_BYTES;
             byte++, value >>= DIGIT_BITS)
            counts[byte * DIGITS + (value & (DIGITS - 1))]++;
    }
    for (unsigned byte = 0; byte < VALUE_BYTES && count != 0; byte++) {
        uint32_t* const starts = counts + byte * DIGITS;
        const unsigned shift = byte * DIGIT_BITS;
        const auto digit = [symbols, shift](uint32_t place) {
            return symbols[place].value >> shift & (DIGITS - 1);
        };
        if (starts[digit(from[0])] == count)
            continue;
        for (size_t d = 0, start = 0; d < DIGITS; d++)
            start += std::exchange(starts[d], start);
        for (size_t i = 0; i < count; i++)
            to[starts[digit(from[i])]++] = from[i];
        std::swap(from, to);
    }
    if (from != table->by_address)
        memcpy(table->by_address, from, count * sizeof(*from));
    table->by_address_count = count;
}

// Whether the table's index can be searched, making it first if nobody has claimed it. Lookups come from
// threads (in a read section, or with ksyms_lock) and from the debugger, which allocates nothing: memory is
// asked for without sleeping, and a shortage leaves the index to a later lookup. An index being made
// elsewhere, or by the code the debugger stopped, is passed over.
static bool index_ready(ksyms_table* table)
{
    const uint32_t state = atomic_load_acquire(&table->by_address_state);
    if (state == INDEX_READY)
        return true;
    if (state != INDEX_EMPTY || db_active || table->count() == 0 ||
        atomic_cas(&table->by_address_state, INDEX_EMPTY, INDEX_FILLING) != INDEX_EMPTY)
        return false;
    auto* const sorting = static_cast<uint32_t*>(kmem_alloc(sorting_size(table), KM_NOSLEEP));
    table->by_address = sorting ? static_cast<uint32_t*>(kmem_alloc(index_size(table), KM_NOSLEEP)) : nullptr;
    if (!table->by_address) {
        if (sorting)
            kmem_free(sorting, sorting_size(table));
        atomic_store_release(&table->by_address_state, INDEX_EMPTY);
        return false;
    }
    fill_index(table, sorting);
    kmem_free(sorting, sorting_size(table));
    atomic_store_release(&table->by_address_state, INDEX_READY);
    return true;
}

// The same record as nearest_by_reading(), by a binary search for the last place at or below the address,
// then a walk down to the highest value that a wanted record has and to the first of its records.
static const elf32_symbol* nearest_by_index(const ksyms_table* table, vaddr_t address, int flags)
{
    const std::span symbols = kept(table);
    const uint32_t* const order = table->by_address;
    size_t low = 0, high = table->by_address_count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (symbols[order[middle]].value <= address)
            low = middle + 1;
        else
            high = middle;
    }
    const elf32_symbol* best = nullptr;
    for (size_t at = low; at-- > 0;) {
        const elf32_symbol& symbol = symbols[order[at]];
        if (best && symbol.value != best->value)
            break;
        if (type_wanted(symbol.type(), flags))
            best = &symbol;
    }
    return best;
}

// Ties go to the earlier table.
template <typename Nearest>
static const elf32_symbol* nearest_of_all(vaddr_t address, int flags, const ksyms_table** found_in,
                                          Nearest nearest)
{
    if (!ksyms_loaded)
        return nullptr;
    const elf32_symbol* best = nullptr;
    for (ksyms_table* table = ksyms_symtabs_psz; table; table = table->reader_next) {
        if (address < table->lowest || address > table->highest)
            continue;
        const elf32_symbol* symbol = nearest(table, address, flags);
        if (symbol && symbol->value > (best ? best->value : 0)) {
            best = symbol;
            *found_in = table;
        }
    }
    if (best && (flags & KSYMS_EXACT) && best->value != address)
        return nullptr;
    return best;
}

const elf32_symbol* ksyms_nearest(vaddr_t address, int flags, const ksyms_table** found_in)
{
    return nearest_of_all(address, flags, found_in, [](ksyms_table* table, vaddr_t address, int flags) {
        return index_ready(table) ? nearest_by_index(table, address, flags)
                                  : nearest_by_reading(table, address, flags);
    });
}

const elf32_symbol* ksyms_nearest_by_reading(vaddr_t address, int flags, const ksyms_table** found_in)
{
    return nearest_of_all(address, flags, found_in, nearest_by_reading);
}

int ksyms_getname(const char** mod, const char** name, vaddr_t address, int flags)
{
    const ksyms_table* table;
    const elf32_symbol* symbol = ksyms_nearest(address, flags, &table);
    if (!symbol)
        return ENOENT;
    if (mod)
        *mod = table->name;
    *name = table->name_of(*symbol);
    return 0;
}

ksyms_table* ksyms_get_mod(const char* name)
{
    pserialize_read_guard reading;
    for (ksyms_table* table = ksyms_symtabs_psz; table; table = table->reader_next) {
        if (table_named(table, name))
            return table;
    }
    return nullptr;
}

int ksyms_mod_foreach(const char* mod, ksyms_callback* callback, void* opaque)
{
    mutex_guard held(ksyms_lock);
    for (const ksyms_table* table : ksyms_symtabs) {
        if (!table_named(table, mod))
            continue;
        int index = 0;
        for (const elf32_symbol& symbol : kept(table)) {
            if (callback(table->name_of(symbol), index++, symbol.value, symbol.size, symbol.info, opaque) !=
                0)
                break;
        }
    }
    return 0;
}

int ksyms_sift(const char* mod, const char* pattern, int mode, print_function print)
{
    static constexpr char marks[] = {' ', '+', '*', '&', '/'}; // by type
    for (const ksyms_table* table = ksyms_symtabs_psz; table; table = table->reader_next) {
        if (!table_named(table, mod))
            continue;
        for (const elf32_symbol& symbol : kept(table)) {
            const char* name = table->name_of(symbol);
            if (!strstr(name, pattern))
                continue;
            if (mode == 'F')
                print("%s%c ", name, symbol.type() < countof(marks) ? marks[symbol.type()] : ' ');
            else
                print("%s ", name);
        }
    }
    return ENOENT;
}
