/*
 * Walks the options of a command line one letter per call, with its place kept in optind and in a
 * letter position, so that -ab comes out over two calls. take_options repeats the call until -1
 * and stores each result through a table of places. Operands then start at optind.
 */
#include "runtime.h"

int optind = 1, optopt;
char* optarg;

int getopt(int argc, char* const* argv, const char* options)
{
    static int next_letter = 1; // within argv[optind]
    if (optind >= argc || argv[optind][0] != '-' || argv[optind][1] == '\0')
        return -1;
    if (strcmp(argv[optind], "--") == 0) {
        ++optind;
        return -1;
    }

    const char letter = argv[optind][next_letter++];
    // A colon marks an argument in `options`, so it must not be found there as a letter.
    const char* known = letter == ':' ? nullptr : strchr(options, letter);
    const bool last_in_word = argv[optind][next_letter] == '\0';
    optopt = letter;
    if (!known) {
        dprintf(STDERR, "%s: unknown option -- %c\n", program_name(), letter);
        if (last_in_word)
            ++optind, next_letter = 1;
        return '?';
    }
    if (known[1] != ':') {
        if (last_in_word)
            ++optind, next_letter = 1;
        return letter;
    }
    if (!last_in_word) {
        optarg = argv[optind] + next_letter;
    } else if (optind + 1 < argc) {
        // Moves onto the argument's word; the step below then moves past it.
        optarg = argv[++optind];
    } else {
        dprintf(STDERR, "%s: option requires an argument -- %c\n", program_name(), letter);
        ++optind, next_letter = 1;
        return '?';
    }
    ++optind, next_letter = 1;
    return letter;
}

void take_options(int argc, char* const* argv, const char* letters,
                  std::initializer_list<option_place> places, const char* arguments)
{
    for (int option; (option = getopt(argc, argv, letters)) != -1;) {
        if (option == '?')
            usage(arguments);
        size_t index = 0; // the option's place: letters before it, not counting the colons
        // Needs no end check, as getopt returns letters found in this string. With "an:v", v
        // passes a and n and gets place 2.
        for (const char* letter = letters; *letter != option; letter++)
            index += *letter != ':';
        const option_place& place = places.begin()[index];
        if (place.flag)
            *place.flag = true;
        else
            *place.text = optarg;
    }
}
