// diff [-u | -U lines] file1 file2: the lines to change to make the first file the second, in the normal
// form or unified with context. The status is 0 for the same files, 1 if they differ, 2 on trouble.
#include "runtime.h"

namespace {

constexpr int SAME = 0, DIFFERENT = 1, TROUBLE = 2;
constexpr long DEFAULT_CONTEXT = 3;
constexpr long long MOST_CONTEXT = INT32_MAX / 2; // twice it still fits a long

struct text_line {
    const char* text;
    size_t length;
    uint32_t hash;
    bool unterminated; // the last line, with no newline after it: not the same as the line with one
};

struct file_lines {
    text_line* lines = nullptr;
    long count = 0;
    bool last_without_newline = false;
};

[[noreturn]] void out_of_memory()
{
    dprintf(STDERR, "diff: out of memory\n");
    exit(TROUBLE);
}

uint32_t hash_of(const char* text, size_t length)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return hash;
}

bool read_file(const char* name, file_lines& out)
{
    const int fd = open_input(name);
    if (fd < 0)
        return false;
    line_reader reader(fd);
    long capacity = 0;
    size_t length;
    for (const char* line; (line = reader.next(&length));) {
        if (out.count == capacity) {
            capacity = capacity ? 2 * capacity : 256;
            out.lines = static_cast<text_line*>(realloc(out.lines, capacity * sizeof(text_line)));
            if (!out.lines)
                out_of_memory();
        }
        char* copy = static_cast<char*>(malloc(length + 1));
        if (!copy)
            out_of_memory();
        memcpy(copy, line, length);
        out.lines[out.count++] = {copy, length, hash_of(line, length), !reader.ended};
        out.last_without_newline = !reader.ended;
    }
    const bool failed = reader.failed;
    close_input(fd);
    if (failed)
        warn(name);
    return !failed;
}

bool equal(const text_line& a, const text_line& b)
{
    return a.hash == b.hash && a.length == b.length && a.unterminated == b.unterminated &&
           memcmp(a.text, b.text, a.length) == 0;
}

// The edit script as a list of operations, from Myers's algorithm: which lines of each file are kept.
enum class edit : uint8_t { keep, remove, insert };

struct script {
    edit* operations = nullptr;
    long count = 0;
};

// Myers's algorithm in its linear-space form: a part of the files is split where a shortest path through it
// meets the same search run from its end, and each half is compared alone. Only two rows of diagonals are
// kept, so the memory grows with the files and not with the square of their differences.
class edit_finder {
public:
    edit_finder(const file_lines& a, const file_lines& b) : a_(a), b_(b)
    {
        const long diagonals = 2 * ((a.count + b.count + 1) / 2) + 2;
        forward_ = static_cast<long*>(malloc(diagonals * sizeof(long)));
        backward_ = static_cast<long*>(malloc(diagonals * sizeof(long)));
        out_.operations = static_cast<edit*>(malloc(sizeof(edit) * (a.count + b.count + 1)));
        if (!forward_ || !backward_ || !out_.operations)
            out_of_memory();
    }
    edit_finder(const edit_finder&) = delete;
    ~edit_finder()
    {
        free(forward_);
        free(backward_);
    }

    script find()
    {
        compare(0, a_.count, 0, b_.count);
        removals_first();
        return out_;
    }

private:
    struct point {
        long x, y;
    };

    void add(edit operation, long times)
    {
        for (long i = 0; i < times; ++i)
            out_.operations[out_.count++] = operation;
    }

    // Lines x0..x1 of the first file against y0..y1 of the second.
    void compare(long x0, long x1, long y0, long y1)
    {
        while (x0 < x1 && y0 < y1 && equal(a_.lines[x0], b_.lines[y0]))
            add(edit::keep, 1), ++x0, ++y0;
        long common_end = 0;
        while (x1 > x0 && y1 > y0 && equal(a_.lines[x1 - 1], b_.lines[y1 - 1]))
            ++common_end, --x1, --y1;
        point middle;
        if (x0 == x1 || y0 == y1 || !split(x0, x1, y0, y1, &middle) || (middle.x == x0 && middle.y == y0) ||
            (middle.x == x1 && middle.y == y1)) {
            add(edit::remove, x1 - x0);
            add(edit::insert, y1 - y0);
        } else {
            compare(x0, middle.x, y0, middle.y);
            compare(middle.x, x1, middle.y, y1);
        }
        add(edit::keep, common_end);
    }

    // One direction of the search: the furthest x reached on each diagonal (indexed from -max_d), and the
    // diagonals at each end that ran off the part's edge and are not searched again.
    struct search_side {
        long* furthest;
        long start, end;
    };

    // Round d of one side's search; true once `meets` finds it has met the other side.
    template <typename Same, typename Meets>
    static bool search_round(search_side& side, long d, long n, long m, Same same, Meets meets)
    {
        for (long k = -d + side.start; k <= d - side.end; k += 2) {
            long* at = side.furthest + k;
            long x = k == -d || (k != d && at[-1] < at[1]) ? at[1] : at[-1] + 1;
            const long y = x - k;
            for (long along = y; x < n && along < m && same(x, along);)
                ++x, ++along;
            *at = x;
            if (x > n)
                side.end += 2;
            else if (y > m)
                side.start += 2;
            else if (meets(k, x))
                return true;
        }
        return false;
    }

    // Where a shortest path through the part crosses the middle of its differences, or false if none is
    // found (which would be a fault here, handled by replacing the whole part). The search runs from both
    // ends at once; on diagonal k from the start, k' = delta - k from the end is the same line.
    bool split(long x0, long x1, long y0, long y1, point* middle)
    {
        const long n = x1 - x0, m = y1 - y0, delta = n - m;
        const bool odd = delta % 2 != 0;
        const long max_d = (n + m + 1) / 2, size = 2 * max_d + 2;
        for (long i = 0; i < size; ++i)
            forward_[i] = backward_[i] = -1;
        search_side forward{forward_ + max_d, 0, 0}, backward{backward_ + max_d, 0, 0};
        forward.furthest[1] = backward.furthest[1] = 0;
        auto reached = [&](const search_side& side, long k) {
            return k >= -max_d && k < size - max_d ? side.furthest[k] : -1;
        };
        auto same = [&](long x, long y) { return equal(a_.lines[x0 + x], b_.lines[y0 + y]); };
        auto same_from_end = [&](long x, long y) {
            return equal(a_.lines[x1 - 1 - x], b_.lines[y1 - 1 - y]);
        };
        auto forward_meets = [&](long k, long x) {
            const long other = reached(backward, delta - k);
            if (!odd || other < 0 || x < n - other)
                return false;
            *middle = {x0 + x, y0 + x - k};
            return true;
        };
        auto backward_meets = [&](long k, long x) {
            const long other = reached(forward, delta - k);
            if (odd || other < 0 || other < n - x)
                return false;
            *middle = {x0 + other, y0 + other - (delta - k)};
            return true;
        };
        for (long d = 0; d < max_d; ++d) {
            if (search_round(forward, d, n, m, same, forward_meets) ||
                search_round(backward, d, n, m, same_from_end, backward_meets))
                return true;
        }
        return false;
    }

    // Within each run of changes, the removed lines come before the inserted ones, as both forms show them.
    void removals_first()
    {
        for (long i = 0; i < out_.count;) {
            if (out_.operations[i] == edit::keep) {
                ++i;
                continue;
            }
            long end = i, removed = 0;
            for (; end < out_.count && out_.operations[end] != edit::keep; ++end)
                removed += out_.operations[end] == edit::remove;
            for (long j = i; j < end; ++j)
                out_.operations[j] = j - i < removed ? edit::remove : edit::insert;
            i = end;
        }
    }

    const file_lines& a_;
    const file_lines& b_;
    long* forward_;
    long* backward_;
    script out_;
};

void put_line(const char* mark, const file_lines& file, long index)
{
    put(mark);
    put(file.lines[index].text, file.lines[index].length);
    put('\n');
    if (index + 1 == file.count && file.last_without_newline)
        put("\\ No newline at end of file\n");
}

void put_range(long first, long count)
{
    // Lines first..first+count-1, counted from 1; an empty range names the line before it.
    if (count == 1)
        put_format("%ld", first);
    else
        put_format("%ld,%ld", count == 0 ? first - 1 : first, count == 0 ? first - 1 : first + count - 1);
}

void normal_form(const script& s, const file_lines& a, const file_lines& b)
{
    long x = 0, y = 0;
    for (long i = 0; i < s.count;) {
        if (s.operations[i] == edit::keep) {
            ++x, ++y, ++i;
            continue;
        }
        long removed = 0, inserted = 0;
        while (i < s.count && s.operations[i] != edit::keep)
            (s.operations[i++] == edit::remove ? removed : inserted) += 1;
        const char command = removed && inserted ? 'c' : removed ? 'd' : 'a';
        if (removed)
            put_range(x + 1, removed);
        else
            put_format("%ld", x);
        put(command);
        if (inserted)
            put_range(y + 1, inserted);
        else
            put_format("%ld", y);
        put('\n');
        for (long j = 0; j < removed; ++j)
            put_line("< ", a, x + j);
        x += removed;
        if (removed && inserted)
            put("---\n");
        for (long j = 0; j < inserted; ++j)
            put_line("> ", b, y + j);
        y += inserted;
    }
}

void unified_form(const script& s, const file_lines& a, const file_lines& b, long context)
{
    // Hunks: runs of changes closer than twice the context share one.
    long x = 0, y = 0;
    for (long i = 0; i < s.count;) {
        if (s.operations[i] == edit::keep) {
            ++x, ++y, ++i;
            continue;
        }
        long end = i, gap = 0;
        for (long j = i; j < s.count; ++j) {
            if (s.operations[j] == edit::keep) {
                if (++gap > 2 * context)
                    break;
            } else {
                gap = 0;
                end = j + 1;
            }
        }
        const long lead = min(context, x < y ? x : y);
        long a_start = x - lead, b_start = y - lead;
        long a_count = lead, b_count = lead;
        for (long j = i; j < end; ++j) {
            a_count += s.operations[j] != edit::insert;
            b_count += s.operations[j] != edit::remove;
        }
        long trail = 0;
        for (long j = end; j < s.count && s.operations[j] == edit::keep && trail < context; ++j)
            ++trail;
        a_count += trail, b_count += trail;
        put_format("@@ -%ld", a_count ? a_start + 1 : a_start);
        if (a_count != 1)
            put_format(",%ld", a_count);
        put_format(" +%ld", b_count ? b_start + 1 : b_start);
        if (b_count != 1)
            put_format(",%ld", b_count);
        put(" @@\n");
        for (long j = 0; j < lead; ++j)
            put_line(" ", a, a_start + j);
        for (long j = i; j < end; ++j) {
            switch (s.operations[j]) {
            case edit::keep:
                put_line(" ", a, x), ++x, ++y;
                break;
            case edit::remove:
                put_line("-", a, x++);
                break;
            case edit::insert:
                put_line("+", b, y++);
                break;
            }
        }
        for (long j = 0; j < trail; ++j)
            put_line(" ", a, x + j);
        i = end;
    }
}

int trouble_usage()
{
    dprintf(STDERR, "usage: diff [-u | -U lines] file1 file2\n");
    return TROUBLE;
}

} // namespace

int main(int argc, char** argv)
{
    set_failure_status(TROUBLE);
    bool unified = false;
    long context = DEFAULT_CONTEXT;
    for (int option; (option = getopt(argc, argv, "uU:")) != -1;) {
        if (option == 'u') {
            unified = true;
        } else if (option == 'U') {
            unified = true;
            // A count of lines, or trouble: status 1 would say the files differ.
            char* end;
            const long long lines = strtoll(optarg, &end, 10);
            if (end == optarg || *end || lines < 0 || lines > MOST_CONTEXT)
                return trouble_usage();
            context = static_cast<long>(lines);
        } else {
            return trouble_usage();
        }
    }
    if (argc - optind != 2)
        return trouble_usage();
    file_lines a, b;
    if (!read_file(argv[optind], a) || !read_file(argv[optind + 1], b))
        return TROUBLE;
    const script s = edit_finder(a, b).find();
    bool differ = false;
    for (long i = 0; i < s.count; ++i)
        differ |= s.operations[i] != edit::keep;
    if (!differ)
        return SAME;
    if (unified) {
        put_format("--- %s\n+++ %s\n", argv[optind], argv[optind + 1]);
        unified_form(s, a, b, context);
    } else {
        normal_form(s, a, b);
    }
    return flush_output() ? DIFFERENT : TROUBLE;
}
