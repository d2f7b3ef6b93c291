// grep [-EFcilnqrsvh] [-e pattern]... [pattern] [file...]: lines that match basic (or, with -E, extended)
// regular expressions. The status is 0 if a line was selected, 1 if none, 2 on an error.
#include "directory.h"
#include "regex.h"

namespace {

// Selects the lines that match at least one pattern, from the operands or standard input, and
// prints them, counts them or names their file. The options become flags at file scope, so main
// reads them all before it compiles the patterns and walks the operands. From there search_path
// goes down directories and opens files, search reads one file line by line, and matches tries the
// patterns in the order given. Trouble with one file is noted and the run goes on; main turns
// trouble and any_selected into the status.
constexpr int SELECTED = 0, NONE_SELECTED = 1, TROUBLE = 2;
// As many as are given; one of the two lists is used.
regex** patterns;
// Both lists grow together under one capacity, but only the one that fixed selects is filled, so
// pattern_count must not be used to index the other.
const char** fixed_patterns;
size_t pattern_count, pattern_capacity;
bool count_only, names_only, numbered, quiet, recursive, inverted, silent, no_names, fixed, ignore_case;
// any_selected and trouble gather over the whole run, while show_names is settled once, before the
// first file is searched.
bool show_names, any_selected, trouble;

// Tries every start in the line from the left. An empty pattern matches any line, even an empty
// one.
bool fixed_match(const char* pattern, const char* line, size_t length)
{
    const size_t wanted = strlen(pattern);
    if (wanted == 0)
        return true;
    // The sum on the left keeps the unsigned arithmetic from wrapping: a pattern of 5 against a
    // line of 3 stops at once, where length - wanted would be huge. For "ab" in "cab" the starts
    // are 0 and 1, and 1 matches.
    for (size_t i = 0; i + wanted <= length; ++i) {
        size_t j = 0;
        while (j < wanted &&
               (ignore_case ? tolower(line[i + j]) == tolower(pattern[j]) : line[i + j] == pattern[j]))
            ++j;
        if (j == wanted)
            return true;
    }
    return false;
}

// A search cut short for want of memory leaves the line's answer unknown, unless another pattern matches.
bool matches(const char* line, size_t length)
{
    bool unknown = false;
    for (size_t i = 0; i < pattern_count; ++i) {
        if (fixed) {
            if (fixed_match(fixed_patterns[i], line, length))
                return true;
            continue;
        }
        switch (regex_search(patterns[i], line, length, 0, nullptr)) {
        case regex_result::match:
            return true;
        case regex_result::out_of_memory:
            // The break leaves only the switch, so the later patterns still get their turn.
            unknown = true;
            break;
        case regex_result::no_match:
            break;
        }
    }
    if (unknown) {
        errno = ENOMEM;
        die("out of memory");
    }
    return false;
}

void search(int fd, const char* name)
{
    line_reader lines(fd);
    unsigned long long selected = 0, number = 0;
    size_t length;
    for (const char* line; (line = lines.next(&length));) {
        ++number;
        // Both sides are bool, so one test serves both senses: without -v it skips the lines that
        // do not match, with -v those that do.
        if (matches(line, length) == inverted)
            continue;
        ++selected;
        any_selected = true;
        // One selected line settles the status under -q, so the rest of the input need not be
        // read.
        if (quiet)
            exit(SELECTED);
        if (names_only)
            break;
        if (count_only)
            continue;
        if (show_names)
            put_format("%s:", name);
        if (numbered)
            put_format("%llu:", number);
        put(line, length);
        put('\n');
    }
    // A failed read ends the loop just as the end of the input does, so it has to be asked for
    // here. What was selected before it still counts.
    if (lines.failed) {
        if (!silent)
            warn(name);
        trouble = true;
    }
    if (count_only) {
        if (show_names)
            put_format("%s:", name);
        put_format("%llu\n", selected);
    }
    if (names_only && selected)
        put_format("%s\n", name);
}

// The steps in above lead back through the directories being walked; an operand starts with none.
void search_path(const char* path, const walk_step* above = nullptr)
{
    struct stat st;
    if (recursive && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (inside_walk(above, st)) {
            if (!silent)
                dprintf(STDERR, "grep: %s: %s\n", path, INSIDE_ITSELF);
            trouble = true;
            return;
        }
        // Lives on this call's stack and is linked to the caller's step, which is enough because
        // the walk below finishes before this call returns.
        const walk_step here{st.st_dev, st.st_ino, above};
        for_each_entry(path, [&](const dirent& entry) {
            if (is_dot_or_dot_dot(entry.d_name))
                return;
            char child[PATH_MAX];
            // The index needs a path that is not empty, which holds here because stat fails on an
            // empty one. The test gives "/etc" for "/" and "etc", not "//etc".
            const char* slash = path[strlen(path) - 1] == '/' ? "" : "/";
            // A path cut to fit could name another file, whose lines would be shown under it.
            if (size_t(snprintf(child, sizeof(child), "%s%s%s", path, slash, entry.d_name)) >=
                sizeof(child)) {
                if (!silent)
                    dprintf(STDERR, "grep: %s%s%s: %s\n", path, slash, entry.d_name, strerror(ENAMETOOLONG));
                trouble = true;
                return;
            }
            search_path(child, &here);
        });
        return;
    }
    const int fd = strcmp(path, "-") == 0 ? STDIN : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!silent)
            warn(path);
        trouble = true;
        return;
    }
    // A directory can be opened for reading, so a successful open does not rule one out. This is
    // where it is caught without -r.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!silent)
            dprintf(STDERR, "grep: %s: Is a directory\n", path);
        trouble = true;
    } else {
        search(fd, strcmp(path, "-") == 0 ? "(standard input)" : path);
    }
    close_input(fd);
}

// Text "a\nb" adds "a" and "b"; "a\n" adds "a" and an empty pattern, since the loop stops only
// after a piece with no newline behind it.
void add_pattern(const char* text, int flags)
{
    // A pattern with newlines is one pattern per line.
    for (const char* at = text;;) {
        const char* newline = strchr(at, '\n');
        const size_t length = newline ? size_t(newline - at) : strlen(at);
        // The capacity goes 16, 32, 64 and so on; realloc of the null lists acts as malloc the
        // first time.
        if (pattern_count == pattern_capacity) {
            pattern_capacity = pattern_capacity ? 2 * pattern_capacity : 16;
            patterns = static_cast<regex**>(realloc(patterns, pattern_capacity * sizeof(regex*)));
            fixed_patterns =
                static_cast<const char**>(realloc(fixed_patterns, pattern_capacity * sizeof(const char*)));
            if (!patterns || !fixed_patterns)
                die("out of memory");
        }
        // Each piece gets its own terminated copy, since in the text it may end at a newline. With
        // -F the list keeps this pointer, so it is not freed.
        char* one = static_cast<char*>(malloc(length + 1));
        if (!one)
            die("out of memory");
        memcpy(one, at, length);
        one[length] = '\0';
        if (fixed) {
            fixed_patterns[pattern_count++] = one;
        } else {
            const char* error;
            if (!(patterns[pattern_count++] = regex_compile(one, flags, &error))) {
                dprintf(STDERR, "grep: %s: %s\n", one, error);
                exit(TROUBLE);
            }
        }
        if (!newline)
            break;
        at = newline + 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before anything that can die, so that such an end gives 2 and not 1, which would mean
    // that no line was selected.
    set_failure_status(TROUBLE);
    int flags = 0;
    // Each -e takes an argument of its own, so there are fewer patterns than arguments.
    const char** given = static_cast<const char**>(calloc(argc, sizeof(const char*)));
    if (!given)
        die("out of memory");
    size_t given_count = 0;
    for (int option; (option = getopt(argc, argv, "EFce:hilnqrsv")) != -1;) {
        switch (option) {
        case 'E':
            flags |= REGEX_EXTENDED;
            break;
        case 'F':
            fixed = true;
            break;
        case 'c':
            count_only = true;
            break;
        case 'e':
            given[given_count++] = optarg;
            break;
        case 'h':
            no_names = true;
            break;
        case 'i':
            flags |= REGEX_IGNORE_CASE;
            ignore_case = true;
            break;
        case 'l':
            names_only = true;
            break;
        case 'n':
            numbered = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'r':
            recursive = true;
            break;
        case 's':
            silent = true;
            break;
        case 'v':
            inverted = true;
            break;
        default:
            dprintf(STDERR, "usage: grep [-EFchilnqrsv] [-e pattern]... [pattern] [file...]\n");
            return TROUBLE;
        }
    }
    if (given_count == 0) {
        if (optind == argc) {
            dprintf(STDERR, "usage: grep [-EFchilnqrsv] [-e pattern]... [pattern] [file...]\n");
            return TROUBLE;
        }
        // Only without -e is the first operand the pattern; in "grep -e a b", b is a file.
        given[given_count++] = argv[optind++];
    }
    // The patterns wait until all options are read, so an -F, -E or -i after an -e applies to it
    // too.
    for (size_t i = 0; i < given_count; ++i)
        add_pattern(given[i], flags);

    show_names = !no_names && (argc - optind > 1 || recursive);
    if (optind == argc)
        search_path(recursive ? "." : "-");
    for (int i = optind; i < argc; ++i)
        search_path(argv[i]);
    if (!flush_output())
        return TROUBLE;
    // Trouble outranks a match: one unreadable file and one with a selected line give 2. Under -q
    // a selected line outranks the trouble.
    return trouble && !(quiet && any_selected) ? TROUBLE : any_selected ? SELECTED : NONE_SELECTED;
}
