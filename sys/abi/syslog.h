// Priorities of log messages, and the buffer that keeps them.
#pragma once

#include "abi/types.h"

inline constexpr int LOG_EMERG = 0;
inline constexpr int LOG_ALERT = 1;
inline constexpr int LOG_CRIT = 2;
inline constexpr int LOG_ERR = 3;
inline constexpr int LOG_WARNING = 4;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_DEBUG = 7;

inline constexpr int32_t MSGBUF_MAGIC = 0x63061;

// The kernel message buffer: this header, then a ring of text. It is empty when the indices are equal.
struct msgbuf {
    int32_t magic;
    int32_t write_index;
    int32_t read_index; // the oldest character that the log device has not delivered
    int32_t text_size;
    char text[];
};
static_assert(sizeof(msgbuf) == 16);
