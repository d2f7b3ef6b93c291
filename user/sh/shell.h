// The shell: the command language of POSIX, with job control and line editing at a terminal.
//
// The whole of an input (a script, the text of -c, or an interactive line with its continuations) is checked
// before any of it runs, so a syntax error runs nothing. It then runs one complete command at a time, each
// parsed into a tree just before it runs and freed after, so that a long script needs no more memory than
// its largest command. Words stay as they were written and are expanded when their command runs. A
// function's body stays for good: a call may still be running in it.
#pragma once

#include <new>

#include "runtime.h"

inline constexpr int SIGNALLED = 128; // plus the signal: the status of a command that a signal ended
inline constexpr int SYNTAX_ERROR = 2;
inline constexpr int CANNOT_EXECUTE = 126, NOT_FOUND = 127;
inline constexpr size_t MAX_LINE = 8192; // what one interactive line may hold
// How deep commands, arithmetic and calls may nest in one another. Each level recurses, and the bound keeps
// hostile input from running the stack out: past it the shell gives an error.
inline constexpr int MAX_NESTING = 1000;

// A growing array in malloc() memory. This one is never freed, for the shell's own tables; `array` frees
// its items with its owner.
template <typename T>
struct growable {
    T* items = nullptr;
    size_t count = 0, capacity = 0;

    void push(const T& item)
    {
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 8;
            items = static_cast<T*>(realloc(items, capacity * sizeof(T)));
            if (!items)
                die("sh: out of memory");
        }
        items[count++] = item;
    }
    T* begin() const { return items; }
    T* end() const { return items + count; }
    T& operator[](size_t index) const { return items[index]; }
    T& last() const { return items[count - 1]; }
    void clear() { count = 0; }
    // Hands the items over; the caller frees them.
    T* release() { return std::exchange(items, nullptr); }
};

template <typename T>
struct array : growable<T> {
    array() = default;
    array(const array&) = delete;
    array& operator=(const array&) = delete;
    ~array() { free(this->items); }
};

// Text that grows: always terminated, so `text` reads as a string.
struct string_builder {
    array<char> bytes;
    void put(char c) { bytes.push(c); }
    void put(const char* text, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
            bytes.push(text[i]);
    }
    void put(const char* text) { put(text, strlen(text)); }
    size_t length() const { return bytes.count; }
    const char* text()
    {
        bytes.push('\0');
        --bytes.count;
        return bytes.items;
    }
    // A copy in its own block, which the caller frees.
    char* take();
};

char* copy_string(const char* text, size_t length);
inline char* copy_string(const char* text) { return copy_string(text, strlen(text)); }

// The tree.

enum class redirect_kind : uint8_t {
    input,      // <
    output,     // >, and >| which is the same here since there is no noclobber
    append,     // >>
    read_write, // <>
    dup_input,  // <&
    dup_output, // >&
    here,       // << and <<-
};

struct redirect {
    redirect_kind kind;
    int fd;
    const char* target; // a word; for a here-document its body
    bool expand_body;   // a here-document whose delimiter was not quoted
    redirect* next;
};

enum class node_kind : uint8_t {
    simple,
    pipeline,
    and_list,
    or_list,
    sequence,
    background,
    negation,
    subshell,
    group,
    if_clause,
    while_loop,
    until_loop,
    for_loop,
    case_clause,
    function,
};

struct node;

struct case_item {
    array<const char*> patterns;
    node* body; // may be null
    case_item* next;
};

struct node {
    node_kind kind;
    unsigned line;       // where the command starts, for messages
    redirect* redirects; // on simple and compound commands
    const char* text;    // the source of a pipeline, shown by jobs

    // simple: assignments then words. for_loop: the name and its words (null words means "$@").
    array<const char*> assignments, words;
    const char* name;
    bool words_given;

    // pipeline: the commands. Binary lists: left and right. if: condition, then, else; loops: condition,
    // body. subshell, group, negation, background, function: body.
    array<node*> commands;
    node *left, *right, *otherwise;
    case_item* items;
};

struct program {
    node* body;        // null for an empty input
    const char* error; // the syntax error, when there is one
    unsigned error_line;
    bool incomplete; // the input ended inside a command: an interactive shell reads on
};

// Parses a whole input. `first_line` numbers its lines in messages.
program parse(const char* text, unsigned first_line = 1);
// Parses the complete command that starts at `at` (a list, up to the newline that ends it, and the
// here-documents after that line), and moves `at` and `line` past it. The body is null at the end.
program parse_next(const char*& at, unsigned& line);

// Frees a tree once it has run. Function definitions stay: the function table holds their bodies.
void free_tree(node* tree);
// Frees a tree that never ran, its function definitions too.
void discard_tree(node* tree);

// Expansion.

// The fields of a list of words after every expansion. The strings are malloc()ed; free them with
// free_fields.
void expand_words(const array<const char*>& words, array<char*>& fields);
void free_fields(array<char*>& fields);
// One word, without field splitting or globbing: assignments, redirection targets, case words.
char* expand_word(const char* word);
// A pattern for case: quoted characters match themselves.
char* expand_pattern(const char* word);
// A here-document's body: parameters, command substitution and backslash before $ ` \ and newline.
char* expand_here_document(const char* body);
// An error that ends a script or a subshell; at the prompt it abandons the rest of the line. Status 2.
void expansion_error(const char* name, const char* message);

// Variables and parameters.

const char* variable(const char* name); // null when unset
void set_variable(const char* name, const char* value);
// From "NAME=value"; false if the name is not a name.
bool assign(const char* assignment, bool exported = false);
void export_variable(const char* name);
void unset_variable(const char* name);
bool is_name(const char* text, size_t length);
inline bool is_name(const char* text) { return is_name(text, strlen(text)); }
void print_variables(bool exported_only);
// The environment for a program: the exported variables, and these assignments on top. Leaks: the caller
// is about to exec.
char** make_environment(const array<char*>& assignments);
void import_environment();
// Sets PWD to the working directory, keeping the one from the environment if it still names it.
void import_working_directory();

struct positional_parameters {
    char** values;
    int count;
};
extern positional_parameters parameters;
void set_parameters(char** values, int count); // copies them

// Running.

struct shell_options {
    bool exit_on_error;  // -e
    bool trace;          // -x
    bool unset_is_error; // -u
    bool no_execute;     // -n: commands are read and checked, not run; the interactive shell ignores it
};

struct shell_state {
    bool interactive; // job control and line editing
    bool login;
    int last_status;
    pid_t last_background;
    pid_t pid; // $$: the shell's, also in subshells
    shell_options options;
    const char* name;   // $0
    int function_depth; // return is allowed inside
    int dot_depth;
    int calls; // function calls, eval and dot texts running inside one another
    int loop_depth;
    int breaking; // loops left to leave by break (or continue, with continuing)
    bool continuing;
    bool returning;
    // An expansion failed at the prompt, or ^C gave up a wait of the shell's own: nothing more of the
    // command line runs, and the shell goes back to the prompt with abandoned_status (2 after an expansion,
    // 130 after ^C). A shell that is not interactive, or a subshell, exits after an expansion error instead.
    bool abandoning;
    int abandoned_status;
    bool in_subshell;
    bool in_condition;      // set -e does not apply
    pid_t shell_group;      // the group that owns the terminal between jobs
    unsigned substitutions; // command substitutions run for the current simple command
};
extern shell_state shell;

// Runs a tree and returns its status. `forked` says the shell may exec the last command instead of forking.
int execute(node* tree, bool forked = false);
// Runs a whole text, one complete command at a time; a syntax error runs nothing and is reported with
// `origin`. The text must stay as it is until the call returns.
int run_text(const char* text, const char* origin);
// Runs trap actions for signals that arrived, and the EXIT trap on the way out.
void run_pending_traps();
[[noreturn]] void exit_shell(int status);
// The output of a command substitution, trailing newlines removed.
char* command_output(const char* text);
// All that a descriptor gives, to its end. NUL bytes are dropped: in the string they would cut the rest off.
char* read_text(int fd);

// Built-in commands: null if there is no such built-in.
using builtin_function = int (*)(int argc, char** argv);
builtin_function find_builtin(const char* name);
// The special built-ins (POSIX): their assignments stay, and their errors end a script.
bool is_special_builtin(const char* name);

struct function_definition {
    const char* name;
    node* body;
};
node* find_function(const char* name);
void define_function(const char* name, node* body);
bool remove_function(const char* name);

// A program's path by the PATH search, into `path`; false if there is none.
bool find_program(const char* name, char* path, size_t size);

// Signals and traps.
void set_trap(int signo, const char* action); // null action restores the default
bool traps_set();                             // an action on EXIT or on a signal
void print_traps();
// In a new process of the shell's: traps and the job signals as a child has them. A command substitution of
// the interactive shell is not `stoppable`: it runs in the shell's own group while the shell waits for its
// output, so once stopped nothing would ever continue it. It keeps ignoring the stop keys. A child of
// fork_shell() gets then what it was sent since the fork.
void reset_traps_in_child(bool stoppable = true);
// fork() for a process that runs a part of the tree and then calls reset_traps_in_child(): a job signal sent
// to it in between (^C once its group has the terminal) is not lost while the child still ignores it as the
// interactive shell does.
pid_t fork_shell();
// The interactive shell ignores ^C, the quit key and job-control stops; a program it runs takes them.
void give_job_signals_to_programs(bool given);

// The interactive shell ignores SIGINT, so that ^C ends its jobs and never the shell. Where the shell itself
// waits for what may never come (a fifo that no one opens at the other end, a line from the terminal, a job),
// it lets ^C in, from let_interrupts_in() to keep_interrupts_out(): ^C then interrupts the call that waits
// (it fails EINTR), and the command line is abandoned with status 130. let_interrupts_in() returns whether
// it did.
bool let_interrupts_in();
// Whether ^C came since let_interrupts_in(): a caller that waits again gives up instead.
bool interrupt_came();
// Whether SIGINT came with a trap action: that is its way out of a wait too.
bool interrupt_trapped();
// True if ^C came, and then the command line is abandoned.
bool keep_interrupts_out(bool let_in);

// Jobs.
void jobs_init();
void hand_terminal_to(pid_t group);
// Waits for a foreground job made of these processes; a stopped job is kept in the table.
int wait_for_job(pid_t group, const pid_t* pids, size_t count, const char* text);
// The interactive shell ignores SIGINT, so ^C reaches only the foreground job. A command of it that died of
// ^C (this is its wait status) takes the rest of the command line with it, as if the shell had been
// interrupted too: a list, a loop, a function stop, and $? is 130. A trap on SIGINT keeps its own way: an
// action runs in its place, and '' lets the line go on. True if ^C ended the command.
bool give_up_if_interrupted(int wait_status);
// Records a background job and prints "[N] pid" when interactive.
void add_background_job(pid_t group, const pid_t* pids, size_t count, const char* text);
// Prints the notices of jobs that finished or stopped; called before a prompt.
void report_jobs();
int builtin_jobs(int argc, char** argv);
int builtin_fg(int argc, char** argv);
int builtin_bg(int argc, char** argv);
int builtin_wait(int argc, char** argv);
// A job's process group from "%N", "%%", "%+", "%-" or a pid; 0 if there is none.
pid_t job_group(const char* spec);

// The line editor: reads one line at a terminal, with history. False at the end of the input. ^C gives up
// what was typed and starts afresh after `fresh_prompt`, and sets `interrupted`.
bool edit_line(const char* prompt, const char* fresh_prompt, string_builder& line, bool& interrupted);
