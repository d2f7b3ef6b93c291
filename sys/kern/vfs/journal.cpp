// The journal's transactions: open, then committed while their blocks go home, then reclaimed as the tail
// passes.

#include "arch/mips/curlwp.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/pool.h"
#include "kern/module/module.h"
#include "kern/time/time.h"
#include "kern/vfs/journal_state.h"

#include <span>

// Gathers changed buffers into a transaction, writes them to a circular log, and only then lets
// them go to their home places. wapbl_begin() and wapbl_end() put a shared hold of jl_rwlock
// around an operation; wapbl_flush() takes the lock exclusively and so waits for the operations
// under way. A committed transaction leaves an entry on jl_pending that counts its writes home;
// once the oldest entries are finished, their part of the log can be reclaimed, and a later commit
// moves the tail past it. jl_mutex guards the lists and counters, and is taken after bufcache_lock
// where both are held.
static constinit object_cache<wapbl_entry> wapbl_entry_pool{};
static constinit object_cache<wapbl_dealloc> wapbl_dealloc_pool{};
static constinit object_cache<wapbl_ino> wapbl_ino_pool{};
static constinit object_cache<wapbl_holder> wapbl_holder_pool{};

MODULE(MODULE_CLASS_VFS, wapbl, nullptr);

static int wapbl_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        // Entries are given back in end_write(), as writes complete, hence the interrupt level.
        wapbl_entry_pool.init("wapblentrypl", IPL_VM);
        wapbl_dealloc_pool.init("wapbldealloc");
        wapbl_ino_pool.init("wapblinopl");
        wapbl_holder_pool.init("wapblholdpl");
        return 0;
    case MODULE_CMD_FINI:
        pool_cache_bootstrap_destroy(&wapbl_entry_pool);
        pool_cache_bootstrap_destroy(&wapbl_dealloc_pool);
        pool_cache_bootstrap_destroy(&wapbl_ino_pool);
        pool_cache_bootstrap_destroy(&wapbl_holder_pool);
        return 0;
    default:
        return ENOTTY;
    }
}

static std::span<wapbl_ino_chain> inode_chains(wapbl* wl)
{
    return {wl->jl_inode_hash, wl->jl_inode_hash_mask + 1};
}

// An empty list still takes a block: with room for 100 inodes in a block, 0 to 100 inodes take one
// block and 101 take two.
static size_t inode_list_length(const wapbl* wl)
{
    const size_t per_record = journal_list::capacity<wapbl_unlinked_inode>(wl->block_size());
    return max<size_t>(1, howmany<size_t>(wl->jl_inode_count, per_record)) * wl->block_size();
}

// Must agree to the byte with what the three writers in commit_transaction() put in the log, which
// asserts it. Buffers and deallocations have separate records: with 100 entries to a record, 101
// buffers and 1 deallocation need 2 + 1 record blocks, besides the data and the inode list.
static size_t wapbl_transaction_len(const wapbl* wl)
{
    const size_t records = howmany(wl->jl_nbufs, wl->jl_entries_per_rec) +
                           howmany<size_t>(wl->jl_nfrees, wl->jl_entries_per_rec);
    return wl->jl_bytes_valid + records * wl->block_size() + inode_list_length(wl);
}

// A locked buffer is on one of two lists and its flags do not say which, so the retry list is
// searched before a removal. With jl_mutex.
static bool is_retried(const wapbl* wl, const buf* bp)
{
    for (const buf* retried : wl->jl_retry)
        if (retried == bp)
            return true;
    return false;
}

void wapbl_add_buf(wapbl* wl, buf* bp)
{
    mutex_guard held(wl->jl_mutex);
    // B_LOCKED means that the buffer is counted already, on either list. Adding it again only
    // moves it to the end of the current transaction, a retried one included, and must not count
    // it twice.
    if (bp->b_flags & B_LOCKED) {
        (is_retried(wl, bp) ? wl->jl_retry : wl->jl_buflist).remove(bp);
    } else {
        bp->b_flags |= B_LOCKED;
        wl->jl_nbufs++;
        wl->jl_bytes += bp->b_bufsize;
        wl->jl_bytes_valid += bp->b_bcount;
    }
    wl->jl_buflist.push_back(bp);
}

static void remove_buf_locked(wapbl* wl, buf* bp)
{
    (is_retried(wl, bp) ? wl->jl_retry : wl->jl_buflist).remove(bp);
    // The amounts taken off are the buffer's present sizes, so a change of size in between must
    // have gone through wapbl_resize_buf().
    wl->jl_nbufs--;
    wl->jl_bytes -= bp->b_bufsize;
    wl->jl_bytes_valid -= bp->b_bcount;
    bp->b_flags &= ~B_LOCKED;
}

void wapbl_remove_buf(wapbl* wl, buf* bp)
{
    mutex_guard held(wl->jl_mutex);
    remove_buf_locked(wl, bp);
}

void wapbl_resize_buf(wapbl* wl, buf* bp, long old_size, long old_count)
{
    // A buffer outside the journal has no part in the sums. A shrinking one gives a negative
    // difference, which lowers them.
    if (!(bp->b_flags & B_LOCKED))
        return;
    mutex_guard held(wl->jl_mutex);
    wl->jl_bytes += bp->b_bufsize - old_size;
    wl->jl_bytes_valid += bp->b_bcount - old_count;
}

// Takes the next buffer out of the transaction, busy; null at the end. With bufcache_lock.
static buf* take_buffer(wapbl* wl)
{
    mutex_guard held(wl->jl_mutex);
    // When a buffer cannot be had at once, the search starts again at the head of the list instead
    // of going on from a buffer that may have left it.
    while (buf* bp = wl->jl_buflist.first()) {
        if (bbusy(bp, false, 0, &wl->jl_mutex) == 0) {
            bremfree(bp);
            remove_buf_locked(wl, bp);
            return bp;
        }
    }
    return nullptr;
}

int wapbl_register_deallocation(wapbl* wl, daddr_t blk, int length, bool force, void** cookiep)
{
    // At the limit the caller gets EAGAIN and nothing is recorded, unless it forces the
    // registration, which then goes over the limit.
    if (wl->jl_nfrees >= wl->jl_maxfrees) {
        if (!force)
            return EAGAIN;
        printf("%s: forced dealloc registration over limit: %d >= %d\n", wl->jl_mount->stat.f_mntonname,
               wl->jl_nfrees, wl->jl_maxfrees);
    }
    wapbl_dealloc* freed = new (wapbl_dealloc_pool.get()) wapbl_dealloc{.blkno = blk, .length = length};
    // The cookie is the record itself. It is good for wapbl_unregister_deallocation() only until a
    // commit or a discard, both of which free the records.
    if (cookiep)
        *cookiep = freed;

    mutex_guard held(wl->jl_mutex);
    wl->jl_frees.push_back(freed);
    wl->jl_nfrees++;
    return 0;
}

void wapbl_unregister_deallocation(wapbl* wl, void* cookie)
{
    auto* freed = static_cast<wapbl_dealloc*>(cookie);
    mutex_guard held(wl->jl_mutex);
    wl->jl_frees.remove(freed);
    wl->jl_nfrees--;
    wapbl_dealloc_pool.put(freed);
}

// Call without jl_mutex, which is taken anew for each record.
static void forget_deallocations(wapbl* wl)
{
    while (wapbl_dealloc* freed = wl->jl_frees.first())
        wapbl_unregister_deallocation(wl, freed);
}

static wapbl_ino_chain& chain_of(wapbl* wl, ino_t ino)
{
    // The mask is one less than the number of chains: with 1024 chains, inode 1029 goes to chain
    // 1029 & 1023 = 5.
    return wl->jl_inode_hash[ino & wl->jl_inode_hash_mask];
}

static wapbl_ino* find_inode(wapbl* wl, ino_t ino)
{
    return chain_of(wl, ino).find([=](wapbl_ino* inode) { return inode->number == ino; });
}

void wapbl_register_inode(wapbl* wl, ino_t ino, mode_t mode)
{
    // Allocated before the mutex is taken, and given back if the inode turns out to be registered;
    // the mode registered first then stays.
    wapbl_ino* inode = new (wapbl_ino_pool.get()) wapbl_ino{.number = ino, .mode = mode};

    mutex_guard held(wl->jl_mutex);
    if (find_inode(wl, ino))
        return wapbl_ino_pool.put(inode);
    chain_of(wl, ino).push_front(inode);
    wl->jl_inode_count++;
}

// An inode that is not registered is ignored, and the mode plays no part.
void wapbl_unregister_inode(wapbl* wl, ino_t ino, mode_t)
{
    mutex_guard held(wl->jl_mutex);
    if (wapbl_ino* inode = find_inode(wl, ino)) {
        wapbl_ino_chain::remove(inode);
        wapbl_ino_pool.put(inode);
        wl->jl_inode_count--;
    }
}

// One of a transaction's writes has ended. With bufcache_lock.
static void end_write(wapbl_entry* entry, int error)
{
    wapbl* const wl = entry->journal;
    if (!wl) {
        // drop_transactions() has cut the entry off from its journal, which may be freed by now,
        // so the last write to end frees the entry.
        if (--entry->writes == 0)
            wapbl_entry_pool.put(entry);
        return;
    }

    mutex_guard held(wl->jl_mutex);
    entry->writes--;
    if (error) {
        entry->error = error;
        wl->jl_error_state = true;
    }
    // The log keeps the only good copy of a block that did not get home, so the tail must stop there.
    for (wapbl_entry* oldest; (oldest = wl->jl_pending.first()) && oldest->writes == 0 && !oldest->error;) {
        wl->jl_reclaim_bytes += oldest->log_bytes;
        wapbl_entry_pool.put(wl->jl_pending.pop_front());
    }
    // Sent after a failure as well, so that a waiter in wapbl_truncate() sees jl_error_state and
    // gives up.
    cv_broadcast(&wl->jl_reclaim_cv);
}

// The disk now holds a stale copy of the block, and the log the only other good one, which a later
// transaction would overwrite with whatever it read back from the disk. So the buffer stays, and goes to the
// log again with the next transaction. With bufcache_lock.
static void keep_for_retry(wapbl* wl, buf* bp)
{
    bp->b_resid = 0; // what it holds is whole
    {
        mutex_guard held(bp->b_objlock);
        bp->b_dstate = BD_DELWRI;
        reassignbuf(bp, bp->b_vp);
    }
    mutex_guard held(wl->jl_mutex);
    bp->b_flags |= B_LOCKED;
    wl->jl_nbufs++;
    wl->jl_bytes += bp->b_bufsize;
    wl->jl_bytes_valid += bp->b_bcount;
    // Not on jl_buflist, because send_blocks_home() may still be emptying that, and would take the
    // buffer up again without its having been logged anew.
    wl->jl_retry.push_back(bp);
}

// Under the journal's lock, held exclusively.
static void take_back_retries(wapbl* wl)
{
    mutex_guard held(wl->jl_mutex);
    // The counters stay as they are, since keep_for_retry() has counted these buffers already.
    wl->jl_buflist.append(wl->jl_retry);
}

void wapbl_biodone(buf* bp)
{
    auto* entry = static_cast<wapbl_entry*>(bp->b_ownerdata);
    // Read now, because the buffer is released before the error is used for the last time.
    const int error = bp->b_error;
    bp->b_flags &= ~B_MEDIA_FLAGS;

    // Also keeps entry->journal steady, since drop_transactions() clears it under this lock.
    mutex_guard held(bufcache_lock);
    if (error && entry->journal)
        keep_for_retry(entry->journal, bp);
    brelsel(bp, 0);
    if (entry->journal)
        entry->journal->jl_ev_metawrite.count++;
    // Comes last, as it may free the entry.
    end_write(entry, error);
}

static void advance_tail(const wapbl* wl, size_t delta, off_t* head, off_t* tail)
{
    if (delta == 0)
        return;
    *tail = wl->jl_area.advance(*tail, delta);
    // The tail has caught up with the head, so the log is empty, which is written as zero for
    // both: a head at 3072 and a tail at 2048 that moves on by 1024 become 0 and 0.
    if (*tail == *head)
        *head = *tail = 0;
}

// Commits a new head, and a tail that has passed `reclaimed` bytes.
static int commit(wapbl* wl, off_t head, size_t reclaimed)
{
    // A zero tail stands for an empty log. The first transaction written to it begins at the start
    // of the area, so the tail must point there.
    off_t tail = wl->jl_tail == 0 && head != 0 ? wl->jl_area.start : wl->jl_tail;
    advance_tail(wl, reclaimed, &head, &tail);
    // If this fails, the head, the tail and the reclaimable bytes in memory stay as they were.
    TRY(wapbl_write_commit(wl, head, tail));

    mutex_guard held(wl->jl_mutex);
    wl->jl_head = head;
    wl->jl_tail = tail;
    // Subtracted rather than cleared, as more writes may have ended while the header was being
    // written.
    wl->jl_reclaim_bytes -= reclaimed;
    return 0;
}

// Waits until so many bytes of the log are free.
static int wapbl_truncate(wapbl* wl, off_t minfree)
{
    size_t reclaimed;
    {
        mutex_guard held(wl->jl_mutex);
        // With 1000 blocks in the area, 900 of them in use and 300 wanted free, 200 are missing.
        const off_t missing = minfree - (wl->jl_area.size - wl->jl_area.used(wl->jl_head, wl->jl_tail));
        if (missing <= 0)
            return 0;
        // Without a pending entry no more space can turn up, and after an error it may never do
        // so; either way the wait ends, with EIO if there is still too little.
        while (wl->jl_reclaim_bytes < missing && !wl->jl_error_state && !wl->jl_pending.empty())
            cv_wait(&wl->jl_reclaim_cv, &wl->jl_mutex);
        if (wl->jl_reclaim_bytes < missing)
            return EIO;

        // Everything reclaimable is taken, not just what is missing, so that one header write
        // frees as much as it can.
        reclaimed = wl->jl_reclaim_bytes;
        // With nothing pending, the tail would pass the last transaction too, and with it the only
        // valid list of unlinked inodes. So that much is held back. Callers ask for no more than
        // the area less this reserve, so what they need still comes free.
        if (wl->jl_pending.empty() && reclaimed >= wl->jl_inode_reserve)
            reclaimed -= wl->jl_inode_reserve;
    }
    return commit(wl, wl->jl_head, reclaimed);
}

static void send_blocks_home(wapbl* wl, size_t log_bytes)
{
    // The entry counts us as a write, so that it lasts until all the real ones have been started.
    auto* entry =
        new (wapbl_entry_pool.get()) wapbl_entry{.journal = wl, .writes = 1, .log_bytes = log_bytes};

    mutex_guard cache(bufcache_lock);
    {
        mutex_guard held(wl->jl_mutex);
        // The list just committed is now the one to preserve, so the reserve takes its length, or
        // nothing if no inode is registered.
        wl->jl_inode_reserve = wl->jl_inode_count > 0 ? inode_list_length(wl) : 0;
        wl->jl_pending.push_back(entry);
    }
    while (buf* bp = take_buffer(wl)) {
        bp->b_iodone = wapbl_biodone;
        bp->b_ownerdata = entry;
        // Counted before bufcache_lock is released, since the write may end, and call
        // wapbl_biodone(), before bawrite() returns.
        entry->writes++;
        mutex_released unlocked(bufcache_lock);
        bawrite(bp);
    }
    // Drops our own count. If the other writes have all ended by now, or there were none, this is
    // what makes the entry's space reclaimable.
    end_write(entry, 0);
}

static int commit_transaction(wapbl* wl)
{
    const size_t length = wapbl_transaction_len(wl);
    if (wapbl_verbose_commit) {
        timespec now;
        getnanotime(&now);
        printf("%s: %lld.%09ld this transaction = %zu bytes\n", "wapbl_flush", now.tv_sec, long(now.tv_nsec),
               length);
    }

    // A block stays free: a replay could not tell a full log from an empty one.
    const off_t needed = length + wl->block_size();
    // Waiting could not help here: even an otherwise empty log has to keep the reserved inode list
    // until the new one is committed.
    if (needed > wl->jl_area.size - wl->jl_inode_reserve)
        panic("wapbl_flush: current transaction too big to flush");
    TRY(wapbl_truncate(wl, needed));

    off_t head = wl->jl_head;
    wapbl_write_blocks(wl, &head);
    wapbl_write_revocations(wl, &head);
    wapbl_write_inodes(wl, &head);
    KASSERT(head == wl->jl_area.advance(wl->jl_head, length));
    // The transaction counts from this header on, so no block may go home earlier. All reclaimable
    // bytes may be passed, the reserve included, because the new transaction carries its own inode
    // list.
    TRY(commit(wl, head, wl->jl_reclaim_bytes));

    forget_deallocations(wl);
    send_blocks_home(wl, length);
    return 0;
}

void wapbl_empty_after_commit(wapbl* wl) { wl->jl_empty_wanted = true; }

bool wapbl_is_idle(wapbl* wl) { return !rw_lock_held(&wl->jl_rwlock); }

int wapbl_flush(wapbl* wl, bool waitfor)
{
    // Buffers kept for a retry are counted in jl_nbufs, so they alone are enough for a flush.
    if (!waitfor && wl->jl_nbufs == 0)
        return 0;

    rw_guard exclusive(wl->jl_rwlock, RW_WRITER);
    take_back_retries(wl);
    wl->jl_preflush(wl->jl_mount, &wl->jl_frees);
    // The count is read after the callback, so that buffers which it adds to the transaction are
    // committed with the rest.
    int error = wl->jl_nbufs > 0 ? commit_transaction(wl) : 0;
    // The exchange stands first so that the request is used up even when waitfor alone would empty
    // the log. After a failed commit it is kept for the next flush.
    if (!error && (std::exchange(wl->jl_empty_wanted, false) || waitfor))
        error = wapbl_truncate(wl, wl->jl_area.size - wl->jl_inode_reserve);
    if (error)
        wl->jl_flush_failed(wl->jl_mount, &wl->jl_frees);
    return error;
}

// The operations under way may each add some more before they end.
static bool is_flush_due(wapbl* wl)
{
    constexpr size_t buffers_per_operation = 10;

    // Flushing at half of each limit leaves room for the operations under way. With a limit of
    // 1000 buffers and 20 operations open, 301 buffers are enough: 301 + 200 is more than 500.
    mutex_guard held(wl->jl_mutex);
    return wl->jl_bytes + MAXPHYS * wl->jl_opcount > wl->jl_maxbytes / 2 ||
           wl->jl_nbufs + buffers_per_operation * wl->jl_opcount > wl->jl_maxbufs / 2 ||
           wapbl_transaction_len(wl) > wl->jl_area.size / 2 || wl->jl_nfrees >= wl->jl_maxfrees / 2;
}

// With jl_mutex.
static wapbl_holder* holder_of(wapbl* wl, const lwp* thread)
{
    return wl->jl_holders.find([=](const wapbl_holder* holder) { return holder->thread == thread; });
}

// An operation opened inside another of the same thread only counts: a flush now would wait for the outer
// one, and so would a shared hold while a flush waits for the lock.
static bool nest_operation(wapbl* wl)
{
    mutex_guard held(wl->jl_mutex);
    wapbl_holder* holder = holder_of(wl, curlwp);
    if (!holder)
        return false;
    holder->depth++;
    // Nested operations are counted here as well, and wapbl_end() takes one off for each.
    wl->jl_opcount++;
    return true;
}

int wapbl_begin(wapbl* wl, const char*, int)
{
    if (nest_operation(wl))
        return 0;
    // The flush must come before the shared hold, since it takes the same lock exclusively and
    // would wait for us. If it fails, the operation has not begun and must not be ended.
    if (is_flush_due(wl))
        TRY(wapbl_flush(wl, false));

    wapbl_holder* holder = new (wapbl_holder_pool.get()) wapbl_holder{.thread = curlwp, .depth = 1};
    rw_enter(&wl->jl_rwlock, RW_READER);
    mutex_guard held(wl->jl_mutex);
    wl->jl_holders.push_front(holder);
    wl->jl_opcount++;
    return 0;
}

void wapbl_end(wapbl* wl)
{
    wapbl_holder* holder;
    {
        mutex_guard held(wl->jl_mutex);
        wl->jl_opcount--;
        holder = holder_of(wl, curlwp);
        KASSERT(holder != nullptr); // an operation ends in the thread that began it
        // Only the outermost end gives up the shared hold; the inner ones just lower the depth.
        if (--holder->depth > 0)
            return;
        wl->jl_holders.remove(holder);
    }
    wapbl_holder_pool.put(holder);
    rw_exit(&wl->jl_rwlock);
}

// The lock is shared, so it cannot tell who holds it.
void wapbl_jlock_assert(wapbl*) {}
void wapbl_junlock_assert(wapbl*) {}

static void drop_transactions(wapbl* wl)
{
    // Puts the retried buffers where take_buffer() finds them, so that they are dropped with the
    // others.
    take_back_retries(wl);
    for (wapbl_ino_chain& chain : inode_chains(wl))
        while (const wapbl_ino* inode = chain.first())
            wapbl_unregister_inode(wl, inode->number, inode->mode);
    forget_deallocations(wl);

    // Held to the end, so that no write completes between taking an entry off the list and cutting
    // it off from the journal.
    mutex_guard cache(bufcache_lock);
    while (buf* bp = take_buffer(wl))
        brelsel(bp, BC_INVAL);

    mutex_guard held(wl->jl_mutex);
    while (wapbl_entry* entry = wl->jl_pending.pop_front()) {
        wl->jl_error_state = true; // its part of the log can never be reclaimed now
        // Writes still under way keep pointing at the entry. With the journal cleared, the last of
        // them frees it in end_write(), and the journal itself can go before they end.
        entry->journal = nullptr;
        if (entry->writes == 0)
            wapbl_entry_pool.put(entry);
    }
}

void wapbl_discard(wapbl* wl)
{
    rw_guard exclusive(wl->jl_rwlock, RW_WRITER);
    wl->jl_preflush(wl->jl_mount, &wl->jl_frees);
    drop_transactions(wl);
}

static constexpr std::pair<evcnt wapbl::*, const char*> event_counters[] = {
    {&wapbl::jl_ev_commit, "commit"},
    {&wapbl::jl_ev_journalwrite, "journal write total"},
    {&wapbl::jl_ev_jbufs_bio_nowait, "journal write finished async"},
    {&wapbl::jl_ev_metawrite, "metadata async write"},
    {&wapbl::jl_ev_cacheflush, "cache flush"},
};

static void attach_counters(wapbl* wl)
{
    const fsid_t& fsid = wl->jl_mount->stat.f_fsidx;
    snprintf(wl->jl_ev_group, sizeof(wl->jl_ev_group), "wapbl fsid 0x%x/0x%x", fsid.val[0], fsid.val[1]);
    // The counters and their group name lie inside the journal, so destroy_journal() detaches them
    // before it frees the memory.
    for (auto [counter, name] : event_counters)
        evcnt_attach_dynamic(&(wl->*counter), EVCNT_TYPE_MISC, nullptr, wl->jl_ev_group, name);
}

// Also used for a journal whose start failed. After wapbl_discard() the transactions are gone
// already, and dropping them again finds nothing.
static void destroy_journal(wapbl* wl)
{
    drop_transactions(wl);
    for (auto [counter, name] : event_counters)
        evcnt_detach(&(wl->*counter));
    wapbl_log_fini(wl);
    hashdone(wl->jl_inode_hash, wl->jl_inode_hash_mask);
    kmem_delete(wl);
}

static void set_limits(wapbl* wl)
{
    constexpr size_t buffers_per_cached_buffer = 1024; // in effect, only the limit on bytes counts

    const size_t bytes = min<off_t>(wl->jl_area.size, buf_memcalc() / 2);
    wl->jl_maxbytes = rounddown2(trunc_page(bytes), wl->block_size());
    wl->jl_maxbufs = buf_nbuf() / 2 * buffers_per_cached_buffer;
    // With 8 MB of buffers and blocks of 8 KB (a shift of 13), that is 1024 blocks, and so 512
    // deallocations.
    wl->jl_maxfrees = (wl->jl_maxbytes >> max(wl->jl_mount->fs_bshift, wl->jl_fs_bshift)) / 2;
    wl->jl_entries_per_rec = journal_list::capacity<journal_extent>(wl->block_size());
}

// The replayed log's inode list must stay valid until a copy of it has been committed.
static void adopt_inodes(wapbl* wl, const wapbl_replay* wr)
{
    for (const wapbl_unlinked_inode& inode : std::span(wr->jr_ino_list, wr->jr_ino_count))
        wapbl_register_inode(wl, inode.number, inode.mode);

    const bool same_area = wr->jr_area_off == wl->jl_area.start && wr->jr_area_size == wl->jl_area.size;
    commit_header(wl)->generation = wr->jr_gen + 1;
    // In the same area the log goes on just behind the replayed list, so that writing the copy
    // leaves the old one whole. In a different area it begins at the start.
    wl->jl_head = wl->jl_tail = same_area ? wr->jr_ino_end : wl->jl_area.start;
    // The copy belongs to no pending entry, so it is counted as reclaimable from the outset and
    // reserved at the same time: wapbl_truncate() spares it, and the next transaction, with a list
    // of its own, lets the tail pass it.
    wl->jl_reclaim_bytes = wl->jl_inode_reserve = inode_list_length(wl);
    wapbl_write_inodes(wl, &wl->jl_head);
}

int wapbl_start(wapbl** wlp, mount* mp, vnode* vp, daddr_t off, size_t count, size_t blksize,
                wapbl_replay* wr, wapbl_flush_fn preflush, wapbl_flush_fn flush_failed)
{
    journal_location log;
    TRY(journal_locate(vp, off, blksize, &log));
    const off_t log_size = off_t(count) << log.bshift, headers = JOURNAL_HEADER_SLOTS << log.bshift;
    if (log_size < MAXPHYS || log_size <= headers)
        return ENOSPC;

    wapbl* wl = kmem_new<wapbl>();
    wl->jl_logvp = vp;
    wl->jl_devvp = log.devvp;
    wl->jl_mount = mp;
    wl->jl_logstart = log.start;
    wl->jl_log_bshift = wl->jl_fs_bshift = log.bshift;
    wl->jl_area = {headers, log_size - headers};
    wl->jl_preflush = preflush;
    wl->jl_flush_failed = flush_failed;
    wl->jl_inode_hash = hashinit<wapbl_ino_chain>(JOURNAL_MIN_HASH, true, &wl->jl_inode_hash_mask);
    cv_init(&wl->jl_reclaim_cv, "wapblrec");
    set_limits(wl);
    attach_counters(wl);
    // The hash and the counters are set up before the first step that can fail, because
    // destroy_journal() takes them down whichever step it was.
    int error = wapbl_log_init(wl);
    if (!error) {
        if (wr && wr->jr_ino_count > 0)
            adopt_inodes(wl, wr);
        // Without adopted inodes, head and tail are both zero here, and the header describes an
        // empty log.
        error = wapbl_write_commit(wl, wl->jl_head, wl->jl_tail);
    }
    if (error) {
        destroy_journal(wl);
        return error;
    }
    *wlp = wl;
    return 0;
}

int wapbl_stop(wapbl* wl, bool force)
{
    int error = wapbl_flush(wl, true);
    // Registered inodes are recorded in the log, which therefore cannot be given up without force.
    // On an unforced failure the journal stays in place and remains the caller's.
    if (!error && wl->jl_inode_count > 0)
        error = EBUSY;
    if (error) {
        if (!force)
            return error;
        wapbl_discard(wl);
    }
    destroy_journal(wl);
    return 0;
}

const struct wapbl_ops wapbl_ops = {
    .discard = wapbl_discard,
    .replay_isopen = wapbl_replay_isopen1,
    .replay_can_read = wapbl_replay_can_read,
    .replay_read = wapbl_replay_read,
    .add_buf = wapbl_add_buf,
    .remove_buf = wapbl_remove_buf,
    .resize_buf = wapbl_resize_buf,
    .begin = wapbl_begin,
    .end = wapbl_end,
    .junlock_assert = wapbl_junlock_assert,
    .jlock_assert = wapbl_jlock_assert,
    .biodone = wapbl_biodone,
};

static void print_log_buffers(const char* title, const wapbl_logbuf_list& buffers, print_function print)
{
    print(title);
    for (const wapbl_logbuf* logbuf : buffers)
        print(" %p", logbuf->bp);
    print("\n");
}

static void print_lists(wapbl* wl, print_function print)
{
    print("\tdealloccnt = %d, dealloclim = %d\n", wl->jl_nfrees, wl->jl_maxfrees);
    print("\tinohashcnt = %d, inohashmask = 0x%08x\n", wl->jl_inode_count, wl->jl_inode_hash_mask);
    print("entries:\n");
    // The bufcount printed here is the number of writes that have not ended, which includes the
    // extra one that send_blocks_home() holds while it starts them.
    for (const wapbl_entry* entry : wl->jl_pending)
        print("\tbufcount = %zu, reclaimable = %zu, error = %d\n", entry->writes, entry->log_bytes,
              entry->error);

    // Retried buffers are not listed, though the bufcount in the summary includes them, so the two
    // can differ.
    print("bufs =");
    for (const buf* bp : wl->jl_buflist)
        print(" %p", bp);
    print("\ndealloced blks = ");
    for (const wapbl_dealloc* freed : wl->jl_frees)
        print(" %lld:%d,", freed->blkno, freed->length);
    print("\nregistered inodes = ");
    for (const wapbl_ino_chain& chain : inode_chains(wl))
        for (const wapbl_ino* inode : chain)
            print(" %llu/0%06o,", inode->number, inode->mode);
    print("\n");
    print_log_buffers("iobufs free =", wl->jl_logbufs, print);
    print_log_buffers("iobufs busy =", wl->jl_logbufs_busy, print);
}

void wapbl_print(wapbl* wl, bool full, print_function print)
{
    print("wapbl %p", wl);
    print("\nlogvp = %p, devvp = %p, logpbn = %lld\n", wl->jl_logvp, wl->jl_devvp, wl->jl_logstart);
    print("circ = %zu, header = %zu, head = %lld tail = %lld\n", size_t(wl->jl_area.size),
          size_t(wl->jl_area.start), wl->jl_head, wl->jl_tail);
    print("fs_dev_bshift = %d, log_dev_bshift = %d\n", wl->jl_fs_bshift, wl->jl_log_bshift);
    print("bufcount = %zu, bufbytes = %zu bcount = %zu reclaimable = %zu reserved = %zu errcnt = %d\n",
          wl->jl_nbufs, wl->jl_bytes, wl->jl_bytes_valid, wl->jl_reclaim_bytes, wl->jl_inode_reserve,
          wl->jl_error_state);
    if (full)
        print_lists(wl, print);
}

void wapbl_dump(wapbl* wl) { wapbl_print(wl, true, printf); }
