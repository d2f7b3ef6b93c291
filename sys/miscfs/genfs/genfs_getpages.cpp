// Finding a file's pages and filling them from the disk, in whole file-system blocks.
//
// A page over a hole is marked PG_RDONLY, so that the first store into it comes back here to get its blocks.

#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/page_io.h"

#include <span>

// Supplies a file's pages to the pager, reading or zeroing those not yet valid. With PGF_LOCKED a
// request is met from memory alone, under the object lock. Otherwise genfs_getpages() drops that
// lock, enters a transaction, takes the node lock and runs a page_request, which finds the pages,
// reads them, allocates blocks for a write and hands them over. PG_FAKE marks contents that are
// not valid yet, so that giving up frees such pages. genfs_compat_getpages() reads through
// VOP_READ instead.
void genfs_rel_pages(vm_page** pages, int count)
{
    for (vm_page* pg : std::span(pages, count))
        if (uvm_page_present_p(pg) && (pg->flags & PG_FAKE))
            pg->flags |= PG_RELEASED;
    uvm_page_unbusy(pages, count);
}

static int check_alive(vnode* vp)
{
    if (unlikely(vp->iflag & VI_DEADCHECK)) {
        mutex_guard held(vp->interlock);
        TRY(vdead_check(vp, VDEAD_NOWAIT));
    }
    return likely(vp->data) ? 0 : EIO; // a device that has left its file system has no node
}

// The caller is about to map the page writable.
static void expect_stores(vm_page* pg)
{
    // A store through a mapping does not pass through here, so a page left as clean could lose it.
    // UNKNOWN means that the mappings must be asked whether the page was modified.
    if (uvm_pagegetdirty(pg) == UVM_PAGE_STATUS_CLEAN)
        uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_UNKNOWN);
}

// Takes what is there and usable, without sleeping or making anything busy.
static int find_resident(vop_getpages_args* ap)
{
    const bool for_write = ap->access_type & VM_PROT_WRITE;
    int count = *ap->count;
    // UFP_NORDONLY leaves out pages over holes when the caller will write, so that such a fault
    // ends in EBUSY here instead of getting a page without blocks.
    uvn_findpages(&ap->vp->uobj, ap->offset, &count, ap->pages, nullptr,
                  UFP_NOWAIT | UFP_NOALLOC | UFP_NOBUSY | (for_write ? UFP_NORDONLY : 0));
    if (!ap->pages[ap->centeridx])
        return EBUSY;

    if (for_write)
        for (vm_page* pg : std::span(ap->pages, *ap->count))
            if (uvm_page_present_p(pg))
                expect_stores(pg);
    return 0;
}

// Where the file ends in memory; EINVAL if the page that the caller needs lies beyond that.
static int memory_end(const vop_getpages_args* ap, off_t size, off_t* end)
{
    if (ap->flags & PGF_PASTEOF)
        size = max<off_t>(size, ap->offset + ptoa(*ap->count));
    *end = rounded_end(ap->vp, size, GOP_SIZE_MEM);
    return ap->offset + ptoa(ap->centeridx) < *end ? 0 : EINVAL;
}

static void note_access(const vop_getpages_args* ap)
{
    if (!(ap->flags & PGF_NOTIMESTAMP))
        mark_times(ap->vp, (ap->vp->mount->flag & MNT_NOATIME ? 0 : GOP_UPDATE_ACCESSED) |
                               (ap->access_type & VM_PROT_WRITE ? GOP_UPDATE_MODIFIED : 0));
}

static int getpages_resident(vop_getpages_args* ap)
{
    vnode* vp = ap->vp;
    off_t end;
    TRY(check_alive(vp));
    TRY(memory_end(ap, vp->size, &end));
    note_access(ap);

    // While the size is changing, no page can be trusted.
    if (!genfs_node_rdtrylock(vp))
        return EBUSY;
    // The lock is only tested: getting it shows that no size change is under way. It is tried, not
    // waited for, because the object lock is held.
    genfs_node_unlock(vp);
    return find_resident(ap);
}

namespace {

// One request that may sleep, from when the node is locked.
class page_request : noncopyable {
public:
    page_request(vop_getpages_args* ap, off_t end_in_memory, bool allocates);
    ~page_request()
    {
        if (storage)
            kmem_tmpbuf_free(storage, capacity * sizeof(vm_page*), small);
    }

    int run();

private:
    bool is_async() const { return !(ap->flags & PGF_SYNCIO); }
    std::span<vm_page*> wanted() const { return {storage + wanted_index, size_t(wanted_count)}; }
    std::span<vm_page*> block_range() const { return {storage, size_t(capacity)}; }

    int take(std::span<vm_page*> pages);
    bool needs_work() const;
    int send_reads(extent_transfer& transfer, char* window, int length);
    int read_and_allocate(vaddr_t kva);
    void make_writable();
    void hand_over();

    vop_getpages_args* const ap;
    vnode* const vp;
    const bool allocates;
    off_t start; // of the block range
    int capacity, wanted_index, wanted_count;
    vm_page* small[8];
    vm_page** storage;
    // A part of `storage`, or empty. These are the pages that run() must release on failure, so it
    // is emptied once somebody else answers for them.
    std::span<vm_page*> held = {}; // busy
    bool saw_hole = false;
};

page_request::page_request(vop_getpages_args* ap, off_t end_in_memory, bool allocates)
    : ap(ap), vp(ap->vp), allocates(allocates)
{
    // The range is widened to whole blocks, or to pages where blocks are smaller. With 4 KB pages
    // and 16 KB blocks, one page at 20480 in a long file gives start 16384, capacity 4,
    // wanted_index 1 and wanted_count 1.
    const off_t unit = max<int>(1 << block_shift_of(vp), PAGE_SIZE);
    const off_t limit = round_page(end_in_memory);
    const off_t wanted_end = min<off_t>(ap->offset + ptoa(*ap->count), limit);

    start = rounddown2(ap->offset, unit);
    capacity = atop(min(roundup2(wanted_end, unit), limit) - start);
    wanted_index = atop(ap->offset - start);
    wanted_count = atop(wanted_end - ap->offset);

    const size_t size = capacity * sizeof(vm_page*);
    // Null if an asynchronous request finds no memory at once; run() tests for it.
    storage = static_cast<vm_page**>(
        kmem_tmpbuf_alloc(size, small, sizeof(small), is_async() ? KM_NOSLEEP : KM_SLEEP));
}

// Gives up the pages held so far, and takes these instead. With the object lock.
int page_request::take(std::span<vm_page*> pages)
{
    // The old pages go first, since waiting for neighbours while keeping some busy could leave two
    // requests waiting for each other.
    genfs_rel_pages(held.data(), held.size());
    held = pages;
    memset(pages.data(), 0, pages.size_bytes());

    int count = pages.size();
    const off_t offset = start + ptoa(pages.data() - storage);
    if (uvn_findpages(&vp->uobj, offset, &count, pages.data(), nullptr, is_async() ? UFP_NOWAIT : UFP_ALL) ==
        int(pages.size()))
        return 0;
    // A request that may sleep waits for busy pages, and is short only of memory that cannot be reclaimed.
    return is_async() ? EBUSY : ENOMEM;
}

bool page_request::needs_work() const
{
    // A page over a hole is work only for a request that allocates; a reader can use its zeros as
    // they are.
    for (const vm_page* pg : held)
        if (pg->flags & (PG_FAKE | (allocates ? PG_RDONLY : 0)))
            return true;
    return false;
}

// Reads the first `length` bytes of the range, except for the pages that are valid already.
int page_request::send_reads(extent_transfer& transfer, char* window, int length)
{
    for (int position = 0; position < length;) {
        const size_t first = atop(position);
        // A valid page may hold stores that are not on disk yet, and reading over it would lose
        // them.
        if (!(held[first]->flags & PG_FAKE)) {
            position = ptoa(first + 1);
            continue;
        }
        size_t end = first + 1;
        while (end < held.size() && (held[end]->flags & PG_FAKE))
            end++;

        file_extent extent;
        TRY(genfs_map_extent(vp, start + position, min<int>(ptoa(end), length) - position, &extent));
        if (extent.is_hole()) {
            memset(window + position, 0, extent.length);
            rw_guard locked(vp->uobj.lock, RW_WRITER);
            // One missing block makes the whole page read-only. With 1 KB blocks and 4 KB pages, a
            // hole of 1024 bytes at 1024 marks page 0, although its other blocks may exist.
            for (int i = first; ptoa(i) < position + extent.length; i++)
                held[i]->flags |= PG_RDONLY;
        } else {
            transfer.send(position, extent);
        }
        position += extent.length;
    }
    return 0;
}

// Without the object lock. An asynchronous read leaves the pages and the mapping to its completion.
int page_request::read_and_allocate(vaddr_t kva)
{
    char* const window = reinterpret_cast<char*>(kva);
    const int size = ptoa(capacity);
    const int length = clamp<off_t>(rounded_end(vp, vp->size, 0) - start, 0, size);

    // Past the file's last block there is nothing to read, so the rest is zeroed. With 4 KB pages,
    // length 5120 and size 12288, this clears 3072 bytes at 5120 and 4096 at 8192, if those pages
    // are PG_FAKE. It must precede the transfer, whose completion may take the window away.
    for (int position = length; position < size; position = trunc_page(position) + PAGE_SIZE)
        if (held[atop(position)]->flags & PG_FAKE)
            memset(window + position, 0, PAGE_SIZE - (position & PAGE_MASK));

    extent_transfer transfer(vp, kva, size, length, UIO_READ, is_async() ? uvm_aio_aiodone : nullptr,
                             is_async() ? BPRIO_TIMELIMITED : BPRIO_TIMECRITICAL);
    // A mapping error goes into the master, so that reads already sent are still waited for.
    buf* master = transfer.finish(send_reads(transfer, window, length));
    if (is_async()) {
        // The completion may have released the pages by now, so run() must not touch them again.
        held = {};
        return 0;
    }
    const int error = biowait(master);
    putiobuf(master);
    uvm_pagermapout(kva, capacity);
    TRY(error);

    // This also finds resident read-only pages, which send_reads() passed over.
    for (const vm_page* pg : held)
        saw_hole |= pg->flags & PG_RDONLY;
    return saw_hole && allocates ? vnode_to_genfs(vp)->ops->alloc(vp, start, size, 0, curlwp->cred) : 0;
}

// The pages have blocks now, whose old contents must be overwritten.
void page_request::make_writable()
{
    for (vm_page* pg : held) {
        pg->flags &= ~PG_RDONLY;
        uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
    }
}

// The caller's pages stay busy; the others become available to everybody.
void page_request::hand_over()
{
    for (vm_page*& slot : held) {
        vm_page* pg = slot;
        // An overwriting caller has yet to fill the pages. While PG_FAKE stays, genfs_rel_pages()
        // can still free them if that fails.
        if (!(ap->flags & PGF_OVERWRITE))
            pg->flags &= ~PG_FAKE;

        // Negative for pages in front of the wanted ones, when the range was widened.
        const int index = &slot - wanted().data();
        if (!is_async() && index >= 0 && index < wanted_count) {
            if (ap->access_type & VM_PROT_WRITE)
                expect_stores(pg);
            ap->pages[index] = pg;
        } else if (pg->flags & PG_RELEASED) {
            // Somebody wanted the page freed while it was busy, and left that to its holder.
            uvm_pagefree(pg);
        } else {
            pg->flags &= ~PG_BUSY;
            page_guard locked(pg);
            uvm_pageenqueue(pg);
            uvm_pagewakeup(pg);
        }
    }
    held = {};
}

int page_request::run()
{
    if (!storage)
        return ENOMEM;

    rw_guard locked(vp->uobj.lock, RW_WRITER);
    // Declared after the lock, so it runs with the lock still held. Once hand_over() has emptied
    // `held` it does nothing.
    scope_exit give_up([this] { genfs_rel_pages(held.data(), held.size()); });
    TRY(take(wanted()));

    if (ap->flags & PGF_OVERWRITE) {
        make_writable();
    } else if (needs_work()) {
        // Reading and allocating work on whole blocks, so the wanted pages are let go and found
        // again together with their neighbours.
        if (wanted_count != capacity)
            TRY(take(block_range()));

        // What follows can sleep, so the object lock is dropped. The pages stay busy, which keeps
        // others off them.
        rw_exit(vp->uobj.lock);
        const vaddr_t kva =
            uvm_pagermapin(storage, capacity, UVMPAGER_MAPIN_READ | (is_async() ? 0 : UVMPAGER_MAPIN_WAITOK));
        const int error = kva ? read_and_allocate(kva) : EBUSY;
        rw_enter(vp->uobj.lock, RW_WRITER);
        TRY(error);

        if (saw_hole && allocates)
            make_writable();
    }
    hand_over();
    return 0;
}

} // namespace

int genfs_getpages(vop_getpages_args* ap)
{
    if (ap->flags & PGF_LOCKED)
        return getpages_resident(ap);

    vnode* vp = ap->vp;
    const int error = check_alive(vp);
    rw_exit(vp->uobj.lock);
    TRY(error);

    const bool allocates = (ap->access_type & VM_PROT_WRITE) && !(ap->flags & PGF_NOBLOCKALLOC);
    io_transactions transactions;
    transactions.enter(vp);
    // Entering may have slept while the vnode was reclaimed, so the earlier answer no longer
    // counts.
    TRY(check_alive(vp));
    if (allocates && !(ap->flags & PGF_JOURNALHELD))
        TRY(transactions.begin_journal(vp->mount));

    // The size holds still from here on.
    const bool lock_node = !(ap->flags & PGF_NODELOCKHELD);
    // Allocation changes the block map and must exclude other page I/O; plain reads share the
    // lock.
    if (lock_node)
        rw_enter(&vnode_to_genfs(vp)->lock, allocates ? RW_WRITER : RW_READER);
    scope_exit unlock_node([=] {
        if (lock_node)
            genfs_node_unlock(vp);
    });

    off_t end;
    TRY(memory_end(ap, vp->size, &end));
    note_access(ap);
    return page_request(ap, end, allocates).run();
}

static int read_through_vnode(vnode* vp, vm_page** pages, int count)
{
    const vaddr_t kva = uvm_pagermapin(pages, count, UVMPAGER_MAPIN_READ | UVMPAGER_MAPIN_WAITOK);
    scope_exit unmap([=] { uvm_pagermapout(kva, count); });

    for (int i = 0; i < count; i++) {
        if (!(pages[i]->flags & PG_FAKE))
            continue;
        char* const page = reinterpret_cast<char*>(kva + ptoa(i));
        single_uio transfer(UIO_READ, page, PAGE_SIZE, pages[i]->offset);
        TRY(VOP_READ(vp, &transfer, 0, curlwp->cred));
        // A read may end short, as at the end of the file. With 4096-byte pages and resid 1096,
        // the zeros start at 3000.
        memset(page + PAGE_SIZE - transfer.resid, 0, transfer.resid);
    }
    return 0;
}

int genfs_compat_getpages(vop_getpages_args* ap)
{
    if (ap->flags & PGF_LOCKED)
        return find_resident(ap);

    vnode* vp = ap->vp;
    scope_exit unlock([=] { rw_exit(vp->uobj.lock); });
    if (ap->offset + ptoa(ap->centeridx) >= vp->size)
        return EINVAL;
    // Without PGF_SYNCIO nobody waits for the pages, so the request may be dropped.
    if (!(ap->flags & PGF_SYNCIO))
        return 0;

    int count = *ap->count;
    uvn_findpages(&vp->uobj, ap->offset, &count, ap->pages, nullptr, UFP_ALL);
    for (const vm_page* pg : std::span(ap->pages, count)) {
        if (!pg) {
            genfs_rel_pages(ap->pages, count);
            return ENOMEM;
        }
    }
    rw_exit(vp->uobj.lock);
    const int error = read_through_vnode(vp, ap->pages, count);
    // The exit action releases the object lock on each return, so it must be held again.
    rw_enter(vp->uobj.lock, RW_WRITER);
    if (error) {
        genfs_rel_pages(ap->pages, count);
        return error;
    }

    for (vm_page* pg : std::span(ap->pages, count)) {
        pg->flags &= ~PG_FAKE;
        expect_stores(pg);
        page_guard locked(pg);
        uvm_pageactivate(pg);
    }
    return 0;
}

// Keeps the locking rule of the other two: the object lock stays held with PGF_LOCKED and is given
// up otherwise, on failure too.
int genfs_efault_getpages(vop_getpages_args* ap)
{
    if (!(ap->flags & PGF_LOCKED))
        rw_exit(ap->vp->uobj.lock);
    return EFAULT;
}
