// Reading a log after a crash. Nothing on the disk is trusted: the whole log is checked before a block is
// written.

#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/journal_format.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/bits.h"
#include "lib/string.h"

#include <bit>
#include <span>

// Loads a log into memory and copies the newest version of its blocks back to the file system.
// wapbl_replay_start() picks the newer header and walks the records from tail to head, building a
// hash table from block address to log offset and a list of unlinked inodes. That walk only reads;
// wapbl_replay_write() copies the blocks home later, and wapbl_replay_read() can serve them
// straight from the log. Both need the table, which wapbl_replay_stop() frees, while the inode
// list lives until wapbl_replay_free(). The transfer helpers here also serve the log writer.
static constexpr unsigned MAX_UNLINKED_INODES = 1 << 18; // far more than can ever have been open

// The newest copy of one file-system block.
struct wapbl_block {
    hlist_link<wapbl_block> link;
    // In DEV_BSIZE units, whereas log_offset counts bytes from the start of the log.
    daddr_t address;
    off_t log_offset;
};

// A struct and not an alias, because the header declares it by name as an incomplete type.
struct wapbl_block_chain : hlist<wapbl_block, &wapbl_block::link> {};

int journal_locate(vnode* vp, daddr_t off, size_t blksize, journal_location* location)
{
    // The upper limit lets read_newest_header() fetch both header slots into one buffer of
    // MAXBSIZE bytes, and ilog2() gives an exact shift only for a power of two.
    if (off < 0 || blksize < DEV_BSIZE || blksize > MAXBSIZE / JOURNAL_HEADER_SLOTS || !powerof2(blksize))
        return EINVAL;
    location->bshift = ilog2(blksize);
    return VOP_BMAP(vp, off, &location->devvp, &location->start, nullptr);
}

void journal_start_io(buf* bp, void* data, size_t length, daddr_t address, uint32_t flags)
{
    if (flags & B_READ) {
        curlwp->rusage.ru_inblock++;
    } else {
        curlwp->rusage.ru_oublock++;
        vnode_count_output(bp->b_vp, 1);
    }
    // The buffer may have been used before. If BD_DONE were left over from its last transfer,
    // finish_one_write() would take the new one for finished.
    bp->b_cstate = BC_BUSY;
    bp->b_dstate = 0;
    bp->b_error = 0;
    bp->b_flags = flags;
    bp->b_blkno = address;
    bp->b_data = data;
    // All three start equal, and journal_wait_io() compares them afterwards: b_resid must have
    // dropped to 0 and b_bcount must not have been shortened.
    bp->b_bcount = bp->b_bufsize = bp->b_resid = length;
    bp->b_priority = BPRIO_TIMECRITICAL;
    VOP_STRATEGY(bp->b_vp, bp);
}

int journal_wait_io(buf* bp)
{
    TRY(biowait(bp));
    return bp->b_resid != 0 || bp->b_bcount != bp->b_bufsize ? EIO : 0;
}

static int wapbl_doio(void* data, size_t length, vnode* devvp, daddr_t address, uint32_t flags)
{
    buf* bp = getiobuf(devvp, true);
    journal_start_io(bp, data, length, address, flags);
    const int error = journal_wait_io(bp);
    putiobuf(bp);
    return error;
}

int wapbl_read(void* data, size_t length, vnode* devvp, daddr_t blk)
{
    return wapbl_doio(data, length, devvp, blk, B_READ);
}

int wapbl_write(const void* data, size_t length, vnode* devvp, daddr_t blk)
{
    return wapbl_doio(const_cast<void*>(data), length, devvp, blk, B_WRITE);
}

static journal_area area_of(const wapbl_replay* wr) { return {wr->jr_area_off, wr->jr_area_size}; }
static int fs_block_size(const wapbl_replay* wr) { return 1 << wr->jr_fs_bshift; }

static int wapbl_circ_read(wapbl_replay* wr, void* data, size_t length, off_t* offset)
{
    // A file-system block can be larger than a log block, so a copy may wrap round the end of the
    // area and take two reads.
    return area_of(wr).for_each_piece(offset, length, [=](off_t position, size_t done, size_t piece) {
        return wapbl_read(static_cast<char*>(data) + done, piece, wr->jr_devvp,
                          journal_address(wr->jr_logstart, wr->jr_log_bshift, position));
    });
}

static wapbl_block_chain& chain_of(const wapbl_replay* wr, daddr_t address)
{
    // The address is turned into a file-system block number first, so that neighbours fall into
    // successive chains. With 16 KB blocks and 512-byte units, address 96 is shifted right by 5
    // and goes to chain 3.
    return wr->jr_blockmap[uint32_t(address) >> (wr->jr_fs_bshift - DEV_BSHIFT) & wr->jr_blockmap_mask];
}

static wapbl_block* find_block(const wapbl_replay* wr, daddr_t address)
{
    return chain_of(wr, address).find([=](wapbl_block* block) { return block->address == address; });
}

static void enter_block(wapbl_replay* wr, daddr_t address, off_t log_offset)
{
    // Records are applied from the oldest to the newest, so a later copy of a known block just
    // replaces the offset.
    wapbl_block* block = find_block(wr, address);
    if (!block) {
        block = kmem_new<wapbl_block>();
        block->address = address;
        chain_of(wr, address).push_front(block);
        wr->jr_blockmap_count++;
    }
    block->log_offset = log_offset;
}

static void forget_block(wapbl_replay* wr, wapbl_block* block)
{
    // A revocation may name a block that has no copy in the log.
    if (!block)
        return;
    wapbl_block_chain::remove(block);
    kmem_delete(block);
    wr->jr_blockmap_count--;
}

// The log never holds a copy of its own blocks: writing one home would overwrite records not yet replayed.
static bool overlaps_log(const wapbl_replay* wr, daddr_t address)
{
    // The range includes the header slots. Both ends are half-open, so a block that ends just
    // where the log begins is accepted.
    const daddr_t first = journal_address(wr->jr_logstart, wr->jr_log_bshift, 0),
                  end = journal_address(wr->jr_logstart, wr->jr_log_bshift, area_of(wr).end());
    return address < end && address + btodb(fs_block_size(wr)) > first;
}

static int report_corruption()
{
    printf("wapbl_replay: corrupted records\n");
    return EFTYPE;
}

// Applies a block list or a revocation list; `data` is where the former's blocks begin. Adds their size to
// *length.
static int apply_extents(wapbl_replay* wr, journal_list* record, off_t data, off_t* length)
{
    // Must come before the loop, which would otherwise read entries beyond the log block.
    if (record->count > journal_list::capacity<journal_extent>(1 << wr->jr_log_bshift))
        return report_corruption();

    const int size = fs_block_size(wr);
    for (const journal_extent& extent : std::span(record->entries<journal_extent>(), record->count)) {
        // The bound on the address lets it be converted to bytes without overflow.
        if (extent.address < 0 || extent.address > btodb(INT64_MAX) || extent.length < 0 ||
            extent.length > MAXBSIZE)
            return report_corruption();

        for (int done = 0; done + size <= extent.length; done += size) {
            const daddr_t address = extent.address + btodb(done);
            if (record->type == JREC_REVOKE) {
                // This drops the copies seen so far. If a later record logs the block again, it is
                // entered anew.
                forget_block(wr, find_block(wr, address));
                continue;
            }
            // The record's length was checked against the distance to the head, so staying within
            // it keeps the data from running past the head.
            if ((*length += size) > record->length || overlaps_log(wr, address))
                return report_corruption();
            enter_block(wr, address, data);
            data = area_of(wr).advance(data, size);
        }
    }
    return 0;
}

// The list grows by doubling, so that a commit's many records cost no more than their entries: its room is
// the count's next power of two.
static size_t inode_list_room(unsigned count) { return count == 0 ? 0 : std::bit_ceil(count); }

static int apply_inodes(wapbl_replay* wr, journal_list* record, off_t start, off_t end)
{
    // A huge count could make this sum wrap, but then the capacity test below rejects the record
    // on its own.
    const unsigned kept = record->clear ? 0 : wr->jr_ino_count, count = kept + record->count;
    if (record->count > journal_list::capacity<wapbl_unlinked_inode>(1 << wr->jr_log_bshift) ||
        count > MAX_UNLINKED_INODES)
        return report_corruption();

    // Going from 3 inodes to 5 changes the room from 4 to 8 and moves the list; going on to 6
    // stays in place.
    if (inode_list_room(count) != inode_list_room(wr->jr_ino_count)) {
        auto* inodes = kmem_new_array<wapbl_unlinked_inode>(inode_list_room(count));
        memcpy(inodes, wr->jr_ino_list, kept * sizeof(*inodes));
        kmem_delete_array(wr->jr_ino_list, inode_list_room(wr->jr_ino_count));
        wr->jr_ino_list = inodes;
    }
    memcpy(wr->jr_ino_list + kept, record->entries<wapbl_unlinked_inode>(),
           record->count * sizeof(wapbl_unlinked_inode));
    // The array's size is derived from this count when it is freed, so the two must change
    // together, with no failure in between.
    wr->jr_ino_count = count;

    if (record->clear)
        wr->jr_ino_start = start;
    wr->jr_ino_end = end;
    return 0;
}

// Applies the record at `start`, which may cover at most `left` bytes, and tells its length.
static int apply_record(wapbl_replay* wr, off_t start, off_t left, off_t* length)
{
    // A log block is at most half of MAXBSIZE, so it fits in this buffer.
    auto* record = static_cast<journal_list*>(wr->jr_readbuf);
    const off_t block_size = 1 << wr->jr_log_bshift;
    off_t next = start;
    TRY(wapbl_circ_read(wr, record, block_size, &next));

    if (record->type != JREC_BLOCKS && record->type != JREC_REVOKE && record->type != JREC_INODES) {
        printf("Unrecognized wapbl type: 0x%08x\n", record->type);
        return EFTYPE;
    }
    if (record->length > left)
        return report_corruption();

    *length = block_size;
    TRY(record->type == JREC_INODES ? apply_inodes(wr, record, start, next)
                                    : apply_extents(wr, record, next, length));
    *length = roundup2(*length, block_size);
    // What was parsed must match what the record claims: 4096-byte log blocks and one 1024-byte
    // block give 5120, rounded up to 8192. A length is thus at least one block, so the walk moves
    // on, and at most `left`, so it cannot jump over the head.
    return *length == record->length ? 0 : report_corruption();
}

static int wapbl_replay_process(wapbl_replay* wr, off_t head, off_t tail)
{
    const journal_area area = area_of(wr);
    off_t length;
    // A tail of 0 marks an empty log. apply_record() sets the length that the step to the next
    // record uses.
    for (off_t offset = tail; tail != 0 && offset != head; offset = area.advance(offset, length))
        TRY(apply_record(wr, offset, area.used(head, offset), &length));
    return 0;
}

static bool is_plausible(const journal_commit& header, int bshift, off_t log_size)
{
    const off_t block_size = 1 << bshift;
    const auto is_aligned = [=](off_t value) { return (value & (block_size - 1)) == 0; };
    const auto is_in_area = [&](off_t offset) {
        return is_aligned(offset) && offset >= header.area_off && offset - header.area_off < header.area_size;
    };

    // The shift limits come before any use of these values as shifts. Subtracting area_off from
    // the log's size avoids the overflow that adding area_size to it could cause, and an area_off
    // beyond the log leaves a negative limit that a positive area_size fails.
    return header.log_dev_bshift == bshift && header.fs_dev_bshift >= int(DEV_BSHIFT) &&
           header.fs_dev_bshift <= ilog2(MAXBSIZE) && is_aligned(header.area_off) &&
           is_aligned(header.area_size) && header.area_off >= JOURNAL_HEADER_SLOTS * block_size &&
           header.area_size > 0 && header.area_size <= log_size - header.area_off &&
           (header.tail == 0 || (is_in_area(header.head) && is_in_area(header.tail)));
}

static int check_magic(const journal_commit* header)
{
    if (header->type == JREC_COMMIT)
        return 0;
    printf("Unrecognized wapbl magic: 0x%08x\n", header->type);
    return EFTYPE;
}

static int read_newest_header(const journal_location& log, size_t count, char* buffer, journal_commit* header)
{
    TRY(wapbl_read(buffer, JOURNAL_HEADER_SLOTS << log.bshift, log.devvp,
                   journal_address(log.start, log.bshift, 0)));

    const auto* first = reinterpret_cast<journal_commit*>(buffer);
    const auto* second = reinterpret_cast<journal_commit*>(buffer + (1 << log.bshift));
    TRY(check_magic(first));
    *header = second->generation > first->generation ? *second : *first;
    // The second slot's type is looked at only if its generation wins.
    TRY(check_magic(header));
    return is_plausible(*header, log.bshift, off_t(count) << log.bshift) ? 0 : report_corruption();
}

int wapbl_replay_start(wapbl_replay** wrp, vnode* vp, daddr_t off, size_t count, size_t blksize)
{
    constexpr off_t most_buckets = 16384;

    journal_location log;
    TRY(journal_locate(vp, off, blksize, &log));
    kmem_buffer scratch(MAXBSIZE);
    // A copy, because the scratch buffer later becomes jr_readbuf and is overwritten by the
    // records.
    journal_commit header;
    TRY(read_newest_header(log, count, scratch.data(), &header));

    wapbl_replay* wr = kmem_new<wapbl_replay>();
    *wr = {.jr_logvp = vp,
           .jr_devvp = log.devvp,
           .jr_logstart = log.start,
           .jr_log_bshift = header.log_dev_bshift,
           .jr_fs_bshift = header.fs_dev_bshift,
           .jr_area_off = header.area_off,
           .jr_area_size = header.area_size,
           .jr_gen = header.generation,
           .jr_readbuf = scratch.release()};
    // An estimate of how many blocks the table may hold, used to size it. 4 MB of records with 16
    // KB blocks asks for 256 buckets; an empty log gets the minimum.
    const off_t blocks = area_of(wr).used(header.head, header.tail) >> wr->jr_fs_bshift;
    wr->jr_blockmap = hashinit<wapbl_block_chain>(clamp(blocks, JOURNAL_MIN_HASH, most_buckets), true,
                                                  &wr->jr_blockmap_mask);

    if (const int error = wapbl_replay_process(wr, header.head, header.tail)) {
        wapbl_replay_free(wr);
        return error;
    }
    *wrp = wr;
    return 0;
}

// The buffer doubles as the flag for an open replay.
bool wapbl_replay_isopen1(wapbl_replay* wr) { return wr->jr_readbuf; }

void wapbl_replay_stop(wapbl_replay* wr)
{
    // Lets wapbl_replay_free() be called whether or not the replay was stopped before.
    if (!wapbl_replay_isopen1(wr))
        return;
    kmem_free(std::exchange(wr->jr_readbuf, nullptr), MAXBSIZE);
    // Each round takes the chain's first member afresh, since forget_block() frees the block it is
    // given.
    for (wapbl_block_chain& chain : std::span(wr->jr_blockmap, wr->jr_blockmap_mask + 1))
        while (!chain.empty())
            forget_block(wr, chain.first());
    hashdone(std::exchange(wr->jr_blockmap, nullptr), wr->jr_blockmap_mask);
}

void wapbl_replay_free(wapbl_replay* wr)
{
    wapbl_replay_stop(wr);
    kmem_delete_array(wr->jr_ino_list, inode_list_room(wr->jr_ino_count));
    kmem_delete(wr);
}

// A block that ends exactly at `end` passes: with blocks of 32 units and an end of 128, address 96
// is accepted and 97 is not. The replay must be open.
bool wapbl_replay_lies_below(const wapbl_replay* wr, daddr_t end)
{
    for (const wapbl_block_chain& chain : std::span(wr->jr_blockmap, wr->jr_blockmap_mask + 1))
        for (const wapbl_block* block : chain)
            if (block->address > end - btodb(fs_block_size(wr)))
                return false;
    return true;
}

// One logged block in the range is enough for true, so the rest may exist only on the disk.
bool wapbl_replay_can_read(wapbl_replay* wr, daddr_t blk, long length)
{
    for (long done = 0; done < length; done += fs_block_size(wr))
        if (find_block(wr, blk + btodb(done)))
            return true;
    return false;
}

// Overlays the logged blocks on `data` and leaves the other parts as they are, so a caller that
// needs the whole range must fill those from the disk.
int wapbl_replay_read(wapbl_replay* wr, void* data, daddr_t blk, long length)
{
    const int size = fs_block_size(wr);
    for (long done = 0, run; done + size <= length; done += run) {
        run = size;
        const wapbl_block* first = find_block(wr, blk + btodb(done));
        if (!first)
            continue;

        // Blocks that were logged together come back in one transfer.
        for (; done + run + size <= length && run < MAXBSIZE; run += size) {
            // Neighbours on the disk may come from different records, so their log offsets must
            // follow on as well. A run also ends where the next copy starts over at the beginning
            // of the area.
            const wapbl_block* next = find_block(wr, blk + btodb(done + run));
            if (!next || next->log_offset != first->log_offset + run)
                break;
        }
        off_t offset = first->log_offset;
        TRY(wapbl_circ_read(wr, static_cast<char*>(data) + done, run, &offset));
    }
    return 0;
}

// Writes the logged blocks from `address` on, up to the first gap.
static int write_run(wapbl_replay* wr, vnode* fsdevvp, daddr_t address, const kmem_buffer& buffer)
{
    // A run longer than the buffer is written in several rounds. The block size divides MAXBSIZE,
    // so a round fills the buffer without exceeding it, and a round that finds nothing ends the
    // run.
    for (size_t length;; address += btodb(length)) {
        for (length = 0; length < buffer.size() && find_block(wr, address + btodb(length));)
            length += fs_block_size(wr);
        if (length == 0)
            return 0;
        // The blocks may be scattered over the log, but they go home in a single write.
        TRY(wapbl_replay_read(wr, buffer.data(), address, length));
        TRY(wapbl_write(buffer.data(), length, fsdevvp, address));
    }
}

int wapbl_replay_write(wapbl_replay* wr, vnode* fsdevvp)
{
    const kmem_buffer buffer(MAXBSIZE);
    // A run is started only at a block whose predecessor is not logged, so it is written once and
    // from its beginning, whatever order the chains give. Neither the table nor the log changes,
    // so the call can be repeated after an error.
    for (const wapbl_block_chain& chain : std::span(wr->jr_blockmap, wr->jr_blockmap_mask + 1))
        for (const wapbl_block* block : chain)
            if (!find_block(wr, block->address - btodb(fs_block_size(wr))))
                TRY(write_run(wr, fsdevvp, block->address, buffer));
    return 0;
}
