// Vnode operations: the VOP_ routines, their argument records and the file systems' tables.
//
// vnode_ops.def lists the operations. For "read" it gives `vop_read_args`, `vop_read_desc`, the slot
// `vnodeops::read` and VOP_READ(). A file system writes `int myfs_read(vop_read_args* ap)` and names it in a
// table, in the order of that list:
//
//     vnodeop_p myfs_vnodeop_p;
//     constexpr vnodeops myfs_vnodeop_entries = {.fallback = vn_default_error, .read = myfs_read};
//     constexpr opv_desc myfs_vnodeop_opv_desc = {&myfs_vnodeop_p, &myfs_vnodeop_entries};
//
// The caller of a VOP_ routine holds a reference on the first vnode. Locking rules are not checked here.
#pragma once

#include "abi/ioctl.h"
#include "kern/vfs/vnode.h"

struct acl_record;
struct flock;
struct lookup_component;
struct vm_page;

// VOP_FSYNC
inline constexpr int FSYNC_WAIT = 0x001;
inline constexpr int FSYNC_DATAONLY = 0x002;
inline constexpr int FSYNC_RECLAIM = 0x004;
inline constexpr int FSYNC_LAZY = 0x008;
inline constexpr int FSYNC_NOLOG = 0x010; // do not flush the journal
inline constexpr int FSYNC_CACHE = 0x100; // flush the disk's cache too

// VOP_REVOKE
inline constexpr int REVOKEALL = 0x1;

// VOP_LISTEXTATTR: names are preceded by a length byte instead of being followed by a NUL.
inline constexpr int EXTATTR_LIST_LENPREFIX = 0x1;

inline constexpr int VOP_NO_OFFSET = -1;
inline constexpr int VOP_MAX_VNODES = 4;

constexpr uint32_t vop_releases(int nth_vnode) { return 0x001 << nth_vnode; }
constexpr uint32_t vop_unlocks(int nth_vnode) { return 0x100 << nth_vnode; }
constexpr uint32_t vop_puts(int nth_vnode) { return vop_releases(nth_vnode) | vop_unlocks(nth_vnode); }

// Describes an operation to code that handles any of them. The offsets are into the argument record.
struct vop_desc {
    unsigned slot;
    const char* name;
    uint32_t flags;
    const int* vnode_offsets; // ends with VOP_NO_OFFSET
    int vpp_offset;
    int cred_offset;
    int component_offset;
};

// How every argument record begins.
struct vop_args {
    const vop_desc* desc;
    vnode* vp;
};

// VOP_EACH(f, (a, b), (c, d)) is f(a, b) f(c, d), for up to eight pairs.
#define VOP_EACH(f, pair, ...) f pair __VA_OPT__(VOP_EACH7(f, __VA_ARGS__))
#define VOP_EACH7(f, pair, ...) f pair __VA_OPT__(VOP_EACH6(f, __VA_ARGS__))
#define VOP_EACH6(f, pair, ...) f pair __VA_OPT__(VOP_EACH5(f, __VA_ARGS__))
#define VOP_EACH5(f, pair, ...) f pair __VA_OPT__(VOP_EACH4(f, __VA_ARGS__))
#define VOP_EACH4(f, pair, ...) f pair __VA_OPT__(VOP_EACH3(f, __VA_ARGS__))
#define VOP_EACH3(f, pair, ...) f pair __VA_OPT__(VOP_EACH2(f, __VA_ARGS__))
#define VOP_EACH2(f, pair, ...) f pair __VA_OPT__(f __VA_ARGS__)
#define VOP_FIELD(type, name) type name;
#define VOP_FIRST_PARAMETER(type, name) type name
#define VOP_NEXT_PARAMETER(type, name) , type name
#define VOP_NEXT_VALUE(type, name) , name

// What a file system reports back through the record. Only remove has anything to say.
template <class Args>
struct vop_results {};

template <>
struct vop_results<struct vop_remove_args> {
    uint32_t nlink; // the links left to the file
};

#define VOP(name, routine, how, flags, ...)                                                                  \
    extern const vop_desc vop_##name##_desc;                                                                 \
    struct vop_##name##_args {                                                                               \
        const vop_desc* desc;                                                                                \
        VOP_EACH(VOP_FIELD, __VA_ARGS__)                                                                     \
        [[no_unique_address]] vop_results<vop_##name##_args> results{};                                      \
    };
#include "kern/vfs/vnode_ops.def"
#undef VOP

// A function that can serve any operation.
using vop_function = int (*)(vop_args*);

// A slot takes a function of the operation's own record, or one that serves any operation.
template <class Args>
union vop_slot {
    int (*call)(Args*);
    vop_function generic;

    constexpr vop_slot() : call(nullptr) {}
    constexpr vop_slot(int (*function)(Args*)) : call(function) {}
    constexpr vop_slot(vop_function function) : generic(function) {}
};

struct vnodeops {
    vop_function fallback; // serves every slot left empty
#define VOP(name, ...) vop_slot<vop_##name##_args> name{};
#include "kern/vfs/vnode_ops.def"
#undef VOP

    vop_function operator[](unsigned slot) const { return reinterpret_cast<const vop_function*>(this)[slot]; }
};

inline constexpr unsigned VOP_SLOTS = sizeof(vnodeops) / sizeof(vop_function);

extern const vop_desc vop_default_desc;
extern const vop_desc* const vfs_op_descs[VOP_SLOTS + 1];

// Tells vfs_opv_init() to complete `entries` into a vector and to store that in `*vector`.
struct opv_desc {
    vnodeop_p* vector;
    const vnodeops* entries;
};

extern const opv_desc* const vfs_special_vnodeopv_descs[];

// Both take a list that ends with null.
void vfs_opv_init(const opv_desc* const* list);
void vfs_opv_free(const opv_desc* const* list);

int vn_default_error(vop_args* ap); // EOPNOTSUPP
int vn_fifo_bypass(vop_args* ap);   // the FIFO operation of the same slot
int vn_bwrite(vop_bwrite_args* ap);

template <class Args>
inline vop_args* vop_generic(Args* ap)
{
    return reinterpret_cast<vop_args*>(ap);
}

// Runs an operation on another vector than the vnode's own.
template <class Args>
inline int vop_call(vnodeop_p vector, Args* ap)
{
    return (*vector)[ap->desc->slot](vop_generic(ap));
}

int vop_call_in_transaction(vop_args* ap);

#define VOP_DISPATCH_plain(name) vop_generic(&args)->vp->op->name.call(&args)
#define VOP_DISPATCH_transaction(name) vop_call_in_transaction(vop_generic(&args))
#define VOP_DISPATCH_wrapped(name) vop_call_wrapped(&args)
#define VOP_DECLARE_plain(name)
#define VOP_DECLARE_transaction(name)
#define VOP_DECLARE_wrapped(name) int vop_call_wrapped(vop_##name##_args* ap);

#define VOP(name, routine, how, flags, first, ...)                                                           \
    VOP_DECLARE_##how(name) inline int routine(                                                              \
        VOP_FIRST_PARAMETER first __VA_OPT__(VOP_EACH(VOP_NEXT_PARAMETER, __VA_ARGS__)))                     \
    {                                                                                                        \
        vop_##name##_args args{                                                                              \
            &vop_##name##_desc VOP_EACH(VOP_NEXT_VALUE, first __VA_OPT__(, ) __VA_ARGS__)};                  \
        return VOP_DISPATCH_##how(name);                                                                     \
    }
#include "kern/vfs/vnode_ops.def"
#undef VOP

// Locks a vnode for a scope, whether or not it has been reclaimed meanwhile.
class vnode_lock_guard {
public:
    vnode_lock_guard(vnode* vp, int type) : vp_(vp) { vn_lock(vp, type | VL_RETRY); }
    vnode_lock_guard(const vnode_lock_guard&) = delete;
    ~vnode_lock_guard() { VOP_UNLOCK(vp_); }

private:
    vnode* vp_;
};

// Gives a vnode's lock up for a scope and takes it again with the given type.
class vnode_unlock_guard {
public:
    vnode_unlock_guard(vnode* vp, int relock) : vp_(vp), relock_(relock) { VOP_UNLOCK(vp); }
    vnode_unlock_guard(const vnode_unlock_guard&) = delete;
    ~vnode_unlock_guard() { vn_lock(vp_, relock_ | VL_RETRY); }

private:
    vnode* vp_;
    int relock_;
};
