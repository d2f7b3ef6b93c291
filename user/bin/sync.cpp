/*
 * Calls sync() and returns 0, as that call reports no failure.
 */
#include "runtime.h"

int main()
{
    sync();
    return 0;
}
