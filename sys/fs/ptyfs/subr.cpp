// Nodes, which outlive their vnodes and every mount, and the per-mount sets of terminals in use.
#include "arch/mips/intr.h"
#include "fs/ptyfs/ptyfs.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/tty/pty.h"
#include "kern/vfs/namecache.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

namespace {

constexpr unsigned NODE_BUCKETS = 16;
constexpr ino_t ROOT_FILENO = 2;
constexpr mode_t ROOT_MODE = 0555, TERMINAL_MODE = 0666;
constexpr size_t MAP_UNIT = 64; // bytes

mutex ptyfs_hashlock;
constinit uint32_t ptyfs_node_mask = NODE_BUCKETS - 1;
hlist<ptyfs_node, &ptyfs_node::hash_link> ptyfs_node_tbl[NODE_BUCKETS];

} // namespace

void ptyfs_hashinit() { mutex_init(&ptyfs_hashlock, MUTEX_DEFAULT, IPL_NONE); }

// Nodes are never freed: the attributes of a terminal stay for its next use.
void ptyfs_hashdone() { mutex_destroy(&ptyfs_hashlock); }

static ino_t fileno_of(ptyfs_kind kind, uint32_t number)
{
    switch (kind) {
    case PTYFS_SLAVE:
        return (ino_t{number} + 1) * 2 + 1;
    case PTYFS_MASTER:
        return (ino_t{number} + 1) * 2 + 2;
    default:
        return ROOT_FILENO;
    }
}

ptyfs_node* ptyfs_get_node(ptyfs_kind kind, uint32_t number)
{
    const ino_t fileno = fileno_of(kind, number);
    auto& bucket = ptyfs_node_tbl[fileno & ptyfs_node_mask];
    mutex_guard held(ptyfs_hashlock);
    if (ptyfs_node* node = bucket.find([&](const ptyfs_node* candidate) {
            return candidate->key.number == number && candidate->key.kind == kind;
        }))
        return node;

    auto* node = kmem_new<ptyfs_node>();
    node->key = {kind, number};
    node->fileno = fileno;
    node->mode = kind == PTYFS_ROOT ? ROOT_MODE : TERMINAL_MODE;
    node->update = PTYFS_ACCESS | PTYFS_MODIFY | PTYFS_CHANGE;
    ptyfs_itimes(node, nullptr, nullptr, nullptr);
    node->birthtime = node->ctime;
    bucket.push_front(node);
    return node;
}

int ptyfs_allocvp(mount* mp, vnode** vpp, ptyfs_kind kind, uint32_t number)
{
    const ptyfs_key key = {kind, number};
    return vcache_get(mp, &key, sizeof key, vpp);
}

int ptyfs_loadvnode(mount*, vnode* vp, const void* key_bytes, size_t key_length, const void** new_key)
{
    ptyfs_key key;
    KASSERT(key_length == sizeof key);
    memcpy(&key, key_bytes, sizeof key);
    ptyfs_node* node = ptyfs_get_node(key.kind, key.number);
    switch (key.kind) {
    case PTYFS_SLAVE:
    case PTYFS_MASTER:
        vp->type = VCHR;
        spec_node_init(vp, pty_makedev(key.kind == PTYFS_SLAVE ? PTY_SLAVE : PTY_MASTER, key.number));
        break;
    case PTYFS_ROOT:
        vp->type = VDIR;
        vp->vflag |= VF_ROOT;
        break;
    default:
        panic("ptyfs_loadvnode");
    }
    vp->tag = VT_PTYFS;
    vp->op = ptyfs_vnodeop_p;
    vp->data = node;
    uvm_vnp_setsize(vp, 0);
    *new_key = &node->key;
    return 0;
}

void ptyfs_itimes(ptyfs_node* node, const timespec* access, const timespec* modify, const timespec* change)
{
    if (!node->update)
        return;
    timespec now;
    vfs_timestamp(&now);
    if (node->update & PTYFS_ACCESS)
        node->atime = access ? *access : now;
    if (node->update & PTYFS_MODIFY)
        node->mtime = modify ? *modify : now;
    if (node->update & PTYFS_CHANGE)
        node->ctime = change ? *change : now;
    node->update = 0;
}

void ptyfs_set_active(ptyfs_mount_data* pmnt, int number)
{
    const size_t needed = size_t(number) / 8 + 1;
    uint8_t* unused = nullptr;
    size_t unused_size = 0;
    mutex_enter(&pmnt->lock);
    if (needed > pmnt->map_size) {
        // The allocation may sleep; another thread may have grown the map meanwhile.
        const size_t size = roundup2<size_t>((size_t(number) + 8) / 8, MAP_UNIT);
        mutex_exit(&pmnt->lock);
        auto* map = static_cast<uint8_t*>(kmem_zalloc(size, KM_SLEEP));
        mutex_enter(&pmnt->lock);
        if (size > pmnt->map_size) {
            if (pmnt->map_size)
                memcpy(map, pmnt->map, pmnt->map_size);
            unused = std::exchange(pmnt->map, map);
            unused_size = std::exchange(pmnt->map_size, size);
        } else {
            unused = map;
            unused_size = size;
        }
    }
    pmnt->map[number / 8] |= uint8_t(1u << (number % 8));
    mutex_exit(&pmnt->lock);
    if (unused_size)
        kmem_free(unused, unused_size);
}

void ptyfs_clr_active(ptyfs_mount_data* pmnt, int number)
{
    mutex_guard held(pmnt->lock);
    if (size_t(number) / 8 < pmnt->map_size)
        pmnt->map[number / 8] &= uint8_t(~(1u << (number % 8)));
}

int ptyfs_next_active(ptyfs_mount_data* pmnt, int number)
{
    mutex_guard held(pmnt->lock);
    if (number < 0)
        return -1;
    for (size_t n = size_t(number); n / 8 < pmnt->map_size; n++)
        if (pmnt->map[n / 8] & (1u << (n % 8)))
            return int(n);
    return -1;
}
