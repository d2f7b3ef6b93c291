// The messages of a user-space file system: queued for the server, read through its descriptor, answered in
// place, and failed all together when the server goes away. The server's own requests (flushes, an unmount)
// are carried out by the mount's server-operation thread, so that its write never waits for a vnode lock.
#include "arch/mips/intr.h"
#include "fs/puffs/puffs.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/putter.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/proc.h"
#include "kern/sched/kthread.h"
#include "kern/signal/signal.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/namecache.h"
#include "lib/string.h"
#include "uvm/pager.h"

namespace {

// Parks keep their lock and condition variable constructed from one use to the next.
constinit object_cache<puffs_park> park_cache{};

int construct_park(void*, void* object, int)
{
    // Zeroed before construction, so every field outside the lock and the condition variable
    // begins as null or zero.
    auto* park = new (memset(object, 0, sizeof(puffs_park))) puffs_park;
    mutex_init(&park->lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&park->cv, "puffsrpl");
    return 0;
}

// Undoes construct_park when the cache gives the memory back. The message buffer is not freed
// here, since park_release has done that before the park returns to the cache.
void destruct_park(void*, void* object)
{
    auto* park = static_cast<puffs_park*>(object);
    mutex_destroy(&park->lock);
    cv_destroy(&park->cv);
}

// The signals that may end a wait for the server.
constexpr sigset_t interrupting = sigset_t::of(SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGTERM);

// Looks for the same five signals as `interrupting`, but without sleeping, so puffs_msg_enqueue
// can give up before the message is queued. The two lists must stay alike.
bool interrupt_pending(lwp* l)
{
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGTERM})
        if (sigispending(l, signo))
            return true;
    return false;
}

void park_hold(puffs_park* park) { park->refs++; } // park lock held

// Drops a reference and the park's lock; the last one frees it.
void park_release(puffs_park* park, int count = 1)
{
    // `count` lets a caller drop its own temporary reference together with a queue's in one step.
    // With refs at 3 and a count of 2, the park lives on for its remaining holder.
    park->refs -= count;
    const bool last = park->refs == 0;
    // The lock goes before the free because it lives inside the park. With refs at 0 nobody else
    // can reach the park, so `last` still holds after the unlock.
    mutex_exit(&park->lock);
    if (last) {
        if (park->saved) {
            // Converted and not yet back: the old form is the message, the current one is kept aside.
            kmem_free(park->msg, park->buf_len);
            kmem_free(park->saved, park->saved_len);
        } else {
            kmem_free(park->msg, park->buf_len);
        }
        park_cache.put(park);
    }
}

// Records a failure that no reply will follow, and tells whoever waits. Park lock held.
void park_fail(puffs_mount* pmp, puffs_park* park, int error)
{
    // The result is stored before PARK_DONE, and the lock is held throughout, so a waiter that
    // sees the flag also finds the error.
    park->msg->result = error;
    park->flags |= PARK_DONE;
    if (park->flags & PARK_HAS_CALLBACK)
        park->done(pmp, park->msg, park->done_argument);
    cv_wakeup_all(&park->cv);
}

// Sends a copy of `frame` as a message without reply. The allocation may sleep, so no park lock or
// mount lock may be held here; the frame stays the caller's.
void send_simple(puffs_mount* pmp, const void* frame, size_t length, uint16_t op_class, uint16_t op_type)
{
    puffs_park* park;
    void* message;
    if (puffs_msgmem_alloc(length, &park, &message, true) != 0)
        return;
    memcpy(message, frame, length);
    auto* header = static_cast<puffs_header*>(message);
    header->op_class = op_class;
    header->op_type = op_type;
    puffs_msg_setfaf(park);
    puffs_msg_enqueue(pmp, park);
    // Drops the allocation's reference. If the message was queued, the queue's reference keeps it
    // until a reader is done with it; if the mount was not running, this frees it at once.
    puffs_msgmem_release(park);
}

} // namespace

void puffs_msgif_init() { park_cache.init("puffprkl", IPL_NONE, 0, construct_park, destruct_park); }

void puffs_msgif_destroy() { pool_cache_bootstrap_destroy(&park_cache); }

// Gives a zeroed message buffer and a park holding one reference, the caller's, to be dropped with
// puffs_msgmem_release. With `may_sleep` false neither allocation waits, and ENOMEM leaves nothing
// allocated.
int puffs_msgmem_alloc(size_t length, puffs_park** parkp, void** message, bool may_sleep)
{
    const int flags = may_sleep ? KM_SLEEP : KM_NOSLEEP;
    void* buffer = kmem_zalloc(length, flags);
    if (!buffer)
        return ENOMEM;
    puffs_park* park = park_cache.get(may_sleep ? PR_WAITOK : PR_NOWAIT);
    if (!park) {
        kmem_free(buffer, length);
        return ENOMEM;
    }
    // All but the constructed lock and condition variable start afresh.
    park->saved = nullptr;
    park->saved_len = 0;
    park->done = nullptr;
    park->done_argument = nullptr;
    park->msg = static_cast<puffs_header*>(buffer);
    // The whole buffer goes to the server unless puffs_msg_setdelta shortens it.
    park->copy_len = park->buf_len = uint32_t(length);
    park->refs = 1;
    park->flags = PARK_WANTS_REPLY;
    *parkp = park;
    *message = buffer;
    return 0;
}

// Gives up the caller's reference; null is accepted. A park that is still queued or being read
// survives until the last of those references goes.
void puffs_msgmem_release(puffs_park* park)
{
    if (!park)
        return;
    mutex_enter(&park->lock);
    park_release(park);
}

// Takes no lock, so it belongs before puffs_msg_enqueue, while the caller is the park's only
// holder.
void puffs_msg_setfaf(puffs_park* park) { park->flags &= ~PARK_WANTS_REPLY; }

// Sends less than the buffer holds, leaving room for a larger reply: a buffer of 1000 bytes with a
// delta of 900 hands the server 100 and still accepts 1000 back. The delta must not exceed the
// buffer, or the unsigned length wraps.
void puffs_msg_setdelta(puffs_park* park, size_t delta) { park->copy_len = park->buf_len - uint32_t(delta); }

void puffs_msg_setinfo(puffs_park* park, uint16_t op_class, uint16_t op_type, uint32_t cookie)
{
    // The mask keeps the flag bits out of the class; puffs_msg_enqueue adds the no-reply bit
    // itself.
    park->msg->op_class = op_class & PUFFS_CLASS_MASK;
    park->msg->op_type = op_type;
    park->msg->cookie = cookie;
}

// Makes the request asynchronous: puffs_msg_wait then returns without sleeping, and `done` runs
// when the reply or a failure arrives. It has to be set before the enqueue, because the reply may
// come as soon as the message is queued.
void puffs_msg_setcall(puffs_park* park, puffs_callback done, void* argument)
{
    park->done = done;
    park->done_argument = argument;
    park->flags |= PARK_HAS_CALLBACK;
}

// For a server of the earlier format the message goes out in its old form, when the compatibility module
// knows one.
static void convert_outgoing(puffs_park* park)
{
    // The hook sees only the message, so the header must carry the buffer's length before the
    // call.
    park->msg->buf_len = park->buf_len;
    void* old;
    int32_t delta;
    if (puffs_out_50_hook.call_or(ENOSYS, park->msg, &old, &delta) != 0)
        return;
    park->saved = std::exchange(park->msg, static_cast<puffs_header*>(old));
    // The delta is signed, since the old form may be shorter or longer. For a buffer of 200 and a
    // delta of -8, `buf_len` becomes 192, `saved_len` keeps 200, and `copy_len` shrinks by the
    // same 8.
    park->saved_len = std::exchange(park->buf_len, uint32_t(int32_t(park->buf_len) + delta));
    park->copy_len = uint32_t(int32_t(park->copy_len) + delta);
}

// Queues the message and gives the queue a reference of its own. Nothing is returned: a message
// that could not be sent is marked PARK_HAS_ERROR, and puffs_msg_wait hands its result to the
// caller.
void puffs_msg_enqueue(puffs_mount* pmp, puffs_park* park)
{
    park->flags &= ~(PARK_DONE | PARK_HAS_ERROR);
    // Conversion comes first, because the header fields below must be written into the form that
    // goes out, and dispatch_reply later looks for the request number there.
    if (pmp->old_format && !park->saved)
        convert_outgoing(park);
    puffs_header* msg = park->msg;
    msg->buf_len = park->buf_len;
    lwp* l = curlwp;
    // Only a request that wants a reply gets a new number. A response from puffs_msg_sendresp
    // therefore keeps the number the server put in its own request.
    if (!(park->flags & PARK_WANTS_REPLY)) {
        msg->op_class |= PUFFS_CLASS_NO_REPLY;
    } else {
        mutex_guard held(pmp->lock);
        msg->req_id = pmp->next_request++;
    }
    msg->pid = l->process->pid;
    msg->lwpid = l->lid;

    // With a signal already pending the wait would end at once, so the message is not sent at all.
    // Requests with a callback and those without a reply do not sleep, and pass.
    if ((park->flags & PARK_WANTS_REPLY) && !(park->flags & PARK_HAS_CALLBACK) && interrupt_pending(l)) {
        park->flags |= PARK_HAS_ERROR;
        msg->result = EINTR;
        const uint16_t op_class = msg->op_class & PUFFS_CLASS_MASK;
        if (op_class != PUFFS_CLASS_VNODE ||
            (msg->op_type != PUFFS_VN_INACTIVE && msg->op_type != PUFFS_VN_RECLAIM))
            return;
        // The server must still hear that the node goes.
        msg->op_class |= PUFFS_CLASS_NO_REPLY;
        // The message goes on without a reply, while PARK_HAS_ERROR remains set, so the caller's
        // puffs_msg_wait still returns EINTR without sleeping.
        park->flags &= ~PARK_WANTS_REPLY;
    }

    {
        // The status test and the insertion share one hold of the mount lock. Otherwise
        // puffs_userdead could empty the queues in between, and the park would be left on a queue
        // nobody drains.
        mutex_guard held(pmp->lock);
        if (pmp->status == PUFFS_RUNNING) {
            {
                mutex_guard parked(park->lock);
                park->flags |= PARK_ON_SEND_QUEUE;
                park_hold(park);
            }
            pmp->send_queue.push_back(park);
            pmp->send_queue_length++;
            cv_wakeup_all(&pmp->send_cv);
        } else {
            park->flags |= PARK_HAS_ERROR;
            msg->result = ENXIO;
            return;
        }
    }
    // Called after the mount lock is dropped, the same lock that puffs_msgif_waitcount takes.
    // Readers asleep in puffs_msgif_getout have already been woken through `send_cv`.
    putter_notify(pmp->instance);
}

// Sleeps until the reply, a failure or one of the interrupting signals. The caller keeps its
// reference to the park in every case and must still release it.
int puffs_msg_wait(puffs_mount* pmp, puffs_park* park)
{
    lwp* l = curlwp;
    // All signals but the interrupting ones are blocked for the wait, so that an ordinary one,
    // such as a timer's, does not abandon a request the server may already be working on.
    const sigset_t blocked = sigset_t::all() - interrupting, saved = l->sigmask;
    (void)sigprocmask1(l, SIG_BLOCK, &blocked, nullptr);
    scope_exit restore([&] { (void)sigprocmask1(l, SIG_SETMASK, &saved, nullptr); });
    {
        mutex_guard held(pmp->lock);
        puffs_mp_reference(pmp);
    }
    // Takes the mount lock itself. On the EINTR path below this works because `held` is declared
    // later and is thus destroyed first.
    scope_exit unreference([pmp] {
        mutex_guard held(pmp->lock);
        puffs_mp_release(pmp);
    });

    puffs_header* msg = park->msg;
    mutex_enter(&park->lock);
    // Nothing to sleep for: the request is finished, failed in the enqueue, wants no reply, or
    // completes through its callback. The last two give 0 unless an error was recorded.
    if ((park->flags & (PARK_DONE | PARK_HAS_ERROR)) || !(park->flags & PARK_WANTS_REPLY) ||
        (park->flags & PARK_HAS_CALLBACK)) {
        const int result = (park->flags & (PARK_DONE | PARK_HAS_ERROR)) ? msg->result : 0;
        mutex_exit(&park->lock);
        return result;
    }
    while (!(park->flags & PARK_DONE)) {
        if (cv_wait_sig(&park->cv, &park->lock) == 0)
            continue;
        // Set under the park's lock, so that a reply arriving from here on is thrown away and not
        // copied for a caller that has left.
        park->flags |= PARK_WAITER_GONE;
        // The reply arrived together with the signal: the operation has happened, so its result is
        // returned instead of EINTR.
        if (park->flags & PARK_DONE)
            break;
        // The mount lock comes before a park's lock, so the park's is let go and taken again. In
        // that gap a reader may take the park off the send queue, which is why the flag is tested
        // anew.
        mutex_exit(&park->lock);
        mutex_guard held(pmp->lock);
        mutex_enter(&park->lock);
        if (park->flags & PARK_ON_SEND_QUEUE) {
            park->flags &= ~PARK_ON_SEND_QUEUE;
            pmp->send_queue.remove(park);
            pmp->send_queue_length--;
            // The queue's reference, dropped without a test for zero since the caller still holds
            // one. A park already read by the server stays on its way to a reply or to
            // puffs_userdead, which drops what is left.
            park->refs--;
        }
        mutex_exit(&park->lock);
        return EINTR;
    }
    const int result = msg->result;
    mutex_exit(&park->lock);
    return result;
}

// Waits as puffs_msg_wait does, then applies the server's hints about up to two nodes; either may
// be null. The flags are only set here, for later use by the node code.
int puffs_msg_wait2(puffs_mount* pmp, puffs_park* park, puffs_node* first, puffs_node* second)
{
    const int error = puffs_msg_wait(pmp, park);
    // The wait has ended but the caller's reference keeps the message, so it can be read without
    // the park's lock.
    const uint32_t setbacks = park->msg->setbacks;
    const auto apply = [setbacks](puffs_node* node, uint32_t inactive, uint32_t noref) {
        if (!node)
            return;
        mutex_guard held(node->lock);
        if (setbacks & inactive)
            node->flags |= PNODE_DO_INACTIVE;
        if (setbacks & noref)
            node->flags |= PNODE_NO_REF;
    };
    apply(first, PUFFS_SETBACK_INACTIVE_FIRST, PUFFS_SETBACK_NOREF_FIRST);
    apply(second, PUFFS_SETBACK_INACTIVE_SECOND, PUFFS_SETBACK_NOREF_SECOND);
    return error;
}

// Answers a request the server made, by echoing its header with `error` as the result. The frame
// is copied, so the caller may free it afterwards. Like send_simple, it may sleep.
void puffs_msg_sendresp(puffs_mount* pmp, const puffs_header* frame, int error)
{
    puffs_header response = *frame;
    response.result = error;
    send_simple(pmp, &response, sizeof response,
                frame->op_class | PUFFS_CLASS_NO_REPLY | PUFFS_CLASS_RESPONSE, frame->op_type);
}

// Tells the server of an error it caused, with no reply expected. The text is cut to the notice's
// field if too long.
void puffs_senderr(puffs_mount* pmp, puffs_error_kind kind, int error, const char* text, uint32_t cookie)
{
    auto* notice = kmem_new<puffs_error_notice>();
    notice->header.cookie = cookie;
    notice->error = error;
    strlcpy(notice->text, text, sizeof notice->text);
    send_simple(pmp, notice, sizeof *notice, PUFFS_CLASS_ERROR, kind);
    kmem_delete(notice);
}

void puffs_senderr_later(puffs_mount* pmp, puffs_error_kind kind, int error, const char* text,
                         uint32_t cookie)
{
    // Must not sleep, since a completion runs with its park's lock held. For the same reason the
    // message itself is built later, by the thread.
    auto* request = kmem_new<puffs_sopreq>(KM_NOSLEEP);
    if (!request)
        return; // the notice is advice: without memory for it, the server goes without
    request->type = sopreq_type::notice;
    request->notice = {.text = text, .error = error, .cookie = cookie, .kind = kind};
    mutex_guard held(pmp->sop_lock);
    // Without a thread nobody would take the request off the queue. The count changes under this
    // same lock, so the answer holds until the push.
    if (pmp->sop_threads == 0) {
        kmem_delete(request);
        return;
    }
    pmp->sop_queue.push_back(request);
    cv_wakeup_one(&pmp->sop_cv);
}

// Accepts 0 to PUFFS_RESULT_MAX, both included. Negative values are refused because the kernel
// uses them for codes of its own, such as ERESTART: a server's -3 comes back as EPROTO.
int puffs_check_result(puffs_mount* pmp, int result, const char* operation, uint32_t cookie)
{
    if (result >= 0 && result <= PUFFS_RESULT_MAX)
        return result;
    puffs_senderr(pmp, PUFFS_ERROR_RESULT, result, operation, cookie);
    return EPROTO;
}

void puffs_mp_reference(puffs_mount* pmp) { pmp->refs++; }

void puffs_mp_release(puffs_mount* pmp)
{
    if (--pmp->refs == 0)
        cv_wakeup_all(&pmp->refs_cv);
}

namespace {

// Takes the next message for a reader, sleeping for one unless `nonblocking`. The frame points
// into the park itself, so the token carries a reference until puffs_msgif_releaseout gives it
// back.
int puffs_msgif_getout(void* user, size_t, bool nonblocking, uint8_t** frame, size_t* length, void** token)
{
    auto* pmp = static_cast<puffs_mount*>(user);
    mutex_guard held(pmp->lock);
    puffs_mp_reference(pmp);
    scope_exit unreference([pmp] { puffs_mp_release(pmp); });
    while (pmp->status == PUFFS_RUNNING) {
        puffs_park* park = pmp->send_queue.first();
        if (!park) {
            if (nonblocking)
                return EWOULDBLOCK;
            // The status and the queue are looked at again after each wakeup: another reader may
            // have taken the message, or puffs_userdead may have ended the mount, which gives
            // ENXIO.
            TRY(cv_wait_sig(&pmp->send_cv, &pmp->lock));
            continue;
        }
        mutex_enter(&park->lock);
        park_hold(park);
        pmp->send_queue.remove(park);
        park->flags &= ~PARK_ON_SEND_QUEUE;
        pmp->send_queue_length--;
        // The waiter has been interrupted but has not yet got the mount lock to unqueue the park.
        // Clearing PARK_ON_SEND_QUEUE above tells it that the work, and the queue's reference, are
        // taken care of.
        if (park->flags & PARK_WAITER_GONE) {
            park_release(park, 2); // the queue's and the one just taken
            continue;
        }
        mutex_exit(&park->lock);
        park->msg->frame_len = park->copy_len;
        *frame = reinterpret_cast<uint8_t*>(park->msg);
        *length = park->copy_len;
        *token = park;
        return 0;
    }
    return ENXIO;
}

// Ends a read begun by puffs_msgif_getout. On entry the reader holds two references, the send
// queue's and its own: both go when no reply is awaited or the read failed, and one passes to the
// reply queue otherwise.
void puffs_msgif_releaseout(void* user, void* token, int status)
{
    auto* pmp = static_cast<puffs_mount*>(user);
    auto* park = static_cast<puffs_park*>(token);
    mutex_guard held(pmp->lock);
    mutex_enter(&park->lock);
    if (!(park->flags & PARK_WANTS_REPLY)) {
        park_release(park, 2);
        return;
    }
    if (status == 0) {
        pmp->reply_queue.push_back(park);
        park->flags |= PARK_ON_REPLY_QUEUE;
        park_release(park); // the read's; the send queue's becomes the reply queue's
        return;
    }
    // A frame cut short at close: an asynchronous request hears of it as well as a sleeping one.
    park_fail(pmp, park, status);
    park_release(park, 2);
}

// Counts messages, not bytes.
size_t puffs_msgif_waitcount(void* user)
{
    auto* pmp = static_cast<puffs_mount*>(user);
    mutex_guard held(pmp->lock);
    return pmp->send_queue_length;
}

// Matches a reply to its request by number. One that matches nothing on the reply queue is dropped
// silently.
void dispatch_reply(puffs_mount* pmp, puffs_header* frame, uint32_t length)
{
    mutex_enter(&pmp->lock);
    puffs_park* park = pmp->reply_queue.find([&](puffs_park* p) { return p->msg->req_id == frame->req_id; });
    if (!park) {
        mutex_exit(&pmp->lock);
        return;
    }
    mutex_enter(&park->lock);
    // With the queue's, this makes the two references released at the end. They keep the park in
    // place once the mount lock is gone, even if its waiter leaves.
    park_hold(park);
    pmp->reply_queue.remove(park);
    park->flags &= ~PARK_ON_REPLY_QUEUE;
    mutex_exit(&pmp->lock);

    // The limit is the buffer of the form that was sent, as `buf_len` was exchanged along with the
    // message in convert_outgoing.
    if (length > park->buf_len) {
        park_fail(pmp, park, EPROTO);
    } else if (!(park->flags & PARK_WAITER_GONE)) {
        // The reply goes over the request, whose bytes beyond it stay as they were: no completion or
        // conversion reads past what the server wrote into memory the request does not own.
        memcpy(park->msg, frame, length);
        if (park->saved) {
            const int converted = puffs_in_50_hook.call_or(EPROTO, park->msg, park->saved);
            // The hook has read the old form in `msg` and filled the one kept aside. Both pointers
            // and both lengths change places, so that the completion sees the current format and
            // park_release frees each buffer with its own size.
            std::swap(park->msg, park->saved);
            std::swap(park->buf_len, park->saved_len);
            if (converted) {
                park->msg->result = EPROTO;
                // puffs_senderr allocates and takes the mount lock, which may not be done under a
                // park's lock. The references taken above keep the park meanwhile.
                mutex_exit(&park->lock);
                puffs_senderr(pmp, PUFFS_ERROR_RESULT, EPROTO, "puffs_compat_incoming", frame->cookie);
                mutex_enter(&park->lock);
            }
        }
        if (park->flags & PARK_HAS_CALLBACK)
            park->done(pmp, park->msg, park->done_argument);
        cv_wakeup_all(&park->cv);
    }
    // Set after the wakeup, yet not too late: a woken waiter needs the park's lock to look at the
    // flags, and only park_release lets it go.
    park->flags |= PARK_DONE;
    park_release(park, 2);
}

// Sorts what the server writes: replies complete a waiting request, flushes and unmounts go to the
// server-operation thread, and anything else is answered with an error.
void puffs_msgif_dispatch(void* user, putter_hdr* putter_frame)
{
    auto* pmp = static_cast<puffs_mount*>(user);
    const uint32_t length = uint32_t(putter_frame->pth_framelen);
    auto* frame = reinterpret_cast<puffs_header*>(putter_frame);
    if (length < sizeof(puffs_header)) {
        // Only the bytes received are the server's; the rest of the answer is zeros.
        puffs_header answer{};
        memcpy(&answer, frame, length);
        answer.frame_len = length;
        puffs_msg_sendresp(pmp, &answer, EINVAL);
        return;
    }
    const uint16_t op_class = frame->op_class & PUFFS_CLASS_MASK;
    switch (op_class) {
    case PUFFS_CLASS_VFS:
    case PUFFS_CLASS_VNODE:
        return dispatch_reply(pmp, frame, length);
    case PUFFS_CLASS_FLUSH:
    case PUFFS_CLASS_UNMOUNT: {
        // A flush must have exactly its own size, as the whole structure is copied from the frame.
        // For an unmount only the header is used, and longer frames pass.
        if (op_class == PUFFS_CLASS_FLUSH && length != sizeof(puffs_flush))
            return puffs_msg_sendresp(pmp, frame, EINVAL);
        auto* request = kmem_new<puffs_sopreq>();
        memcpy(request->frame, frame,
               op_class == PUFFS_CLASS_FLUSH ? sizeof(puffs_flush) : sizeof(puffs_header));
        request->type = op_class == PUFFS_CLASS_FLUSH ? sopreq_type::flush : sopreq_type::unmount;
        {
            mutex_guard held(pmp->sop_lock);
            // Tested under the lock that the thread holds when it lowers the count, so a request
            // is either queued for a thread that will still answer it or refused here with ENXIO.
            if (pmp->sop_threads != 0) {
                pmp->sop_queue.push_back(request);
                cv_wakeup_one(&pmp->sop_cv);
                return;
            }
        }
        kmem_delete(request);
        return puffs_msg_sendresp(pmp, frame, ENXIO);
    }
    default:
        return puffs_msg_sendresp(pmp, frame, EOPNOTSUPP);
    }
}

// The server has closed its descriptor: every request is failed first, so that callers inside the
// mount can leave, and then the mount is removed by force.
int puffs_msgif_close(void* user)
{
    auto* pmp = static_cast<puffs_mount*>(user);
    mount* mp = pmp->mp;
    {
        mutex_guard held(pmp->lock);
        puffs_mp_reference(pmp);
        puffs_userdead(pmp);
        // Somebody else is unmounting already. This waits for that attempt to end and returns
        // ERESTART without starting a second one; the reference marks the mount as in use during
        // the sleep.
        if (pmp->unmounting) {
            while (pmp->unmounting)
                cv_wait(&pmp->unmount_cv, &pmp->lock);
            puffs_mp_release(pmp);
            return ERESTART;
        }
        // Keeps the mount structure through dounmount, since vfs_resume and the final release
        // still use it.
        vfs_ref(mp);
        puffs_mp_release(pmp);
    }
    // The instance that the mount points at is freed once this returns, so the mount must go whatever ends
    // the wait for the callers still inside it: a signal to the server, say, while a caller stands stopped.
    if (vfs_suspend_uninterruptible(mp) == 0) {
        (void)dounmount(mp, MNT_FORCE, curlwp);
        vfs_resume(mp);
    }
    vfs_rele(mp);
    return 0;
}

} // namespace

const putter_user_ops puffs_putter = {
    .getout = puffs_msgif_getout,
    .releaseout = puffs_msgif_releaseout,
    .waitcount = puffs_msgif_waitcount,
    .dispatch = puffs_msgif_dispatch,
    .close = puffs_msgif_close,
};

// Ends all traffic with the server and fails each queued request with ENXIO. Completions run from
// here with the mount lock held, so they must not take it.
void puffs_userdead(puffs_mount* pmp)
{
    // Set before the queues are emptied: from here puffs_msg_enqueue refuses new messages and
    // readers get ENXIO.
    pmp->status = PUFFS_DYING;
    for (park_queue* queue : {&pmp->send_queue, &pmp->reply_queue}) {
        while (puffs_park* park = queue->pop_front()) {
            mutex_enter(&park->lock);
            park_hold(park);
            // An interrupted waiter that is still waiting for the mount lock finds its flag
            // cleared and leaves the queue and the reference alone.
            park->flags &= ~(PARK_ON_SEND_QUEUE | PARK_ON_REPLY_QUEUE);
            if (queue == &pmp->send_queue)
                pmp->send_queue_length--;
            if (!(park->flags & PARK_WAITER_GONE))
                park_fail(pmp, park, ENXIO);
            else
                park->flags |= PARK_DONE;
            park_release(park, 2);
        }
    }
    cv_wakeup_all(&pmp->send_cv);
}

namespace {

// Writes back, and for a discard also frees, the pages that cover the given bytes. The end may not
// lie past the file's size.
int flush_range(vnode* vp, const puffs_flush& request)
{
    if (vp->type != VREG)
        return EINVAL;
    const int64_t end = request.end;
    if (end < 0 || end > vp->size || request.start < 0)
        return EINVAL;
    // The range is widened to whole pages: with pages of 4096 bytes, 5000 to 6000 becomes 4096 to
    // 8192. An end of 0 skips the order test below and is passed on as 0.
    const off_t low = trunc_page(request.start);
    const off_t high = round_page(end);
    if (end != 0 && low >= high)
        return EINVAL;
    // VOP_PUTPAGES expects the object's lock held and releases it itself, so there is no matching
    // exit here.
    rw_enter(vp->uobj.lock, RW_WRITER);
    return VOP_PUTPAGES(vp, low, high,
                        request.type == PUFFS_FLUSH_DISCARD_PAGES ? PGF_FREE | PGF_CLEANIT : PGF_CLEANIT);
}

int carry_out_flush(puffs_mount* pmp, const puffs_flush& request)
{
    // Handled before the lookup, since it concerns the whole mount and its cookie names no node.
    if (request.type == PUFFS_FLUSH_ALL_NAMES) {
        cache_purgevfs(pmp->mp);
        return 0;
    }
    vnode* vp;
    const int found = puffs_cookie2vnode(pmp, request.cookie, &vp);
    // This value is private to the node code and not an errno, so it is translated before it can
    // reach the server.
    if (found == PUFFS_NO_SUCH_NODE)
        return ENOENT;
    TRY(found);
    vnode_ref held(vp);
    switch (request.type) {
    case PUFFS_FLUSH_NAMES_OF_DIRECTORY:
        if (vp->type != VDIR)
            return EINVAL;
        cache_purge1(vp, nullptr, 0, PURGE_CHILDREN);
        return 0;
    case PUFFS_FLUSH_DISCARD_PAGES:
    case PUFFS_FLUSH_WRITE_PAGES:
        return flush_range(vp, request);
    default:
        return EINVAL;
    }
}

} // namespace

// Runs the queued requests one by one, the server's before any node release that is due, and drops
// the queue lock around each, because the work may sleep. It ends on an exit or an unmount
// request.
void puffs_sop_thread(void* argument)
{
    auto* pmp = static_cast<puffs_mount*>(argument);
    bool unmount_after = false;
    // A timeout of 0 makes cv_timedwait sleep until it is woken. With the cache on, the thread
    // wakes from time to time to see whether the first node release has come due.
    const int wait = puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE) ? puffs_sopreq_expire_timeout : 0;
    mutex_enter(&pmp->sop_lock);
    for (bool running = true; running;) {
        puffs_sopreq* request = pmp->sop_queue.pop_front();
        if (!request && !pmp->node_queue.empty() && puffs_tick_passed(pmp->node_queue.first()->due))
            request = pmp->node_queue.pop_front();
        if (!request) {
            (void)cv_timedwait(&pmp->sop_cv, &pmp->sop_lock, wait);
            continue;
        }
        mutex_exit(&pmp->sop_lock);
        const auto* frame = reinterpret_cast<const puffs_header*>(request->frame);
        switch (request->type) {
        case sopreq_type::flush: {
            puffs_flush flush;
            memcpy(&flush, request->frame, sizeof flush);
            puffs_msg_sendresp(pmp, frame, carry_out_flush(pmp, flush));
            break;
        }
        case sopreq_type::unmount:
            // Answered before the unmount begins, while the server can still be sent messages.
            puffs_msg_sendresp(pmp, frame, 0);
            // Held for the dounmount at the very end, which runs after this thread has given up
            // its claim on the puffs mount.
            vfs_ref(pmp->mp);
            unmount_after = true;
            running = false;
            break;
        case sopreq_type::notice: {
            const puffs_deferred_notice& notice = request->notice;
            puffs_senderr(pmp, notice.kind, notice.error, notice.text, notice.cookie);
            break;
        }
        case sopreq_type::node_release: {
            uint32_t cookie;
            memcpy(&cookie, request->frame, sizeof cookie);
            vnode* vp;
            if (puffs_cookie2vnode(pmp, cookie, &vp) == 0) {
                puffs_node* pn = vnode_to_pnode(vp);
                {
                    mutex_guard held(pn->lock);
                    // Cleared before the vrele, which may be the last reference and take the node
                    // with it.
                    pn->flags &= ~PNODE_SOP_RELEASE;
                }
                vrele(vp); // it may go once nothing else holds it
            }
            break;
        }
        case sopreq_type::exit:
            running = false;
            break;
        }
        kmem_delete(request);
        mutex_enter(&pmp->sop_lock);
    }
    // Releases not yet due are discarded without being carried out.
    while (puffs_sopreq* request = pmp->node_queue.pop_front())
        kmem_delete(request);
    // Whatever is left when the thread stops: flushes and unmounts are answered with ENXIO, so the
    // server is not left waiting for them, and the rest is only freed.
    while (puffs_sopreq* request = pmp->sop_queue.pop_front()) {
        mutex_exit(&pmp->sop_lock);
        if (request->type == sopreq_type::flush || request->type == sopreq_type::unmount)
            puffs_msg_sendresp(pmp, reinterpret_cast<const puffs_header*>(request->frame), ENXIO);
        kmem_delete(request);
        mutex_enter(&pmp->sop_lock);
    }
    mount* mp = pmp->mp;
    // Lowered in the same hold of the lock that found the queue empty, so no request can slip in
    // unanswered. `pmp` is not touched after the unlock, hence the copy of `mp` taken above.
    pmp->sop_threads--;
    cv_wakeup_all(&pmp->sop_cv);
    mutex_exit(&pmp->sop_lock);
    // Done only now, when the thread no longer counts as running, so that the unmount does not
    // find its own caller among the threads still at work.
    if (unmount_after) {
        (void)dounmount(mp, MNT_FORCE, curlwp);
        vfs_rele(mp);
    }
    kthread_exit(0);
}
