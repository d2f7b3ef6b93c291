// Partial-segment summaries as the writer fills them, the data checksum, and where the log may begin in a
// segment.
//
// File records and their block lists grow upward from the header; the addresses of inode blocks grow
// downward from the end. `left` is the room between the two, so neither ever overwrites the other.
#include "lib/base.h"
#include "lib/string.h"
#include "ufs/lfs/lfs_format.h"

namespace {

// Fills a partial-segment summary in a caller's buffer of sumsize() bytes and reads one back to
// measure what it describes. lfs_summary_begin clears the buffer; then each file is opened, given
// its blocks and closed, while inode-block addresses may be added at any point, since both kinds
// share `left`. lfs_summary_seal comes last because its checksum covers the bytes filled in before
// it. Header fields are reached through with_header, which picks the layout from the volume, so
// one body of code serves the three forms. The remaining functions place segments, prepare the
// superblock image and group buffers for writing.
template <typename Action>
auto with_header(const lfs* fs, void* sum, Action action)
{
    if (fs->lfs_is64)
        return action(*static_cast<psum64*>(sum));
    if (fs->v1())
        return action(*static_cast<psum_v1*>(sum));
    return action(*static_cast<psum32*>(sum));
}

unsigned header_size(const lfs* fs)
{
    return fs->lfs_is64 ? sizeof(psum64) : fs->v1() ? sizeof(psum_v1) : sizeof(psum32);
}

unsigned record_size(const lfs* fs) { return fs->lfs_is64 ? sizeof(filerec64) : sizeof(filerec32); }
unsigned entry_width(const lfs* fs) { return fs->lfs_is64 ? 8 : 4; }

// Stores a block number or address in the volume's entry width. On a 32-bit volume the value is
// cut to 32 bits, so it must already fit. Copying bytes spares `at` from needing alignment.
void put_entry(const lfs* fs, uint8_t* at, int64_t value)
{
    if (fs->lfs_is64) {
        memcpy(at, &value, 8);
    } else {
        const int32_t narrow = int32_t(value);
        memcpy(at, &narrow, 4);
    }
}

// The fields of a file record that differ between the two layouts sit at these offsets.
unsigned nblocks_at() { return offsetof(filerec32, fr_nblocks); }
unsigned lastlen_at(const lfs* fs)
{
    return fs->lfs_is64 ? offsetof(filerec64, fr_lastlen) : offsetof(filerec32, fr_lastlen);
}

uint32_t get32(const uint8_t* at)
{
    uint32_t value;
    memcpy(&value, at, 4);
    return value;
}

void put32(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

} // namespace

void lfs_summary_begin(lfs_summary* s, const lfs* fs, void* sum, int64_t next_segment)
{
    s->fs = fs;
    s->sum = static_cast<uint8_t*>(sum);
    // Offset 0 belongs to the header, so no record can start there and 0 can stand for "no file
    // open".
    s->record = 0;
    s->end = header_size(fs);
    s->left = fs->sumsize() - s->end;
    s->inode_blocks = 0;
    // The zeroes matter later: the header counts are only incremented, and lfs_summary_open_file
    // leaves a new record's block count unwritten, relying on it being 0.
    memset(sum, 0, fs->sumsize());
    with_header(fs, sum, [&](auto& h) {
        h.ps_magic = PSUM_MAGIC;
        h.ps_next = decltype(h.ps_next)(next_segment);
    });
}

bool lfs_summary_open_file(lfs_summary* s, ino_t ino, uint32_t version)
{
    const lfs* fs = s->fs;
    // Asks for room for one entry beyond the record, so that a record is not opened where its
    // first block could not follow. The entry is not reserved: an inode-block address added in
    // between can still take it.
    if (s->left < record_size(fs) + entry_width(fs))
        return false;
    uint8_t* at = s->sum + s->end;
    put32(at + offsetof(filerec32, fr_version), version);
    if (fs->lfs_is64) {
        const uint64_t wide = ino;
        memcpy(at + offsetof(filerec64, fr_ino), &wide, 8);
    } else {
        put32(at + offsetof(filerec32, fr_ino), uint32_t(ino));
    }
    s->record = s->end;
    s->end += record_size(fs);
    s->left -= record_size(fs);
    with_header(fs, s->sum, [](auto& h) { h.ps_nfilerecs++; });
    return true;
}

// Appends a block to the open record. `length` replaces the record's last length at each call, so
// the final call decides it. A block shorter than bsize() must therefore be the last one of its
// record; lfs_summary_span counts the earlier ones as full blocks. On false nothing has changed,
// and the caller needs a new summary.
bool lfs_summary_add_block(lfs_summary* s, int64_t lbn, uint32_t length)
{
    const lfs* fs = s->fs;
    KASSERT(s->record != 0);
    KASSERT(length > 0 && length <= fs->bsize());
    if (s->left < entry_width(fs))
        return false;
    uint8_t* record = s->sum + s->record;
    put_entry(fs, s->sum + s->end, lbn);
    s->end += entry_width(fs);
    s->left -= entry_width(fs);
    put32(record + nblocks_at(), get32(record + nblocks_at()) + 1);
    put32(record + lastlen_at(fs), length);
    return true;
}

bool lfs_summary_close_file(lfs_summary* s)
{
    const lfs* fs = s->fs;
    KASSERT(s->record != 0);
    const uint32_t record = s->record;
    s->record = 0;
    if (get32(s->sum + record + nblocks_at()) != 0)
        return true;
    // Withdraw a record that listed nothing, so that the summary shows only written blocks.
    memset(s->sum + record, 0, record_size(fs));
    // The record has no entries, so it is the last thing before `end`, and stepping back to its
    // start gives up exactly record_size bytes.
    s->end = record;
    s->left += record_size(fs);
    with_header(fs, s->sum, [](auto& h) { h.ps_nfilerecs--; });
    return false;
}

unsigned lfs_summary_entry_width(const lfs* fs) { return entry_width(fs); }

uint32_t lfs_summary_nfilerecs(const lfs_summary* s)
{
    uint32_t count = 0;
    with_header(s->fs, s->sum, [&](auto& h) { count = h.ps_nfilerecs; });
    return count;
}

// Inode 0 in the result means that no record is open.
lfs_open_filerec lfs_summary_open_record(const lfs_summary* s)
{
    if (s->record == 0)
        return {0, 0};
    const uint8_t* at = s->sum + s->record;
    uint64_t ino;
    if (s->fs->lfs_is64) {
        memcpy(&ino, at + offsetof(filerec64, fr_ino), 8);
    } else {
        ino = get32(at + offsetof(filerec32, fr_ino));
    }
    return {ino_t(ino), get32(at + offsetof(filerec32, fr_version))};
}

// Overwrites entries already counted in the open record, without touching its block count, `end`
// or `left`. `from` is a byte offset in the summary, not an entry index, and must lie among the
// open record's entries. With 4-byte entries, from 100 and count 3 reach offset 112, which may not
// pass `end`.
void lfs_summary_rewrite(lfs_summary* s, uint32_t from, const int64_t* lbns, unsigned count, uint32_t lastlen)
{
    const lfs* fs = s->fs;
    KASSERT(s->record != 0 && from + count * entry_width(fs) <= s->end);
    for (unsigned i = 0; i < count; i++)
        put_entry(fs, s->sum + from + i * entry_width(fs), lbns[i]);
    put32(s->sum + s->record + lastlen_at(fs), lastlen);
}

bool lfs_summary_add_inode_block(lfs_summary* s, int64_t address)
{
    const lfs* fs = s->fs;
    if (s->left < entry_width(fs))
        return false;
    // Counting first gives the right slot: with a 512-byte summary and 4-byte entries, the first
    // address lands at 508 and the second at 504.
    s->inode_blocks++;
    put_entry(fs, s->sum + fs->sumsize() - s->inode_blocks * entry_width(fs), address);
    s->left -= entry_width(fs);
    return true;
}

void lfs_summary_count_inode(lfs_summary* s)
{
    with_header(s->fs, s->sum, [](auto& h) { h.ps_ninodes++; });
}

void lfs_summary_set_flags(lfs_summary* s, uint16_t set, uint16_t clear)
{
    // Clearing happens before setting, so a bit given in both masks ends up set.
    with_header(s->fs, s->sum, [&](auto& h) { h.ps_flags = uint16_t((h.ps_flags & ~clear) | set); });
}

uint16_t lfs_summary_flags(const lfs_summary* s)
{
    return with_header(s->fs, s->sum, [](auto& h) { return h.ps_flags; });
}

// Sums only the first four bytes of each bsize() piece, so the cost does not grow with the block
// size. Passing the previous result as `sum` chains several buffers. With 8192-byte blocks, a
// length of 8194 sums four bytes at offset 0 and the two left at 8192.
uint32_t lfs_data_cksum_part(const lfs* fs, const void* data, size_t length, uint32_t sum)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t at = 0; at < length; at += fs->bsize())
        sum = lfs_cksum_part(bytes + at, min<size_t>(4, length - at), sum);
    return sum;
}

// Returns the fragments taken by the summary, its file blocks and its inode blocks together, or -1
// when the counts cannot fit in the summary. The counts are treated as unverified, so each is
// checked before it moves `at`.
int64_t lfs_summary_span(const lfs* fs, const void* sum)
{
    const auto* bytes = static_cast<const uint8_t*>(sum);
    uint32_t nfilerecs = 0, ninodes = 0;
    with_header(fs, const_cast<void*>(sum), [&](auto& h) {
        nfilerecs = h.ps_nfilerecs;
        ninodes = h.ps_ninodes;
    });
    // Inode blocks are rounded up: 65 inodes at 64 per block need 2. The 64-bit types keep the
    // sums and products below from wrapping.
    const uint64_t width = entry_width(fs), header = header_size(fs),
                   inode_blocks = (uint64_t(ninodes) + fs->inopb() - 1) / fs->inopb();
    // The header test comes first because the subtraction after it would wrap for a smaller
    // summary.
    if (fs->sumsize() < header || inode_blocks * width > fs->sumsize() - header)
        return -1;
    const uint64_t records_end = fs->sumsize() - inode_blocks * width;
    int64_t span =
        fs->bytes_to_frags(fs->sumsize()) + int64_t(inode_blocks) * fs->bytes_to_frags(fs->ibsize());
    uint64_t at = header;
    for (uint32_t r = 0; r < nfilerecs; r++) {
        if (at + record_size(fs) > records_end)
            return -1;
        const uint32_t nblocks = get32(bytes + at + nblocks_at()),
                       lastlen = get32(bytes + at + lastlen_at(fs));
        at += record_size(fs);
        if (nblocks > (records_end - at) / width)
            return -1;
        at += nblocks * width;
        // An empty record adds nothing to the span, and its last length is not examined.
        if (nblocks == 0)
            continue;
        if (lastlen == 0 || lastlen > fs->bsize())
            return -1;
        // All blocks but the last count as full. Three blocks of 8 fragments, the last holding
        // 2048 bytes in 1024-byte fragments, give 2 * 8 + 2 = 18.
        span += int64_t(nblocks - 1) * fs->frag() + fs->bytes_to_frags(lastlen);
    }
    return span;
}

void lfs_summary_seal(const lfs* fs, void* sum, uint64_t serial, uint64_t create, uint32_t datacksum,
                      uint64_t reclaimino)
{
    if (fs->lfs_is64) {
        auto* h = static_cast<psum64*>(sum);
        h->ps_serial = serial;
        h->ps_create = create;
        h->ps_ident = fs->ident();
        h->ps_reclaimino = reclaimino;
    } else if (fs->v1()) {
        static_cast<psum_v1*>(sum)->ps_create = uint32_t(create);
    } else {
        auto* h = static_cast<psum32*>(sum);
        h->ps_serial = serial;
        h->ps_create = create;
        h->ps_ident = fs->ident();
        h->ps_reclaimino = uint32_t(reclaimino);
    }
    with_header(fs, sum, [&](auto& h) {
        // The data checksum goes in first so that the summary checksum covers it. That one skips
        // the first four bytes and runs to the end of the summary, past the header, so any later
        // change to records or addresses invalidates it.
        h.ps_datacksum = datacksum;
        h.ps_sumcksum = lfs_cksum(reinterpret_cast<uint8_t*>(&h) + 4, fs->sumsize() - 4);
    });
}

int64_t lfs_segment_start(const lfs* fs, uint64_t segment)
{
    return fs->s0addr() + int64_t(segment) * fs->fsbpseg();
}

// The inverse of lfs_segment_start for any address within the segment. An address below s0addr()
// would wrap to a huge segment number.
uint64_t lfs_segment_of(const lfs* fs, int64_t address)
{
    return uint64_t(address - fs->s0addr()) / fs->fsbpseg();
}

int64_t lfs_first_pseg(const lfs* fs, uint64_t segment, uint32_t usage_flags)
{
    int64_t at = lfs_segment_start(fs, segment);
    if (usage_flags & SEG_SUPERBLOCK)
        at += fs->bytes_to_frags(LFS_LABELPAD);
    const int64_t s0bytes = fs->s0addr() << fs->ffshift();
    // From version 2 on, segment 0 may start inside the label area; the log then begins after what
    // remains of that area.
    if (!fs->v1() && segment == 0 && s0bytes < int64_t(LFS_LABELPAD))
        at += (int64_t(LFS_LABELPAD) - s0bytes) >> fs->ffshift();
    return at;
}

void lfs_super_image(lfs* fs, uint64_t now, int64_t bfree, void* copy)
{
    // Version 1 has its time stamp in this word, which is where timestamp() in superblock.cpp
    // looks for it.
    if (fs->v1())
        fs->lfs_dlfs_u.u_32.dlfs_inopf = uint32_t(now);
    fs->set_tstamp(now);
    // `copy` must hold LFS_LABELPAD bytes. The free count is replaced in the copy alone, and the
    // checksum is taken afterwards so that it matches what will be written.
    memcpy(copy, &fs->lfs_dlfs_u.u_32, LFS_SBSIZE);
    if (fs->lfs_is64)
        static_cast<dlfs64*>(copy)->dlfs_bfree = bfree;
    else
        static_cast<dlfs*>(copy)->dlfs_bfree = int32_t(bfree);
    fs->set_cksum(lfs_cksum(copy, offsetof(dlfs, dlfs_cksum)));
    static_cast<dlfs*>(copy)->dlfs_cksum = fs->cksum();
    memset(static_cast<uint8_t*>(copy) + LFS_SBSIZE, 0, LFS_LABELPAD - LFS_SBSIZE);
}

lfs_segment_choice lfs_choose_segment(uint32_t nseg, uint32_t start, lfs_usage_flags_fn usage, void* context)
{
    if (nseg == 0)
        return {-1, false};
    // Brings `start` into range; otherwise the loop would never meet it again and could not end.
    start %= nseg;
    bool skip_invalid = true;
    for (uint32_t sn = start;;) {
        // With 4 segments and start 2, the first turn tries 3, 0, 1 and passes over SEG_INVAL
        // ones; the second tries 2, 3, 0, 1 and accepts them. Dirty segments are refused in both.
        // The flag returned tells that the second turn was needed.
        sn = (sn + 1) % nseg;
        if (sn == start) {
            if (!skip_invalid)
                return {-1, false};
            skip_invalid = false; // the start itself is looked at only in the second turn
        }
        const uint32_t flags = usage(context, sn);
        if (!(flags & SEG_DIRTY) && !(skip_invalid && (flags & SEG_INVAL)))
            return {sn, !skip_invalid};
    }
}

// Tells how many leading buffers go out in one write. `owndata` is true when the first fits within
// a block and the cluster limit, and only then can others join. With 8192-byte blocks, a first
// buffer of 16384 bytes goes alone with `owndata` false.
unsigned lfs_cluster_take(const lfs* fs, const uint32_t* lengths, unsigned count, bool* owndata)
{
    uint32_t bytes = 0;
    unsigned taken = 0;
    *owndata = false;
    while (taken < count && bytes < LFS_CLUSTER_MAX) {
        const uint32_t length = lengths[taken];
        // The first buffer always goes, so that no buffer can hold the writer up.
        if (taken > 0 && (bytes + length > LFS_CLUSTER_MAX || !*owndata || length > fs->bsize()))
            break;
        if (taken == 0)
            *owndata = length <= fs->bsize() && length <= LFS_CLUSTER_MAX;
        bytes += length;
        taken++;
    }
    return taken;
}
