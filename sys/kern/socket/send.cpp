// Sending: cutting a program's data into mbufs for the protocol.
//
// Large pieces are not copied: their pages are borrowed, and mapped into the kernel. An interrupt that frees
// such an mbuf cannot undo that, so a thread does. The kernel addresses for borrowed pages come from a
// budget; a send that finds it spent copies instead, and never waits for another's data to drain.
#include "kern/alloc/pool.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/socket/init.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

// Moves a program's data, or a ready mbuf chain, into a socket's protocol and waits for buffer
// space as needed. sosend locks the send buffer; send_what_fits then checks the socket, measures
// the room, builds a packet and hands it over until the data or the room runs out. Large user
// segments become loaned mbufs, and the rest is copied. A freed loan goes on so_pendfree, from
// where a thread unmaps it and returns its address space. One lock guards that list and the
// budget.
constexpr size_t OOB_EXTRA_SPACE = 1024;
constexpr size_t MAX_LOAN = 64 << 10;
constexpr int MIN_SOMAXKVA = 16 << 20;

// A loan that starts in mid-page touches one page more than its length suggests: with 4 KB pages,
// 64 KB from offset 1 spans 17 pages.
static_assert(atop(MAX_LOAN) + 1 <= sizeof(mbuf_storage::pages) / sizeof(vm_page*));

int sock_loan_thresh = PAGE_SIZE;

static mutex so_pendfree_lock; // guards all below
static size_t somaxkva = MIN_SOMAXKVA, socurkva;
static mbuf* so_pendfree;
static condvar pendfree_thread_cv{};

static void return_to_budget(vsize_t size)
{
    spin_guard held(so_pendfree_lock);
    socurkva -= size;
}

// 0 when the budget or the kernel's address space is spent.
vaddr_t sokvaalloc(vaddr_t source, vsize_t size, socket*)
{
    {
        // The size is reserved before the allocation, so the spin lock is not held across it and
        // parallel senders cannot overshoot the limit together.
        spin_guard held(so_pendfree_lock);
        if (socurkva + size > somaxkva)
            return 0;
        socurkva += size;
    }
    const vaddr_t kva = uvm_km_alloc(kernel_map, size, atop(source) & uvmexp.colormask,
                                     UVM_KMF_VAONLY | UVM_KMF_COLORMATCH | UVM_KMF_NOWAIT);
    if (kva == 0)
        return_to_budget(size);
    return kva;
}

void sokvafree(vaddr_t kva, vsize_t size)
{
    // The range is given up before its budget, so socurkva never falls below what is really in
    // use.
    uvm_km_free(kernel_map, kva, size, UVM_KMF_VAONLY);
    return_to_budget(size);
}

// Runs when a loaned mbuf is freed. It only queues the mbuf, whose own_ext still holds the page
// list that undo_loan needs.
void soloanfree(mbuf* m, void*, size_t, void*)
{
    spin_guard held(so_pendfree_lock);
    m->next = std::exchange(so_pendfree, m);
    cv_signal(&pendfree_thread_cv);
}

static void undo_loan(mbuf* m)
{
    const auto start = reinterpret_cast<vaddr_t>(m->own_ext.buf);
    const vsize_t size = round_page(start + m->own_ext.size) - trunc_page(start);
    // The mapping goes first, then the pages, then the address range, so nothing is reused while
    // the old mapping still reaches it. The mbuf goes last because it holds the page array.
    pmap_kremove(trunc_page(start), size);
    pmap_update(pmap_kernel());
    uvm_unloan(m->own_ext.pages, atop(size), UVM_LOAN_TOPAGE);
    sokvafree(trunc_page(start), size);
    pool_cache_put(mb_cache, m);
}

static void sopendfree_thread(void*)
{
    spin_guard held(so_pendfree_lock);
    for (;;) {
        while (!so_pendfree)
            cv_wait(&pendfree_thread_cv, &so_pendfree_lock);
        mbuf* m = std::exchange(so_pendfree, so_pendfree->next);
        // undo_loan takes this lock itself to return the budget, so it is dropped here and held
        // again before the list is next tested.
        mutex_released unlocked(so_pendfree_lock);
        undo_loan(m);
    }
}

void soinit1()
{
    mutex_init(&so_pendfree_lock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&pendfree_thread_cv, "sopendfr");
    if (const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, sopendfree_thread, nullptr,
                                         nullptr, "sopendfree"))
        panic("soinit1 %d", error);
}

static int sysctl_kern_somaxkva(const sysctl_request& rq)
{
    int value = somaxkva;
    TRY(sysctl_exchange(rq, &value));
    // This also stops negative values before they become a size_t. A limit below the present use
    // is accepted: new loans then fail until enough has come back.
    if (value < MIN_SOMAXKVA)
        return EINVAL;
    spin_guard held(so_pendfree_lock);
    somaxkva = value;
    return 0;
}

SYSCTL_SETUP(sysctl_kern_somaxkva_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .computed<int>("somaxkva", "Maximum amount of kernel memory to be used for socket buffers",
                       sysctl_kern_somaxkva, {KERN_SOMAXKVA, SYSCTL_F_READWRITE});
}

// Lends the front of the transfer to an empty mbuf, if that is worth it and works.
static bool sosend_loan(socket* so, uio* from, mbuf* m, size_t space)
{
    iovec* segment = from->iov;
    // A loan has to be one contiguous range, so it stays within one iovec: of a 100000-byte
    // segment, 50000 are lent if that is the space.
    const size_t length = min(min(segment->len, from->resid), min(space, MAX_LOAN));
    if (sock_loan_thresh < 0 || length < max<size_t>(sock_loan_thresh, 1) || uio_sysspace_p(from))
        return false;

    const auto addr = reinterpret_cast<vaddr_t>(segment->base);
    const vsize_t size = round_page(addr % PAGE_SIZE + length);
    const vaddr_t kva = sokvaalloc(addr, size, so);
    if (kva == 0)
        return false;
    vm_page** pages = m->own_ext.pages;
    if (uvm_loan(&from->vm->map, trunc_page(addr), size, pages, UVM_LOAN_TOPAGE) != 0) {
        // Nothing is mapped or consumed yet, so giving back the address range is enough and the
        // caller can copy instead.
        sokvafree(kva, size);
        return false;
    }
    for (size_t i = 0; i < atop(size); i++)
        pmap_kenter_pa(kva + ptoa(i), uvm_vm_page_to_phys(pages[i]), VM_PROT_READ, 0);
    pmap_update(pmap_kernel());
    m_extadd(m, reinterpret_cast<char*>(kva) + addr % PAGE_SIZE, length, soloanfree, so,
             MF_EXT_PAGES | MF_EXT_ROMAP);
    m->len = length;

    // A loan bypasses uiomove, so the transfer is advanced by hand, and only once nothing can fail
    // any more.
    from->resid -= length;
    from->offset += length;
    segment->base = static_cast<char*>(segment->base) + length;
    if ((segment->len -= length) == 0) {
        from->iov++;
        from->iovcnt--;
    }
    return true;
}

// `headroom`: the protocol is going to put its headers in front of this mbuf's data.
static int fill_mbuf(socket* so, uio* from, mbuf* m, size_t space, bool headroom)
{
    if (from->resid == 0 || sosend_loan(so, from, m, space))
        return 0;
    const bool cluster = from->resid >= MB_MINCLSIZE && space >= MCLBYTES && m_clget(m, MB_DONTWAIT);
    if (cluster && headroom)
        m->data += max_hdr;
    m->len = min<size_t>(mbuf_trailingspace(m), min(from->resid, space));
    // Without a cluster the data is pushed to the end of the mbuf, leaving the spare room in
    // front; that needs the final length.
    if (!cluster && headroom)
        m_align(m, m->len);
    return uiomove(m->data, m->len, from);
}

// The next packet: a whole message, or one mbuf of a stream.
static int build_packet(socket* so, uio* from, size_t* space, bool atomic, mbuf_chain* packet)
{
    // Allocation and copying can sleep, so the socket lock is dropped; the send buffer's own lock
    // keeps other senders out meanwhile.
    socket_released unlocked(so);
    mbuf** link = packet->out();
    do {
        const bool first = !*packet;
        mbuf* m = *link = first ? m_gethdr(MB_WAIT, MBT_DATA) : m_get(MB_WAIT, MBT_DATA);
        TRY(fill_mbuf(so, from, m, *space, first && atomic));
        (*packet)->pkthdr.len += m->len;
        *space -= m->len;
        link = &m->next;
    } while (atomic && from->resid != 0);
    return 0;
}

namespace {

struct send_call {
    socket* so;
    const sockaddr* to;
    uio* from;
    mbuf_chain packet, control;
    int flags;
    bool atomic;

    // Drops to 0 when a ready chain has been released to the protocol, which ends the loop in
    // send_what_fits.
    size_t remaining() const { return from ? from->resid : packet ? packet->pkthdr.len : 0; }
    size_t control_size() const { return control ? control->len : 0; }
};

} // namespace

static int check_sendable(const send_call& call)
{
    socket* so = call.so;
    if (so->state & SS_CANTSENDMORE)
        return EPIPE;
    if (so->error)
        return call.flags & MSG_PEEK ? so->error : std::exchange(so->error, 0);
    if (!(so->state & SS_ISCONNECTED)) {
        if (!(so->proto->flags & PRF_CONNREQUIRED) && !call.to)
            return EDESTADDRREQ;
        if ((so->proto->flags & PRF_CONNREQUIRED) && (call.remaining() != 0 || call.control_size() == 0))
            return ENOTCONN;
    }

    // What would not fit into an empty buffer would wait for ever.
    const size_t indivisible = (call.atomic ? call.remaining() : 0) + call.control_size();
    // With a limit of 9216, an atomic 9000 bytes plus 300 of control fail; a stream counts only
    // the 300.
    return indivisible > min(so->snd.hiwat, so->snd.max_storage) ? EMSGSIZE : 0;
}

// The room for data, or false if it is too little to start with.
static bool find_space(const send_call& call, size_t* space)
{
    // The subtraction below may wrap if control exceeds the room, but then the result is false and
    // the value goes unused. With 5000 free and a low-water mark of 2048, a stream of 100000
    // starts with 5000, while an atomic 6000 waits.
    const socket_buffer* sb = &call.so->snd;
    const size_t total = sbspace(sb) + (call.flags & MSG_OOB ? OOB_EXTRA_SPACE : 0),
                 control = call.control_size();
    *space = total - control;
    return total >= call.remaining() + control ||
           (!call.atomic && total >= max<size_t>(sb->lowat, 1) && total >= control);
}

static int hand_to_protocol(send_call& call, lwp* l)
{
    socket* so = call.so;
    const bool last = !call.from || call.from->resid == 0;
    if (last && (call.flags & MSG_EOR))
        call.packet->flags |= MF_EOR;

    const bool dont_route = (call.flags & MSG_DONTROUTE) && (so->proto->flags & PRF_ATOMIC);
    // Only a bit that was not set is added, so clearing it afterwards leaves the program's own
    // SO_DONTROUTE alone.
    const int added_options = dont_route ? SO_DONTROUTE & ~so->options : 0;
    so->options |= added_options;
    so->state |= last ? 0 : SS_MORETOCOME;
    // Both chains now belong to the protocol, even on error. Control data leaves with the first
    // packet, and control_size() is 0 from then on.
    const int error = call.flags & MSG_OOB
                          ? so->ops().sendoob(so, call.packet.release(), call.control.release())
                          : so->ops().send(so, call.packet.release(), call.to, call.control.release(), l);
    so->options &= ~added_options;
    so->state &= ~SS_MORETOCOME;
    return error;
}

// With the send buffer locked: sends while there is room. *done stays false if it has to wait for more.
static int send_what_fits(send_call& call, lwp* l, bool* done)
{
    // An empty message still goes out once, as *done changes only after a hand-over. Space left
    // from the last measurement is used up before check_sendable runs again.
    for (size_t space = 0; !*done; *done = call.remaining() == 0) {
        if (space == 0) {
            TRY(check_sendable(call));
            if (!find_space(call, &space))
                return 0;
        }
        if (call.from)
            TRY(build_packet(call.so, call.from, &space, call.atomic, &call.packet));
        // The lock was dropped during the copy, so the socket may have been shut meanwhile.
        if (call.so->state & SS_CANTSENDMORE)
            return EPIPE;
        TRY(hand_to_protocol(call, l));
    }
    return 0;
}

int sosend(socket* so, const sockaddr* to, uio* from, mbuf* data, mbuf* control, int flags, lwp* l)
{
    send_call call = {
        so, to, from, mbuf_chain(data), mbuf_chain(control), flags, data || (so->proto->flags & PRF_ATOMIC)};
    if (ssize_t(call.remaining()) < 0)
        return EINVAL;
    curlwp->rusage.ru_msgsnd++;

    socket_guard held(so);
    for (restartable_wait wait;;) {
        const size_t before = call.remaining();
        bool done = false;
        TRY(sblock(&so->snd, flags & MSG_DONTWAIT));
        const int error = send_what_fits(call, l, &done);
        sbunlock(&so->snd);
        if (error || done)
            return error;

        if ((so->state & SS_NBIO) || (flags & MSG_NBIO))
            return EWOULDBLOCK;
        if (call.remaining() != before)
            wait.made_progress();
        // Everything is checked again after the wait, since other senders may have used the room.
        TRY(wait(so, [&] { return sbwait(&so->snd); }));
    }
}
