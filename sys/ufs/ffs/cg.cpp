/*
 * Reads and checks the record of a cylinder group, searches its map of free fragments and keeps
 * all counts in step with the maps. A successful read() must come first, since it finds out where
 * the maps lie and rejects a record whose tables leave it or overlap. ffs_mapsearch then finds a
 * run, and change_fragments flips its bits, taking the block out of all counts before the change
 * and adding it again after. The same changes go to the record, the group's summary and the file
 * system's total, under ufs_summary_lock. A set bit means free in the fragment map but taken in
 * the inode map. Changes reach the disk through write() or write_later(), which stamp the record
 * with the time.
 */
#include "ufs/ffs/cg.h"

#include "kern/time/time.h"
#include "lib/string.h"
#include "ufs/ffs/ffs.h"

#include <array>
#include <initializer_list>

// A run of exactly `length` free fragments starts at bit n of a block's bits when they, shifted left by one
// and right by n and masked with around(), equal inside().
static constexpr unsigned inside(int length) { return (bit(length) - 1) << 1; }
// For length 2, inside() is 0110 and around() 1111 in binary. The bits 00110 shifted left by one
// and right by 1 give 0110, so the run starts at 1. The shift to the left puts a 0 below bit 0, so
// a run may begin there.
static constexpr unsigned around(int length) { return bit(length + 2) - 1; }

static constexpr int find_run(unsigned bits, int frags, int length)
{
    // The lowest run of exactly this length wins; one that is part of a longer run does not match.
    for (int start = 0; start + length <= frags; start++)
        if ((bits << 1 >> start & around(length)) == inside(length))
            return start;
    return -1;
}

// The fragment tables say which run lengths a byte of the map holds, so that a search takes a byte at a time.
static constexpr unsigned run_bit(int frags, int length) { return bit(length - 1 + frags % 8); }

// Blocks of 1, 2 and 4 fragments can share a table because run_bit keeps them apart: they use bit
// 1, bits 2 and 3, and bits 4 to 7. Blocks of 8 need all eight bits and so have a table of their
// own.
static constexpr std::array<uint8_t, 256> fragment_table(int fewest_frags, int most_frags)
{
    std::array<uint8_t, 256> table{};
    for (unsigned byte = 0; byte < table.size(); byte++)
        for (int frags = fewest_frags; frags <= most_frags; frags *= 2)
            for (int base = 0; base < 8; base += frags)
                for (int length = 1; length <= frags; length++)
                    if (find_run(byte >> base & (bit(frags) - 1), frags, length) >= 0)
                        table[byte] |= run_bit(frags, length);
    return table;
}

static constexpr auto fragtbl124 = fragment_table(1, 4), fragtbl8 = fragment_table(8, 8);
// 0x5a has runs of 1, 2 and 1, which set bits 0 and 1. 0x03 holds a run of 1 for blocks of one
// fragment, and of 2 for blocks of two and four, which set bits 1, 3 and 5.
static_assert(fragtbl8[0x5a] == 0x03 && fragtbl124[0x03] == 0x2a);

static const uint8_t* fragtbl(const fs* fs) { return fs->fs_frag == 8 ? fragtbl8.data() : fragtbl124.data(); }

// A table lies after the record's fixed part, or a change to the table could change where the tables are.
bool cylinder_group::fits(uint32_t offset, uint32_t bytes) const
{
    const uint32_t size = fs_->fs_cgsize, header = old_layout_ ? offsetof(cg, cg_old_cyltotoff) : sizeof(cg);
    // The offset is compared with the size first, so the subtraction cannot wrap, and no sum is
    // formed that could overflow.
    return offset >= header && offset <= size && bytes <= size - offset;
}

namespace {

struct table_place {
    uint32_t offset, bytes;
};

} // namespace

// Tables that share bytes would change each other: a new inode could free a fragment in use.
static bool lie_apart(std::initializer_list<table_place> tables)
{
    // Compares each pair once. Tables that only touch are apart, as 100 to 149 and 150 to 199 are,
    // and an empty table overlaps nothing.
    for (const table_place* one = tables.begin(); one != tables.end(); one++)
        for (const table_place* other = one + 1; other != tables.end(); other++)
            if (one->bytes != 0 && other->bytes != 0 && one->offset < other->offset + other->bytes &&
                other->offset < one->offset + one->bytes)
                return false;
    return true;
}

// The cluster counts are kept by run length from 1 up: the word for length 0 is never read or written, and
// file systems made elsewhere put it on the last word of the fragment map.
static table_place cluster_counts(const fs* fs, uint32_t offset)
{
    return {offset + uint32_t{sizeof(int32_t)}, uint32_t(fs->fs_contigsumsize) * uint32_t{sizeof(int32_t)}};
}

bool cylinder_group::locate_maps()
{
    const cg* record = buffer_.at<cg>();
    // A record without the magic number in the usual place may still be of the old layout, which
    // has it elsewhere.
    old_layout_ = record->cg_magic != CG_MAGIC;
    if (old_layout_) {
        const old_cg* old = buffer_.at<old_cg>();
        // The old layout has an inode map of fixed size and knows neither UFS2 nor clusters, so a
        // file system that needs more cannot have such a record.
        if (size_t(fs_->fs_cgsize) < sizeof *old || old->magic != CG_MAGIC || fs_->is_ufs2() ||
            fs_->fs_contigsumsize > 0 || fs_->fs_ipg > 8 * sizeof old->inode_map)
            return false;
    }
    inode_map_ = old_layout_ ? offsetof(old_cg, inode_map) : record->cg_inomapoff;
    fragment_map_ = old_layout_ ? sizeof(old_cg) : record->cg_fragmapoff;
    const table_place inodes = {inode_map_, fs_->fs_ipg / 8},
                      fragments = {fragment_map_, howmany<uint32_t>(fs_->fs_fpg, 8)};
    // The index shows that the record belongs to this group and is not another group's good
    // record.
    if (record->cg_index != index_ || !fits(inodes.offset, inodes.bytes) ||
        !fits(fragments.offset, fragments.bytes) || !lie_apart({inodes, fragments}))
        return false;
    // Inodes are initialised by whole blocks, so the count must be a multiple of fs_inopb.
    if (fs_->is_ufs2() && (record->cg_initinodes > fs_->fs_ipg || record->cg_initinodes % fs_->fs_inopb != 0))
        return false;

    // Taken once: the cluster tables are reached through these, never through the record again.
    clusters_ = {};
    if (fs_->fs_contigsumsize <= 0)
        return true;
    const uint32_t blocks = fs_->frags_to_blocks(fs_->fs_fpg);
    const table_place sums = cluster_counts(fs_, record->cg_clsumoff),
                      map = {record->cg_clmapoff, howmany<uint32_t>(record->cg_clmapblks, 8)};
    // The counts are used as 32-bit words and must be aligned. The unused word 0 has to fit in the
    // record as well, but it may overlap another table, so `sums` leaves it out.
    if (record->cg_clsumoff % sizeof(int32_t) != 0 || record->cg_clmapblks > blocks ||
        !fits(record->cg_clsumoff, (fs_->fs_contigsumsize + 1) * sizeof(int32_t)) ||
        !fits(map.offset, map.bytes) || !lie_apart({inodes, fragments, sums, map}))
        return false;
    clusters_ = {.sums = record->cg_clsumoff, .map = record->cg_clmapoff, .blocks = record->cg_clmapblks};
    return true;
}

// With `snapshot` the record is read from that file, where a block's logical number is its address
// on the file system counted in blocks.
int cylinder_group::read(int bread_flags, vnode* snapshot)
{
    const daddr_t address = fs_->group_record(index_);
    if (snapshot)
        TRY(bread(snapshot, fs_->frags_to_blocks(address), fs_->fs_bsize, bread_flags, buffer_.out()));
    else
        TRY(ffs_bread(ump_, fs_->frag_to_sector(address), fs_->fs_cgsize, bread_flags, buffer_.out()));
    if (likely(locate_maps()))
        return 0;
    // The rejected record is let go, so that nothing can be changed or written through it.
    buffer_.reset();
    return ufs_corrupt(fs_, "%s: cylinder group %u: bad record, fs = %s", __func__, index_, fs_->fs_fsmnt);
}

void cylinder_group::stamp()
{
    cg* record = buffer_.at<cg>();
    record->cg_old_time = time_second;
    if (!old_layout_ && !fs_->has_old_layout())
        record->cg_time = time_second;
}

int cylinder_group::write()
{
    stamp();
    return buffer_.write();
}

void cylinder_group::write_later()
{
    stamp();
    buffer_.write_later();
}

// The caller holds ufs_summary_lock. The three sets of counts get the same change, so the total
// stays the sum of the groups.
void cylinder_group::add_counts(const csum& change)
{
    auto add_to = [&change](auto& counts) {
        counts.cs_ndir += change.cs_ndir;
        counts.cs_nbfree += change.cs_nbfree;
        counts.cs_nifree += change.cs_nifree;
        counts.cs_nffree += change.cs_nffree;
    };
    add_to((*this)->cg_counts);
    add_to(fs_->fs_csp[index_]);
    add_to(fs_->fs_cstotal);
    // Marks the superblock as changed, since the totals are part of it.
    fs_->fs_fmod = 1;
    // fs_active can be null. Where it exists, the cleared bit records that this group has changed.
    if (fs_->fs_active)
        bitmap_clear(fs_->fs_active, index_);
}

// Counts the free runs of one block: 00110110 in binary has two runs of 2, so cg_fragruns[2]
// changes by 2. account_block leaves out blocks that are wholly free, so a run is always shorter
// than a block.
void cylinder_group::ffs_fragacct(unsigned bits, int sign)
{
    while (bits != 0) {
        int length = 0;
        for (; bits & 1; bits >>= 1)
            length++;
        if (length > 0)
            (*this)->cg_fragruns[length] += sign;
        bits >>= 1;
    }
}

// A block that becomes free joins the clusters on either side; one that is taken splits them.
void cylinder_group::ffs_clusteracct(unsigned block, int sign)
{
    const int limit = fs_->fs_contigsumsize;
    // A group may have fewer blocks in its cluster map than in all, and the rest are not
    // accounted.
    if (limit <= 0 || block >= clusters_.blocks)
        return;
    uint8_t* map = buffer_.at<uint8_t>(clusters_.map);
    int32_t* clusters = buffer_.at<int32_t>(clusters_.sums);
    sign > 0 ? bitmap_set(map, block) : bitmap_clear(map, block);

    int joined = 1;
    // If block 10 becomes free while 8, 9 and 11 are, one cluster of 2 and one of 1 go and one of
    // 4 comes. Taking the block does the reverse.
    for (int step : {-1, 1}) {
        int length = 0;
        // Going down from block 0 wraps to a huge number, which the bound on `at` stops. Lengths
        // are cut at the limit, as clusters of that length or more share the last counter.
        for (unsigned at = block + step; length < limit && at < clusters_.blocks && bitmap_test(map, at);
             at += step)
            length++;
        if (length > 0)
            clusters[length] -= sign;
        joined += length;
    }
    clusters[min(joined, limit)] += sign;

    // Finds the greatest length with a cluster left, or 0 if there is none, for the group's entry
    // in fs_maxcluster.
    int longest = limit;
    while (longest > 0 && clusters[longest] == 0)
        longest--;
    fs_->fs_maxcluster[index_] = longest;
}

// Nothing here uses these tables, but the old systems that made such a file system do.
void cylinder_group::account_rotation(unsigned base, int sign)
{
    const uint32_t per_cylinder = fs_->fs_old_spc, per_track = fs_->fs_old_nsect,
                   positions = fs_->fs_old_nrpos;
    // Also keeps the divisions below from dividing by 0.
    if (!fs_->has_old_layout() || per_cylinder == 0)
        return;
    const uint32_t sector = fs_->frag_to_sector(base), cylinder = sector / per_cylinder,
                   within = sector % per_cylinder;
    uint32_t position = 0;
    if (fs_->fs_old_nrpos > 1 && per_track != 0 && fs_->fs_old_npsect != 0) {
        // With 32 sectors a track, a skew of 2, an interleave of 1 and 8 positions over 32
        // sectors, sector 70 of a cylinder lies on track 2 at place 6. That gives 2 * 2 + 6 = 10,
        // and 10 * 8 / 32 is position 2.
        const uint32_t skewed =
            within / per_track * fs_->fs_old_trackskew + within % per_track * fs_->fs_old_interleave;
        position = skewed % per_track * positions / fs_->fs_old_npsect;
    }

    // A counter that lies on a map would change it. The maps lie apart from one another.
    const table_place inodes = {inode_map_, fs_->fs_ipg / 8},
                      fragments = {fragment_map_, howmany<uint32_t>(fs_->fs_fpg, 8)},
                      sums = clusters_.sums ? cluster_counts(fs_, clusters_.sums) : table_place{},
                      map = {clusters_.map, howmany(clusters_.blocks, 8u)};
    // The last parameter only selects the counter's width. A counter that is misaligned, outside
    // the record or on a map is passed over.
    auto count = [&]<typename Counter>(uint32_t table, uint32_t index, Counter) {
        const uint32_t offset = table + index * sizeof(Counter);
        if (offset % sizeof(Counter) == 0 && fits(offset, sizeof(Counter)) &&
            lie_apart({{offset, sizeof(Counter)}, inodes, fragments, sums, map}))
            *buffer_.at<Counter>(offset) += sign;
    };
    count(old_layout_ ? offsetof(old_cg, cylinder_totals) : (*this)->cg_old_cyltotoff, cylinder, int32_t{});
    // The table has a row for each cylinder: with 8 positions, cylinder 3 and position 2 use
    // counter 26.
    count(old_layout_ ? offsetof(old_cg, positions) : (*this)->cg_old_posoff,
          cylinder * (old_layout_ ? old_cg::POSITIONS : positions) + position, int16_t{});
}

// Adds the free space of one block to all counts, or takes it out of them.
void cylinder_group::account_block(unsigned base, int sign)
{
    // A wholly free block counts as one block and not as fragments, a partly free one as loose
    // fragments and runs, and a full one not at all.
    const unsigned bits = ffs_block_bits(fs_, fragment_map(), base);
    if (bits == bit(fs_->fs_frag) - 1) {
        add_counts({.cs_nbfree = sign});
        ffs_clusteracct(base >> fs_->fs_fragshift, sign);
        account_rotation(base, sign);
    } else if (bits != 0) {
        add_counts({.cs_nffree = sign * int(popcount32(bits))});
        ffs_fragacct(bits, sign);
    }
}

// The run must lie within one byte of the map: 3 fragments from place 13 give bits 5 to 7, or
// 0xe0.
static unsigned run_mask(unsigned first, int count) { return (bit(count) - 1) << first % 8; }

int cylinder_group::count_free(unsigned first, int count) const
{
    return popcount32(fragment_map()[first / 8] & run_mask(first, count));
}

void cylinder_group::change_fragments(unsigned first, int count, bool to_free)
{
    const unsigned base = fs_->block_base(first);
    uint8_t& byte = fragment_map()[first / 8];
    // Held over all three steps, so nobody who takes the lock sees the counts without this block.
    mutex_guard held(ump_->ufs_summary_lock);
    // Taking 3 fragments at the start of a free block of 8 first removes one free block, and the
    // call below then adds 5 loose fragments and a run of 5.
    account_block(base, -1);
    byte = to_free ? byte | run_mask(first, count) : byte & ~run_mask(first, count);
    account_block(base, +1);
}

int cylinder_group::ffs_mapsearch(unsigned start, int length)
{
    const uint8_t* map = fragment_map();
    // The last group may end early, where the file system does.
    const unsigned frags = min<daddr_t>(fs_->fs_fpg, fs_->fs_size - base()), bytes = howmany(frags, 8);
    // The search starts at a whole byte, so the result can lie a little before `start`.
    const unsigned first = start < frags ? start / 8 : 0, wanted = run_bit(fs_->fs_frag, length);

    // scanc returns how many bytes were left at the hit, or 0 for none, so the difference is the
    // byte's index. The second scan covers the part before `first`. Callers ask only for runs that
    // the record counts, so finding none means that map and counts disagree.
    unsigned byte = bytes - scanc(bytes - first, map + first, fragtbl(fs_), wanted);
    if (byte == bytes && (byte = first - scanc(first, map, fragtbl(fs_), wanted)) == first) {
        ufs_corrupt(fs_, "%s: map corrupted: start=%d, len=%d, fs = %s, offset=%d/%ld, cg %d", __func__,
                    first, bytes - first, fs_->fs_fsmnt, (*this)->cg_fragmapoff, long(fragment_map_), index_);
        return -1;
    }

    (*this)->cg_fragrotor = 8 * byte;
    // The table tells only that the byte holds such a run. With 4 fragments to a block there are
    // two blocks to look at.
    for (unsigned block = 8 * byte; block < 8 * (byte + 1); block += fs_->fs_frag) {
        const int offset = find_run(ffs_block_bits(fs_, map, block), fs_->fs_frag, length);
        // The last byte can have bits beyond the group's end, and a run that reaches into them
        // does not count.
        if (offset >= 0 && block + offset + length <= frags)
            return block + offset;
    }
    ufs_corrupt(fs_, "%s: block not in map: bno=%d, fs=%s", __func__, 8 * byte, fs_->fs_fsmnt);
    return -1;
}

// `number` is relative to the group. The lock covers the counts alone, not the change to the map.
void cylinder_group::claim_inode(unsigned number, mode_t mode)
{
    bitmap_set(inode_map(), number);
    mutex_guard held(ump_->ufs_summary_lock);
    add_counts({.cs_ndir = S_ISDIR(mode), .cs_nifree = -1});
}

void cylinder_group::free_inode(unsigned number, mode_t mode)
{
    bitmap_clear(inode_map(), number);
    (*this)->cg_inorotor = min((*this)->cg_inorotor, number);
    // The rotor was lowered if need be, so the next search does not start behind the freed inode:
    // from 40, freeing 12 sets it to 12 and freeing 50 leaves it.
    mutex_guard held(ump_->ufs_summary_lock);
    add_counts({.cs_ndir = -S_ISDIR(mode), .cs_nifree = 1});
}
