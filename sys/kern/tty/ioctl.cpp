// The control requests that all terminals share.
#include "abi/filio.h"
#include "abi/tty_compat.h"
#include "kern/fd/file.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/tty/cons.h"
#include "kern/tty/internal.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/atomic.h"
#include "lib/string.h"

bool tty_request_sets_modes(ioctl_word cmd)
{
    switch (cmd) {
    case TIOCSETA:
    case TIOCSETAW:
    case TIOCSETAF:
    case TIOCSETP:
    case TIOCSETN:
    case TIOCSETC:
    case TIOCSLTC:
    case TIOCLSET:
    case TIOCLBIC:
    case TIOCLBIS:
        return true;
    default:
        return false;
    }
}

static bool needs_foreground(ioctl_word cmd)
{
    switch (cmd) {
    case TIOCFLUSH:
    case TIOCDRAIN:
    case TIOCSETD:
    case TIOCSETD_43:
    case TIOCSLINED:
    case TIOCSTAT:
    case TIOCSWINSZ:
    case TIOCSTART:
    case TIOCSTI:
    case TIOCCBRK:
    case TIOCSBRK:
    case TIOCSQSIZE:
        return true;
    default:
        return tty_request_sets_modes(cmd);
    }
}

static bool is_for_driver(ioctl_word cmd)
{
    switch (cmd) {
    case TIOCGRANTPT:
    case TIOCPTSNAME:
    case TIOCSIG:
    case TIOCEXT:
    case TIOCUCNTL:
    case TIOCREMOTE:
    case TIOCPKT:
    case TIOCSFLAGS:
    case TIOCGFLAGS:
    case TIOCMGET:
    case TIOCMBIC:
    case TIOCMBIS:
    case TIOCMSET:
    case TIOCCDTR:
    case TIOCSDTR:
    case TIOCCBRK:
    case TIOCSBRK:
        return true;
    default:
        // The groups of the workstation console and its virtual terminals.
        return ioctl_group(cmd) != 0 && strchr("cKVWv", ioctl_group(cmd));
    }
}

// An orphaned group is let through: nobody would continue it.
static int wait_for_foreground(tty* tp)
{
    const proc* p = curproc();
    spin_guard held(tty_lock);
    while (tty_in_background(tp, p) && p->pgrp->job_count != 0 && tty_can_stop_caller(SIGTTOU))
        TRY(tty_stop_caller(tp, SIGTTOU));
    return 0;
}

// Modes

// At IPL_TTY, which the caller holds until the rest of the modes are in the record as well.
static int set_control_modes(tty* tp, termios* modes)
{
    if (tp->param)
        TRY(tp->param(tp, modes));
    spin_guard held(tty_lock);
    tp->termios.cflag = modes->cflag;
    tp->termios.ispeed = modes->ispeed;
    tp->termios.ospeed = modes->ospeed;
    if (modes->ospeed == 0)
        ttysig(tp, TTYSIG_LEADER, SIGHUP);
    ttsetwater(tp);
    return 0;
}

// Nothing typed ahead is lost: it is edited on the way into canonical mode, and kept in order on the way out.
// With nothing typed ahead there is nothing to edit, and the modes say so.
static void carry_input_over(tty* tp, bool to_canonical)
{
    if (to_canonical) {
        if (tp->rawq.count != 0)
            tp->termios.lflag |= PENDINPUT;
    } else {
        catq(&tp->rawq, &tp->canq);
        std::swap(tp->rawq, tp->canq);
        tp->termios.lflag &= ~PENDINPUT;
    }
}

static int set_modes(tty* tp, ioctl_word cmd, termios* modes)
{
    if (cmd != TIOCSETA)
        TRY(ttywait(tp));
    // No input is processed between the change of the hardware and that of the whole record: a character
    // that arrives at the new speed meets the new modes, not the old ones (an echo of it would go out).
    spl_guard blocked(IPL_TTY);
    if (cmd == TIOCSETAF) {
        spin_guard held(tty_lock);
        ttyflush(tp, TTY_FLUSH_INPUT);
    }
    if (!(modes->cflag & CIGNOREMODES))
        TRY(set_control_modes(tp, modes));

    spin_guard held(tty_lock);
    termios& current = tp->termios;
    const bool switching = cmd != TIOCSETAF && ((modes->lflag ^ current.lflag) & ICANON);
    if (switching)
        carry_input_over(tp, modes->lflag & ICANON);
    modes->lflag = (modes->lflag & ~EXTPROC) | (current.lflag & EXTPROC);
    current.iflag = modes->iflag;
    current.oflag = modes->oflag;
    current.lflag = modes->lflag | (current.lflag & PENDINPUT);
    memcpy(current.cc, modes->cc, sizeof(current.cc));
    if (switching)
        ttwakeup(tp);
    return 0;
}

// Takes over the reference on the discipline.
static int set_discipline(tty* tp, ttyldisc* disc, int flags)
{
    if (!disc)
        return ENXIO;
    scope_exit release([&] { ttyldisc_release(disc); });
    if (disc == tp->linesw)
        return 0;
    spl_guard blocked(IPL_TTY);
    tp->linesw->close(tp, flags);
    if (const int error = disc->open(tp->dev, tp)) {
        tp->linesw->open(tp->dev, tp);
        return error;
    }
    std::swap(tp->linesw, disc);
    return 0;
}

static int set_queue_size(tty* tp, int wanted)
{
    int size;
    TRY(tty_get_qsize(&size, wanted));
    return size == tp->qsize ? 0 : tty_set_qsize(tp, size);
}

// Sessions and groups

// A session goes on naming its terminal after a last close from outside it, or a revoke; the terminal
// then no longer names the session, and the session has none to keep.
static bool has_terminal(const session* s) { return s->tty_vnode && s->tty && s->tty->session == s; }

static int become_controlling(tty* tp, proc* p)
{
    mutex_guard processes_held(proc_lock);
    spin_guard held(tty_lock);
    session* const s = p->pgrp->session;
    if (!is_session_leader(p) || ((has_terminal(s) || tp->session) && tp->session != s))
        return EPERM;
    if (!tp->session)
        proc_sesshold(s);
    tp->session = s;
    tp->pgrp = p->pgrp;
    s->tty = tp;
    p->tree_flags |= PTF_CONTROLT;
    return 0;
}

static int set_foreground(tty* tp, const proc* p, pgrp* group)
{
    if (!group || group->session != p->pgrp->session)
        return EPERM;
    spin_guard held(tty_lock);
    tp->pgrp = group;
    return 0;
}

static int set_owner(tty* tp, const proc* p, pid_t owner)
{
    if (owner >= 0) {
        const proc* named = proc_find(owner);
        return named ? set_foreground(tp, p, named->pgrp) : ESRCH;
    }
    pgrp* group = owner == INT32_MIN ? nullptr : pgrp_find(-owner);
    return group ? set_foreground(tp, p, group) : EINVAL;
}

static int group_request(tty* tp, ioctl_word cmd, int* value, const proc* p)
{
    if (cmd == TIOCSPGRP && *value == -1)
        return EINVAL;
    mutex_guard held(proc_lock);
    // A terminal that belongs to no session may still have an owner for SIGIO.
    const bool unowned = !tp->session && (cmd == FIOGETOWN || cmd == FIOSETOWN);
    if (!unowned && !tty_controls(tp, p))
        return ENOTTY;
    switch (cmd) {
    case TIOCSPGRP:
        return set_foreground(tp, p, pgrp_find(*value));
    case FIOSETOWN:
        return set_owner(tp, p, *value);
    case TIOCGPGRP:
        *value = tp->pgrp ? tp->pgrp->id : -1;
        return 0;
    case FIOGETOWN:
        *value = tp->pgrp ? -tp->pgrp->id : 0;
        return 0;
    default:
        *value = tp->session->id;
        return 0;
    }
}

static int may_inject(tty* tp, int flags, lwp* l)
{
    const int refusal = kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_INJECT, tp);
    if (refusal == 0)
        return 0;
    if (!(flags & FREAD))
        return EPERM;
    mutex_guard held(proc_lock);
    if (!tty_controls(tp, l->process))
        return EACCES;
    // Else a program run under another identity could type at the shell that started it.
    const proc* leader = tp->session->leader;
    return leader && leader->cred == l->cred ? 0 : refusal;
}

static void print_status(tty* tp)
{
    char line[TTY_STATUS_SIZE];
    {
        mutex_guard held(proc_lock);
        ttygetinfo(tp, false, line, sizeof(line));
    }
    spin_guard held(tty_lock);
    ttyputinfo(tp, line);
}

static int may_read_console(lwp* l)
{
    vnode* vp;
    TRY(namei_simple_kernel("/dev/console", NSM_FOLLOW_NOEMULROOT, &vp));
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    const int error = VOP_ACCESS(vp, AM_READ, l->cred);
    vput(vp);
    return error;
}

static int redirect_console(tty* tp, bool on, lwp* l)
{
    mutex_guard held(constty_lock);
    if (!on) {
        atomic_cas(&constty, tp, nullptr);
        return 0;
    }
    if (const tty* other = constty; other && other != tp && other->is(tty::OPEN) && other->is(tty::CARRIER))
        return EBUSY;
    TRY(may_read_console(l));
    atomic_store_release(&constty, tp);
    return 0;
}

// The requests that need tty_lock and nothing else. False for any other.
static bool simple_request(tty* tp, ioctl_word cmd, void* data)
{
    int* const value = static_cast<int*>(data);
    auto* const size = static_cast<winsize*>(data);
    spin_guard held(tty_lock);
    switch (cmd) {
    case FIONBIO:
        break;
    case FIOASYNC:
        tp->state = (tp->state & ~tty::ASYNC) | (*value ? tty::ASYNC : 0u);
        break;
    case FIONREAD:
        *value = tty_readable(tp);
        break;
    case FIONWRITE:
    case TIOCOUTQ:
        *value = tp->outq.count;
        break;
    case FIONSPACE:
        *value = tp->outq.size - tp->outq.count;
        break;
    case TIOCGQSIZE:
        *value = tp->qsize;
        break;
    case TIOCFLUSH:
        ttyflush(tp, *value ? *value & TTY_FLUSH_BOTH : TTY_FLUSH_BOTH);
        break;
    case TIOCGETA:
        *static_cast<termios*>(data) = tp->termios;
        break;
    case TIOCGETD:
        *value = tp->linesw->number;
        break;
    case TIOCGLINED:
        strncpy(static_cast<char*>(data), tp->linesw->name, TTY_LDISC_NAME_SIZE);
        break;
    case TIOCEXCL:
        tp->state |= tty::EXCLUSIVE;
        break;
    case TIOCNXCL:
        tp->state &= ~tty::EXCLUSIVE;
        break;
    case TIOCHPCL:
        tp->termios.cflag |= HUPCL;
        break;
    case TIOCGWINSZ:
        *size = tp->winsize;
        break;
    case TIOCSWINSZ:
        if (std::exchange(tp->winsize, *size) != *size)
            ttysig(tp, TTYSIG_CONTROLLED, SIGWINCH);
        break;
    case TIOCSTART:
        if (tp->is(tty::OUTPUT_STOPPED) || (tp->termios.lflag & FLUSHOUTPUT))
            tty_restart_output(tp);
        break;
    case TIOCSTOP:
        tty_stop_output(tp);
        break;
    default:
        return false;
    }
    return true;
}

// A kernel that was built without the module passes the request on to the driver.
static int old_request(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l)
{
    int unavailable = ENOSYS;
    if (!tty_ttioctl_60_hook.is_set() && module_autoload("compat_60", MODULE_CLASS_EXEC) == ENOENT)
        unavailable = EPASSON;
    if (const int error = tty_ttioctl_60_hook.call_or(unavailable, tp, cmd, data, flags, l); error != EPASSON)
        return error;
    if (!tty_ttioctl_43_hook.is_set())
        module_autoload("compat_43", MODULE_CLASS_EXEC);
    return tty_ttioctl_43_hook.call_or(EPASSON, tp, cmd, data, flags, l);
}

int ttioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l)
{
    if (needs_foreground(cmd))
        TRY(wait_for_foreground(tp));
    if (simple_request(tp, cmd, data))
        return 0;

    int* const value = static_cast<int*>(data);
    char* const text = static_cast<char*>(data);
    switch (cmd) {
    case TIOCSETA:
    case TIOCSETAW:
    case TIOCSETAF:
        return set_modes(tp, cmd, static_cast<termios*>(data));
    case TIOCSETD:
        return set_discipline(tp, ttyldisc_lookup_bynum(*value), flags);
    case TIOCSLINED:
        text[TTY_LDISC_NAME_SIZE - 1] = '\0';
        return set_discipline(tp, ttyldisc_lookup(text), flags);
    case TIOCSQSIZE:
        return set_queue_size(tp, *value);
    case TIOCDRAIN:
        return ttywait(tp);
    case TIOCCONS:
        return redirect_console(tp, *value, l);
    case TIOCSCTTY:
        return become_controlling(tp, l->process);
    case TIOCSPGRP:
    case TIOCGPGRP:
    case TIOCGSID:
    case FIOSETOWN:
    case FIOGETOWN:
        return group_request(tp, cmd, value, l->process);
    case TIOCSTAT:
        print_status(tp);
        return 0;
    case TIOCSTI:
        TRY(may_inject(tp, flags, l));
        tp->linesw->input(uint8_t(*text), tp);
        return 0;
    default:
        return is_for_driver(cmd) ? EPASSON : old_request(tp, cmd, data, flags, l);
    }
}

int ttynullioctl(tty*, ioctl_word, void*, int, lwp*) { return EPASSON; }

int tty_common_ioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const int error = tp->linesw->ioctl(tp, cmd, data, flags, l);
    return error == EPASSON ? ttioctl(tp, cmd, data, flags, l) : error;
}
