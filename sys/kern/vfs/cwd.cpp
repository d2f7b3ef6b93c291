/*
 * Keeps each process's current, root and emulation root directories, and turns a directory back
 * into a path. A cwd_info is counted and may be shared between processes; it holds a reference on
 * each directory it names, and the last cwdfree drops them. Paths are built from the end of a
 * buffer towards its start: getcwd_common climbs from a directory to the root, and each step puts
 * one more name in front. A step asks the name cache first, and on a miss looks up ".." and
 * searches the parent for the child's file number. The system call and the "is under" tests share
 * this climb, the tests without a buffer.
 */
#include "kern/vfs/cwd.h"

#include "abi/dirent.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/exec/emul.h"
#include "kern/proc/proc.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/atomic.h"
#include "syscalls/vfs_open.h"

// Each level takes at least a slash and one character.
static constexpr int MAX_LEVELS = MAXPATHLEN / 2; // the most that a path can have

constinit cwd_info cwdi0 = {.cmask = CMASK_DEFAULT, .refcnt = 1};

static constinit object_cache<cwd_info> cwdi_cache{};

void cwd_sys_init() { cwdi_cache.init("cwdi"); }

cwd_info* cwdinit()
{
    cwd_info* copy = cwdi_cache.get();
    cwd_info* own = curproc()->cwdi;

    // Held until the references are taken, so that no directory can be replaced and released in
    // between.
    rw_guard held(own->lock, RW_READER);
    *copy = {.cdir = own->cdir, .rdir = own->rdir, .edir = own->edir, .cmask = own->cmask, .refcnt = 1};
    for (vnode* dir : {copy->cdir, copy->rdir, copy->edir})
        if (dir)
            vref(dir);
    return copy;
}

void cwdshare(proc* child)
{
    child->cwdi = curproc()->cwdi;
    atomic_inc(&child->cwdi->refcnt);
}

void cwdunshare(proc* p)
{
    // With a single user there is nobody to part from. Otherwise the copy is made first, and then
    // one reference to the shared structure is given up.
    if (p->cwdi->refcnt > 1) {
        cwd_info* copy = cwdinit();
        cwdfree(std::exchange(p->cwdi, copy));
    }
}

void cwdfree(cwd_info* cwdi)
{
    if (atomic_dec_nv(&cwdi->refcnt) > 0)
        return;
    for (vnode* dir : {cwdi->cdir, cwdi->rdir, cwdi->edir})
        if (dir)
            vrele(dir);
    cwdi_cache.put(cwdi);
}

void cwdexec(proc* p)
{
    // Clearing edir in a shared structure would change it for the other processes too.
    cwdunshare(p);
    vnode_ref old_root(std::exchange(p->cwdi->edir, nullptr));
}

namespace {

// A path that grows towards the start of its buffer. Without a buffer nobody wants it.
struct reverse_path {
    char* buffer;
    char* cursor;

    // Leaves room for the slash that goes before the name.
    int prepend(const char* name, size_t length)
    {
        // Needs one byte more than the name: with 4 bytes free a name of 3 fits and its slash
        // takes the last, while a name of 4 gives ERANGE.
        if (size_t(cursor - buffer) <= length)
            return ERANGE;
        cursor -= length;
        memcpy(cursor, name, length);
        return 0;
    }

    void prepend_slash()
    {
        if (buffer)
            *--cursor = '/';
    }
};

} // namespace

// ENOENT: the child is not among these entries.
static int find_name_in(const kmem_buffer& entries, size_t length, ino_t child, reverse_path& path)
{
    for (size_t offset = 0; offset < length;) {
        const auto* entry = reinterpret_cast<const dirent*>(&entries[offset]);
        const size_t left = length - offset;
        // The length is checked before the name is used. A record shorter than its name needs is
        // refused, which also stops a zero length from looping for ever.
        if (left < DIRENT_MINSIZE || entry->d_reclen < dirent_reclen(entry->d_namlen) ||
            entry->d_reclen > left)
            return EINVAL;
        // A whiteout marks a name as absent, so its file number doesn't count.
        if (entry->d_fileno == child && entry->d_type != DT_WHT)
            return path.prepend(entry->d_name, entry->d_namlen);
        offset += entry->d_reclen;
    }
    return ENOENT;
}

static int scan_for_name(vnode* parent, const vattr& child, reverse_path& path, kauth_cred* cred)
{
    TRY(vn_lock(parent, VL_SHARED));
    scope_exit unlock([=] { VOP_UNLOCK(parent); });

    // The block size is the file system's word, which a server in user space gives: a buffer is bounded.
    const kmem_buffer entries(min(max(child.blocksize, DEV_BSIZE), MAXBSIZE));
    int restarts_left = 3; // a remote directory may invalidate our offset
    off_t offset = 0;
    for (int at_end = false; !at_end;) {
        single_uio transfer(UIO_READ, entries.data(), entries.size(), offset);
        int error = VOP_READDIR(parent, &transfer, cred, &at_end, nullptr, nullptr);
        // The scan begins again from the start, three times at most. Nothing has been prepended
        // yet, as a match ends the scan.
        if (error == EINVAL && restarts_left-- > 0) {
            offset = 0;
            at_end = false;
            continue;
        }
        TRY(error);

        error = find_name_in(entries, entries.size() - transfer.resid, child.fileid, path);
        // Anything but ENOENT settles the search. If the offset didn't move, the next read would
        // return the same entries, so the search ends there as well.
        if (error != ENOENT || std::exchange(offset, transfer.offset) == transfer.offset)
            return error;
    }
    return ENOENT;
}

// Finds a directory's parent and name the slow way. Takes it locked, and unlocks it.
static int getcwd_scandir(vnode* dir, vnode_ref& parent, reverse_path& path, kauth_cred* cred)
{
    vattr attributes;
    {
        // The child is unlocked before scan_for_name locks the parent, so the two locks are never
        // held together here.
        scope_exit unlock([=] { VOP_UNLOCK(dir); });
        if (dir->type != VDIR)
            return ENOTDIR;
        // The file number and block size serve only to find the name, which nobody wants without a
        // buffer.
        if (path.buffer)
            TRY(VOP_GETATTR(dir, &attributes, cred));

        lookup_component dotdot = {NAMEI_LOOKUP, NF_LASTCOMP | NF_DOTDOT | NF_READONLY, cred, "..", 2};
        vnode* found;
        TRY(VOP_LOOKUP(dir, &found, &dotdot));
        parent.reset(found);
    }
    return path.buffer ? scan_for_name(parent, attributes, path, cred) : 0;
}

static int check_access(vnode* dir, accmode_t rights, kauth_cred* cred)
{
    if (rights == 0)
        return 0;
    vnode_lock_guard locked(dir, VL_SHARED);
    return VOP_ACCESS(dir, rights, cred);
}

// `rights` is what the caller needs on `dir`; 0 for no check.
static int find_parent(vnode* dir, vnode_ref& parent, reverse_path& path, accmode_t rights, kauth_cred* cred)
{
    // If the cache knows the directory's identity, it checks the rights itself and VOP_ACCESS is
    // saved. On a miss that check falls to us below, before the slow way.
    const bool cache_checks = rights != 0 && cache_have_id(dir);
    if (!cache_checks)
        TRY(check_access(dir, rights, cred));

    const int error = cache_revlookup(dir, parent.out(), &path.cursor, path.buffer, cache_checks, rights);
    if (error != CACHE_MISS)
        return error;
    if (cache_checks)
        TRY(check_access(dir, rights, cred));
    vn_lock(dir, VL_EXCLUSIVE | VL_RETRY);
    return getcwd_scandir(dir, parent, path, cred);
}

// A mount's root goes by the name of the directory it covers.
static int leave_mounts(vnode_ref& dir, const vnode* root, accmode_t rights, kauth_cred* cred)
{
    // The mounted root is checked here, because the climb goes on from the covered directory and
    // find_parent never sees this one.
    if (dir->vflag & VF_ROOT)
        TRY(check_access(dir, rights, cred));
    // Loops because a covered directory can itself be the root of another mount. The covered
    // directory is also the one whose file number stands in the parent's entries.
    while (dir != root && (dir->vflag & VF_ROOT)) {
        vnode* covered = dir->mount->vnodecovered;
        if (!covered)
            return ENOENT;
        vref(covered);
        dir.reset(covered);
    }
    return 0;
}

int getcwd_common(vnode* start, vnode* root, char** cursor, char* buffer, int limit, int flags, lwp* l)
{
    if (!root)
        root = l->process->cwdi->rdir ? l->process->cwdi->rdir : rootvnode;
    vref(root);
    vref(start);
    vnode_ref root_reference(root), dir(start);

    reverse_path path = {buffer, buffer ? *cursor : nullptr};
    accmode_t rights = flags & GETCWD_ACCESSCHECK ? AM_EXEC : 0;
    while (dir != root) {
        // Bounds the climb, so that one which never meets `root` still ends.
        if (limit-- <= 0)
            return ENOENT;
        TRY(leave_mounts(dir, root, rights, l->cred));
        if (dir == root)
            break;

        vnode_ref parent;
        TRY(find_parent(dir, parent, path, rights, l->cred));
        path.prepend_slash();
        dir.reset(parent.release());
        if (rights != 0)
            rights |= AM_READ; // from here on we learn names from the directories
    }

    if (buffer) {
        // No name was added, so `start` is the root itself and its path is "/".
        if (*path.cursor == '\0')
            path.prepend_slash();
        *cursor = path.cursor;
    }
    return 0;
}

// Ends an empty path at the end of a buffer.
static char* empty_path_in(char* buffer, size_t size)
{
    buffer[size - 1] = '\0';
    return &buffer[size - 1];
}

int chroot_path(lwp* l, char* buffer, char** path)
{
    cwd_info* cwdi = l->process->cwdi;
    *path = empty_path_in(buffer, MAXPATHLEN);
    rw_guard held(cwdi->lock, RW_READER);
    return getcwd_common(cwdi->rdir, rootvnode, path, buffer, MAX_LEVELS, 0, l);
}

bool vn_isunder(vnode* dir, vnode* root, lwp* l)
{
    return getcwd_common(dir, root, nullptr, nullptr, MAX_LEVELS, 0, l) == 0;
}

bool proc_isunder(proc* p, lwp* l)
{
    vnode* inner = p->cwdi->rdir;
    vnode* outer = l->process->cwdi->rdir;
    // Without a root of its own, `l` sees the whole tree, and every process is under it. A process
    // with no root is never under a narrower one.
    return !outer || (inner && vn_isunder(inner, outer, l));
}

int sys___getcwd(lwp* l, const sys___getcwd_args& args, syscall_result& result)
{
    constexpr size_t longest = 4 * MAXPATHLEN;
    // The shortest answer, "/" and its end, takes two bytes.
    if (args.length < sizeof("/"))
        return ERANGE;

    // The caller picks the length, so the kernel's allocation is capped.
    const kmem_buffer buffer(min(args.length, longest));
    char* path = empty_path_in(buffer.data(), buffer.size());
    {
        cwd_info* cwdi = l->process->cwdi;
        rw_guard held(cwdi->lock, RW_READER);
        // One level more than can fit, so that a deep path is too long rather than lost.
        TRY(getcwd_common(cwdi->cdir, nullptr, &path, buffer.data(), buffer.size() / 2 + 1,
                          GETCWD_ACCESSCHECK, l));
    }
    const size_t length = buffer.end() - path;
    // Counts the terminating null: "/usr" gives 5.
    result = length;
    return copyout(path, args.buffer, length);
}

int vnode_to_path(char* buffer, size_t length, vnode* vp, lwp* l, proc* p)
{
    if (length == 0)
        return ERANGE;
    char* path = empty_path_in(buffer, length);

    vnode_ref dir;
    const int error = cache_revlookup(vp, dir.out(), &path, buffer, false, 0);
    // A miss isn't followed by a scan, as getcwd_scandir works only for directories and `vp` may
    // be something else.
    TRY(error == CACHE_MISS ? ENOENT : error);
    *--path = '/';
    TRY(getcwd_common(dir, nullptr, &path, buffer, length / 2, GETCWD_ACCESSCHECK, l));

    // Programs of one emulation know its root as "/".
    const char* prefix = p->emul == l->process->emul ? p->emul->root : nullptr;
    // The slash after the prefix must match too: with the root "/emul/abc", "/emul/abc/bin"
    // becomes "/bin", but "/emul/abcd" stays as it is.
    if (const size_t size = prefix ? strlen(prefix) : 0;
        size && strncmp(path, prefix, size) == 0 && path[size] == '/')
        path += size;
    // The path lies at the far end of the same buffer, so the two ranges may overlap.
    memmove(buffer, path, strlen(path) + 1);
    return 0;
}
