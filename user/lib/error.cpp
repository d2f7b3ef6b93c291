#include "runtime.h"

const char* strerror(int error)
{
    switch (error) {
#define ERROR_WORDS(name, value, words)                                                                      \
    case name:                                                                                               \
        return words;
        ERROR_NUMBERS(ERROR_WORDS)
    default:
        return error == 0 ? "No error" : "Unknown error";
    }
}
