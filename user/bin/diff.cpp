// diff [-u | -U lines] file1 file2: the lines to change to make the first file the second, in the normal
// form or unified with context. The status is 0 for the same files, 1 if they differ, 2 on trouble.
#include "runtime.h"

namespace {

constexpr int SAME = 0, DIFFERENT = 1, TROUBLE = 2;
constexpr long DEFAULT_CONTEXT = 3;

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
        }
        char* copy = static_cast<char*>(malloc(length + 1));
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

script shortest_edit(const file_lines& a, const file_lines& b)
{
    const long n = a.count, m = b.count, limit = n + m;
    // v[k + limit] is the furthest x reached on diagonal k; after round d, its entries -d..d are kept
    // in saved[d], which is all the walk back needs: O(D squared) space for D differences.
    long* v = static_cast<long*>(calloc(2 * limit + 3, sizeof(long)));
    long** saved = static_cast<long**>(calloc(limit + 1, sizeof(long*)));
    auto keep_round = [&](long d) {
        saved[d] = static_cast<long*>(malloc(sizeof(long) * (2 * d + 1)));
        memcpy(saved[d], v + limit - d, sizeof(long) * (2 * d + 1));
    };
    auto search = [&]() -> long {
        for (long d = 0; d <= limit; ++d) {
            for (long k = -d; k <= d; k += 2) {
                long x = (k == -d || (k != d && v[k - 1 + limit] < v[k + 1 + limit])) ? v[k + 1 + limit]
                                                                                      : v[k - 1 + limit] + 1;
                long y = x - k;
                while (x < n && y < m && equal(a.lines[x], b.lines[y]))
                    ++x, ++y;
                v[k + limit] = x;
                if (x >= n && y >= m) {
                    keep_round(d);
                    return d;
                }
            }
            keep_round(d);
        }
        return limit;
    };
    const long depth = search();

    script result;
    result.operations = static_cast<edit*>(malloc(sizeof(edit) * (n + m + 1)));
    // Walk back from the end, recording operations in reverse.
    long x = n, y = m;
    for (long d = depth; d > 0; --d) {
        const long* previous = saved[d - 1] + (d - 1); // indexed by k from -(d - 1)
        const long k = x - y;
        const bool down = k == -d || (k != d && previous[k - 1] < previous[k + 1]);
        const long previous_k = down ? k + 1 : k - 1;
        const long previous_x = previous[previous_k];
        const long previous_y = previous_x - previous_k;
        while (x > previous_x && y > previous_y)
            result.operations[result.count++] = edit::keep, --x, --y;
        result.operations[result.count++] = down ? edit::insert : edit::remove;
        x = previous_x, y = previous_y;
    }
    while (x > 0 && y > 0)
        result.operations[result.count++] = edit::keep, --x, --y;
    for (long i = 0; i < result.count / 2; ++i) {
        const edit swapped = result.operations[i];
        result.operations[i] = result.operations[result.count - 1 - i];
        result.operations[result.count - 1 - i] = swapped;
    }
    for (long d = 0; d <= depth; ++d)
        free(saved[d]);
    free(saved);
    free(v);
    return result;
}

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

} // namespace

int main(int argc, char** argv)
{
    bool unified = false;
    long context = DEFAULT_CONTEXT;
    for (int option; (option = getopt(argc, argv, "uU:")) != -1;) {
        if (option == 'u') {
            unified = true;
        } else if (option == 'U') {
            unified = true;
            context = static_cast<long>(number_argument(optarg));
        } else {
            dprintf(STDERR, "usage: diff [-u | -U lines] file1 file2\n");
            return TROUBLE;
        }
    }
    if (argc - optind != 2) {
        dprintf(STDERR, "usage: diff [-u | -U lines] file1 file2\n");
        return TROUBLE;
    }
    file_lines a, b;
    if (!read_file(argv[optind], a) || !read_file(argv[optind + 1], b))
        return TROUBLE;
    const script s = shortest_edit(a, b);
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
