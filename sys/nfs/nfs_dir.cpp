// Reading remote directories. A directory is kept in blocks of NFS_DIRBLKSIZ bytes in the buffer cache, each
// named by the server's cookie at which it starts and filled with records of the getdents format by READDIR
// or READDIRPLUS. The last 12 bytes of each record hold its translated 32-bit cookie and the server's cookie
// of the position after it. The cookie cache maps a cookie to the block and entry that follow it, and on
// mounts that translate cookies hands out 32-bit offsets for the server's 64-bit ones.
//
// A version 3 cookie is kept as its 8 bytes arrived, in memory order; a version 2 cookie is its number.
// The cache's lists and counts change under the directory vnode's interlock; tables are allocated outside it
// and installed only if none appeared meanwhile.
#include "abi/dirent.h"
#include "abi/errno.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/namei.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"
#include "nfs/nfs_call.h"

static constexpr int NFS_DIRFRAGSIZ = 512; // no record crosses such a boundary
static constexpr int NFS_DIRCACHE_BUCKETS = 64;
static constexpr int NFS_DIRCACHE_MAX = 585;
static constexpr int COOKIE_AREA = 12; // the translated cookie and the next position's cookie

static uint32_t nfsdirhashmask;
static constinit dircache_entry dzero{}; // offset 0: never linked, counted or freed

// Which entry: linked entries have a referrer; an entry on no list has none.
static bool linked(const dircache_entry* entry) { return entry->hash_link.linked(); }

static int nfs_dirhash(off_t offset)
{
    int sum = 0;
    const auto* bytes = reinterpret_cast<const int8_t*>(&offset);
    for (size_t i = 0; i < sizeof(offset); ++i)
        sum += bytes[i];
    return sum;
}

static void free_entry(dircache_entry* entry) { kmem_free(entry, sizeof(dircache_entry)); }

static void nfs_initdircache(vnode* vp)
{
    uint32_t mask;
    auto* table = hashinit<dircache_bucket>(NFS_DIRCACHE_BUCKETS, true, &mask);
    nfsnode* np = VTONFS(vp);
    {
        mutex_guard held(*vp->interlock);
        if (!np->dircache_table) {
            nfsdirhashmask = mask;
            np->dircache_table = table;
            np->dircache_size = 0;
            return;
        }
    }
    hashdone(table, mask);
}

static void nfs_initdirxlatecookie(vnode* vp)
{
    auto* gens = static_cast<uint32_t*>(kmem_zalloc(NFS_DIRCACHE_BUCKETS * sizeof(uint32_t), KM_SLEEP));
    nfsnode* np = VTONFS(vp);
    {
        mutex_guard held(*vp->interlock);
        if (!np->dircache_gens) {
            np->dircache_gens = gens;
            return;
        }
    }
    kmem_free(gens, NFS_DIRCACHE_BUCKETS * sizeof(uint32_t));
}

// Takes the entry off both lists and drops the cache's reference. The interlock is held.
static void nfs_unlinkdircache(nfsnode* np, dircache_entry* entry)
{
    if (entry == &dzero || !linked(entry))
        return;
    dircache_bucket::remove(entry);
    np->dircache_lru.remove(entry);
    np->dircache_size--;
    entry->hash_link = {};
    entry->chain_link = {};
    if (--entry->refcount == 0)
        free_entry(entry);
}

dircache_entry* nfs_searchdircache(vnode* vp, off_t offset, bool translated, int* bucket)
{
    if (offset == 0)
        return &dzero;
    nfsnode* np = VTONFS(vp);
    if (!np->dircache_table)
        return nullptr;
    const uint32_t cookie32 = uint32_t(offset);
    int which;
    if (translated) {
        which = int(cookie32 >> 24);
        if (which >= NFS_DIRCACHE_BUCKETS)
            return nullptr;
    } else {
        which = int(uint32_t(nfs_dirhash(offset)) & nfsdirhashmask);
    }
    if (bucket)
        *bucket = which;
    mutex_guard held(*vp->interlock);
    for (dircache_entry* entry : np->dircache_table[which]) {
        if (translated ? entry->cookie32 != cookie32 : entry->cookie != offset)
            continue;
        // A translated cookie handed out before the cache was dropped starts a block of its own.
        if (translated && (entry->flags & NFSDC_INVALID)) {
            entry->block_cookie = entry->cookie;
            entry->entry_index = 0;
            entry->flags = 0;
        }
        entry->refcount++;
        return entry;
    }
    return nullptr;
}

dircache_entry* nfs_enterdircache(vnode* vp, off_t offset, off_t block_cookie, int entry_index)
{
    if (offset == 0)
        return &dzero;
    nfsnode* np = VTONFS(vp);
    const bool translating = VFSTONFS(vp->mount)->flags & NFSARG_XLATECOOKIE;
    if (!np->dircache_table)
        nfs_initdircache(vp);
    if (translating && !np->dircache_gens)
        nfs_initdirxlatecookie(vp);

    dircache_entry* fresh = nullptr;
    for (;;) {
        int bucket = 0;
        dircache_entry* found = nfs_searchdircache(vp, offset, false, &bucket);
        mutex_enter(vp->interlock);
        if (found) {
            if (!(found->flags & NFSDC_INVALID) && found->block_cookie == block_cookie &&
                found->entry_index == entry_index) {
                mutex_exit(vp->interlock);
                if (fresh)
                    free_entry(fresh);
                return found;
            }
            if (found->flags & NFSDC_INVALID) {
                found->block_cookie = block_cookie;
                found->entry_index = entry_index;
                found->flags = 0;
                mutex_exit(vp->interlock);
                if (fresh)
                    free_entry(fresh);
                return found;
            }
            nfs_unlinkdircache(np, found);
            if (--found->refcount == 0)
                free_entry(found);
        }
        if (!fresh) {
            mutex_exit(vp->interlock);
            fresh = static_cast<dircache_entry*>(kmem_zalloc(sizeof(dircache_entry), KM_SLEEP));
            fresh->refcount = 1;
            continue;
        }
        if (translating) {
            uint32_t& generation = np->dircache_gens[bucket];
            if (++generation == 0)
                ++generation;
            fresh->cookie32 = (uint32_t(bucket) << 24) | (generation & 0xffffff);
        }
        fresh->cookie = offset;
        fresh->block_cookie = block_cookie;
        fresh->entry_index = entry_index;
        fresh->flags = 0;
        if (np->dircache_size >= NFS_DIRCACHE_MAX)
            nfs_unlinkdircache(np, np->dircache_lru.first());
        np->dircache_size++;
        np->dircache_table[bucket].push_front(fresh);
        np->dircache_lru.push_back(fresh);
        fresh->refcount = 2;
        mutex_exit(vp->interlock);
        return fresh;
    }
}

void nfs_putdircache(nfsnode* np, dircache_entry* entry)
{
    if (entry == &dzero)
        return;
    bool last;
    {
        mutex_guard held(*np->vp->interlock);
        last = --entry->refcount == 0;
    }
    if (last)
        free_entry(entry);
}

void nfs_invaldircache(vnode* vp, int flags)
{
    nfsnode* np = VTONFS(vp);
    if (!(flags & NFS_INVALDIRCACHE_KEEPEOF))
        np->flags &= ~NN_EOFVALID;
    if (!np->dircache_table)
        return;
    uint32_t* gens = nullptr;
    {
        mutex_guard held(*vp->interlock);
        if ((VFSTONFS(vp->mount)->flags & NFSARG_XLATECOOKIE) && !(flags & NFS_INVALDIRCACHE_FORCE)) {
            for (dircache_entry* entry : np->dircache_lru)
                entry->flags |= NFSDC_INVALID;
            return;
        }
        for (dircache_entry* entry : np->dircache_lru.removable())
            nfs_unlinkdircache(np, entry);
        np->dircache_size = 0;
        if (flags & NFS_INVALDIRCACHE_FORCE)
            gens = std::exchange(np->dircache_gens, nullptr);
    }
    if (gens)
        kmem_free(gens, NFS_DIRCACHE_BUCKETS * sizeof(uint32_t));
}

void nfs_dircache_free(vnode* vp)
{
    nfsnode* np = VTONFS(vp);
    if (!np->dircache_table)
        return;
    nfs_invaldircache(vp, NFS_INVALDIRCACHE_FORCE);
    hashdone(std::exchange(np->dircache_table, nullptr), nfsdirhashmask);
}

// The record of a name of `length` bytes, with the cookie area.
static constexpr int record_length(int length) { return int(dirent_reclen(size_t(length))) + 2 * 8; }
static_assert(record_length(1) == 32 && record_length(255) == 288);

static off_t* record_cookie(dirent* dp)
{
    return reinterpret_cast<off_t*>(reinterpret_cast<char*>(dp) + dp->d_reclen - sizeof(off_t));
}

static uint32_t* record_cookie32(dirent* dp)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(dp) + dp->d_reclen - COOKIE_AREA);
}

// Stretches a record to `extra` bytes more, moving its cookie area to the new end.
static void stretch(dirent* dp, int extra)
{
    char* end = reinterpret_cast<char*>(dp) + dp->d_reclen;
    char area[COOKIE_AREA];
    memcpy(area, end - COOKIE_AREA, COOKIE_AREA);
    memset(end - COOKIE_AREA, 0, size_t(extra));
    dp->d_reclen = uint16_t(dp->d_reclen + extra);
    memcpy(end + extra - COOKIE_AREA, area, COOKIE_AREA);
}

// The block being filled: its bytes, how many hold records, and the last record.
struct block_fill {
    char* base;
    int size;
    int used = 0;
    dirent* last = nullptr;

    int left() const { return size - used; }
    // The next record of `length` bytes starts at a fragment boundary when it would cross one.
    void align_for(int length)
    {
        const int in_fragment = NFS_DIRFRAGSIZ - used % NFS_DIRFRAGSIZ;
        if (length <= in_fragment || !last)
            return;
        stretch(last, in_fragment);
        used += in_fragment;
    }
    void pad_last()
    {
        const int rest = (NFS_DIRFRAGSIZ - used % NFS_DIRFRAGSIZ) % NFS_DIRFRAGSIZ;
        if (rest == 0 || !last)
            return;
        stretch(last, rest);
        used += rest;
    }
};

static void put_cookie(nfsm_build_position& build, off_t cookie, bool swap)
{
    auto* at = static_cast<uint32_t*>(build.reserve(2 * NFSX_UNSIGNED));
    const auto* halves = reinterpret_cast<const uint32_t*>(&cookie);
    at[0] = halves[swap ? 1 : 0];
    at[1] = halves[swap ? 0 : 1];
}

static int get_cookie(nfsm_parse_position& pos, bool v3, bool swap, off_t* cookie)
{
    if (!v3) {
        uint32_t word;
        TRY(pos.get32(&word));
        *cookie = off_t(ntohl(word));
        return 0;
    }
    void* wire;
    TRY(pos.take(2 * NFSX_UNSIGNED, &wire));
    const auto* words = static_cast<const uint32_t*>(wire);
    auto* halves = reinterpret_cast<uint32_t*>(cookie);
    halves[0] = words[swap ? 1 : 0];
    halves[1] = words[swap ? 0 : 1];
    return 0;
}

static bool is_dot_or_dotdot(const char* name, int length)
{
    return name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'));
}

// What READDIRPLUS says of an entry beyond its name: attributes and handle, taken into the caches when the
// record was stored. A node that is busy elsewhere is left out of the caches.
static int take_plus_entry(vnode* dvp, nfsm_parse_position& pos, dirent* stored)
{
    uint32_t follows;
    TRY(pos.get32(&follows));
    if (follows == 0) {
        TRY(pos.get32(&follows));
        if (follows == 0)
            return 0;
        uint32_t length;
        TRY(pos.get32(&length));
        if (length == 0 || length > uint32_t(NFSX_V3FHMAX))
            return EBADRPC;
        return pos.skip(nfsm_rndup(int(length)));
    }
    uint32_t attributes[NFSX_V3FATTR / NFSX_UNSIGNED];
    {
        void* wire;
        TRY(pos.take(NFSX_V3FATTR, &wire));
        memcpy(attributes, wire, sizeof(attributes));
    }
    TRY(pos.get32(&follows));
    if (follows == 0)
        return 0;
    uint8_t* fh;
    int size;
    TRY(nfsm_getfh(pos, true, &fh, &size));
    if (!stored)
        return 0;
    vnode* vp;
    if (same_handle(VTONFS(dvp), fh, size)) {
        // Only "." and ".." may name the directory itself: a lookup of another name through the cache would
        // lock the directory a second time.
        if (!is_dot_or_dotdot(stored->d_name, stored->d_namlen))
            return 0;
        vref(dvp);
        vp = dvp;
    } else {
        nfsnode* np;
        if (nfs_nget1(dvp->mount, fh, size, &np, VL_NOWAIT) != 0)
            return 0;
        vp = np->vp;
    }
    (void)nfs_loadattrcache(&vp, attributes, nullptr, 0);
    stored->d_type = uint8_t(vttoif(vp->type) >> 12);
    // "." and ".." are never looked up through the cache.
    if (!is_dot_or_dotdot(stored->d_name, stored->d_namlen)) {
        const lookup_component component{.nameiop = NAMEI_LOOKUP,
                                         .flags = NF_CACHEIT,
                                         .cred = nullptr,
                                         .name = stored->d_name,
                                         .namelen = stored->d_namlen};
        nfs_cache_enter(dvp, vp, &component);
    }
    if (vp == dvp)
        vrele(vp);
    else
        vput(vp);
    return 0;
}

// Takes in the entries of one reply. *full tells that a record did not fit; *eof that the server said the
// list ends here.
static int take_entries(vnode* vp, nfsm_parse_position& pos, block_fill& block, uio* uiop, bool plus,
                        bool* full, bool* eof)
{
    nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    const bool swap = nmp->internal_flags & NMI_SWAPCOOKIE;
    const bool was_empty = block.used == 0;
    for (;;) {
        uint32_t more;
        TRY(pos.get32(&more));
        if (more == 0)
            break;
        uint64_t fileid;
        if (v3) {
            TRY(pos.get_hyper(&fileid));
        } else {
            uint32_t word;
            TRY(pos.get32(&word));
            fileid = ntohl(word);
        }
        uint32_t length;
        TRY(pos.get32(&length));
        // A name with a '/' or a NUL would lead a walker of the tree out of it.
        if (length == 0 || length > uint32_t(NFS_MAXNAMLEN))
            return EBADRPC;
        const int reclen = record_length(int(length));
        block.align_for(reclen);
        if (block.left() < reclen) {
            *full = true;
            return 0;
        }
        auto* dp = reinterpret_cast<dirent*>(block.base + block.used);
        memset(dp, 0, size_t(reclen));
        dp->d_fileno = ino_t(fileid);
        dp->d_reclen = uint16_t(reclen);
        dp->d_namlen = uint16_t(length);
        dp->d_type = DT_UNKNOWN;
        single_uio name(UIO_READ, dp->d_name, length);
        TRY(nfsm_mbuftouio(&pos.md, &name, int(length), &pos.dpos));
        if (memchr(dp->d_name, '/', length) || memchr(dp->d_name, '\0', length))
            return EBADRPC;
        off_t cookie;
        TRY(get_cookie(pos, v3, swap, &cookie));
        *record_cookie(dp) = cookie;
        uiop->offset = cookie;
        block.used += reclen;
        block.last = dp;
        if (plus)
            TRY(take_plus_entry(vp, pos, dp));
    }
    uint32_t end;
    TRY(pos.get32(&end));
    *eof = end != 0 || (was_empty && block.used == 0);
    return 0;
}

// The cookies that the requests of one block started from. A reply whose entries lead back to one of them
// would bring the same entries again, and the listing would never end.
struct asked_cookies {
    static constexpr size_t KEPT = 16;
    off_t cookies[KEPT];
    size_t count = 0;

    void add(off_t cookie)
    {
        if (count < KEPT)
            cookies[count++] = cookie;
    }
    bool has(off_t cookie) const
    {
        for (size_t i = 0; i < count; i++) {
            if (cookies[i] == cookie)
                return true;
        }
        return false;
    }
};

static int fill_block(vnode* vp, uio* uiop, kauth_cred* cred, bool plus)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    const bool swap = nmp->internal_flags & NMI_SWAPCOOKIE;
    const int procedure = plus ? NFSPROC_READDIRPLUS : NFSPROC_READDIR;
    block_fill block{static_cast<char*>(uiop->iov->base), int(uiop->resid)};
    bool eof = false, full = false;
    asked_cookies asked;
    for (;;) {
        asked.add(uiop->offset);
        mbuf* arguments;
        nfsm_build_position build = start_call(np, v3, 6 * NFSX_UNSIGNED, &arguments);
        if (v3) {
            // A listing from its start carries no verifier (RFC 1813): the one kept is of an earlier listing,
            // which a server that checks it refuses once the directory changed.
            static constexpr uint8_t NO_VERIFIER[sizeof(nfsnode::cookie_verifier)] = {};
            put_cookie(build, uiop->offset, swap);
            memcpy(build.reserve(sizeof(np->cookie_verifier)),
                   uiop->offset == 0 ? NO_VERIFIER : np->cookie_verifier, sizeof(np->cookie_verifier));
            build.put32(htonl(uint32_t(nmp->readdir_size)));
            if (plus)
                build.put32(htonl(uint32_t(nmp->read_size)));
        } else {
            build.put32(htonl(uint32_t(uiop->offset)));
            build.put32(htonl(uint32_t(nmp->readdir_size)));
        }
        call_reply reply;
        TRY(call(np, arguments, procedure, cred, reply));
        if (v3) {
            bool present;
            TRY(nfsm_postop_attr(&vp, reply.pos, &present, 0));
            TRY(reply.nfs_error);
            void* wire;
            TRY(reply.pos.take(sizeof(np->cookie_verifier), &wire));
            memcpy(np->cookie_verifier, wire, sizeof(np->cookie_verifier));
        }
        const int before = block.used;
        TRY(take_entries(vp, reply.pos, block, uiop, plus, &full, &eof));
        if (!eof && block.used != before && asked.has(uiop->offset))
            return EBADRPC;
        // A reply that brought nothing would come again for the same cookie: the block ends here.
        if (eof || full || block.used == before || block.left() < nmp->readdir_size / 2)
            break;
    }
    block.pad_last();
    uiop->resid = size_t(block.left());
    if (eof && !full) {
        np->dir_eof_offset = uiop->offset;
        np->flags |= NN_EOFVALID;
    }
    return 0;
}

int nfs_readdirrpc(vnode* vp, uio* uiop, kauth_cred* cred) { return fill_block(vp, uiop, cred, false); }

int nfs_readdirplusrpc(vnode* vp, uio* uiop, kauth_cred* cred) { return fill_block(vp, uiop, cred, true); }

static dirent* record_at(buf* bp, int position)
{
    return reinterpret_cast<dirent*>(buf_bytes(bp) + position);
}

// Drops what is cached of the directory, whose blocks no longer match their cookies.
static void start_over(vnode* vp, kauth_cred* cred, bool interruptible)
{
    nfs_invaldircache(vp, 0);
    (void)nfs_vinvalbuf(vp, 0, cred, curlwp, interruptible);
}

// Starts reading the block at `cookie` in an I/O thread, unless the end is known or no thread would take it.
static void read_ahead(vnode* vp, off_t cookie)
{
    nfsnode* np = VTONFS(vp);
    if (nfs_niothreads <= 0 || VFSTONFS(vp->mount)->readahead <= 0 || (np->flags & NN_EOFVALID))
        return;
    buf* bp = nfs_getcacheblk(vp, daddr_t(cookie), NFS_DIRBLKSIZ, curlwp);
    if (!bp)
        return;
    if (bp->b_dstate & (BD_DONE | BD_DELWRI)) {
        brelse(bp, 0);
        return;
    }
    bp->b_dirofs = cookie;
    bp->b_flags |= B_READ | B_ASYNC;
    if (nfs_asyncio(bp) != 0)
        brelse(bp, BC_INVAL);
}

// The listing of the directory (see nfs_dir_walk), taken on by a read that starts it or goes on from where it
// stopped.
static void walk_begin(nfsnode* np, off_t offset)
{
    nfs_dir_walk& walk = np->dir_walk;
    if (offset == 0)
        walk = {.next = 0, .kept = 0, .since = 0, .span = 1, .reader = curlwp, .on = true};
    else if (walk.on && !walk.reader && walk.next == offset)
        walk.reader = curlwp;
}

// False when a read that takes the listing on hands over a cookie for the second time.
static bool walk_step(nfsnode* np, off_t cookie)
{
    nfs_dir_walk& walk = np->dir_walk;
    if (walk.reader != curlwp)
        return true;
    if (cookie == walk.kept) {
        walk.on = false;
        walk.reader = nullptr;
        return false;
    }
    if (++walk.since == walk.span) {
        walk.kept = cookie;
        walk.since = 0;
        walk.span = min(walk.span * 2, uint32_t{1} << 30);
    }
    return true;
}

static void walk_end(nfsnode* np, off_t offset)
{
    nfs_dir_walk& walk = np->dir_walk;
    if (walk.reader != curlwp)
        return;
    walk.reader = nullptr;
    walk.next = offset;
}

// The records of one block from the entry that follows the uio's offset. *moved is what was copied; *done
// that nothing more is wanted or there.
static int read_block(vnode* vp, uio* uiop, kauth_cred* cred, bool cache_cookies, size_t* moved, bool* done)
{
    nfsnode* np = VTONFS(vp);
    const bool translating = VFSTONFS(vp->mount)->flags & NFSARG_XLATECOOKIE;
    *moved = 0;
    dircache_entry* entry = nfs_searchdircache(vp, uiop->offset, translating, nullptr);
    if (!entry) {
        if (translating)
            return EINVAL;
        entry = nfs_enterdircache(vp, uiop->offset, uiop->offset, 0);
    }
    struct entry_hold {
        nfsnode* np;
        dircache_entry*& entry;
        ~entry_hold() { nfs_putdircache(np, entry); }
    } hold{np, entry};
    if ((np->flags & NN_EOFVALID) && entry->cookie == np->dir_eof_offset) {
        nfsstats.direofcache_hits++;
        *done = true;
        return 0;
    }
    buf* bp = nfs_getcacheblk(vp, daddr_t(entry->block_cookie), NFS_DIRBLKSIZ, curlwp);
    if (!bp)
        return EINTR;
    if (!(bp->b_dstate & BD_DONE)) {
        bp->b_flags |= B_READ;
        bp->b_dirofs = entry->block_cookie;
        if (const int error = nfs_doio(bp); error != 0) {
            brelse(bp, BC_INVAL);
            if (error == EINVAL) // the server no longer knows the cookie
                start_over(vp, cred, true);
            return error;
        }
    }
    const int valid = bp->b_bcount - bp->b_resid;
    if (valid == 0 || ((np->flags & NN_EOFVALID) && entry->block_cookie == np->dir_eof_offset)) {
        brelse(bp, BC_NOCACHE);
        *done = true;
        return 0;
    }

    // The entry the cache names, checked against the cookie of the one before it.
    int position = 0;
    dirent* previous = nullptr;
    for (int i = 0; i < entry->entry_index && position < valid; ++i) {
        previous = record_at(bp, position);
        if (previous->d_reclen == 0)
            break;
        position += previous->d_reclen;
    }
    if (position >= valid ||
        (entry->entry_index != 0 && (!previous || *record_cookie(previous) != entry->cookie))) {
        brelse(bp, 0);
        start_over(vp, cred, false);
        return -1;
    }

    const size_t wanted = uiop->resid;
    int end = position;
    int index = entry->entry_index;
    const off_t block_cookie = entry->block_cookie;
    while (end < valid) {
        dirent* dp = record_at(bp, end);
        if (dp->d_reclen == 0 || size_t(end - position + dp->d_reclen) > wanted)
            break;
        // Cookies that go round, through any number of blocks: nothing of them is kept for the next listing.
        if (!walk_step(np, *record_cookie(dp))) {
            brelse(bp, 0);
            start_over(vp, cred, true);
            return EBADRPC;
        }
        if (cache_cookies && previous) {
            dircache_entry* passed = nfs_enterdircache(vp, *record_cookie(previous), block_cookie, index);
            if (translating)
                *record_cookie32(previous) = passed->cookie32;
            nfs_putdircache(np, passed);
        }
        previous = dp;
        end += dp->d_reclen;
        ++index;
    }
    const bool inside = end < valid;
    const off_t block_end = bp->b_dirofs;
    off_t next = block_end;
    if (inside && previous && end > position) {
        dircache_entry* stop = nfs_enterdircache(vp, *record_cookie(previous), block_cookie, index);
        if (translating)
            *record_cookie32(previous) = stop->cookie32;
        next = translating ? off_t(stop->cookie32) : stop->cookie;
        nfs_putdircache(np, stop);
    }
    // Where the next block starts, for whoever reads on.
    dircache_entry* following = nfs_enterdircache(vp, block_end, block_end, 0);
    if (!inside) {
        if (translating && previous)
            *record_cookie32(previous) = following->cookie32;
        if (translating)
            next = off_t(following->cookie32);
    }
    nfs_putdircache(np, following);

    const int error = uiomove(buf_bytes(bp) + position, size_t(end - position), uiop);
    brelse(bp, 0);
    TRY(error);
    read_ahead(vp, block_end);
    *moved = size_t(end - position);
    if (*moved > 0)
        uiop->offset = next;
    *done = inside || *moved == 0;
    return 0;
}

int nfs_read_directory(vnode* vp, uio* uiop, kauth_cred* cred, bool cache_cookies)
{
    // Blocks read before a change, made here or on the server, list the names as they were.
    TRY(nfs_flushstalebuf(vp, cred, curlwp, true));
    nfsstats.biocache_readdirs++;
    nfsnode* np = VTONFS(vp);
    walk_begin(np, uiop->offset);
    scope_exit ended([&] { walk_end(np, uiop->offset); });
    for (;;) {
        size_t moved;
        bool done = false;
        const int error = read_block(vp, uiop, cred, cache_cookies, &moved, &done);
        if (error == -1)
            continue; // the cache was stale: again from the top
        TRY(error);
        if (done || moved == 0 || uiop->resid == 0)
            return 0;
    }
}

int nfs_readdir(vop_readdir_args* ap)
{
    vnode* vp = ap->vp;
    uio* uiop = ap->uio;
    if (vp->type != VDIR)
        return EPERM;
    const size_t usable = uiop->resid / NFS_DIRFRAGSIZ * NFS_DIRFRAGSIZ;
    const size_t remainder = uiop->resid - usable;
    if (usable == 0)
        return EINVAL;
    uiop->resid = usable;
    const bool cookies_wanted = ap->cookies != nullptr;
    const int error = nfs_read_directory(vp, uiop, ap->cred, cookies_wanted);
    if (error != 0) {
        uiop->resid += remainder;
        if (ap->eofflag)
            *ap->eofflag = 0;
        return error;
    }
    if (uiop->resid == usable) {
        uiop->resid += remainder;
        nfsstats.direofcache_misses++;
        if (cookies_wanted) {
            *ap->cookies = nullptr;
            *ap->ncookies = 0;
        }
        if (ap->eofflag)
            *ap->eofflag = 1;
        return 0;
    }
    if (cookies_wanted) {
        if (uiop->iovcnt != 1 || !uio_sysspace_p(uiop))
            panic("nfs_readdir: lost in space");
        const int room = int(usable / DIRENT_MINSIZE);
        auto* cookies = static_cast<off_t*>(kern_malloc(size_t(room) * sizeof(off_t), M_WAITOK));
        const bool translating = VFSTONFS(vp->mount)->flags & NFSARG_XLATECOOKIE;
        char* const end = static_cast<char*>(uiop->iov->base);
        char* position = end - (usable - uiop->resid);
        int count = 0;
        while (position < end && count < room) {
            auto* dp = reinterpret_cast<dirent*>(position);
            if (dp->d_reclen == 0)
                break;
            cookies[count++] = translating ? off_t(*record_cookie32(dp)) : *record_cookie(dp);
            position += dp->d_reclen;
        }
        // What was not walked goes back to the caller.
        if (position < end) {
            const size_t back = size_t(end - position);
            uiop->resid += back;
            uiop->iov->base = position;
            uiop->iov->len += back;
        }
        *ap->cookies = cookies;
        *ap->ncookies = count;
    }
    uiop->resid += remainder;
    if (ap->eofflag)
        *ap->eofflag = 0;
    return 0;
}

// Some servers hand out 32-bit cookies in the upper half of the 64-bit word: the first real entry of the
// root tells. Called with the directory locked.
void nfs_cookieheuristic(vnode* vp, int* flags, lwp*, kauth_cred* cred)
{
    static constexpr size_t PROBE_SIZE = 512;
    static constexpr uint64_t LOWER_HALF = 0xffffffffu;
    const kmem_buffer entries(PROBE_SIZE);
    single_uio transfer(UIO_READ, entries.data(), entries.size());
    off_t* cookies = nullptr;
    int ncookies = 0;
    int at_end;
    const int error = VOP_READDIR(vp, &transfer, cred, &at_end, &cookies, &ncookies);
    scope_exit free_cookies([&] {
        if (cookies)
            kern_free(cookies);
    });
    const size_t length = entries.size() - transfer.resid;
    if (error || length == 0)
        return;

    size_t position = 0;
    for (int i = 0; i < ncookies && position + offsetof(dirent, d_name) <= length; ++i) {
        const auto* dp = reinterpret_cast<const dirent*>(entries.data() + position);
        if (dp->d_reclen == 0 || position + dp->d_reclen > length)
            return;
        position += dp->d_reclen;
        if (dp->d_fileno == 0)
            continue;
        const uint64_t cookie = uint64_t(cookies[i]);
        if ((cookie >> 32) != 0 && (cookie & LOWER_HALF) == 0) {
            *flags |= NMI_SWAPCOOKIE;
            nfs_invaldircache(vp, 0);
            (void)nfs_vinvalbuf(vp, 0, cred, curlwp, true);
        }
        return;
    }
}
