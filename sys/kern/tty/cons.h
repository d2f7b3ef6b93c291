// The console: polled character I/O for printf, the boot prompts and the debugger.
//
// These routines take no lock and work at any priority level.
#pragma once

#include "lib/base.h"

struct tty;

// How good a console a device is.
inline constexpr int CN_DEAD = 0;
inline constexpr int CN_NULL = 1;
inline constexpr int CN_NORMAL = 2;
inline constexpr int CN_INTERNAL = 3;
inline constexpr int CN_REMOTE = 4; // a serial line; /dev/console is never redirected away from it

struct consdev {
    void (*probe)(consdev* cn) = nullptr;
    void (*init)(consdev* cn) = nullptr;
    int (*getc)(dev_t dev); // waits, or returns a negative value while there is nothing
    void (*putc)(dev_t dev, int c);
    void (*pollc)(dev_t dev, int on);
    void (*bell)(dev_t dev, unsigned pitch, unsigned period, unsigned volume) = nullptr;
    void (*halt)(dev_t dev) = nullptr;
    void (*flush)(dev_t dev) = nullptr;
    dev_t dev; // the character device behind /dev/console, or DEV_NONE
    int priority;
};

extern consdev* cn_tab;

// The terminal that has claimed the console's output, or null. Changed under constty_lock and read inside a
// passive-serialisation section.
extern tty* volatile constty;

void cn_set_tab(consdev* cn);
void consinit();

void cnputc(int c);
int cngetc();
void cnpollc(int on);              // nests
int cngetsn(char* line, int size); // with echo and editing; returns the length
void cnbell(unsigned pitch, unsigned period, unsigned volume);
void cnflush();
void cnhalt();
void nullcnpollc(dev_t dev, int on);
