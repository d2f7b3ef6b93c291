// The union nodes and their cache, copy-up, shadow directories, whiteouts and the reading of directory
// stacks.
#include "abi/dirent.h"
#include "abi/fcntl.h"
#include "abi/stat.h"
#include "fs/union/union.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vnode_file.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_stack.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/object.h"
#include "uvm/pager.h"

namespace {

using node_chain = hlist<union_node, &union_node::link>;

mutex uhash_lock; // the table, every chain, the cached flags and the node references
node_chain* uhashtbl;
uint32_t uhash_mask;

constexpr size_t COPY_CHUNK = 65536;

uint32_t union_hash(const vnode* upper, const vnode* lower)
{
    return ((reinterpret_cast<uintptr_t>(upper) + reinterpret_cast<uintptr_t>(lower)) >> 8) & uhash_mask;
}

// The node's own lock is where a union vnode without an upper vnode is locked.
void unlock_own(vnode* vp)
{
    vop_unlock_args args{&vop_unlock_desc, vp};
    (void)genfs_unlock(&args);
}

void share_locks(vnode* vp, vnode* source)
{
    vshareilock(vp, source);
    rw_obj_hold(source->uobj.lock);
    uvm_obj_setlock(&vp->uobj, source->uobj.lock);
    vshareklist(vp, source);
}

void link_cached(union_node* un)
{
    uhashtbl[union_hash(un->uppervp, un->lowervp)].push_front(un);
    un->flags |= UN_CACHED;
}

void unlink_cached(union_node* un)
{
    if (un->flags & UN_CACHED) {
        node_chain::remove(un);
        un->flags &= ~UN_CACHED;
    }
}

void set_path(union_node* un, vnode* dvp, const lookup_component* cnp)
{
    char* path = static_cast<char*>(kmem_zalloc(cnp->namelen + 1, KM_SLEEP));
    memcpy(path, cnp->name, cnp->namelen);
    un->path = path;
    vref(dvp);
    un->dirvp = dvp;
}

bool is_named(const union_node* un, const vnode* dvp, const lookup_component* cnp)
{
    return un->dirvp == dvp && un->path && strlen(un->path) == cnp->namelen &&
           memcmp(un->path, cnp->name, cnp->namelen) == 0;
}

// Gives up what a node holds of its own, but not its layer vnodes, which its maker still owns.
void discard_new_node(union_node* un)
{
    if (un->pvp)
        vrele(un->pvp);
    if (un->dirvp)
        vrele(un->dirvp);
    if (un->path)
        kmem_strfree(un->path);
    mutex_destroy(&un->lock);
    kmem_delete(un);
}

void union_rele(union_node* un)
{
    {
        mutex_guard held(uhash_lock);
        if (--un->refs > 0)
            return;
        unlink_cached(un);
    }
    for (vnode* vp : {un->pvp, un->uppervp, un->lowervp, un->dirvp})
        if (vp)
            vrele(vp);
    if (un->path)
        kmem_strfree(un->path);
    mutex_destroy(&un->lock);
    kmem_delete(un);
}

// The first cached node of this mount that can stand for the pair, held by a temporary reference. The chains
// are found under the lock: a change of the vnode limit rebuilds the table with another mask.
union_node* find_cached(mount* mp, vnode* uppervp, vnode* lowervp)
{
    mutex_guard held(uhash_lock);
    uint32_t hashes[3] = {union_hash(uppervp, lowervp)};
    int count = 1;
    if (uppervp && lowervp) {
        hashes[count++] = union_hash(uppervp, nullptr);
        hashes[count++] = union_hash(nullptr, lowervp);
    }
    for (int i = 0; i < count; i++)
        for (union_node* un : uhashtbl[hashes[i]])
            if ((!un->lowervp || un->lowervp == lowervp) && (!un->uppervp || un->uppervp == uppervp) &&
                un->um == mp) {
                un->refs++;
                return un;
            }
    return nullptr;
}

bool is_cached_exactly(mount* mp, vnode* uppervp, vnode* lowervp)
{
    for (union_node* un : uhashtbl[union_hash(uppervp, lowervp)])
        if (un->uppervp == uppervp && un->lowervp == lowervp && un->um == mp)
            return true;
    return false;
}

// A node found in the cache takes what the caller brings that it lacks. For "..", the directory `relock` (the
// union vnode whose lock is `dvp`'s, when the caller has one) is let go while the parent is locked.
void complete_found(vnode* vp, vnode* dvp, vnode* relock, lookup_component* cnp, vnode* uppervp,
                    vnode* lowervp, bool dotdot)
{
    union_node* un = vnode_to_union(vp);
    const bool lock_here = uppervp != dvp;
    if (lock_here) {
        if (dotdot)
            VOP_UNLOCK(relock);
        vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
        if (dotdot)
            vn_lock(relock, VL_EXCLUSIVE | VL_RETRY);
        if (vp->data != un) {
            // Revoked while its lock was waited for: the node is gone, and the caller gets the dead vnode.
            VOP_UNLOCK(vp);
            for (vnode* layer : {uppervp, lowervp})
                if (layer)
                    vrele(layer);
            return;
        }
    }

    // What the node lacked when it was found may have come meanwhile, from another lookup or a copy-up.
    if (uppervp && !un->uppervp)
        union_newupper(un, uppervp);
    else if (uppervp)
        vrele(uppervp);

    if (lowervp && !un->lowervp) {
        bool rehash;
        {
            mutex_guard held(uhash_lock);
            rehash = (un->flags & UN_CACHED) &&
                     union_hash(un->uppervp, un->lowervp) != union_hash(un->uppervp, lowervp);
            if (rehash)
                unlink_cached(un);
        }
        {
            mutex_guard held(un->lock);
            un->lowervp = lowervp;
            un->lowersz = VNOVAL;
        }
        if (rehash) {
            mutex_guard held(uhash_lock);
            link_cached(un);
        }
        if (cnp && !un->path)
            set_path(un, dvp, cnp);
    } else if (lowervp) {
        vrele(lowervp);
    }
    // A lower file with several names is one node. A copy-up goes where the name looked up last lies: the
    // name that is opened, written or truncated through.
    if (lock_here && !dotdot && cnp && dvp && !un->uppervp && un->lowervp && un->lowervp->type != VDIR &&
        !is_named(un, dvp, cnp)) {
        if (un->dirvp)
            vrele(std::exchange(un->dirvp, nullptr));
        if (un->path)
            kmem_strfree(std::exchange(un->path, nullptr));
        set_path(un, dvp, cnp);
    }
    if (lock_here)
        VOP_UNLOCK(vp);
}

// Makes the upper file in `dvp`, the node's upper directory, which the caller holds locked.
int union_vn_create(vnode** vpp, union_node* un, vnode* dvp, lwp* l)
{
    kauth_cred* cred = l->cred;
    vnode* vp;
    lookup_component cn;
    TRY(union_do_lookup(dvp, &cn, cred, un->path));
    vattr va;
    vattr_null(&va);
    va.type = VREG;
    va.mode = without_umask(0666);
    TRY(VOP_CREATE(dvp, &vp, &cn, &va));
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    if (const int error = VOP_OPEN(vp, FWRITE | O_CREAT | O_TRUNC | O_EXCL, cred)) {
        vput(vp);
        return error;
    }
    union_count_writers(vp, 1);
    VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

int union_copyfile(vnode* fvp, vnode* tvp, kauth_cred* cred)
{
    char* buffer = static_cast<char*>(kmem_alloc(COPY_CHUNK, KM_SLEEP));
    scope_exit release([=] { kmem_free(buffer, COPY_CHUNK); });
    for (off_t offset = 0;;) {
        single_uio in(UIO_READ, buffer, COPY_CHUNK, offset);
        TRY(VOP_READ(fvp, &in, 0, cred));
        const size_t got = COPY_CHUNK - in.resid;
        if (got == 0)
            return 0;
        single_uio out(UIO_WRITE, buffer, got, offset);
        while (out.resid > 0) {
            const size_t before = out.resid;
            TRY(VOP_WRITE(tvp, &out, 0, cred));
            if (out.resid == before)
                return EIO; // a write that moves nothing would never end
        }
        offset += got;
    }
}

// Takes away an upper file that a failed copy-up made in `dvp` (locked), so that the lower file shows again.
void remove_new_upper(union_node* un, vnode* dvp, vnode* uvp, kauth_cred* cred)
{
    lookup_component cn = {.nameiop = NAMEI_DELETE,
                           .flags = NF_LASTCOMP | NF_LOCKDIR,
                           .cred = cred,
                           .name = un->path,
                           .namelen = strlen(un->path)};
    vnode* found = nullptr;
    if (VOP_LOOKUP(dvp, &found, &cn) == 0) {
        if (found == uvp) {
            vn_lock(found, VL_EXCLUSIVE | VL_RETRY);
            if (const int error = VOP_REMOVE(dvp, found, &cn))
                printf("union: cannot remove the unfinished copy of %s: error %d\n", un->path, error);
        } else {
            VOP_ABORTOP(dvp, &cn);
            vrele(found);
        }
    }
}

// Copies the lower file's data and its mode and flags into the new upper file, both unlocked. The upper file
// is locked first, in the order of a lookup through the union.
int copy_lower_data(vnode* lvp, vnode* uvp, kauth_cred* cred)
{
    vnode_lock_guard upper_locked(uvp, VL_EXCLUSIVE);
    vattr va;
    {
        vnode_lock_guard lower_locked(lvp, VL_EXCLUSIVE);
        TRY(VOP_GETATTR(lvp, &va, cred));
        TRY(VOP_OPEN(lvp, FREAD, cred));
        const int error = union_copyfile(lvp, uvp, cred);
        (void)VOP_CLOSE(lvp, FREAD, cred);
        TRY(error);
    }
    vattr changed;
    vattr_null(&changed);
    changed.mode = va.mode & ALLPERMS;
    changed.flags = va.flags;
    return VOP_SETATTR(uvp, &changed, cred);
}

// What a node without data is made again from: its attributes, and the text of a symbolic link.
int read_lower_node(vnode* lvp, vattr* va, char* text, kauth_cred* cred)
{
    vnode_lock_guard locked(lvp, VL_EXCLUSIVE);
    TRY(VOP_GETATTR(lvp, va, cred));
    if (va->type != VLNK)
        return 0;
    single_uio transfer(UIO_READ, text, MAXPATHLEN - 1);
    TRY(VOP_READLINK(lvp, &transfer, cred));
    text[MAXPATHLEN - 1 - transfer.resid] = '\0';
    return 0;
}

// A FIFO, a device or a symbolic link holds no data to copy, and opening a FIFO would wait for its other
// end: its upper twin is made anew, of the same type, permissions, device number or link text. The owner is
// the lower node's where the mounter may give it away, else the caller's, as for a copied file. The twin is
// made in `dvp`, the node's upper directory, which the caller holds locked.
int copyup_node(union_node* un, vnode* dvp, kauth_cred* cred)
{
    vnode* lvp = un->lowervp;
    if (lvp->type != VFIFO && lvp->type != VCHR && lvp->type != VBLK && lvp->type != VLNK)
        return EOPNOTSUPP; // a socket cannot be made again by name
    // Opens of the lower node cannot be moved to a new FIFO or device with the modes they were made in.
    if (un->openl > 0)
        return EBUSY;

    vattr lower;
    path_buffer text;
    TRY(read_lower_node(lvp, &lower, text, cred));
    vattr va;
    vattr_null(&va);
    va.type = lower.type;
    va.mode = lower.mode & ALLPERMS;
    va.rdev = lower.rdev;

    vnode* uvp;
    lookup_component cn;
    TRY(union_do_lookup(dvp, &cn, cred, un->path));
    TRY(va.type == VLNK ? VOP_SYMLINK(dvp, &uvp, &cn, &va, text) : VOP_MKNOD(dvp, &uvp, &cn, &va));
    {
        vnode_lock_guard locked(uvp, VL_EXCLUSIVE);
        vattr owner;
        vattr_null(&owner);
        owner.uid = lower.uid;
        owner.gid = lower.gid;
        (void)VOP_SETATTR(uvp, &owner, mount_to_union(un->um)->cred);
    }
    union_newupper(un, uvp);
    return 0;
}

int count_stack(vnode* vp)
{
    if (vp->op != union_vnodeop_p)
        return 1;
    int count = 0;
    if (union_upper(vp))
        count += count_stack(union_upper(vp));
    if (union_lower(vp))
        count += count_stack(union_lower(vp));
    return count;
}

void fill_stack(vnode* vp, vnode**& cursor, vnode** end)
{
    if (vp->op == union_vnodeop_p) {
        if (union_upper(vp))
            fill_stack(union_upper(vp), cursor, end);
        if (union_lower(vp))
            fill_stack(union_lower(vp), cursor, end);
        return;
    }
    if (cursor == end)
        panic("union: dircache table too small");
    vref(vp);
    *cursor++ = vp;
}

} // namespace

void union_init()
{
    mutex_init(&uhash_lock, MUTEX_DEFAULT, IPL_NONE);
    uhashtbl = hashinit<node_chain>(desiredvnodes, true, &uhash_mask);
    genfs_stacked_file_system(union_writers_below);
}

void union_reinit()
{
    uint32_t mask;
    node_chain* table = hashinit<node_chain>(desiredvnodes, true, &mask);
    node_chain* old;
    uint32_t old_mask;
    {
        mutex_guard held(uhash_lock);
        old = std::exchange(uhashtbl, table);
        old_mask = std::exchange(uhash_mask, mask);
        for (uint32_t i = 0; i <= old_mask; i++)
            while (union_node* un = old[i].pop_front())
                uhashtbl[union_hash(un->uppervp, un->lowervp)].push_front(un);
    }
    hashdone(old, old_mask);
}

void union_done()
{
    hashdone(uhashtbl, uhash_mask);
    mutex_destroy(&uhash_lock);
    vn_union_readdir_hook = nullptr;
}

int union_allocvp(vnode** vpp, mount* mp, vnode* undvp, vnode* dvp, lookup_component* cnp, vnode* uppervp,
                  vnode* lowervp, bool docache)
{
    const bool dotdot = dvp && cnp && (cnp->flags & NF_DOTDOT);
    if (!uppervp && !lowervp)
        panic("union: unidentifiable allocation");
    // A lower vnode of another type is hidden by the upper one. Its reference goes only with a success: on
    // failure the caller still owns it, and releases it itself.
    vnode* set_aside = nullptr;
    if (uppervp && lowervp && uppervp->type != lowervp->type)
        set_aside = std::exchange(lowervp, nullptr);
    const auto succeeded = [set_aside] {
        if (set_aside)
            vrele(set_aside);
        return 0;
    };

    // A mount going away makes the vnode cache refuse for good; only a busy mount is worth a retry.
    const auto may_retry = [mp] {
        if (vfs_busy(mp) != 0)
            return false;
        vfs_unbusy(mp);
        return true;
    };

    for (;;) {
        if (docache) {
            if (union_node* un = find_cached(mp, uppervp, lowervp)) {
                vnode* vp;
                const int error = vcache_get(mp, &un, sizeof un, &vp);
                union_rele(un);
                if (error == ENOENT && may_retry())
                    continue;
                TRY(error);
                complete_found(vp, dvp, undvp ? undvp : dvp, cnp, uppervp, lowervp, dotdot);
                *vpp = vp;
                return succeeded();
            }
        }

        auto* un = kmem_new<union_node>();
        mutex_init(&un->lock, MUTEX_DEFAULT, IPL_NONE);
        un->refs = 1;
        un->um = mp;
        un->uppervp = uppervp;
        un->lowervp = lowervp;
        if (undvp) {
            vref(undvp);
            un->pvp = undvp;
        }
        un->uppersz = un->lowersz = VNOVAL;
        if (dvp && cnp && lowervp)
            set_path(un, dvp, cnp);

        bool raced = false;
        if (docache) {
            mutex_guard held(uhash_lock);
            raced = is_cached_exactly(mp, uppervp, lowervp);
            if (!raced)
                link_cached(un);
        }
        if (raced) {
            discard_new_node(un);
            continue;
        }

        vnode* vp;
        const int error = vcache_get(mp, &un, sizeof un, &vp);
        if (error) {
            {
                mutex_guard held(uhash_lock);
                unlink_cached(un);
            }
            discard_new_node(un);
            if (error == ENOENT && may_retry())
                continue;
            return error;
        }
        // The vnode cache's reference keeps the node; the allocation's own goes.
        {
            mutex_guard held(uhash_lock);
            un->refs--;
        }
        *vpp = vp;
        return succeeded();
    }
}

int union_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    KASSERT(key_length == sizeof(union_node*));
    union_node* un;
    memcpy(&un, key, sizeof un);
    vnode* svp = un->uppervp ? un->uppervp : un->lowervp;

    vp->tag = VT_UNION;
    vp->op = union_vnodeop_p;
    vp->data = un;
    un->vp = vp;
    vp->type = svp->type;
    if (vnode_is_special(svp))
        spec_node_init(vp, vnode_rdev(svp));
    share_locks(vp, svp);

    const union_mount_info* um = mount_to_union(mp);
    if (un->uppervp == um->uppervp && (!un->lowervp || un->lowervp == um->lowervp)) {
        vp->vflag |= VF_ROOT;
        if (!un->lowervp && um->lowervp) {
            vref(um->lowervp);
            un->lowervp = um->lowervp;
        }
    }

    int64_t sizes[2] = {VNOVAL, VNOVAL};
    vnode* layers[2] = {un->uppervp, un->lowervp};
    for (int i = 0; i < 2; i++) {
        if (!layers[i] || vn_lock(layers[i], VL_SHARED) != 0)
            continue;
        vattr va;
        if (VOP_GETATTR(layers[i], &va, FSCRED) == 0)
            sizes[i] = int64_t(va.size);
        VOP_UNLOCK(layers[i]);
    }
    mutex_enter(&un->lock);
    union_newsize(vp, sizes[0], sizes[1]);

    {
        mutex_guard held(uhash_lock);
        un->refs++;
    }
    *new_key = &vp->data;
    return 0;
}

void union_newupper(union_node* un, vnode* uppervp)
{
    vnode* vp = un->vp;
    if (un->uppervp == uppervp)
        return;
    KASSERT(!un->uppervp);

    vop_lock_args lock{&vop_lock_desc, uppervp, VL_EXCLUSIVE};
    (void)vop_call(uppervp->op, &lock);

    mutex_guard hashing(uhash_lock);
    const bool rehash =
        (un->flags & UN_CACHED) && union_hash(un->uppervp, un->lowervp) != union_hash(uppervp, un->lowervp);
    if (rehash)
        unlink_cached(un);
    {
        mutex_guard held(un->lock);
        un->uppervp = uppervp;
        un->uppersz = VNOVAL;
        // From here on the union vnode is locked through the upper vnode, which the caller thus holds.
        unlock_own(vp);
        share_locks(vp, uppervp);
    }
    if (rehash)
        link_cached(un);
}

void union_newsize(vnode* vp, int64_t uppersz, int64_t lowersz)
{
    union_node* un = vnode_to_union(vp);
    if (vp->type != VREG) {
        mutex_exit(&un->lock);
        uvm_vnp_setsize(vp, 0);
        return;
    }
    int64_t chosen = VNOVAL;
    if (uppersz != VNOVAL && uppersz != un->uppersz) {
        un->uppersz = uppersz;
        chosen = uppersz;
    }
    if (lowersz != VNOVAL && lowersz != un->lowersz) {
        un->lowersz = lowersz;
        if (chosen == VNOVAL)
            chosen = lowersz;
    }
    mutex_exit(&un->lock);
    if (chosen != VNOVAL)
        uvm_vnp_setsize(vp, chosen);
}

void union_freevp(vnode* vp)
{
    union_node* un = vnode_to_union(vp);
    un->uppersz = un->lowersz = VNOVAL;
    un->vp = nullptr;
    genfs_let_go_of_locks(genfs_take_lock_owners(vp, &un->lock_owners));
    union_rele(un);
}

int union_do_lookup(vnode* dvp, lookup_component* cnp, kauth_cred* cred, const char* path)
{
    *cnp = {.nameiop = NAMEI_CREATE,
            .flags = NF_LASTCOMP | NF_LOCKDIR,
            .cred = cred,
            .name = path,
            .namelen = strlen(path)};
    vnode* vp = nullptr;
    const int error = VOP_LOOKUP(dvp, &vp, cnp);
    if (error == 0) {
        VOP_ABORTOP(dvp, cnp);
        vrele(vp);
        return EEXIST;
    }
    return error == EJUSTRETURN ? 0 : error;
}

int union_vn_close(vnode* vp, int fmode, kauth_cred* cred, lwp*)
{
    if (fmode & FWRITE)
        union_count_writers(vp, -1);
    return VOP_CLOSE(vp, fmode, cred);
}

// Takes the upper directory that a copy-up works in, for a caller that holds the union vnode `vp`. A
// directory is locked before what was found in it: when the directory is not free at once, the vnode is let
// go while it is waited for and taken again after it. A copy-up changes which lock is the vnode's, which
// other holders of a shared lock would not see, so a shared hold is traded for an exclusive one the same way.
// A revoke of the vnode meanwhile gives ENOENT, with the directory let go and the dead vnode locked.
static int lock_upper_dir(vnode* vp, union_node* un, vnode* dvp)
{
    if (VOP_ISLOCKED(vp) == VL_EXCLUSIVE && vn_lock(dvp, VL_EXCLUSIVE | VL_NOWAIT) == 0)
        return 0;
    VOP_UNLOCK(vp);
    vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    if (vp->data == un)
        return 0;
    VOP_UNLOCK(dvp);
    return ENOENT;
}

// The new upper file is filled before it is attached: a copy that fails (a full upper layer) takes it away
// again, and the node goes on showing the lower file whole. The upper directory `dvp` stays locked
// throughout, so that no lookup meets the file unfinished.
static int copy_regular_file(union_node* un, vnode* dvp, bool docopy, kauth_cred* cred, lwp* l)
{
    vnode* lvp = un->lowervp;
    vnode* uvp;
    TRY(union_vn_create(&uvp, un, dvp, l));

    int error = docopy ? copy_lower_data(lvp, uvp, cred) : 0;
    vn_lock(uvp, VL_EXCLUSIVE | VL_RETRY);
    const int closed = union_vn_close(uvp, FWRITE, cred, l);
    VOP_UNLOCK(uvp);
    if (!error)
        error = closed;
    if (error) {
        remove_new_upper(un, dvp, uvp, cred);
        vrele(uvp);
        return error;
    }

    union_newupper(un, uvp);

    vn_lock(lvp, VL_EXCLUSIVE | VL_RETRY);
    for (; un->openl > 0; un->openl--) {
        (void)VOP_CLOSE(lvp, FREAD, cred);
        (void)VOP_OPEN(uvp, FREAD, cred);
    }
    VOP_UNLOCK(lvp);
    return 0;
}

// Takes the upper directory that a copy-up goes to, as lock_upper_dir() does. The node's name may move to
// another directory while the vnode is let go (see complete_found()): the directory is then taken again.
static int lock_node_dir(vnode* vp, union_node* un, vnode_ref& dir_held)
{
    for (;;) {
        if (!un->dirvp || !un->path)
            return EROFS;
        vref(un->dirvp);
        dir_held.reset(un->dirvp);
        TRY(lock_upper_dir(vp, un, dir_held));
        if (un->dirvp == dir_held.get())
            return 0;
        VOP_UNLOCK(dir_held);
    }
}

int union_copyup(union_node* un, bool docopy, kauth_cred* cred, lwp* l)
{
    if (!un->dirvp || !un->path)
        return EROFS;
    vnode* vp = un->vp;
    const bool shared = VOP_ISLOCKED(vp) != VL_EXCLUSIVE;
    // A revoke while the vnode is let go takes the node and its hold on the directory.
    vnode_ref dir_held;
    const int error = lock_node_dir(vp, un, dir_held);
    vnode* dvp = dir_held;
    scope_exit restore([=] {
        if (!error)
            VOP_UNLOCK(dvp);
        if (shared)
            (void)vn_lock(vp, VL_DOWNGRADE | VL_RETRY);
    });
    TRY(error);
    if (un->uppervp)
        return 0; // copied up by another while the vnode was let go
    if (un->lowervp->type != VREG)
        return copyup_node(un, dvp, cred);
    return copy_regular_file(un, dvp, docopy, cred, l);
}

int union_mkshadow(union_mount_info* um, vnode* dvp, lookup_component* cnp, vnode** vpp)
{
    if (cnp->namelen + 1 > MAXPATHLEN)
        return ENAMETOOLONG;
    const size_t size = cnp->namelen + 1;
    char* path = static_cast<char*>(kmem_zalloc(size, KM_SLEEP));
    scope_exit release([=] { kmem_free(path, size); });
    memcpy(path, cnp->name, cnp->namelen);

    vnode_lock_guard dir_locked(dvp, VL_EXCLUSIVE);
    lookup_component cn;
    TRY(union_do_lookup(dvp, &cn, um->op == UNMNT_ABOVE ? cnp->cred : um->cred, path));
    vattr va;
    vattr_null(&va);
    va.type = VDIR;
    va.mode = um->dircreate_mode;
    return VOP_MKDIR(dvp, vpp, &cn, &va);
}

// The name removed, not the node's own: a lower file with several names is one node, which keeps the name it
// was first found under, in whichever directory that was.
int union_mkwhiteout(union_mount_info* um, vnode* dvp, lookup_component* cnp)
{
    const size_t size = cnp->namelen + 1;
    char* path = static_cast<char*>(kmem_zalloc(size, KM_SLEEP));
    scope_exit release([=] { kmem_free(path, size); });
    memcpy(path, cnp->name, cnp->namelen);
    lookup_component cn;
    TRY(union_do_lookup(dvp, &cn, um->op == UNMNT_ABOVE ? cnp->cred : um->cred, path));
    return VOP_WHITEOUT(dvp, &cn, NAMEI_CREATE);
}

bool union_dowhiteout(union_node* un, kauth_cred* cred)
{
    if (un->lowervp)
        return true;
    vattr va;
    return un->uppervp && VOP_GETATTR(un->uppervp, &va, cred) == 0 && (va.flags & UF_OPAQUE);
}

bool union_is_cached(union_node* un)
{
    mutex_guard held(uhash_lock);
    return un->flags & UN_CACHED;
}

void union_removed_upper(union_node* un)
{
    vnode* vp = un->vp;
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    union_diruncache(un);
    VOP_UNLOCK(vp);
    mutex_guard held(uhash_lock);
    unlink_cached(un);
}

// Whether every name of the lower twin is whited out above. The records come from another file system and
// are walked only as far as the bytes that were read.
static int lower_names_hidden(vnode* uvp, const char* buffer, size_t length, kauth_cred* cred)
{
    for (size_t at = 0; at < length;) {
        dirent entry;
        const size_t header = offsetof(dirent, d_name);
        if (length - at < header)
            return ENOTEMPTY;
        memcpy(&entry, buffer + at, header);
        if (entry.d_reclen == 0 || entry.d_reclen > length - at || entry.d_namlen > entry.d_reclen - header)
            return ENOTEMPTY;
        const char* name = buffer + at + header;
        at += entry.d_reclen;
        if (entry.d_type == DT_WHT)
            continue;
        if ((entry.d_namlen == 1 && name[0] == '.') ||
            (entry.d_namlen == 2 && name[0] == '.' && name[1] == '.'))
            continue;

        lookup_component cn = {.nameiop = NAMEI_LOOKUP,
                               .flags = NF_LASTCOMP | NF_READONLY,
                               .cred = cred,
                               .name = name,
                               .namelen = entry.d_namlen};
        vnode* found = nullptr;
        const int error = VOP_LOOKUP(uvp, &found, &cn);
        if (error == 0)
            vrele(found);
        if (!(error == ENOENT && (cn.flags & NF_WHITEOUTENTRY)))
            return ENOTEMPTY;
    }
    return 0;
}

int union_check_rmdir(union_node* un, kauth_cred* cred)
{
    vattr va;
    TRY(VOP_GETATTR(un->uppervp, &va, cred));
    if ((va.flags & UF_OPAQUE) || !un->lowervp)
        return 0;

    vnode* lvp = un->lowervp;
    vnode_lock_guard lower_locked(lvp, VL_SHARED);
    TRY(VOP_GETATTR(lvp, &va, cred));
    const size_t size = va.blocksize >= int32_t(DIRENT_MINSIZE) && va.blocksize <= int32_t(MAXBSIZE)
                            ? size_t(va.blocksize)
                            : size_t(MAXBSIZE);
    char* buffer = static_cast<char*>(kmem_alloc(size, KM_SLEEP));
    scope_exit release([=] { kmem_free(buffer, size); });

    for (off_t offset = 0;;) {
        single_uio transfer(UIO_READ, buffer, size, offset);
        int eof = 0;
        TRY(VOP_READDIR(lvp, &transfer, cred, &eof, nullptr, nullptr));
        const size_t got = size - transfer.resid;
        TRY(lower_names_hidden(un->uppervp, buffer, got, cred));
        if (eof || got == 0)
            return 0;
        offset = transfer.offset;
    }
}

vnode* union_dircache(vnode* vp, lwp*)
{
    vnode_lock_guard old_locked(vp, VL_EXCLUSIVE);
    union_node* un = vnode_to_union(vp);

    vnode* candidate = nullptr;
    if (!un->dircache) {
        const int count = count_stack(vp);
        vnode** table = kmem_new_array<vnode*>(count + 1);
        vnode** cursor = table;
        fill_stack(vp, cursor, table + count);
        *cursor = nullptr;
        un->dircache = table;
        candidate = table[0] ? table[1] : nullptr;
    } else {
        for (vnode** entry = un->dircache; *entry; entry++)
            if (*entry == un->lowervp) {
                candidate = entry[1];
                break;
            }
    }
    if (!candidate)
        return nullptr;

    vref(candidate);
    vnode* nvp;
    if (union_allocvp(&nvp, vp->mount, nullptr, nullptr, nullptr, nullptr, candidate, false) != 0) {
        vrele(candidate);
        return nullptr;
    }
    vn_lock(nvp, VL_EXCLUSIVE | VL_RETRY);
    union_node* next = vnode_to_union(nvp);
    next->dircache = std::exchange(un->dircache, nullptr);
    next->hooknode = true;
    return nvp;
}

void union_diruncache(union_node* un)
{
    vnode** table = std::exchange(un->dircache, nullptr);
    if (!table)
        return;
    size_t count = 0;
    for (; table[count]; count++)
        vrele(table[count]);
    kmem_free(table, (count + 1) * sizeof *table);
}

int union_readdirhook(vnode** vpp, file* fp, lwp* l)
{
    vnode* vp = *vpp;
    if (vp->op != union_vnodeop_p)
        return 0;

    vattr va;
    vn_lock(vp, VL_SHARED | VL_RETRY);
    int error = VOP_GETATTR(vp, &va, fp->cred);
    VOP_UNLOCK(vp);
    TRY(error);
    if (va.flags & UF_OPAQUE)
        return 0;

    vnode* lvp = union_dircache(vp, l);
    if (!lvp)
        return 0;
    if ((error = VOP_OPEN(lvp, FREAD, fp->cred)) != 0) {
        vput(lvp);
        return error;
    }
    VOP_UNLOCK(lvp);
    {
        mutex_guard held(fp->lock);
        fp->data = lvp;
        fp->offset = 0;
    }
    TRY(vn_close(vp, FREAD, fp->cred));
    *vpp = lvp;
    return 0;
}
