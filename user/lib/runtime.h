// The run-time of Zorvik's own small user space: the system calls, and a little on top of them.
//
// A failed call returns -1 and sets errno, which all threads share. Output is not buffered.
#pragma once

#include <initializer_list>

#include "abi/fcntl.h"
#include "abi/signal.h"
#include "abi/stat.h"
#include "abi/unistd.h"
#include "abi/wait.h"
#include "lib/base.h"
#include "lib/string.h"
#include "syscalls/numbers.h"
#include "syscalls/user.h"

inline constexpr int STDIN = 0, STDOUT = 1, STDERR = 2;

extern "C" {
extern int errno;
extern char** environ;

int syscall(int number, ...);
int pipe(int fds[2]);
[[gnu::returns_twice]] pid_t vfork();
}

// Writes out standard output and closes it and standard error; a failure there, reported as
// "program: stdout: error", turns a status of 0 into 1. Returning from main comes here too.
[[noreturn]] void exit(int status);

inline int open(const char* path, int flags) { return open(path, flags, 0); }
inline pid_t waitpid(pid_t pid, int* status, int options) { return wait4(pid, status, options, nullptr); }

// True for a terminal.
bool isatty(int fd);

// Looks in /bin and /sbin for a name without a slash. Returns only on failure.
int execvp(const char* name, const char* const* argv);
// What a word takes of the exec limit: its bytes, its NUL and its place in the vector.
size_t exec_cost(const char* word);
// The room the words of one command line have, once the environment is in.
size_t exec_argument_room();

// Handlers are called as (signal, siginfo_t*, ucontext_t*), and may leave out what they do not need.
int sigaction(int signo, const struct sigaction* action, struct sigaction* old_action);
int signal(int signo, uintptr_t disposition, int flags = 0);

template <typename... Args>
int signal(int signo, void (*handler)(int, Args...), int flags = 0)
{
    return signal(signo, reinterpret_cast<uintptr_t>(handler), flags);
}

// Signals by name: "INT", "SIGINT" (in any case) or a number. -1 if there is no such signal.
int signal_number(const char* name);
// "INT" for SIGINT; null for a number without a name.
const char* signal_name(int signo);
// "Terminated" for SIGTERM: the words for what the signal did to a process. Null as for signal_name().
const char* signal_description(int signo);
// kill's options: "-s NAME", "-NAME" or "-NUMBER", each of which "--" may follow, or "--" alone. Sets *signo
// (SIGTERM when none is named, -1 for an unknown one) and returns the index of the first process operand.
int kill_options(int argc, char** argv, int* signo);
// kill -l: all the signals' names, or with an operand the name of that signal or of the one that ended a
// process with that exit status. False, printing nothing, for an operand that names none.
bool kill_list(const char* operand);

// Memory comes zeroed only from calloc().
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* block, size_t size);
void free(void* block);

// Conversions d, i, u, o, x, c, s and p; flags - and 0; width, precision for strings; sizes l, ll and z.
[[gnu::format(printf, 1, 2)]] int printf(const char* format, ...);
[[gnu::format(printf, 2, 3)]] int dprintf(int fd, const char* format, ...);
[[gnu::format(printf, 3, 4)]] int snprintf(char* buffer, size_t size, const char* format, ...);
int vdprintf(int fd, const char* format, va_list arguments);
int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);

// "2000-02-29 12:34:56", in a buffer that the next call reuses.
const char* format_time(time_t seconds);

// These go on after a short transfer. False on an error.
bool write_all(int fd, const void* bytes, size_t size);
bool copy_stream(int from, int to);

const char* strerror(int error);
const char* error_name(int error); // "ENOENT"

// Prints "program: subject: what errno means", and makes exit_status() 1.
void warn(const char* subject);
// The same with words of the caller's own.
void complain(const char* subject, const char* what);
int exit_status();
// warn(), then exit with the failure status: 1, or what a program whose status 1 is an answer (diff's
// "different", grep's "none selected") set. The shared routines' own failures, such as no memory for a line,
// end so too.
[[noreturn]] void die(const char* subject);
void set_failure_status(int status);
[[noreturn]] void usage(const char* arguments);

// Dies on anything but a whole decimal number that a long long holds; the second also on one outside
// [least, most], which a narrower type would otherwise wrap.
long long number_argument(const char* text);
long long number_argument(const char* text, long long least, long long most);
// A span given as decimal seconds, fractions allowed ("2", "0.25", ".5"); false for any other text.
bool seconds_span(const char* text, timespec* span);

// The last component of a path.
const char* base_name(const char* path);

// Where `source` lands when it is copied or moved to `target`, which may be a directory. The text is reused.
const char* destination_path(const char* source, const char* target);

// Sysctl by dotted name. Both return 0 or -1.
struct sysctlnode;
int sysctl_resolve(const char* name, int* path, unsigned* length, sysctlnode* node = nullptr);
int sysctlbyname(const char* name, void* old_value, size_t* old_size, const void* new_value, size_t new_size);

// A whole answer in a malloc() block, or null. The second gives the children of an inner node.
void* sysctl_fetch(const int* path, unsigned length, size_t* size);
sysctlnode* sysctl_children(const int* path, unsigned length, size_t* count);

// Mounts a Fast File System; a null device with MNT_UPDATE stands for the one that is mounted there.
int mount_ffs(const char* device, const char* path, uint32_t flags);
int mount_block_device(const char* type, const char* device, const char* path, uint32_t flags);

// Applies a list such as "rw,log" to a flag word. False for an unknown option.
bool parse_mount_options(const char* options, uint32_t* flags);
void print_mount_options(uint32_t flags);

// "sd1a" stands for the raw device /dev/rsd1a; a name with a slash is a path already. The text is reused.
const char* raw_device_path(const char* name);

// The sectors of the partition that a disk's descriptor opens, and their size; false, with errno set, for a
// descriptor that opens no disk. A partition that the label does not list has no sectors.
bool partition_extent(int fd, uint64_t* sectors, uint32_t* sector_size);

// All mounted file systems, in a malloc() block.
struct statvfs* mounted_file_systems(int* count);

// The device of the file system mounted on `path`: the path it was mounted from or, where that is no path
// (the kernel mounts the root without one), the node of the root device. The text is reused; null if unknown.
const char* mounted_device(const char* path);

// Options as POSIX's getopt() takes them: "ab:c" for -a, -b with an argument, and -c. An unknown option or
// a missing argument is reported and gives '?'; -- and the first operand end the options.
extern int optind, optopt;
extern char* optarg;
int getopt(int argc, char* const* argv, const char* options);

// Where an option puts what it says: a flag that it sets, or, for one that takes an argument, its text.
struct option_place {
    option_place(bool* flag) : flag(flag) {}
    option_place(const char** text) : text(text) {}
    bool* flag = nullptr;
    const char** text = nullptr;
};

// The options of a program whose options only set flags or take a text: `letters` as getopt() has them, and
// for each letter its place in `places`, in the same order. Any other option, or a missing argument, ends
// the program with its usage line.
void take_options(int argc, char* const* argv, const char* letters,
                  std::initializer_list<option_place> places, const char* arguments);

// Standard output through a buffer, written when it fills and at exit. A failed write is reported once,
// as "program: stdout: error", and makes the exit status 1.
void put(const char* text, size_t length);
void put(const char* text);
void put(char c);
[[gnu::format(printf, 1, 2)]] void put_format(const char* format, ...);
bool flush_output();

// Lines of a file, read through a buffer. next() gives a line without its newline, or null at the end;
// `ended` tells whether the line had one. The text stays valid until the next call. A line that memory
// cannot hold ends the program, unless `may_run_short` is set: next() then gives null with
// `short_of_memory` set.
struct line_reader {
    int fd;
    char* buffer = nullptr;
    size_t capacity = 0, start = 0, end = 0;
    bool at_end = false, failed = false, ended = false;
    bool may_run_short = false, short_of_memory = false;

    explicit line_reader(int from) : fd(from) {}
    line_reader(const line_reader&) = delete;
    ~line_reader() { free(buffer); }
    const char* next(size_t* length);
};

// XSI's escapes (\a \b \c \f \n \r \t \v \\ \0NNN) of `text` into `out`, which has room for as many bytes.
// Returns the length written; `*stopped` says a \c ended the text.
size_t unescape(const char* text, char* out, bool* stopped);

// "program", for messages.
const char* program_name();

// A file named on the command line, "-" being the standard input. Reports a failure and returns -1.
int open_input(const char* name);
void close_input(int fd);

// A mode as chmod takes it: octal, or symbolic such as "u+x,go-w" or "a=r", applied to `old`. The umask
// limits who and operators without a "who". False for a mode that is neither.
bool parse_mode(const char* text, mode_t old, bool directory, mode_t* result);

// A user or group by name from /etc/passwd or /etc/group, or by number. False if there is none.
bool user_id(const char* name, uid_t* id);
bool group_id(const char* name, gid_t* id);

// The character classes of patterns and expressions by name ("alpha", "digit", ...). False if `name` (of
// `length` bytes) names none; otherwise `*member` says whether c is in it.
bool character_class(const char* name, size_t length, int c, bool* member);

// Shell patterns: * ? and bracket expressions with ! or ^, ranges and [:class:]; a backslash quotes.
// A slash or a leading dot is matched like any other character.
bool pattern_matches(const char* pattern, const char* text);

// Asks a question on the standard error and reads the answer; true for one that starts with y or Y.
[[gnu::format(printf, 1, 2)]] bool ask(const char* format, ...);
// The name of a user or group by number, in a buffer the next call reuses; null if it has none.
const char* user_name(uid_t id);
const char* group_name(gid_t id);
