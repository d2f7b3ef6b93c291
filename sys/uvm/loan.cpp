// Page loans. A page on loan is mapped read-only everywhere. An owner that wants to write it gets a copy
// instead, and the page itself, which then belongs to nobody, is freed by the last borrower.
#include "lib/string.h"
#include "uvm/fault.h"
#include "uvm/state.h"

// Lends memory to others without copying it, as single pages or as whole anons. uvm_loan walks an
// address range and takes each page from an anon, an object or the shared page of zeros, while
// uvm_loanuobjpages takes pages straight from an object. Page loans all go through lend, which
// counts them in loan_count with the owner write-locked; an anon loan is an extra reference and a
// hold instead. uvm_unloan gives back either kind, and the two loanbreak functions put a copy in
// the owner's hands.
static int ulz_put(uvm_object* obj, voff_t, voff_t, int flags)
{
    // The page daemon has come across the page of zeros, which stays. The next loan queues it again.
    if (vm_page* pg = uvm_pagelookup(obj, 0); pg && (flags & PGF_FREE)) {
        page_guard held(pg);
        uvm_pagedequeue(pg);
    }
    // The lock is released here whether or not the page was found: put is entered with the object
    // locked and leaves it unlocked.
    rw_exit(obj->lock);
    return 0;
}

static const pager_ops ulz_pager = {.put = ulz_put};

// Owns the one page that is lent for all memory that has never been written.
static uvm_object uvm_loanzero_object{};

void uvm_loan_init() { uvm_obj_init(&uvm_loanzero_object, &ulz_pager, true, UVM_OBJ_KERN); }

// With the owner write-locked.
static int lend(vm_page* pg)
{
    if (pg->wire_count != 0)
        return EBUSY;
    // Only the first loan has to take write access away; later ones find the mappings read-only
    // already.
    if (pg->loan_count == 0)
        pmap_page_protect(pg, VM_PROT_READ);
    page_guard held(pg);
    pg->loan_count++;
    uvm_pageactivate(pg);
    return 0;
}

int uvm_loanpage(vm_page** pages, int npages, bool unbusy)
{
    int error = 0;
    // All pages are checked before any is lent, so one wired page refuses the whole batch with no
    // loan count to undo.
    for (int i = 0; i < npages; i++)
        if (pages[i]->wire_count != 0)
            error = EBUSY;
    for (int i = 0; i < npages && !error; i++)
        error = lend(pages[i]);
    if (unbusy)
        uvm_page_unbusy(pages, npages);
    return error;
}

static void return_page(vm_page* pg)
{
    // The owner is known only under the interlock, which is the wrong way round for waiting for its lock.
    mutex_enter(&pg->interlock);
    rwlock* owner_lock;
    // The pause lets go of the interlock, and the page may change owner meanwhile, so each round
    // asks for the owner again.
    while ((owner_lock = uvm_page_owner_lock(pg)) && !rw_tryenter(owner_lock, RW_WRITER))
        kpause("livelock", false, 1, &pg->interlock);
    pg->loan_count--;
    const bool last = !uvm_page_borrowed_p(pg);
    mutex_exit(&pg->interlock);

    // A page that still has an owner stays with it, even when its last loan ends.
    if (owner_lock)
        rw_exit(owner_lock);
    else if (last)
        uvm_pagefree(pg);
}

void uvm_unloanpage(vm_page** pages, int npages)
{
    for (int i = 0; i < npages; i++)
        return_page(pages[i]);
}

static void return_anon(vm_anon* anon)
{
    {
        rw_guard held(anon->lock, RW_WRITER);
        uvm_anon_unref(anon);
    }
    uvm_anon_drop_hold(anon);
}

void uvm_unloan(void* loans, int npages, int flags)
{
    // The flag tells what the array holds, so it must be the same as when the loans were made.
    if (flags & UVM_LOAN_TOPAGE)
        uvm_unloanpage(static_cast<vm_page**>(loans), npages);
    else
        for (int i = 0; i < npages; i++)
            return_anon(static_cast<vm_anon**>(loans)[i]);
}

// A busy copy without an owner. The original is no longer mapped anywhere.
static vm_page* copy_for_owner(vm_page* pg)
{
    vm_page* copy = uvm_pagealloc(nullptr, uvm_vm_page_to_phys(pg), nullptr, UVM_PGA_COLORMATCH);
    if (copy) {
        uvm_pagecopy(pg, copy);
        // The copy has real contents now, so it is no longer fake, but it stays read-only if the
        // original was.
        copy->flags = (copy->flags & ~PG_FAKE) | (pg->flags & PG_RDONLY);
        pmap_page_protect(pg, VM_PROT_NONE);
    }
    return copy;
}

// With both interlocks, which it releases.
static void finish_break(vm_page* pg, vm_page* copy)
{
    pg->flags &= ~PG_BUSY;
    uvm_pagewakeup(pg);
    uvm_pagedequeue(pg);
    uvm_pageactivate(copy);
    uvm_pageunlock2(pg, copy);
}

// Null means no page could be had, and the original is then untouched. The copy is returned still
// busy, whereas uvm_loanbreak_anon clears that flag itself.
vm_page* uvm_loanbreak(vm_page* pg)
{
    vm_page* copy = copy_for_owner(pg);
    if (copy) {
        uvm_pagelock2(pg, copy);
        uvm_pagereplace(pg, copy);
        finish_break(pg, copy);
    }
    return copy;
}

int uvm_loanbreak_anon(vm_anon* anon)
{
    vm_page* pg = anon->page;
    vm_page* copy = copy_for_owner(pg);
    if (!copy)
        return ENOMEM;
    uvm_pagelock2(pg, copy);
    uvm_page_take_from_anon(pg);
    uvm_page_give_to_anon(copy, anon);
    copy->flags &= ~PG_BUSY;
    finish_break(pg, copy);
    return 0;
}

// The next three are entered with the map and the amap locked, and unlock them. ERESTART: look again.

static int loan_from_anon(uvm_faultinfo* ufi, vm_anon* anon, int flags, void** result)
{
    vm_amap* amap = ufi->entry->aref.amap;
    // The unlocking below is set up only after this call, because a failed uvmfault_anonget has
    // already dropped the locks.
    if (flags & UVM_LOAN_TOPAGE)
        TRY(uvmfault_anonget(ufi, amap, anon));
    scope_exit unlock([&] { uvmfault_unlockall(ufi, amap, nullptr); });
    if (flags & UVM_LOAN_TOPAGE) {
        *result = anon->page;
        return lend(anon->page);
    }

    // One more reference makes the anon copy-on-write for everybody.
    if (anon->page && anon->refs == 1) {
        if (anon->page->wire_count != 0)
            return EBUSY;
        pmap_page_protect(anon->page, VM_PROT_READ);
    }
    // return_anon undoes both steps: it drops the reference under the anon's lock, and the hold
    // only after unlocking, so the lock outlasts its own release.
    anon->refs++;
    uvm_anon_hold(anon);
    *result = anon;
    return 0;
}

static int loan_from_object(uvm_faultinfo* ufi, void** result)
{
    uvm_object* obj = ufi->entry->object;
    const voff_t offset = ufi->entry->offset_of(ufi->va);
    vm_page* pg = nullptr;
    int npages = 1;

    rw_enter(obj->lock, RW_WRITER);
    int error = obj->ops->get
                    ? obj->ops->get(obj, offset, &pg, &npages, 0, VM_PROT_READ, UVM_ADV_NORMAL, PGF_LOCKED)
                    : EIO;
    // EBUSY has two meanings here. From get it says that the page is not at hand, so it is faulted
    // in and the lookup restarts; from lend it says that the page is wired, which is final.
    const bool resident = error == 0;
    if (resident) {
        *result = pg;
        error = lend(pg);
    }
    uvmfault_unlockall(ufi, ufi->entry->aref.amap, obj);
    if (resident || error != EBUSY)
        return error;

    error = uvm_fault(ufi->orig_map, ufi->va, VM_PROT_READ);
    return error ? error : ERESTART;
}

static int loan_zeros(uvm_faultinfo* ufi, void** result)
{
    uvm_object* obj = &uvm_loanzero_object;
    rw_enter(obj->lock, RW_WRITER);
    vm_page* pg = uvm_pagelookup(obj, 0);
    if (!pg && (pg = uvm_pagealloc(obj, 0, nullptr, UVM_PGA_ZERO))) {
        pg->flags |= PG_RDONLY;
        uvm_page_ready(pg, nullptr);
    }
    const int error = pg ? lend(pg) : ERESTART;
    uvmfault_unlockall(ufi, ufi->entry->aref.amap, obj);
    // Sleeping for memory has to wait until the map, amap and object are unlocked. The null result
    // does no harm, since ERESTART makes uvm_loan fill the same slot again.
    if (!pg)
        uvm_wait("loanzero");
    *result = pg;
    return error;
}

static int loan_one(vm_map* map, vaddr_t va, int flags, void** result)
{
    uvm_faultinfo ufi = {map, va};
    if (!uvmfault_lookup(&ufi, RW_READER))
        return ENOENT;
    const vm_map_entry* entry = ufi.entry;
    vm_amap* amap = entry->aref.amap;
    if (amap)
        rw_enter(amap->lock, RW_WRITER);

    if (entry->protection & VM_PROT_READ) {
        // The amap lies over the object, so an anon found here hides the object's page at that
        // address.
        if (vm_anon* anon = amap ? amap_lookup(entry->aref, va - entry->start) : nullptr)
            return loan_from_anon(&ufi, anon, flags, result);
        if ((flags & UVM_LOAN_TOPAGE) && entry->object)
            return loan_from_object(&ufi, result);
        if ((flags & UVM_LOAN_TOPAGE) && entry->copy_on_write())
            return loan_zeros(&ufi, result);
    }
    uvmfault_unlockall(&ufi, amap, nullptr);
    return EINVAL;
}

int uvm_loan(vm_map* map, vaddr_t start, vsize_t length, void* results, int flags)
{
    // The count moves only on success, so a retry repeats the same page. If the third of four
    // pages is wired, done is 2: the first two loans are returned and EBUSY comes out as EINVAL.
    for (size_t done = 0; done < atop(length);) {
        const int error = loan_one(map, start + ptoa(done), flags, static_cast<void**>(results) + done);
        if (error == 0) {
            done++;
        } else if (error == EAGAIN) {
            uvm_pause_for_pager("loanagain");
        } else if (error != ERESTART) {
            uvm_unloan(results, done, flags);
            return error == ENOENT ? ENOENT : EINVAL;
        }
    }
    return 0;
}

static int loan_object_chunk(uvm_object* obj, voff_t offset, int npages, vm_page** pages)
{
    for (;;) {
        memset(pages, 0, npages * sizeof(*pages));
        int count = npages;
        rw_enter(obj->lock, RW_WRITER);
        const int error =
            obj->ops->get(obj, offset, pages, &count, 0, VM_PROT_READ, UVM_ADV_NORMAL, PGF_SYNCIO);
        if (error == EAGAIN) {
            uvm_pause_for_pager("loanuopg");
            continue;
        }
        TRY(error);

        // Without PGF_LOCKED, get returns with the object unlocked. A page may have been released
        // in that time; then the whole chunk is unbusied and fetched again.
        rw_guard held(obj->lock, RW_WRITER);
        bool released = false;
        for (int i = 0; i < npages; i++)
            released |= bool(pages[i]->flags & PG_RELEASED);
        if (!released)
            return uvm_loanpage(pages, npages, true);
        uvm_page_unbusy(pages, npages);
    }
}

int uvm_loanuobjpages(uvm_object* obj, voff_t offset, int npages, vm_page** pages)
{
    for (int done = 0; done < npages; done += UVM_PAGER_MAX_PAGES) {
        const int count = min(npages - done, UVM_PAGER_MAX_PAGES);
        // A failed chunk has lent nothing, so only the pages before it are given back. With chunks
        // of 16, a failure in the third returns 32 loans, and the array is cleared so that no
        // stale pointer remains.
        if (const int error = loan_object_chunk(obj, offset + ptoa<voff_t>(done), count, pages + done)) {
            uvm_unloanpage(pages, done);
            memset(pages, 0, npages * sizeof(*pages));
            return error;
        }
    }
    return 0;
}
