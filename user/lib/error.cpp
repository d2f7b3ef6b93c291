/*
 * Turns an error number into words or into its symbolic name; both switches are expanded from
 * ERROR_NUMBERS, so an entry added to that list reaches both.
 */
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

const char* error_name(int error)
{
    switch (error) {
// The # operator spells the entry's name as a string before it can expand to its number.
#define ERROR_NAME(name, value, words)                                                                       \
    case name:                                                                                               \
        return #name;
        ERROR_NUMBERS(ERROR_NAME)
    default:
        return "EUNKNOWN";
    }
}
