// Pseudo-terminals. The slave is a terminal like any other, and the master is its wire: what is written to
// the master is the slave's input, and the slave's output is read from it.
#include "kern/tty/pty.h"

#include "abi/filio.h"
#include "abi/tty_compat.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/tty/internal.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

static constexpr int DEFAULT_NPTY = 16, DEFAULT_MAXPTYS = 992;

// The master's modes.
static constexpr uint32_t PTY_PACKET = 0x08;      // reads begin with a status byte
static constexpr uint32_t PTY_STOPPED = 0x10;     // PKT_STOP has been posted
static constexpr uint32_t PTY_REMOTE = 0x20;      // each write is one message, and is not edited
static constexpr uint32_t PTY_NOSTOP = 0x40;      // PKT_NOSTOP has been posted
static constexpr uint32_t PTY_USERCONTROL = 0x80; // reads begin with a command from the slave

// Guarded by tty_lock.
struct pty_pair {
    bool in_mode(uint32_t modes) const { return flags & modes; }
    void set_mode(uint32_t mode, bool on) { flags = on ? flags | mode : flags & ~mode; }
    bool has_master() const { return tty->oproc != nullptr; }

    struct tty* tty;
    uint32_t flags;
    selinfo rsel, wsel; // the master's
    uint8_t send;       // the status byte that waits to be read,
    uint8_t ucntl;      // or the command
};

mutex pt_softc_mutex;
int npty;
static int maxptys = DEFAULT_MAXPTYS;
static pty_pair** pt_softc;

static pty_pair* pair_of(dev_t dev) { return pt_softc[minor(dev)]; }
static pty_pair* pair_of(const tty* tp) { return static_cast<pty_pair*>(tp->softc); }
static tty* ptytty(dev_t dev)
{
    return minor(dev) < unsigned(npty) && pair_of(dev) ? pair_of(dev)->tty : nullptr;
}

// The table

static void resize_table(int count)
{
    pty_pair** table = kmem_new_array<pty_pair*>(count);
    memcpy(table, pt_softc, npty * sizeof(*table));
    std::swap(table, pt_softc);
    kmem_delete_array(table, std::exchange(npty, count));
}

static pty_pair* make_pair()
{
    pty_pair* pair = kmem_new<pty_pair>();
    selinit(&pair->rsel);
    selinit(&pair->wsel);
    pair->tty = tty_alloc();
    pair->tty->softc = pair;
    tty_attach(pair->tty);
    return pair;
}

int pty_check(int unit)
{
    mutex_guard held(pt_softc_mutex);
    if (unit < 0 || (unit >= npty && unit >= maxptys)) {
        tablefull("pty", "increase kern.maxptys");
        return ENXIO;
    }
    if (unit >= npty) {
        int count = max(npty, 1);
        while (count <= unit)
            count *= 2;
        resize_table(min(count, maxptys));
    }
    if (!pt_softc[unit])
        pt_softc[unit] = make_pair();
    return 0;
}

bool pty_isfree(int unit, bool take_lock)
{
    if (!take_lock)
        return !pt_softc[unit] || !pt_softc[unit]->has_master();
    mutex_guard held(pt_softc_mutex);
    return pty_isfree(unit, false);
}

int pty_maxptys(int value, bool set)
{
    mutex_guard held(pt_softc_mutex);
    if (set && value < npty)
        return 0;
    if (set)
        maxptys = value;
    return maxptys;
}

void ptyattach(int count)
{
    mutex_init(&pt_softc_mutex, MUTEX_DEFAULT, IPL_NONE);
    resize_table(count < 2 ? DEFAULT_NPTY : count);
    ptmattach(1);
}

// Waking the master; with tty_lock

static void wake_master_readers(pty_pair* pair)
{
    selnotify(&pair->rsel, 0, NOTE_SUBMIT);
    cv_broadcast(&pair->tty->outcvf);
}

static void wake_master_writers(pty_pair* pair)
{
    selnotify(&pair->wsel, 0, NOTE_SUBMIT);
    cv_broadcast(&pair->tty->rawcvf);
}

static void post_status(pty_pair* pair, uint8_t status, uint8_t superseded = 0)
{
    pair->send = (pair->send & ~superseded) | status;
    wake_master_readers(pair);
}

// Without tty_lock.
static void ptcwakeup(tty* tp, int which)
{
    spin_guard held(tty_lock);
    if (which & FREAD)
        wake_master_readers(pair_of(tp));
    if (which & FWRITE)
        wake_master_writers(pair_of(tp));
}

// The slave

static void ptsstart(tty* tp)
{
    pty_pair* pair = pair_of(tp);
    if (tp->is(tty::OUTPUT_STOPPED))
        return;
    if (pair->in_mode(PTY_STOPPED))
        post_status(pair, PKT_START, PKT_STOP);
    pair->set_mode(PTY_STOPPED, false);
    wake_master_readers(pair);
}

static void ptsstop(tty* tp, int flush)
{
    static_assert(PKT_FLUSHREAD == TTY_FLUSH_INPUT && PKT_FLUSHWRITE == TTY_FLUSH_OUTPUT);
    pty_pair* pair = pair_of(tp);
    pair->set_mode(PTY_STOPPED, flush == 0);
    if (flush == 0)
        post_status(pair, PKT_STOP, PKT_START);
    else
        post_status(pair, flush);
    if (flush & TTY_FLUSH_INPUT)
        wake_master_writers(pair);
}

static int ptsopen(dev_t dev, int flags, int, lwp* l)
{
    TRY(pty_check(minor(dev)));
    tty* tp = pair_of(dev)->tty;
    if (tp->is(tty::OPEN) && kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0)
        return EBUSY;
    {
        spin_guard held(tty_lock);
        if (!tp->is(tty::OPEN)) {
            tp->dev = dev;
            tty_default_modes(tp);
            ttsetwater(tp);
        }
        if (pair_of(tp)->has_master())
            tp->state |= tty::CARRIER;
        while (!(flags & FNONBLOCK) && !tp->is(tty::CARRIER))
            TRY(tty_wait_in_open(tp));
    }
    const int error = tp->linesw->open(dev, tp);
    ptcwakeup(tp, FREAD | FWRITE);
    return error;
}

static int ptsclose(dev_t dev, int flags, int, lwp*)
{
    tty* tp = pair_of(dev)->tty;
    const int error = tp->linesw->close(tp, flags);
    ttyclose(tp);
    {
        // A revoke closes the slave under its readers; the last close woke only those that wait for lines.
        spin_guard held(tty_lock);
        cv_broadcast(&tp->cancv);
    }
    ptcwakeup(tp, FREAD | FWRITE);
    return error;
}

// A message in remote mode ends with one byte that is not part of it, so that there can be empty ones.
static int read_message(tty* tp, uio* io, int ioflags)
{
    spin_guard held(tty_lock);
    for (;;) {
        if (tty_in_background(tp, curproc()))
            TRY(tty_stop_background_reader(tp));
        else if (tp->canq.count > 0)
            break;
        else if (!tp->connected())
            return 0;
        else
            TRY(ioflags & VIO_NDELAY ? EWOULDBLOCK : ttysleep(tp, &tp->cancv, true, 0));
    }
    while (tp->canq.count > 1 && io->resid > 0) {
        uint8_t buffer[TTY_CHUNK];
        const int n = q_to_b(&tp->canq, buffer, min<size_t>(min(tp->canq.count - 1, TTY_CHUNK), io->resid));
        mutex_released unlocked(tty_lock);
        TRY(uiomove(buffer, n, io));
    }
    if (tp->canq.count == 1)
        getc(&tp->canq);
    return 0;
}

static int ptsread(dev_t dev, uio* io, int ioflags)
{
    pty_pair* pair = pair_of(dev);
    tty* tp = pair->tty;
    int error = 0;
    if (pair->in_mode(PTY_REMOTE))
        error = read_message(tp, io, ioflags);
    else if (pair->has_master())
        error = tp->linesw->read(tp, io, ioflags);
    ptcwakeup(tp, FWRITE);
    return error;
}

static int ptswrite(dev_t dev, uio* io, int ioflags)
{
    return pair_of(dev)->has_master() ? tty_device_write(dev, io, ioflags) : EIO;
}

static int ptspoll(dev_t dev, int events, lwp* l)
{
    return pair_of(dev)->has_master() ? tty_device_poll(dev, events, l) : POLLHUP;
}

// The master

static int ptcopen(dev_t dev, int, int, lwp*)
{
    TRY(pty_check(minor(dev)));
    pty_pair* pair = pair_of(dev);
    tty* tp = pair->tty;
    {
        spin_guard held(tty_lock);
        if (pair->has_master())
            return EIO;
        tp->oproc = ptsstart;
        if (!tp->is(tty::OPEN))
            tp->dev = dev;
        tp->termios.lflag &= ~EXTPROC;
        pair->flags = pair->send = pair->ucntl = 0;
    }
    tp->linesw->modem(tp, true);
    return 0;
}

// The callers asleep on the slave start again.
static void restart_slave_callers(tty* tp)
{
    tp->gen++;
    for (condvar* cv : {&tp->rawcv, &tp->cancv, &tp->outcv})
        cv_broadcast(cv);
    selnotify(&tp->rsel, 0, NOTE_SUBMIT);
    selnotify(&tp->wsel, 0, NOTE_SUBMIT);
}

static int ptcclose(dev_t dev, int, int, lwp*)
{
    pty_pair* pair = pair_of(dev);
    tty* tp = pair->tty;
    tp->linesw->modem(tp, false);
    {
        spin_guard held(tty_lock);
        tp->state &= ~tty::CARRIER;
        tp->oproc = nullptr;
        pair->flags = pair->send = pair->ucntl = 0; // the modes are the master's, and go with it
        // A slave that ignores the carrier has not been hung up, and its callers asleep would wait for
        // ever; they find now what any call finds without a master: the end of the file, or EIO.
        restart_slave_callers(tp);
        // Callers that a revoke closed the master under; the hangup woke them only if it flushed the slave.
        wake_master_readers(pair);
        wake_master_writers(pair);
    }
    // Knotes left on the master belong to descriptors that a revoke took it from: they stay at its end,
    // whoever opens the pair next.
    spl_guard blocked(IPL_TTY);
    klist_fini(&pair->rsel.knotes);
    klist_fini(&pair->wsel.knotes);
    return 0;
}

static bool has_status(const pty_pair* pair) { return pair->in_mode(PTY_PACKET) && pair->send; }
static bool has_command(const pty_pair* pair) { return pair->in_mode(PTY_USERCONTROL) && pair->ucntl; }

static bool master_readable(const pty_pair* pair)
{
    const tty* tp = pair->tty;
    return tp->is(tty::OPEN) &&
           (has_status(pair) || has_command(pair) || (tp->outq.count > 0 && !tp->is(tty::OUTPUT_STOPPED)));
}

static bool master_writable(const pty_pair* pair)
{
    const tty* tp = pair->tty;
    if (!tp->is(tty::OPEN))
        return false;
    if (pair->in_mode(PTY_REMOTE))
        return tp->canq.count == 0;
    return queued_input(tp) < tp->qsize - 2 || ((tp->termios.lflag & ICANON) && tp->canq.count == 0);
}

static int read_control_byte(pty_pair* pair, uio* io)
{
    const bool is_status = has_status(pair);
    const uint8_t byte = std::exchange(is_status ? pair->send : pair->ucntl, 0);
    const termios modes = pair->tty->termios;
    mutex_released unlocked(tty_lock);
    TRY(ureadc(byte, io));
    if (is_status && (byte & PKT_IOCTL))
        (void)uiomove(&modes, sizeof(modes), io); // the status byte has been delivered, come what may
    return 0;
}

static int read_output(pty_pair* pair, uio* io)
{
    tty* tp = pair->tty;
    scope_exit wake_writers([tp] { ttypull(tp); });
    if (pair->in_mode(PTY_PACKET | PTY_USERCONTROL)) {
        mutex_released unlocked(tty_lock);
        TRY(ureadc(PKT_DATA, io));
    }
    while (io->resid > 0 && tp->outq.count > 0) {
        uint8_t buffer[TTY_CHUNK];
        const int n = q_to_b(&tp->outq, buffer, min(io->resid, sizeof(buffer)));
        mutex_released unlocked(tty_lock);
        TRY(uiomove(buffer, n, io));
    }
    return 0;
}

static int ptcread(dev_t dev, uio* io, int ioflags)
{
    pty_pair* pair = pair_of(dev);
    if (io->resid == 0)
        return EINVAL;
    spin_guard held(tty_lock);
    while (!master_readable(pair)) {
        if (!pair->tty->is(tty::CARRIER))
            return 0;
        TRY(ioflags & VIO_NDELAY ? EWOULDBLOCK : cv_wait_sig(&pair->tty->outcvf, &tty_lock));
    }
    return has_status(pair) || has_command(pair) ? read_control_byte(pair, io) : read_output(pair, io);
}

// The last place is kept for the character that ends a line. A line that has no end yet does not hold the
// master up: no read could make room.
static bool input_is_full(const tty* tp)
{
    if (tp->termios.lflag & ICANON)
        return tp->canq.count > 0 && queued_input(tp) >= tp->qsize - 1;
    return queued_input(tp) >= tp->qsize;
}

// These two return EWOULDBLOCK when the slave cannot take more just now.
static int write_input(tty* tp, tty_chunk* chunk)
{
    while (chunk->more()) {
        if (chunk->left == 0)
            TRY(chunk->refill(TTY_CHUNK));
        if (!tp->is(tty::OPEN) || input_is_full(tp))
            return EWOULDBLOCK;
        const uint8_t c = *chunk->next;
        chunk->consume(1);
        mutex_released unlocked(tty_lock);
        tp->linesw->input(c, tp);
    }
    return 0;
}

// As much as fits before the terminator.
static int write_message(tty* tp, tty_chunk* chunk)
{
    if (tp->canq.count > 0)
        return EWOULDBLOCK;
    int error = 0;
    while (error == 0 && chunk->more() && tp->canq.count < tp->qsize - 1) {
        if (chunk->left == 0)
            error = chunk->refill(TTY_CHUNK);
        if (!tp->is(tty::OPEN))
            return EWOULDBLOCK;
        const int n = max(0, min(chunk->left, tp->qsize - 1 - tp->canq.count));
        b_to_q(chunk->next, n, &tp->canq);
        chunk->consume(n);
    }
    if (error == 0 || tp->canq.count > 0)
        putc('\0', &tp->canq);
    ttwakeup(tp);
    cv_broadcast(&tp->cancv);
    return error;
}

static int ptcwrite(dev_t dev, uio* io, int ioflags)
{
    pty_pair* pair = pair_of(dev);
    tty* tp = pair->tty;
    const size_t total = io->resid;
    tty_chunk chunk(io);
    spin_guard held(tty_lock);
    for (;;) {
        if (tp->is(tty::OPEN)) {
            const int error = pair->in_mode(PTY_REMOTE) ? write_message(tp, &chunk) : write_input(tp, &chunk);
            if (error != EWOULDBLOCK)
                return error;
            cv_broadcast(&tp->rawcv);
        }
        if (!tp->is(tty::CARRIER))
            return EIO;
        if (ioflags & VIO_NDELAY)
            return io->resid + chunk.left == total ? EWOULDBLOCK : 0;
        TRY(cv_wait_sig(&tp->rawcvf, &tty_lock));
    }
}

static int ptcpoll(dev_t dev, int events, lwp* l)
{
    pty_pair* pair = pair_of(dev);
    spin_guard held(tty_lock);
    const tty_readiness is = {.readable = master_readable(pair),
                              .writable = master_writable(pair),
                              .hung_up = !pair->tty->is(tty::CARRIER)};
    return tty_poll_result(events, is, &pair->rsel, &pair->wsel, l);
}

static selinfo* watched_by(const struct knote* kn)
{
    auto* pair = static_cast<pty_pair*>(kn->hook);
    return kn->kev.filter == EVFILT_READ ? &pair->rsel : &pair->wsel;
}

static void filt_ptcdetach(struct knote* kn)
{
    spin_guard held(tty_lock);
    selremove_knote(watched_by(kn), kn);
}

static int filt_ptcread(struct knote* kn, long hint)
{
    const auto* pair = static_cast<const pty_pair*>(kn->hook);
    tty_filter_guard held(hint);
    kn->kev.data = pair->tty->outq.count + (has_status(pair) || has_command(pair));
    if (pair->tty->is(tty::CARRIER)) {
        knote_clear_eof(kn); // the slave has been opened again
        return master_readable(pair);
    }
    knote_set_eof(kn, 0);
    return true;
}

// Without the carrier a write fails at once, as it does when the slave has gone.
static int filt_ptcwrite(struct knote* kn, long hint)
{
    const auto* pair = static_cast<const pty_pair*>(kn->hook);
    tty_filter_guard held(hint);
    kn->kev.data = pair->tty->qsize - (pair->in_mode(PTY_REMOTE) ? 0 : queued_input(pair->tty));
    if (pair->tty->is(tty::CARRIER)) {
        knote_clear_eof(kn);
        return master_writable(pair);
    }
    knote_set_eof(kn, 0);
    return true;
}

static constexpr filterops ptcread_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_ptcdetach, .event = filt_ptcread};
static constexpr filterops ptcwrite_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_ptcdetach, .event = filt_ptcwrite};

static int ptckqfilter(dev_t dev, struct knote* kn)
{
    if (kn->kev.filter != EVFILT_READ && kn->kev.filter != EVFILT_WRITE)
        return EINVAL;
    kn->ops = kn->kev.filter == EVFILT_READ ? &ptcread_filtops : &ptcwrite_filtops;
    kn->hook = pair_of(dev);
    spin_guard held(tty_lock);
    selrecord_knote(watched_by(kn), kn);
    return 0;
}

// Control requests

static void set_external_processing(pty_pair* pair, bool on)
{
    uint32_t& lflag = pair->tty->termios.lflag;
    spin_guard held(tty_lock);
    if (pair->in_mode(PTY_PACKET) && (on || (lflag & EXTPROC)))
        post_status(pair, PKT_IOCTL);
    lflag = on ? lflag | EXTPROC : lflag & ~EXTPROC;
}

static int send_signal(tty* tp, int signo)
{
    if (signo <= 0 || signo >= NSIG)
        return EINVAL;
    if (!(tp->termios.lflag & NOFLSH))
        ttyflush(tp, TTY_FLUSH_BOTH);
    tp->state |= tty::STATUS_REQUEST;
    ttysig(tp, TTYSIG_CONTROLLED, signo);
    return 0;
}

// Packet mode and user-control mode both want the first byte of a read.
static int set_prefix_mode(pty_pair* pair, uint32_t mode, bool on)
{
    if (on && pair->in_mode((PTY_PACKET | PTY_USERCONTROL) & ~mode))
        return EINVAL;
    pair->set_mode(mode, on);
    return 0;
}

static int master_request(pty_pair* pair, ioctl_word cmd, int* value)
{
    tty* tp = pair->tty;
    spin_guard held(tty_lock);
    switch (cmd) {
    case TIOCSIG:
        return send_signal(tp, *value);
    case FIONREAD:
        *value = tp->outq.count;
        return 0;
    case TIOCGPGRP:
        *value = tp->pgrp ? tp->pgrp->id : 0;
        return 0;
    case TIOCPKT:
        return set_prefix_mode(pair, PTY_PACKET, *value);
    case TIOCUCNTL:
        return set_prefix_mode(pair, PTY_USERCONTROL, *value);
    case TIOCREMOTE:
        // The slave's readers wait for messages or for lines, each on a queue of its own: those asleep
        // start again, and read the new way.
        if (pair->in_mode(PTY_REMOTE) != bool(*value))
            restart_slave_callers(tp);
        pair->set_mode(PTY_REMOTE, *value);
        ttyflush(tp, TTY_FLUSH_BOTH);
        return 0;
    case TIOCSETD:
    case TIOCSETP:
    case TIOCSETN:
    case TIOCSETA:
    case TIOCSETAW:
    case TIOCSETAF:
        // These may wait for output to drain, and it is the caller who would have to read it.
        ndflush(&tp->outq, tp->outq.count);
        ttypull(tp);
        return EPASSON;
    default:
        return EPASSON;
    }
}

// Tells a master in packet mode what the request has changed.
static void report_changes(pty_pair* pair, ioctl_word cmd)
{
    const termios& modes = pair->tty->termios;
    if ((modes.lflag & EXTPROC) && pair->in_mode(PTY_PACKET) && tty_request_sets_modes(cmd))
        post_status(pair, PKT_IOCTL);

    const bool standard =
        (modes.iflag & IXON) && modes.cc[VSTOP] == control_key('S') && modes.cc[VSTART] == control_key('Q');
    if (standard == pair->in_mode(PTY_NOSTOP))
        post_status(pair, standard ? PKT_DOSTOP : PKT_NOSTOP, PKT_DOSTOP | PKT_NOSTOP);
    pair->set_mode(PTY_NOSTOP, !standard);
}

static int name_request(dev_t dev, ioctl_word cmd, void* data, lwp* l)
{
    mount* mp;
    TRY(pty_getmp(l, &mp));
    return cmd == TIOCGRANTPT ? pty_grant_slave(l, dev, mp)
                              : pty_fill_ptmget(l, dev, -1, -1, static_cast<ptmget*>(data), mp);
}

static int ptyioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    pty_pair* pair = pair_of(dev);
    const bool on_master = cdevsw_lookup(dev)->open == ptcopen;
    if (cmd == TIOCEXT) {
        set_external_processing(pair, *static_cast<int*>(data));
        return 0;
    }
    if (cmd == TIOCPTSNAME || (cmd == TIOCGRANTPT && on_master))
        return name_request(dev, cmd, data, l);
    if (on_master)
        if (const int error = master_request(pair, cmd, static_cast<int*>(data)); error != EPASSON)
            return error;

    const int error = tty_common_ioctl(pair->tty, cmd, data, flags, l);
    spin_guard held(tty_lock);
    if (error == EPASSON && pair->in_mode(PTY_USERCONTROL) && cmd == pty_user_command(ioctl_number(cmd))) {
        if (ioctl_number(cmd) != 0) {
            pair->ucntl = ioctl_number(cmd);
            wake_master_readers(pair);
        }
        return 0;
    }
    if (pair->tty->is(tty::OPEN))
        report_changes(pair, cmd);
    wake_master_writers(pair); // the request may have flushed the input
    return error;
}

static constexpr cdevsw slave_entries = {
    .open = ptsopen,
    .close = ptsclose,
    .read = ptsread,
    .write = ptswrite,
    .ioctl = ptyioctl,
    .stop = ptsstop,
    .tty = ptytty,
    .poll = ptspoll,
    .kqfilter = ttykqfilter,
    .flags = DEVSW_TYPE_TTY,
};

static constexpr cdevsw master_entries = {
    .open = ptcopen,
    .close = ptcclose,
    .read = ptcread,
    .write = ptcwrite,
    .ioctl = ptyioctl,
    .tty = ptytty,
    .poll = ptcpoll,
    .kqfilter = ptckqfilter,
    .flags = DEVSW_TYPE_TTY,
};

// The same pairs are also found under the majors that Ultrix gave them.
const cdevsw pts_cdevsw = slave_entries, ptc_cdevsw = master_entries;
extern const cdevsw pts_ultrix_cdevsw = slave_entries, ptc_ultrix_cdevsw = master_entries;
