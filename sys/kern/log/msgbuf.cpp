#include "kern/log/msgbuf.h"

#include "abi/filio.h"
#include "abi/tty.h"
#include "kern/device/devsw.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/init/init.h"
#include "kern/proc/proc.h"
#include "kern/sched/softint.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

msgbuf* msgbufp;
int msgbufenabled;
int log_open;

// Guards the buffer's indices and all below. Text is copied out without it, and may be overwritten meanwhile.
// It is a spin mutex from the start, because printing begins before loginit(). Its level is that of the
// highest interrupt that prints (the clock's warns of the power supply, memory errors are reported from
// theirs): a message written between a reader's test and its store of read_index could otherwise have
// its drop of the oldest line undone.
static constinit mutex log_lock = {.owner = MUTEX_BIT_SPIN, .ipl = IPL_HIGH};
static file_owner log_owner; // who gets SIGIO; guarded by log_lock
static bool log_async;
static condvar log_cv{};
static selinfo log_selp{};
static softint_handler* log_sih;

void initmsgbuf(void* buffer, size_t size)
{
    if (size < sizeof(msgbuf) + sizeof(int32_t))
        return;
    msgbufp = static_cast<msgbuf*>(buffer);
    const uint32_t text_size = size - sizeof(msgbuf);
    const bool intact = msgbufp->magic == MSGBUF_MAGIC && uint32_t(msgbufp->text_size) == text_size &&
                        uint32_t(msgbufp->read_index) < text_size &&
                        uint32_t(msgbufp->write_index) < text_size;
    if (!intact) {
        memset(buffer, 0, size);
        msgbufp->magic = MSGBUF_MAGIC;
        msgbufp->text_size = text_size;
    }
    msgbufenabled = true;
}

bool msgbuf_usable()
{
    if (msgbufenabled && msgbufp->magic != MSGBUF_MAGIC)
        msgbufenabled = false;
    return msgbufenabled;
}

static int32_t advanced(int32_t index, int32_t count)
{
    return uint32_t(index + count) < uint32_t(msgbufp->text_size) ? index + count : 0;
}

static int unread_bytes()
{
    const int distance = msgbufp->write_index - msgbufp->read_index;
    return distance < 0 ? distance + msgbufp->text_size : distance;
}

// For a full ring. A line that fills all of it, up to the character just put in, loses only its oldest
// character: the ring would otherwise be left empty.
static void drop_oldest_line()
{
    int32_t index = msgbufp->read_index;
    for (int32_t taken = 1; taken < msgbufp->text_size; taken++, index = advanced(index, 1)) {
        if (msgbufp->text[index] == '\n') {
            msgbufp->read_index = advanced(index, 1);
            return;
        }
    }
    msgbufp->read_index = advanced(msgbufp->read_index, 1);
}

static void put_in_text(int c)
{
    msgbufp->text[msgbufp->write_index] = c;
    msgbufp->write_index = advanced(msgbufp->write_index, 1);
    if (msgbufp->write_index == msgbufp->read_index)
        drop_oldest_line();
}

void logputchar(int c)
{
    spin_guard held(log_lock);
    if (msgbuf_usable())
        put_in_text(c);
}

void logputs(const char* text, size_t length)
{
    spin_guard held(log_lock);
    if (!msgbuf_usable())
        return;
    for (size_t i = 0; i < length; i++)
        put_in_text(text[i]);
}

void logwakeup()
{
    if (cold || !log_open)
        return;
    spin_guard held(log_lock);
    selnotify(&log_selp, 0, NOTE_SUBMIT);
    if (log_async)
        softint_schedule(log_sih);
    cv_broadcast(&log_cv);
}

// Posting a signal takes locks that a caller of printf may not.
static void logsoftintr(void*)
{
    file_owner owner;
    {
        spin_guard held(log_lock);
        if (log_owner.id == 0)
            return;
        owner = log_owner;
        kauth_cred_hold(owner.cred);
    }
    fownsignal(owner, SIGIO, 0, 0, nullptr);
    kauth_cred_free(owner.cred);
}

// The log device

static int logopen(dev_t, int, int, lwp* l)
{
    spin_guard held(log_lock);
    if (log_open)
        return EBUSY;
    if (!msgbuf_usable())
        return ENXIO;
    log_open = true;
    log_owner = {.id = l->process->pid, .cred = l->cred};
    kauth_cred_hold(l->cred);
    return 0;
}

static int logclose(dev_t, int, int, lwp*)
{
    file_owner owner;
    {
        spin_guard held(log_lock);
        owner = std::exchange(log_owner, {});
        log_open = log_async = false;
    }
    fown_clear(&owner);
    return 0;
}

static int logread(dev_t, uio* io, int flags)
{
    mutex_guard held(log_lock);
    while (unread_bytes() == 0) {
        if (flags & VIO_NDELAY)
            return EWOULDBLOCK;
        TRY(cv_wait_sig(&log_cv, &log_lock));
    }
    while (io->resid > 0 && unread_bytes() > 0) {
        const int32_t start = msgbufp->read_index;
        const size_t length = min<size_t>(min(unread_bytes(), msgbufp->text_size - start), io->resid);
        const size_t wanted = io->resid;
        int error;
        {
            mutex_released unlocked(log_lock);
            error = uiomove(&msgbufp->text[start], length, io);
        }
        // What a fault part way let through has been read. A writer that filled the ring meanwhile has
        // moved the index itself.
        if (msgbufp->read_index == start)
            msgbufp->read_index = advanced(start, int32_t(wanted - io->resid));
        TRY(error);
    }
    return 0;
}

static int logpoll(dev_t, int events, lwp* l)
{
    events &= POLLIN | POLLRDNORM;
    spin_guard held(log_lock);
    if (events == 0 || unread_bytes() > 0)
        return events;
    selrecord(l, &log_selp);
    return 0;
}

static int logioctl(dev_t, ioctl_word command, void* data, int, lwp*)
{
    switch (command) {
    case FIONREAD: {
        spin_guard held(log_lock);
        *static_cast<int*>(data) = unread_bytes();
        return 0;
    }
    case FIONBIO:
        return 0;
    case FIOASYNC:
        log_async = *static_cast<int*>(data) != 0;
        return 0;
    case TIOCSPGRP:
    case FIOSETOWN: {
        file_owner owner = {};
        TRY(fsetown(&owner, command, data));
        {
            spin_guard held(log_lock);
            std::swap(owner, log_owner);
        }
        fown_clear(&owner);
        return 0;
    }
    case TIOCGPGRP:
    case FIOGETOWN:
        return fgetown(log_owner, command, data);
    default:
        return EPASSON;
    }
}

static void filt_logrdetach(struct knote* kn)
{
    spin_guard held(log_lock);
    selremove_knote(&log_selp, kn);
}

static int filt_logread(struct knote* kn, long hint)
{
    if (hint != NOTE_SUBMIT) {
        spin_guard held(log_lock);
        return filt_logread(kn, NOTE_SUBMIT);
    }
    kn->kev.data = unread_bytes();
    return kn->kev.data != 0;
}

static constexpr filterops logread_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
    .detach = filt_logrdetach,
    .event = filt_logread,
};

static int logkqfilter(dev_t, struct knote* kn)
{
    if (kn->kev.filter != EVFILT_READ)
        return EINVAL;
    kn->ops = &logread_filtops;
    spin_guard held(log_lock);
    selrecord_knote(&log_selp, kn);
    return 0;
}

extern constinit const cdevsw log_cdevsw = {
    .open = logopen,
    .close = logclose,
    .read = logread,
    .ioctl = logioctl,
    .poll = logpoll,
    .kqfilter = logkqfilter,
    .flags = DEVSW_TYPE_OTHER | DEVSW_MPSAFE,
};

// The sysctl nodes

static int sysctl_msgbufsize(const sysctl_request& rq)
{
    if (!msgbuf_usable())
        return ENXIO;
    int size = msgbufp->text_size;
    return sysctl_exchange(rq, &size);
}

// The whole ring, oldest text first.
static int sysctl_msgbuf(const sysctl_request& rq)
{
    if (!msgbuf_usable())
        return ENXIO;
    if (rq.newp)
        return EPERM;
    const size_t size = msgbufp->text_size;
    const size_t wanted = rq.oldp ? min(*rq.oldlenp, size) : size;
    *rq.oldlenp = wanted;
    if (!rq.oldp)
        return 0;

    sysctl_unlocked unlocked;
    const size_t oldest = msgbufp->write_index;
    const size_t tail = min(size - oldest, wanted);
    TRY(sysctl_copyout(rq.l, &msgbufp->text[oldest], rq.oldp, tail));
    return sysctl_copyout(rq.l, msgbufp->text, static_cast<char*>(rq.oldp) + tail, wanted - tail);
}

void loginit()
{
    selinit(&log_selp);
    cv_init(&log_cv, "klog");
    log_sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, logsoftintr, nullptr);

    const sysctl_dir kern(nullptr, {CTL_KERN});
    kern.computed<int>("msgbufsize", "Size of the kernel message buffer", sysctl_msgbufsize,
                       {.number = KERN_MSGBUFSIZE});
    kern.computed<int>("msgbuf", "Kernel message buffer", sysctl_msgbuf, {.number = KERN_MSGBUF});
}
