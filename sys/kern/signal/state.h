// The signal records that processes and LWPs embed. The operations are in signal.h.
#pragma once

#include "abi/signal.h"
#include "lib/base.h"
#include "lib/list.h"

inline constexpr unsigned KSI_TRAP = 0x1;  // raised by a fault of the LWP
inline constexpr unsigned KSI_EMPTY = 0x2; // nothing but the number

// A signal on its way. Senders fill one on their stack; it is copied if it has to be queued.
struct ksiginfo {
    unsigned flags = 0;
    list_link<ksiginfo> link{};
    signal_info info{};
    lwpid_t lid = 0; // the LWP it is for; 0 for any

    static ksiginfo with_code(int signo, int code)
    {
        ksiginfo ksi;
        ksi.info.si_signo = signo;
        ksi.info.si_code = code;
        return ksi;
    }

    static ksiginfo empty(int signo)
    {
        ksiginfo ksi = with_code(signo, SI_NOINFO);
        ksi.flags = KSI_EMPTY;
        return ksi;
    }

    static ksiginfo trap(int signo, int code)
    {
        ksiginfo ksi = with_code(signo, code);
        ksi.flags = KSI_TRAP;
        return ksi;
    }

    // The code as old signal frames and trace records give it.
    int trap_code() const { return flags & KSI_TRAP ? info.fault.trap : 0; }
};

using ksiginfo_queue = list<ksiginfo, &ksiginfo::link>;

// Pending signals of a process or an LWP. A signal may be in the set without a record.
struct sigpend {
    ksiginfo_queue queue; // oldest first
    sigset_t set;
};

// Signal state that a process's LWPs share.
struct sigctx {
    signal_info info; // of the last signal shown to a debugger or written to a core file
    lwpid_t lid;      // the LWP that signal concerns
    bool faked;       // `info` came from a trap, an event or the debugger, not from a queue
    vaddr_t sigcode;  // where the kernel's trampoline is mapped, or 0
    sigset_t ignored;
    sigset_t caught;
    sigset_t sigpass; // what the debugger lets through without a stop
};
