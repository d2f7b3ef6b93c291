// The way into a reboot.
#include "abi/reboot.h"

#include "arch/mips/copy.h"
#include "arch/mips/cpu.h"
#include "kern/device/root.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "lib/atomic.h"
#include "syscalls/reboot.h"

// Lets a single thread carry out the reboot, whether it starts in the system call or in the
// kernel.
static constexpr size_t BOOT_STRING_SIZE = 128;

bool shutting_down;
static lwp* volatile rebooter;

void kern_reboot(int howto, char* boot_string)
{
    // The first thread may come by again: its reboot can panic.
    lwp* const first = atomic_cas(&rebooter, nullptr, curlwp);
    // Null means this thread came first; others sleep here for good, since rebooter is never
    // cleared.
    while (first && first != curlwp)
        kpause("reboot", false, 0, nullptr);

    shutting_down = true;
    cpu_reboot(howto, boot_string);
}

int sys_reboot(lwp* l, const sys_reboot_args& args, syscall_result&)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_REBOOT));

    char text[BOOT_STRING_SIZE];
    // A string that can't be read, or doesn't fit 128 bytes with its terminator, is dropped and
    // the reboot proceeds without it.
    const bool has_text =
        (args.howto & RB_STRING) && copyinstr(args.boot_string, text, sizeof(text), nullptr) == 0;
    kern_reboot(args.howto, has_text ? text : nullptr);
}
