// whoami: the effective user's name, or its number when it has none.
#include "runtime.h"

int main()
{
    const uid_t user = geteuid();
    if (const char* name = user_name(user))
        put_format("%s\n", name);
    else
        put_format("%u\n", user);
    return flush_output() ? 0 : 1;
}
