// sh [-einux] [-c command [name [argument...]] | script [argument...]]
//
// A login shell (started as "-sh", or with -l) first runs /etc/profile and then $HOME/.profile.
#include "shell.h"

// Sets the shell up from its arguments and environment, then runs commands from the -c string, a
// script file or the standard input. The first two go whole to run_text(); the standard input is
// read a line at a time and parsed again until a command is whole, which then runs before more is
// read. Settings and the last status are shared through the global shell, which main() fills
// before the profiles or any command run.
shell_state shell;

namespace {

constexpr char DEFAULT_PROMPT[] = "# ", CONTINUATION_PROMPT[] = "> ";

// A byte at a time, so that what follows the line stays for the commands. False at the end of the input.
bool read_plain_line(string_builder& line)
{
    // Tells a last line without a newline from the end of the input: for "ls" and no newline this
    // call returns true, and the next, which reads nothing, returns false.
    bool any = false;
    for (char c;;) {
        const ssize_t count = read(STDIN, &c, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count != 1)
            return any;
        any = true;
        if (c == '\0')
            continue; // dropped, as from a file
        if (c == '\n')
            return true;
        line.put(c);
    }
}

// Falls back on the built-in prompt for a null value alone; an empty string is used as it is.
const char* prompt(bool continuing)
{
    const char* name = continuing ? "PS2" : "PS1";
    const char* value = variable(name);
    return value ? value : continuing ? CONTINUATION_PROMPT : DEFAULT_PROMPT;
}

// An interactive shell that abandoned a command line after an error goes on with the next.
void end_abandoning()
{
    if (shell.abandoning) {
        shell.abandoning = false;
        shell.last_status = shell.abandoned_status;
    }
}

// Reads complete commands from the standard input and runs each as soon as it is whole.
void run_standard_input()
{
    // With -i the input may be a pipe: the prompt is then printed below and lines are read without
    // the editor.
    const bool editing = shell.interactive && isatty(STDIN);
    string_builder pending;
    unsigned first_line = 1, lines = 0;
    for (;;) {
        if (shell.interactive)
            report_jobs();
        const bool continuing = pending.length() != 0;
        if (shell.interactive && !editing)
            dprintf(STDERR, "%s", prompt(continuing));
        string_builder line;
        bool interrupted = false;
        const bool got =
            editing ? edit_line(prompt(continuing), prompt(false), line, interrupted) : read_plain_line(line);
        if (interrupted) {
            // ^C at the prompt for more of a command gave up all of it.
            pending.bytes.clear();
            first_line += lines;
            lines = 0;
        }
        if (!got) {
            if (pending.length() != 0) {
                const program parsed = parse(pending.text(), first_line);
                dprintf(STDERR, "sh: line %u: syntax error: %s\n", parsed.error_line, parsed.error);
                shell.last_status = SYNTAX_ERROR;
            }
            return;
        }
        pending.put(line.text(), line.length());
        pending.put('\n');
        ++lines;

        // The whole pending text is parsed afresh with each added line. After "if true" the result
        // is incomplete and the loop reads on; that is tested before error, since an incomplete
        // result carries an error too.
        const program parsed = parse(pending.text(), first_line);
        if (parsed.incomplete)
            continue;
        first_line += lines;
        lines = 0;
        pending.bytes.clear();
        if (parsed.error) {
            dprintf(STDERR, "sh: line %u: syntax error: %s\n", parsed.error_line, parsed.error);
            shell.last_status = SYNTAX_ERROR;
            if (!shell.interactive)
                exit_shell(SYNTAX_ERROR);
            continue;
        }
        execute(parsed.body);
        free_tree(parsed.body);
        end_abandoning();
        run_pending_traps();
    }
}

// Runs a file of commands; false if it cannot be read.
bool run_file(const char* path, bool must_exist)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (must_exist)
            dprintf(STDERR, "sh: %s: %s\n", path, strerror(errno));
        return false;
    }
    char* text = read_text(fd);
    close(fd);
    run_text(text, path);
    free(text);
    return true;
}

void run_profiles()
{
    run_file("/etc/profile", false);
    // An error that abandoned the first profile must not carry over into the second.
    end_abandoning();
    const char* home = variable("HOME");
    string_builder path;
    // An unset or empty HOME gives /.profile, and /home/u gives /home/u/.profile.
    path.put(home && *home ? home : "/");
    if (path.text()[path.length() - 1] != '/')
        path.put('/');
    path.put(".profile");
    run_file(path.text(), false);
    end_abandoning();
}

} // namespace

int main(int argc, char** argv)
{
    shell.pid = getpid();
    shell.name = argv[0];
    shell.login = argv[0][0] == '-';
    import_environment();
    import_working_directory();
    char parent[16];
    snprintf(parent, sizeof(parent), "%d", getppid());
    set_variable("PPID", parent);

    bool command_mode = false, forced_interactive = false;
    int i = 1;
    // Letters may be joined, as in -ex, and + turns e, i, n, u and x off. A lone "-" has nothing
    // after its sign, so it ends the options and counts as an operand.
    for (; i < argc && (argv[i][0] == '-' || argv[i][0] == '+') && argv[i][1]; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        for (const char* letter = argv[i] + 1; *letter; ++letter) {
            const bool on = argv[i][0] == '-';
            switch (*letter) {
            case 'c':
                command_mode = true;
                break;
            case 'i':
                forced_interactive = on;
                break;
            case 'l':
                shell.login = true;
                break;
            case 'n':
                shell.options.no_execute = on;
                break;
            case 's':
                break;
            case 'e':
                shell.options.exit_on_error = on;
                break;
            case 'u':
                shell.options.unset_is_error = on;
                break;
            case 'x':
                shell.options.trace = on;
                break;
            default:
                usage("[-einux] [-c command [name [argument...]] | script [argument...]]");
            }
        }
    }

    const char* command = nullptr;
    const char* script = nullptr;
    if (command_mode) {
        if (i == argc)
            usage("[-einux] [-c command [name [argument...]] | script [argument...]]");
        // In sh -c 'echo $1' name a, the command is echo $1, shell.name becomes name, and a is
        // left as the one parameter.
        command = argv[i++];
        if (i < argc)
            shell.name = argv[i++];
    } else if (i < argc) {
        script = argv[i++];
        shell.name = script;
    }
    set_parameters(argv + i, argc - i);

    // Decided before jobs_init() and the profiles, so that both run with the final value. Without
    // -i, a command string or a script makes the shell non-interactive even on a terminal.
    shell.interactive = forced_interactive || (!command && !script && isatty(STDIN) && isatty(STDERR));
    jobs_init();
    if (shell.login)
        run_profiles();

    if (command) {
        exit_shell(run_text(command, "-c"));
    } else if (script) {
        const int fd = open(script, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            dprintf(STDERR, "sh: %s: %s\n", script, strerror(errno));
            return NOT_FOUND;
        }
        char* text = read_text(fd);
        close(fd);
        exit_shell(run_text(text, script));
    }
    run_standard_input();
    exit_shell(shell.last_status);
}
