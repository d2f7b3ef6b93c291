// Pending signals: a set, and a queue of the records that go with them.

#include "kern/alloc/pool.h"
#include "kern/module/hook.h"
#include "kern/security/kauth.h"
#include "kern/signal/internal.h"

static constexpr unsigned SIGQUEUE_MAX = 32; // records on one queue

static constinit object_cache<ksiginfo> ksiginfo_cache{};

// A signal still pending at exec is the new program's, as one sent a moment later would be: a sender was told
// it was delivered. Only those the new program ignores, now that its handlers are gone, are dropped.
static void ksiginfo_exechook(proc* p, void*)
{
    ksiginfo_queue discarded;
    {
        mutex_guard held(p->lock);
        const sigset_t ignored = p->sigctx.ignored;
        sigclearall(p, &ignored, &discarded);
    }
    ksiginfo_queue_drain(&discarded);
}

void sigqueue_init()
{
    ksiginfo_cache.init("ksiginfo", IPL_VM);
    exechook_establish(ksiginfo_exechook, nullptr);
}

ksiginfo ksiginfo_from(const lwp* sender, int signo, int code)
{
    ksiginfo ksi = ksiginfo::with_code(signo, code);
    ksi.info.sender.pid = sender->process->pid;
    ksi.info.sender.uid = kauth_cred_geteuid(sender->cred);
    return ksi;
}

void ksiginfo_queue_drain0(ksiginfo_queue* queue)
{
    while (ksiginfo* ksi = queue->pop_front())
        ksiginfo_cache.put(ksi);
}

static ksiginfo* first_record(const sigpend* pending, int signo)
{
    return pending->queue.find([&](const ksiginfo* ksi) { return ksi->info.si_signo == signo; });
}

int sigput(sigpend* pending, const ksiginfo* ksi)
{
    const int signo = ksi->info.si_signo;
    pending->set.add(signo);
    if (ksi->flags & KSI_EMPTY)
        return 0;

    // Only real-time signals are counted.
    ksiginfo* record = signo < SIGRTMIN ? first_record(pending, signo) : nullptr;
    if (!record) {
        if (pending->queue.count() >= SIGQUEUE_MAX)
            return EAGAIN;
        // Without memory the signal still arrives, only without its information.
        record = ksiginfo_cache.get(PR_NOWAIT);
        if (!record)
            return 0;
        pending->queue.push_back(record);
    }
    record->flags = ksi->flags;
    record->info = ksi->info;
    record->lid = ksi->lid;
    return 0;
}

int sigget(sigpend* pending, ksiginfo* out, int signo, const sigset_t* mask)
{
    if (signo == 0)
        signo = (mask ? pending->set & *mask : pending->set).lowest();
    if (signo == 0)
        return 0;

    ksiginfo* record = pending ? first_record(pending, signo) : nullptr;
    if (out)
        *out = record ? *record : ksiginfo::empty(signo);
    if (record) {
        pending->queue.remove(record);
        ksiginfo_cache.put(record);
    }
    if (pending && !first_record(pending, signo))
        pending->set.remove(signo);
    return signo;
}

void sigclear(sigpend* pending, const sigset_t* mask, ksiginfo_queue* removed)
{
    if (!mask) {
        pending->set = {};
        removed->append(pending->queue);
        return;
    }
    pending->set -= *mask;
    for (ksiginfo* ksi : pending->queue.removable()) {
        if (mask->has(ksi->info.si_signo)) {
            pending->queue.remove(ksi);
            removed->push_back(ksi);
        }
    }
}

void sigclearall(proc* p, const sigset_t* mask, ksiginfo_queue* removed)
{
    sigclear(&p->pending, mask, removed);
    for (lwp* l : p->lwps)
        sigclear(&l->pending, mask, removed);
}

int sigispending(lwp* l, int signo)
{
    const proc* p = l->process;
    const sigset_t deliverable = (l->pending.set | p->pending.set) - l->sigmask - p->sigctx.ignored;
    if (signo == 0)
        return deliverable.lowest();
    return deliverable.has(signo) ? signo : 0;
}

bool sigismasked(lwp* l, int signo) { return l->process->sigctx.ignored.has(signo) || l->sigmask.has(signo); }

void signotify(lwp* l)
{
    l->flags |= LWF_PENDING_SIGNALS;
    lwp_need_userret(l);
}

void signotify_if_pending(lwp* l)
{
    if (sigispending(l, 0) == 0)
        return;
    lwp_guard held(l);
    signotify(l);
}
