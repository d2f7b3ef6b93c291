// /dev/putter: a cloning device that carries length-prefixed frames between a user-space server and the one
// kernel user that attached the server's instance. It knows nothing of what the frames say.
#include "kern/device/putter.h"

#include "abi/filio.h"
#include "abi/poll.h"
#include "abi/stat.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sync/condvar.h"
#include "kern/sync/rwlock.h"
#include "kern/time/time.h"
#include "lib/list.h"
#include "lib/string.h"

extern const cdevsw putter_cdevsw;

struct putter_instance {
    pid_t owner;
    int index; // the smallest not held by another instance; the minor that stat shows
    int fd;    // as the kernel user named it
    selinfo sel;
    bool sel_live; // until the instance is detached or discarded
    void* user;    // or one of the two markers below
    const putter_user_ops* ops;
    int calls;          // reads, writes and polls inside the user's operations; detach waits for none
    condvar calls_done; // on pi_mtx

    // The frame being read: what is left of it, and the user's token. Only readers touch these, one at a
    // time.
    rwlock reading;
    uint8_t* frame;
    size_t frame_left;
    void* token;

    timespec atime, mtime, btime;
    bool listed;
    list_link<putter_instance> link;
};

namespace {

// The user of an instance from open until attached, and after detach.
void* unattached() { return reinterpret_cast<void*>(uintptr_t(-1)); }
void* dead() { return reinterpret_cast<void*>(uintptr_t(-2)); }

bool is_attached(const putter_instance* pi) { return pi->user != unattached() && pi->user != dead(); }

constexpr int CONFIG_SLOTS = 16;

struct config_entry {
    int minor;
    putter_config_fn config;
};

mutex pi_mtx; // the list, the users' changes of state and the knotes
list<putter_instance, &putter_instance::link> putter_ilist;
config_entry putterconf[CONFIG_SLOTS];

void unlist(putter_instance* pi)
{
    if (pi->listed) {
        putter_ilist.remove(pi);
        pi->listed = false;
    }
}

void discard(putter_instance* pi)
{
    {
        mutex_guard held(pi_mtx);
        unlist(pi);
        pi->user = dead();
    }
    if (pi->sel_live)
        seldestroy(&pi->sel);
    rw_destroy(&pi->reading);
    cv_destroy(&pi->calls_done);
    kmem_delete(pi);
}

putter_instance* new_instance()
{
    auto* pi = kmem_new<putter_instance>();
    pi->owner = curproc()->pid;
    pi->user = unattached();
    rw_init(&pi->reading);
    cv_init(&pi->calls_done, "putcall");
    getnanotime(&pi->btime);
    pi->atime = pi->mtime = pi->btime;
    selinit(&pi->sel);
    pi->sel_live = true;

    mutex_guard held(pi_mtx);
    int index = 0;
    putter_instance* gap = nullptr;
    for (putter_instance* other : putter_ilist) {
        if (other->index != index) {
            gap = other;
            break;
        }
        index++;
    }
    pi->index = index;
    if (gap)
        putter_ilist.insert_before(gap, pi);
    else
        putter_ilist.push_back(pi);
    pi->listed = true;
    return pi;
}

int configure_minor(unsigned minor_number, int fd, int flags, int type)
{
    if (minor_number == PUTTER_MINOR_COMPAT || minor_number == PUTTER_MINOR_WILDCARD)
        return 0;
    for (const config_entry& entry : putterconf) {
        if (!entry.config)
            break;
        if (unsigned(entry.minor) == minor_number)
            return entry.config(fd, flags, type);
    }
    return ENXIO;
}

putter_instance* instance_of(file* fp) { return fp->data_as<putter_instance>(); }

// The instance's user, kept from being detached (and freed) until this goes; empty once it is detached. A
// check of is_attached alone would not do: a caller that then sleeps, on the read lock say, could wake to a
// user already gone.
class [[nodiscard]] user_call : noncopyable {
public:
    explicit user_call(putter_instance* pi) : pi_(pi)
    {
        mutex_guard held(pi_mtx);
        if (is_attached(pi)) {
            pi->calls++;
            user_ = pi->user;
        }
    }
    ~user_call()
    {
        if (!user_)
            return;
        mutex_guard held(pi_mtx);
        if (--pi_->calls == 0)
            cv_wakeup_all(&pi_->calls_done);
    }

    explicit operator bool() const { return user_ != nullptr; }
    void* user() const { return user_; }

private:
    putter_instance* pi_;
    void* user_ = nullptr;
};

int putter_fop_read(file* fp, off_t*, uio* transfer, kauth_cred*, int)
{
    putter_instance* pi = instance_of(fp);
    getnanotime(&pi->atime);

    // Held from fetching a frame to the copy, so that two readers never take bytes of one frame each.
    rw_enter(&pi->reading, RW_WRITER);
    scope_exit release([pi] { rw_exit(&pi->reading); });
    const user_call call(pi);
    if (!call) {
        printf("putter_fop_read: private %d not inited\n", pi->index);
        return ENOENT;
    }
    if (!pi->frame)
        TRY(pi->ops->getout(call.user(), transfer->resid, fp->flags & FNONBLOCK, &pi->frame, &pi->frame_left,
                            &pi->token));
    const size_t n = min(pi->frame_left, transfer->resid);
    const size_t before = transfer->resid;
    const int error = uiomove(pi->frame, n, transfer);
    const size_t moved = before - transfer->resid;
    pi->frame += moved;
    pi->frame_left -= moved;
    if (pi->frame_left == 0) {
        pi->ops->releaseout(call.user(), pi->token, error);
        pi->frame = nullptr;
    }
    return error;
}

int putter_fop_write(file* fp, off_t*, uio* transfer, kauth_cred*, int)
{
    putter_instance* pi = instance_of(fp);
    getnanotime(&pi->mtime);
    const user_call call(pi);
    if (!call) {
        printf("putter_fop_write: putter %d not inited\n", pi->index);
        return ENOENT;
    }

    // A header cut short would be completed from the stack, and could pass for a whole frame.
    if (transfer->resid < sizeof(putter_hdr))
        return EINVAL;
    putter_hdr header;
    TRY(uiomove(&header, sizeof header, transfer));
    const uint32_t length = uint32_t(header.pth_framelen);
    // The writer chooses the length: nothing is allocated for one no message can have.
    if (length < sizeof header || length > PUTTER_MAX_FRAME || transfer->resid < length - sizeof header)
        return EINVAL;

    auto* frame = static_cast<uint8_t*>(kmem_alloc(length, KM_SLEEP));
    scope_exit release([=] { kmem_free(frame, length); });
    memcpy(frame, &header, sizeof header);
    TRY(uiomove(frame + sizeof header, length - sizeof header, transfer));
    pi->ops->dispatch(call.user(), reinterpret_cast<putter_hdr*>(frame));
    return 0;
}

int putter_fop_ioctl(file*, ioctl_word command, void*)
{
    // The non-blocking flag lives in the descriptor.
    return command == FIONBIO ? 0 : EINVAL;
}

int putter_fop_poll(file* fp, int events)
{
    putter_instance* pi = instance_of(fp);
    const user_call call(pi);
    if (!call) {
        printf("putter_fop_poll: putter %d not attached\n", pi->index);
        return POLLERR;
    }
    constexpr int write_events = POLLOUT | POLLWRNORM | POLLWRBAND;
    constexpr int read_events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
    int revents = events & write_events;
    if (events & read_events) {
        if (pi->ops->waitcount(call.user()) != 0)
            revents |= events & read_events;
        else
            selrecord(curlwp, &pi->sel);
    }
    return revents;
}

int putter_fop_stat(file* fp, struct stat* st)
{
    const putter_instance* pi = instance_of(fp);
    zero(*st);
    st->st_dev = makedev(cdevsw_lookup_major(&putter_cdevsw), pi->index);
    st->st_atim = pi->atime;
    st->st_mtim = pi->mtime;
    st->st_ctim = st->st_birthtim = pi->btime;
    st->st_uid = kauth_cred_geteuid(fp->cred);
    st->st_gid = kauth_cred_getegid(fp->cred);
    st->st_mode = S_IFCHR;
    return 0;
}

int putter_fop_close(file* fp)
{
    putter_instance* pi = instance_of(fp);
    for (;;) {
        {
            mutex_guard held(pi_mtx);
            if (pi->user == unattached()) {
                unlist(pi);
                break;
            }
        }
        if (pi->user == dead())
            break;
        if (pi->frame) {
            pi->ops->releaseout(pi->user, pi->token, ENXIO);
            pi->frame = nullptr;
        }
        if (pi->ops->close(pi->user) != ERESTART)
            break;
    }
    discard(pi);
    return 0;
}

void filt_putterdetach(struct knote* kn)
{
    auto* pi = static_cast<putter_instance*>(kn->hook);
    mutex_guard held(pi_mtx);
    selremove_knote(&pi->sel, kn);
}

int filt_putter(struct knote* kn, long)
{
    auto* pi = static_cast<putter_instance*>(kn->hook);
    const user_call call(pi);
    if (!call)
        return 0;
    const size_t waiting = pi->ops->waitcount(call.user());
    kn->kev.data = int64_t(waiting);
    return waiting != 0;
}

constexpr filterops putter_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_putterdetach, .event = filt_putter};

int putter_fop_kqfilter(file* fp, struct knote* kn)
{
    putter_instance* pi = instance_of(fp);
    switch (kn->kev.filter) {
    case EVFILT_READ: {
        kn->ops = &putter_filtops;
        kn->hook = pi;
        mutex_guard held(pi_mtx);
        selrecord_knote(&pi->sel, kn);
        return 0;
    }
    case EVFILT_WRITE:
        kn->ops = &seltrue_filtops;
        return 0;
    default:
        return EINVAL;
    }
}

constexpr fileops putter_fileops = {
    .name = "putter",
    .read = putter_fop_read,
    .write = putter_fop_write,
    .ioctl = putter_fop_ioctl,
    .poll = putter_fop_poll,
    .stat = putter_fop_stat,
    .close = putter_fop_close,
    .kqfilter = putter_fop_kqfilter,
};

int puttercdopen(dev_t dev, int flags, int type, lwp*)
{
    putter_instance* pi = new_instance();
    file* fp;
    int fd;
    if (const int error = fd_allocfile(&fp, &fd)) {
        discard(pi);
        return error;
    }
    if (const int error = configure_minor(minor(dev), fd, flags, type)) {
        fd_abort(curproc(), fp, fd);
        discard(pi);
        return error;
    }
    return fd_clone(fp, fd, FREAD | FWRITE, &putter_fileops, pi);
}

// A cloned descriptor closes through its file.
int puttercdclose(dev_t, int, int, lwp*) { panic("puttercdclose impossible\n"); }

} // namespace

extern const cdevsw putter_cdevsw = {
    .open = puttercdopen,
    .close = puttercdclose,
    .read = enodev,
    .write = enodev,
    .ioctl = enodev,
    .discard = enodev,
};

void putterattach(int) { mutex_init(&pi_mtx, MUTEX_DEFAULT, IPL_NONE); }

putter_instance* putter_attach(pid_t pid, int fd, void* user, const putter_user_ops* ops)
{
    mutex_guard held(pi_mtx);
    putter_instance* pi = putter_ilist.find(
        [pid](putter_instance* pi) { return pi->owner == pid && pi->user == unattached(); });
    if (pi) {
        pi->user = user;
        pi->fd = fd;
        pi->ops = ops;
    }
    return pi;
}

void putter_detach(putter_instance* pi)
{
    void* user;
    {
        mutex_guard held(pi_mtx);
        unlist(pi);
        user = std::exchange(pi->user, dead());
        while (pi->calls > 0)
            cv_wait(&pi->calls_done, &pi_mtx);
    }
    // A frame read in part is the user's until it is handed back, and a close after this no longer can.
    {
        rw_enter(&pi->reading, RW_WRITER);
        scope_exit release([pi] { rw_exit(&pi->reading); });
        if (pi->frame) {
            pi->ops->releaseout(user, pi->token, ENXIO);
            pi->frame = nullptr;
        }
    }
    seldestroy(&pi->sel);
    pi->sel_live = false;
}

void putter_notify(putter_instance* pi) { selnotify(&pi->sel, 0, 0); }

int putter_register(putter_config_fn config, int minor_number)
{
    mutex_guard held(pi_mtx);
    for (config_entry& entry : putterconf) {
        if (!entry.config) {
            entry = {minor_number, config};
            return 0;
        }
    }
    return EBUSY;
}

MODULE(MODULE_CLASS_DRIVER, putter, nullptr);

static int putter_modcmd(module_cmd command, void*) { return command == MODULE_CMD_INIT ? 0 : ENOTTY; }
