// seq [first [increment]] last
#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4)
        usage("[first [increment]] last");
    long long first = 1, increment = 1;
    const long long last = number_argument(argv[argc - 1]);
    if (argc >= 3)
        first = number_argument(argv[1]);
    if (argc == 4)
        increment = number_argument(argv[2]);
    if (increment == 0)
        usage("[first [increment]] last");
    // A step past the end of a long long ends the count: wrapped, it would start again from the other end.
    for (long long value = first; increment > 0 ? value <= last : value >= last;) {
        put_format("%lld\n", value);
        if (__builtin_add_overflow(value, increment, &value))
            break;
    }
    return flush_output() ? 0 : 1;
}
