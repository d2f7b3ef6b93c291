#include "runtime.h"

int errno;
char** environ;

// Programs define it with or without arguments.
extern int program_main(int argc, char** argv) asm("main");

static const char* name_of_program = "";
static bool warned;
static int failure_status = 1;

const char* program_name() { return name_of_program; }

// The kernel leaves the argument count, the arguments and the environment in a row.
extern "C" void start_program(int* stack)
{
    const int argc = stack[0];
    const auto argv = reinterpret_cast<char**>(stack + 1);

    environ = argv + argc + 1;
    if (argc > 0)
        name_of_program = base_name(argv[0]);
    exit(program_main(argc, argv));
}

// The last close of standard output is often the program's own, made here: a file system may only report a
// write it had deferred then (NFS), and a failure that nobody hears of would leave a short file behind a
// program that said it succeeded. A descriptor the program closed itself is left alone.
static bool close_standard_streams(bool reported)
{
    bool sound = !reported;
    if (close(STDOUT) != 0 && errno != EBADF && sound) {
        dprintf(STDERR, "%s: stdout: %s\n", name_of_program, strerror(errno));
        sound = false;
    }
    // Nothing is left to tell of a failure of standard error but the status.
    if (close(STDERR) != 0 && errno != EBADF)
        sound = false;
    return sound;
}

void exit(int status)
{
    if (!close_standard_streams(!flush_output()) && status == 0)
        status = 1;
    _exit(status);
    __builtin_trap();
}

void complain(const char* subject, const char* what)
{
    dprintf(STDERR, "%s: %s: %s\n", name_of_program, subject, what);
    warned = true;
}

void warn(const char* subject) { complain(subject, strerror(errno)); }

int exit_status() { return warned; }

void set_failure_status(int status) { failure_status = status; }

void die(const char* subject)
{
    warn(subject);
    exit(failure_status);
}

void usage(const char* arguments)
{
    dprintf(STDERR, "usage: %s %s\n", name_of_program, arguments);
    exit(2);
}

// For the routines that are shared with the kernel.
void panic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vdprintf(STDERR, format, arguments);
    va_end(arguments);
    __builtin_trap();
}

long long number_argument(const char* text)
{
    char* end;
    const long long value = strtoll(text, &end, 10);
    if (end == text || *end) {
        errno = EINVAL;
        die(text);
    }
    return value;
}

long long number_argument(const char* text, long long least, long long most)
{
    const long long value = number_argument(text);
    if (value < least || value > most) {
        errno = ERANGE;
        die(text);
    }
    return value;
}

bool seconds_span(const char* text, timespec* span)
{
    char* end;
    const long long whole = strtoll(text, &end, 10);
    if ((end == text && *end != '.') || whole < 0)
        return false;
    long nanoseconds = 0;
    if (*end == '.') {
        long scale = 100'000'000;
        for (++end; isdigit(*end); ++end, scale /= 10)
            nanoseconds += (*end - '0') * scale;
    }
    if (*end)
        return false;
    *span = {.tv_sec = static_cast<time_t>(whole), .tv_nsec = static_cast<int32_t>(nanoseconds)};
    return true;
}
