// The kernel message buffer, and the log device through which the system logger drains it.
#pragma once

#include "abi/syslog.h"
#include "lib/base.h"

extern msgbuf* msgbufp;
extern int msgbufenabled;
extern int log_open; // the log device has a reader

// Adopts the buffer with its text if the previous run left it intact.
void initmsgbuf(void* buffer, size_t size);
void loginit();

// Whether the buffer may be used. One found damaged is given up for good.
bool msgbuf_usable();

void logputchar(int c);
// The same for each of a run of characters, under one hold of the lock.
void logputs(const char* text, size_t length);
void logwakeup();
