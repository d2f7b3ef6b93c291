// System V message queues. Headers and text come from fixed pools, so sending and receiving allocate nothing.
#include <bit>

#include "arch/mips/copy.h"
#include "kern/ipc/sysv_table.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "syscalls/sysvipc.h"

namespace {

constexpr int MSG_HEADERS = 40, SEGMENT_SIZE = 8, FIRST_SEGMENTS = 2048;
static_assert(std::has_single_bit(unsigned(SEGMENT_SIZE)) && SEGMENT_SIZE >= 8 && SEGMENT_SIZE <= 1024,
              "the segment size must be a small power of 2");

// A sender owns the queue: it is copying its message in, or is the first to wait for room.
constexpr mode_t MSG_LOCKED = 0x200;

using segment_index = int16_t;
// Indexes are signed 16-bit numbers, so -1 can end a chain and a pool is limited to 32767
// segments.
constexpr segment_index END_OF_CHAIN = -1;

struct msg_header {
    list_link<msg_header> link;
    int32_t type;
    uint16_t size;
    segment_index text;
};

using msg_list = list<msg_header, &msg_header::link>;

struct msg_queue : msqid_ds {
    msg_list messages;
    uint32_t bytes;

    // A zero byte limit marks a free slot, which is why msg_set() refuses 0 and IPC_RMID stores
    // it.
    bool in_use() const { return msg_qbytes != 0; }
};

struct segment {
    char text[SEGMENT_SIZE];
    segment_index next;
};

// A message's text is a chain of segments; the free ones form another.
struct segment_pool {
    segment* segments = nullptr;
    segment_index first_free = END_OF_CHAIN;
    size_t free_count = 0;

    // Moves `count` segments from the head of the free list to a new chain. The caller must have
    // compared `count` with free_count, as running out is not detected here. With 5, 3 free,
    // take(2) detaches 5, then links 3 in front of it and returns 3, 5. A count of 0 gives an
    // empty chain.
    segment_index take(size_t count)
    {
        segment_index chain = END_OF_CHAIN;
        for (free_count -= count; count != 0; --count)
            chain = std::exchange(first_free, std::exchange(segments[first_free].next, chain));
        return chain;
    }

    // Pushes the segments onto the free list one by one. The exchange that redirects a link also
    // yields the old successor, so the rest of the chain is not lost.
    void give_back(segment_index chain)
    {
        for (; chain != END_OF_CHAIN; ++free_count)
            chain = std::exchange(segments[chain].next, std::exchange(first_free, chain));
    }
};

} // namespace

struct msginfo msginfo = {
    .msgmax = FIRST_SEGMENTS * SEGMENT_SIZE,
    .msgmni = 40,
    .msgmnb = 2048,
    .msgtql = MSG_HEADERS,
    .msgssz = SEGMENT_SIZE,
    .msgseg = FIRST_SEGMENTS,
};

static mutex msgmutex; // guards all below
// As for the other facilities, sequence numbers stay below 32768: a higher one would make the identifier
// negative, which msgget's caller takes for a failure (and one identifier would be -1 itself).
static constinit ipc_table<msg_queue, INT16_MAX + 1> msqs;
static constinit segment_pool msgpool;
static msg_header msghdrs[MSG_HEADERS]{};
static constinit msg_list free_msghdrs;
static unsigned msg_copiers; // threads in the pool without the lock

// One for all queues, since room that one gives up may be what another's sender waits for.
static condvar msg_changed{};

static size_t segments_for(size_t size) { return howmany<size_t>(size, SEGMENT_SIZE); }

static void msg_freehdr(msg_header* message)
{
    msgpool.give_back(message->text);
    free_msghdrs.push_front(message);
    cv_broadcast(&msg_changed);
}

// Copies the type and `size` bytes of text with the lock dropped. The message is on no list.
template <typename Copy>
static int copy_message(msg_header* message, vaddr_t address, size_t size, Copy copy)
{
    // Counted while the lock is still held, so that set_segment_count() cannot replace the pool
    // during the copy.
    ++msg_copiers;
    // Declared before `unlocked`, so it runs once the lock has been retaken.
    scope_exit leave([] {
        --msg_copiers;
        cv_broadcast(&msg_changed);
    });
    mutex_released unlocked(msgmutex);

    TRY(copy(&message->type, user_ptr<void>(address), sizeof(message->type)));
    address += sizeof(message->type);
    segment_index at = message->text;
    for (size_t done = 0; done < size; done += SEGMENT_SIZE, at = msgpool.segments[at].next)
        TRY(copy(msgpool.segments[at].text, user_ptr<void>(address + done),
                 min<size_t>(SEGMENT_SIZE, size - done)));
    return 0;
}

// Sleeps, and finds the queue again.
static int await_change(int id, msg_queue** queue)
{
    const int error = cv_wait_sig(&msg_changed, &msgmutex);
    *queue = msqs.find(id);
    // The queue may have been removed, or the table resized, during the sleep, so callers must go
    // on with the pointer found here. A failed wait becomes EINTR, even if it asked for a restart.
    return error ? EINTR : *queue ? 0 : EIDRM;
}

int sys_msgget(lwp* l, const sys_msgget_args& args, syscall_result& result)
{
    mutex_guard held(msgmutex);
    msg_queue* queue;
    TRY(msqs.find_key(l, args.key, args.flags, &queue));
    if (!queue) {
        if (!(queue = msqs.first_free()))
            return ENOSPC;
        msqs.claim(queue, l, args.key, args.flags & ACCESSPERMS);
        queue->msg_qbytes = msginfo.msgmnb;
        queue->msg_ctime = time_second;
    }
    result = msqs.id_of(queue);
    return 0;
}

// Needs bytes under the queue's limit, segments in the shared pool and a header, which even an
// empty message takes. With 2040 of 2048 bytes queued, 8 more fit and 9 do not.
static bool has_room(const msg_queue* queue, size_t size)
{
    return size + queue->bytes <= queue->msg_qbytes && segments_for(size) <= msgpool.free_count &&
           !free_msghdrs.empty();
}

// Works in three stages: own the queue and wait for room, copy the text in with the lock dropped,
// then link the message if the queue still exists. The queue's byte count grows only in the last
// stage, so ownership has to last through the copy, or another sender could pass the room check on
// the same space.
int sys_msgsnd(lwp* l, const sys_msgsnd_args& args, syscall_result&)
{
    mutex_guard held(msgmutex);
    msg_queue* queue;
    TRY(msqs.find(l, args.id, IPC_W, &queue));

    bool owns_queue = false;
    scope_exit disown([&] {
        // Looks the queue up by identifier, since the pointer may be stale when this runs.
        if (msg_queue* owned = owns_queue ? msqs.find(args.id) : nullptr) {
            owned->perm.mode &= ~MSG_LOCKED;
            cv_broadcast(&msg_changed);
        }
    });
    for (;;) {
        // More segments than the pool holds would never come free.
        if (args.size > queue->msg_qbytes || segments_for(args.size) > size_t(msginfo.msgseg))
            return EINVAL;
        // Becomes true if nobody held the flag, and then stays true, since the flag seen on later
        // passes is this thread's own. Other senders wait even if their message would fit, so
        // small messages cannot keep overtaking a large one.
        owns_queue |= !(queue->perm.mode & MSG_LOCKED);
        queue->perm.mode |= MSG_LOCKED;
        if (owns_queue && has_room(queue, args.size))
            break;
        TRY(args.flags & IPC_NOWAIT ? EAGAIN : await_change(args.id, &queue));
    }

    msg_header* message = free_msghdrs.pop_front();
    message->size = args.size;
    message->text = msgpool.take(segments_for(args.size));
    // Until dismissed, gives back the header and segments on a failure below, before `disown` lets
    // the next sender in.
    scope_exit discard([&] { msg_freehdr(message); });

    TRY(copy_message(message, args.message.address(), args.size,
                     [](void* to, user_ptr<void> from, size_t size) { return copyin(from, to, size); }));
    // A receiver selects with 0 and negative values, so a message cannot have them as its type.
    if (message->type < 1)
        return EINVAL;
    if (!(queue = msqs.find(args.id)))
        return EIDRM;

    discard.dismiss();
    queue->messages.push_back(message);
    ++queue->msg_qnum;
    queue->bytes += message->size;
    queue->msg_lspid = l->process->pid;
    queue->msg_stime = time_second;
    return 0;
}

int sys_msgrcv(lwp* l, const sys_msgrcv_args& args, syscall_result& result)
{
    if (args.size > INT32_MAX)
        return EINVAL;

    // A negative type asks for the first message whose type is at most its magnitude.
    auto wanted = [&](const msg_header* message) {
        // For -5, type 3 matches as -3 >= -5, and type 7 does not. For a positive request the last
        // test never holds, since queued types are at least 1.
        return args.type == 0 || message->type == args.type || -message->type >= args.type;
    };

    mutex_guard held(msgmutex);
    msg_queue* queue;
    TRY(msqs.find(l, args.id, IPC_R, &queue));

    msg_header* message;
    while (!(message = queue->messages.find(wanted)))
        TRY(args.flags & IPC_NOWAIT ? ENOMSG : await_change(args.id, &queue));
    if (message->size > args.size && !(args.flags & MSG_NOERROR))
        return E2BIG;

    // The message is unlinked and the counters settled before copy_message() drops the lock. No
    // other receiver can then pick it, and `queue`, which may go stale, is not used again.
    queue->messages.remove(message);
    --queue->msg_qnum;
    queue->bytes -= message->size;
    queue->msg_lrpid = l->process->pid;
    queue->msg_rtime = time_second;
    scope_exit discard([&] { msg_freehdr(message); });

    const size_t size = min<size_t>(args.size, message->size);
    result = size;
    return copy_message(message, args.message.address(), size,
                        [](void* from, user_ptr<void> to, size_t count) { return copyout(from, to, count); });
}

static int msg_set(lwp* l, msg_queue* queue, const msqid_ds& wanted)
{
    if (wanted.msg_qbytes > queue->msg_qbytes)
        TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_SYSVIPC, KAUTH_SYSTEM_SYSVIPC_MSG_QUEUE_SIZE,
                                   wanted.msg_qbytes, queue->msg_qbytes));
    if (wanted.msg_qbytes == 0)
        return EINVAL;

    ipc_set_ownership(&queue->perm, wanted.perm);
    // The new limit may be below the bytes already queued. Senders whose message is within it then
    // wait until enough has been received.
    queue->msg_qbytes = min<uint32_t>(wanted.msg_qbytes, msginfo.msgmnb);
    queue->msg_ctime = time_second;
    cv_broadcast(&msg_changed);
    return 0;
}

int msgctl1(lwp* l, int id, int command, msqid_ds* status, uint32_t* bytes_queued)
{
    if (command != IPC_RMID && command != IPC_SET && command != IPC_STAT)
        return EINVAL;

    mutex_guard held(msgmutex);
    msg_queue* queue;
    TRY(msqs.find(l, id, command == IPC_STAT ? IPC_R : IPC_M, &queue));
    if (command == IPC_SET)
        return msg_set(l, queue, *status);

    if (command == IPC_STAT) {
        ipc_stat<msqid_ds>(*queue, status);
        if (bytes_queued)
            *bytes_queued = queue->bytes;
        return 0;
    }
    // A message still being copied is on no list and so is not freed here; the thread copying it
    // does that.
    while (msg_header* message = queue->messages.pop_front())
        msg_freehdr(message);
    // Clearing the limit frees the slot. Threads woken from await_change() then fail to find the
    // queue and return EIDRM.
    queue->msg_qnum = queue->bytes = queue->msg_qbytes = 0;
    cv_broadcast(&msg_changed);
    return 0;
}

int sys___msgctl50(lwp* l, const sys___msgctl50_args& args, syscall_result&)
{
    msqid_ds status;
    if (args.command == IPC_SET)
        TRY(copyin(args.status, &status));
    TRY(msgctl1(l, args.id, args.command, &status));
    return args.command == IPC_STAT ? copyout(status, args.status) : 0;
}

bool ipc_export_slot(unsigned index, msqid_export* record)
{
    // The lock covers one slot at a time, so an export of the whole table may mix slots from
    // different moments.
    mutex_guard held(msgmutex);
    const msg_queue* queue = msqs.at(index);
    if (!queue)
        return false;

    ipc_export_perm(queue->perm, &record->perm);
    record->messages = queue->msg_qnum;
    record->limit = queue->msg_qbytes;
    record->bytes = queue->bytes;
    record->last_sender = queue->msg_lspid;
    record->last_receiver = queue->msg_lrpid;
    record->send_time = queue->msg_stime;
    record->receive_time = queue->msg_rtime;
    record->change_time = queue->msg_ctime;
    return true;
}

// Resizing

static int set_queue_count(int count)
{
    mutex_guard held(msgmutex);
    TRY(msqs.resize(count));
    msginfo.msgmni = count;
    return 0;
}

// Both chains have the length that the message's size gives. The old one is not given back, as its
// whole pool is about to be deleted.
static void move_text(msg_header* message, const segment_pool& from, segment_pool& to)
{
    segment_index old = std::exchange(message->text, to.take(segments_for(message->size)));
    for (segment_index at = message->text; at != END_OF_CHAIN;
         at = to.segments[at].next, old = from.segments[old].next)
        memcpy(to.segments[at].text, from.segments[old].text, SEGMENT_SIZE);
}

static int set_segment_count(int count)
{
    if (count < 1 || count > INT16_MAX)
        return EINVAL;
    kmem_array<segment> segments(count, KM_NOSLEEP);
    if (!segments)
        return ENOMEM;

    mutex_guard held(msgmutex);
    // A message being copied is on no list, so the move below would miss it, and its thread is
    // using the old segments without the lock. Holding the lock from here on keeps new copies from
    // starting.
    while (msg_copiers != 0)
        cv_wait(&msg_changed, &msgmutex);
    // With 2048 segments and 2000 free, 48 are in use, so a count of 40 fails. The first call has
    // no pool to compare with.
    if (msgpool.segments && msginfo.msgseg - msgpool.free_count > segments.size())
        return EBUSY;

    segment_pool resized = {segments.release()};
    for (segment_index index = 0; index < count; ++index) {
        resized.segments[index].next = END_OF_CHAIN;
        resized.give_back(index);
    }
    for (msg_queue& queue : msqs) {
        for (msg_header* message : queue.messages)
            move_text(message, msgpool, resized);
    }

    // The old array is deleted by its old length, so msgseg must not change before this.
    kmem_delete_array(std::exchange(msgpool, resized).segments, msginfo.msgseg);
    msginfo.msgseg = count;
    msginfo.msgmax = count * SEGMENT_SIZE;
    cv_broadcast(&msg_changed);
    return 0;
}

// One count changes at a time; the other is given as it stands.
static int msgrealloc(int queues, int segments)
{
    if (queues != msginfo.msgmni)
        TRY(set_queue_count(queues));
    return segments != msginfo.msgseg ? set_segment_count(segments) : 0;
}

static int resize_queues(int queues) { return msgrealloc(queues, msginfo.msgseg); }
static int resize_segments(int segments) { return msgrealloc(msginfo.msgmni, segments); }
static int sysctl_ipc_msgmni(const sysctl_request& rq) { return ipc_sysctl_setting<int, resize_queues>(rq); }
static int sysctl_ipc_msgseg(const sysctl_request& rq)
{
    return ipc_sysctl_setting<int, resize_segments>(rq);
}

SYSCTL_SETUP(sysctl_ipc_msg_setup)
{
    const auto node = ipc_sysctl_node(log);
    node.value("msgmni", "Max number of message queue identifiers", &msginfo.msgmni,
               {.flags = SYSCTL_F_READWRITE, .handler = sysctl_ipc_msgmni});
    node.value("msgseg", "Max number of number of message segments", &msginfo.msgseg,
               {.flags = SYSCTL_F_READWRITE, .handler = sysctl_ipc_msgseg});
}

int msginit()
{
    if (msginfo.msgseg > INT16_MAX) {
        printf("msginfo.msgseg = %d > 32767\n", msginfo.msgseg);
        return EINVAL;
    }
    cv_init(&msg_changed, "msgwait");
    free_msghdrs = {};
    for (msg_header& header : msghdrs)
        free_msghdrs.push_back(&header);

    // Called directly, because msgrealloc() would see both counts unchanged and build nothing. The
    // segments are tried only if the queue table succeeded.
    const int error = set_queue_count(msginfo.msgmni) ?: set_segment_count(msginfo.msgseg);
    if (error)
        printf("sysv_msg: cannot allocate memory\n");
    return error;
}

bool msg_in_use() { return msqs.any_in_use(); }
