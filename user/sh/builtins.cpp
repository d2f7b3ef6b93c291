// The commands the shell runs itself, because they change the shell or are asked for often.
#include "abi/resource.h"
#include "shell.h"

namespace {

// Declared ahead of its definition because builtin_dot calls it first.
bool find_program_or_file(const char* name, char* path, size_t size);

// Returns 1 so that a caller can report and give up in one step with "return fail(...)". Callers
// that need another status discard this one with a comma expression or return their own
// afterwards.
int fail(const char* command, const char* message)
{
    dprintf(STDERR, "sh: %s: %s\n", command, message);
    return 1;
}

// Reads errno itself, so it has to be called before anything else can change errno.
int fail_errno(const char* command, const char* subject)
{
    dprintf(STDERR, "sh: %s: %s: %s\n", command, subject, strerror(errno));
    return 1;
}

// A whole decimal number, or false.
bool parse_number(const char* text, long long* value)
{
    // strtoll skips leading white space and takes a sign, so " 7" and "-3" pass, while "12x" fails
    // because end stops at the x. Callers that need a range check it themselves. A number too
    // large for long long comes back as the nearest limit, not as a failure, and *value is written
    // even when the text is refused.
    char* end;
    if (!*text)
        return false;
    *value = strtoll(text, &end, 10);
    return *end == '\0';
}

int builtin_true(int, char**) { return 0; }
int builtin_false(int, char**) { return 1; }

// The directory, by PWD when it still names it, so that symbolic links stay as the user took them.
const char* working_directory()
{
    static char path[PATH_MAX];
    const char* pwd = variable("PWD");
    struct stat by_name, actual;
    if (pwd && *pwd == '/' && stat(pwd, &by_name) == 0 && stat(".", &actual) == 0 &&
        by_name.st_dev == actual.st_dev && by_name.st_ino == actual.st_ino)
        return pwd;
    if (__getcwd(path, sizeof(path)) < 0)
        return nullptr;
    return path;
}

// Joins a relative path to PWD and removes "." and ".." logically.
char* logical_path(const char* target)
{
    string_builder joined;
    if (*target != '/') {
        const char* pwd = working_directory();
        joined.put(pwd ? pwd : "");
        joined.put('/');
    }
    joined.put(target);

    string_builder result;
    const char* at = joined.text();
    while (*at) {
        // Runs of slashes count as one, and a trailing slash leaves a length of zero, which ends
        // the loop.
        while (*at == '/')
            ++at;
        const char* end = strchr(at, '/');
        const size_t length = end ? size_t(end - at) : strlen(at);
        if (length == 0)
            break;
        if (length == 1 && at[0] == '.') {
        } else if (length == 2 && at[0] == '.' && at[1] == '.') {
            // Drops the last component, then the slash before it: "/a/b" shrinks to "/a/" and then
            // to "/a". At the root the result is already empty and both steps do nothing, so "/.."
            // stays "/".
            while (result.length() && result.text()[result.length() - 1] != '/')
                --result.bytes.count;
            if (result.length())
                --result.bytes.count;
        } else {
            result.put('/');
            result.put(at, length);
        }
        at += length;
    }
    // Components carry their slash in front, so the root itself is the one path that ends up
    // empty.
    if (!result.length())
        result.put('/');
    return result.take();
}

// Tries the logical path first and the name as typed second. PWD is set only after a chdir has
// succeeded, so a failed cd leaves the variables as they were.
int builtin_cd(int argc, char** argv)
{
    const char* target = argc > 1 ? argv[1] : variable("HOME");
    bool print = false;
    if (argc > 2)
        return fail("cd", "too many arguments");
    if (!target)
        return fail("cd", "HOME not set");
    if (strcmp(target, "-") == 0) {
        target = variable("OLDPWD");
        if (!target)
            return fail("cd", "OLDPWD not set");
        print = true;
    }
    char* path = logical_path(target);
    if (chdir(path) != 0) {
        // A logical path through a symbolic link's ".." may not exist; try the name as given.
        if (chdir(target) != 0) {
            free(path);
            return fail_errno("cd", target);
        }
        // The logical path did not lead here, so it must not go into PWD. The kernel's name for
        // the new directory replaces it, or the target as typed if the kernel gives none.
        free(path);
        char physical[PATH_MAX];
        path = copy_string(__getcwd(physical, sizeof(physical)) >= 0 ? physical : target);
    }
    const char* old = working_directory();
    if (old)
        set_variable("OLDPWD", old);
    set_variable("PWD", path);
    if (print)
        dprintf(STDOUT, "%s\n", path);
    free(path);
    return 0;
}

// Only -P as the first argument asks the kernel; in any other case the answer is the name that
// working_directory prefers, which may go through symbolic links.
int builtin_pwd(int argc, char** argv)
{
    const bool physical = argc > 1 && strcmp(argv[1], "-P") == 0;
    char path[PATH_MAX];
    const char* shown = physical ? (__getcwd(path, sizeof(path)) >= 0 ? path : nullptr) : working_directory();
    if (!shown)
        return fail_errno("pwd", ".");
    dprintf(STDOUT, "%s\n", shown);
    return 0;
}

// Builds the whole line before writing, so the output goes to write_all in one piece, with its
// length given instead of found from a terminator.
int builtin_echo(int argc, char** argv)
{
    const bool newline = !(argc > 1 && strcmp(argv[1], "-n") == 0);
    string_builder line;
    bool stopped = false;
    const int first = newline ? 1 : 2;
    for (int i = first; i < argc && !stopped; ++i) {
        if (i > first)
            line.put(' ');
        // The buffer has the size of the argument with its terminator, which relies on unescape
        // never making the text longer. When unescape sets stopped, the text so far is still
        // added, but the remaining arguments and the newline are dropped.
        char* out = static_cast<char*>(malloc(strlen(argv[i]) + 1));
        line.put(out, unescape(argv[i], out, &stopped));
        free(out);
    }
    if (newline && !stopped)
        line.put('\n');
    return write_all(STDOUT, line.text(), line.length()) ? 0 : 1;
}

int builtin_export(int argc, char** argv)
{
    if (argc == 1 || (argc == 2 && strcmp(argv[1], "-p") == 0)) {
        print_variables(true);
        return 0;
    }
    // A bad name does not end the loop: the names after it are still exported, and the status of 1
    // is kept to the end.
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (strchr(argv[i], '=')) {
            if (!assign(argv[i], true))
                status = fail("export", "bad variable name");
        } else if (is_name(argv[i])) {
            export_variable(argv[i]);
        } else {
            status = fail("export", "bad variable name");
        }
    }
    return status;
}

// Options come first, and the first argument without a leading dash ends them. Removing a function
// that does not exist is no error, since the result of remove_function is not looked at.
int builtin_unset(int argc, char** argv)
{
    bool functions = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "-f") == 0)
            functions = true;
        else if (strcmp(argv[i], "-v") != 0)
            return fail("unset", "usage: unset [-fv] name...");
    }
    int status = 0;
    for (; i < argc; ++i) {
        if (functions) {
            remove_function(argv[i]);
        } else if (is_name(argv[i])) {
            unset_variable(argv[i]);
        } else {
            dprintf(STDERR, "sh: unset: %s: bad variable name\n", argv[i]);
            status = 1;
        }
    }
    return status;
}

// Returns false for an unknown letter and changes nothing, so that builtin_set can name the letter
// in its message.
bool set_option(char letter, bool on)
{
    switch (letter) {
    case 'e':
        shell.options.exit_on_error = on;
        return true;
    case 'x':
        shell.options.trace = on;
        return true;
    case 'u':
        shell.options.unset_is_error = on;
        return true;
    case 'n':
        shell.options.no_execute = on;
        return true;
    }
    return false;
}

// Options are applied letter by letter as they are read, so those before a bad letter stay in
// force. "set -e a b" turns on exit_on_error and then makes a and b the parameters.
int builtin_set(int argc, char** argv)
{
    if (argc == 1) {
        print_variables(false);
        return 0;
    }
    int i = 1;
    for (; i < argc; ++i) {
        const char* argument = argv[i];
        if (strcmp(argument, "--") == 0) {
            ++i;
            break;
        }
        // A lone "-" or "+" has no letters, so it counts as the first parameter and not as an
        // option.
        if ((argument[0] != '-' && argument[0] != '+') || !argument[1])
            break;
        for (const char* letter = argument + 1; *letter; ++letter)
            if (!set_option(*letter, argument[0] == '-')) {
                dprintf(STDERR, "sh: set: -%c: bad option\n", *letter);
                return SYNTAX_ERROR;
            }
    }
    // "set -e" alone must leave the parameters as they are, while "set --" must clear them. Both
    // reach this point with i equal to argc, so the last argument tells them apart.
    if (i < argc || (i == argc && strcmp(argv[i - 1], "--") == 0))
        set_parameters(argv + i, argc - i);
    return 0;
}

int builtin_shift(int argc, char** argv)
{
    long long count = 1;
    if (argc > 1 && (!parse_number(argv[1], &count) || count < 0))
        return fail("shift", "bad number");
    // This check comes before the cast below and makes it exact, since count is then no larger
    // than an int. It also makes a plain "shift" fail when there are no parameters.
    if (count > parameters.count)
        return fail("shift", "can't shift that many");
    // The new list is the tail of the current one, so the pointer handed over lies inside the
    // parameters being replaced.
    set_parameters(parameters.values + count, parameters.count - static_cast<int>(count));
    return 0;
}

// Without an argument the status is that of the last command. A bad number still ends the shell,
// with SYNTAX_ERROR.
int builtin_exit(int argc, char** argv)
{
    long long status = shell.last_status;
    if (argc > 1 && !parse_number(argv[1], &status))
        return fail("exit", "bad number"), exit_shell(SYNTAX_ERROR), 0;
    // Only the low eight bits are kept: 256 becomes 0 and -1 becomes 255.
    exit_shell(static_cast<int>(status & 0xff));
}

// Only raises a flag and hands back the status; the code that runs commands has to see
// shell.returning and unwind. The flag is raised only inside a function or a file run by ".",
// where there is something to return from.
int builtin_return(int argc, char** argv)
{
    long long status = shell.last_status;
    if (argc > 1 && !parse_number(argv[1], &status))
        return fail("return", "bad number");
    if (shell.function_depth == 0 && shell.dot_depth == 0)
        return fail("return", "not in a function");
    shell.returning = true;
    return static_cast<int>(status & 0xff);
}

// Shared by break and continue, with argv[0] giving the right name in messages. It records how
// many loops to leave, and the loops themselves act on it.
int leave_loops(int argc, char** argv, bool continuing)
{
    long long count = 1;
    if (argc > 1 && (!parse_number(argv[1], &count) || count < 1))
        return fail(argv[0], "bad number");
    // Outside a loop there is nothing to leave, and that counts as success. Returning here also
    // keeps shell.breaking from being set with no loop to consume it.
    if (shell.loop_depth == 0)
        return 0;
    // A count beyond the nesting means all the loops: "break 5" inside two loops stores 2.
    shell.breaking = static_cast<int>(count < shell.loop_depth ? count : shell.loop_depth);
    shell.continuing = continuing;
    return 0;
}

int builtin_break(int argc, char** argv) { return leave_loops(argc, argv, false); }
int builtin_continue(int argc, char** argv) { return leave_loops(argc, argv, true); }

int builtin_dot(int argc, char** argv)
{
    if (argc < 2)
        return fail(".", "usage: . file");
    char path[PATH_MAX];
    if (!find_program_or_file(argv[1], path, sizeof(path)))
        return fail(argv[1], "not found");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno(".", argv[1]);
    char* text = read_text(fd);
    close(fd);
    // Raised while the file runs so that builtin_return accepts a return at its top level.
    ++shell.dot_depth;
    const int status = run_text(text, argv[1]);
    free(text); // the functions it defined own their words
    --shell.dot_depth;
    // A return in the file ends the file only. Left set, the flag would also end the function or
    // outer file that ran this one.
    shell.returning = false;
    return status;
}

// A name with a slash is used as it is; any other is looked for along PATH and then in the current
// directory. path holds the file found when the result is true, and merely the last name tried
// when it is false.
bool find_program_or_file(const char* name, char* path, size_t size)
{
    struct stat st;
    if (strchr(name, '/')) {
        strlcpy(path, name, size);
        return stat(path, &st) == 0;
    }
    const char* search = variable("PATH");
    // Without a PATH two standard directories are searched. The loop has no condition: it ends at
    // a match or after the entry that no colon follows.
    for (const char* at = search ? search : "/bin:/sbin";;) {
        const char* colon = strchr(at, ':');
        const size_t length = colon ? size_t(colon - at) : strlen(at);
        // An empty entry means the current directory, so it gets no slash: with PATH "/bin::/sbin"
        // the name x is tried as "/bin/x", "x" and "/sbin/x". A slash there would turn the second
        // into "/x".
        snprintf(path, size, "%.*s%s%s", static_cast<int>(length), at, length ? "/" : "", name);
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
            return true;
        if (!colon)
            break;
        at = colon + 1;
    }
    strlcpy(path, name, size);
    return stat(path, &st) == 0;
}

// The arguments are joined with single spaces and parsed again as one text, so a command may be
// spread over several of them. The text is freed only once it has run.
int builtin_eval(int argc, char** argv)
{
    string_builder text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text.put(' ');
        text.put(argv[i]);
    }
    char* whole = text.take();
    const int status = run_text(whole, "eval");
    free(whole);
    return status;
}

// A program that cannot be run ends a script or a subshell; the shell at the prompt says so and stays.
int builtin_exec(int argc, char** argv)
{
    if (argc == 1)
        return 0;
    // A subshell of an interactive shell does not stay, so it ends like a script when the program
    // cannot be run.
    const bool stays = shell.interactive && !shell.in_subshell;
    array<char*> none;
    char path[PATH_MAX];
    int status = NOT_FOUND;
    if (!find_program(argv[1], path, sizeof(path))) {
        dprintf(STDERR, "sh: %s: not found\n", argv[1]);
    } else {
        // The shell that stays keeps its traps: the program loses the caught ones in the exec itself.
        if (stays)
            give_job_signals_to_programs(true);
        else
            reset_traps_in_child();
        // On success this does not return, so everything below handles failure.
        execve(path, argv + 1, make_environment(none));
        // Saved at once, because restoring the job signals may change errno before the message and
        // the status use it.
        const int error = errno;
        if (stays)
            give_job_signals_to_programs(false);
        dprintf(STDERR, "sh: %s: %s\n", argv[1], strerror(error));
        // Keeps a program that is not there apart from one that is there but cannot be run.
        status = error == ENOENT ? NOT_FOUND : CANNOT_EXECUTE;
    }
    if (!stays)
        exit_shell(status);
    return status;
}

// One byte of the standard input; false at its end, on an error, or once ^C came.
bool read_byte(char& c)
{
    while (!interrupt_came()) {
        const ssize_t count = read(STDIN, &c, 1);
        if (count == 1)
            return true;
        if (count == 0 || errno != EINTR)
            return false;
    }
    return false;
}

// read [-r] name...: one line, split at IFS over the names; the last takes the rest. ^C at the prompt ends
// the wait for the line, and assigns nothing.
int builtin_read(int argc, char** argv)
{
    bool raw = false;
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-r") == 0)
        raw = true, first = 2;
    if (first >= argc)
        return fail("read", "usage: read [-r] name...");

    string_builder line;
    // Grows by one entry with each character put into line, so the same index serves both. A
    // character added to one without the other would shift the quoting of all that follow.
    array<bool> quoted; // per character of line: a backslash kept it from splitting
    bool ended = false;
    // Paired with keep_interrupts_out below, which takes the value returned here. Every way out of
    // the reading loop has to pass through it, so the loop uses break and never return.
    const bool let_in = let_interrupts_in();
    for (char c; read_byte(c);) {
        if (c == '\n') {
            ended = true;
            break;
        }
        // Without -r a backslash takes the next character literally. Before a newline both vanish
        // and the line goes on, and a backslash that is the last thing in the input is dropped.
        if (c == '\\' && !raw) {
            if (!read_byte(c))
                break;
            if (c == '\n')
                continue;
            line.put(c);
            quoted.push(true);
            continue;
        }
        line.put(c);
        quoted.push(false);
    }
    if (keep_interrupts_out(let_in))
        return SIGNALLED + SIGINT;

    const char* ifs = variable("IFS");
    if (!ifs)
        ifs = " \t\n";
    const char* text = line.text();
    const size_t length = line.length();
    // The test for a zero byte is needed because strchr also finds the terminator of ifs, which
    // would make a zero byte in the input split the line. An empty IFS matches no character, so
    // nothing is split.
    auto separator = [&](size_t i) { return !quoted[i] && text[i] && strchr(ifs, text[i]); };
    auto space = [&](size_t i) { return separator(i) && isspace(text[i]); };

    size_t at = 0;
    while (at < length && space(at))
        ++at;
    // With IFS ":" and the line "a:b:c", "read x y" gives x "a" and y "b:c". When the line runs
    // out first, at stays at length and the remaining names get empty values. A bad name stops the
    // loop, but the names before it keep their new values.
    for (int name = first; name < argc; ++name) {
        if (!is_name(argv[name]))
            return fail("read", "bad variable name");
        size_t end = at;
        if (name + 1 == argc) {
            // The last name takes everything left, separators included, less the unquoted IFS
            // white space at the end. A space kept by a backslash is not trimmed.
            end = length;
            while (end > at && space(end - 1))
                --end;
        } else {
            while (end < length && !separator(end))
                ++end;
        }
        char* value = copy_string(text + at, end - at);
        set_variable(argv[name], value);
        free(value);
        at = end;
        // One separator: IFS white space around at most one other character.
        while (at < length && space(at))
            ++at;
        // Only one separator that is not white space is passed over, so "a::b" with IFS ":" gives
        // three names "a", "" and "b". With IFS " :" the text " : " in "a : b" counts as a single
        // separator.
        if (at < length && separator(at) && !space(at) && name + 1 < argc)
            ++at;
        while (at < length && space(at))
            ++at;
    }
    // Input that ended without a newline gives status 1, though the names were assigned what had
    // been read. A loop on read therefore ends at the end of the input.
    return ended ? 0 : 1;
}

int builtin_kill(int argc, char** argv)
{
    constexpr const char* usage_text = "usage: kill [-s signal | -signal] pid... | -l [status]";
    if (argc > 1 && strcmp(argv[1], "-l") == 0) {
        if (argc > 3)
            return fail("kill", usage_text);
        return kill_list(argc > 2 ? argv[2] : nullptr) ? 0 : fail("kill", "no such signal");
    }
    int signo;
    // Gives the index of the first operand and, through signo, the signal to send; a negative one
    // means that the name or number was not understood.
    const int first = kill_options(argc, argv, &signo);
    if (signo < 0)
        return fail("kill", "no such signal");
    if (first >= argc)
        return fail("kill", usage_text);
    int status = 0;
    // Each operand is handled on its own: a failure sets the status, and the remaining ones still
    // get the signal.
    for (int i = first; i < argc; ++i) {
        pid_t target;
        if (argv[i][0] == '%') {
            target = job_group(argv[i]);
            if (!target) {
                status = fail(argv[i], "no such job");
                continue;
            }
            // A negative target makes kill signal the whole process group, so every process of the
            // job is reached.
            target = -target;
        } else {
            long long number;
            // One that a process number cannot hold is refused, not cut to another process's.
            if (!parse_number(argv[i], &number) || number != static_cast<pid_t>(number)) {
                status = fail("kill", "bad process number");
                continue;
            }
            target = static_cast<pid_t>(number);
        }
        if (kill(target, signo) != 0)
            status = fail_errno("kill", argv[i]);
    }
    return status;
}

int builtin_umask(int argc, char** argv)
{
    if (argc == 1) {
        // The mask can only be read by setting another, so it is set to 0 and put back at once.
        const mode_t mask = umask(0);
        umask(mask);
        dprintf(STDOUT, "%04o\n", mask);
        return 0;
    }
    char* end;
    // The mask is octal, so "22" means 022. Trailing characters such as the 8 in "28" are refused,
    // and so is a value above the nine permission bits.
    const unsigned long mask = strtoul(argv[1], &end, 8);
    if (*end || mask > 0777)
        return fail("umask", "bad mask");
    umask(static_cast<mode_t>(mask));
    return 0;
}

// ulimit [-H|-S] [-a | -c -d -f -n -s -t -v] [limit]
int builtin_ulimit(int argc, char** argv)
{
    // Each row joins an option letter to a resource and to the unit in which it is typed and
    // shown. "ulimit -f 10" sets 10 * 512 = 5120 bytes; a unit of 1 passes the number through
    // unchanged.
    static constexpr struct {
        char letter;
        int resource;
        unsigned unit; // bytes per unit shown
        const char* name;
    } limits[] = {
        {'c', RLIMIT_CORE, 512, "core file size (blocks)"},
        {'d', RLIMIT_DATA, 1024, "data segment (kbytes)"},
        {'f', RLIMIT_FSIZE, 512, "file size (blocks)"},
        {'n', RLIMIT_NOFILE, 1, "open files"},
        {'s', RLIMIT_STACK, 1024, "stack size (kbytes)"},
        {'t', RLIMIT_CPU, 1, "cpu time (seconds)"},
        {'u', RLIMIT_NPROC, 1, "processes"},
        {'v', RLIMIT_AS, 1024, "address space (kbytes)"},
    };
    // hard and soft are kept opposite to each other, so the last of -H and -S wins. With neither,
    // the soft limit is shown or set. Without a letter the file size is meant.
    bool hard = false, soft = true, all = false;
    char which = 'f';
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        for (const char* letter = argv[i] + 1; *letter; ++letter) {
            if (*letter == 'H')
                hard = true, soft = false;
            else if (*letter == 'S')
                soft = true, hard = false;
            else if (*letter == 'a')
                all = true;
            else
                which = *letter;
        }
    }
    for (const auto& limit : limits) {
        if (!all && limit.letter != which)
            continue;
        struct rlimit current;
        if (getrlimit(limit.resource, &current) != 0)
            return fail_errno("ulimit", limit.name);
        // Together with -a a limit on the command line is ignored and the whole table is printed.
        if (i < argc && !all) {
            rlim_t value;
            if (strcmp(argv[i], "unlimited") == 0) {
                value = RLIM_INFINITY;
            } else {
                long long number;
                // A product that wrapped would set a small limit, even none, in place of a huge one.
                if (!parse_number(argv[i], &number) || number < 0 ||
                    static_cast<rlim_t>(number) >= RLIM_INFINITY / limit.unit)
                    return fail("ulimit", "bad number");
                value = static_cast<rlim_t>(number) * limit.unit;
            }
            // current still holds what getrlimit gave, so the limit not chosen is written back
            // unchanged.
            if (hard)
                current.rlim_max = value;
            if (soft || !hard)
                current.rlim_cur = value;
            if (setrlimit(limit.resource, &current) != 0)
                return fail_errno("ulimit", limit.name);
            return 0;
        }
        const rlim_t value = hard ? current.rlim_max : current.rlim_cur;
        if (all)
            dprintf(STDOUT, "-%c: %-24s ", limit.letter, limit.name);
        if (value == RLIM_INFINITY)
            dprintf(STDOUT, "unlimited\n");
        else
            dprintf(STDOUT, "%llu\n", static_cast<unsigned long long>(value / limit.unit));
        if (!all)
            return 0;
    }
    // Without -a a matching row returns from inside the loop, so getting here means that no row
    // has the letter.
    return all ? 0 : fail("ulimit", "bad option");
}

// A null action resets a signal, and any other text, even an empty one, is handed to set_trap as
// it stands. "trap 2 15" resets both signals, while "trap cmd INT" takes cmd as the action and
// starts with the signals at argv[2].
int builtin_trap(int argc, char** argv)
{
    if (argc == 1) {
        print_traps();
        return 0;
    }
    int first = 1;
    const char* action = argv[1];
    // "trap N..." with a number first resets those signals.
    if (signal_number(argv[1]) >= 0 && isdigit(argv[1][0]))
        action = nullptr;
    else
        first = 2;
    if (action && strcmp(action, "-") == 0)
        action = nullptr;
    int status = 0;
    for (int i = first; i < argc; ++i) {
        const int signo =
            strcmp(argv[i], "EXIT") == 0 || strcmp(argv[i], "0") == 0 ? 0 : signal_number(argv[i]);
        // SIGKILL and SIGSTOP cannot be caught or ignored, so they are refused here. Slot 0 stands
        // for the shell's own exit. The signals after a bad one are still handled.
        if (signo < 0 || signo == SIGKILL || signo == SIGSTOP)
            status = fail("trap", "bad signal");
        else
            set_trap(signo, action);
    }
    return status;
}

// type name...: what the shell would run.
int builtin_type(int argc, char** argv)
{
    static constexpr const char* reserved[] = {"if",   "then",  "else",  "elif", "fi", "do", "done", "case",
                                               "esac", "while", "until", "for",  "in", "{",  "}",    "!"};
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        char path[PATH_MAX];
        bool word = false;
        for (const char* known : reserved)
            word |= strcmp(known, name) == 0;
        if (word)
            dprintf(STDOUT, "%s is a shell keyword\n", name);
        else if (find_function(name))
            dprintf(STDOUT, "%s is a shell function\n", name);
        else if (find_builtin(name))
            dprintf(STDOUT, "%s is a %sshell builtin\n", name, is_special_builtin(name) ? "special " : "");
        else if (find_program(name, path, sizeof(path)) && access(path, X_OK) == 0)
            dprintf(STDOUT, "%s is %s\n", name, path);
        else
            status = fail(name, "not found");
    }
    return status;
}

// test and [: POSIX's rules by the number of arguments, then -a and -o with ! and parentheses.
class test_expression {
public:
    test_expression(int argc, char** argv) : argv_(argv), count_(argc) {}

    // Turns truth into an exit status, so true gives 0. No arguments at all is false, not an
    // error. Arguments left over after a full expression are an error, as in "a b", where only a
    // is consumed.
    int evaluate()
    {
        if (count_ == 0)
            return 1;
        const bool result = parse_or();
        if (error_ || at_ != count_)
            return error_ ? SYNTAX_ERROR : (fail_syntax("unexpected argument"), SYNTAX_ERROR);
        return result ? 0 : 1;
    }

private:
    // Null past the end, so the parser can look ahead without checking the count. Every lookahead
    // below relies on this.
    const char* peek(int ahead = 0) const { return at_ + ahead < count_ ? argv_[at_ + ahead] : nullptr; }
    bool is(const char* word, int ahead = 0) const { return peek(ahead) && strcmp(peek(ahead), word) == 0; }

    // Only the first error is printed, since the ones that follow mostly come from it. Parsing
    // goes on after an error, and evaluate ignores the value once error_ is set.
    void fail_syntax(const char* message)
    {
        if (!error_)
            dprintf(STDERR, "sh: test: %s\n", message);
        error_ = true;
    }

    // The loosest level: -a binds more tightly, so "a -o b -a c" is read as a or (b and c).
    bool parse_or()
    {
        bool value = parse_and();
        while (is("-o")) {
            ++at_;
            // The call stands to the left of || so that it is made even when value is already
            // true. Parsing is what moves at_ forward; a skipped call would leave its words behind
            // as unexpected arguments.
            value = parse_and() || value;
        }
        return value;
    }

    bool parse_and()
    {
        bool value = parse_not();
        while (is("-a")) {
            ++at_;
            // As in parse_or, the right side has to be parsed even when value is already false.
            value = parse_not() && value;
        }
        return value;
    }

    bool parse_not()
    {
        // "! =" and the like: a lone ! before a binary operator is a string.
        if (is("!") && !(peek(1) && is_binary(peek(1)) && peek(2))) {
            ++at_;
            return !parse_not();
        }
        return parse_primary();
    }

    // Tries the forms in a fixed order: parenthesis, binary, unary, plain string. Each form takes
    // its own words by moving at_, so the order decides how ambiguous words are read.
    bool parse_primary()
    {
        if (!peek()) {
            fail_syntax("argument expected");
            return false;
        }
        // A "(" that is itself the left side of a comparison, as in "( = x", is a string and opens
        // no group.
        if (is("(") && !(peek(1) && is_binary(peek(1)) && peek(2))) {
            ++at_;
            const bool value = parse_or();
            if (!is(")"))
                fail_syntax("')' expected");
            ++at_;
            return value;
        }
        // Comes before the unary test so that "-n = x" compares the string "-n" with "x" and does
        // not ask whether "=" is empty.
        if (peek(1) && is_binary(peek(1)) && peek(2)) {
            const char *left = peek(), *op = peek(1), *right = peek(2);
            at_ += 3;
            return binary(left, op, right);
        }
        // Needs an operand after it, so "-f" alone falls through and is a string that is not
        // empty, hence true.
        if (peek()[0] == '-' && peek()[1] && !peek()[2] && peek(1) && is_unary(peek()[1])) {
            const char op = peek()[1];
            const char* operand = peek(1);
            at_ += 2;
            return unary(op, operand);
        }
        return *argv_[at_++] != '\0';
    }

    // strchr would also match a zero byte, so the caller checks first that there is a letter after
    // the dash.
    static bool is_unary(char op) { return strchr("bcdefghLnprsStuwxz", op) != nullptr; }

    static bool is_binary(const char* op)
    {
        static constexpr const char* binaries[] = {"=",   "!=",  "-eq", "-ne", "-lt", "-le", "-gt",
                                                   "-ge", "-nt", "-ot", "-ef", "<",   ">"};
        for (const char* known : binaries)
            if (strcmp(known, op) == 0)
                return true;
        return false;
    }

    // On failure it sets error_ itself, so that evaluate gives SYNTAX_ERROR and not plain false.
    // An empty text is caught by end == text, and something like "3x" by the character left at
    // end.
    bool integer(const char* text, long long* value)
    {
        while (isspace(*text))
            ++text;
        char* end;
        *value = strtoll(text, &end, 10);
        if (end == text || *end) {
            dprintf(STDERR, "sh: test: %s: bad number\n", text);
            error_ = true;
            return false;
        }
        return true;
    }

    bool binary(const char* left, const char* op, const char* right)
    {
        if (strcmp(op, "=") == 0)
            return strcmp(left, right) == 0;
        if (strcmp(op, "!=") == 0)
            return strcmp(left, right) != 0;
        if (strcmp(op, "<") == 0)
            return strcmp(left, right) < 0;
        if (strcmp(op, ">") == 0)
            return strcmp(left, right) > 0;
        if (op[1] == 'n' || op[1] == 'o' || (op[1] == 'e' && op[2] == 'f')) {
            struct stat a, b;
            const bool have_a = stat(left, &a) == 0, have_b = stat(right, &b) == 0;
            if (op[1] == 'e')
                return have_a && have_b && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
            const bool newer = op[1] == 'n';
            // A file that exists counts as newer than one that does not. With neither there, the
            // answer is false.
            if (!have_a || !have_b)
                return newer ? have_a : have_b;
            // The nanoseconds count only when the seconds are equal. Two equal times are neither
            // later nor earlier.
            const bool later = a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                                    : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
            const bool earlier = a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec < b.st_mtim.tv_sec
                                                                      : a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
            return newer ? later : earlier;
        }
        long long a, b;
        // A bad left side stops here, so only one message is printed even when both sides are bad.
        if (!integer(left, &a) || !integer(right, &b))
            return false;
        static constexpr struct {
            const char* name;
            bool (*compare)(long long, long long);
        } comparisons[] = {
            {"-eq", [](long long x, long long y) { return x == y; }},
            {"-ne", [](long long x, long long y) { return x != y; }},
            {"-lt", [](long long x, long long y) { return x < y; }},
            {"-le", [](long long x, long long y) { return x <= y; }},
            {"-gt", [](long long x, long long y) { return x > y; }},
            {"-ge", [](long long x, long long y) { return x >= y; }},
        };
        for (const auto& known : comparisons)
            if (strcmp(known.name, op) == 0)
                return known.compare(a, b);
        return false;
    }

    // The string, terminal and access tests come first because they need no stat. The rest look at
    // the file's mode or size and are false when the file cannot be examined.
    bool unary(char op, const char* operand)
    {
        switch (op) {
        case 'n':
            return *operand != '\0';
        case 'z':
            return *operand == '\0';
        case 't': {
            long long fd;
            return integer(operand, &fd) && isatty(static_cast<int>(fd));
        }
        case 'r':
            return access(operand, R_OK) == 0;
        case 'w':
            return access(operand, W_OK) == 0;
        case 'x':
            return access(operand, X_OK) == 0;
        }
        struct stat st;
        // -h and -L ask about the link itself, so they must not follow it. The others do, so for a
        // link to nothing -h is true and -e false.
        if ((op == 'h' || op == 'L') ? lstat(operand, &st) != 0 : stat(operand, &st) != 0)
            return false;
        switch (op) {
        case 'b':
            return S_ISBLK(st.st_mode);
        case 'c':
            return S_ISCHR(st.st_mode);
        case 'd':
            return S_ISDIR(st.st_mode);
        case 'f':
            return S_ISREG(st.st_mode);
        case 'g':
            return st.st_mode & S_ISGID;
        case 'u':
            return st.st_mode & S_ISUID;
        case 'h':
        case 'L':
            return S_ISLNK(st.st_mode);
        case 'p':
            return S_ISFIFO(st.st_mode);
        case 'S':
            return S_ISSOCK(st.st_mode);
        case 's':
            return st.st_size > 0;
        // Only -e gets here, because is_unary admits no letter that lacks a case. The stat above
        // has already shown that the file exists. A letter added to is_unary without a case would
        // act like -e.
        default: // e
            return true;
        }
    }

    char** argv_;
    int count_;
    int at_ = 0;
    bool error_ = false;
};

int builtin_test(int argc, char** argv)
{
    if (strcmp(argv[0], "[") == 0) {
        // The status is SYNTAX_ERROR and not fail's 1, which would read as a false test. With "["
        // alone the last argument is the "[" itself, so this catches it too.
        if (strcmp(argv[argc - 1], "]") != 0)
            return fail("[", "missing ]"), SYNTAX_ERROR;
        --argc;
    }
    // The name is left out, and for "[" the closing "]" is already off the count, so the parser
    // sees the expression alone.
    return test_expression(argc - 1, argv + 1).evaluate();
}

// Both find_builtin and is_special_builtin search this from the top, so a name should appear once.
// The rows are alphabetical for the reader; the search does not need it.
constexpr struct {
    const char* name;
    builtin_function run;
    bool special;
} builtins[] = {
    {":", builtin_true, true},
    {".", builtin_dot, true},
    {"[", builtin_test, false},
    {"bg", builtin_bg, false},
    {"break", builtin_break, true},
    {"cd", builtin_cd, false},
    {"continue", builtin_continue, true},
    {"echo", builtin_echo, false},
    {"eval", builtin_eval, true},
    {"exec", builtin_exec, true},
    {"exit", builtin_exit, true},
    {"export", builtin_export, true},
    {"false", builtin_false, false},
    {"fg", builtin_fg, false},
    {"jobs", builtin_jobs, false},
    {"kill", builtin_kill, false},
    {"pwd", builtin_pwd, false},
    {"read", builtin_read, false},
    {"return", builtin_return, true},
    {"set", builtin_set, true},
    {"shift", builtin_shift, true},
    {"test", builtin_test, false},
    {"trap", builtin_trap, true},
    {"true", builtin_true, false},
    {"type", builtin_type, false},
    {"ulimit", builtin_ulimit, false},
    {"umask", builtin_umask, false},
    {"unset", builtin_unset, true},
    {"wait", builtin_wait, false},
};

// Holds each function name at most once, which define_function keeps up and the other two
// functions rely on.
growable<function_definition> functions;

} // namespace

// Gives the shell a PWD that is known to name the current directory and passes it on to programs.
// If the directory cannot be named, PWD is left as it was.
void import_working_directory()
{
    if (const char* path = working_directory()) {
        set_variable("PWD", path);
        export_variable("PWD");
    }
}

builtin_function find_builtin(const char* name)
{
    for (const auto& known : builtins)
        if (strcmp(known.name, name) == 0)
            return known.run;
    return nullptr;
}

bool is_special_builtin(const char* name)
{
    for (const auto& known : builtins)
        if (strcmp(known.name, name) == 0)
            return known.special;
    return false;
}

node* find_function(const char* name)
{
    for (const function_definition& known : functions)
        if (strcmp(known.name, name) == 0)
            return known.body;
    return nullptr;
}

// Defining a name again replaces the body in place, so lookups never meet an older definition.
void define_function(const char* name, node* body)
{
    for (function_definition& known : functions) {
        if (strcmp(known.name, name) == 0) {
            known.body = body;
            return;
        }
    }
    functions.push({name, body});
}

bool remove_function(const char* name)
{
    for (size_t i = 0; i < functions.count; ++i) {
        if (strcmp(functions[i].name, name) == 0) {
            // The last entry moves into the gap, so the order of the functions is not kept. That
            // does no harm, as names are unique and lookups go by name. Returning at once means
            // the loop never goes on over the changed list.
            functions[i] = functions.last();
            --functions.count;
            return true;
        }
    }
    return false;
}
