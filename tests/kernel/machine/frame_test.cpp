// A thread's user registers where its frame lacks the saved ones.
#include "abi/ucontext.h"
#include "arch/mips/frame.h"
#include "arch/mips/process.h"
#include "kern/proc/proc.h"
#include "kernel_test.h"
#include "test_thread.h"

// A frame marked partial whose thread's stack leads back to no system call, as a thread's could that stopped
// where the prologue reader loses its way: the registers cannot be had, which is an error for whoever asks,
// and the frame stays partial, so that nothing takes its stale saved registers for the program's.
KERNEL_TEST(registers_that_cannot_be_found_are_an_error)
{
    volatile bool done = false;
    test_thread sleeper([&] {
        while (!done)
            kpause("sleeper", false, 1, nullptr);
    });
    settle();
    lwp* l = sleeper.thread;
    l->md.frame_partial = 1;

    reg regs{};
    const int read = process_read_regs(l, &regs);
    const int stepped = process_sstep(l, 1);
    mcontext_t context{};
    uint32_t flags = 0;
    cpu_getmcontext(l, &context, &flags);
    const bool still_partial = l->md.frame_partial != 0;
    l->md.frame_partial = 0;
    done = true;

    CHECK_EQ(read, EIO);
    CHECK_EQ(stepped, EIO);
    CHECK_EQ(l->md.step_address, 0);
    CHECK_EQ(flags & UC_CPU, 0);
    CHECK(flags & UC_TLSBASE);
    CHECK(still_partial);
}

// The current thread, in the midst of the system call that runs the test, finds its saved registers on its
// own stack; what it finds is what the way out reloads, so a wrong value would be the calling program's
// undoing.
KERNEL_TEST(the_current_call_completes_its_frame)
{
    lwp* l = curlwp;
    CHECK(l->md.frame_partial != 0);
    reg regs{};
    CHECK_EQ(process_read_regs(l, &regs), 0);
    CHECK_EQ(l->md.frame_partial, 0);
}
