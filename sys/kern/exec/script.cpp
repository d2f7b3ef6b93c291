// Interpreter scripts: a file that begins "#!interpreter [argument]" is run by that interpreter.

#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/exec.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"

// Turns the exec of a script into the exec of its interpreter. The first line is split in place in
// the header buffer, the interpreter, its argument and the script's name are saved as leading
// arguments, and check_exec() is run again on the interpreter. EXEC_INDIRECT, set on the way,
// limits this to one level.
static constexpr char SCRIPT_MAGIC[] = {'#', '!'};
static constexpr size_t SCRIPT_HEADER_SIZE = MAXPATHLEN + 4;

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static char* skip_blanks(char* text)
{
    while (is_blank(*text))
        text++;
    return text;
}

// The rest of the line, blanks and all, is one argument.
static int parse_first_line(exec_state* state, char** interpreter, char** argument)
{
    char* line = static_cast<char*>(state->header);
    const size_t length = min(state->header_valid, SCRIPT_HEADER_SIZE);
    if (length < sizeof(SCRIPT_MAGIC) || memcmp(line, SCRIPT_MAGIC, sizeof(SCRIPT_MAGIC)) != 0)
        return ENOEXEC;
    char* newline = static_cast<char*>(memchr(line, '\n', length));
    if (!newline)
        return ENOEXEC;
    *newline = '\0';

    // "#! /bin/sh -e x" gives the interpreter "/bin/sh" and the argument "-e x". The argument must
    // be found before the terminator is written at end, or skip_blanks() would stop there at once.
    char* end = *interpreter = skip_blanks(line + sizeof(SCRIPT_MAGIC));
    while (*end != '\0' && !is_blank(*end))
        end++;
    *argument = skip_blanks(end);
    *end = '\0';
    return **interpreter == '\0' ? ENOEXEC : 0;
}

static int exec_script_makecmds(lwp* l, exec_state* state)
{
    // An interpreter that is itself a script is refused.
    if (state->flags & EXEC_INDIRECT)
        return ENOEXEC;
    char *interpreter, *argument;
    TRY(parse_first_line(state, &interpreter, &argument));

    // Both strings point into the header buffer, so the state gets copies. Without an argument the
    // middle slot is null.
    state->fake_args[0] = kmem_strdup(interpreter);
    state->fake_args[1] = *argument != '\0' ? kmem_strdup(argument) : nullptr;
    state->fake_args[2] = kmem_strdup(state->name);

    // From here on the state describes the interpreter, so the script's own set-id bits count for nothing.
    exec_close_file(state);
    state->flags |= EXEC_INDIRECT | EXEC_SKIPARG;
    // Applies to every return from here on, success included.
    scope_exit no_other_format([&] { state->flags |= EXEC_DESTROYED; });

    path_buffer path;
    const char* given;
    // The header is longer than MAXPATHLEN, so the name may not fit and the copy can fail.
    TRY(copystr(interpreter, path, MAXPATHLEN, nullptr));
    TRY(exec_makepathbuf(l, path, &given));
    return check_exec(l, state, path);
}

static constexpr execsw exec_script_execsw = {
    .header_size = SCRIPT_HEADER_SIZE,
    .makecmds = exec_script_makecmds,
    .setup_stack = exec_setup_stack,
};

MODULE(MODULE_CLASS_EXEC, exec_script, nullptr);

static int exec_script_modcmd(module_cmd command, void*)
{
    return exec_format_modcmd(command, &exec_script_execsw);
}
