// What the files of the VFS layer share among themselves. Nobody else includes this.
#pragma once

#include "arch/mips/intr.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"

// The hash of the vnode cache, the name cache and the transaction layer.
inline constexpr uint32_t VFS_HASH_SEED = 5381;
inline constexpr uint32_t VFS_HASH_MULTIPLIER = 257;

inline uint32_t vfs_hash_bytes(const void* bytes, size_t length, uint32_t hash = VFS_HASH_SEED)
{
    for (auto *p = static_cast<const uint8_t*>(bytes), *end = p + length; p != end; p++)
        hash = hash * VFS_HASH_MULTIPLIER + *p;
    return hash * VFS_HASH_MULTIPLIER;
}

// vfs_hash_bytes() of a path's first name, which ends at a slash or at the NUL, and its length, in one pass;
// *stop is the slash or the NUL. Each byte's multiplication comes before the test for the end, so that the
// one after the last byte is the final one, and the loop needs no more than seven instructions a byte.
inline uint32_t vfs_hash_component(const char* name, size_t* length, char* stop)
{
    uint32_t hash = VFS_HASH_SEED;
    const char* end = name;
    for (;; end++) {
        const uint8_t c = uint8_t(*end);
        hash *= VFS_HASH_MULTIPLIER;
        if (c == '/' || c == '\0') {
            *stop = char(c);
            break;
        }
        hash += c;
    }
    *length = end - name;
    return hash;
}

// The hash that file systems are offered for their directories.
inline uint32_t vfs_hash_name(const char* name, size_t length)
{
    constexpr uint32_t multiplier = 33;
    uint32_t hash = VFS_HASH_SEED;
    for (size_t i = 0; i < length; i++)
        hash = hash * multiplier + uint8_t(name[i]);
    return hash + (hash >> 5);
}

// Start-up.
void vn_initialize_syncerd();
void vfs_mount_sysinit();
void vfs_vnode_sysinit();
void vdrain_init();
void pnbuf_init();
void dirhash_init();
void vfs_hooks_init();
void vfs_evfilt_fs_init();

// The lists on which vnodes wait, oldest first.
struct vnode_lru : list<vnode, &vnode::lru_link> {};
enum { LRU_RELEASE, LRU_FREE, LRU_HOLD, LRU_COUNT };
extern vnode_lru lru_list[LRU_COUNT];

void lru_requeue(vnode* vp, vnode_lru* list); // with the interlock; null takes it off all lists

// Drops a reference, and the vnode lock if it is held. Consumes the interlock.
inline constexpr int VRELEL_ASYNC = 0x1;
void vrelel(vnode* vp, int flags, int lock_type);

vnode* vcache_alloc();
void vcache_free(vnode* vp); // consumes the interlock
void vcache_resize();
void vcache_unhash(vnode* vp);
void vnode_set_state(vnode* vp, vnode_state state); // with the interlock
void vnode_move_to_dead_mount(vnode* vp);
extern mutex vcache_lock;

vnode* vnalloc_marker(mount* mp);
void vnfree_marker(vnode* vp);
inline bool vnis_marker(const vnode* vp) { return vp->state == VS_MARKER; }

void vfs_insmntque(vnode* vp, mount* mp); // the vnode takes over a reference on mp

extern uint64_t mountgen;
inline bool mount_wants_syncer(const mount* mp) { return (mp->flag & (MNT_RDONLY | MNT_ASYNC)) == 0; }

void vfs_hooks_unmount(mount* mp);
int vfs_hooks_reexport(mount* mp, user_ptr<const char> path, void* data,
                       size_t length); // EJUSTRETURN: nobody answered
void vfs_post_event(unsigned event);

// The path of the caller's root directory, which must be set, built at the end of a path buffer.
[[nodiscard]] int chroot_path(lwp* l, char* buffer, char** path);

// The buffer cache's free queues.
enum { BQ_LOCKED, BQ_LRU, BQ_AGE, BQ_COUNT };

struct buf_free_queue {
    list<buf, &buf::b_freelink> buffers;
    size_t bytes;
    buf* marker; // where a listing stands; cleared when that buffer leaves
};
extern buf_free_queue bufqueues[BQ_COUNT];
extern condvar needbuffer_cv;
extern size_t bufmem, bufmem_lowater, bufmem_hiwater;

buf* getnewbuf(int slpflag, int slptimeo, bool from_bufq);
buf* buf_create(struct pool_cache* source, int pool_flags);
void bufmem_init();
void bufio_init();
unsigned buf_records_in_use();
int sysctl_dobuf(const sysctl_request& rq);

// Calls `visit` on each file-system type, referenced and with the list unlocked, until it returns true.
template <typename Visit>
bool for_each_vfs_type(Visit visit)
{
    mutex_guard held(vfs_list_lock);
    for (vfsops* type : vfs_list) {
        type->refcount++;
        scope_exit unreference([=] { type->refcount--; });
        mutex_released unlocked(vfs_list_lock);
        if (visit(type))
            return true;
    }
    return false;
}

// Lets other threads run now and then during a long walk over vnodes.
class periodic_yield {
public:
    void step();

private:
    unsigned last_ = 0; // tick
};

// Expands the keywords in a link's text, which lies in a path buffer and is not terminated.
[[nodiscard]] int symlink_magic(char* text, size_t* length);
