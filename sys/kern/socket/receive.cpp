// Receiving: taking the first record of a receive buffer apart into address, control messages and data.
//
// The protocol may append to the buffer whenever the socket is unlocked, but nobody else takes from it, so
// the receiver's place in it stays valid.
#include <initializer_list>

#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/socket/socket.h"
#include "lib/string.h"

namespace {

class receiver {
public:
    socket* const so;
    uio* const to;
    mbuf **address, **data, **control; // where the next of each goes, if the caller wants it
    int flags;

    // Unless it is peeking, `m` is the first mbuf of the buffer. Null at the end of the record.
    mbuf* m = nullptr;
    int offset = 0;         // into m
    size_t peeked = 0;      // bytes
    bool delivered = false; // something other than data
    restartable_wait wait = {};

    int run();

private:
    bool peeking() const { return flags & MSG_PEEK; }
    bool atomic() const { return so->proto->flags & PRF_ATOMIC; }
    bool nonblocking() const { return (so->state & SS_NBIO) || (flags & (MSG_DONTWAIT | MSG_NBIO)); }
    bool nothing_more_coming() const
    {
        return so->error || so->receive_error || (so->state & SS_CANTRCVMORE);
    }

    bool should_wait() const;
    bool cannot_wait(int* result);
    mbuf* advance();
    mbuf* take_or_copy();
    int read_control();
    int hand_over(int count);
    bool passed_mark(size_t count);
    bool wait_for_rest(mbuf* last_seen);
    int read_data();
    int read_record();
    void tell_protocol();
};

} // namespace

static void pass_on(mbuf*** link, mbuf* m)
{
    if (*link) {
        **link = m;
        *link = &m->next;
    } else {
        m_free(m);
    }
}

static bool has_boundary(const mbuf* record)
{
    for (const mbuf* m = record; m; m = m->next)
        if (m->type == MBT_OOBDATA || (m->flags & MF_EOR))
            return true;
    return record->nextpkt != nullptr;
}

// A blocking MSG_WAITALL does not wait here but takes what there is: the sender may need the room to go on.
bool receiver::should_wait() const
{
    const socket_buffer& sb = so->rcv;
    if (!sb.first)
        return true;
    const bool all_or_nothing = (flags & MSG_WAITALL) && nonblocking() && to->resid <= sb.hiwat;
    return !(flags & MSG_DONTWAIT) && sb.used.bytes < to->resid &&
           (sb.used.bytes < sb.lowat || all_or_nothing) && !atomic() && !nothing_more_coming() &&
           !has_boundary(sb.first);
}

// Whether the call ends instead of waiting, and how.
bool receiver::cannot_wait(int* result)
{
    *result = 0;
    if (int& pending = so->error ? so->error : so->receive_error; pending != 0)
        *result = peeking() ? pending : std::exchange(pending, 0);
    else if (so->state & SS_CANTRCVMORE)
        return true;
    else if (!(so->state & (SS_ISCONNECTED | SS_ISCONNECTING)) && (so->proto->flags & PRF_CONNREQUIRED))
        *result = ENOTCONN;
    else if (to->resid == 0)
        return true;
    else if (nonblocking())
        *result = EWOULDBLOCK;
    return *result != 0;
}

// Moves on to the next mbuf of the record, and returns the one it has left, unless that stays in the buffer.
mbuf* receiver::advance()
{
    m = m->next;
    offset = 0;
    return peeking() ? nullptr : sbtake(&so->rcv);
}

// A peek's copy is made under the socket's lock, often softnet_lock, which the network's timers take too: it
// is not waited for, and is null when there is no memory for it.
mbuf* receiver::take_or_copy()
{
    delivered = true;
    const mbuf* original = m;
    if (mbuf* taken = advance())
        return taken;
    mbuf* copy = m_get_sized(MB_DONTWAIT, original->type, original->len);
    if (copy)
        memcpy(copy->data, original->data, original->len);
    return copy;
}

int receiver::read_control()
{
    int error = 0;
    const domain* dom = so->proto->domain;
    while (m && m->type == MBT_CONTROL) {
        mbuf* message = take_or_copy();
        if (!message)
            return ENOBUFS;
        if (mbuf_carries_rights(message) && dom->externalize) {
            socket_released unlocked(so);
            if (peeking()) { // they are still files, and not ours yet
                for (int& fd : passed_rights<int>(message))
                    fd = -1;
            } else if (!control) {
                dom->dispose(message);
            } else if (const int failure = dom->externalize(message, curlwp, flags & MSG_CMSG_CLOEXEC)) {
                error = failure;
            }
        }
        pass_on(&control, message);
    }
    return error;
}

// Gives the caller the next bytes of the current mbuf, and moves past them.
int receiver::hand_over(int count)
{
    if (!data) {
        socket_released unlocked(so);
        TRY(uiomove(m->data + offset, count, to));
    } else {
        if (count != 0 && (peeking() || count < m->len)) {
            mbuf* copy = m_copym(m, offset, count, MB_DONTWAIT); // under the lock: see take_or_copy()
            if (!copy)
                return ENOBUFS;
            *std::exchange(data, &m_last(copy)->next) = copy;
        }
        to->resid -= count;
    }

    // The protocol may have added to the mbuf meanwhile.
    if (offset + count == m->len) {
        flags |= m->flags & MF_EOR ? MSG_EOR : 0;
        if (mbuf* taken = advance())
            pass_on(&data, taken);
    } else if (peeking()) {
        offset += count;
    } else {
        sbdrop(&so->rcv, count);
    }
    return 0;
}

// Accounts for bytes read, and tells whether that has brought the reader to the out-of-band mark.
bool receiver::passed_mark(size_t count)
{
    if (peeking())
        peeked += count;
    if (so->oobmark == 0) {
        so->state &= ~SS_POLLRDBAND;
        return false;
    }
    if (peeking())
        return peeked == so->oobmark;
    if ((so->oobmark -= count) == 0)
        so->state |= SS_RCVATMARK;
    return so->oobmark == 0;
}

void receiver::tell_protocol()
{
    if (!peeking() && so->pcb && (so->proto->flags & PRF_WANTRCVD))
        so->ops().rcvd(so, flags, curlwp);
}

// MSG_WAITALL, at the end of a stream's data so far. False if the call is to return with what it has.
bool receiver::wait_for_rest(mbuf* last_seen)
{
    socket_buffer* sb = &so->rcv;
    if (peeking() ? sb->first->nextpkt : sb->first) // a record with control messages has begun
        return false;

    const int seen = peeking() ? last_seen->len : 0;
    tell_protocol();
    for (;;) {
        offset = peeking() && last_seen->len > seen ? seen : 0;
        if ((m = !peeking() ? sb->first : offset != 0 ? last_seen : last_seen->next))
            return true;
        if (nothing_more_coming() || nonblocking() ||
            (peeking() && (sbspace(sb) == 0 || sb->first->nextpkt)) ||
            wait(so, [&] { return sbwait(sb); }) != 0)
            return false;
    }
}

int receiver::read_data()
{
    const bool out_of_band = m && m->type == MBT_OOBDATA;
    if (out_of_band)
        flags |= MSG_OOB;

    while (m && to->resid != 0 && m->type != MBT_CONTROL && (m->type == MBT_OOBDATA) == out_of_band) {
        so->state &= ~SS_RCVATMARK;
        wait.made_progress();
        size_t count = min<size_t>(to->resid, m->len - offset);
        if (so->oobmark != 0)
            count = min(count, so->oobmark - peeked);

        mbuf* current = m;
        TRY(hand_over(count));
        if (passed_mark(count) || (flags & MSG_EOR))
            break;
        if (!m && to->resid != 0 && (flags & MSG_WAITALL) && !atomic() && !wait_for_rest(current))
            break;
    }
    return 0;
}

int receiver::read_record()
{
    curlwp->rusage.ru_msgrcv++;
    m = so->rcv.first;
    int error = 0;
    if ((so->proto->flags & (PRF_ADDR | PRF_ADDR_OPT)) && m->type == MBT_SONAME) {
        if (mbuf* name = take_or_copy())
            pass_on(&address, name);
        else
            error = ENOBUFS;
    }
    if (!error)
        error = read_control();
    if (!error)
        error = read_data();

    // A message is read only once, unless the attempt has failed without touching it.
    if (m && atomic() && (delivered || !error)) {
        if (mbuf_bytes(m) > offset)
            flags |= MSG_TRUNC;
        if (!peeking())
            sbdroprecord(&so->rcv);
    }
    tell_protocol();
    return error;
}

int receiver::run()
{
    const size_t wanted = to->resid;
    socket_buffer* sb = &so->rcv;
    socket_guard held(so);
    for (;;) {
        TRY(sblock(sb, flags & MSG_DONTWAIT));
        int result = 0;
        const bool ready = !should_wait();
        if (ready)
            result = read_record();
        sbunlock(sb);

        if (!ready) {
            if (cannot_wait(&result))
                return result;
            TRY(wait(so, [&] { return sbwait(sb); }));
        } else if (result || delivered || wanted == 0 || to->resid != wanted || (flags & MSG_EOR) ||
                   peeking() || atomic()) {
            return result;
        }
    }
}

static int receive_out_of_band(socket* so, uio* to, int flags)
{
    mbuf_chain data(m_get(MB_WAIT, MBT_DATA));
    {
        socket_guard held(so);
        TRY(so->ops().recvoob(so, data, flags & MSG_PEEK));
    }
    for (const mbuf* m = data; m; m = m->next)
        TRY(uiomove(m->data, m->len, to));
    return 0;
}

int soreceive(socket* so, mbuf** address, uio* to, mbuf** data, mbuf** control, int* flags)
{
    for (mbuf** result : {address, data, control})
        if (result)
            *result = nullptr;
    receiver call = {so, to, address, data, control, flags ? *flags & ~MSG_EOR : 0};
    if (call.flags & MSG_OOB)
        return receive_out_of_band(so, to, call.flags);
    const int error = call.run();
    if (flags)
        *flags |= call.flags;
    return error;
}
