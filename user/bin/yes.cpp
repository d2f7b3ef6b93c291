// yes [string]: the string, "y" by default, on line after line until the reader goes away.
#include "runtime.h"

int main(int argc, char** argv)
{
    const char* text = argc > 1 ? argv[1] : "y";
    for (;;) {
        put(text);
        put('\n');
        if (!flush_output())
            return 1;
    }
}
