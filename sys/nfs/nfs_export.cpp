// Export lists: which clients may use which file system, read-only or not, and as whom; and the public
// (WebNFS) export.
#include "abi/errno.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/socket.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/sleepq.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "net/radix.h"
#include "nfs/nfs_srv.h"

// Keeps, for each exported mount, the client addresses that may use it, and answers each NFS
// request's question of who the client is there. Updates come in through mountd_set_exports_list,
// which finds the mount's record, making one if needed, and clears it or adds entries to it under
// the writer lock. Requests go through netexport_check, which picks the client's tree entry or the
// mount's default one. The flags MNT_EXPORTED, MNT_DEFEXPORTED and MNT_EXPUBLIC on the mount
// mirror what its record holds, so both must change together. A cleared record stays listed until
// unmount or netexport_fini removes it.
static constexpr int NETEXPORT_FAMILIES = 38;
static constexpr int EXPORT_ADDRESS_MAX = 224; // the data of one mbuf
// Flag in an old-style entry that turns the update into an empty list, which clears the mount's
// exports.
static constexpr uint32_t OLD_DELEXPORT = 0x20000;
static constexpr size_t INDEX_NAME_SIZE = NFS_MAXNAMLEN + 1;

// A tree entry is one allocation: this struct, then the address bytes, then the mask bytes. The
// tree links into nodes and keeps pointers to the key, so an entry must not move while it is in a
// tree.
struct netcred {
    radix_node nodes[2]; // first: a tree lookup returns the entry itself
    int refcount;
    int flags;
    kauth_cred* anon;
    size_t size; // of the allocation
    uint8_t* address;
    uint8_t* mask; // null for a host
};

// The trees are indexed by address family and made on first use. default_entry is embedded here,
// so it must never go to free_netcred.
struct netexport {
    netexport* next;
    mount* mp;
    netcred default_entry;
    radix_node_head* trees[NETEXPORT_FAMILIES];
};

static constinit netexport* netexport_list;
static constinit rwlock netexport_lock;
constinit nfs_public nfs_pub;

static void netexport_unmount(mount* mp);
static int nfs_export_update_30(mount* mp, user_ptr<const char> path, void* data, size_t length);

constinit vfs_hooks nfs_export_hooks = {.unmount = netexport_unmount, .reexport = nfs_export_update_30};

void netexport_init() { rw_init(&netexport_lock); }

// netexport_check takes no lock itself: callers hold this one around it for as long as they use
// the credential it hands out, because clearing the exports frees that credential.
void netexport_rdlock() { rw_enter(&netexport_lock, RW_READER); }
void netexport_rdunlock() { rw_exit(&netexport_lock); }

bool netexport_hasexports() { return netexport_list || nfs_pub.valid; }

// What stored points at depends on the family: the bare 4-byte address in network order for
// AF_INET, an mbuf holding a whole sockaddr_in6 for AF_INET6. Ports are not compared, and a null
// client or another family never matches.
int netaddr_match(int family, const void* stored, const mbuf* client)
{
    if (!client)
        return 0;
    const auto* sa = client->data_as<sockaddr>();
    if (sa->sa_family != family)
        return 0;
    if (family == AF_INET)
        return *static_cast<const uint32_t*>(stored) == client->data_as<sockaddr_in>()->sin_addr.s_addr;
    if (family == AF_INET6) {
        const auto* mine = static_cast<const mbuf*>(stored)->data_as<sockaddr_in6>();
        return memcmp(&mine->sin6_addr, &client->data_as<sockaddr_in6>()->sin6_addr,
                      sizeof mine->sin6_addr) == 0;
    }
    return 0;
}

static netexport* find_record(const mount* mp)
{
    for (netexport* ne = netexport_list; ne; ne = ne->next)
        if (ne->mp == mp)
            return ne;
    return nullptr;
}

// The whole sockaddr becomes the tree key, so port and padding must be zero and sa_len exact.
// Masks pass through the same test and must have the same shape.
static bool sacheck(const uint8_t* bytes, size_t length)
{
    const auto* sa = reinterpret_cast<const sockaddr*>(bytes);
    if (length < 2)
        return false;
    if (sa->sa_family == AF_INET) {
        if (sa->sa_len != sizeof(sockaddr_in) || length < sizeof(sockaddr_in))
            return false;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(bytes);
        if (sin->sin_port != 0)
            return false;
        for (uint8_t b : sin->sin_zero)
            if (b)
                return false;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        if (sa->sa_len != sizeof(sockaddr_in6) || length < sizeof(sockaddr_in6))
            return false;
        return reinterpret_cast<const sockaddr_in6*>(bytes)->sin6_port == 0;
    }
    return false;
}

static void free_netcred(netcred* np)
{
    if (np->anon)
        kauth_cred_free(np->anon);
    kmem_free(np, np->size);
}

// Callback for rn_walktree, which finds the next leaf before calling, so the current one may be
// deleted and freed here. Returning 0 keeps the walk going.
static int drop_entry(radix_node* rn, void* argument)
{
    auto* head = static_cast<radix_node_head*>(argument);
    auto* np = reinterpret_cast<netcred*>(rn);
    (void)rn_delete(np->address, np->mask, head);
    if (--np->refcount <= 0)
        free_netcred(np);
    return 0;
}

// Leaves MNT_EXPUBLIC on the mount alone; netexport_clear drops that flag itself, and set_public
// sets it again right after.
static void clear_public()
{
    nfs_pub.valid = 0;
    if (nfs_pub.handle)
        vfs_composefh_free(std::exchange(nfs_pub.handle, nullptr));
    if (nfs_pub.index_name)
        kmem_free(std::exchange(nfs_pub.index_name, nullptr), INDEX_NAME_SIZE);
    nfs_pub.mount = nullptr;
}

static void netexport_clear(netexport* ne)
{
    mount* mp = ne->mp;
    // The public export can be trusted to be this mount's: set_public refuses with EBUSY while
    // another mount holds it.
    if (mp->flag & MNT_EXPUBLIC) {
        if (nfs_pub.valid)
            clear_public();
        mp->flag &= ~MNT_EXPUBLIC;
    }
    for (radix_node_head*& head : ne->trees) {
        if (!head)
            continue;
        (void)rn_walktree(head, drop_entry, head);
        kmem_delete(std::exchange(head, nullptr));
    }
    if (mp->flag & MNT_DEFEXPORTED) {
        if (ne->default_entry.anon)
            kauth_cred_free(std::exchange(ne->default_entry.anon, nullptr));
    }
    mp->flag &= ~(MNT_EXPORTED | MNT_DEFEXPORTED);
}

// Everything that can fail, the handle and the copy of the index name, is done before the old
// public export is dropped, so an error leaves the old one in force.
static int set_public(netexport* ne, const export_spec& spec)
{
    mount* mp = ne->mp;
    if (nfs_pub.valid && nfs_pub.mount != mp)
        return EBUSY;
    vnode* root;
    TRY(VFS_ROOT(mp, VL_EXCLUSIVE, &root));
    fhandle* handle;
    const int error = vfs_composefh_alloc(root, &handle);
    // Releases both the lock and the reference that VFS_ROOT gave, before the error is looked at,
    // so that a failure does not leave the root locked.
    vput(root);
    TRY(error);
    char* index = nullptr;
    if (spec.index_file) {
        index = static_cast<char*>(kmem_alloc(INDEX_NAME_SIZE, KM_SLEEP));
        size_t copied;
        int bad = copyinstr(user_ptr<const char>(spec.index_file), index, INDEX_NAME_SIZE - 1, &copied);
        // The index is a single name within a directory, not a path.
        if (!bad && strchr(index, '/'))
            bad = EINVAL;
        if (bad) {
            kmem_free(index, INDEX_NAME_SIZE);
            vfs_composefh_free(handle);
            return bad;
        }
    }
    // Setting it again on the same file system replaces what it held.
    clear_public();
    nfs_pub.handle = handle;
    nfs_pub.index_name = index;
    nfs_pub.mount = mp;
    nfs_pub.valid = 1;
    mp->flag |= MNT_EXPUBLIC;
    return 0;
}

// Lowers an sa_len that claims more than was copied. With length 8 and sa_len 16, it becomes 8,
// which sacheck then refuses as not the size of a sockaddr_in.
static int copy_address(user_ptr<const void> from, size_t length, uint8_t* to)
{
    TRY(copyin(from, to, length));
    auto* sa = reinterpret_cast<sockaddr*>(to);
    if (sa->sa_len > length)
        sa->sa_len = uint8_t(length);
    return 0;
}

static radix_node_head* tree_for(netexport* ne, int family)
{
    if (family <= 0 || family >= NETEXPORT_FAMILIES)
        return nullptr;
    if (ne->trees[family])
        return ne->trees[family];
    // A tree needs a domain that supports routing lookups; its rtoffset tells where in the
    // sockaddr the comparison starts. The null result becomes ENOBUFS in add_entry.
    const domain* dom = pffinddomain(family);
    if (!dom || !dom->rtattach)
        return nullptr;
    auto* head = kmem_new<radix_node_head>();
    rn_inithead(head, unsigned(dom->rtoffset), SOCKADDR_MAX_SIZE);
    ne->trees[family] = head;
    return head;
}

// An entry without MNT_EXPORTED is accepted and ignored. Zero address length means the default
// entry for clients that no tree matches; otherwise the address goes into the tree of its family.
// Needs the writer lock.
static int add_entry(netexport* ne, const export_spec& spec)
{
    mount* mp = ne->mp;
    if (!(spec.flags & MNT_EXPORTED))
        return 0;
    if (spec.flags & MNT_EXPUBLIC)
        TRY(set_public(ne, spec));
    if (spec.address_length == 0) {
        // A second default is refused even if it equals the first; replacing one takes a clear
        // beforehand.
        if (mp->flag & MNT_DEFEXPORTED)
            return EPERM;
        ne->default_entry.flags = spec.flags;
        ne->default_entry.anon = kauth_cred_alloc();
        kauth_uucred_to_cred(ne->default_entry.anon, &spec.anon);
        mp->flag |= MNT_DEFEXPORTED | MNT_EXPORTED;
        return 0;
    }
    if (spec.address_length < 1 || spec.address_length > EXPORT_ADDRESS_MAX || spec.mask_length < 0 ||
        spec.mask_length > EXPORT_ADDRESS_MAX)
        return EINVAL;
    const size_t address_length = size_t(spec.address_length), mask_length = size_t(spec.mask_length);
    // Address and mask share the allocation: a 16-byte address with a 16-byte mask takes
    // sizeof(netcred) + 32 bytes. Without a mask, the zeroed memory leaves np->mask null.
    const size_t size = sizeof(netcred) + address_length + mask_length;
    auto* np = static_cast<netcred*>(kmem_zalloc(size, KM_SLEEP));
    np->size = size;
    np->anon = kauth_cred_alloc();
    np->address = reinterpret_cast<uint8_t*>(np + 1);
    auto fail = [np](int error) {
        free_netcred(np);
        return error;
    };
    if (const int error = copy_address(user_ptr<const void>(spec.address), address_length, np->address))
        return fail(error);
    if (!sacheck(np->address, address_length))
        return fail(EINVAL);
    const int family = reinterpret_cast<const sockaddr*>(np->address)->sa_family;
    if (mask_length) {
        np->mask = np->address + address_length;
        if (const int error = copy_address(user_ptr<const void>(spec.mask), mask_length, np->mask))
            return fail(error);
        if (reinterpret_cast<const sockaddr*>(np->mask)->sa_family != family ||
            !sacheck(np->mask, mask_length))
            return fail(EINVAL);
    }
    radix_node_head* head = tree_for(ne, family);
    if (!head)
        return fail(ENOBUFS);
    // On success the tree owns np, so fail must not be used after this. Null means that the same
    // address and mask are already there.
    if (rn_addroute(np->address, np->mask, head, np->nodes)) {
        np->refcount = 1;
        np->flags = spec.flags;
        kauth_uucred_to_cred(np->anon, &spec.anon);
        mp->flag |= MNT_EXPORTED;
        return 0;
    }
    radix_node* found = rn_lookup(np->address, np->mask, head);
    if (!found)
        return fail(EPERM);
    auto* existing = reinterpret_cast<netcred*>(found);
    // Repeating an entry with equal flags and anonymous credential counts as success; a differing
    // one is refused, and the existing entry stays unchanged.
    if (existing->flags != spec.flags || kauth_cred_uucmp(existing->anon, &spec.anon) != 0)
        return fail(EPERM);
    mp->flag |= MNT_EXPORTED;
    // Frees the unused duplicate and reports success.
    return fail(0);
}

int mountd_set_exports_list(const nfssvc_exportlist* list, lwp* l, mount* given, int command)
{
    TRY(kauth_authorize_network(l->cred, KAUTH_NETWORK_NFS, KAUTH_NETWORK_NFS_EXPORT));
    mount* mp;
    {
        pathbuf_ref path;
        TRY(pathbuf_copyin(user_ptr<const char>(list->path), path.out()));
        namei_data nd(NAMEI_LOOKUP, NF_FOLLOWLAST | NF_LOCKRESULT, path);
        TRY(namei(&nd));
        vnode* vp = nd.vp;
        mp = vp->mount;
        size_t size = 0;
        // A probe with no room: a file system that can make handles answers E2BIG, as no handle
        // fits in 0 bytes. Any other answer means it cannot be exported.
        if (VFS_VPTOFH(vp, nullptr, &size) != E2BIG) {
            vput(vp);
            return EOPNOTSUPP;
        }
        // The mount must be held busy before vput gives up the vnode, which until then is what
        // ties us to it.
        if (const int error = vfs_busy(mp)) {
            vput(vp);
            return error;
        }
        vput(vp);
    }
    // Skipped when the caller passes a mount, as nfs_export_update_30 does from within an update
    // of it. This lock comes before netexport_lock.
    if (!given)
        mutex_enter(mp->updating);
    rw_enter(&netexport_lock, RW_WRITER);
    netexport* ne = find_record(mp);
    if (!ne) {
        ne = kmem_new<netexport>();
        ne->mp = mp;
        ne->next = netexport_list;
        netexport_list = ne;
    }
    int error = 0;
    if (command == NFSSVC_SETEXPORTSLIST) {
        if (list->count == 0)
            netexport_clear(ne);
        else if (list->count == 1)
            error = add_entry(ne, list->entries[0]);
        else {
            printf("%s: the set command takes one entry at a time; a list goes with replace\n",
                   "mountd_set_exports_list");
            error = EOPNOTSUPP;
        }
    } else if (command == NFSSVC_REPLACEEXPORTSLIST) {
        // The old list goes first, and adding stops at the first error. If the second of three
        // entries fails, the first alone remains exported.
        netexport_clear(ne);
        for (uint32_t i = 0; i < list->count && !error; i++)
            error = add_entry(ne, list->entries[i]);
    } else {
        printf("%s: unknown command %#x\n", "mountd_set_exports_list", unsigned(command));
        error = EOPNOTSUPP;
    }
    rw_exit(&netexport_lock);
    if (!given)
        mutex_exit(mp->updating);
    vfs_unbusy(mp);
    return error;
}

int netexport_check(const fsid_t* fsid, mbuf* client, mount** mpp, int* flags, kauth_cred** anon)
{
    if (!netexport_list)
        return EACCES;
    netexport* ne = netexport_list;
    // The handle may sit unaligned in the request.
    fsid_t wanted;
    memcpy(&wanted, fsid, sizeof wanted);
    for (; ne; ne = ne->next)
        if (memcmp(&ne->mp->stat.f_fsidx, &wanted, sizeof wanted) == 0)
            break;
    if (!ne || !(ne->mp->flag & MNT_EXPORTED))
        return EACCES;
    const netcred* chosen = nullptr;
    if (client) {
        const int family = client->data_as<sockaddr>()->sa_family;
        if (family > 0 && family < NETEXPORT_FAMILIES && ne->trees[family]) {
            // A match can end on one of the tree's own marker nodes, which is not part of a
            // netcred; RNF_ENTRY tells real entries apart, so the cast depends on it.
            if (radix_node* rn = rn_match(client->data, ne->trees[family]); rn && (rn->rn_flags & RNF_ENTRY))
                chosen = reinterpret_cast<const netcred*>(rn);
        }
    }
    if (!chosen) {
        if (!(ne->mp->flag & MNT_DEFEXPORTED))
            return EACCES;
        chosen = &ne->default_entry;
    }
    *mpp = ne->mp;
    *flags = chosen->flags;
    *anon = chosen->anon;
    return 0;
}

static void netexport_unmount(mount* mp)
{
    rw_enter(&netexport_lock, RW_WRITER);
    // Walking by link pointer lets the head and later records be unlinked the same way; a mount
    // without a record ends the walk at null.
    netexport** link = &netexport_list;
    while (*link && (*link)->mp != mp)
        link = &(*link)->next;
    netexport* ne = *link;
    if (ne) {
        netexport_clear(ne);
        *link = ne->next;
    }
    rw_exit(&netexport_lock);
    kmem_delete(ne);
}

// The older interface: an update of a file system whose arguments are its device name and one entry.
struct export_args30 {
    const char* fspec;
    export_spec spec;
};

static int nfs_export_update_30(mount* mp, user_ptr<const char> path, void* data, size_t length)
{
    // Arguments too short to hold an entry are not about exports.
    if (length < sizeof(export_args30))
        return EJUSTRETURN;
    // A device name means an ordinary mount update, so EJUSTRETURN is given for that as well.
    const auto* args = static_cast<const export_args30*>(data);
    if (args->fspec)
        return EJUSTRETURN;
    nfssvc_exportlist list{.path = path.for_user(), .count = 1, .entries = &args->spec};
    if (args->spec.flags & OLD_DELEXPORT)
        list.count = 0;
    return mountd_set_exports_list(&list, curlwp, mp, NFSSVC_SETEXPORTSLIST);
}

// Empties the list from its head, one mount per pass. Holding the mount busy keeps it while
// netexport_lock is dropped, which is needed because updating must be taken first, as in
// mountd_set_exports_list. If the mount cannot be held, it waits up to a second and looks at the
// head afresh.
void netexport_fini()
{
    for (;;) {
        rw_enter(&netexport_lock, RW_WRITER);
        netexport* ne = netexport_list;
        if (!ne) {
            rw_exit(&netexport_lock);
            break;
        }
        mount* mp = ne->mp;
        const bool busy = vfs_busy(mp) == 0;
        rw_exit(&netexport_lock);
        if (!busy) {
            (void)kpause("nfsfini", false, hz, nullptr);
            continue;
        }
        mutex_enter(mp->updating);
        netexport_unmount(mp);
        mutex_exit(mp->updating);
        vfs_unbusy(mp);
    }
    rw_destroy(&netexport_lock);
}
