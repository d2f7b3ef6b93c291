// The user-space file system's messages in the earlier release's format, where times and device numbers were
// 32 bits, the attribute record shorter and lifetimes unknown. Only the few messages whose layout differs are
// converted; every other one travels as it is.
#include "abi/puffs.h"
#include "compat/compat.h"
#include "kern/alloc/kmem.h"
#include "kern/module/compat_hooks.h"
#include "lib/string.h"

namespace {

struct old_attributes {
    uint32_t type, mode, nlink, uid, gid;
    uint32_t fsid;
    uint64_t fileid;
    uint64_t size;
    int32_t blocksize;
    int32_t atime_sec, atime_nsec, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec, birthtime_sec,
        birthtime_nsec;
    uint32_t gen, flags;
    uint32_t rdev;
    uint64_t bytes;
    uint64_t filerev;
    uint32_t vaflags;
    uint32_t spare;
};
static_assert(sizeof(old_attributes) == 112);
static_assert(__builtin_offsetof(old_attributes, fileid) == 24);
static_assert(__builtin_offsetof(old_attributes, rdev) == 84);
static_assert(__builtin_offsetof(old_attributes, vaflags) == 104);

struct old_fhtovp {
    puffs_header header;
    uint32_t cookie, type;
    int64_t size;
    uint32_t rdev;
    uint32_t handle_length;
    uint8_t handle[];
};
static_assert(sizeof(old_fhtovp) == 72);

struct old_lookup {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t new_cookie, vtype, pad0;
    int64_t size;
    uint32_t rdev, pad1;
};
static_assert(sizeof(old_lookup) == 1200);

struct old_create {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t pad0;
    old_attributes va;
    uint32_t new_cookie;
};
static_assert(__builtin_offsetof(old_create, new_cookie) == 1288);
static_assert(sizeof(old_create) == 1296);
inline constexpr size_t OLD_CREATE_SIZE = 1296;

struct old_symlink {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t pad0;
    old_attributes va;
    uint32_t new_cookie;
    char link[1024];
    uint32_t pad1;
};
static_assert(__builtin_offsetof(old_symlink, link) == 1292);
static_assert(sizeof(old_symlink) == 2320);

struct old_getattr {
    puffs_header header;
    puffs_credential cred;
    uint32_t pad;
    old_attributes va;
};
static_assert(sizeof(old_getattr) == 248);

int32_t low_half(int64_t value) { return int32_t(uint64_t(value)); }

old_attributes to_old(const puffs_attributes& va)
{
    return {.type = va.type,
            .mode = va.mode,
            .nlink = va.nlink,
            .uid = va.uid,
            .gid = va.gid,
            .fsid = uint32_t(va.fsid),
            .fileid = va.fileid,
            .size = va.size,
            .blocksize = va.blocksize,
            .atime_sec = low_half(va.atime.sec),
            .atime_nsec = va.atime.nsec,
            .mtime_sec = low_half(va.mtime.sec),
            .mtime_nsec = va.mtime.nsec,
            .ctime_sec = low_half(va.ctime.sec),
            .ctime_nsec = va.ctime.nsec,
            .birthtime_sec = low_half(va.birthtime.sec),
            .birthtime_nsec = va.birthtime.nsec,
            .gen = va.gen,
            .flags = va.flags,
            .rdev = uint32_t(va.rdev),
            .bytes = va.bytes,
            .filerev = va.filerev,
            .vaflags = va.flags,
            .spare = 0};
}

puffs_attributes from_old(const old_attributes& old)
{
    const auto time = [](int32_t sec, int32_t nsec) {
        return puffs_time{.sec = sec, .nsec = nsec, .pad = 0};
    };
    return {.type = old.type,
            .mode = old.mode,
            .nlink = old.nlink,
            .uid = old.uid,
            .gid = old.gid,
            .pad0 = 0,
            .fsid = old.fsid,
            .fileid = old.fileid,
            .size = old.size,
            .blocksize = old.blocksize,
            .pad1 = 0,
            .atime = time(old.atime_sec, old.atime_nsec),
            .mtime = time(old.mtime_sec, old.mtime_nsec),
            .ctime = time(old.ctime_sec, old.ctime_nsec),
            .birthtime = time(old.birthtime_sec, old.birthtime_nsec),
            .gen = old.gen,
            .flags = old.flags,
            .rdev = old.rdev,
            .bytes = old.bytes,
            .filerev = old.filerev,
            .vaflags = old.flags,
            .spare = 0};
}

template <typename T>
T* allocate(size_t size, void** old)
{
    void* buffer = kmem_zalloc(size, KM_SLEEP);
    *old = buffer;
    return static_cast<T*>(buffer);
}

// The header and the name with its credential, which both formats place alike.
void copy_name(const puffs_vn_lookup* from, puffs_header* header, puffs_component* cn, puffs_credential* cred)
{
    *header = from->header;
    *cn = from->cn;
    *cred = from->cn_cred;
}

int puffs_compat_outgoing(const void* message, void** old, int32_t* delta)
{
    const auto* header = static_cast<const puffs_header*>(message);
    const uint16_t op_class = header->op_class & PUFFS_CLASS_MASK;
    if (op_class == PUFFS_CLASS_VFS && header->op_type == PUFFS_VFS_FHTOVP) {
        const auto* m = static_cast<const puffs_vfs_fhtovp*>(message);
        const size_t handle = header->buf_len > sizeof *m ? header->buf_len - sizeof *m : 0;
        auto* o = allocate<old_fhtovp>(sizeof(old_fhtovp) + handle, old);
        o->header = m->header;
        o->handle_length = m->handle_length;
        memcpy(o->handle, m->handle, handle);
        *delta = int32_t(sizeof(old_fhtovp)) - int32_t(sizeof(puffs_vfs_fhtovp));
        return 0;
    }
    if (op_class != PUFFS_CLASS_VNODE)
        return ENOSYS;
    const auto* lookup = static_cast<const puffs_vn_lookup*>(message);
    switch (header->op_type) {
    case PUFFS_VN_LOOKUP: {
        auto* o = allocate<old_lookup>(sizeof(old_lookup), old);
        copy_name(lookup, &o->header, &o->cn, &o->cn_cred);
        *delta = int32_t(sizeof(old_lookup)) - int32_t(sizeof(puffs_vn_lookup));
        return 0;
    }
    case PUFFS_VN_CREATE:
    case PUFFS_VN_MKNOD:
    case PUFFS_VN_MKDIR: {
        const auto* m = static_cast<const puffs_vn_create*>(message);
        auto* o = allocate<old_create>(OLD_CREATE_SIZE, old);
        copy_name(lookup, &o->header, &o->cn, &o->cn_cred);
        o->va = to_old(m->va);
        *delta = int32_t(OLD_CREATE_SIZE) - int32_t(sizeof(puffs_vn_create));
        return 0;
    }
    case PUFFS_VN_SYMLINK: {
        const auto* m = static_cast<const puffs_vn_symlink*>(message);
        auto* o = allocate<old_symlink>(sizeof(old_symlink), old);
        copy_name(lookup, &o->header, &o->cn, &o->cn_cred);
        o->va = to_old(m->va);
        memcpy(o->link, m->link, sizeof o->link);
        *delta = int32_t(sizeof(old_symlink)) - int32_t(sizeof(puffs_vn_symlink));
        return 0;
    }
    case PUFFS_VN_GETATTR:
    case PUFFS_VN_SETATTR: {
        const auto* m = static_cast<const puffs_vn_getattr*>(message);
        auto* o = allocate<old_getattr>(sizeof(old_getattr), old);
        o->header = m->header;
        o->cred = m->cred;
        if (header->op_type == PUFFS_VN_SETATTR)
            o->va = to_old(m->va);
        *delta = int32_t(sizeof(old_getattr)) - int32_t(sizeof(puffs_vn_getattr));
        return 0;
    }
    default:
        return ENOSYS;
    }
}

int puffs_compat_incoming(const void* old_reply, void* message)
{
    const auto* header = static_cast<const puffs_header*>(old_reply);
    auto* current = static_cast<puffs_header*>(message);
    const uint16_t op_class = header->op_class & PUFFS_CLASS_MASK;
    if (op_class != (current->op_class & PUFFS_CLASS_MASK) || header->op_type != current->op_type)
        return EPROTO; // the server answered another request than the one converted
    if (op_class == PUFFS_CLASS_VFS) {
        if (header->op_type == PUFFS_VFS_FHTOVP) {
            const auto* o = static_cast<const old_fhtovp*>(old_reply);
            auto* m = static_cast<puffs_vfs_fhtovp*>(message);
            m->header = o->header;
            m->cookie = o->cookie;
            m->type = o->type;
            m->size = o->size;
            m->rdev = o->rdev;
        }
        return 0;
    }
    switch (header->op_type) {
    case PUFFS_VN_LOOKUP: {
        const auto* o = static_cast<const old_lookup*>(old_reply);
        auto* m = static_cast<puffs_vn_lookup*>(message);
        m->header = o->header;
        m->new_cookie = o->new_cookie;
        m->vtype = o->vtype;
        m->size = o->size;
        m->rdev = o->rdev;
        return 0;
    }
    case PUFFS_VN_CREATE:
    case PUFFS_VN_MKNOD:
    case PUFFS_VN_MKDIR:
    case PUFFS_VN_SYMLINK: { // the cookie is at the same place in both old layouts
        const auto* o = static_cast<const old_create*>(old_reply);
        auto* m = static_cast<puffs_vn_create*>(message);
        m->header = o->header;
        m->new_cookie = o->new_cookie;
        return 0;
    }
    case PUFFS_VN_GETATTR: {
        const auto* o = static_cast<const old_getattr*>(old_reply);
        auto* m = static_cast<puffs_vn_getattr*>(message);
        m->header = o->header;
        m->va = from_old(o->va);
        return 0;
    }
    case PUFFS_VN_SETATTR:
        *current = *header;
        return 0;
    default:
        return EPROTO;
    }
}

} // namespace

int puffs_50_init()
{
    puffs_out_50_hook.set(puffs_compat_outgoing);
    puffs_in_50_hook.set(puffs_compat_incoming);
    return 0;
}

int puffs_50_fini()
{
    puffs_in_50_hook.unset();
    puffs_out_50_hook.unset();
    return 0;
}
