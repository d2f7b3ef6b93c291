// Inode numbers: the free list through the inode map, its bitmap, and orphans.
//
// Every change of the list or the map runs under the segment lock, so that no partial segment carries a
// half-changed index-file block; the callers of allocation, freeing and ordering must not hold it.
// Version 2 keeps the list in ascending order, which the bitmap of free numbers makes cheap to keep.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

namespace {

// One inode-map entry read for modification; put() hands its block back as a delayed write.
class map_entry {
public:
    map_entry() = default;
    map_entry(const map_entry&) = delete;
    ~map_entry() { release(); }

    int get(lfs* fs, ino_t ino)
    {
        release();
        fs_ = fs;
        {
            rw_guard shared(fs->lfs_ifilelk, RW_READER);
            if (ino >= fs->inode_count())
                return ENOENT;
            if (const int error = bread(fs->lfs_ifilevp, ino / fs->ifpb() + fs->cleansz() + fs->segtabsz(),
                                        fs->bsize(), BREAD_MODIFY, &bp_)) {
                bp_ = nullptr;
                printf("lfs: ifile ino %d read %d", int(ino), error);
                return error;
            }
        }
        at_ = buf_bytes(bp_) + ino % fs->ifpb() * fs->ifile_entry_size();
        return 0;
    }
    void put()
    {
        if (bp_)
            (void)lfs_bwrite_ext(std::exchange(bp_, nullptr), 0);
    }
    void release()
    {
        if (bp_)
            brelse(std::exchange(bp_, nullptr), 0);
    }

    int64_t daddr() const
    {
        if (fs_->lfs_is64)
            return load<int64_t>(offsetof(ifile64, if_daddr));
        return load<int32_t>(offsetof(ifile32, if_daddr));
    }
    void set_daddr(int64_t value)
    {
        if (fs_->lfs_is64)
            store(offsetof(ifile64, if_daddr), value);
        else
            store(offsetof(ifile32, if_daddr), int32_t(value));
    }
    uint64_t nextfree() const
    {
        if (fs_->lfs_is64)
            return load<uint64_t>(offsetof(ifile64, if_nextfree));
        return load<uint32_t>(offsetof(ifile32, if_nextfree));
    }
    void set_nextfree(uint64_t value)
    {
        if (fs_->lfs_is64)
            store(offsetof(ifile64, if_nextfree), value);
        else
            store(offsetof(ifile32, if_nextfree), uint32_t(value));
    }
    bool orphaned() const
    {
        return nextfree() == (fs_->lfs_is64 ? LFS64_ORPHAN_NEXTFREE : LFS32_ORPHAN_NEXTFREE);
    }
    void set_orphaned() { set_nextfree(fs_->lfs_is64 ? LFS64_ORPHAN_NEXTFREE : LFS32_ORPHAN_NEXTFREE); }
    // The version is the first word of every layout.
    uint32_t version() const { return load<uint32_t>(0); }
    void set_version(uint32_t value) { store(0, value); }

private:
    template <typename T>
    T load(size_t offset) const
    {
        T value;
        memcpy(&value, at_ + offset, sizeof value);
        return value;
    }
    template <typename T>
    void store(size_t offset, T value)
    {
        memcpy(at_ + offset, &value, sizeof value);
    }

    lfs* fs_ = nullptr;
    buf* bp_ = nullptr;
    char* at_ = nullptr;
};

} // namespace

static_assert(offsetof(ifile_v1, if_daddr) == offsetof(ifile32, if_daddr));
static_assert(offsetof(ifile_v1, if_nextfree) == offsetof(ifile32, if_nextfree));

// The cleaner information holds the authoritative head on version 2, and the tail on every version.
static int read_cleanerinfo(lfs* fs, buf** bpp)
{
    rw_guard shared(fs->lfs_ifilelk, RW_READER);
    return bread(fs->lfs_ifilevp, 0, fs->bsize(), BREAD_MODIFY, bpp);
}

static size_t freehead_at(const lfs* fs)
{
    return fs->lfs_is64 ? offsetof(cleanerinfo64, ci_freehead) : offsetof(cleanerinfo32, ci_freehead);
}
static size_t freetail_at(const lfs* fs)
{
    return fs->lfs_is64 ? offsetof(cleanerinfo64, ci_freetail) : offsetof(cleanerinfo32, ci_freetail);
}

static uint64_t load_number(const lfs* fs, const char* at)
{
    if (fs->lfs_is64) {
        uint64_t value;
        memcpy(&value, at, sizeof value);
        return value;
    }
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

static void store_number(const lfs* fs, char* at, uint64_t value)
{
    if (fs->lfs_is64) {
        memcpy(at, &value, sizeof value);
    } else {
        const uint32_t narrow = uint32_t(value);
        memcpy(at, &narrow, sizeof narrow);
    }
}

static int free_head(lfs* fs, ino_t* head)
{
    if (!fs->v1()) {
        buf* bp;
        TRY(read_cleanerinfo(fs, &bp));
        fs->set_freehd(load_number(fs, buf_bytes(bp) + freehead_at(fs)));
        brelse(bp, 0);
    }
    *head = fs->freehd();
    return 0;
}

static void set_cleanerinfo_number(lfs* fs, size_t offset, uint64_t value)
{
    buf* bp;
    if (read_cleanerinfo(fs, &bp) != 0) {
        printf("lfs: ifile read: cleanerinfo\n");
        return;
    }
    store_number(fs, buf_bytes(bp) + offset, value);
    (void)lfs_bwrite_ext(bp, 0);
    mutex_guard held(lfs_lock);
    fs->lfs_runflags |= LFS_IFDIRTY;
}

static void set_free_head(lfs* fs, ino_t head)
{
    fs->set_freehd(head);
    if (!fs->v1())
        set_cleanerinfo_number(fs, freehead_at(fs), head);
}

static void set_free_tail(lfs* fs, ino_t tail) { set_cleanerinfo_number(fs, freetail_at(fs), tail); }

// The bitmap of free numbers grows with the map.
static void grow_bitmap(lfs* fs, uint64_t numbers)
{
    const size_t words = size_t((numbers + 31) / 32);
    if (words <= fs->inobitmap_words)
        return;
    uint32_t* bitmap = kmem_new_array<uint32_t>(words);
    if (fs->lfs_inobitmap) {
        memcpy(bitmap, fs->lfs_inobitmap, fs->inobitmap_words * sizeof *bitmap);
        kmem_delete_array(fs->lfs_inobitmap, fs->inobitmap_words);
    }
    fs->lfs_inobitmap = bitmap;
    fs->inobitmap_words = words;
}

static void set_free_bit(lfs* fs, ino_t ino, bool free)
{
    if (ino / 32 >= fs->inobitmap_words)
        return;
    const uint32_t bit = uint32_t{1} << (ino % 32);
    fs->lfs_inobitmap[ino / 32] =
        free ? fs->lfs_inobitmap[ino / 32] | bit : fs->lfs_inobitmap[ino / 32] & ~bit;
}

void lfs_free_inobitmap(lfs* fs)
{
    if (fs->lfs_inobitmap)
        kmem_delete_array(std::exchange(fs->lfs_inobitmap, nullptr), fs->inobitmap_words);
    fs->inobitmap_words = 0;
}

// The highest free number below `ino`, or 0 for none.
static ino_t previous_free(const lfs* fs, ino_t ino, ino_t head)
{
    if (head == 0 || !fs->lfs_inobitmap || ino / 32 >= fs->inobitmap_words)
        return 0;
    const uint32_t* bitmap = fs->lfs_inobitmap;
    const size_t word = ino / 32;
    for (ino_t candidate = ino - 1; candidate >= word * 32 && candidate >= 1; candidate--)
        if (bitmap[word] & (uint32_t{1} << (candidate % 32)))
            return candidate;
    if (word == 0)
        return 0;
    size_t w = word - 1;
    while (w >= head / 32 && w > 0 && bitmap[w] == 0)
        w--;
    if (bitmap[w] == 0)
        return 0;
    const ino_t found = ino_t(w) * 32 + 31 - ino_t(__builtin_clz(bitmap[w]));
    return found <= 1 ? 0 : found;
}

int lfs_extend_ifile(lfs* fs, kauth_cred* cred)
{
    vnode* vp = fs->lfs_ifilevp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    const uint64_t block = ip->i_size >> fs->bshift();
    buf* bp;
    TRY(lfs_balloc(vp, off_t(ip->i_size), int(fs->bsize()), cred, 0, &bp));
    ip->i_size += fs->bsize();
    ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
    ip->i_ext->lfs_hiblk = int64_t(block);
    uvm_vnp_setsize(vp, off_t(ip->i_size));
    grow_bitmap(fs, fs->inode_count());

    const ino_t first = ino_t(block - fs->segtabsz() - fs->cleansz()) * fs->ifpb();
    const ino_t last = first + fs->ifpb() - 1;
    ino_t old;
    if (free_head(fs, &old) != 0)
        old = 0;
    set_free_head(fs, first);

    memset(bp->b_data, 0, fs->bsize());
    for (ino_t ino = first; ino <= last; ino++) {
        char* at = buf_bytes(bp) + (ino - first) * fs->ifile_entry_size();
        const uint32_t version = 1;
        memcpy(at, &version, sizeof version);
        const size_t next_at = fs->lfs_is64 ? offsetof(ifile64, if_nextfree) : offsetof(ifile32, if_nextfree);
        store_number(fs, at + next_at, ino == last ? old : ino + 1);
        set_free_bit(fs, ino, true);
    }
    set_free_tail(fs, last);
    {
        mutex_guard held(lfs_lock);
        lfs_mark(ip, IN_CHANGE | IN_UPDATE);
    }
    return lfs_bwrite_ext(bp, 0);
}

static int segment_locked(lfs* fs) { return lfs_seglock(fs, SW_PROTECT); }

int lfs_valloc(vnode* dvp, kauth_cred* cred, ino_t* ino, uint32_t* version)
{
    lfs* fs = vnode_to_ulfs(dvp)->i_lfs;
    if (fs->lfs_readonly)
        return EROFS;
    TRY(segment_locked(fs));
    scope_exit unlock([fs] { lfs_segunlock(fs); });

    ino_t head;
    TRY(free_head(fs, &head));
    if (head == 0) {
        TRY(lfs_extend_ifile(fs, cred));
        TRY(free_head(fs, &head));
    }
    map_entry entry;
    TRY(entry.get(fs, head));
    if (entry.daddr() != 0) {
        printf("lfs_valloc: inuse inode %lld on the free list\n", (long long)head);
        return EIO;
    }
    const ino_t next = entry.nextfree();
    *version = entry.version();
    entry.release();
    if (next == 0 || next == head || next >= fs->inode_count() ||
        next == (fs->lfs_is64 ? LFS64_ORPHAN_NEXTFREE : LFS32_ORPHAN_NEXTFREE)) {
        // The list ends here (or is damaged past here): the next allocation needs a new block.
        set_free_head(fs, 0);
        if (const int error = lfs_extend_ifile(fs, cred)) {
            set_free_head(fs, head);
            return error;
        }
    } else {
        set_free_head(fs, next);
    }
    set_free_bit(fs, head, false);
    *ino = head;
    mutex_guard held(lfs_lock);
    fs->lfs_sbmod = 1;
    fs->set_nfiles(fs->nfiles() + 1);
    return 0;
}

int lfs_valloc_fixed(lfs* fs, ino_t ino, uint32_t version)
{
    if (fs->lfs_readonly)
        return EROFS;
    TRY(segment_locked(fs));
    scope_exit unlock([fs] { lfs_segunlock(fs); });
    while (ino >= fs->inode_count())
        TRY(lfs_extend_ifile(fs, NOCRED));
    map_entry entry;
    TRY(entry.get(fs, ino));
    const ino_t next = entry.nextfree();
    entry.set_version(version);
    entry.put();
    ino_t head;
    TRY(free_head(fs, &head));
    if (head == ino) {
        set_free_head(fs, next);
        set_free_bit(fs, ino, false);
        return 0;
    }
    for (ino_t at = head, steps = 0; at != 0 && steps < fs->inode_count(); steps++) {
        TRY(entry.get(fs, at));
        const ino_t link = entry.nextfree();
        if (link == ino) {
            entry.set_nextfree(next);
            entry.put();
            set_free_bit(fs, ino, false);
            return 0;
        }
        entry.release();
        at = link;
    }
    return ENOENT;
}

// The inode's number goes back on the free list, its version one higher; its old copy is no longer live.
int lfs_vfree(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const ino_t ino = ip->i_number;
    if (!fs->v1()) {
        mutex_guard interlock(vp->interlock);
        while (vp->numoutput > 0 ||
               (!vp->dirty_bufs.empty() && !(ip->i_state & (IN_MODIFIED | IN_ACCESSED | IN_CLEANING))))
            (void)cv_timedwait(&vp->cv, vp->interlock, hz / 10 + 1);
    }
    TRY(segment_locked(fs));
    scope_exit unlock([fs] { lfs_segunlock(fs); });
    lfs_unmark_vnode(vp);
    // No copy of the inode names its freed blocks any more once it is gone; inside a directory operation
    // the corrections wait for the operation's checkpoint.
    if (vp->uflag & VU_DIROP)
        lfs_defer_seguse(fs, ip);
    else
        lfs_finalize_ino_seguse(fs, ip);
    {
        mutex_guard held(lfs_lock);
        lfs_unmark(ip, IN_ALLMOD);
        ip->i_ext->lfs_iflags |= LFSI_DELETED;
    }
    set_free_bit(fs, ino, true);

    map_entry entry;
    TRY(entry.get(fs, ino));
    const int64_t old = entry.daddr();
    entry.set_daddr(0);
    entry.set_version(entry.version() + 1);
    if (fs->v1()) {
        entry.set_nextfree(fs->freehd());
        entry.put();
        fs->set_freehd(ino);
    } else {
        entry.set_nextfree(0);
        entry.put();
        ino_t head;
        TRY(free_head(fs, &head));
        if (const ino_t previous = previous_free(fs, ino, head); previous == 0) {
            TRY(entry.get(fs, ino));
            entry.set_nextfree(head);
            entry.put();
            set_free_head(fs, ino);
            if (head == 0)
                set_free_tail(fs, ino);
        } else {
            TRY(entry.get(fs, previous));
            const ino_t next = entry.nextfree();
            entry.set_nextfree(ino);
            entry.put();
            TRY(entry.get(fs, ino));
            entry.set_nextfree(next);
            entry.put();
            if (next == 0)
                set_free_tail(fs, ino);
        }
    }
    if (old > 0)
        lfs_release_live(fs, old, fs->dinode_size());
    mutex_guard held(lfs_lock);
    fs->lfs_sbmod = 1;
    fs->set_nfiles(fs->nfiles() - 1);
    return 0;
}

void lfs_orphan(lfs* fs, ino_t ino)
{
    map_entry entry;
    if (entry.get(fs, ino) != 0)
        return;
    entry.set_orphaned();
    entry.put();
}

namespace {

// Inode numbers collected by the ordering pass, grown as it finds more.
struct orphan_list {
    ino_t* numbers = nullptr;
    size_t count = 0, room = 0;

    void add(ino_t ino)
    {
        if (count == room) {
            const size_t grown = room == 0 ? 32 : room < 4096 ? room * 2 : room + 4096;
            ino_t* bigger = kmem_new_array<ino_t>(grown);
            if (numbers) {
                memcpy(bigger, numbers, count * sizeof *numbers);
                kmem_delete_array(numbers, room);
            }
            numbers = bigger;
            room = grown;
        }
        numbers[count++] = ino;
    }
    void clear()
    {
        if (numbers)
            kmem_delete_array(std::exchange(numbers, nullptr), room);
        count = room = 0;
    }
};

} // namespace

// Links the free inodes in ascending order and builds the bitmap; the last link is written as 0.
static int lfs_order_freelist(lfs* fs, orphan_list* orphans)
{
    TRY(segment_locked(fs));
    scope_exit unlock([fs] { lfs_segunlock(fs); });
    const uint64_t numbers = fs->inode_count();
    lfs_free_inobitmap(fs);
    grow_bitmap(fs, numbers);
    ino_t first = 0, last = 0;
    map_entry entry;
    for (ino_t ino = 2; ino < numbers; ino++) {
        TRY(entry.get(fs, ino));
        if (entry.orphaned())
            orphans->add(ino);
        if (entry.daddr() != 0) {
            entry.release();
            continue;
        }
        entry.release();
        if (first == 0) {
            first = ino;
        } else {
            TRY(entry.get(fs, last));
            entry.set_nextfree(ino);
            entry.put();
        }
        last = ino;
        set_free_bit(fs, ino, true);
    }
    if (last != 0) {
        TRY(entry.get(fs, last));
        if (entry.nextfree() != 0) {
            entry.set_nextfree(0);
            entry.put();
        }
    }
    set_free_head(fs, first);
    set_free_tail(fs, last);
    return 0;
}

// Inodes unlinked while open when the volume last went down: their blocks and numbers are given back.
static void lfs_free_orphans(mount* mp, const orphan_list& orphans)
{
    for (size_t i = 0; i < orphans.count; i++) {
        const ino_t ino = orphans.numbers[i];
        vnode* vp;
        if (const int error = lfs_vget(mp, ino, VL_EXCLUSIVE, &vp)) {
            printf("orphan %jd vget error %d\n", intmax_t(ino), error);
            continue;
        }
        ulfs_inode* ip = vnode_to_ulfs(vp);
        if (ip->i_nlink != 0)
            printf("orphan %jd nlink %d\n", intmax_t(ino), ip->i_nlink);
        // The last reference frees the inode, its number and its live bytes.
        ip->i_nlink = 0;
        if (const int error = lfs_truncate(vp, 0, NOCRED))
            printf("orphan %jd truncate error %d", intmax_t(ino), error);
        vput(vp);
    }
}

int lfs_prepare_inodes(mount* mp, lfs* fs)
{
    orphan_list orphans;
    scope_exit clear([&orphans] { orphans.clear(); });
    TRY(lfs_order_freelist(fs, &orphans));
    lfs_free_orphans(mp, orphans);
    return 0;
}
