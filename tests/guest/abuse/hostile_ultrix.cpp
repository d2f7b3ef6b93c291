// hostile_ultrix SEED CALLS: random calls through the Ultrix emulation, once a system test has rewritten this
// program as ECOFF. `hostile` runs it as an unprivileged batch of its own. Of the run-time it can use only
// what rests on the calls that both systems number alike: exit, read, write, close and kill.
#include "abi/compat_process.h"
#include "abi/ultrix.h"
#include "abuse/known_requests.h"
#include "check.h"

enum ultrix_call {
    U_EXIT = 1,
    U_FORK = 2,
    U_GETPID = 20,
    U_IOCTL = 54,
    U_EXECVE = 59,
    U_VFORK = 66,
    U_SIGVEC = 108
};

// The calls that would only make the process go away, or copy it, are rarer than the rest.
static constexpr unsigned RARE_CALLS[] = {U_EXIT, U_FORK, U_EXECVE, U_VFORK};
static constexpr int HIGHEST_CALL = 520; // some past the table's end

extern "C" {
unsigned call_number;
void ultrix_start();
int ultrix_trap(...);
}

static constinit test_random dice(0);

static int ultrix(ultrix_call number, auto... arguments)
{
    call_number = number;
    return ultrix_trap(arguments...);
}
static char scratch[8192];

static uintptr_t argument()
{
    switch (dice.below(10)) {
    case 0:
        return 0;
    case 1:
        return uintptr_t(-1);
    case 2:
        return 0x7fffffff - dice.below(64);
    case 3:
        return 0x80000000 + dice.below(0x100000) * 4;
    case 4:
    case 5:
        return reinterpret_cast<uintptr_t>(scratch + dice.below(sizeof(scratch)));
    case 6:
        return dice.next();
    default:
        return dice.below(64);
    }
}

int main(int, char** argv)
{
    asm("" ::"r"(ultrix_start)); // keeps it in the program
    dice = test_random(number_argument(argv[1]));
    const unsigned calls = number_argument(argv[2]);

    // An unknown number raises SIGSYS: the batch is to go on, as long as its calls let it.
    const sigaction13 ignore = {SIG_IGN, 0, ULTRIX_SV_OLDSIG};
    ultrix(U_SIGVEC, SIGSYS, &ignore, nullptr);
    const int me = ultrix(U_GETPID);

    for (unsigned i = 0; i < calls; i++) {
        call_number = dice.below(HIGHEST_CALL);
        for (unsigned rare : RARE_CALLS)
            if (call_number == rare && dice.below(20))
                call_number = U_GETPID;
        uintptr_t a[6] = {argument(), argument(), argument(), argument(), argument(), argument()};
        if (dice.below(8) == 0) { // a request some driver knows, on a descriptor the batch left open
            call_number = U_IOCTL;
            a[0] = dice.below(16);
            a[1] = KNOWN_REQUESTS[dice.below(countof(KNOWN_REQUESTS))];
        }
        ultrix_trap(a[0], a[1], a[2], a[3], a[4], a[5]);
        if ((call_number == U_FORK || call_number == U_VFORK) && ultrix(U_GETPID) != me)
            exit(0); // a copy would only repeat the same calls
    }
    return 0;
}
