// The client as a type of mount: its arguments, mount and unmount, the root, the statistics of the remote
// file system, file handles, the sysctl nodes and the module.
#include "abi/socket.h"
#include "arch/mips/copy.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/iostat.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/socket/syscalls.h"
#include "kern/sync/sleepq.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/vfs_module.h"
#include "lib/bits.h"
#include "lib/default_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "nfs/nfs.h"
#include "nfs/nfs_boot.h"
#include "uvm/uvm.h"

// Connects the generic mount layer to the NFS client through the nfs_vfsops table. A mount call
// enters at nfs_mount, which copies the caller's strings and file handle into kernel memory and
// passes them to mountnfs; that builds the nfsmnt record, tunes it with nfs_decode_args and
// obtains the root vnode. The record hangs on mp->data and is shared by the later operations until
// nfs_unmount tears it down. For version 3, nfs_fsinfo lowers the transfer sizes to what the
// server reports, at the latest on the first nfs_statvfs.
constinit struct nfsstats nfsstats;
static unsigned nfs_mount_count;

// The names are cut to 89 bytes by copy_name, which keeps the last byte for the terminator.
static constexpr int NAME_BUFFER = 90; // for the path and the host name, terminated
static constexpr int DEFAULT_RSIZE = 8192;
static constexpr int DEFAULT_IOTHREADS = 4;
static constexpr int DEFAULT_MAX_DIRSIZE = 8192;
// Transfer sizes are cut to multiples of this. It must stay a power of two, because nfs_fsinfo
// rounds with a mask of SIZE_GRAIN - 1.
static constexpr int SIZE_GRAIN = 512;
static constexpr int64_t STATVFS_BLOCK = 512;

// 1 + the number of the lowest set bit, counting from 1: the shift of a power of two.
static int block_shift(int size) { return ffs(uint32_t(size)) - 1; }

// Reads the version from nmp->flags, so the flags must be stored before this is called. Version 2
// has one limit whatever the socket; version 3 has a separate one for datagrams.
static int largest_transfer(const nfsmnt* nmp, int socket_type)
{
    if (!nfs_is_v3(nmp))
        return NFS_V2MAXDATA;
    return socket_type == SOCK_DGRAM ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
}

// A size in bytes asked for: whole grains, at least one.
static int grained(int asked) { return max(asked / SIZE_GRAIN * SIZE_GRAIN, SIZE_GRAIN); }

// Applies the arguments to the record, both for a new mount and for an update. A value that was
// not asked for, or is out of range, leaves the field as it was, so the caller must have set
// defaults first. Nothing is reported back: requests that do not fit are clamped or ignored.
static void nfs_decode_args(nfsmnt* nmp, nfs_args* argp, lwp*)
{
    bool reconnect = false;
    {
        // Network soft interrupts are held off only while the flags are adjusted, compared and
        // stored.
        spl_guard at_softnet(splsoftnet());
        // An unconnected socket makes sense only for datagrams, so the flag is dropped for
        // streams. This changes the caller's structure as well.
        if (argp->socket_type == SOCK_STREAM)
            argp->flags &= ~NFSARG_NOCONN;
        if (!(argp->flags & NFSARG_V3))
            argp->flags &= ~NFSARG_XLATECOOKIE;
        // Must compare before the flags are overwritten below. A change of NFSARG_NOCONN either
        // way needs a new socket, but NFSARG_RESVPORT does so only when it is newly set: giving it
        // up keeps the present connection.
        reconnect = ((argp->flags ^ nmp->flags) & NFSARG_NOCONN) ||
                    ((argp->flags & NFSARG_RESVPORT) && !(nmp->flags & NFSARG_RESVPORT));
        nmp->flags = argp->flags;
    }

    const int second = nfs_timer_hz();
    if ((argp->flags & NFSARG_TIMEO) && argp->asked_timeout > 0) {
        // The request is in tenths of a second and becomes timer ticks, rounded to the nearest.
        // With 5 ticks a second, 15 tenths give (75 + 5) / 10 = 8 ticks. The 64-bit product keeps
        // a huge request from overflowing before the clamp.
        const int64_t ticks = (int64_t(argp->asked_timeout) * second + 5) / 10;
        // Never below one second, however small the request.
        nmp->timeout = int(clamp<int64_t>(ticks, second, int64_t(NFS_MAXTIMEO) * second));
    }
    if ((argp->flags & NFSARG_RETRANS) && argp->asked_retransmits >= 2)
        nmp->max_retries = min(argp->asked_retransmits, NFS_MAXREXMIT);

    // Taken after the flags are stored and from the socket type now asked for, since an update may
    // change it.
    const int largest = largest_transfer(nmp, argp->socket_type);
    if ((argp->flags & NFSARG_WSIZE) && argp->asked_write_size > 0) {
        const int size = min(grained(argp->asked_write_size), largest);
        reconnect |= size != nmp->write_size;
        nmp->write_size = size;
    } else {
        // Even without a request the old size may be too large for the new socket type, so it is
        // capped again.
        nmp->write_size = min(nmp->write_size, largest);
    }
    if ((argp->flags & NFSARG_RSIZE) && argp->asked_read_size > 0) {
        const int size = min(grained(argp->asked_read_size), largest);
        reconnect |= size != nmp->read_size;
        nmp->read_size = size;
    } else {
        nmp->read_size = min(nmp->read_size, largest);
    }
    // Three cases: an explicit size is cut to whole grains and clamped; otherwise an explicit read
    // size carries over to directories; otherwise the old size stays. The cap that follows covers
    // all three.
    if ((argp->flags & NFSARG_READDIRSIZE) && argp->asked_readdir_size > 0)
        nmp->readdir_size =
            clamp(argp->asked_readdir_size / SIZE_GRAIN * SIZE_GRAIN, SIZE_GRAIN, DEFAULT_MAX_DIRSIZE);
    else if (argp->flags & NFSARG_RSIZE)
        nmp->readdir_size = nmp->read_size;
    nmp->readdir_size = min(nmp->readdir_size, largest);

    if ((argp->flags & NFSARG_MAXGRPS) && argp->asked_max_groups >= 0 &&
        argp->asked_max_groups <= NFS_MAXGRPS)
        nmp->max_groups = argp->asked_max_groups;
    if ((argp->flags & NFSARG_READAHEAD) && argp->asked_readahead >= 0 &&
        argp->asked_readahead <= NFS_MAXRAHEAD)
        nmp->readahead = argp->asked_readahead;
    if ((argp->flags & NFSARG_DEADTHRESH) && argp->asked_dead_threshold >= 1 &&
        argp->asked_dead_threshold <= NFS_MAXDEADTHRESH)
        nmp->dead_threshold = argp->asked_dead_threshold;

    // On a new mount mountnfs has already stored the same type and protocol, so this takes the
    // other branch. In both branches a reconnect is wanted only if a socket exists to be replaced.
    if (argp->socket_type != nmp->socket_type || argp->protocol != nmp->socket_protocol) {
        nmp->socket_type = argp->socket_type;
        nmp->socket_protocol = argp->protocol;
        reconnect = nmp->socket != nullptr;
    } else {
        reconnect = reconnect && nmp->socket != nullptr;
    }
    if (!reconnect)
        return;
    nfs_safedisconnect(nmp);
    if (nmp->socket_type != SOCK_DGRAM)
        return; // a stream connects on its next request
    // A datagram socket is reconnected here, trying again after a sleep of hz ticks, about a
    // second, until it succeeds. The caller therefore waits for as long as connecting fails.
    while (nfs_connect(nmp, nullptr, &lwp0) != 0) {
        printf("nfs_args: retrying connect\n");
        kpause("nfscn3", false, hz, nullptr);
    }
}

// Undoes the initialisation in mountnfs, so a lock or condition variable added there needs its
// counterpart here. The callers disconnect and clear mp->data first, so that the mount no longer
// points to freed memory.
static void destroy_record(nfsmnt* nmp)
{
    mutex_destroy(&nmp->lock);
    cv_destroy(&nmp->receive_cv);
    cv_destroy(&nmp->send_cv);
    cv_destroy(&nmp->async_cv);
    cv_destroy(&nmp->disconnect_cv);
    cv_destroy(&nmp->agent_cv);
    cv_destroy(&nmp->delivered_cv);
    rw_destroy(&nmp->commit_lock);
    nfs_freenicknames(nmp);
    kmem_delete(nmp);
}

// The root's owner asks for the attributes the mount needs, as the server will let it.
static int read_root_attributes(vnode* vp, vattr* va) { return VOP_GETATTR(vp, va, kauth_cred_get()); }

// The directory cookies of the root are read as its owner, whom the server lets read it.
static void probe_cookies(nfsmnt* nmp, vnode* vp, const vattr& va, lwp* l)
{
    // The identity is changed on a fresh credential, so the caller's own stays untouched. Real,
    // effective and saved ids are all set to the owner's.
    kauth_cred* cred = kauth_cred_alloc();
    kauth_cred_setuid(cred, va.uid);
    kauth_cred_seteuid(cred, va.uid);
    kauth_cred_setsvuid(cred, va.uid);
    kauth_cred_setgid(cred, va.gid);
    kauth_cred_setegid(cred, va.gid);
    kauth_cred_setsvgid(cred, va.gid);
    nfs_cookieheuristic(vp, &nmp->internal_flags, l, cred);
    kauth_cred_free(cred);
}

// Takes over the address mbuf in every case: it is freed at once on an update or a failure, and
// otherwise belongs to the record until nfs_unmount. On success the root vnode comes back
// referenced but unlocked, and that one reference is the mount's own.
int mountnfs(nfs_args* argp, mount* mp, mbuf* address, const char* path, const char* host, vnode** vpp,
             lwp* l)
{
    // A negative count means that the number of I/O threads was never set, so the first mount
    // chooses the default. Zero is left alone as a deliberate setting.
    if (nfs_niothreads < 0)
        (void)nfs_set_niothreads(DEFAULT_IOTHREADS);
    if (mp->flag & MNT_UPDATE) {
        m_freem(address);
        return 0;
    }
    auto* nmp = kmem_new<nfsmnt>();
    mutex_init(&nmp->lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&nmp->receive_cv, "nfsrcv");
    cv_init(&nmp->send_cv, "nfssnd");
    cv_init(&nmp->async_cv, "nfsaio");
    cv_init(&nmp->disconnect_cv, "nfsdis");
    cv_init(&nmp->agent_cv, "nfsauth1");
    cv_init(&nmp->delivered_cv, "nfsauth2");
    rw_init(&nmp->commit_lock);
    mp->stat.f_namemax = NFS_MAXNAMLEN;
    mp->data = nmp;
    vfs_getnewfsid(mp);
    nmp->mount = mp;
    nmp->flags = argp->flags & NFSARG_V3; // the rest comes with the arguments below

    // Usable only after the locks and condition variables above are initialised, since it destroys
    // them. It frees the address through the parameter, which also covers failures before the
    // record holds the pointer.
    auto fail = [&](int error) {
        nfs_disconnect(nmp);
        mp->data = nullptr;
        destroy_record(nmp);
        m_freem(address);
        return error;
    };
    if (!(argp->flags & NFSARG_V3) && argp->file_handle_size != NFSX_V2FH)
        return fail(EINVAL);

    // These defaults must precede nfs_decode_args, which replaces only what was asked for and caps
    // the sizes it finds here.
    nmp->max_retries = NFS_RETRANS;
    nmp->max_groups = NFS_MAXGRPS;
    nmp->readahead = NFS_DEFRAHEAD;
    nmp->dead_threshold = NFS_MAXDEADTHRESH;
    nmp->max_file_size = 0xffffffffu;
    nmp->read_size = nmp->write_size = nmp->readdir_size = DEFAULT_RSIZE;
    nmp->timeout = 3 * nfs_timer_hz();
    if (const int error = set_statvfs_info(path, UIO_SYSSPACE, host, UIO_SYSSPACE, MOUNT_NFS, mp, l);
        error != 0)
        return fail(error);

    nmp->server_address = address;
    nmp->socket_type = argp->socket_type;
    nmp->socket_protocol = argp->protocol;
    nfs_decode_args(nmp, argp, l);
    // With the default sizes this is the shift of 8192, which is 13. For a size such as 1536,
    // which is no power of two, the lowest set bit gives 9, so a block still divides the transfer
    // size.
    mp->fs_bshift = block_shift(min(nmp->read_size, nmp->write_size));
    mp->dev_bshift = DEV_BSHIFT;

    // A datagram mount connects now and fails if that fails; a stream waits for its first request.
    if (nmp->socket_type == SOCK_DGRAM)
        if (const int error = nfs_connect(nmp, nullptr, l); error != 0)
            return fail(error);

    mp->stat.f_iosize = NFS_IOSIZE;
    nfsnode* np;
    if (const int error = nfs_nget1(mp, argp->file_handle, argp->file_handle_size, &np, 0); error != 0)
        return fail(error);
    vnode* vp = np->vp;
    vattr va;
    // A failure to read the attributes does not fail the mount; it only skips the cookie probe,
    // which needs the owner's ids from va.
    if (read_root_attributes(vp, &va) == 0 && nfs_is_v3(nmp) && vp->type == VDIR)
        probe_cookies(nmp, vp, va, l);
    nmp->root_vnode = vp;
    // If the type is still unknown, the root is taken for a directory, as a mount point must be
    // one.
    if (vp->type == VNON)
        vp->type = VDIR;
    vp->vflag |= VF_ROOT;
    VOP_UNLOCK(vp);
    *vpp = vp;

    char name[16];
    // The counter is not lowered on unmount, so names are not reused until it wraps. The longest,
    // nfs4294967295, takes 14 bytes with its terminator and fits.
    snprintf(name, sizeof name, "nfs%u", nfs_mount_count++);
    nmp->io_stats = iostat_alloc(IOSTAT_NFS, nmp, name);
    return 0;
}

// Answers a query for the current settings. The server's address goes to the buffer the caller
// named, and the structure itself is overwritten only after that copy succeeds. Pointers not
// filled in, such as the file handle, come back null because the answer starts zeroed.
static int get_arguments(mount* mp, nfs_args* args, size_t* data_length)
{
    const nfsmnt* nmp = VFSTONFS(mp);
    if (!nmp)
        return EIO;
    const user_ptr<void> address_buffer(const_cast<sockaddr*>(args->address));
    nfs_args answer{};
    answer.version = NFS_ARGSVERSION;
    answer.address = args->address;
    if (args->address) {
        const auto* server = nmp->server_address->data_as<sockaddr>();
        TRY(copyout(server, address_buffer, server->sa_len));
        answer.address_length = server->sa_len;
    }
    answer.socket_type = nmp->socket_type;
    answer.protocol = nmp->socket_protocol;
    answer.flags = nmp->flags;
    answer.asked_write_size = nmp->write_size;
    answer.asked_read_size = nmp->read_size;
    answer.asked_readdir_size = nmp->readdir_size;
    answer.asked_timeout = nmp->timeout;
    answer.asked_retransmits = nmp->max_retries;
    answer.asked_max_groups = nmp->max_groups;
    answer.asked_readahead = nmp->readahead;
    answer.asked_dead_threshold = nmp->dead_threshold;
    *args = answer;
    *data_length = sizeof answer;
    return 0;
}

// A string of the caller's in a buffer of NAME_BUFFER bytes, the rest zero.
static int copy_name(const char* from, char* to)
{
    memset(to, 0, NAME_BUFFER);
    size_t copied;
    // A name that is too long is cut, not refused: 200 characters leave the first 89, and the byte
    // zeroed above ends the string. Other errors, such as a bad address, are passed on.
    const int error = copyinstr(user_ptr<const void>(from), to, NAME_BUFFER - 1, &copied);
    return error == ENAMETOOLONG ? 0 : error;
}

// Handles three requests by the mount flags: a query, an update of a live mount, and a new mount.
// The query is answered before the version check, since it fills in the version itself.
static int nfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<nfs_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if (mp->flag & MNT_GETARGS)
        return get_arguments(mp, args, data_length);
    if (args->version != NFS_ARGSVERSION)
        return EPROGMISMATCH;
    if (args->flags & (NFSARG_LEASES | NFSARG_KERBEROS))
        return EPROGUNAVAIL;
    if (mp->flag & MNT_UPDATE) {
        nfsmnt* nmp = VFSTONFS(mp);
        if (!nmp)
            return EIO;
        // The protocol version and the cookie translation cannot change on a live mount. Their
        // bits are taken from the record whatever the caller passes, and the other flags come from
        // the caller.
        static constexpr int32_t KEPT = NFSARG_V3 | NFSARG_XLATECOOKIE;
        args->flags = (args->flags & ~KEPT) | (nmp->flags & KEPT);
        nfs_decode_args(nmp, args, curlwp);
        return 0;
    }
    // A version 2 handle is exactly 32 bytes, checked by mountnfs; nothing outside 1 to 64 is copied.
    if (args->file_handle_size < 1 || args->file_handle_size > NFSX_V3FHMAX)
        return EINVAL;
    if (!(args->flags & NFSARG_V3) && args->file_handle_size != NFSX_V2FH)
        return EINVAL;

    // Kept off the kernel stack, as the handle and the two names take a few hundred bytes
    // together.
    struct mount_buffers {
        uint8_t handle[NFSX_V3FHMAX];
        char on[NAME_BUFFER], host[NAME_BUFFER];
    };
    kmem_ptr<mount_buffers> buffers;
    TRY(copyin(user_ptr<const void>(args->file_handle), buffers->handle, size_t(args->file_handle_size)));
    TRY(copy_name(path.for_user(), buffers->on));
    TRY(copy_name(args->host_name, buffers->host));
    mbuf* address;
    TRY(sockargs(&address, user_ptr<const void>(args->address), size_t(args->address_length), MBT_SONAME));
    // From here on the handle pointer refers to the kernel's copy; mountnfs reads it directly and
    // must not be given the user's address.
    args->file_handle = buffers->handle;
    // Needed only for the call, as the record keeps the same vnode in root_vnode.
    vnode* root;
    return mountnfs(args, mp, address, buffers->on, buffers->host, &root, curlwp);
}

static int nfs_start(mount*, int) { return 0; }

// Goes in stages: lock the root, flush the other vnodes, wait for the I/O threads, then dismantle.
// Up to the flush a failure is undone and the mount stays usable; after NMI_DISMOUNT is set there
// is no way back.
static int nfs_unmount(mount* mp, int flags)
{
    nfsmnt* nmp = VFSTONFS(mp);
    const bool forced = flags & MNT_FORCE;
    // Marked before the root is locked and flushed, so the forced state is already visible during
    // both steps.
    if (forced) {
        mutex_guard held(nmp->lock);
        nmp->internal_flags |= NMI_FORCEDISMOUNT;
    }
    vnode* vp = nmp->root_vnode;
    while (vn_lock(vp, VL_EXCLUSIVE | VL_RETRY) != 0) {
    }
    auto undo = [&](int error) {
        VOP_UNLOCK(vp);
        if (forced) {
            mutex_guard held(nmp->lock);
            nmp->internal_flags &= ~NMI_FORCEDISMOUNT;
        }
        return error;
    };
    // One reference is the mount's own, taken in mountnfs. A second means that someone is using
    // the root.
    if (!forced && vrefcnt(vp) > 1)
        return undo(EBUSY);
    // The root is passed as the vnode to skip, because it is still locked and referenced here; it
    // goes separately through vgone below.
    if (const int error = vflush(mp, vp, forced ? VFLUSH_FORCE : 0); error != 0)
        return undo(error);

    nmp->internal_flags |= NMI_DISMOUNT;
    // The I/O threads still serving the mount touch it until they have left.
    while (nfs_iodbusy(nmp) != 0)
        kpause("nfsumnt", false, hz, nullptr);
    iostat_free(nmp->io_stats);
    VOP_UNLOCK(vp);
    vgone(vp);
    // The record is freed last, since the disconnect and the release of the address still read it.
    nfs_disconnect(nmp);
    m_freem(nmp->server_address);
    mp->data = nullptr;
    destroy_record(nmp);
    return 0;
}

// Adds a reference for the caller beside the mount's own. If locking fails, vp drops that
// reference on return and *vpp stays null. With VL_NONE the vnode is returned unlocked.
static int nfs_root(mount* mp, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    vnode_ref vp(VFSTONFS(mp)->root_vnode);
    vref(vp);
    if (lock_type != VL_NONE)
        TRY(vn_lock(vp, lock_type | VL_RETRY));
    *vpp = vp.release();
    return 0;
}

// Asks a version 3 server for its limits and fits the transfer sizes to them. Sizes are changed
// only when the server's figure is below the present one. On failure the sizes and NMI_GOTFSINFO
// are left alone, so a later nfs_statvfs asks again.
int nfs_fsinfo(nfsmnt* nmp, vnode* vp, kauth_cred* cred, lwp* l)
{
    nfsnode* np = VTONFS(vp);
    nfsstats.rpccnt[NFSPROC_FSINFO]++;
    nfsm_build_position build;
    build.mb = nfsm_reqh(NFSX_UNSIGNED + np->fh_size, &build.bpos);
    // The head of the chain is kept apart, because build may move on to another mbuf while the
    // handle is added.
    mbuf* arguments = build.mb;
    nfsm_fhtom(build, np, true);
    mbuf* reply;
    nfsm_parse_position pos;
    int error = nfs_request(np, arguments, NFSPROC_FSINFO, l, cred, &reply, &pos.md, &pos.dpos, nullptr);
    // An error without NFSERR_RETERR brings no reply to parse. With that bit the server did
    // answer, and its attributes are still read before the error is returned.
    if (error != 0 && !(error & NFSERR_RETERR))
        return error;
    const mbuf_chain owned(reply);
    bool present;
    // Held back so that the server's own error, if there is one, takes precedence over a parse
    // failure.
    const int parse_error = nfsm_postop_attr(&vp, pos, &present, 0);
    if (error != 0)
        return error & ~NFSERR_RETERR;
    TRY(parse_error);
    void* wire;
    static constexpr int FSINFO_WORDS = 12;
    TRY(pos.take(FSINFO_WORDS * NFSX_UNSIGNED, &wire));
    const auto* words = static_cast<const uint32_t*>(wire);
    const uint32_t rtmax = ntohl(words[0]), rtpref = ntohl(words[1]);
    const uint32_t wtmax = ntohl(words[3]), wtpref = ntohl(words[4]), dtpref = ntohl(words[6]);
    const uint64_t maxfilesize = uint64_t(ntohl(words[7])) << 32 | ntohl(words[8]);

    // Preferred sizes are rounded up and limits down, so that a limit is not exceeded: 5000
    // preferred gives 5120, while a maximum of 3000 gives 2560. A maximum below one grain is kept
    // as it is, since rounding would make it zero.
    auto round_up = [](uint32_t size) { return int((size + SIZE_GRAIN - 1) & ~uint32_t(SIZE_GRAIN - 1)); };
    auto round_down = [](uint32_t size) {
        return size < uint32_t(SIZE_GRAIN) ? int(size) : int(size & ~uint32_t(SIZE_GRAIN - 1));
    };
    // The server's preference counts only if the mount did not ask for a size of its own. The
    // maximum that follows applies either way.
    if (!(nmp->flags & NFSARG_WSIZE) && wtpref >= uint32_t(SIZE_GRAIN) && wtpref < uint32_t(nmp->write_size))
        nmp->write_size = round_up(wtpref);
    if (wtmax > 0 && wtmax < uint32_t(nmp->write_size))
        nmp->write_size = round_down(wtmax);
    if (!(nmp->flags & NFSARG_RSIZE) && rtpref >= uint32_t(SIZE_GRAIN) && rtpref < uint32_t(nmp->read_size))
        nmp->read_size = round_up(rtpref);
    if (rtmax > 0 && rtmax < uint32_t(nmp->read_size))
        nmp->read_size = round_down(rtmax);
    if (dtpref >= uint32_t(SIZE_GRAIN) && dtpref < uint32_t(nmp->readdir_size))
        nmp->readdir_size = round_up(dtpref);
    if (rtmax > 0 && rtmax < uint32_t(nmp->readdir_size))
        nmp->readdir_size = round_down(rtmax);
    // Zero is treated as no limit, the same as all bits set.
    nmp->max_file_size = maxfilesize == 0 || maxfilesize == ~uint64_t{0} ? ~uint64_t{0} : maxfilesize;
    // The sizes may just have shrunk, so the shift set by mountnfs has to be worked out again.
    nmp->mount->fs_bshift = block_shift(min(nmp->read_size, nmp->write_size));
    nmp->internal_flags |= NMI_GOTFSINFO;
    return 0;
}

// Fills the statistics from an FSSTAT call, whose reply differs by version: version 3 counts bytes
// in 64 bits, version 2 counts blocks in 32.
static int nfs_statvfs(mount* mp, struct statvfs* sbp)
{
    nfsmnt* nmp = VFSTONFS(mp);
    vnode* vp = nmp->root_vnode;
    nfsnode* np = VTONFS(vp);
    const bool v3 = nfs_is_v3(nmp);
    kauth_cred* cred = kauth_cred_alloc();
    // Frees the credential on each way out, including the early returns inside TRY.
    struct cred_release {
        kauth_cred* cred;
        ~cred_release() { kauth_cred_free(cred); }
    } release{cred};
    // A failure is ignored: the statistics can still be fetched, with the transfer sizes as they
    // stand.
    if (v3 && !(nmp->internal_flags & NMI_GOTFSINFO))
        (void)nfs_fsinfo(nmp, vp, cred, curlwp);

    nfsstats.rpccnt[NFSPROC_FSSTAT]++;
    nfsm_build_position build;
    build.mb = nfsm_reqh(NFSX_UNSIGNED + np->fh_size, &build.bpos);
    mbuf* arguments = build.mb;
    nfsm_fhtom(build, np, v3);
    mbuf* reply;
    nfsm_parse_position pos;
    int error = nfs_request(np, arguments, NFSPROC_FSSTAT, curlwp, cred, &reply, &pos.md, &pos.dpos, nullptr);
    if (error != 0 && !(error & NFSERR_RETERR))
        return error;
    const mbuf_chain owned(reply);
    if (v3) {
        bool present;
        const int parse_error = nfsm_postop_attr(&vp, pos, &present, 0);
        if (error != 0) {
            if (reply->next)
                printf("nfs_vfsops: nfs_statvfs would lose buffers\n");
            return error & ~NFSERR_RETERR;
        }
        TRY(parse_error);
    }
    sbp->f_flag = uint32_t(nmp->flags);
    sbp->f_iosize = uint32_t(min(nmp->read_size, nmp->write_size));
    if (v3) {
        static constexpr int FSSTAT_WORDS = 13;
        void* wire;
        TRY(pos.take(FSSTAT_WORDS * NFSX_UNSIGNED, &wire));
        const auto* words = static_cast<const uint32_t*>(wire);
        // Joins two words in network order, high word first: words 1 and 0 give 4294967296 bytes,
        // or 8388608 blocks of 512.
        auto hyper = [words](int at) { return uint64_t(ntohl(words[at])) << 32 | ntohl(words[at + 1]); };
        sbp->f_bsize = sbp->f_frsize = uint32_t(STATVFS_BLOCK);
        const int64_t total = int64_t(hyper(0)) / STATVFS_BLOCK;
        const int64_t free = int64_t(hyper(2)) / STATVFS_BLOCK;
        // Signed, because the space available to ordinary users can be negative when the reserve
        // is in use. It is then reported as zero, and the whole free space counts as reserved:
        // 1000 free and -50 available give 0 available and 1000 reserved.
        const int64_t available = int64_t(hyper(4)) / STATVFS_BLOCK;
        sbp->f_blocks = uint64_t(total);
        sbp->f_bfree = uint64_t(free);
        sbp->f_bavail = available < 0 ? 0 : uint64_t(available);
        sbp->f_bresvd = uint64_t(free - (available < 0 ? 0 : available));
        sbp->f_files = hyper(6);
        sbp->f_ffree = sbp->f_favail = hyper(8);
        sbp->f_fresvd = 0;
    } else {
        static constexpr int STATFS_WORDS = 5;
        void* wire;
        TRY(pos.take(STATFS_WORDS * NFSX_UNSIGNED, &wire));
        const auto* words = static_cast<const uint32_t*>(wire);
        sbp->f_bsize = uint32_t(STATVFS_BLOCK);
        // The counts below are in the server's own block size, so that size is passed on and no
        // conversion is made.
        sbp->f_frsize = ntohl(words[1]);
        sbp->f_blocks = ntohl(words[2]);
        sbp->f_bfree = ntohl(words[3]);
        sbp->f_bavail = ntohl(words[4]);
        sbp->f_bresvd = 0;
        // The version 2 reply has no file counts, so they are reported as zero.
        sbp->f_files = sbp->f_ffree = sbp->f_favail = sbp->f_fresvd = 0;
    }
    copy_statvfs_info(sbp, mp);
    return 0;
}

// Picks the vnodes worth flushing: those with a node attached that have dirty buffers or are on
// the work list.
static bool sync_selector(void*, vnode* vp)
{
    return vp->data && (!vp->dirty_bufs.empty() || (vp->iflag & VI_ONWORKLST));
}

// Flushes what it can without blocking on a vnode lock; a vnode locked by someone else is passed
// over. An error does not stop the walk, and the last one seen is returned.
static int nfs_sync(mount* mp, int waitfor, kauth_cred* cred)
{
    int error = 0;
    for (vnode_iterator vnodes(mp); vnode* vp = vnodes.next(sync_selector, nullptr);) {
        const vnode_ref reference(vp);
        if (vn_lock(vp, VL_EXCLUSIVE | VL_NOWAIT) != 0)
            continue;
        if (const int failed = VOP_FSYNC(vp, cred, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0); failed != 0)
            error = failed;
        VOP_UNLOCK(vp);
    }
    return error;
}

// The protocol finds files by handle, so a file number alone cannot be looked up.
static int nfs_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }

// An exported handle: its length with this header, two bytes of zero, then the handle.
struct nfs_exported_fh {
    // Includes the four header bytes, so a 32-byte handle gives 36.
    uint16_t length;
    uint16_t reserved;
    uint8_t handle[NFSX_V3FHMAX];
};
static constexpr size_t EXPORTED_HEADER = 4;

// Turns an exported handle back into a vnode, which is returned locked and referenced. The length
// is checked before the handle is used: version 2 accepts only 36, version 3 multiples of four
// from 8 up to header plus NFSX_V3FHMAX.
static int nfs_fhtovp(mount* mp, fid* fidp, int, vnode** vpp)
{
    *vpp = nullptr;
    const auto* exported = reinterpret_cast<const nfs_exported_fh*>(fidp);
    const int length = exported->length;
    if (length < int(EXPORTED_HEADER) || length % 4 != 0)
        return EINVAL;
    const int size = length - int(EXPORTED_HEADER);
    if (nfs_is_v3(VFSTONFS(mp)) ? size < 1 || size > NFSX_V3FHMAX : size != NFSX_V2FH)
        return EINVAL;
    nfsnode* np;
    TRY(nfs_nget1(mp, exported->handle, size, &np, 0));
    vattr va;
    // Asks for the attributes so that a handle the server no longer accepts fails here. The lock
    // and the reference are then both dropped.
    if (const int error = VOP_GETATTR(np->vp, &va, kauth_cred_get()); error != 0) {
        vput(np->vp);
        return error;
    }
    *vpp = np->vp;
    return 0;
}

static int nfs_vptofh(vnode* vp, fid* fidp, size_t* size)
{
    const nfsnode* np = VTONFS(vp);
    const size_t needed = size_t(np->fh_size) + EXPORTED_HEADER;
    // The needed size is stored even on failure, so a caller whose buffer is too small can
    // allocate that much and call again.
    if (std::exchange(*size, needed) < needed)
        return E2BIG;
    auto* exported = reinterpret_cast<nfs_exported_fh*>(fidp);
    exported->length = uint16_t(needed);
    exported->reserved = 0;
    memcpy(exported->handle, np->fh, size_t(np->fh_size));
    return 0;
}

static void nfs_vfs_init()
{
    (void)nfs_init();
    nfs_node_init();
    nfs_iodinit();
    nfs_kqinit();
    // One sixteenth of physical memory: 256 MB gives 16 MB. The cast comes first so that the
    // product is computed in 64 bits.
    nfs_commitsize = uint64_t(physmem) * PAGE_SIZE / 16;
}

// Runs in the reverse order of nfs_vfs_init, so each part goes before those set up ahead of it.
static void nfs_vfs_done()
{
    nfs_kqfini();
    nfs_iodfini();
    nfs_node_done();
    nfs_fini();
}

// Operations given as eopnotsupp are refused, and the genfs entries use the generic
// implementation.
constinit vfsops nfs_vfsops = {
    .name = MOUNT_NFS,
    .min_mount_data = sizeof(nfs_args),
    .mount = nfs_mount,
    .start = nfs_start,
    .unmount = nfs_unmount,
    .root = nfs_root,
    .quotactl = eopnotsupp,
    .statvfs = nfs_statvfs,
    .sync = nfs_sync,
    .vget = nfs_vget,
    .loadvnode = nfs_loadvnode,
    .newvnode = nullptr,
    .fhtovp = nfs_fhtovp,
    .vptofh = nfs_vptofh,
    .init = nfs_vfs_init,
    .reinit = nullptr,
    .done = nfs_vfs_done,
    .mountroot = nfs_mountroot,
    .snapshot = eopnotsupp,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = nfs_vnodeopv_descs,
};

MODULE_VFS(nfs, nullptr);

static int sysctl_vfs_nfs_iothreads(const sysctl_request& rq)
{
    // The exchange works on a copy, so a write reaches the thread count only through
    // nfs_set_niothreads, whose result is the caller's answer.
    int value = nfs_niothreads;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    return nfs_set_niothreads(value);
}

SYSCTL_SETUP(nfs_sysctl_init)
{
    const auto nfs = sysctl_dir(log, {CTL_VFS}).node("nfs", "NFS vfs options", {.number = VFS_NFS});
    // Exported as one writable structure, so the counters are read or replaced together.
    nfs.value("nfsstats", "NFS operation statistics", &nfsstats,
              {.number = NFS_NFSSTATS, .flags = SYSCTL_F_READWRITE});
    nfs.computed<int>("iothreads", "Number of NFS client processes desired", sysctl_vfs_nfs_iothreads,
                      {.number = NFS_IOTHREADS, .flags = SYSCTL_F_READWRITE});
}
