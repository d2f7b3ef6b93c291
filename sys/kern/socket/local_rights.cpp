// Descriptors passed over local sockets.
//
// On the way, a message holds a reference to each file. Closing the files of a message that is thrown away
// can throw away more messages, to any depth, so a thread does it. That thread also finds the sockets that
// are kept open only by messages in each other's buffers, where nobody can ever receive them.
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/sched/kthread.h"
#include "kern/socket/local.h"
#include "kern/time/time.h"

static_assert(sizeof(file*) == sizeof(int), "messages are converted in place");

static mutex rights_lock; // comes after softnet_lock; guards all below, and the files' counts of messages
static condvar collector_cv{};
static unsigned unp_rights; // on their way
static file* unp_deferred;  // to be closed

static local_pcb* local_pcb_of(const file* fp)
{
    const auto* so = fp->type == DTYPE_SOCKET ? fp->data_as<socket>() : nullptr;
    return so && sofamily(so) == AF_LOCAL ? pcb_of(so) : nullptr;
}

static void count_message(file* fp, int delta)
{
    fp->message_count += delta;
    unp_rights += delta;
}

static void discard(file* fp)
{
    mutex_guard held(rights_lock);
    count_message(fp, -1);
    if (fp->deferred_closes++ == 0)
        fp->deferred_next = std::exchange(unp_deferred, fp);
    cv_signal(&collector_cv);
}

// Calls visit(file) for each file in the records from `records` on.
template <typename Visit>
static void for_each_passed_file(const mbuf* records, Visit visit)
{
    for (; records; records = records->nextpkt)
        for (const mbuf* m = records; m; m = m->next)
            if (mbuf_carries_rights(m))
                for (file* fp : passed_rights<file*>(m))
                    visit(fp);
}

void unp_dispose(mbuf* records) { for_each_passed_file(records, discard); }

static int take_file(int fd, file** result)
{
    fd_ref fp(fd);
    if (!fp)
        return EBADF;
    if (fp->type == DTYPE_KQUEUE) // it makes sense only with the descriptor table it was made for
        return EINVAL;

    file_hold(*result = fp);
    if (local_pcb* unp = local_pcb_of(fp))
        unp->passed_as = fp;
    mutex_guard held(rights_lock);
    if (unp_rights == 0)
        cv_signal(&collector_cv);
    count_message(fp, +1);
    return 0;
}

int unp_internalize(mbuf* control)
{
    auto* header = control->data_as<cmsghdr>();
    const size_t size = control->len, length = header->cmsg_len;
    if (control->next || size < sizeof(cmsghdr) || !mbuf_carries_rights(control) ||
        length < sizeof(cmsghdr) || length > size || CMSG_ALIGN(length) < size || length % sizeof(int) != 0)
        return EINVAL;

    const passed_rights<file*> files(control);
    for (file*& entry : files) {
        if (const int error = take_file(reinterpret_cast<int&>(entry), &entry)) {
            for (file** taken = files.begin(); taken != &entry; taken++)
                discard(*taken);
            return error;
        }
    }
    return 0;
}

// From a failure on, the entries are -1; the receiver closes the descriptors before them.
int unp_externalize(mbuf* rights, lwp*, bool close_on_exec)
{
    int error = 0;
    for (file*& entry : passed_rights<file*>(rights)) {
        file* fp = entry;
        int& fd = reinterpret_cast<int&>(entry);
        if (error || (error = fd_dup(fp, 0, &fd, close_on_exec))) {
            fd = -1;
            discard(fp);
            continue;
        }
        mutex_enter(&rights_lock);
        count_message(fp, -1);
        mutex_exit(&rights_lock);
        closef(fp);
    }
    return error;
}

// A listener answers for the connections that it has not handed out yet.
template <typename Visit>
static void for_each_inbox(socket* so, Visit visit)
{
    visit(&so->rcv);
    for (const auto& queue : so->queues)
        for (socket* connection : queue)
            visit(&connection->rcv);
}

template <typename Visit>
static void for_each_suspect_held_by(const local_pcb* holder, Visit visit)
{
    for_each_inbox(holder->so, [&](const socket_buffer* sb) {
        for_each_passed_file(sb->first, [&](const file* fp) {
            if (local_pcb* unp = local_pcb_of(fp); unp && unp->suspect)
                visit(unp);
        });
    });
}

// Suspects are the sockets that have no references but messages. One that is in a message outside the
// suspects' buffers can still be reached, and through it those that it holds.
static void find_unreachable()
{
    mutex_guard held(rights_lock);
    for (local_pcb* unp : local_pcbs) {
        const file* fp = unp->passed_as;
        unp->suspect = fp && fp->count != 0 && fp->count == fp->message_count;
        unp->outside_references = unp->suspect ? fp->message_count : 0;
        unp->visited = false;
    }
    for (const local_pcb* unp : local_pcbs)
        if (unp->suspect)
            for_each_suspect_held_by(unp, [](local_pcb* inside) { inside->outside_references--; });

    for (bool progress = true; std::exchange(progress, false);) {
        for (local_pcb* unp : local_pcbs) {
            if (unp->suspect && unp->outside_references != 0 && !std::exchange(unp->visited, true)) {
                for_each_suspect_held_by(unp, [](local_pcb* inside) { inside->outside_references++; });
                progress = true;
            }
        }
    }
}

// Emptying their buffers is enough: that drops the references which keep them open.
static void unp_gc()
{
    mutex_guard held(softnet_lock);
    find_unreachable();
    for (const local_pcb* unp : local_pcbs) {
        if (unp->suspect && !unp->visited) {
            for_each_inbox(unp->so, [](socket_buffer* sb) {
                unp_dispose(sb->first);
                sbflush(sb);
            });
        }
    }
}

// Closing a descriptor can complete a cycle without anybody telling us, so while files are on their way we
// look once a second.
static void unp_thread(void*)
{
    mutex_guard held(rights_lock);
    for (int last_collection = getticks();;) {
        if (file* fp = unp_deferred) {
            unp_deferred = fp->deferred_next;
            unsigned closes = std::exchange(fp->deferred_closes, 0);
            mutex_released unlocked(rights_lock);
            while (closes-- != 0)
                closef(fp);
        } else if (unp_rights != 0 && unsigned(getticks() - last_collection) >= unsigned(hz)) {
            last_collection = getticks();
            mutex_released unlocked(rights_lock);
            unp_gc();
        } else {
            cv_timedwait(&collector_cv, &rights_lock, unp_rights != 0 ? hz : 0);
        }
    }
}

void uipc_init()
{
    cv_init(&collector_cv, "unpgc");
    if (const int error =
            kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, unp_thread, nullptr, nullptr, "unpgc"))
        panic("unpgc: no thread, error %d", error);
}
