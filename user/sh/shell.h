// A small shell: quoting, $? $! and $$, pipes, the redirections < > >> and >&, and ; & && ||.
#pragma once

#include "runtime.h"

inline constexpr size_t MAX_LINE = 1024;
inline constexpr size_t MAX_WORDS = 64;
inline constexpr size_t MAX_REDIRECTIONS = 4;
inline constexpr size_t MAX_COMMANDS = 8;

inline constexpr int SIGNALLED = 128; // plus the signal: the status of a command that a signal ended

struct redirection {
    int fd;
    int open_flags;
    bool duplicates; // the target is a descriptor's number
    const char* target;
};

struct command {
    const char* words[MAX_WORDS + 1];
    size_t word_count;
    redirection redirections[MAX_REDIRECTIONS];
    size_t redirection_count;
};

// What follows a pipeline.
enum class connector { sequence, background, and_then, or_else };

struct pipeline {
    command commands[MAX_COMMANDS];
    size_t command_count;
    connector next;
    char text[2 * MAX_LINE]; // holds the words
};

struct shell_state {
    bool interactive;
    int last_status;
    pid_t last_background;
};
extern shell_state shell;

// Reads one pipeline, which may be empty, and moves `*line` past it. False after reporting a syntax error.
bool parse_pipeline(const char** line, pipeline* parsed);

// Returns the exit status.
int run_pipeline(const pipeline& job);

// An interactive shell ignores the terminal's signals; its children must not.
void set_terminal_signals(uintptr_t disposition);
