// What the vnode operations of the user-space file system share: messages released by scope, the request
// pattern, and the data path's operations, which the vnode tables name.
#pragma once

#include "fs/puffs/puffs.h"

namespace puffs_request {

inline puffs_mount* pmp_of(const vnode* vp) { return mount_to_puffs(vp->mount); }
inline bool read_only(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }

// A message of type T, or longer for the data behind it; released at the end of the scope.
template <typename T>
struct message {
    puffs_park* park = nullptr;
    T* msg = nullptr;
    int error;

    explicit message(size_t length = sizeof(T), bool may_sleep = true)
    {
        error = puffs_msgmem_alloc(length, &park, reinterpret_cast<void**>(&msg), may_sleep);
    }
    message(const message&) = delete;
    ~message() { puffs_msgmem_release(park); }
    T* operator->() const { return msg; }
};

// Sends a vnode request about `pn` and waits; the result is checked as the protocol demands.
template <typename T>
int send_and_wait(puffs_mount* pmp, message<T>& m, uint16_t op, puffs_node* pn, const char* name,
                  puffs_node* second = nullptr)
{
    puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, op, pn->cookie);
    puffs_msg_enqueue(pmp, m.park);
    return puffs_check_result(pmp, puffs_msg_wait2(pmp, m.park, pn, second), name, pn->cookie);
}

// Holds a node while a request that names it is out.
class node_hold {
public:
    explicit node_hold(puffs_node* pn) : pn_(pn)
    {
        mutex_guard held(pn->lock);
        puffs_referencenode(pn);
    }
    node_hold(const node_hold&) = delete;
    ~node_hold() { puffs_releasenode(pn_); }

private:
    puffs_node* pn_;
};

} // namespace puffs_request

// Sends the changes of `vap` with what was kept here; the node's size lock is held.
int send_setattr(vnode* vp, const vattr* vap, kauth_cred* cred, int flags);
// Sends the kept times and size, then writes back the pages of the range (an end of 0: to the file's end).
int flushvncache(vnode* vp, off_t start, off_t end, bool wait);

int puffs_vnop_read(vop_read_args* ap);
int puffs_vnop_write(vop_write_args* ap);
int puffs_vnop_fsync(vop_fsync_args* ap);
int puffs_vnop_strategy(vop_strategy_args* ap);
int puffs_vnop_bmap(vop_bmap_args* ap);
int puffs_vnop_getpages(vop_getpages_args* ap);
int puffs_vnop_fallocate(vop_fallocate_args* ap);
int puffs_vnop_fdiscard(vop_fdiscard_args* ap);
