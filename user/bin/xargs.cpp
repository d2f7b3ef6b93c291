// xargs [-t] [-n number] [-I replacement] [command [argument...]]: runs the command with the words of the
// standard input as further arguments. Blanks and newlines separate words; quotes and backslashes keep
// them together. With -I each line is one argument, put in place of the replacement text. A command line,
// with the environment, is kept within what exec takes; a word that does not fit goes on the next one.
#include "runtime.h"

namespace {

constexpr int COMMAND_FAILED = 123, COMMAND_NOT_RUN = 126, COMMAND_NOT_FOUND = 127, TROUBLE = 1;
constexpr size_t MAX_ARGUMENTS = 4096;

bool trace;
int status;
bool unmatched_quote; // ends the input: what a quote left open would take in cannot be told

void run(char** argv)
{
    if (trace) {
        for (char** word = argv; *word; ++word)
            dprintf(STDERR, "%s%s", word == argv ? "" : " ", *word);
        dprintf(STDERR, "\n");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        warn(argv[0]);
        _exit(errno == ENOENT ? COMMAND_NOT_FOUND : COMMAND_NOT_RUN);
    }
    int result = 0;
    if (pid < 0 || waitpid(pid, &result, 0) < 0) {
        warn("fork");
        exit(TROUBLE);
    }
    if (WIFEXITED(result) &&
        (WEXITSTATUS(result) == COMMAND_NOT_FOUND || WEXITSTATUS(result) == COMMAND_NOT_RUN))
        exit(WEXITSTATUS(result));
    if (!WIFEXITED(result) || WEXITSTATUS(result) != 0)
        status = COMMAND_FAILED;
}

// The next word of the input, or null at its end.
char* next_word(line_reader& input, const char*& at, const char*& end)
{
    if (unmatched_quote)
        return nullptr;
    while (true) {
        while (at < end && (*at == ' ' || *at == '\t'))
            ++at;
        if (at < end)
            break;
        size_t length;
        const char* line = input.next(&length);
        if (!line)
            return nullptr;
        at = line;
        end = line + length;
    }
    char* word = static_cast<char*>(malloc(end - at + 1));
    size_t used = 0;
    char quote = 0;
    while (at < end && (quote || (*at != ' ' && *at != '\t'))) {
        if (quote ? *at == quote : (*at == '\'' || *at == '"')) {
            quote = quote ? 0 : *at;
            ++at;
        } else if (!quote && *at == '\\' && at + 1 < end) {
            word[used++] = at[1];
            at += 2;
        } else {
            word[used++] = *at++;
        }
    }
    word[used] = '\0';
    if (quote) {
        complain("input", quote == '"' ? "unmatched double quote" : "unmatched single quote");
        unmatched_quote = true;
        free(word);
        return nullptr;
    }
    return word;
}

// The word with each occurrence of the replacement text put in place by the line; the word itself if there
// is none.
char* replaced(char* word, const char* replacement, const char* line, size_t length)
{
    const size_t replacement_length = strlen(replacement);
    if (!replacement_length || !strstr(word, replacement))
        return word;
    size_t size = 1;
    for (const char* at = word; *at;) {
        const bool found = strncmp(at, replacement, replacement_length) == 0;
        size += found ? length : 1;
        at += found ? replacement_length : 1;
    }
    char* out = static_cast<char*>(malloc(size));
    if (!out)
        die("out of memory");
    size_t used = 0;
    for (const char* at = word; *at;) {
        if (strncmp(at, replacement, replacement_length) == 0) {
            memcpy(out + used, line, length);
            used += length;
            at += replacement_length;
        } else {
            out[used++] = *at++;
        }
    }
    out[used] = '\0';
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    long long per_command = MAX_ARGUMENTS;
    const char* replacement = nullptr;
    for (int option; (option = getopt(argc, argv, "tn:I:")) != -1;) {
        if (option == 't')
            trace = true;
        else if (option == 'n')
            per_command = number_argument(optarg);
        else if (option == 'I')
            replacement = optarg;
        else
            usage("[-t] [-n number] [-I replacement] [command [argument...]]");
    }
    if (per_command < 1 || per_command > static_cast<long long>(MAX_ARGUMENTS))
        usage("[-t] [-n number] [-I replacement] [command [argument...]]");
    static char echo[] = "echo"; // the command when none is given
    char** command = optind < argc ? argv + optind : nullptr;
    const int command_length = optind < argc ? argc - optind : 1;

    // The command's own words, what the input adds, and the null that ends them.
    char** words = static_cast<char**>(calloc(command_length + per_command + 1, sizeof(char*)));
    if (!words)
        die("out of memory");
    auto fixed = [&](int i) { return command ? command[i] : echo; };
    line_reader input(STDIN);

    if (replacement) {
        size_t length;
        for (const char* line; (line = input.next(&length));) {
            while (length && (*line == ' ' || *line == '\t'))
                ++line, --length;
            if (!length)
                continue;
            for (int i = 0; i < command_length; ++i)
                words[i] = replaced(fixed(i), replacement, line, length);
            words[command_length] = nullptr;
            run(words);
            for (int i = 0; i < command_length; ++i)
                if (words[i] != fixed(i))
                    free(words[i]);
        }
        return status;
    }

    const char* at = nullptr;
    const char* end = nullptr;
    const size_t room = exec_argument_room();
    size_t fixed_cost = 0;
    for (int i = 0; i < command_length; ++i)
        fixed_cost += exec_cost(fixed(i));
    char* held = nullptr; // the word that did not fit on the last command line
    for (bool more = true; more;) {
        int count = 0;
        for (int i = 0; i < command_length; ++i)
            words[count++] = fixed(i);
        long long taken = 0;
        size_t used = fixed_cost;
        while (taken < per_command) {
            char* word = held ? held : next_word(input, at, end);
            held = nullptr;
            if (!word) {
                more = false;
                break;
            }
            // One word is always taken: a command line that cannot hold even that fails in exec.
            if (taken > 0 && used + exec_cost(word) > room) {
                held = word;
                break;
            }
            used += exec_cost(word);
            words[count++] = word;
            ++taken;
        }
        words[count] = nullptr;
        if (taken > 0)
            run(words);
        for (int i = command_length; i < count; ++i)
            free(words[i]);
    }
    return unmatched_quote ? TROUBLE : status;
}
