// Path-name lookup.
//
// namei() returns referenced vnodes, which the caller releases. A create, delete or rename lookup that is not
// followed by its operation is ended with VOP_ABORTOP().
#pragma once

#include "abi/fcntl.h"
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "kern/alloc/pool.h"
#include "kern/fd/uio.h"
#include "lib/base.h"
#include "lib/string.h"
#include "lib/user_ptr.h"

struct kauth_cred;
struct vnode;

// lookup_component::nameiop
inline constexpr uint32_t NAMEI_LOOKUP = 0;
inline constexpr uint32_t NAMEI_CREATE = 1;
inline constexpr uint32_t NAMEI_DELETE = 2;
inline constexpr uint32_t NAMEI_RENAME = 3;

// lookup_component::flags, as the caller sets them.
inline constexpr uint32_t NF_LOCKRESULT = 0x0000004;
inline constexpr uint32_t NF_LOCKDIR = 0x0000008;  // return the parent too, locked
inline constexpr uint32_t NF_EMULROOT = 0x0000010; // try the emulation's root first
inline constexpr uint32_t NF_DONTCACHE = 0x0000020;
inline constexpr uint32_t NF_FOLLOWLAST = 0x0000040;
inline constexpr uint32_t NF_EROOTSET = 0x0000080; // the caller supplies namei_data::erootdir
inline constexpr uint32_t NF_SHAREDLOCK = 0x0000100;
inline constexpr uint32_t NF_NOMOUNTCROSS = 0x0000800;
inline constexpr uint32_t NF_READONLY = 0x0001000;
inline constexpr uint32_t NF_MAKEDIR = 0x0200000; // a missing name may be followed by slashes
inline constexpr uint32_t NF_IGNORECHROOT = 0x1000000;
inline constexpr uint32_t NF_MOUNTPOINTOK = 0x2000000;
// A last component covered by a mount whose root is gone is returned as the vnode it covers.
inline constexpr uint32_t NF_ROOTLESSMOUNTOK = 0x4000000;
// What is known about the current component.
inline constexpr uint32_t NF_DOTDOT = 0x0002000;
inline constexpr uint32_t NF_CACHEIT = 0x0004000;
inline constexpr uint32_t NF_LASTCOMP = 0x0008000;
inline constexpr uint32_t NF_BECOMESDIR = 0x0010000;
inline constexpr uint32_t NF_WHITEOUTENTRY = 0x0020000; // set by the file system
inline constexpr uint32_t NF_FINDWHITEOUT = 0x0040000;
inline constexpr uint32_t NF_MUSTBEDIR = 0x0080000; // a slash follows

// A search of the name cache that found nothing: the directory, where the name was and how many entries had
// gone into the directory's cache by then. Until another goes in, the search would find nothing again.
struct namecache_miss {
    const vnode* dir;
    const char* name;
    uint32_t entered;
};

struct lookup_component {
    uint32_t nameiop;
    uint32_t flags;
    kauth_cred* cred;
    const char* name; // not terminated
    size_t namelen;
    // The name cache's hash of the name, which the path walk hands to the file system: good while the name
    // is still the one at hashed_name of hashed_length bytes.
    uint32_t hash;
    const char* hashed_name;
    size_t hashed_length;
    // The directory whose search right a file system checked before it asked with ENOLCK for the lookup again
    // under the exclusive lock. Its next lookup may take that as done, and clears this; the caller clears it
    // if it lets the lock go in between.
    const vnode* asked_under_shared_lock;
    // The name cache's last search in vain for a name of the path; forgotten when the path is rewritten.
    namecache_miss cache_miss;
};

// A string in a program or in the kernel, for the bodies that system calls share with kernel callers.
class either_string {
public:
    either_string(const char* text, uio_seg seg = UIO_SYSSPACE) : address_(text), seg_(seg) {}
    either_string(user_ptr<const char> text) : either_string(text.for_user(), UIO_USERSPACE) {}

    uintptr_t address() const { return reinterpret_cast<uintptr_t>(address_); }
    // ENAMETOOLONG unless all of it fits; *copied, if given, counts the bytes with the NUL.
    [[nodiscard]] int copy_to(char* buffer, size_t size, size_t* copied = nullptr) const
    {
        return seg_ == UIO_SYSSPACE ? copystr(address_, buffer, size, copied)
                                    : copyinstr(user_ptr(address_), buffer, size, copied);
    }

private:
    const char* address_;
    uio_seg seg_;
};

// Buffers of MAXPATHLEN bytes, in line: every look-up by path takes one and gives it back.
extern pool_cache* pnbuf_cache;
inline char* pnbuf_get() { return pool_cache_get<char>(pnbuf_cache, PR_WAITOK); }
inline void pnbuf_put(char* buffer) { pool_cache_put(pnbuf_cache, buffer); }

// One such buffer, for a scope.
class path_buffer {
public:
    path_buffer() : text_(pnbuf_get()) {}
    path_buffer(const path_buffer&) = delete;
    ~path_buffer() { pnbuf_put(text_); }

    char* get() const { return text_; }
    operator char*() const { return text_; }

private:
    char* text_;
};

// A path to look up. The lookup rewrites it as it follows symbolic links.
struct pathbuf {
    char* path;
    char* copy; // of the path as first given, once it has been rewritten while somebody needs that
    unsigned copy_uses;
    bool owns_path;
    size_t length; // of the path with its NUL, as it was copied in; 0 if not known, or once rewritten
};

pathbuf* pathbuf_create(const char* path);
pathbuf* pathbuf_assimilate(char* buffer); // of MAXPATHLEN bytes, which stay the caller's
[[nodiscard]] int pathbuf_copyin(user_ptr<const char> path, pathbuf** pbp);
[[nodiscard]] int pathbuf_maybe_copyin(either_string path, pathbuf** pbp);
[[nodiscard]] inline int pathbuf_maybe_copyin(const char* path, uio_seg seg, pathbuf** pbp)
{
    return pathbuf_maybe_copyin({path, seg}, pbp);
}
void pathbuf_destroy(pathbuf* pb);
void pathbuf_release_path(pathbuf* pb); // what pathbuf_destroy() does but for freeing the record
void pathbuf_copystring(const pathbuf* pb, char* buffer, size_t size);
const char* pathbuf_stringcopy_get(pathbuf* pb);
void pathbuf_stringcopy_put(pathbuf* pb, const char* copy);

// The path as first given, kept readable through pathbuf_original() from pathbuf_keep_original() to the
// matching pathbuf_forget_original(). It is copied only if a lookup is about to rewrite the path, which it
// announces with pathbuf_before_rewrite().
inline void pathbuf_keep_original(pathbuf* pb) { pb->copy_uses++; }
inline const char* pathbuf_original(const pathbuf* pb) { return pb->copy ? pb->copy : pb->path; }
void pathbuf_before_rewrite(pathbuf* pb);
void pathbuf_release_copy(pathbuf* pb);
inline void pathbuf_forget_original(pathbuf* pb)
{
    KASSERT(pb->copy_uses != 0);
    if (--pb->copy_uses == 0 && pb->copy)
        pathbuf_release_copy(pb);
}

// A pathbuf for the length of one call, whose record is the owner's: only its buffer comes from the pool.
class scoped_pathbuf : noncopyable {
public:
    scoped_pathbuf()
        : record_{.path = pnbuf_get(), .copy = nullptr, .copy_uses = 0, .owns_path = true, .length = 0}
    {}
    ~scoped_pathbuf()
    {
        KASSERT(record_.copy_uses == 0);
        pnbuf_put(record_.path);
    }

    [[nodiscard]] int copy_in(either_string path)
    {
        return path.copy_to(record_.path, MAXPATHLEN, &record_.length);
    }

    pathbuf* operator->() { return &record_; }
    operator pathbuf*() { return &record_; }

private:
    pathbuf record_;
};

// Owns one pathbuf, or none.
class pathbuf_ref {
public:
    pathbuf_ref() = default;
    explicit pathbuf_ref(pathbuf* pb) : pb_(pb) {}
    pathbuf_ref(const pathbuf_ref&) = delete;
    ~pathbuf_ref()
    {
        if (pb_)
            pathbuf_destroy(pb_);
    }

    pathbuf* operator->() const { return pb_; }
    operator pathbuf*() const { return pb_; }
    pathbuf** out() { return &pb_; }

private:
    pathbuf* pb_ = nullptr;
};

struct namei_data {
    // Looks `path` up with the caller's credential; a relative one from `start`, or the current directory.
    namei_data(uint32_t nameiop, uint32_t flags, struct pathbuf* path, vnode* start = nullptr);
    // The same with the credential given, in line. The component's name, length and hash are written before
    // they are read, and the look-up forgets any hash when it begins: only what is read first is set.
    namei_data(uint32_t nameiop, uint32_t flags, struct pathbuf* path, kauth_cred* cred, vnode* start)
        : atdir(start), pathbuf(path), erootdir(nullptr), vp(nullptr), dvp(nullptr)
    {
        component.nameiop = nameiop;
        component.flags = flags;
        component.cred = cred;
        component.asked_under_shared_lock = nullptr;
        component.cache_miss.dir = nullptr;
    }

    vnode* atdir;
    struct pathbuf* pathbuf;
    char* pnbuf; // the pathbuf's string
    vnode* rootdir;
    vnode* erootdir;
    vnode* vp;        // the result; null for a name that is yet to be created
    vnode* dvp;       // its directory, with NF_LOCKDIR
    size_t pathlen;   // of what remains, with the NUL
    const char* next; // what remains; beforehand, with NF_EROOTSET, the emulation's prefix
    unsigned loopcnt; // links followed
    lookup_component component;
};

[[nodiscard]] int namei(namei_data* nd);
[[nodiscard]] int fd_nameiat_directory(int dirfd, namei_data* nd); // a relative path from that descriptor

// namei() of a relative path from the directory open at `dirfd`, unless that is AT_FDCWD. In line, so that
// the usual lookup reaches namei() without a frame of its own.
[[nodiscard]] inline int fd_nameiat(int dirfd, namei_data* nd)
{
    if (dirfd == AT_FDCWD || nd->pathbuf->path[0] == '/')
        return namei(nd);
    return fd_nameiat_directory(dirfd, nd);
}
[[nodiscard]] int relookup(vnode* dvp, vnode** vpp, lookup_component* cnp, int unused);
[[nodiscard]] int lookup_for_nfsd(namei_data* nd, vnode* start, bool never_follow);
[[nodiscard]] int lookup_for_nfsd_index(namei_data* nd, vnode* start);
uint32_t namei_hash(const char* name, const char** end);

// Plain lookups that return a referenced, unlocked vnode.
enum namei_simple_flags : uint32_t {
    NSM_NOFOLLOW_NOEMULROOT = 0,
    NSM_NOFOLLOW_TRYEMULROOT = NF_EMULROOT,
    NSM_FOLLOW_NOEMULROOT = NF_FOLLOWLAST,
    NSM_FOLLOW_TRYEMULROOT = NF_FOLLOWLAST | NF_EMULROOT,
};

[[nodiscard]] int nameiat_simple_user(vnode* start, user_ptr<const char> path, namei_simple_flags flags,
                                      vnode** vpp);
[[nodiscard]] int nameiat_simple_kernel(vnode* start, const char* path, namei_simple_flags flags,
                                        vnode** vpp);

[[nodiscard]] inline int namei_simple_user(user_ptr<const char> path, namei_simple_flags flags, vnode** vpp)
{
    return nameiat_simple_user(nullptr, path, flags, vpp);
}

[[nodiscard]] inline int namei_simple_kernel(const char* path, namei_simple_flags flags, vnode** vpp)
{
    return nameiat_simple_kernel(nullptr, path, flags, vpp);
}
