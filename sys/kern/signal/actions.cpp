// What signals do by default, and the tables of what a process wants done instead.

#include "kern/alloc/pool.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/security/kauth.h"
#include "kern/signal/internal.h"
#include "kern/sync/kernel_lock.h"
#include "lib/string.h"

// What a signal does under SIG_DFL, plus rules that hold whatever its action is. Signals not named
// here, such as SIGTERM and SIGINT, reach the default case and kill without a core. 0 is no signal
// and must not get that far.
static constexpr uint16_t default_properties(int signo)
{
    constexpr unsigned CORE = SIGPROP_KILL | SIGPROP_CORE;
    switch (signo) {
    case 0:
        return 0;
    case SIGQUIT:
    case SIGABRT:
        return CORE;
    case SIGILL:
    case SIGTRAP:
        // SIGPROP_NORESET makes install_action() drop SA_RESETHAND, so a handler for one of these
        // stays installed after it has run.
        return CORE | SIGPROP_NORESET | SIGPROP_TOLWP;
    case SIGEMT:
    case SIGFPE:
    case SIGBUS:
    case SIGSEGV:
    case SIGSYS:
        return CORE | SIGPROP_TOLWP;
    case SIGKILL:
        return SIGPROP_KILL | SIGPROP_CANTMASK | SIGPROP_TOALL;
    case SIGSTOP:
        return SIGPROP_STOP | SIGPROP_CANTMASK | SIGPROP_TOALL;
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return SIGPROP_STOP | SIGPROP_TTYSTOP | SIGPROP_TOALL;
    case SIGCONT:
        return SIGPROP_IGNORE | SIGPROP_CONT | SIGPROP_TOALL;
    case SIGURG:
    case SIGCHLD:
    case SIGIO:
    case SIGWINCH:
    case SIGINFO:
        return SIGPROP_IGNORE;
    case SIGPWR:
        return SIGPROP_IGNORE | SIGPROP_NORESET;
    default:
        return SIGPROP_KILL;
    }
}

constinit const std::array<uint16_t, NSIG> sigprop = [] {
    std::array<uint16_t, NSIG> table{};
    for (int signo = 0; signo < NSIG; signo++)
        table[signo] = default_properties(signo);
    return table;
}();

static constinit object_cache<sigacts> sigacts_cache{};

static kauth_result signal_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_PROCESS_SIGNAL)
        return KAUTH_RESULT_DEFER;
    // arg0 is the target and arg1 the signal. Matching user ids are enough for any signal; SIGCONT
    // may also go to another user's process, as long as it is in the sender's session.
    const proc* p = rq.arg0.as<proc*>();
    return kauth_allow_if(kauth_cred_uidmatch(rq.cred, p->cred) ||
                          (rq.arg1 == SIGCONT && p->pgrp->session == curproc()->pgrp->session));
}

void signal_init()
{
    sigacts_cache.init("sigacts");
    sigqueue_init();
    sigstop_init();
    kauth_listen_scope(KAUTH_SCOPE_PROCESS, signal_listener_cb);
}

// Tables.

static void start_counting(sigacts* actions)
{
    actions->refcnt = 1;
    mutex_init(&actions->lock, MUTEX_DEFAULT, IPL_SCHED);
}

// With `share` the result is p's own table with one more reference, so later changes are seen by
// both holders. Otherwise it is a new table with one reference, which the caller has to store.
sigacts* sigactsinit(proc* p, bool share)
{
    if (share) {
        p->sigacts->refcnt++;
        return p->sigacts;
    }
    sigacts* copy = sigacts_cache.get();
    {
        spin_guard held(p->sigacts->lock); // against a sigaction() of another of p's threads
        // Only the slots are copied: the count and the lock belong to one table each and are set
        // up fresh below.
        memcpy(copy->slots, p->sigacts->slots, sizeof(copy->slots));
    }
    start_counting(copy);
    return copy;
}

void sigactsunshare(proc* p)
{
    // The copy is made while p still holds its reference to the old table. exchange() then puts
    // the copy in place, and only after that is the old reference dropped.
    if (p->sigacts->refcnt > 1)
        sigactsfree(std::exchange(p->sigacts, sigactsinit(p, false)));
}

void sigactsfree(sigacts* actions)
{
    if (--actions->refcnt == 0)
        sigacts_cache.put(actions);
}

// Slots.

static bool is_ignored(int signo, vaddr_t handler)
{
    // SIGCHLD under SIG_DFL counts as ignored, SIGTERM under SIG_DFL does not.
    return handler == SIG_IGN || (handler == SIG_DFL && (sigprop[signo] & SIGPROP_IGNORE));
}

// Senders look only at the process's two sets. SIGCONT must continue a process even if it is ignored.
static void note_handler(proc* p, int signo, vaddr_t handler)
{
    // A signal is in at most one of the two sets. SIGTERM at SIG_DFL is in neither, and so is
    // SIGCONT at SIG_IGN.
    p->sigctx.caught.remove(signo);
    p->sigctx.ignored.remove(signo);
    if (is_ignored(signo, handler) && signo != SIGCONT)
        p->sigctx.ignored.add(signo);
    else if (handler != SIG_DFL && handler != SIG_IGN)
        p->sigctx.caught.add(signo);
}

void sigaction_reset(proc* p, int signo)
{
    p->sigacts->slots[signo].action.sa_handler = SIG_DFL;
    note_handler(p, signo, SIG_DFL);
}

void siginit(proc* p)
{
    start_counting(p->sigacts);
    for (int signo = 1; signo < NSIG; signo++) {
        sigaction_reset(p, signo);
        p->sigacts->slots[signo].action.sa_flags = SA_RESTART;
    }
    p->lwps.first()->sigstack = lwp_ss_init;
}

void execsigs(proc* p)
{
    // The table may be shared with another process, whose handlers must survive this exec, so p
    // gets its own before anything is reset.
    sigactsunshare(p);
    lwp* l = curlwp;

    mutex_guard held(p->lock);
    // The table stays where it is, so the walk need not look for it again after each store. The mask and
    // flags, which a reset leaves alone, are stored in the shadow of the handler's load.
    sigaction_slot* const slots = p->sigacts->slots;
    for (sigaction_slot* slot = slots + 1; slot != slots + NSIG; slot++) {
        struct sigaction& action = slot->action;
        const auto handler = action.sa_handler;
        action.sa_mask = {};
        action.sa_flags = SA_RESTART;
        // A caught signal goes back to SIG_DFL, since its handler's address means nothing in the
        // new program. An ignored one stays ignored, so SIGHUP at SIG_IGN survives the exec.
        // SIGCHLD is the exception, in step with PF_CLDSIGIGN being cleared below.
        if (unlikely(handler != SIG_DFL) && (handler != SIG_IGN || slot == slots + SIGCHLD))
            sigaction_reset(p, int(slot - slots));
    }
    p->sigctx.caught = {};
    p->sigctx.sigcode = 0;
    p->flags &= ~(PF_NOCLDWAIT | PF_CLDSIGIGN);
    p->state_flags &= ~PSF_NOCLDSTOP;
    l->sigstack = lwp_ss_init;
    l->context_link = 0;
}

// The old signal frames are written by a module, which is looked for once in each process.
static bool old_frames_available(proc* p)
{
    static bool ever_seen;

    // The process is marked even if the module was not found, so it does not search again.
    // ever_seen is shared by all processes, so another one's search can still turn the answer true
    // for this one.
    if (!(p->tree_flags & PTF_SIGCOMPAT)) {
        kernconfig_guard configuration;
        module_autoload("compat_16", MODULE_CLASS_ANY);
        ever_seen |= sendsig_sigcontext_16_hook.is_set();
        mutex_guard held(proc_lock);
        p->tree_flags |= PTF_SIGCOMPAT;
    }
    return ever_seen;
}

static bool is_valid_trampoline(proc* p, vaddr_t trampoline, int version)
{
    switch (version) {
    case SIGTRAMP_KERNEL:
        return trampoline == 0 && (old_frames_available(p) || p->sigctx.sigcode != 0);
    case SIGTRAMP_SIGCONTEXT:
        return trampoline != 0 && old_frames_available(p);
    case SIGTRAMP_SIGINFO:
        return trampoline != 0;
    default:
        return false;
    }
}

static void note_child_policy(proc* p, const struct sigaction& action)
{
    // Cleared first, because the flags mirror only the latest action for SIGCHLD.
    p->state_flags &= ~PSF_NOCLDSTOP;
    p->flags &= ~(PF_NOCLDWAIT | PF_CLDSIGIGN);
    if (action.sa_flags & SA_NOCLDSTOP)
        p->state_flags |= PSF_NOCLDSTOP;
    // Children that nobody waits for go to init, so init has to wait.
    if (p == initproc)
        return;
    if (action.sa_flags & SA_NOCLDWAIT)
        p->flags |= PF_NOCLDWAIT;
    if (action.sa_handler == SIG_IGN)
        p->flags |= PF_CLDSIGIGN;
}

static void install_action(proc* p, int signo, sigaction_slot slot, ksiginfo_queue* discarded)
{
    struct sigaction& action = slot.action;
    // A signal is blocked while its own handler runs, unless SA_NODEFER is given, which also takes
    // it out of a mask that names it. The adjusted mask is what is stored and later reported as
    // the old action.
    if (action.sa_flags & SA_NODEFER)
        action.sa_mask.remove(signo);
    else
        action.sa_mask.add(signo);
    action.sa_mask -= sigcantmask;
    if (sigprop[signo] & SIGPROP_NORESET)
        action.sa_flags &= ~SA_RESETHAND;
    {
        spin_guard held(p->sigacts->lock);
        p->sigacts->slots[signo] = slot;
    }

    if (signo == SIGCHLD)
        note_child_policy(p, action);
    note_handler(p, signo, action.sa_handler);
    if (is_ignored(signo, action.sa_handler)) {
        // What is already pending is thrown away once the signal is ignored. That includes
        // SIGCONT, though note_handler() keeps it out of the ignored set.
        const sigset_t only = sigset_t::of(signo);
        sigclearall(p, &only, discarded);
    }
}

int sigaction1(lwp* l, int signo, const struct sigaction* action, struct sigaction* old_action,
               vaddr_t trampoline, int version)
{
    proc* p = l->process;
    if (signo <= 0 || signo >= NSIG)
        return EINVAL;
    if (action) {
        const bool has_handler = action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN;
        // Checked before p's lock is taken, since the trampoline check may load a module. Signals
        // that cannot be masked are refused only when an action is given: that of SIGKILL can be
        // read but not set.
        if ((action->sa_flags & ~SA_ALLBITS) || (sigprop[signo] & SIGPROP_CANTMASK) ||
            (has_handler && !is_valid_trampoline(p, trampoline, version)))
            return EINVAL;
    }

    ksiginfo_queue discarded;
    {
        mutex_guard held(p->lock);
        const struct sigaction previous = p->sigacts->slots[signo].action;
        if (action) {
            install_action(p, signo, {*action, trampoline, version}, &discarded);
            signotify_if_pending(l);
        }
        if (old_action)
            *old_action = previous;
    }
    // The records are freed only here, after p's lock has been dropped.
    ksiginfo_queue_drain(&discarded);
    return 0;
}
