// The user-space file system: every operation the server must answer becomes a message to the server's
// /dev/putter instance, and the reply written back is applied to the vnode.
//
// A message travels with its park, which the caller, the queue it is on and a reading server each hold a
// reference to. Lock order: the mount lock, then a park's lock; a node's size lock, then its node lock. No
// lock but a node's size lock is held while waiting for the server.
#pragma once

#include "abi/puffs.h"
#include "kern/fd/select.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/list.h"
#include "miscfs/genfs/genfs_node.h"

struct lockf;
struct lookup_component;
struct putter_instance;
struct puffs_mount;

// puffs_park::flags
inline constexpr uint32_t PARK_WAITER_GONE = 0x01;
inline constexpr uint32_t PARK_DONE = 0x02;
inline constexpr uint32_t PARK_ON_SEND_QUEUE = 0x04;
inline constexpr uint32_t PARK_ON_REPLY_QUEUE = 0x08;
inline constexpr uint32_t PARK_HAS_CALLBACK = 0x10;
inline constexpr uint32_t PARK_WANTS_REPLY = 0x20;
inline constexpr uint32_t PARK_HAS_ERROR = 0x40;

// Runs with the park's lock held and must not wait for the server.
using puffs_callback = void (*)(puffs_mount* pmp, puffs_header* reply, void* argument);

struct puffs_park {
    puffs_header* msg;
    uint32_t copy_len; // handed to the server
    uint32_t buf_len;  // the longest reply taken
    // For a server of the earlier format: the message in the current one while `msg` is its old form.
    puffs_header* saved;
    uint32_t saved_len;
    puffs_callback done;
    void* done_argument;
    uint32_t flags;
    int32_t refs;
    condvar cv;
    mutex lock; // the flags, the references and the condition variable
    list_link<puffs_park> link;
};

using park_queue = list<puffs_park, &puffs_park::link>;

// puffs_mount::status
inline constexpr uint8_t PUFFS_MOUNTING = 1;
inline constexpr uint8_t PUFFS_RUNNING = 2;
inline constexpr uint8_t PUFFS_DYING = 3;

// The server-operation thread's work.
enum class sopreq_type : uint32_t { exit = 0, flush = 1, unmount = 2, node_release = 3, notice = 4 };

// An error notice that a completion found, to be sent from the thread, since a completion may not send.
struct puffs_deferred_notice {
    const char* text;
    int32_t error;
    uint32_t cookie;
    puffs_error_kind kind;
};

struct puffs_sopreq {
    uint8_t frame[sizeof(puffs_flush)]; // a node release keeps the cookie here
    puffs_deferred_notice notice;
    int due; // the tick at which a node release is to be done
    sopreq_type type;
    list_link<puffs_sopreq> link;
};

struct puffs_mount {
    mutex lock; // all below but the server-operation fields
    puffs_mount_args args;
    park_queue send_queue;
    uint32_t send_queue_length;
    condvar send_cv; // "puffsget": readers of the descriptor
    uint32_t max_message;
    park_queue reply_queue;
    mount* mp;
    vnode* root; // once asked for
    uint32_t root_cookie;
    vtype root_type;
    uint32_t root_size;
    dev_t root_rdev;
    putter_instance* instance;
    int32_t refs;
    condvar refs_cv;    // "puffsref": the references reached 0
    condvar unmount_cv; // "puffsum": an unmount request to the server ended
    bool unmounting;
    uint8_t status;
    uint64_t next_request;
    bool old_format;

    mutex sop_lock;
    condvar sop_cv; // "puffsop"
    int sop_threads;
    list<puffs_sopreq, &puffs_sopreq::link> sop_queue;  // the server's requests, done at once
    list<puffs_sopreq, &puffs_sopreq::link> node_queue; // node releases, each when due
};

// How long the server-operation thread sleeps when names and attributes are kept for a time, and how far a
// name found again is trusted beyond that.
extern int puffs_sopreq_expire_timeout;

inline puffs_mount* mount_to_puffs(const mount* mp) { return static_cast<puffs_mount*>(mp->data); }
inline bool puffs_flag(const puffs_mount* pmp, uint32_t flag) { return pmp->args.flags & flag; }
// Whether the server answers vnode operation `op`.
inline bool puffs_implements(const puffs_mount* pmp, unsigned op)
{
    return puffs_flag(pmp, PUFFS_MOUNT_ALL_OPERATIONS) ||
           (op < PUFFS_VNODE_OPERATIONS && pmp->args.operations[op]);
}
// The data one message may carry.
inline uint32_t puffs_bulk(const puffs_mount* pmp) { return pmp->max_message - PUFFS_BULK_OVERHEAD; }

// puffs_node::flags
inline constexpr uint32_t PNODE_NO_REF = 0x001;
inline constexpr uint32_t PNODE_DYING = 0x002;
inline constexpr uint32_t PNODE_FAF = 0x004;
inline constexpr uint32_t PNODE_DO_INACTIVE = 0x008;
inline constexpr uint32_t PNODE_MC_ATIME = 0x010;
inline constexpr uint32_t PNODE_MC_CTIME = 0x020;
inline constexpr uint32_t PNODE_MC_MTIME = 0x040;
inline constexpr uint32_t PNODE_MC_SIZE = 0x080;
inline constexpr uint32_t PNODE_SOP_RELEASE = 0x100;
inline constexpr uint32_t PNODE_RDIRECT = 0x200;
inline constexpr uint32_t PNODE_WDIRECT = 0x400;
inline constexpr uint32_t PNODE_METADATA = PNODE_MC_ATIME | PNODE_MC_CTIME | PNODE_MC_MTIME | PNODE_MC_SIZE;

// puffs_updatenode()
inline constexpr int PUFFS_UPDATE_ATIME = 0x1;
inline constexpr int PUFFS_UPDATE_CTIME = 0x2;
inline constexpr int PUFFS_UPDATE_MTIME = 0x4;
inline constexpr int PUFFS_UPDATE_SIZE = 0x8;

struct puffs_node {
    genfs_node gnode; // first, as genfs expects
    mutex lock;       // the references, the flags' poll bits and the ready events
    int32_t refs;     // the vnode's, and one for each request in flight that names the node
    int32_t lookups;  // times handed out since the server last heard of the node
    uint32_t cookie;  // the vnode cache's key
    vnode* vp;
    uint32_t flags;
    selinfo sel;
    uint16_t ready_events;
    timespec mc_atime, mc_ctime, mc_mtime;
    uint64_t mc_size;
    uint64_t server_size;
    lockf* locks;
    mutex size_lock; // the size-changing operations and their requests
    vnode* parent;   // with the parent cache, referenced
    // Kept for the times the server gives (in clock ticks): names leading here, and the attributes.
    int name_expiry, name_grace;
    int attr_expiry;
    puffs_attributes* cached_attributes;
};

// Whether the tick `when` has come, across the counter's wrap.
bool puffs_tick_passed(int when);

inline puffs_node* vnode_to_pnode(const vnode* vp) { return static_cast<puffs_node*>(vp->data); }

extern vnodeop_p puffs_vnodeop_p, puffs_specop_p, puffs_fifoop_p, puffs_msgop_p;
extern const opv_desc* const puffs_vnodeopv_descs[];

// Messages.
void puffs_msgif_init();
void puffs_msgif_destroy();
[[nodiscard]] int puffs_msgmem_alloc(size_t length, puffs_park** park, void** message, bool may_sleep);
void puffs_msgmem_release(puffs_park* park);
void puffs_msg_setfaf(puffs_park* park);
void puffs_msg_setdelta(puffs_park* park, size_t delta);
void puffs_msg_setinfo(puffs_park* park, uint16_t op_class, uint16_t op_type, uint32_t cookie);
void puffs_msg_setcall(puffs_park* park, puffs_callback done, void* argument);
void puffs_msg_enqueue(puffs_mount* pmp, puffs_park* park);
[[nodiscard]] int puffs_msg_wait(puffs_mount* pmp, puffs_park* park);
[[nodiscard]] int puffs_msg_wait2(puffs_mount* pmp, puffs_park* park, puffs_node* first, puffs_node* second);
void puffs_msg_sendresp(puffs_mount* pmp, const puffs_header* frame, int error);
void puffs_senderr(puffs_mount* pmp, puffs_error_kind kind, int error, const char* text, uint32_t cookie);
// The same from a completion: the server-operation thread sends it. `text` must be a constant.
void puffs_senderr_later(puffs_mount* pmp, puffs_error_kind kind, int error, const char* text,
                         uint32_t cookie);
void puffs_mp_reference(puffs_mount* pmp); // mount lock held
void puffs_mp_release(puffs_mount* pmp);   // mount lock held
void puffs_userdead(puffs_mount* pmp);     // mount lock held
void puffs_sop_thread(void* argument);
extern const struct putter_user_ops puffs_putter;

// A result the server may not give becomes EPROTO, and the server hears of it.
[[nodiscard]] int puffs_check_result(puffs_mount* pmp, int result, const char* operation, uint32_t cookie);

// Nodes.
void puffs_node_pools_init();
void puffs_node_pools_destroy();
int puffs_vfsop_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key);
[[nodiscard]] int puffs_getvnode(mount* mp, uint32_t cookie, vtype type, uint64_t size, dev_t rdev,
                                 vnode** vpp);
[[nodiscard]] int puffs_getvnode1(mount* mp, uint32_t cookie, vtype type, uint64_t size, dev_t rdev,
                                  bool may_exist, vnode** vpp);
[[nodiscard]] int puffs_newnode(mount* mp, vnode* dvp, vnode** vpp, uint32_t cookie, lookup_component* cnp,
                                vtype type, dev_t rdev);
inline constexpr int PUFFS_NO_SUCH_NODE = -1;
[[nodiscard]] int puffs_cookie2vnode(puffs_mount* pmp, uint32_t cookie, vnode** vpp);
void puffs_referencenode(puffs_node* pn); // node lock held
void puffs_releasenode(puffs_node* pn);
void puffs_putvnode(vnode* vp);
void puffs_updatenode(puffs_node* pn, int which, uint64_t size);
void puffs_credcvt(puffs_credential* out, const kauth_cred* cred);
void puffs_makecn(puffs_component* out, puffs_credential* out_cred, const lookup_component* cnp,
                  bool full_path);
void puffs_to_vattr(vattr* out, const puffs_attributes& in);
void puffs_from_vattr(puffs_attributes* out, const vattr& in);

// puffs_update_va()
inline constexpr int SETATTR_CHSIZE = 0x1;
inline constexpr int SETATTR_ASYNC = 0x2;
void puffs_update_va(vnode* vp, vattr* out, const puffs_attributes& server, const puffs_ttl* va_ttl,
                     const puffs_ttl* cn_ttl, int flags);
