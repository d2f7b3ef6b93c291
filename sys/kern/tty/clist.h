// Character lists: the ring buffers of the terminal layer.
//
// Characters travel as ints: the byte, and TTY_QUOTE if it is to be taken literally. Operations that change
// a list block interrupts themselves, so a driver's handler may share one with thread code.
#pragma once

#include "lib/base.h"

inline constexpr int TTY_CHARMASK = 0xff;
inline constexpr int TTY_QUOTE = 0x100;
inline constexpr int CLIST_END = -1;

struct clist {
    uint8_t* first; // the next to remove; null when the list is empty
    uint8_t* last;  // where the next will be stored; likewise
    uint8_t* start;
    uint8_t* end;
    uint8_t* quote; // a bit for each position, or null
    int count;
    int size;
};

void clalloc(clist* list, int size, bool quoted);
void clfree(clist* list);

int getc(clist* list);                              // or CLIST_END
int unputc(clist* list);                            // takes back the newest
int q_to_b(clist* list, void* buffer, int n);       // returns how many were moved
int putc(int c, clist* list);                       // 0, or -1 when full
int b_to_q(const void* buffer, int n, clist* list); // returns how many did NOT fit
void ndflush(clist* list, int n);
void catq(clist* from, clist* to);

// How many characters lie in one piece at `first`, up to one that has a bit of `stop` set.
int ndqb(const clist* list, int stop);

// To walk a list that does not change meanwhile. Both return null at the end.
const uint8_t* firstc(const clist* list, int* c);
const uint8_t* nextc(const clist* list, const uint8_t* position, int* c);

// Empties the list and returns its contents as another, which shares its buffer: a character may be put into
// the list for each that has been taken from the other.
clist clist_set_aside(clist* list);
