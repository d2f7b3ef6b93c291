// The walk down a path. It goes through the name cache without vnode locks or references as far as it can,
// and asks the file system for one component whenever it cannot.

#include "kern/vfs/namei.h"

#include "kern/exec/emul.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sync/rwlock_reader.h"
#include "kern/trace/ktrace.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namecache_linked.h"
#include "kern/vfs/vnode_ref.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"

vnode* rootvnode;

static constexpr int NEEDS_LOCKS = EPASSON; // the name cache cannot answer for the current component

namei_data::namei_data(uint32_t nameiop, uint32_t flags, struct pathbuf* path, vnode* start)
    : namei_data(nameiop, flags, path, curlwp->cred, start)
{}

static bool bypasses_emulation_root(const char* path) { return strncmp(path, "/../", strlen("/../")) == 0; }
static bool is_covered(const vnode* vp) { return vp->type == VDIR && vp->mountedhere; }
static bool is_dotdot(const char* name, size_t length)
{
    return length == 2 && name[0] == '.' && name[1] == '.';
}
static bool is_union_root(const vnode* vp) { return (vp->vflag & VF_ROOT) && (vp->mount->flag & MNT_UNION); }

static vnode* referenced(vnode* vp)
{
    vref(vp);
    return vp;
}

// The root of what is mounted on `covered`; null if that has been unmounted meanwhile.
static int mounted_root(vnode* covered, vnode** root)
{
    if (cache_lookup_mount(covered, root))
        return 0;

    mount* mp = covered->mountedhere;
    if (!mp)
        return 0;
    fstrans_guard transaction(mp);
    if (mp != covered->mountedhere)
        return 0;
    TRY(VFS_ROOT(mp, VL_NONE, root));
    cache_enter_mount(covered, *root);
    return 0;
}

namespace {

enum class lookup_client { process, nfs_server, nfs_server_without_links };

// One attempt at a path. It owns a reference on `dir`, on `found` and on the two roots.
class lookup_state : noncopyable {
public:
    lookup_state(namei_data* nd, lookup_client client) : nd(nd), cnp(&nd->component), client(client)
    {
        nd->pnbuf = nd->pathbuf->path;
        nd->pathlen = nd->pathbuf->length ? nd->pathbuf->length : strlen(nd->pnbuf) + 1;
        nd->loopcnt = 0;
        nd->vp = nd->dvp = nullptr;
        cnp->name = nd->pnbuf;
        cnp->hashed_name = nullptr; // the path may have been put back as it was first given
    }

    ~lookup_state()
    {
        cnp->cache_miss.dir = nullptr; // its directory may go once the walk lets it go
        set_dir(nullptr);
        drop_found();
        if (root)
            vrele_inline(root);
        if (emulation_root)
            vrele(emulation_root);
    }

    [[gnu::always_inline]] inline int start();
    // In line in namei()'s usual case, which then needs one frame for both; apart for the others.
    [[gnu::always_inline]] inline int walk();
    [[gnu::noinline]] int walk_apart() { return walk(); }
    int look_up_one_name(vnode* directory);

    bool uses_emulation_root() const { return emulation_root; }
    bool may_retry = false; // the failure is one that another root might not have

private:
    bool has(uint32_t flags) const { return cnp->flags & flags; }
    bool is_last() const { return has(NF_LASTCOMP); }
    bool modifies() const { return cnp->nameiop != NAMEI_LOOKUP; }
    bool keeps_dir_locked() const { return is_last() && has(NF_LOCKDIR); }
    bool must_cross(const vnode* vp) const { return is_covered(vp) && !has(NF_NOMOUNTCROSS); }

    [[gnu::always_inline]] inline vnode* refer_roots_and_start(const cwd_info* cwdi, const char* path,
                                                               uint32_t flags, vnode* real_root);
    [[gnu::always_inline]] inline vnode* choose_roots_and_start(const char* path, uint32_t flags,
                                                                vnode* real_root);
    [[gnu::noinline]] vnode* choose_roots_and_start_waiting(cwd_info* cwdi, const char* path, uint32_t flags,
                                                            vnode* real_root);
    void trace_path() const;
    void skip_slashes();
    // Inlined, as they run for every name of a path.
    [[gnu::always_inline]] inline int measure_name(vnode* directory, const char* name, size_t* length,
                                                   uint32_t* hash, char* stop);
    [[gnu::always_inline]] inline int describe_component(size_t length, uint32_t hash, const char* consumed);
    [[gnu::always_inline]] inline void describe_measured(size_t length, uint32_t hash, const char* consumed,
                                                         const char* next, bool last);
    [[gnu::always_inline]] inline int lookup_parsepath(vnode* directory);
    [[gnu::always_inline]] inline int walk_cache(vnode** directory, vnode** result, rwlock** held);
    [[gnu::always_inline]] inline int lookup_fastforward();
    bool climb_for_dotdot();
    int lookup_once();
    int lookup_crossmount();
    int read_link(char* text, size_t* length);
    int follow_link();
    [[gnu::always_inline]] inline int finish();
    [[gnu::always_inline]] inline void lock_result(uint32_t flags);
    [[gnu::noinline]] void lock_result_below_dir(int type);

    int retryable(int error)
    {
        may_retry = true;
        return error;
    }

    void lock_dir(int type)
    {
        vn_lock(dir, type | VL_RETRY);
        dir_lock = type;
    }

    void unlock_dir()
    {
        if (std::exchange(dir_lock, VL_NONE) != VL_NONE)
            VOP_UNLOCK(dir);
    }

    // Takes over a reference. The release of the old one may be put in line where every look-up needs it.
    template <void (*Release)(vnode*) = vrele>
    void set_dir(vnode* vp)
    {
        if (std::exchange(dir_lock, VL_NONE) != VL_NONE)
            vput(dir);
        else if (dir)
            Release(dir);
        dir = vp;
    }

    void drop_found()
    {
        if (found)
            vrele(std::exchange(found, nullptr));
    }

    namei_data* const nd;
    lookup_component* const cnp;
    const lookup_client client;
    vnode* root = nullptr;
    vnode* emulation_root = nullptr;
    vnode* dir = nullptr; // null once a mount has been crossed into `found`
    int dir_lock = VL_NONE;
    vnode* found = nullptr;
    // Of the current component, set when it is described, which comes before any use: behind it, and its
    // hash as the name cache makes it.
    size_t slashes;
    uint32_t name_hash;
};

// The roots and the start, referenced under the cwd lock by a caller that holds it with interrupts off. The
// lookup record is read through locals: without strict aliasing each store to the state would have it read
// again; so is rootvnode, which the caller has read.
inline vnode* lookup_state::refer_roots_and_start(const cwd_info* cwdi, const char* path, uint32_t flags,
                                                  vnode* real_root)
{
    vnode* const chosen_root = cwdi->rdir && !(flags & NF_IGNORECHROOT) ? cwdi->rdir : real_root;
    vnode* start_dir = chosen_root;
    if (path[0] != '/') {
        start_dir = nd->atdir ? nd->atdir : cwdi->cdir;
    } else if (flags & NF_EMULROOT) {
        vnode* wanted = flags & NF_EROOTSET ? nd->erootdir : cwdi->edir;
        if (wanted && ((flags & NF_EROOTSET) || !bypasses_emulation_root(path)))
            start_dir = emulation_root = wanted;
    }
    root = chosen_root;

    vref_blocked(chosen_root);
    if (emulation_root)
        vref_blocked(emulation_root);
    vref_blocked(start_dir);
    return start_dir;
}

// The roots, referenced, and the start, which it returns referenced. The cwd lock is taken, the references
// under it and the lock let go in one section, unless a writer has it.
inline vnode* lookup_state::choose_roots_and_start(const char* path, uint32_t flags, vnode* real_root)
{
    cwd_info* const cwdi = curproc()->cwdi;
    vnode* start_dir = nullptr;
    bool entered, released = false;
    {
        interrupts_off blocked;
        entered = rw_enter_reader_blocked(&cwdi->lock);
        if (likely(entered)) {
            start_dir = refer_roots_and_start(cwdi, path, flags, real_root);
            released = rw_exit_reader_blocked(&cwdi->lock);
        }
    }
    if (unlikely(!entered))
        return choose_roots_and_start_waiting(cwdi, path, flags, real_root);
    if (unlikely(!released))
        rw_exit(&cwdi->lock);
    return start_dir;
}

// The same where the lock must be waited for.
vnode* lookup_state::choose_roots_and_start_waiting(cwd_info* cwdi, const char* path, uint32_t flags,
                                                    vnode* real_root)
{
    rw_enter_reader(&cwdi->lock);
    vnode* start_dir;
    bool released;
    {
        interrupts_off blocked;
        start_dir = refer_roots_and_start(cwdi, path, flags, real_root);
        released = rw_exit_reader_blocked(&cwdi->lock);
    }
    if (!released)
        rw_exit(&cwdi->lock);
    return start_dir;
}

void lookup_state::trace_path() const
{
    const char* prefix = !emulation_root ? nullptr : has(NF_EROOTSET) ? nd->next : curproc()->emul->root;
    if (prefix)
        ktr_namei2(prefix, strlen(prefix), nd->pnbuf, nd->pathlen - 1);
    else
        ktr_namei(nd->pnbuf, nd->pathlen - 1);
}

inline int lookup_state::start()
{
    namei_data* const lookup = nd;
    const char* const path = lookup->pnbuf;
    vnode* const real_root = rootvnode;
    if (path[0] == '\0' || !real_root)
        return ENOENT;

    vnode* start_dir;
    if (client == lookup_client::process) {
        start_dir = choose_roots_and_start(path, cnp->flags, real_root);
        if (unlikely(ktrace_on))
            trace_path();
    } else {
        if (!lookup->atdir)
            return ENOENT;
        root = referenced(real_root);
        start_dir = referenced(lookup->atdir);
    }
    dir = start_dir;
    lookup->rootdir = root;
    lookup->erootdir = emulation_root;
    return start_dir->type == VDIR ? 0 : ENOTDIR;
}

void lookup_state::skip_slashes()
{
    const char* const name = cnp->name;
    const char* after = name;
    while (*after == '/')
        after++;
    if (after != name) {
        cnp->name = after;
        nd->pathlen -= after - name;
    }
}

// The name's length and hash, and in *stop the byte behind it. The usual rule, that a name ends at a slash,
// is taken here, where the name is hashed as it is measured.
inline int lookup_state::measure_name(vnode* directory, const char* name, size_t* length, uint32_t* hash,
                                      char* stop)
{
    if (likely(directory->op->parsepath.call == genfs_parsepath)) {
        *hash = vfs_hash_component(name, length, stop);
    } else {
        size_t measured; // apart, so that the caller's length need not live in memory
        TRY(VOP_PARSEPATH(directory, name, &measured));
        *length = measured;
        *hash = vfs_hash_bytes(name, measured);
        *stop = name[measured];
    }
    return 0;
}

// Makes the name at cnp->name, measured, the current component: its flags, what remains behind it and the
// slashes that follow it. `consumed` is where the remaining length was last counted from.
inline int lookup_state::describe_component(size_t length, uint32_t hash, const char* consumed)
{
    if (unlikely(length > NAME_MAX)) {
        cnp->namelen = length;
        name_hash = hash;
        return ENAMETOOLONG;
    }
    const char* next = cnp->name + length;
    while (*next == '/')
        next++;
    describe_measured(length, hash, consumed, next, *next == '\0');
    return 0;
}

// The same for a name no longer than NAME_MAX whose caller has found `next`, the start of what follows its
// slashes, and whether the path ends there.
inline void lookup_state::describe_measured(size_t length, uint32_t hash, const char* consumed,
                                            const char* next, bool last)
{
    // Without strict aliasing every store would have the compiler read the members again: work on locals.
    lookup_component* const component = cnp;
    const char* const name = component->name;
    component->namelen = length;
    name_hash = hash;

    const char* const end = name + length;
    slashes = next - end;
    nd->next = next;
    nd->pathlen -= next - consumed;

    uint32_t flags = component->flags & ~(NF_MUSTBEDIR | NF_LASTCOMP | NF_CACHEIT | NF_DOTDOT);
    if (next != end)
        flags |= NF_MUSTBEDIR;
    if (last)
        flags |= NF_LASTCOMP;
    if (!last || !((flags & NF_DONTCACHE) || component->nameiop == NAMEI_DELETE))
        flags |= NF_CACHEIT;
    if (is_dotdot(name, length))
        flags |= NF_DOTDOT;
    component->flags = flags;
}

inline int lookup_state::lookup_parsepath(vnode* directory)
{
    size_t length;
    uint32_t hash;
    char stop;
    TRY(measure_name(directory, cnp->name, &length, &hash, &stop));
    return describe_component(length, hash, cnp->name);
}

// Goes on through cached directories. What it leaves in *directory and *result is kept only by the lock
// *held. Only the component where it stops is described in full: the names it passes need no more than
// their length and hash, and whether a name follows.
inline int lookup_state::walk_cache(vnode** directory, vnode** result, rwlock** held)
{
    const char* const consumed = cnp->name;
    // The directory, the lock and the vnode found stay in registers until the walk stops: the crossing of a
    // mount, which is not in line, gets copies of them.
    vnode* dvp = *directory;
    rwlock* lock = *held;
    const auto stop = [&](int answer) {
        *directory = dvp;
        *held = lock;
        return answer;
    };
    for (;;) {
        const char* const name = cnp->name;
        size_t length;
        uint32_t hash;
        char behind; // the byte behind the name, which need not be read again
        if (const int error = measure_name(dvp, name, &length, &hash, &behind))
            return stop(error);
        if (unlikely(length > NAME_MAX))
            return stop(describe_component(length, hash, consumed));
        const char* next = name + length;
        while (behind == '/')
            behind = *++next;
        bool last = behind == '\0';

        // The name is no longer than NAME_MAX, as describe_measured() needs it. The last name of a path that
        // is to be changed or whose directory is wanted locked needs the file system; so does "..", where it
        // leads depending on mounts and on the process's root, of which the cache knows nothing.
        vnode* vp;
        if ((last && (has(NF_LOCKDIR) || modifies())) ||
            (is_dotdot(name, length) && (root != rootvnode || (dvp->vflag & VF_ROOT))) ||
            !cache_lookup_linked(dvp, name, length, hash, &vp, &lock, cnp->cred, &cnp->cache_miss)) {
            describe_measured(length, hash, consumed, next, behind == '\0');
            return stop(NEEDS_LOCKS);
        }
        if (!vp) {
            describe_measured(length, hash, consumed, next, behind == '\0');
            return stop(is_union_root(dvp) ? NEEDS_LOCKS : ENOENT);
        }

        if (vp->type == VDIR && unlikely(vp->mountedhere)) {
            vnode* crossed = vp;
            rwlock* crossing_lock = lock;
            while (!has(NF_NOMOUNTCROSS) && is_covered(crossed) &&
                   cache_cross_mount(&crossed, &crossing_lock))
                dvp = nullptr;
            vp = crossed;
            lock = crossing_lock;
            if (is_covered(vp))
                last = true; // the walk crosses in the locked way what the cache could not
        }
        if (last || vp->type != VDIR) {
            describe_measured(length, hash, consumed, next, behind == '\0');
            *result = vp;
            return stop(0);
        }
        dvp = vp;
        cnp->name = next;
    }
}

inline int lookup_state::lookup_fastforward()
{
    const char* const first_name = cnp->name;
    const size_t first_pathlen = nd->pathlen;

    vnode *directory = dir, *result = nullptr;
    rwlock* held = nullptr;
    const int answer = walk_cache(&directory, &result, &held);
    if (!held)
        return answer;

    // Only the file system and a symbolic link have a use for the directory that the walk reached.
    const bool needs_dir = answer == NEEDS_LOCKS || (result && result->type == VLNK);
    vnode* const new_dir = needs_dir && directory != dir ? directory : nullptr;
    bool secured, released;
    {
        // The references are taken under the tree lock, and the lock let go, in one section.
        interrupts_off blocked;
        if (result && vcache_tryvget_blocked(result))
            found = result;
        secured = found == result && (!new_dir || vcache_tryvget_blocked(new_dir));
        released = rw_exit_reader_blocked(held);
    }
    if (unlikely(!released))
        rw_exit(held);

    if (likely(secured)) {
        if (new_dir)
            set_dir(new_dir);
        return answer;
    }
    drop_found();
    cnp->name = first_name;
    nd->pathlen = first_pathlen;
    cnp->cache_miss.dir = nullptr; // the walk may have noted it in a directory that it could not keep
    TRY(lookup_parsepath(dir));
    return NEEDS_LOCKS;
}

// Leaves mounts upwards, to the directory whose ".." is meant. True if that is a root, which is its own
// parent.
bool lookup_state::climb_for_dotdot()
{
    while (dir != root && dir != rootvnode) {
        if (root != rootvnode && !vn_isunder(dir, root, curlwp)) {
            log(LOG_WARNING, "chrooted pid %d uid %d (%s) detected outside of its chroot\n", curproc()->pid,
                kauth_cred_geteuid(curlwp->cred), curproc()->comm);
            set_dir(referenced(root));
        } else if ((dir->vflag & VF_ROOT) && !has(NF_NOMOUNTCROSS) && dir->mount->vnodecovered) {
            set_dir(referenced(dir->mount->vnodecovered));
        } else {
            return false;
        }
    }
    return true;
}

// Asks the file system. Success without `found` is a name that is yet to be created.
int lookup_state::lookup_once()
{
    // A name that the cache has just searched for in vain in this directory has the file system search the
    // directory itself, which FFS does only under the exclusive lock: ask under that lock at once, rather
    // than under the shared one only to be asked for the upgrade. With one processor, a file system that
    // could search under the shared lock loses nothing by it.
    const auto lock_type = [this] {
        const bool cache_missed = cnp->cache_miss.dir == dir && cnp->cache_miss.name == cnp->name;
        const bool shared =
            (dir->mount->iflag & IMNT_SHRLOOKUP) && !(is_last() && modifies()) && !cache_missed;
        return shared ? VL_SHARED : VL_EXCLUSIVE;
    };
    if (has(NF_DOTDOT) && climb_for_dotdot()) {
        found = referenced(dir);
        if (keeps_dir_locked())
            lock_dir(lock_type());
        return 0;
    }

    cnp->hash = name_hash;
    cnp->hashed_name = cnp->name;
    cnp->hashed_length = cnp->namelen;
    for (lock_dir(lock_type());;) {
        vnode* vp = nullptr;
        const int error = VOP_LOOKUP(dir, &vp, cnp);
        if (error == 0) {
            found = vp;
            if (!keeps_dir_locked())
                unlock_dir();
            return 0;
        }

        if (error == ENOLCK && dir_lock == VL_SHARED) {
            if (vn_lock(dir, VL_UPGRADE | VL_NOWAIT) != 0) {
                cnp->asked_under_shared_lock = nullptr; // what it asked may change while the lock is let go
                unlock_dir();
                lock_dir(VL_EXCLUSIVE);
            }
            dir_lock = VL_EXCLUSIVE;
        } else if (error == ENOENT && is_union_root(dir)) {
            set_dir(referenced(dir->mount->vnodecovered));
            lock_dir(lock_type());
        } else if (error != EJUSTRETURN) {
            return error;
        } else if (has(NF_MUSTBEDIR) && !has(NF_MAKEDIR)) {
            return ENOENT;
        } else {
            return has(NF_READONLY) ? EROFS : 0;
        }
    }
}

int lookup_state::lookup_crossmount()
{
    const int relock = dir_lock;
    unlock_dir();

    while (is_covered(found)) {
        vnode* mount_root = nullptr;
        if (const int error = mounted_root(found, &mount_root)) {
            if (is_last() && has(NF_ROOTLESSMOUNTOK))
                break;
            return error;
        }
        if (!mount_root)
            continue;
        vrele(std::exchange(found, mount_root));
        if (found->type == VDIR)
            set_dir(nullptr);
    }
    if (dir && relock != VL_NONE)
        lock_dir(relock);
    return 0;
}

int lookup_state::read_link(char* text, size_t* length)
{
    vnode_lock_guard locked(found, VL_EXCLUSIVE);
    if (found->mount->flag & MNT_SYMPERM)
        TRY(VOP_ACCESS(found, AM_EXEC, cnp->cred));

    single_uio transfer(UIO_READ, text, MAXPATHLEN);
    TRY(VOP_READLINK(found, &transfer, cnp->cred));
    *length = strnlen(text, MAXPATHLEN - transfer.resid);
    return *length == 0 ? ENOENT : 0;
}

// Replaces the path up to and including the link by the link's text.
int lookup_state::follow_link()
{
    unlock_dir();
    nd->pathlen += slashes;
    nd->next -= slashes;

    if (client == lookup_client::nfs_server_without_links)
        return EINVAL;
    if (!dir)
        return ENOTDIR;
    if (nd->loopcnt++ >= MAXSYMLINKS)
        return ELOOP;

    path_buffer text;
    size_t length;
    TRY(read_link(text, &length));
    if (vfs_magiclinks && client == lookup_client::process)
        TRY(symlink_magic(text, &length));
    if (length + nd->pathlen >= MAXPATHLEN)
        return ENAMETOOLONG;

    pathbuf_before_rewrite(nd->pathbuf);
    nd->pathbuf->length = 0;
    memmove(nd->pnbuf + length, nd->next, nd->pathlen);
    memcpy(nd->pnbuf, text, length);
    nd->pathlen += length;
    cnp->name = nd->pnbuf;
    cnp->hashed_name = nullptr; // the names hashed so far are gone
    cnp->cache_miss.dir = nullptr;
    drop_found();

    if (nd->pnbuf[0] == '/') {
        if (nd->erootdir && bypasses_emulation_root(nd->pnbuf))
            nd->erootdir = nullptr;
        set_dir(referenced(nd->erootdir ? nd->erootdir : root));
    }
    return 0;
}

inline int lookup_state::walk()
{
    for (skip_slashes(); *cnp->name != '\0'; skip_slashes()) {
        int error = lookup_fastforward();
        if (error == NEEDS_LOCKS)
            error = lookup_once();
        if (!error && found && must_cross(found))
            error = lookup_crossmount();
        if (error)
            return retryable(error);
        if (!found)
            return finish();

        if (found->type == VLNK && has(NF_FOLLOWLAST | NF_MUSTBEDIR)) {
            TRY(follow_link());
            continue;
        }
        if (found->type != VDIR && has(NF_MUSTBEDIR))
            return retryable(ENOTDIR);
        if (is_last())
            return retryable(finish());

        set_dir(std::exchange(found, nullptr));
        cnp->name = nd->next;
    }

    // Nothing but slashes: the result has no name in any parent.
    cnp->namelen = 0;
    found = std::exchange(dir, nullptr);
    return retryable(finish());
}

// `flags` are the component's.
inline void lookup_state::lock_result(uint32_t flags)
{
    if (found == dir) {
        if (!(flags & NF_LOCKRESULT))
            unlock_dir();
        return;
    }
    if (!(flags & NF_LOCKRESULT))
        return;

    const int type = (flags & NF_SHAREDLOCK ? VL_SHARED : VL_EXCLUSIVE) | VL_RETRY;
    if ((flags & NF_DOTDOT) && dir_lock != VL_NONE)
        return lock_result_below_dir(type);
    vn_lock(found, type);
}

// A parent must be locked before its child. Apart, so that the usual lock of the result needs no stack frame.
void lookup_state::lock_result_below_dir(int type)
{
    const int relock = dir_lock;
    unlock_dir();
    vn_lock(found, type);
    lock_dir(relock);
}

// Checks the result and hands it over. In line in walk(), its only caller, which then needs no second frame.
inline int lookup_state::finish()
{
    // The record and the component's words are read once: without strict aliasing each store below would
    // have them read again.
    namei_data* const lookup = nd;
    const uint32_t flags = cnp->flags;
    const uint32_t nameiop = cnp->nameiop;
    if (found && found == lookup->erootdir) {
        set_dir(nullptr);
        vrele(std::exchange(found, referenced(root)));
    }
    if (found && nameiop != NAMEI_LOOKUP) {
        if (nameiop > NAMEI_RENAME)
            panic("Invalid nameiop\n");
        if (!(flags & NF_MOUNTPOINTOK) && (!dir || dir->mount != found->mount))
            return nameiop == NAMEI_CREATE ? EEXIST : EBUSY;
        if ((flags & NF_READONLY) && nameiop != NAMEI_CREATE)
            return EROFS;
    }

    if (!(flags & NF_LOCKDIR)) {
        if (dir == root && dir_lock == VL_NONE) {
            // The walk never left the root: its reference as the start and as the root go together.
            vrele_inline(std::exchange(root, nullptr), 2);
            dir = nullptr;
        } else {
            set_dir<vrele_inline>(nullptr);
        }
    }
    if (found)
        lock_result(flags);
    lookup->vp = std::exchange(found, nullptr);
    lookup->dvp = std::exchange(dir, nullptr);
    dir_lock = VL_NONE;
    return 0;
}

int lookup_state::look_up_one_name(vnode* directory)
{
    if (nd->pathlen - 1 > NAME_MAX)
        return ENAMETOOLONG;
    if (strchr(nd->pnbuf, '/'))
        return EINVAL;

    nd->atdir = directory;
    TRY(start());
    cnp->flags &= ~(NF_LOCKDIR | NF_SHAREDLOCK | NF_DONTCACHE);
    TRY(lookup_parsepath(dir));
    TRY(lookup_once());
    if (found && must_cross(found))
        TRY(lookup_crossmount());

    set_dir(nullptr);
    if (found)
        lock_result(cnp->flags);
    nd->vp = std::exchange(found, nullptr);
    return 0;
}

} // namespace

int namei(namei_data* nd)
{
    for (;; nd->component.flags &= ~NF_EMULROOT) {
        lookup_state state(nd, lookup_client::process);
        TRY(state.start());
        if (likely(!state.uses_emulation_root()))
            return state.walk();

        // The walk may rewrite the path, which a second attempt from the real root needs as it was.
        pathbuf_keep_original(nd->pathbuf);
        scope_exit forget([=] { pathbuf_forget_original(nd->pathbuf); });
        const int error = state.walk_apart();
        if (!error || !state.may_retry)
            return error;
        if (const char* original = pathbuf_original(nd->pathbuf); original != nd->pathbuf->path) {
            strcpy(nd->pathbuf->path, original);
            nd->pathbuf->length = 0;
        }
    }
}

int fd_nameiat_directory(int dirfd, namei_data* nd)
{
    file* fp;
    TRY(fd_getvnode(dirfd, &fp));
    scope_exit put([=] { fd_putvnode(dirfd); });
    nd->atdir = fp->data_as<vnode>();
    return namei(nd);
}

int lookup_for_nfsd(namei_data* nd, vnode* start, bool never_follow)
{
    nd->atdir = start;
    lookup_state state(nd,
                       never_follow ? lookup_client::nfs_server_without_links : lookup_client::nfs_server);
    TRY(state.start());
    return state.walk_apart();
}

int lookup_for_nfsd_index(namei_data* nd, vnode* start)
{
    return lookup_state(nd, lookup_client::nfs_server).look_up_one_name(start);
}

int relookup(vnode* dvp, vnode** vpp, lookup_component* cnp, int)
{
    if (cnp->namelen == 0)
        panic("relookup: null name");
    if (cnp->flags & NF_DOTDOT)
        panic("relookup: lookup on dot-dot");

    *vpp = nullptr;
    vnode* vp = nullptr;
    const int error = VOP_LOOKUP(dvp, &vp, cnp);
    if (error && error != EJUSTRETURN)
        return error;

    vnode_ref result(error ? nullptr : vp);
    if ((cnp->flags & NF_READONLY) && cnp->nameiop != NAMEI_LOOKUP)
        return EROFS;
    if (result && result != dvp)
        TRY(vn_lock(result, VL_EXCLUSIVE));
    *vpp = result.release();
    return 0;
}

static int namei_simple(vnode* start, pathbuf* pb, namei_simple_flags flags, vnode** vpp)
{
    namei_data nd(NAMEI_LOOKUP, flags, pb, start);
    TRY(namei(&nd));
    *vpp = nd.vp;
    return 0;
}

int nameiat_simple_user(vnode* start, user_ptr<const char> path, namei_simple_flags flags, vnode** vpp)
{
    scoped_pathbuf pb;
    TRY(pb.copy_in(path));
    return namei_simple(start, pb, flags, vpp);
}

int nameiat_simple_kernel(vnode* start, const char* path, namei_simple_flags flags, vnode** vpp)
{
    return namei_simple(start, pathbuf_ref(pathbuf_create(path)), flags, vpp);
}

uint32_t namei_hash(const char* name, const char** end)
{
    if (!*end)
        for (*end = name; **end != '/' && **end != '\0';)
            ++*end;
    return vfs_hash_name(name, *end - name);
}
