// cut -b list | -c list | -f list [-d delimiter] [-s] [file...]
#include "runtime.h"

namespace {

// Parses the option's list into a shared table of ranges, then reads each input line by line and
// prints the bytes or fields whose position, counted from 1, lies in some range. Output follows
// the order of the line, not of the list, so 3,1 prints the same as 1,3.
constexpr size_t MAX_RANGES = 64;
// Stands for an open end, far beyond the length of a real line: 5- becomes 5 to TO_END.
constexpr long long TO_END = 1LL << 60;

struct range {
    long long first, last;
};

// Neither sorted nor merged; overlapping ranges do no harm, as a position is tested once and
// printed at most once. Several list options add to the same table.
range ranges[MAX_RANGES];
size_t range_count;

void parse_list(const char* list)
{
    for (const char* at = list; *at;) {
        if (range_count == MAX_RANGES)
            usage("-b list | -c list | -f list [-d delimiter] [-s] [file...]");
        range& r = ranges[range_count++];
        char* end;
        // A leading '-' means from 1 and is not consumed here, so the test below finds it: -5
        // gives 1 to 5, and 2-4,7- gives 2 to 4 and 7 to TO_END.
        r.first = *at == '-' ? 1 : strtoll(at, &end, 10);
        if (*at != '-')
            at = end;
        r.last = r.first;
        if (*at == '-') {
            ++at;
            r.last = isdigit(*at) ? strtoll(at, &end, 10) : TO_END;
            if (isdigit(*at))
                at = end;
        }
        // Text without digits makes strtoll return 0, which the first test refuses; 5-3 fails the
        // second, and 3x the last.
        if (r.first < 1 || r.last < r.first || (*at && *at != ',' && *at != ' ')) {
            dprintf(STDERR, "cut: bad list: %s\n", list);
            exit(1);
        }
        if (*at)
            ++at;
    }
}

bool selected(long long position)
{
    for (size_t i = 0; i < range_count; ++i)
        if (position >= ranges[i].first && position <= ranges[i].last)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    char mode = 0, delimiter = '\t';
    bool only_delimited = false;
    for (int option; (option = getopt(argc, argv, "b:c:f:d:sn")) != -1;) {
        switch (option) {
        case 'b':
        case 'c':
        case 'f':
            mode = static_cast<char>(option);
            parse_list(optarg);
            break;
        case 'd':
            delimiter = optarg[0];
            break;
        case 's':
            only_delimited = true;
            break;
        case 'n':
            break;
        default:
            mode = 0;
            optind = argc + 1;
        }
    }
    if (!mode || optind > argc)
        usage("-b list | -c list | -f list [-d delimiter] [-s] [file...]");

    auto cut_file = [&](int fd) {
        line_reader lines(fd);
        size_t length;
        for (const char* line; (line = lines.next(&length));) {
            if (mode != 'f') {
                for (size_t i = 0; i < length; ++i)
                    if (selected(static_cast<long long>(i) + 1))
                        put(line[i]);
                put('\n');
                continue;
            }
            // A line without the delimiter has no fields: it is printed whole, or dropped under
            // -s.
            if (!memchr(line, delimiter, length)) {
                if (!only_delimited) {
                    put(line, length);
                    put('\n');
                }
                continue;
            }
            long long field = 1;
            bool first = true;
            // With <=, a delimiter at the end of the line still yields a last, empty field. For
            // a:b:c and the list 1,3, start takes the values 0, 2 and 4, then 6 ends the loop, and
            // a:c is printed.
            for (size_t start = 0; start <= length; ++field) {
                const char* end = static_cast<const char*>(memchr(line + start, delimiter, length - start));
                const size_t stop = end ? end - line : length;
                if (selected(field)) {
                    // The delimiter goes before every chosen field but the first, so fields left
                    // out leave no stray delimiters.
                    if (!first)
                        put(delimiter);
                    put(line + start, stop - start);
                    first = false;
                }
                start = stop + 1;
            }
            put('\n');
        }
    };
    if (optind == argc)
        cut_file(STDIN);
    for (int i = optind; i < argc; ++i) {
        const int fd = open_input(argv[i]);
        if (fd >= 0) {
            cut_file(fd);
            close_input(fd);
        }
    }
    return flush_output() ? exit_status() : 1;
}
