// Writing records and commit headers to the log.

#include "abi/disk.h"
#include "kern/fd/file.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/journal_state.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/km.h"

#include <span>

// Turns a transaction into log writes: records are copied into a few large I/O buffers, which are
// started without being waited for, and a commit header then makes them count. The three record
// writers move the caller's offset along, and wapbl_write_commit() then takes the new head and
// tail. Free buffers sit in jl_logbufs, whose first may be gathering data, and running ones in
// jl_logbufs_busy. A failed write is held in jl_log_error until the next wapbl_buffered_flush(),
// so the record writers return nothing. No lock is taken here: the caller must keep other writers
// out.
static int wapbl_flush_disk_cache = 1;
// Above 1, cache flushes are timed and printed too.
int wapbl_verbose_commit = 0;
static int wapbl_allow_dpofua = 0;
// Read in wapbl_log_init() and clamped there, so a change reaches only journals that are started
// later.
static int wapbl_journal_iobufs = 4;

SYSCTL_SETUP(wapbl_sysctl_init)
{
    const auto node = sysctl_dir(log, {CTL_VFS}).node("wapbl", "WAPBL journaling options");
    const sysctl_options writable = {.flags = SYSCTL_F_READWRITE};
    node.value("flush_disk_cache", "flush disk cache", &wapbl_flush_disk_cache, writable);
    node.value("verbose_commit", "show time and size of wapbl log commits", &wapbl_verbose_commit, writable);
    node.value("allow_dpofua", "allow use of FUA/DPO instead of cache flush if available",
               &wapbl_allow_dpofua, writable);
    node.value("journal_iobufs", "count of bufs used for journal I/O (max async count)",
               &wapbl_journal_iobufs, writable);
}

static void probe_disk_cache(wapbl* wl)
{
    // A disk that cannot tell is taken to have a write cache and neither FUA nor DPO, so its
    // commits rely on cache flushes.
    if (VOP_IOCTL(wl->jl_devvp, DIOCGCACHEFLAGS, &wl->jl_diskcache, FWRITE, FSCRED) != 0)
        wl->jl_diskcache = DISK_CACHE_WRITE;
    wl->jl_logwrite_flags = (wl->jl_diskcache & DISK_CACHE_FUA ? B_MEDIA_FUA : 0) |
                            (wl->jl_diskcache & DISK_CACHE_DPO ? B_MEDIA_DPO : 0);
}

int wapbl_log_init(wapbl* wl)
{
    constexpr int most_buffers = 64;

    probe_disk_cache(wl);
    wl->jl_rec_scratch = kmem_buffer(wl->block_size());
    wl->jl_commit_hdr = kmem_buffer(wl->block_size());
    *commit_header(wl) = {.type = JREC_COMMIT,
                          .length = wl->block_size(),
                          .version = JOURNAL_VERSION,
                          .log_dev_bshift = wl->jl_log_bshift,
                          .fs_dev_bshift = wl->jl_fs_bshift,
                          .area_off = wl->jl_area.start,
                          .area_size = wl->jl_area.size};

    // On a machine at its memory's edge these would be waited for for good: the mount is refused instead.
    constexpr int data_flags = UVM_KMF_WIRED | UVM_KMF_ZERO | UVM_KMF_CANFAIL;
    // At least one buffer must exist, or wapbl_buffered_write() would have neither a free one to
    // fill nor a busy one to wait for. A setting of 0 gives 1, and 1000 gives 64.
    for (int i = clamp(wapbl_journal_iobufs, 1, most_buffers); i > 0; i--) {
        const vaddr_t data = uvm_km_alloc(kernel_map, MAXPHYS, 0, data_flags);
        if (!data)
            return ENOMEM;
        auto* logbuf = kmem_new<wapbl_logbuf>();
        logbuf->bp = getiobuf(wl->jl_devvp, true);
        logbuf->data = reinterpret_cast<char*>(data);
        wl->jl_logbufs.push_back(logbuf);
    }
    return 0;
}

void wapbl_log_fini(wapbl* wl)
{
    // The memory of a busy buffer is still in use by its transfer, so all writes must have been
    // waited for.
    KASSERT(wl->jl_logbufs_busy.empty());
    while (wapbl_logbuf* logbuf = wl->jl_logbufs.pop_front()) {
        putiobuf(logbuf->bp);
        uvm_km_free(kernel_map, reinterpret_cast<vaddr_t>(logbuf->data), MAXPHYS, UVM_KMF_WIRED);
        kmem_delete(logbuf);
    }
}

// Starts the buffer that has been gathering data, if there is one.
static void start_gathered(wapbl* wl)
{
    wapbl_logbuf* logbuf = wl->jl_logbufs.first();
    if (!logbuf || logbuf->filled == 0)
        return;
    wl->jl_logbufs.remove(logbuf);
    wl->jl_logbufs_busy.push_back(logbuf);
    wl->jl_ev_journalwrite.count++;
    // The fill count is reset here and not at completion, so a buffer is already empty when
    // finish_one_write() puts it back on the free list.
    journal_start_io(logbuf->bp, logbuf->data, std::exchange(logbuf->filled, 0), logbuf->address,
                     B_WRITE | logbuf->media_flags);
}

// Takes one buffer back, one that is done already if possible.
static void finish_one_write(wapbl* wl)
{
    // Buffers join the busy list at its back, so if none is done the wait is for the one started
    // first. The list must not be empty.
    wapbl_logbuf* logbuf =
        wl->jl_logbufs_busy.find([](wapbl_logbuf* b) { return b->bp->b_dstate & BD_DONE; });
    if (logbuf)
        wl->jl_ev_jbufs_bio_nowait.count++;
    else
        logbuf = wl->jl_logbufs_busy.first();

    // The first error is kept: a later result, good or bad, does not replace it.
    if (const int error = journal_wait_io(logbuf->bp); !wl->jl_log_error)
        wl->jl_log_error = error;
    wl->jl_logbufs_busy.remove(logbuf);
    wl->jl_logbufs.push_back(logbuf);
}

// Waits for all log writes, and returns the first error since the last time.
static int wapbl_buffered_flush(wapbl* wl)
{
    // A partly filled buffer would otherwise stay in memory while the caller believes it written.
    start_gathered(wl);
    while (!wl->jl_logbufs_busy.empty())
        finish_one_write(wl);
    return std::exchange(wl->jl_log_error, 0);
}

// A buffer's transfer never crosses a multiple of its size on the disk.
static void wapbl_buffered_write(wapbl* wl, const char* data, size_t length, off_t offset,
                                 uint32_t media_flags)
{
    daddr_t address = journal_address(wl->jl_logstart, wl->jl_log_bshift, offset);
    // Data that does not continue the gathered run, as after a wrap of the area, needs a transfer
    // of its own. An empty buffer may fail this test through its old address, but start_gathered()
    // ignores it.
    if (const wapbl_logbuf* open = wl->jl_logbufs.first();
        open && open->address + btodb(open->filled) != address)
        start_gathered(wl);

    while (length > 0) {
        if (wl->jl_logbufs.empty())
            finish_one_write(wl);
        wapbl_logbuf* logbuf = wl->jl_logbufs.first();
        // The first piece decides the flags of the whole transfer. write_header() flushes
        // beforehand, so a header opens a fresh buffer and gets its own.
        if (logbuf->filled == 0) {
            logbuf->address = address;
            logbuf->media_flags = media_flags;
        }

        // The distance to the next multiple of MAXPHYS, which is also what still fits in the
        // buffer. If MAXPHYS is 64 KB, data that starts 8 KB past a multiple gets 56 KB, and the
        // next transfer starts on the multiple. The cast drops only high bits, which do not affect
        // the remainder.
        const size_t room = MAXPHYS - dbtob(uint32_t(address)) % MAXPHYS;
        const size_t piece = min(length, room);
        memcpy(&logbuf->data[logbuf->filled], data, piece);
        logbuf->filled += piece;
        if (piece == room)
            start_gathered(wl);

        data += piece;
        length -= piece;
        address += btodb(piece);
    }
}

static bool forces_unit_access(const wapbl* wl)
{
    return wapbl_allow_dpofua && (wl->jl_diskcache & DISK_CACHE_FUA);
}

static void wapbl_circ_write(wapbl* wl, const void* data, size_t length, off_t* offset)
{
    // Records ask for DPO at most: it is the cache flush in write_header() that brings them to the
    // medium.
    const uint32_t media_flags = forces_unit_access(wl) ? wl->jl_logwrite_flags & B_MEDIA_DPO : 0;
    // The data is copied before this returns, so the caller may reuse its block at once.
    wl->jl_area.for_each_piece(offset, length, [=](off_t position, size_t done, size_t piece) {
        wapbl_buffered_write(wl, static_cast<const char*>(data) + done, piece, position, media_flags);
        return 0;
    });
}

// There is a single scratch block, so the previous record must have gone through
// wapbl_circ_write() before this wipes it.
static journal_list* blank_record(wapbl* wl)
{
    return static_cast<journal_list*>(memset(wl->jl_rec_scratch.data(), 0, wl->block_size()));
}

static journal_list* new_record(wapbl* wl, journal_record_type type)
{
    journal_list* record = blank_record(wl);
    record->type = type;
    record->length = wl->block_size();
    return record;
}

// Moves *offset on without comparing it with the tail: the caller must have made sure that the
// records fit.
void wapbl_write_blocks(wapbl* wl, off_t* offset)
{
    for (buf* bp = wl->jl_buflist.first(); bp;) {
        journal_list* record = new_record(wl, JREC_BLOCKS);
        // The entries precede the data in the log, so the buffers are walked twice: once to list
        // them, then again from here to copy their contents.
        buf* const first = bp;
        for (; bp && record->count < wl->jl_entries_per_rec; bp = wl->jl_buflist.next(bp)) {
            record->entries<journal_extent>()[record->count++] = {.address = bp->b_blkno,
                                                                  .length = bp->b_bcount};
            record->length += bp->b_bcount;
        }
        // Fills the last log block. With 4096-byte log blocks and one 1024-byte buffer the length
        // is 5120, the padding 3072 and the total 8192.
        const size_t padding = -record->length & (wl->block_size() - 1);
        record->length += padding;

        wapbl_circ_write(wl, record, wl->block_size(), offset);
        for (buf* member = first; member != bp; member = wl->jl_buflist.next(member))
            wapbl_circ_write(wl, member->b_data, member->b_bcount, offset);
        wapbl_circ_write(wl, blank_record(wl), padding, offset);
    }
}

void wapbl_write_revocations(wapbl* wl, off_t* offset)
{
    for (wapbl_dealloc* freed = wl->jl_frees.first(); freed;) {
        // The length stays at one block, since a revoked block has no data in the log.
        journal_list* record = new_record(wl, JREC_REVOKE);
        for (; freed && record->count < wl->jl_entries_per_rec; freed = wl->jl_frees.next(freed))
            record->entries<journal_extent>()[record->count++] = {.address = freed->blkno,
                                                                  .length = freed->length};
        wapbl_circ_write(wl, record, wl->block_size(), offset);
    }
}

// Always at least one record, which cancels the previous list.
void wapbl_write_inodes(wapbl* wl, off_t* offset)
{
    journal_list* record = new_record(wl, JREC_INODES);
    // Records begun in the loop leave this at 0, so they add to the list instead of replacing it.
    record->clear = true;

    for (const wapbl_ino_chain& chain : std::span(wl->jl_inode_hash, wl->jl_inode_hash_mask + 1)) {
        for (const wapbl_ino* inode : chain) {
            // Tested before an entry is added, so a record that is exactly full is left for the
            // final write below.
            if (record->count == journal_list::capacity<wapbl_unlinked_inode>(wl->block_size())) {
                wapbl_circ_write(wl, record, wl->block_size(), offset);
                record = new_record(wl, JREC_INODES);
            }
            record->entries<wapbl_unlinked_inode>()[record->count++] = {uint32_t(inode->number), inode->mode};
        }
    }
    wapbl_circ_write(wl, record, wl->block_size(), offset);
}

// A disk that has no such request has no cache to lose.
static int wapbl_cache_sync(wapbl* wl, const char* tag)
{
    if (!wapbl_flush_disk_cache)
        return 0;

    timespec started, ended;
    nanouptime(&started);
    int force = true;
    const int error = VOP_IOCTL(wl->jl_devvp, DIOCSYNCCACHE, &force, FWRITE, FSCRED);
    wl->jl_ev_cacheflush.count++;

    if (wapbl_verbose_commit > 1) {
        nanouptime(&ended);
        const timespec taken = ended - started;
        printf("wapbl_cache_sync: %s: dev 0x%jx %ju.%09lu\n", tag, uintmax_t(vnode_rdev(wl->jl_devvp)),
               uintmax_t(taken.tv_sec), static_cast<unsigned long>(taken.tv_nsec));
    }
    return error == EIO ? error : 0;
}

// The records must be on the disk before the header names them, and the header before any block goes home.
static int write_header(wapbl* wl, off_t head, off_t tail)
{
    TRY(wapbl_buffered_flush(wl));
    TRY(wapbl_cache_sync(wl, "1"));

    journal_commit* header = commit_header(wl);
    timespec now;
    getnanotime(&now);
    header->head = head;
    header->tail = tail;
    header->seconds = now.tv_sec;
    header->nanoseconds = now.tv_nsec;

    const bool forced = forces_unit_access(wl);
    // Generations alternate between the slots, 6 in slot 0 and 7 in slot 1, so a header torn by a
    // crash leaves the previous one whole. The offset lies before the circular area.
    wapbl_buffered_write(wl, wl->jl_commit_hdr.data(), wl->block_size(),
                         header->generation % JOURNAL_HEADER_SLOTS * wl->block_size(),
                         forced ? wl->jl_logwrite_flags : 0);
    TRY(wapbl_buffered_flush(wl));
    if (!forced)
        TRY(wapbl_cache_sync(wl, "2"));

    // Raised only on success, so that a retry rewrites the same slot and spares the last good
    // header.
    header->generation++;
    wl->jl_ev_commit.count++;
    return 0;
}

int wapbl_write_commit(wapbl* wl, off_t head, off_t tail)
{
    // The other slot of a new log may still hold a header of an older one, with a higher generation.
    if (commit_header(wl)->generation == 0)
        TRY(write_header(wl, head, tail));
    // For a new log the two calls put generation 0 in slot 0 and generation 1 in slot 1, and
    // replay picks the latter.
    return write_header(wl, head, tail);
}
