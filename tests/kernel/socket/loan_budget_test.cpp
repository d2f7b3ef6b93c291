// The kernel addresses that socket sends borrow pages into.
#include "arch/mips/param.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "kernel_test.h"

KERNEL_TEST(a_spent_loan_budget_sends_callers_to_copy_at_once)
{
    constexpr vsize_t CHUNK = 64 * 1024;
    constexpr int MOST = 1024; // more than any budget the kernel's address space allows
    static vaddr_t taken[MOST];
    int count = 0;
    while (count < MOST && (taken[count] = sokvaalloc(0, CHUNK, nullptr)) != 0)
        count++;
    CHECK(count > 0 && count < MOST);

    // Spent, the budget answers without waiting for a send to give some back.
    const int before = getticks();
    CHECK_EQ(sokvaalloc(0, CHUNK, nullptr), 0);
    CHECK_EQ(getticks(), before);

    sokvafree(taken[--count], CHUNK);
    taken[count] = sokvaalloc(0, CHUNK, nullptr);
    CHECK(taken[count] != 0);
    for (int i = 0; i <= count; i++)
        sokvafree(taken[i], CHUNK);
}
