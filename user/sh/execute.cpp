// Running the tree: lists, pipelines, compound commands, simple commands and their redirections.
#include "shell.h"

namespace {

constexpr int NO_DESCRIPTOR = -1;
constexpr int FIRST_SAVED = 10; // saved descriptors live above what scripts use
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr size_t HERE_DOCUMENT_IN_PIPE = 4096; // a body this small fits a pipe without a writer

size_t strspn_digits(const char* text);
const char* command_text(node* command);

// If descriptor 1 is open, copy is a duplicate numbered 10 or more. If it was closed, the
// duplication fails with -1, which is the value of NO_DESCRIPTOR.
struct saved_descriptor {
    int fd;
    int copy; // NO_DESCRIPTOR if fd was closed before
};

// Redirections of a command that runs in the shell itself are undone afterwards.
class redirection_scope {
public:
    redirection_scope() = default;
    redirection_scope(const redirection_scope&) = delete;
    ~redirection_scope() { restore(); }

    // Forgets what was saved, so the destructor has nothing to undo and the redirections outlive
    // the scope.
    void keep() { saved_.clear(); }

    void save(int fd)
    {
        // The first copy already holds the state from before the command. With `>a >b` descriptor
        // 1 is saved once; a second copy would only hold the file a.
        for (const saved_descriptor& known : saved_)
            if (known.fd == fd)
                return;
        // Close-on-exec keeps the copy out of the programs that the shell starts. This has to run
        // before the descriptor is closed or replaced.
        saved_.push({fd, fcntl(fd, F_DUPFD_CLOEXEC, FIRST_SAVED)});
    }

    void restore()
    {
        for (size_t i = saved_.count; i-- > 0;) {
            const saved_descriptor& known = saved_[i];
            if (known.copy == NO_DESCRIPTOR) {
                close(known.fd);
            } else {
                // dup2 leaves the close-on-exec flag off on its result, so the restored descriptor
                // is passed on to programs again although the copy was not.
                dup2(known.copy, known.fd);
                close(known.copy);
            }
        }
        // With the list empty, a second restore, such as the destructor's after an explicit one,
        // does nothing.
        saved_.clear();
    }

private:
    array<saved_descriptor> saved_;
};

// A body longer than a pipe holds needs a writer beside its reader. The writer's parent leaves at once, so
// init reaps it: the shell could not wait for it, since a reader that stops early while a copy of the pipe is
// kept elsewhere leaves it blocked for good, and a child of the shell never waited for stays a zombie.
bool start_writer(const int ends[2], const char* body, size_t length)
{
    const pid_t middle = fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        const pid_t writer = fork();
        if (writer == 0) {
            // The writer must not hold a read end itself: with its own copy open it would block on
            // a full pipe after the real reader had gone, instead of being stopped.
            close(ends[0]);
            write_all(ends[1], body, length);
            _exit(0);
        }
        // The exit status is the only word the shell gets of the second fork: 1 says that no
        // writer exists.
        _exit(writer < 0 ? 1 : 0);
    }
    int status = 0;
    // A signal may interrupt the wait. Going on without the status would leave it at 0, which
    // reads as success.
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR)
        continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        errno = EAGAIN; // no writer: the reader would find the body empty
        return false;
    }
    return true;
}

// Returns the read end of a pipe that holds or will receive the body, and the caller closes it. On
// failure it returns -1, and errno tells why unless the expansion was abandoned.
int here_document_descriptor(const redirect& wanted)
{
    char* body = wanted.expand_body ? expand_here_document(wanted.target) : copy_string(wanted.target);
    int ends[2];
    // The flag is tested after the body has been expanded, since that expansion may be what sets
    // it. No pipe is made then.
    if (shell.abandoning || pipe(ends) != 0) {
        free(body);
        return -1;
    }
    const size_t length = strlen(body);
    if (length <= HERE_DOCUMENT_IN_PIPE) {
        // Nothing reads the pipe yet, so this write has to fit into it whole; a longer one would
        // block the shell on itself.
        write_all(ends[1], body, length);
    } else if (!start_writer(ends, body, length)) {
        // close and free may change errno, and apply still has to print the reason.
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        free(body);
        errno = error;
        return -1;
    }
    // The reader sees the end of the body only when no write end is left open. A separate writer
    // has its own copy, so closing this one does not cut it short.
    close(ends[1]);
    free(body);
    return ends[0];
}

// A redirection's file. The open may wait for good, as for a fifo that no one opens at the other end: ^C
// gives it up then, with the command line. Another trapped signal only interrupts it, and the open goes on.
// Where ^C is not let in to give the open up (a script, a subshell), the action runs at once, since the wait
// may never end: a script's trap on TERM or HUP must still be able to end it. Elsewhere it waits for the
// command.
int open_target(const char* target, int flags)
{
    const bool let_in = let_interrupts_in();
    int fd = open(target, flags, NEW_FILE_MODE);
    while (fd < 0 && errno == EINTR && !interrupt_came() && !interrupt_trapped()) {
        if (!let_in)
            run_pending_traps();
        fd = open(target, flags, NEW_FILE_MODE);
    }
    // The calls below may change errno, so the result of open is kept first and put back at the
    // end.
    int error = errno;
    // Even an open that succeeded is given up here: the file is closed, and the caller sees -1
    // with EINTR as if it had not been opened.
    if (keep_interrupts_out(let_in)) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        error = EINTR;
    }
    errno = error;
    return fd;
}

// Applies one redirection; false after reporting why it failed.
bool apply(const redirect& wanted, redirection_scope* scope)
{
    int fd;
    // Stays null for a here-document, which has no file name. The error message below tests for
    // that, and free accepts null.
    char* target = nullptr;
    if (wanted.kind == redirect_kind::here) {
        fd = here_document_descriptor(wanted);
    } else {
        target = expand_word(wanted.target);
        // The expansion has already reported its error, so nothing more is printed.
        if (shell.abandoning) {
            free(target);
            return false;
        }
        switch (wanted.kind) {
        case redirect_kind::dup_input:
        case redirect_kind::dup_output:
            // `2>&-` closes the descriptor. It is saved first, or the scope would have nothing to
            // bring back.
            if (strcmp(target, "-") == 0) {
                if (scope)
                    scope->save(wanted.fd);
                close(wanted.fd);
                free(target);
                return true;
            }
            // The word must be digits from end to end. An empty word, or one like `1x` where the
            // count is 1 and the length 2, is refused before it is converted.
            if (!*target || strspn_digits(target) != strlen(target)) {
                dprintf(STDERR, "sh: %s: bad file descriptor\n", target);
                free(target);
                return false;
            }
            fd = static_cast<int>(strtoll(target, nullptr, 10));
            // `2>&2` asks for what is already there, so there is nothing to save or copy.
            if (fd == wanted.fd) {
                free(target);
                return true;
            }
            // F_GETFD changes nothing and fails on a closed descriptor. Asking now means that a
            // bad number leaves wanted.fd as it was.
            if (fcntl(fd, F_GETFD, 0) < 0) {
                dprintf(STDERR, "sh: %s: %s\n", target, strerror(errno));
                free(target);
                return false;
            }
            if (scope)
                scope->save(wanted.fd);
            dup2(fd, wanted.fd);
            free(target);
            return true;
        case redirect_kind::input:
            fd = open_target(target, O_RDONLY);
            break;
        case redirect_kind::output:
            fd = open_target(target, O_WRONLY | O_CREAT | O_TRUNC);
            break;
        case redirect_kind::append:
            fd = open_target(target, O_WRONLY | O_CREAT | O_APPEND);
            break;
        default:
            // What remains is opening for reading and writing: the file is created if need be, but
            // not truncated.
            fd = open_target(target, O_RDWR | O_CREAT);
            break;
        }
    }
    if (fd < 0) {
        // A command line given up during the open ends quietly; other failures are reported with
        // the errno that the open or the here-document left.
        if (!shell.abandoning)
            dprintf(STDERR, "sh: %s: %s\n", target ? target : "here-document", strerror(errno));
        free(target);
        return false;
    }
    free(target);
    if (scope)
        scope->save(wanted.fd);
    // open returns the lowest free number, which can be the wanted one itself. Closing it then
    // would throw away the redirection just made.
    if (fd != wanted.fd) {
        dup2(fd, wanted.fd);
        close(fd);
    }
    return true;
}

// Applies the list in its written order, which matters: `>f 2>&1` sends both outputs to f, while
// `2>&1 >f` leaves errors where output went before. It stops at the first failure. What was
// applied until then stays until the scope is destroyed, or for good when the scope is null.
bool apply_all(const redirect* list, redirection_scope* scope)
{
    for (; list; list = list->next)
        if (!apply(*list, scope))
            return false;
    return true;
}

// Counts the digits at the start of the text. The closing null is not a digit, so the loop ends
// there at the latest.
size_t strspn_digits(const char* text)
{
    size_t length = 0;
    while (isdigit(text[length]))
        ++length;
    return length;
}

// Process groups and the terminal are managed only by the interactive shell itself. Its children
// set in_subshell, so this turns false in them.
bool job_control() { return shell.interactive && !shell.in_subshell; }

// What a new process does before it runs its part of the tree.
void become_child(pid_t group, bool foreground)
{
    // This must be asked before in_subshell is set below, since job_control() is false from then
    // on.
    if (job_control()) {
        // Parent and child both call setpgid, since either may run first and the group has to
        // exist before it is used. A group of 0 makes the child the leader of its own.
        setpgid(0, group);
        if (foreground)
            hand_terminal_to(group ? group : getpid());
    }
    reset_traps_in_child();
    shell.in_subshell = true;
}

// The status a wait gives, as the shell reports it.
[[noreturn]] void run_in_child(node* tree) { exit_shell(execute(tree, true)); }

// Prints the expanded command for the trace option as one line: `A=1 echo hi` gives `+ A=1 echo
// hi` with the default PS4. The line is built whole and then written in one call.
void trace(const array<char*>& assignments, const array<char*>& fields)
{
    if (!shell.options.trace)
        return;
    const char* ps4 = variable("PS4");
    string_builder line;
    line.put(ps4 ? ps4 : "+ ");
    for (const char* assignment : assignments) {
        line.put(assignment);
        line.put(' ');
    }
    for (const char* field : fields) {
        line.put(field);
        line.put(' ');
    }
    // Each word was followed by a space. The last one is dropped by shortening the buffer before
    // the newline goes in.
    if (line.length() && line.text()[line.length() - 1] == ' ')
        line.bytes.count--;
    line.put('\n');
    write_all(STDERR, line.text(), line.length());
}

// Replaces the process with the program, so callers must already be in a process they can give up.
// argv must end in a null pointer. It does not return: on failure it prints a message and exits.
[[noreturn]] void exec_program(char** argv, const array<char*>& assignments)
{
    char** environment = make_environment(assignments);
    char path[PATH_MAX];
    if (!find_program(argv[0], path, sizeof(path))) {
        dprintf(STDERR, "sh: %s: not found\n", argv[0]);
        exit(NOT_FOUND);
    }
    execve(path, argv, environment);
    // Kept at once, because the second execve below sets errno anew, and the message is about the
    // first attempt.
    const int error = errno;
    if (error == ENOEXEC) {
        // A script without #!: the shell runs it.
        array<char*> arguments;
        arguments.push(const_cast<char*>("sh"));
        // The path found takes the place of argv[0], so sh receives the script to read as its
        // first argument, and the script's own arguments follow from argv[1].
        arguments.push(path);
        for (char** argument = argv + 1; *argument; ++argument)
            arguments.push(*argument);
        arguments.push(nullptr);
        execve("/bin/sh", arguments.items, environment);
    }
    dprintf(STDERR, "sh: %s: %s\n", argv[0], strerror(error));
    // find_program accepts a name with a slash unseen, so a missing file of that kind is first
    // noticed here and gets the same status as a name not found in PATH.
    exit(error == ENOENT ? NOT_FOUND : CANNOT_EXECUTE);
}

// Function calls, eval and dot recurse: past the bound a call is an error rather than the stack's end.
bool calls_too_deep(const char* name)
{
    // call_function and run_text raise this counter around their work and lower it afterwards, so
    // both kinds of nesting share one bound.
    if (shell.calls < MAX_NESTING)
        return false;
    expansion_error(name, "calls nested too deeply");
    return true;
}

// Runs a function with its own positional parameters.
int call_function(node* body, const array<char*>& fields)
{
    if (calls_too_deep(fields[0]))
        return SYNTAX_ERROR;
    // Only the pointer and the count are copied. The current set is then emptied, so the caller's
    // strings are left alone and can be put back below.
    const positional_parameters outer = parameters;
    parameters = {nullptr, 0};
    // fields[0] is the function's name, so `f a b` gives the parameters a and b with a count of 2.
    set_parameters(fields.items + 1, static_cast<int>(fields.count - 1));
    ++shell.function_depth, ++shell.calls;
    const int status = execute(body);
    --shell.function_depth, --shell.calls;
    // A return ends at the function that it was run in; left set, the flag would also stop the
    // commands of the caller.
    shell.returning = false;
    // Frees the set that is current now, which need not be the one made above if the body replaced
    // its parameters.
    for (int i = 0; i < parameters.count; ++i)
        free(parameters.values[i]);
    free(parameters.values);
    parameters = outer;
    return status;
}

// Assignments before a regular built-in or a function last only for that command.
struct temporary_assignments {
    array<char*> old_values; // "NAME=value", or "NAME" when it was unset
    ~temporary_assignments()
    {
        for (char* saved : old_values) {
            char* equals = strchr(saved, '=');
            if (equals) {
                assign(saved);
            } else {
                unset_variable(saved);
            }
            free(saved);
        }
    }
    // Each string must contain `=`; run_simple builds them that way. The old value is copied into
    // the saved text before assign replaces it.
    void apply(const array<char*>& assignments)
    {
        for (const char* assignment : assignments) {
            const char* equals = strchr(assignment, '=');
            char* name = copy_string(assignment, equals - assignment);
            const char* old = variable(name);
            string_builder saved;
            saved.put(name);
            if (old) {
                saved.put('=');
                saved.put(old);
            }
            old_values.push(saved.take());
            free(name);
            assign(assignment);
        }
    }
};

// Runs one simple command: expands assignments and words, then looks for a function, a built-in
// and a program, in that order. `forked` says that this process exists only for this command, so a
// program may take its place without another fork.
int run_simple(node* command, bool forked)
{
    // Counted anew for each command, so that the test further down can tell whether this very
    // command ran a substitution.
    shell.substitutions = 0;
    array<char*> assignments;
    for (const char* assignment : command->assignments) {
        const char* equals = strchr(assignment, '=');
        string_builder expanded;
        // Copies the name with its `=` and expands only what follows: for `A=$x` two characters
        // are copied as they stand.
        expanded.put(assignment, equals - assignment + 1);
        char* value = expand_word(equals + 1);
        expanded.put(value);
        free(value);
        assignments.push(expanded.take());
    }
    // A command substitution sets $?; a command of assignments alone returns the last one's status.
    array<char*> fields;
    expand_words(command->words, fields);
    if (!shell.abandoning)
        trace(assignments, fields);

    // Frees both lists on every way out of the function. It is declared before the temporary
    // assignments and the redirection scope, so it is destroyed after them.
    struct cleanup {
        array<char*>& assignments;
        array<char*>& fields;
        ~cleanup()
        {
            free_fields(assignments);
            free_fields(fields);
        }
    } cleaned{assignments, fields};
    if (shell.abandoning)
        return SYNTAX_ERROR;

    if (fields.count == 0) {
        for (const char* assignment : assignments)
            assign(assignment);
        // `A=$(false)` therefore returns 1, while `A=1` returns 0 whatever the command before it
        // returned.
        const int substitution_status = shell.substitutions ? shell.last_status : 0;
        // Redirections without a command still take effect and are then undone: `>f` creates or
        // empties f.
        redirection_scope scope;
        if (!apply_all(command->redirects, &scope))
            return 1;
        return substitution_status;
    }

    const char* name = fields[0];
    if (node* body = find_function(name)) {
        temporary_assignments temporary;
        temporary.apply(assignments);
        redirection_scope scope;
        if (!apply_all(command->redirects, &scope))
            return 1;
        return call_function(body, fields);
    }

    if (builtin_function builtin = find_builtin(name)) {
        const bool special = is_special_builtin(name);
        // Stays empty for a special built-in, whose assignments remain after the command. For the
        // others its destructor puts the old values back.
        temporary_assignments temporary;
        if (special)
            for (const char* assignment : assignments)
                assign(assignment);
        else
            temporary.apply(assignments);
        redirection_scope scope;
        if (!apply_all(command->redirects, &scope)) {
            // A failed redirection on a special built-in ends a script; an interactive shell goes
            // on with status 1.
            if (special && !shell.interactive)
                exit_shell(1);
            return 1;
        }
        // exec keeps its redirections.
        if (strcmp(name, "exec") == 0 && fields.count == 1)
            scope.keep();
        // The built-in gets an argument list closed by a null that its count leaves out. The count
        // is lowered again afterwards, so that fields holds only real strings.
        fields.push(nullptr);
        const int status = builtin(static_cast<int>(fields.count - 1), fields.items);
        --fields.count;
        return status;
    }

    // A trap set in this process must still run once the program is done: then the shell waits for it.
    if (forked && !traps_set()) {
        // Without a scope nothing is saved: the process ends with this command, so there is
        // nothing to restore.
        if (!apply_all(command->redirects, nullptr))
            exit(1);
        fields.push(nullptr);
        exec_program(fields.items, assignments);
    }

    const pid_t pid = fork_shell();
    if (pid < 0) {
        dprintf(STDERR, "sh: fork: %s\n", strerror(errno));
        return CANNOT_EXECUTE;
    }
    if (pid == 0) {
        become_child(0, true);
        if (!apply_all(command->redirects, nullptr))
            exit(1);
        fields.push(nullptr);
        exec_program(fields.items, assignments);
    }
    if (job_control()) {
        setpgid(pid, pid);
        hand_terminal_to(pid);
    }
    // A group of 0 tells wait_for_job that the child has no process group of its own, as when job
    // control is off.
    return wait_for_job(job_control() ? pid : 0, &pid, 1, command_text(command));
}

// Joins the words as they were written, not expanded. The text is in a static buffer that the next
// call overwrites, and it is cut off at 127 characters.
const char* command_text(node* command)
{
    static char text[128];
    size_t used = 0;
    text[0] = '\0';
    for (const char* word : command->words) {
        const int written = snprintf(text + used, sizeof(text) - used, used ? " %s" : "%s", word);
        if (written < 0 || used + written >= sizeof(text))
            break;
        used += written;
    }
    return text;
}

// Starts one child for each command, joined by pipes, and waits for them as one job. When a pipe
// or a fork fails, no further commands are started, but those already running are still waited
// for.
int run_pipeline(node* pipeline, bool forked)
{
    // A single command runs in this shell rather than in a child, so that its assignments and
    // directory changes last.
    if (pipeline->commands.count == 1)
        return execute(pipeline->commands[0], forked);

    array<pid_t> pids;
    pid_t group = 0;
    // The read end left over from the previous command's pipe. In `a | b | c` it is unset for a,
    // then belongs to a's pipe for b, and to b's pipe for c.
    int input = NO_DESCRIPTOR;
    for (size_t i = 0; i < pipeline->commands.count; ++i) {
        const bool last = i + 1 == pipeline->commands.count;
        int ends[2] = {NO_DESCRIPTOR, NO_DESCRIPTOR};
        if (!last && pipe(ends) != 0) {
            dprintf(STDERR, "sh: pipe: %s\n", strerror(errno));
            break;
        }
        const pid_t pid = fork_shell();
        if (pid == 0) {
            // The first child gets group 0 and leads a new group; the later ones join it.
            become_child(group, true);
            if (input != NO_DESCRIPTOR) {
                dup2(input, STDIN);
                close(input);
            }
            if (ends[1] != NO_DESCRIPTOR) {
                // A child that kept the read end of its own output pipe would not be stopped when
                // the next command ends, since a reader would still exist.
                close(ends[0]);
                dup2(ends[1], STDOUT);
                close(ends[1]);
            }
            run_in_child(pipeline->commands[i]);
        }
        if (pid < 0)
            dprintf(STDERR, "sh: fork: %s\n", strerror(errno));
        // The shell must let go of its copies once the child has them. A write end left open here
        // would keep the next command from seeing the end of its input.
        if (input != NO_DESCRIPTOR)
            close(input);
        if (ends[1] != NO_DESCRIPTOR)
            close(ends[1]);
        input = ends[0];
        if (pid < 0)
            break;
        if (!group)
            group = pid;
        if (job_control())
            setpgid(pid, group);
        pids.push(pid);
    }
    if (input != NO_DESCRIPTOR)
        close(input);
    if (job_control() && group)
        hand_terminal_to(group);
    const int status = wait_for_job(job_control() ? group : 0, pids.items, pids.count, pipeline->text);
    // A pipeline that could not be started in full counts as failed, whatever the commands that
    // did run returned.
    return pids.count == pipeline->commands.count ? status : 1;
}

int run_background(node* tree)
{
    const pid_t pid = fork_shell();
    if (pid < 0) {
        dprintf(STDERR, "sh: fork: %s\n", strerror(errno));
        return 1;
    }
    if (pid == 0) {
        // Asked before become_child, which marks the process as a subshell and so makes
        // job_control() false.
        const bool controlled = job_control();
        become_child(0, false);
        // Without job control the child stays in the shell's process group, where ^C reaches it
        // too. So it ignores the keyboard signals, and it reads from /dev/null instead of taking
        // the shell's input.
        if (!controlled) {
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0 && null != STDIN) {
                dup2(null, STDIN);
                close(null);
            }
        }
        run_in_child(tree);
    }
    if (job_control())
        setpgid(pid, pid);
    const char* text = tree->kind == node_kind::pipeline ? tree->text : "";
    add_background_job(job_control() ? pid : 0, &pid, 1, text);
    shell.last_background = pid;
    return 0;
}

int run_subshell(node* tree, bool forked)
{
    // This process is already a child made for this command, so it serves as the subshell itself
    // and one fork is spared.
    if (forked) {
        shell.in_subshell = true;
        return execute(tree->left);
    }
    const pid_t pid = fork_shell();
    if (pid < 0) {
        dprintf(STDERR, "sh: fork: %s\n", strerror(errno));
        return 1;
    }
    if (pid == 0) {
        become_child(0, true);
        run_in_child(tree->left);
    }
    if (job_control()) {
        setpgid(pid, pid);
        hand_terminal_to(pid);
    }
    return wait_for_job(job_control() ? pid : 0, &pid, 1, "( ... )");
}

// A loop's body ran: true if the loop must stop.
bool leave_loop()
{
    if (shell.returning || shell.abandoning)
        return true;
    if (shell.breaking == 0)
        return false;
    // breaking counts the loops still to leave. `continue 2` stops the inner loop and lowers it to
    // 1; the outer loop then arrives here, clears both and goes on. `break 2` lowers it to 1 and
    // then to 0, and both loops stop.
    if (shell.continuing && shell.breaking == 1) {
        shell.breaking = 0;
        shell.continuing = false;
        return false;
    }
    --shell.breaking;
    return true;
}

// True when the commands that follow in a list must not run. The code that finishes a loop or a
// function clears its own cause.
bool interrupted_flow() { return shell.breaking > 0 || shell.returning || shell.abandoning; }

int condition(node* tree)
{
    // Conditions nest, so the earlier value is put back rather than false: a condition inside
    // another must not switch set -e on for the rest of the outer one.
    const bool outer = shell.in_condition;
    shell.in_condition = true;
    const int status = execute(tree);
    shell.in_condition = outer;
    return status;
}

int run_loop(node* loop)
{
    const bool until = loop->kind == node_kind::until_loop;
    int status = 0;
    ++shell.loop_depth;
    for (;;) {
        const int tested = condition(loop->left);
        if (interrupted_flow()) {
            // A break inside the condition counts for this loop, so its level is taken off before
            // leaving.
            leave_loop();
            break;
        }
        // A while loop ends when the test fails, an until loop when it succeeds. With tested 0,
        // the comparison is true only for until.
        if ((tested == 0) == until)
            break;
        status = execute(loop->right);
        if (leave_loop())
            break;
    }
    --shell.loop_depth;
    return status;
}

int run_for(node* loop)
{
    array<char*> fields;
    // `for x in` with an empty list runs nothing, while `for x` without `in` goes through the
    // positional parameters. An empty list alone could not tell the two apart.
    if (loop->words_given) {
        expand_words(loop->words, fields);
        if (shell.abandoning) {
            free_fields(fields);
            return SYNTAX_ERROR;
        }
    } else {
        for (int i = 0; i < parameters.count; ++i)
            fields.push(copy_string(parameters.values[i]));
    }
    int status = 0;
    ++shell.loop_depth;
    for (const char* field : fields) {
        set_variable(loop->name, field);
        status = execute(loop->right);
        if (leave_loop())
            break;
    }
    --shell.loop_depth;
    free_fields(fields);
    return status;
}

// Runs the body of the first item with a matching pattern and no other. Patterns are expanded one
// at a time until one matches, so substitutions in later ones do not run. Without a match the
// status is 0.
int run_case(node* clause)
{
    char* word = expand_word(clause->name);
    int status = 0;
    for (case_item* item = clause->items; item; item = item->next) {
        bool matched = false;
        for (const char* written : item->patterns) {
            char* pattern = expand_pattern(written);
            matched = pattern_matches(pattern, word);
            free(pattern);
            if (matched)
                break;
        }
        if (matched) {
            status = execute(item->body);
            break;
        }
    }
    free(word);
    return status;
}

int run_if(node* clause)
{
    if (condition(clause->left) == 0)
        return execute(clause->right);
    if (interrupted_flow())
        return shell.last_status;
    // When the condition fails and there is no other branch, the result is 0, not the status of
    // the condition.
    return clause->otherwise ? execute(clause->otherwise) : 0;
}

// The redirections of the compound command are already in place, since execute applies them around
// this call.
int run_compound(node* tree, bool forked)
{
    switch (tree->kind) {
    case node_kind::subshell:
        return run_subshell(tree, forked);
    case node_kind::group:
        return execute(tree->left);
    case node_kind::if_clause:
        return run_if(tree);
    case node_kind::while_loop:
    case node_kind::until_loop:
        return run_loop(tree);
    case node_kind::for_loop:
        return run_for(tree);
    case node_kind::case_clause:
        return run_case(tree);
    default:
        return 0;
    }
}

// Set -e ends the shell on a failed command that is not a condition.
void check_exit_on_error(int status)
{
    // condition() sets in_condition, so the left side of && and ||, a command under `!` and the
    // tests of if and loops may fail without ending the shell.
    if (status != 0 && shell.options.exit_on_error && !shell.in_condition && !shell.abandoning)
        exit_shell(status);
}

} // namespace

// Runs a tree and returns its status, which is also left in last_status for `$?`. A null tree does
// nothing and gives 0. With `forked` set, the last command to run may replace the process.
int execute(node* tree, bool forked)
{
    if (!tree || (shell.options.no_execute && !shell.interactive))
        return 0;
    if (shell.abandoning)
        return SYNTAX_ERROR;
    // Traps run here, between commands, rather than inside the signal handler's interruption of
    // one.
    run_pending_traps();
    int status = 0;
    switch (tree->kind) {
    case node_kind::sequence: {
        // A list grows to the left, one sequence per command: walked down rather than recursed into, so that
        // a script of many thousand commands does not run the stack out.
        array<node*> rest;
        node* first = tree;
        for (; first && first->kind == node_kind::sequence; first = first->left)
            rest.push(first->right);
        // For `a; b; c` rest holds c and then b, and first is a. Counting down from the end runs b
        // and then c.
        execute(first);
        for (size_t i = rest.count; i-- > 0;) {
            if (interrupted_flow())
                return shell.last_status;
            // Only the last command may take over the process: an earlier one would leave the rest
            // unrun.
            status = execute(rest[i], forked && i == 0);
        }
        return status;
    }
    case node_kind::background:
        status = run_background(tree->left);
        break;
    case node_kind::and_list:
    case node_kind::or_list: {
        status = condition(tree->left);
        // Set before the right side runs, so that `$?` there is the status of the left.
        shell.last_status = status;
        if (interrupted_flow())
            return status;
        // For && the right side runs if the left gave 0, for || if it gave anything else. When it
        // is left out, the status of the left stands.
        if ((status == 0) == (tree->kind == node_kind::and_list))
            status = execute(tree->right, forked);
        break;
    }
    case node_kind::negation:
        status = condition(tree->left) == 0 ? 1 : 0;
        break;
    case node_kind::pipeline:
        status = run_pipeline(tree, forked);
        shell.last_status = status;
        check_exit_on_error(status);
        break;
    case node_kind::simple:
        status = run_simple(tree, forked);
        break;
    case node_kind::function:
        define_function(tree->name, tree->left);
        break;
    default: {
        // Lives around the whole compound command, so a redirected loop opens its file once and
        // not on each round.
        redirection_scope scope;
        if (!apply_all(tree->redirects, &scope)) {
            status = 1;
            break;
        }
        status = run_compound(tree, forked);
        break;
    }
    }
    if (shell.abandoning)
        status = SYNTAX_ERROR;
    shell.last_status = status;
    return status;
}

// Runs the text in a child and returns what it printed, as a string that the caller frees. The
// child's status goes into last_status.
char* command_output(const char* text)
{
    int ends[2];
    if (pipe(ends) != 0) {
        dprintf(STDERR, "sh: pipe: %s\n", strerror(errno));
        return copy_string("");
    }
    const pid_t pid = fork_shell();
    if (pid == 0) {
        close(ends[0]);
        dup2(ends[1], STDOUT);
        close(ends[1]);
        // This child does not go through become_child: it stays in the shell's process group and
        // does not take the terminal.
        reset_traps_in_child(false);
        shell.in_subshell = true;
        exit_shell(run_text(text, "command substitution"));
    }
    // Closed before reading: while the shell itself held a write end, the read would not come to
    // an end.
    close(ends[1]);
    // All output is read before the wait. The other way round, a child with more output than a
    // pipe holds would block, and the shell with it.
    char* output = read_text(ends[0]);
    close(ends[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR)
        continue;
    ++shell.substitutions;
    shell.last_status = WIFEXITED(status) ? WEXITSTATUS(status) : SIGNALLED + WTERMSIG(status);
    if (give_up_if_interrupted(status))
        dprintf(STDERR, "\n");
    // Drops all newlines at the end but none inside: `a\nb\n\n` becomes `a\nb`.
    for (size_t length = strlen(output); length && output[length - 1] == '\n';)
        output[--length] = '\0';
    return output;
}

// Reads to the end and returns a string that the caller frees. Null bytes are left out, since the
// result ends at its first one. A read error other than an interruption ends the text with what
// came before it.
char* read_text(int fd)
{
    string_builder text;
    char buffer[1024];
    for (ssize_t count; (count = read(fd, buffer, sizeof(buffer))) != 0;) {
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (ssize_t i = 0; i < count; ++i)
            if (buffer[i] != '\0')
                text.put(buffer[i]);
    }
    return text.take();
}

// Checks the syntax of a whole text, a command at a time, freeing each tree at once. False, with a message,
// on an error.
static bool syntax_is_sound(const char* text, const char* origin)
{
    unsigned line = 1;
    for (const char* at = text;;) {
        const program parsed = parse_next(at, line);
        if (parsed.error) {
            dprintf(STDERR, "sh: %s: line %u: syntax error: %s\n", origin, parsed.error_line, parsed.error);
            shell.last_status = SYNTAX_ERROR;
            return false;
        }
        // No error and no tree means that the end of the text was reached. parse_next moves both
        // `at` and `line` on.
        if (!parsed.body)
            return true;
        discard_tree(parsed.body);
    }
}

int run_text(const char* text, const char* origin)
{
    if (calls_too_deep(origin))
        return SYNTAX_ERROR;
    // The whole text is checked before its first command runs, so an error near the end leaves
    // nothing half done. The price is that each command is parsed twice.
    if (!syntax_is_sound(text, origin))
        return SYNTAX_ERROR;
    ++shell.calls;
    int status = 0;
    unsigned line = 1;
    for (const char* at = text;;) {
        // As in a list: after the first command, break, return or an abandoned line leave the rest unrun.
        if (at != text && interrupted_flow()) {
            status = shell.last_status;
            break;
        }
        const program parsed = parse_next(at, line);
        if (!parsed.body)
            break;
        status = execute(parsed.body);
        free_tree(parsed.body);
    }
    --shell.calls;
    return status;
}

bool find_program(const char* name, char* path, size_t size)
{
    struct stat st;
    // A name with a slash is taken as it stands, without looking whether the file exists; execve
    // finds that out.
    if (strchr(name, '/')) {
        strlcpy(path, name, size);
        return true;
    }
    const char* search = variable("PATH");
    if (!search)
        search = "/bin:/sbin";
    for (const char* at = search;;) {
        const char* colon = strchr(at, ':');
        const size_t length = colon ? size_t(colon - at) : strlen(at);
        // An empty entry in PATH means the current directory, so the name is tried alone.
        if (length == 0)
            snprintf(path, size, "%s", name);
        else
            snprintf(path, size, "%.*s/%s", static_cast<int>(length), at, name);
        // Directories and files without execute permission are passed over, and the search goes on
        // with the next entry.
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0)
            return true;
        if (!colon)
            return false;
        at = colon + 1;
    }
}
