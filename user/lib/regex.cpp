/*
 * Compiles a basic or extended regular expression into a small program and searches text with it
 * by backtracking. regex_compile() has the parser build a tree, which the generator lowers to
 * instructions; character sets and the group count go straight from the parser into the regex.
 * regex_search() runs the program from one place after another and reports the leftmost match, and
 * there the longest it finds. Failures travel as a message or flags, so a failing stage still
 * hands back what it built and regex_compile() frees it.
 */
#include "regex.h"

namespace {

constexpr int UNBOUNDED = -1;
constexpr int MAX_REPEAT = 255;                // RE_DUP_MAX
constexpr size_t BACKTRACK_STEPS = 10'000'000; // with back-references nothing bounds the search otherwise
// Counted repeats copy their atom, so nested ones multiply: a{255}{255}{255} would be 16 million steps.
constexpr size_t MAX_PROGRAM = 1 << 16;
// A repeat of a repeat nests the tree, whose walks recurse; groups nest no deeper than REGEX_GROUPS, so this
// keeps the walks well within a program's stack. a** means no more than a*.
constexpr int MAX_STACKED_REPEATS = 255;

// One bit for each of the 256 byte values: the upper three bits of the byte choose the word, the
// lower five the bit. 'a' is 97, so it is bit 1 of word 3.
struct char_set {
    uint32_t bits[8];
    void add(unsigned char c) { bits[c >> 5] |= 1u << (c & 31); }
    bool has(unsigned char c) const { return bits[c >> 5] & (1u << (c & 31)); }
};

enum class tree_kind : uint8_t {
    literal,
    any,
    set,
    line_start,
    line_end,
    group,
    concat,
    alternation,
    repeat,
    backref
};

struct tree {
    tree_kind kind;
    unsigned char c;
    int set; // index into the set table
    int min, max;
    int group;
    tree* first; // children, linked by next
    tree* next;
};

enum class op : uint8_t { literal, any, set, line_start, line_end, split, jump, save, backref, match };

struct instruction {
    op code;
    unsigned char c;
    int x, y; // split: preferred and other target; jump: target; save: slot; set and backref: index
};

// There is no destructor: whoever holds one frees `items`. Growth moves the items with realloc(),
// so T must be plain data, and a pointer or reference into `items` must not be kept across a push.
template <typename T>
struct vector {
    T* items = nullptr;
    size_t count = 0, capacity = 0;
    // False when memory runs out; what was pushed before stays.
    [[nodiscard]] bool push(const T& item)
    {
        if (count == capacity) {
            const size_t more = capacity ? 2 * capacity : 16;
            size_t bytes;
            if (__builtin_mul_overflow(more, sizeof(T), &bytes))
                return false;
            T* grown = static_cast<T*>(realloc(items, bytes));
            if (!grown)
                return false;
            items = grown;
            capacity = more;
        }
        items[count++] = item;
        return true;
    }
};

} // namespace

// regex_compile() gets this from calloc() without running constructors, so all-zero bytes must
// remain a valid empty state for each field, and regex_free() must release by hand what the
// vectors hold.
struct regex {
    vector<instruction> program;
    vector<char_set> sets;
    size_t groups;
    bool backrefs, ignore_case;
};

namespace {

void free_tree(tree* node)
{
    // Siblings are walked in a loop and only children recurse, so a long pattern does not deepen
    // the stack, only a nested one does.
    while (node) {
        tree* next = node->next;
        free_tree(node->first);
        free(node);
        node = next;
    }
}

class parser {
public:
    parser(const char* pattern, int flags, regex& out)
        : at_(pattern), extended_(flags & REGEX_EXTENDED), ignore_case_(flags & REGEX_IGNORE_CASE), out_(out)
    {}

    // When error_ is set the tree may be partial or null; the caller frees it in either case.
    tree* parse()
    {
        tree* whole = parse_alternation(0);
        if (!error_ && *at_)
            error_ = extended_ ? "unmatched )" : "trailing characters";
        return whole;
    }

    const char* error_ = nullptr;

private:
    // Null when memory runs out, which then is the error.
    tree* make(tree_kind kind)
    {
        tree* made = static_cast<tree*>(calloc(1, sizeof(tree)));
        if (!made) {
            error_ = REGEX_OUT_OF_MEMORY;
            return nullptr;
        }
        made->kind = kind;
        return made;
    }

    // The set's index, or -1 when memory runs out.
    int add_set(const char_set& chars)
    {
        if (!out_.sets.push(chars)) {
            error_ = REGEX_OUT_OF_MEMORY;
            return -1;
        }
        return static_cast<int>(out_.sets.count - 1);
    }

    tree* make_set(const char_set& chars)
    {
        const int index = add_set(chars);
        tree* set = index < 0 ? nullptr : make(tree_kind::set);
        if (set)
            set->set = index;
        return set;
    }

    // The second character is looked at only after a backslash, so this cannot read past the
    // pattern's NUL.
    bool at_group_close() const { return extended_ ? *at_ == ')' : at_[0] == '\\' && at_[1] == ')'; }
    bool at_bar() const { return extended_ ? *at_ == '|' : false; }

    tree* parse_alternation(int depth)
    {
        tree* first = parse_concat(depth);
        // A single branch is returned as it is, without an alternation node around it.
        if (!first || !at_bar())
            return first;
        tree* alternation = make(tree_kind::alternation);
        if (!alternation) {
            free_tree(first);
            return nullptr;
        }
        alternation->first = first;
        tree* last = first;
        while (!error_ && at_bar()) {
            ++at_;
            tree* branch = parse_concat(depth);
            // An empty branch is no error: "a|" gets a concat without children, which matches the
            // empty string. Null comes back only with error_ set, and the branches linked so far
            // are still returned for freeing.
            if (!branch)
                break;
            last = last->next = branch;
        }
        return alternation;
    }

    tree* parse_concat(int depth)
    {
        tree* concat = make(tree_kind::concat);
        if (!concat)
            return nullptr;
        tree** tail = &concat->first;
        const char* start = at_;
        bool after_anchor = false;
        while (!error_ && *at_ && !at_bar() && !(depth > 0 && at_group_close())) {
            // `start` is where this branch began, so in a basic expression ^ is an anchor and * an
            // ordinary character right after "\(" too, not only at the pattern's start.
            tree* atom = parse_atom(at_ == start, after_anchor);
            if (!atom)
                break;
            // In a basic expression a * just after the leading ^ is an ordinary character, as at the start.
            after_anchor = !extended_ && atom->kind == tree_kind::line_start;
            // In the basic "^**" the anchor skips this call, the first * is then read as a
            // literal, and the second repeats it.
            if (!after_anchor)
                atom = parse_repeats(atom);
            *tail = atom;
            tail = &atom->next;
        }
        return concat;
    }

    tree* parse_repeats(tree* atom)
    {
        // Each turn wraps what came before in another repeat node, so "a*{2}" is the repeat {2}
        // around the repeat *. On an error the atom is still returned, so that parse_concat()
        // links it into the tree and it is freed with the rest.
        for (int stacked = 0;; ++stacked) {
            int min, max;
            if (*at_ == '*') {
                ++at_, min = 0, max = UNBOUNDED;
            } else if (extended_ && *at_ == '+') {
                ++at_, min = 1, max = UNBOUNDED;
            } else if (extended_ && *at_ == '?') {
                ++at_, min = 0, max = 1;
            } else if (extended_ ? *at_ == '{' : (at_[0] == '\\' && at_[1] == '{')) {
                at_ += extended_ ? 1 : 2;
                if (!parse_bounds(&min, &max))
                    return atom;
            } else {
                return atom;
            }
            if (atom->kind == tree_kind::line_start || atom->kind == tree_kind::line_end) {
                error_ = "repetition of an anchor";
                return atom;
            }
            if (stacked == MAX_STACKED_REPEATS) {
                error_ = "too many repetitions of one atom";
                return atom;
            }
            tree* repeat = make(tree_kind::repeat);
            if (!repeat)
                return atom;
            repeat->first = atom;
            repeat->min = min;
            repeat->max = max;
            atom = repeat;
        }
    }

    bool parse_bounds(int* min, int* max)
    {
        auto number = [&](int* value) {
            if (!isdigit(*at_))
                return false;
            *value = 0;
            // Past the largest count the digits are only passed over, so that the number cannot wrap.
            for (; isdigit(*at_); ++at_)
                if (*value <= MAX_REPEAT)
                    *value = 10 * *value + (*at_ - '0');
            return *value <= MAX_REPEAT;
        };
        // at_ is just past the opening brace. "{3}" gives 3 and 3, "{3,}" 3 and UNBOUNDED, "{3,5}"
        // 3 and 5; "{,5}" is refused because the first number is required, and "{5,3}" because it
        // runs backwards.
        if (!number(min))
            return error_ = "bad repetition count", false;
        *max = *min;
        if (*at_ == ',') {
            ++at_;
            *max = UNBOUNDED;
            if (isdigit(*at_) && !number(max))
                return error_ = "bad repetition count", false;
        }
        const bool closed = extended_ ? *at_ == '}' : (at_[0] == '\\' && at_[1] == '}');
        if (!closed || (*max != UNBOUNDED && *max < *min))
            return error_ = "bad repetition count", false;
        at_ += extended_ ? 1 : 2;
        return true;
    }

    tree* literal(unsigned char c)
    {
        // A letter becomes a set of its two cases, so the search compares literals exactly and
        // folds case only for back-references.
        if (ignore_case_ && isalpha(c)) {
            char_set chars{};
            chars.add(static_cast<unsigned char>(tolower(c)));
            chars.add(static_cast<unsigned char>(toupper(c)));
            return make_set(chars);
        }
        tree* made = make(tree_kind::literal);
        if (made)
            made->c = c;
        return made;
    }

    tree* parse_atom(bool first, bool after_anchor)
    {
        const char c = *at_;
        if (c == '^' && (extended_ || first)) {
            ++at_;
            return make(tree_kind::line_start);
        }
        // In a basic expression $ is an anchor only at the end of the pattern or before "\)"; in
        // "a$b" it is an ordinary character.
        if (c == '$' && (extended_ || at_[1] == '\0' || (at_[1] == '\\' && at_[2] == ')'))) {
            ++at_;
            return make(tree_kind::line_end);
        }
        if (c == '.') {
            ++at_;
            return make(tree_kind::any);
        }
        if (c == '[')
            return parse_bracket();
        if (c == '*' && (first || after_anchor) && !extended_)
            return ++at_, literal('*');
        // Repeats after an atom are taken by parse_repeats(), so one seen here has nothing to
        // repeat, as in "a|*b".
        if (extended_ && (c == '*' || c == '+' || c == '?' || c == '{')) {
            error_ = "repetition with nothing before it";
            return nullptr;
        }
        if (extended_ && c == '(') {
            ++at_;
            return parse_group();
        }
        if (c == '\\') {
            const char escaped = at_[1];
            if (!escaped) {
                error_ = "trailing backslash";
                return nullptr;
            }
            at_ += 2;
            if (!extended_ && escaped == '(')
                return parse_group();
            if (isdigit(escaped) && escaped != '0') {
                const int group = escaped - '0';
                // Only groups already opened to the left count, so a reference ahead of its group,
                // as in "\1\(a\)", is refused.
                if (static_cast<size_t>(group) > out_.groups) {
                    error_ = "bad back-reference";
                    return nullptr;
                }
                tree* reference = make(tree_kind::backref);
                if (!reference)
                    return nullptr;
                reference->group = group;
                // What follows now depends on the captures and not just on the place in the text,
                // so regex_search() must do without its table of tried states.
                out_.backrefs = true;
                return reference;
            }
            // Any other escaped character stands for itself, such as "\." in both syntaxes, or
            // "\(" in an extended expression.
            return literal(static_cast<unsigned char>(escaped));
        }
        ++at_;
        return literal(static_cast<unsigned char>(c));
    }

    tree* parse_group()
    {
        // Group 0 is the whole match, which leaves REGEX_GROUPS - 1 numbers for the pattern's own
        // groups.
        if (out_.groups + 1 >= REGEX_GROUPS) {
            error_ = "too many groups";
            return nullptr;
        }
        tree* group = make(tree_kind::group);
        if (!group)
            return nullptr;
        // The number is taken before the contents are parsed, so groups count by their opening
        // parenthesis: in "((a)b)" the outer one is 1 and the inner 2.
        group->group = static_cast<int>(++out_.groups);
        group->first = parse_alternation(1);
        if (error_)
            return group;
        if (!at_group_close()) {
            error_ = "unmatched (";
            return group;
        }
        at_ += extended_ ? 1 : 2;
        return group;
    }

    tree* parse_bracket()
    {
        ++at_;
        char_set chars{};
        const bool negated = *at_ == '^';
        if (negated)
            ++at_;
        bool first = true;
        // A ] in the first place, also after ^, is a member and does not close the set: "[]a]"
        // holds ] and a.
        while (*at_ && (first || *at_ != ']')) {
            first = false;
            if (at_[0] == '[' && (at_[1] == ':' || at_[1] == '=' || at_[1] == '.')) {
                const char kind = at_[1];
                // For "[:alpha:]" at_ is on the inner bracket, `end` on the second colon and
                // `length` is 5. The closing bracket must follow at once.
                const char* end = strchr(at_ + 2, kind);
                if (!end || end[1] != ']') {
                    error_ = "bad bracket expression";
                    return nullptr;
                }
                const size_t length = end - at_ - 2;
                if (kind == ':') {
                    bool member;
                    // This first call, with character 0, only asks whether the class exists; its
                    // answer on membership is overwritten below.
                    if (!character_class(at_ + 2, length, 0, &member)) {
                        error_ = "unknown character class";
                        return nullptr;
                    }
                    for (int c = 1; c < 256; ++c)
                        if (character_class(at_ + 2, length, c, &member) && member)
                            chars.add(static_cast<unsigned char>(c));
                } else if (length == 1) {
                    add_range(chars, static_cast<unsigned char>(at_[2]), static_cast<unsigned char>(at_[2]));
                }
                at_ = end + 2;
                continue;
            }
            const unsigned char low = static_cast<unsigned char>(*at_++);
            unsigned char high = low;
            // A - makes a range only with an end after it: "[a-c]" holds three letters, "[a-]"
            // holds a and the hyphen.
            if (at_[0] == '-' && at_[1] && at_[1] != ']') {
                high = static_cast<unsigned char>(at_[1]);
                at_ += 2;
                if (high < low) {
                    error_ = "bad range";
                    return nullptr;
                }
            }
            add_range(chars, low, high);
        }
        if (*at_ != ']') {
            error_ = "unmatched [";
            return nullptr;
        }
        ++at_;
        // The flip comes after both cases have been added, so with case ignored "[^a]" shuts out A
        // as well. Unlike the dot, a negated set takes a newline unless the newline is listed.
        if (negated) {
            for (uint32_t& word : chars.bits)
                word = ~word;
            chars.bits[0] &= ~1u; // never the NUL that ends a line
        }
        return make_set(chars);
    }

    void add_range(char_set& chars, unsigned char low, unsigned char high)
    {
        // The counter is an int because an unsigned char would wrap from 255 to 0 and never pass a
        // `high` of 255.
        for (int c = low; c <= high; ++c) {
            chars.add(static_cast<unsigned char>(c));
            if (ignore_case_ && isalpha(c)) {
                chars.add(static_cast<unsigned char>(tolower(c)));
                chars.add(static_cast<unsigned char>(toupper(c)));
            }
        }
    }

    const char* at_;
    bool extended_, ignore_case_;
    regex& out_;
};

class generator {
public:
    explicit generator(regex& out) : out_(out) {}

    // Past MAX_PROGRAM, or once memory ran out, nothing more is emitted (the index returned is then only a
    // place to write to) and the pattern is refused.
    size_t emit(op code, int x = 0, int y = 0, unsigned char c = 0)
    {
        if (refused())
            return 0;
        if (out_.program.count >= MAX_PROGRAM) {
            too_large_ = true;
            return 0;
        }
        if (!out_.program.push({code, c, x, y})) {
            out_of_memory_ = true;
            return 0;
        }
        return out_.program.count - 1;
    }
    // The index the next instruction will get, which makes it the target for jumps to code not yet
    // emitted.
    int here() const { return static_cast<int>(out_.program.count); }
    bool refused() const { return too_large_ || out_of_memory_; }
    const char* why_refused() const { return out_of_memory_ ? REGEX_OUT_OF_MEMORY : "pattern too large"; }

    void generate(const tree* node)
    {
        // This stops the copying of nested repeats once the program is refused. It also guards the
        // writes through `items` below: regex_compile() emits one instruction first, so once past
        // this test index 0 exists even if a later emit() fails.
        if (refused())
            return;
        switch (node->kind) {
        case tree_kind::literal:
            emit(op::literal, 0, 0, node->c);
            return;
        case tree_kind::any:
            emit(op::any);
            return;
        case tree_kind::set:
            emit(op::set, node->set);
            return;
        case tree_kind::line_start:
            emit(op::line_start);
            return;
        case tree_kind::line_end:
            emit(op::line_end);
            return;
        case tree_kind::backref:
            emit(op::backref, node->group);
            return;
        case tree_kind::group:
            // Group n records its start in slot 2n and its end in slot 2n + 1. A repeated group
            // writes the same slots on each pass, so the last pass is what remains.
            emit(op::save, 2 * node->group);
            generate(node->first);
            emit(op::save, 2 * node->group + 1);
            return;
        case tree_kind::concat:
            for (const tree* child = node->first; child; child = child->next)
                generate(child);
            return;
        case tree_kind::alternation: {
            // "a|b" becomes 1: split 2, 4; 2: literal a; 3: jump 5; 4: literal b, after the save
            // at 0. The end is unknown until the last branch is out, so the jumps are collected
            // here and given their target afterwards.
            vector<size_t> jumps;
            for (const tree* branch = node->first; branch; branch = branch->next) {
                if (!branch->next) {
                    generate(branch);
                    break;
                }
                const size_t split = emit(op::split);
                out_.program.items[split].x = here();
                generate(branch);
                if (!jumps.push(emit(op::jump)))
                    out_of_memory_ = true;
                out_.program.items[split].y = here();
            }
            for (size_t i = 0; i < jumps.count; ++i)
                out_.program.items[jumps.items[i]].x = here();
            free(jumps.items);
            return;
        }
        case tree_kind::repeat:
            // The required copies come first. "{0}" emits nothing at all and so matches the empty
            // string.
            for (int i = 0; i < node->min; ++i)
                generate(node->first);
            if (node->max == UNBOUNDED) {
                // The split prefers another pass and leaves the loop as its second choice; the
                // jump returns to the split, not to the body, so that the choice is made anew on
                // each pass.
                const int loop = here();
                const size_t split = emit(op::split);
                out_.program.items[split].x = here();
                generate(node->first);
                emit(op::jump, loop);
                out_.program.items[split].y = here();
            } else {
                // For "a{2,4}" the two required copies are followed by split, a, split, a. Both
                // splits lead to the same end when they decline, as a later copy cannot be taken
                // without the earlier ones.
                vector<size_t> splits;
                for (int i = node->min; i < node->max; ++i) {
                    const size_t split = emit(op::split);
                    out_.program.items[split].x = here();
                    if (!splits.push(split))
                        out_of_memory_ = true;
                    generate(node->first);
                }
                for (size_t i = 0; i < splits.count; ++i)
                    out_.program.items[splits.items[i]].y = here();
                free(splits.items);
            }
            return;
        }
    }

private:
    regex& out_;
    bool too_large_ = false, out_of_memory_ = false;
};

// Not strncasecmp(): a line may hold NULs, past which it would not look.
bool same_text(const char* one, const char* other, size_t length, bool ignore_case)
{
    if (!ignore_case)
        return memcmp(one, other, length) == 0;
    for (size_t i = 0; i < length; ++i)
        if (tolower(static_cast<unsigned char>(one[i])) != tolower(static_cast<unsigned char>(other[i])))
            return false;
    return true;
}

// Work put off by the search: either a thread to start at `pc` and `position`, or, when `slot` is
// not negative, a capture to put back. The fields of the other kind are then unused.
struct backtrack_entry {
    int pc;
    size_t position;
    int slot; // >= 0: restore this capture slot to `saved` instead of running a thread
    ssize_t saved;
};

} // namespace

regex* regex_compile(const char* pattern, int flags, const char** error)
{
    auto* compiled = static_cast<regex*>(calloc(1, sizeof(regex)));
    if (!compiled) {
        *error = REGEX_OUT_OF_MEMORY;
        return nullptr;
    }
    // Kept for the search because back-references compare text there; literals and sets already
    // had their cases folded by the parser.
    compiled->ignore_case = flags & REGEX_IGNORE_CASE;
    parser parse(pattern, flags, *compiled);
    tree* whole = parse.parse();
    if (parse.error_) {
        free_tree(whole);
        regex_free(compiled);
        *error = parse.error_;
        return nullptr;
    }
    generator gen(*compiled);
    // The whole match is saved as group 0 around the pattern. This also makes sure the program is
    // never empty, which generate() and the division in regex_search() depend on.
    gen.emit(op::save, 0);
    gen.generate(whole);
    gen.emit(op::save, 1);
    gen.emit(op::match);
    free_tree(whole);
    if (gen.refused()) {
        regex_free(compiled);
        *error = gen.why_refused();
        return nullptr;
    }
    return compiled;
}

void regex_free(regex* compiled)
{
    if (!compiled)
        return;
    free(compiled->program.items);
    free(compiled->sets.items);
    free(compiled);
}

size_t regex_groups(const regex* compiled) { return compiled->groups; }

regex_result regex_search(const regex* compiled, const char* text, size_t length, size_t from,
                          regex_match* matches, bool at_line_start)
{
    // The table of states tried, one bit for each step at each place; without it (back-references, or a
    // table too big to count or to allocate) the steps are bounded instead.
    const size_t places = length + 1, steps_in_program = compiled->program.count;
    // Dividing first tells whether steps_in_program * places + 31 fits in size_t before it is
    // computed. There is one place more than characters because the end of the text is a place
    // too.
    const bool countable = places <= (~size_t(0) - 31) / steps_in_program;
    const size_t states = countable ? steps_in_program * places : 0;
    const bool table_wanted = !compiled->backrefs;
    // The table is not cleared between starting places. Without back-references, what follows from
    // a step and a place does not depend on the start, and a later start is tried only if no
    // earlier one matched, so a state seen before has already failed.
    uint32_t* tried = table_wanted && countable
                          ? static_cast<uint32_t*>(calloc((states + 31) / 32, sizeof(uint32_t)))
                          : nullptr;
    ssize_t slots[2 * REGEX_GROUPS], best[2 * REGEX_GROUPS];
    vector<backtrack_entry> stack;
    size_t steps = 0;
    // found: the search is over with a match in `best`; a match that may have a longer one beside it is
    // kept in `best` while the other ways on from the same place are tried.
    bool found = false, matched = false, exhausted = false, short_of_memory = false;
    auto push = [&](const backtrack_entry& entry) {
        if (!stack.push(entry))
            short_of_memory = true;
    };

    // The leftmost place that matches, and there the longest match. The bound on steps is one place's: a
    // long text must not run out of them where each place takes a few.
    for (size_t start = from; start <= length && !found && !exhausted && !short_of_memory; ++start) {
        for (ssize_t& slot : slots)
            slot = -1;
        stack.count = 0;
        steps = 0;
        push({0, start, -1, 0});
        while (stack.count && !found && !exhausted && !short_of_memory) {
            backtrack_entry entry = stack.items[--stack.count];
            // The stack is last in, first out, so captures changed since a split are put back
            // before the split's other way is run.
            if (entry.slot >= 0) {
                slots[entry.slot] = entry.saved;
                continue;
            }
            int pc = entry.pc;
            size_t at = entry.position;
            for (;;) {
                // The table also ends loops that take no text, as in "(a*)*", because the same
                // state comes round again. Without it only this bound does.
                if (++steps > BACKTRACK_STEPS && !tried) {
                    exhausted = true;
                    break;
                }
                if (tried) {
                    // The table has a row of length + 1 places for each step: with length 3, step
                    // 2 at place 1 is state 9.
                    const size_t state = static_cast<size_t>(pc) * (length + 1) + at;
                    if (tried[state / 32] & (1u << (state % 32)))
                        break;
                    tried[state / 32] |= 1u << (state % 32);
                }
                const instruction& step = compiled->program.items[pc];
                bool ok = true;
                switch (step.code) {
                case op::literal:
                    ok = at < length && static_cast<unsigned char>(text[at]) == step.c;
                    // Both advance even on a mismatch; `ok` then ends the thread before either is
                    // used.
                    ++at, ++pc;
                    break;
                case op::any:
                    ok = at < length && text[at] != '\n';
                    ++at, ++pc;
                    break;
                case op::set:
                    ok =
                        at < length && compiled->sets.items[step.x].has(static_cast<unsigned char>(text[at]));
                    ++at, ++pc;
                    break;
                case op::line_start:
                    // Offset 0 is a line start only if the caller says so. A search with `from`
                    // above 0 therefore does not take ^ at its starting place.
                    ok = at == 0 && at_line_start;
                    ++pc;
                    break;
                case op::line_end:
                    ok = at == length;
                    ++pc;
                    break;
                case op::split:
                    // The other way is put off with the current place, and the preferred one goes
                    // on in this thread.
                    push({step.y, at, -1, 0});
                    pc = step.x;
                    break;
                case op::jump:
                    pc = step.x;
                    break;
                case op::save:
                    // The old value must be pushed before it is overwritten, or a way tried later
                    // would see captures from this one.
                    push({0, 0, step.x, slots[step.x]});
                    slots[step.x] = static_cast<ssize_t>(at);
                    ++pc;
                    break;
                case op::backref: {
                    const ssize_t begin = slots[2 * step.x], end = slots[2 * step.x + 1];
                    // A group that took no part, such as the first in "(a)|b\1", makes its
                    // reference fail; it does not count as empty.
                    if (begin < 0 || end < 0) {
                        ok = false;
                        break;
                    }
                    const size_t span = static_cast<size_t>(end - begin);
                    // The bound is tested before same_text() so that it never reads beyond
                    // `length`.
                    ok = at + span <= length &&
                         same_text(text + begin, text + at, span, compiled->ignore_case);
                    at += span, ++pc;
                    break;
                }
                case op::match:
                    // Only a longer match replaces the one kept, so among equals the first found,
                    // in order of preference, keeps its captures. "a|ab" on "abc" first keeps the
                    // end 1, then 2.
                    if (!matched || static_cast<ssize_t>(at) > best[1]) {
                        memcpy(best, slots, sizeof(best));
                        best[1] = static_cast<ssize_t>(at);
                    }
                    matched = true;
                    found = at == length; // none can be longer
                    // This ends the thread, not the search: the ways still on the stack may give a
                    // longer match, unless this one reached the end of the text.
                    ok = false;
                    break;
                }
                if (!ok || found || short_of_memory)
                    break;
            }
        }
        // Steps that ran out after a match leave it standing where the bound is the search's own.
        found = matched && !short_of_memory && !(exhausted && table_wanted);
    }
    if (found && matches) {
        // The caller's array must have room for REGEX_GROUPS entries, however few groups the
        // pattern has. Those the pattern lacks get -1, as do groups that took no part in the
        // match.
        for (size_t i = 0; i < REGEX_GROUPS; ++i) {
            matches[i].start = i <= compiled->groups ? best[2 * i] : -1;
            matches[i].end = i <= compiled->groups ? best[2 * i + 1] : -1;
        }
    }
    free(stack.items);
    free(tried);
    // Without the table that was wanted, steps that ran out leave the answer unknown: only memory was short.
    // With back-references the bound is the search's own, and "no match" its answer.
    if (found)
        return regex_result::match;
    return short_of_memory || (exhausted && table_wanted) ? regex_result::out_of_memory
                                                          : regex_result::no_match;
}
