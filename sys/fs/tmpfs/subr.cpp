// Nodes and their memory: the pools, the accounting against each mount's ceiling, the life of a node and
// the resizing and time stamps of files.
#include <new>

#include "arch/mips/intr.h"
#include "fs/tmpfs/tmpfs.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/atomic.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"
#include "uvm/uvm.h"

// Pools, memory accounting, node life and file resizing, shared by the rest of the file system. A
// charge is taken with tmpfs_mem_incr before the memory is allocated, and given back with the same
// size by tmpfs_mem_decr, so bytes_used covers nodes, entries, names and file pages alike. A node
// is built by tmpfs_newvnode, gets a vnode again through tmpfs_loadvnode if the first one was
// reclaimed, and ends in tmpfs_free_node once its links and its holders are gone. The vnode cache
// knows a node by its address, so the key is the pointer itself.
static pool tmpfs_dirent_pool{}, tmpfs_node_pool{};

// An anonymous object as large as any file can be; the file's length bounds what is used of it.
static constexpr voff_t TMPFS_AOBJ_SIZE = 0x7FFFFFFFFFFFEFFF;

// Has to be a power of two, because name_charge uses NAME_UNIT - 1 as a bit mask.
static constexpr size_t NAME_UNIT = 32;

void tmpfs_init()
{
    // pool_allocator_nointr together with IPL_NONE means that neither pool may be used from an
    // interrupt handler.
    pool_init(&tmpfs_dirent_pool, sizeof(tmpfs_dirent), 0, 0, 0, "tmpfs_dirent", &pool_allocator_nointr,
              IPL_NONE);
    pool_init(&tmpfs_node_pool, sizeof(tmpfs_node), 0, 0, 0, "tmpfs_node", &pool_allocator_nointr, IPL_NONE);
}

// Each entry and node must be back in its pool by now; unmounting sees to that for its own mount.
void tmpfs_done()
{
    pool_destroy(&tmpfs_dirent_pool);
    pool_destroy(&tmpfs_node_pool);
}

void tmpfs_mntmem_init(tmpfs_mnt* mnt, uint64_t limit)
{
    mutex_init(&mnt->acc_lock, MUTEX_DEFAULT, IPL_NONE);
    mnt->mem_limit = limit;
    mnt->bytes_used = 0;
}

void tmpfs_mntmem_destroy(tmpfs_mnt* mnt) { mutex_destroy(&mnt->acc_lock); }

// Changes the ceiling of a live mount. The use is rounded up to pages and has to stay below the
// new ceiling: with 4096-byte pages and 5000 bytes used, a limit of 8192 gives EBUSY and 8193 is
// accepted.
int tmpfs_mntmem_set(tmpfs_mnt* mnt, uint64_t limit)
{
    mutex_guard held(mnt->acc_lock);
    if (roundup2<uint64_t>(mnt->bytes_used, PAGE_SIZE) >= limit)
        return EBUSY;
    mnt->mem_limit = limit;
    return 0;
}

// What the machine could give: free pages, file pages it could drop and swap it could fill, short of what is
// wired. With `total`, swap that holds the only copy of a page counts too.
size_t tmpfs_mem_info(bool total)
{
    uint32_t size = uvmexp.swpgavail;
    // Pages that exist only in swap cannot be dropped to make room, so they are taken off unless
    // the caller wants the total.
    if (!total)
        size -= uvmexp.swpgonly;
    size += uvm_availmem(true);
    size += uvmexp.filepages;
    const uint32_t wired = uvmexp.wired;
    // The subtraction is unsigned, so more wired pages than the sum must give zero and not a huge
    // number.
    return size > wired ? size - wired : 0;
}

// A mount keeps what it holds, and grows only into memory beyond what the page daemon keeps free.
uint64_t tmpfs_bytes_max(const tmpfs_mnt* mnt)
{
    const size_t free = tmpfs_mem_info(false), target = uvmexp.free_target;
    const uint64_t spare = free >= target ? free - target : 0;
    // With 5000 bytes used, 4096-byte pages and 10 spare pages this is 8192 + 40960 = 49152 bytes,
    // unless mem_limit is lower. With no spare pages it is just the rounded use.
    const uint64_t available = roundup2<uint64_t>(mnt->bytes_used, PAGE_SIZE) + spare * PAGE_SIZE;
    return min(mnt->mem_limit, available);
}

size_t tmpfs_pages_avail(const tmpfs_mnt* mnt)
{
    const uint64_t ceiling = tmpfs_bytes_max(mnt);
    // Rounds down: a remainder smaller than a page is not a page that a file could get.
    return ceiling > mnt->bytes_used ? (ceiling - mnt->bytes_used) / PAGE_SIZE : 0;
}

// The ceiling itself is never reached.
bool tmpfs_mem_incr(tmpfs_mnt* mnt, uint64_t bytes)
{
    // The test and the addition share one hold of the lock; otherwise two callers could both pass
    // the test and together exceed the ceiling.
    mutex_guard held(mnt->acc_lock);
    // With a ceiling of 1000 and 900 bytes used, a charge of 99 passes and one of 100 fails.
    if (mnt->bytes_used + bytes >= tmpfs_bytes_max(mnt))
        return false;
    mnt->bytes_used += bytes;
    return true;
}

void tmpfs_mem_decr(tmpfs_mnt* mnt, uint64_t bytes)
{
    mutex_guard held(mnt->acc_lock);
    KASSERT(mnt->bytes_used >= bytes);
    mnt->bytes_used -= bytes;
}

tmpfs_node* tmpfs_node_get(tmpfs_mnt* mnt)
{
    // The count goes up before it is tested, so two callers cannot both take the last place. With
    // nodes_max at 10 the tenth node is refused. Memory is charged only if the count passed, so a
    // failure of either test has just the count to undo.
    if (atomic_inc_32_nv(&mnt->nodes_cnt) >= mnt->nodes_max || !tmpfs_mem_incr(mnt, sizeof(tmpfs_node))) {
        atomic_dec_32(&mnt->nodes_cnt);
        return nullptr;
    }
    // PR_WAITOK sleeps until memory is there, so null is returned only for a refused charge. The
    // storage is raw; tmpfs_newvnode constructs the node in it.
    return pool_get<tmpfs_node>(&tmpfs_node_pool, PR_WAITOK);
}

void tmpfs_node_put(tmpfs_mnt* mnt, tmpfs_node* node)
{
    atomic_dec_32(&mnt->nodes_cnt);
    tmpfs_mem_decr(mnt, sizeof(tmpfs_node));
    pool_put(&tmpfs_node_pool, node);
}

tmpfs_dirent* tmpfs_dirent_get(tmpfs_mnt* mnt)
{
    if (!tmpfs_mem_incr(mnt, sizeof(tmpfs_dirent)))
        return nullptr;
    return pool_get<tmpfs_dirent>(&tmpfs_dirent_pool, PR_WAITOK);
}

void tmpfs_dirent_put(tmpfs_mnt* mnt, tmpfs_dirent* de)
{
    tmpfs_mem_decr(mnt, sizeof(tmpfs_dirent));
    pool_put(&tmpfs_dirent_pool, de);
}

// Rounds a length up to whole units: 1 and 32 give 32, 33 gives 64. A length of zero would wrap
// around in the subtraction, hence the assertion.
static size_t name_charge(size_t length)
{
    KASSERT(length != 0);
    return ((length - 1) | (NAME_UNIT - 1)) + 1;
}

char* tmpfs_strname_alloc(tmpfs_mnt* mnt, size_t length)
{
    const size_t charge = name_charge(length);
    if (!tmpfs_mem_incr(mnt, charge))
        return nullptr;
    return static_cast<char*>(kmem_alloc(charge, KM_SLEEP));
}

// The length must be the one given to tmpfs_strname_alloc, since both the charge and the size of
// the allocation are worked out from it again.
void tmpfs_strname_free(tmpfs_mnt* mnt, char* name, size_t length)
{
    const size_t charge = name_charge(length);
    tmpfs_mem_decr(mnt, charge);
    kmem_free(name, charge);
}

bool tmpfs_strname_neqlen(const lookup_component* a, const lookup_component* b)
{
    // The lengths are compared first, so memcmp never reads past the shorter name.
    return a->namelen != b->namelen || memcmp(a->name, b->name, a->namelen) != 0;
}

// Zero is left out because tmpfs_inactive clears these bits to mark a dead node. The mask keeps
// TMPFS_WHITEOUT_BIT clear in a new node.
static uint32_t fresh_generation()
{
    uint32_t gen;
    do
        gen = cprng_fast32() & TMPFS_NODE_GEN_MASK;
    while (gen == 0);
    return gen;
}

[[noreturn]] static void bad_type(vtype type) { panic("bad node type %d", type); }

int tmpfs_newvnode(mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void*, size_t* key_length,
                   const void** new_key)
{
    tmpfs_mnt* mnt = vfs_to_tmpfs(mp);
    tmpfs_node* parent = dvp ? vnode_to_tmpfs(dvp) : nullptr;
    if (parent) {
        // A directory that was removed but is still open must not gain new entries.
        if (parent->links == 0)
            return ENOENT;
        if (vap->type == VDIR && parent->links >= TMPFS_LINK_MAX)
            return EMLINK;
    }

    // The last step that can fail. Nothing after it returns an error, so no unwinding is needed.
    void* storage = tmpfs_node_get(mnt);
    if (!storage)
        return ENOSPC;
    auto* node = new (storage) tmpfs_node{};
    // Live nodes do not overlap, so their addresses differ by at least the divisor and their
    // numbers are distinct. A later node at the same address gets the same number, and the
    // generation tells the two apart.
    node->id = reinterpret_cast<uintptr_t>(node) / sizeof(tmpfs_node);
    node->gen = fresh_generation();
    node->type = vap->type;
    timespec now;
    vfs_timestamp(&now);
    node->atime = node->mtime = node->ctime = node->birthtime = now;
    mutex_init(&node->timelock, MUTEX_DEFAULT, IPL_NONE);

    if (parent) {
        node->uid = kauth_cred_geteuid(cred);
        node->gid = parent->gid;
    } else {
        node->uid = vap->uid;
        node->gid = vap->gid;
        // tmpfs_init_vnode cannot recognise the root yet, as make_root sets its parent only after
        // this returns.
        vp->vflag |= VF_ROOT;
    }
    node->mode = vap->mode;

    switch (node->type) {
    case VREG:
        node->reg.aobj = uao_create(TMPFS_AOBJ_SIZE, 0);
        break;
    case VDIR:
        node->dir.next_seq = TMPFS_DIRSEQ_START;
        node->links = 1; // its own "."
        break;
    case VBLK:
    case VCHR:
        node->rdev = vap->rdev;
        break;
    case VLNK:
    case VSOCK:
    case VFIFO:
        break;
    default:
        bad_type(node->type);
    }

    tmpfs_init_vnode(vp, node);
    {
        // The node goes on the list only when it is complete, because hold_node may find it there
        // at once.
        mutex_guard held(mnt->node_lock);
        mnt->nodes.push_front(node);
    }
    *key_length = sizeof(vp->data);
    *new_key = &vp->data;
    return 0;
}

// Gives a new vnode to a node that outlived its previous one. The key holds the node's address,
// and a node without links is on its way out and is refused.
int tmpfs_loadvnode(mount*, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    tmpfs_node* node;
    KASSERT(key_length == sizeof node);
    memcpy(&node, key, sizeof node);
    if (node->links == 0)
        return ENOENT;
    tmpfs_init_vnode(vp, node);
    *new_key = &vp->data;
    return 0;
}

void tmpfs_init_vnode(vnode* vp, tmpfs_node* node)
{
    if (node->type == VREG) {
        // One lock for the file's pages and the vnode's object.
        rwlock* lock = node->reg.aobj->lock;
        // The vnode's object gets a reference of its own to the lock it now shares with the
        // anonymous object.
        rw_obj_hold(lock);
        uvm_obj_setlock(&vp->uobj, lock);
    }
    vp->tag = VT_TMPFS;
    vp->type = node->type;
    switch (node->type) {
    case VREG:
    case VDIR:
    case VLNK:
    case VSOCK:
        vp->op = tmpfs_vnodeop_p;
        break;
    case VBLK:
    case VCHR:
        vp->op = tmpfs_specop_p;
        spec_node_init(vp, node->rdev);
        break;
    case VFIFO:
        vp->op = tmpfs_fifoop_p;
        break;
    default:
        bad_type(node->type);
    }
    // Only the root is its own parent, so a reloaded root vnode is marked again here.
    if (node->type == VDIR && node->dir.parent == node)
        vp->vflag |= VF_ROOT;

    vp->data = node;
    node->vnode = vp;
    uvm_vnp_setsize(vp, node->size);
    cache_enter_id(vp, node->mode, node->uid, node->gid, true);
}

void tmpfs_free_node(tmpfs_mnt* mnt, tmpfs_node* node)
{
    {
        mutex_guard held(mnt->node_lock);
        // The mark and the holders share one word. If the result is the bare mark, nobody holds
        // the node and it is freed here; with one holder it is 0x40000001, and tmpfs_fhtovp calls
        // this again when it drops the hold.
        if (atomic_or_32_nv(&node->holdcount, TMPFS_NODE_RECLAIMED) != TMPFS_NODE_RECLAIMED)
            return; // the last holder finishes
        mnt->nodes.remove(node);
    }

    switch (node->type) {
    case VREG:
        if (node->reg.aobj_pages != 0)
            tmpfs_mem_decr(mnt, uint64_t(node->reg.aobj_pages) * PAGE_SIZE);
        uao_detach(node->reg.aobj);
        break;
    case VLNK:
        // An empty target was never allocated, and name_charge does not take a length of zero.
        if (node->size > 0)
            tmpfs_strname_free(mnt, node->lnk.target, node->size);
        break;
    default:
        break;
    }
    mutex_destroy(&node->timelock);
    tmpfs_node_put(mnt, node);
}

static uint64_t pages_of(off_t size) { return roundup2<uint64_t>(size, PAGE_SIZE) / PAGE_SIZE; }

// Sets the length of a regular file and keeps the mount's charge equal to its whole pages. Growth
// is charged before anything changes, so ENOSPC leaves the file as it was.
int tmpfs_reg_resize(vnode* vp, off_t new_size)
{
    tmpfs_mnt* mnt = vfs_to_tmpfs(vp->mount);
    tmpfs_node* node = vnode_to_tmpfs(vp);
    KASSERT(vp->type == VREG);
    if (new_size < 0 || new_size > TMPFS_MAX_FILE_SIZE)
        return EFBIG;

    const off_t old_size = node->size;
    const uint64_t old_pages = pages_of(old_size), new_pages = pages_of(new_size);
    if (new_size == old_size)
        return 0;

    if (new_pages > old_pages) {
        const uint64_t growth = (new_pages - old_pages) * PAGE_SIZE;
        if (!tmpfs_mem_incr(mnt, growth))
            return ENOSPC;
    } else if (new_size < old_size) {
        // A later extension must read zeros where the file was cut.
        const off_t end = min<off_t>(old_size, roundup2<off_t>(new_size, PAGE_SIZE));
        // Only the rest of the last kept page needs zeros. Cutting 10000 bytes to 5000 with
        // 4096-byte pages clears 5000 up to 8192; the pages after that are given up below.
        ubc_zerorange(node->reg.aobj, new_size, end - new_size, vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
    }

    node->reg.aobj_pages = uint32_t(new_pages);
    node->size = new_size;
    uvm_vnp_setsize(vp, new_size);

    if (new_pages < old_pages) {
        uvm_object* aobj = node->reg.aobj;
        {
            // Swap behind the cut pages is released under the object's lock, and the charge is
            // returned only after that.
            rw_guard held(aobj->lock, RW_WRITER);
            uao_dropswap_range(aobj, new_pages, old_pages);
        }
        tmpfs_mem_decr(mnt, (old_pages - new_pages) * PAGE_SIZE);
    }
    return 0;
}

void tmpfs_update_locked(vnode* vp, unsigned bits)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    KASSERT(mutex_owned(&node->timelock));
    // The swap takes the pending bits and clears them in one step, so a bit set by a page fault
    // meanwhile is either taken now or left for the next update.
    bits |= atomic_swap_32(&node->tflags, 0);
    if (bits == 0)
        return;
    timespec now;
    vfs_timestamp(&now);
    if (bits & TMPFS_UPDATE_ATIME)
        node->atime = now;
    if (bits & TMPFS_UPDATE_MTIME)
        node->mtime = now;
    if (bits & TMPFS_UPDATE_CTIME)
        node->ctime = now;
}

// With zero bits this just writes out what tmpfs_update_lazily left pending. The look at tflags
// without the lock spares the common case from taking it.
void tmpfs_update(vnode* vp, unsigned bits)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    if (bits == 0 && node->tflags == 0)
        return;
    mutex_guard held(node->timelock);
    tmpfs_update_locked(vp, bits);
}

void tmpfs_update_lazily(vnode* vp, unsigned bits)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    // Repeated faults find the bits set already and skip the atomic write.
    if ((node->tflags & bits) != bits)
        atomic_or_32(&node->tflags, bits);
}
