// The memory file system: files, directories, names and link targets in kernel memory, and the data of each
// regular file in an anonymous memory object of its own, which pages to swap like process memory.
//
// Every node, entry, name and data page is charged to its mount, and a charge that would reach the mount's
// ceiling fails: the operation reports ENOSPC. A node's fields change with its vnode locked exclusively, a
// directory's entries, size, numbers and parent links with the directory's vnode locked. The times have a
// lock of their own, and the page-fault path only sets bits for them, so that it never waits for it.
#pragma once

#include "abi/tmpfs.h"
#include "kern/sync/mutex.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/list.h"
#include "lib/string.h"

struct lockf;
struct lookup_component;
struct vmem;
struct tmpfs_node;

// The name of a file in a directory, or a whiteout: a name that a union mount above must not show.
struct tmpfs_dirent {
    list_link<tmpfs_dirent> link;
    tmpfs_node* node; // or tmpfs_whiteout_marker()
    uint32_t seq;     // the position cookie; TMPFS_DIRSEQ_NONE outside every directory
    char* name;       // not terminated
    uint16_t namelen;
};
static_assert(sizeof(tmpfs_dirent) == 24);

using tmpfs_dirent_list = list<tmpfs_dirent, &tmpfs_dirent::link>;

// No real node has this address.
inline tmpfs_node* tmpfs_whiteout_marker() { return reinterpret_cast<tmpfs_node*>(~uintptr_t{0}); }

// Position cookies of a directory. The cookies of entries are numbers below 2^31: first counted up from
// TMPFS_DIRSEQ_START, then, once that range is used up, taken from an arena and marked with
// TMPFS_DIRSEQ_ARENA.
inline constexpr off_t TMPFS_DIRCOOKIE_DOT = 0;
inline constexpr off_t TMPFS_DIRCOOKIE_DOTDOT = 1;
inline constexpr off_t TMPFS_DIRCOOKIE_EOF = 2;
inline constexpr uint32_t TMPFS_DIRSEQ_START = 3;
inline constexpr uint32_t TMPFS_DIRSEQ_ARENA = 0x40000000;
inline constexpr uint32_t TMPFS_DIRSEQ_END = 0x7fffffff; // exclusive
inline constexpr uint32_t TMPFS_DIRSEQ_NONE = 0x80000000;

// tmpfs_node::holdcount: the holders, and the mark of a node whose reclaimer found it held.
inline constexpr uint32_t TMPFS_NODE_RECLAIMED = 0x40000000;

// tmpfs_node::gen
inline constexpr uint32_t TMPFS_NODE_GEN_MASK = 0x7fffffff;
inline constexpr uint32_t TMPFS_WHITEOUT_BIT = 0x80000000; // the directory has held whiteouts

// Time updates, in tmpfs_node::tflags and for tmpfs_update().
inline constexpr unsigned TMPFS_UPDATE_ATIME = 0x1;
inline constexpr unsigned TMPFS_UPDATE_MTIME = 0x2;
inline constexpr unsigned TMPFS_UPDATE_CTIME = 0x4;

inline constexpr uint32_t TMPFS_LINK_MAX = 32767;

// File flags.
inline constexpr uint32_t TMPFS_IMMUTABLE = 0x20002; // user or system immutable
inline constexpr uint32_t TMPFS_APPEND = 0x40004;    // user or system append-only
inline constexpr uint32_t TMPFS_OPAQUE = 0x8;        // a directory made over a whiteout

// The largest length of a regular file.
inline constexpr off_t TMPFS_MAX_FILE_SIZE = 0x7FFFFFFFFFFFF000;

struct tmpfs_node {
    list_link<tmpfs_node> link; // on tmpfs_mnt::nodes, node-list lock
    struct vnode* vnode;
    uint32_t holdcount; // atomic; with TMPFS_NODE_RECLAIMED
    tmpfs_dirent* dirent_hint;
    vtype type;
    uint64_t id;
    uint32_t gen; // atomic
    off_t size;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uint32_t flags;
    uint32_t links;
    uint32_t tflags; // atomic; pending TMPFS_UPDATE_ bits
    timespec atime, mtime, ctime, birthtime;
    mutex timelock; // guards the four times
    struct lockf* lockf;

    struct {
        uvm_object* aobj;
        uint32_t aobj_pages; // charged to the mount
    } reg;
    struct {
        tmpfs_node* parent; // itself for the root; null once removed
        tmpfs_dirent_list entries;
        uint32_t next_seq;
        vmem* seq_arena;
        tmpfs_dirent* readdir_last; // where the last read stopped
    } dir;
    struct {
        char* target; // not terminated; `size` bytes
    } lnk;
    dev_t rdev;
};

struct tmpfs_mnt {
    uint64_t mem_limit; // ~0: none
    uint64_t bytes_used;
    mutex acc_lock; // guards the two above
    tmpfs_node* root;
    uint32_t nodes_max;
    uint32_t nodes_cnt; // atomic
    mutex node_lock;    // guards `nodes`, and the reclaim test on hold counts
    list<tmpfs_node, &tmpfs_node::link> nodes;
};

inline tmpfs_mnt* vfs_to_tmpfs(const mount* mp) { return static_cast<tmpfs_mnt*>(mp->data); }
inline tmpfs_node* vnode_to_tmpfs(const vnode* vp) { return static_cast<tmpfs_node*>(vp->data); }
inline bool tmpfs_is_whiteout(const tmpfs_dirent* de) { return de->node == tmpfs_whiteout_marker(); }

// Pools and accounting. A failure is a null or false answer, which callers report as ENOSPC.
void tmpfs_init();
void tmpfs_done();
void tmpfs_mntmem_init(tmpfs_mnt* mnt, uint64_t limit);
void tmpfs_mntmem_destroy(tmpfs_mnt* mnt);
[[nodiscard]] int tmpfs_mntmem_set(tmpfs_mnt* mnt, uint64_t limit);
size_t tmpfs_mem_info(bool total);              // pages
uint64_t tmpfs_bytes_max(const tmpfs_mnt* mnt); // with acc_lock held
size_t tmpfs_pages_avail(const tmpfs_mnt* mnt); // likewise
[[nodiscard]] bool tmpfs_mem_incr(tmpfs_mnt* mnt, uint64_t bytes);
void tmpfs_mem_decr(tmpfs_mnt* mnt, uint64_t bytes);
[[nodiscard]] tmpfs_node* tmpfs_node_get(tmpfs_mnt* mnt);
void tmpfs_node_put(tmpfs_mnt* mnt, tmpfs_node* node);
[[nodiscard]] tmpfs_dirent* tmpfs_dirent_get(tmpfs_mnt* mnt);
void tmpfs_dirent_put(tmpfs_mnt* mnt, tmpfs_dirent* de);
[[nodiscard]] char* tmpfs_strname_alloc(tmpfs_mnt* mnt, size_t length);
void tmpfs_strname_free(tmpfs_mnt* mnt, char* name, size_t length);
bool tmpfs_strname_neqlen(const lookup_component* a, const lookup_component* b);

// Nodes.
int tmpfs_newvnode(mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void* extra,
                   size_t* key_length, const void** new_key);
int tmpfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key);
void tmpfs_init_vnode(vnode* vp, tmpfs_node* node);
void tmpfs_free_node(tmpfs_mnt* mnt, tmpfs_node* node);
[[nodiscard]] int tmpfs_reg_resize(vnode* vp, off_t new_size);
void tmpfs_update(vnode* vp, unsigned bits);
void tmpfs_update_locked(vnode* vp, unsigned bits); // with the time lock held
void tmpfs_update_lazily(vnode* vp, unsigned bits);

// Directories, with the directory's vnode locked (exclusively for changes).
[[nodiscard]] int tmpfs_alloc_dirent(tmpfs_mnt* mnt, const char* name, uint16_t length, tmpfs_dirent** dep);
void tmpfs_free_dirent(tmpfs_mnt* mnt, tmpfs_dirent* de);
void tmpfs_dir_attach(tmpfs_node* dnode, tmpfs_dirent* de, tmpfs_node* node);
void tmpfs_dir_detach(tmpfs_node* dnode, tmpfs_dirent* de);
tmpfs_dirent* tmpfs_dir_lookup(tmpfs_node* dnode, const lookup_component* cnp);
bool tmpfs_dir_take_whiteout(tmpfs_mnt* mnt, tmpfs_node* dnode, const lookup_component* cnp);
tmpfs_dirent* tmpfs_dir_cached(tmpfs_node* node);
uint32_t tmpfs_dir_getseq(tmpfs_node* dnode, tmpfs_dirent* de);
tmpfs_dirent* tmpfs_dir_lookupbyseq(tmpfs_node* dnode, off_t cookie);
[[nodiscard]] int tmpfs_dir_getdents(tmpfs_node* dnode, uio* io, uint64_t* count);

// The operation vectors and the file system's entry.
extern vnodeop_p tmpfs_vnodeop_p, tmpfs_specop_p, tmpfs_fifoop_p;
extern const opv_desc* const tmpfs_vnodeopv_descs[];
extern vfsops tmpfs_vfsops;
int tmpfs_access(vop_access_args* ap);
int tmpfs_getattr(vop_getattr_args* ap);
int tmpfs_setattr(vop_setattr_args* ap);
int tmpfs_rename(vop_rename_args* ap);
