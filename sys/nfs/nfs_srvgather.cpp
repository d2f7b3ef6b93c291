// Write gathering: version 2 writes wait a little on their socket, so that a client streaming a file has its
// adjacent writes done as one synchronous write, and every one of them answered after it.
//
// Only writes of one client and user that continue one another, and that no other waiting write of the file
// overlaps, are merged. A write that overlaps waiting ones of its file makes them due at once. The writes of
// one file are taken one at a time in the order the socket received them, so that the later data is written
// last: threads serving the socket take requests in that order but may reach this code in another, and two
// threads writing one file at once would both wait for its lock, the one that got it second writing over
// the other's data.
#include "abi/errno.h"
#include "abi/socket.h"
#include "abi/uio.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs_srvproc.h"

static constexpr uint32_t WRITEGATHER_HASH_SEED = 5381;

static nfsrvdesc_hash& hash_of(nfsdsock* slp, const nfsrv_fh& fh)
{
    uint32_t h = WRITEGATHER_HASH_SEED;
    for (uint32_t i = 0; i < fh.size; i++)
        h = h * 257 + fh.data[i];
    return slp->write_hash[h % NFSRVW_HASHSIZE];
}

static bool same_user(const kauth_cred* a, const kauth_cred* b)
{
    if (kauth_cred_geteuid(a) != kauth_cred_geteuid(b) || kauth_cred_ngroups(a) != kauth_cred_ngroups(b))
        return false;
    for (unsigned i = 0; i < kauth_cred_ngroups(a); i++)
        if (kauth_cred_group(a, i) != kauth_cred_group(b, i))
            return false;
    return true;
}

// Whether two writes came from one source: the export judges the address and the port, and a merged write
// is judged by its first one's.
static bool same_client(const nfsrvdesc* a, const nfsrvdesc* b)
{
    if (!a->client_address || !b->client_address)
        return a->client_address == b->client_address;
    const auto* x = a->client_address->data_as<sockaddr>();
    const auto* y = b->client_address->data_as<sockaddr>();
    return x->sa_len == y->sa_len && memcmp(x, y, x->sa_len) == 0;
}

// Puts a descriptor into the time queue by its deadline; ready replies (deadline 0) go first.
static void queue_by_deadline(nfsdsock* slp, nfsrvdesc* nd)
{
    for (nfsrvdesc* at : slp->write_queue) {
        if (at->write_deadline >= nd->write_deadline) {
            slp->write_queue.insert_before(at, nd);
            return;
        }
    }
    slp->write_queue.push_back(nd);
}

static void make_ready(nfsdsock* slp, nfsrvdesc* nd)
{
    nd->write_deadline = 0;
    slp->write_queue.push_front(nd);
}

// Parses a write into the descriptor and trims its chain to the data; false for a malformed one.
static bool parse_write(nfsrvdesc* nd)
{
    bool malformed;
    if (srv_get_fh(nd, &nd->fh, &malformed) || malformed)
        return false;
    uint64_t offset;
    uint32_t length, stability = NFSV3WRITE_FILESYNC;
    if (srv_v3(nd)) {
        uint32_t ignored;
        if (nd->pos.get_hyper(&offset) || nd->pos.get32(&ignored) || nd->pos.get32(&stability))
            return false;
    } else {
        uint32_t ignored, offset32;
        if (nd->pos.get32(&ignored) || nd->pos.get32(&offset32) || nd->pos.get32(&ignored))
            return false;
        offset = offset32;
    }
    if (nd->pos.get32(&length))
        return false;
    if (int32_t(length) < 0 || length > uint32_t(NFS_SRVMAXDATA))
        return false;
    if (!srv_trim_write(nd, nd->request, int(length)))
        return false;
    nd->write_start = int64_t(offset);
    nd->write_end = int64_t(offset) + int64_t(length);
    nd->write_length = int32_t(length);
    nd->write_stability = srv_v3(nd) ? int32_t(stability) : NFSV3WRITE_FILESYNC;
    return true;
}

static void nfsrvw_coalesce(nfsdsock* slp, nfsrvdesc* earlier, nfsrvdesc* later)
{
    nfsrvdesc_hash::remove(later);
    slp->write_queue.remove(later);
    if (later->write_end > earlier->write_end) {
        const int64_t overlap = earlier->write_end - later->write_start;
        if (overlap < 0)
            panic("nfsrv_coalesce: bad off");
        if (overlap > 0)
            m_adj(later->request, int(overlap));
        m_cat(earlier->request, std::exchange(later->request, nullptr));
        earlier->write_end = later->write_end;
    } else {
        m_freem(std::exchange(later->request, nullptr));
    }
    if (later->write_stability == NFSV3WRITE_FILESYNC)
        earlier->write_stability = NFSV3WRITE_FILESYNC;
    else if (later->write_stability == NFSV3WRITE_DATASYNC && earlier->write_stability == NFSV3WRITE_UNSTABLE)
        earlier->write_stability = NFSV3WRITE_DATASYNC;
    earlier->coalesced.push_front(later);
    while (nfsrvdesc* merged = later->coalesced.pop_front())
        earlier->coalesced.push_front(merged);
}

static bool received_before(const nfsrvdesc* a, const nfsrvdesc* b)
{
    return int32_t(a->arrival - b->arrival) < 0;
}

static bool overlaps(const nfsrvdesc* nd, int64_t start, int64_t end)
{
    return nd->write_start < end && start < nd->write_end;
}

// Whether `nd` must wait for another write of its file: one that a thread is writing, or one received before
// it that still waits. Under nfsd_lock.
static bool waits_its_turn(nfsdsock* slp, const nfsrvdesc* nd)
{
    for (const nfsrvdesc* other : slp->writing)
        if (nfsrv_comparefh(other->fh, nd->fh) == 0)
            return true;
    for (const nfsrvdesc* other : hash_of(slp, nd->fh))
        if (other != nd && received_before(other, nd) && nfsrv_comparefh(other->fh, nd->fh) == 0)
            return true;
    return false;
}

// Whether `later` may be merged into `earlier_write`: no other write of the file, waiting or being written,
// overlaps the two, whose order against it merging would lose. Under nfsd_lock.
static bool may_merge(nfsdsock* slp, nfsrvdesc_hash& bucket, const nfsrvdesc* earlier_write,
                      const nfsrvdesc* later)
{
    const int64_t start = earlier_write->write_start, end = max(earlier_write->write_end, later->write_end);
    auto in_the_way = [&](const nfsrvdesc* other) {
        return other != earlier_write && other != later && nfsrv_comparefh(other->fh, later->fh) == 0 &&
               overlaps(other, start, end);
    };
    for (const nfsrvdesc* other : bucket)
        if (in_the_way(other))
            return false;
    for (const nfsrvdesc* other : slp->writing)
        if (in_the_way(other))
            return false;
    return !received_before(later, earlier_write);
}

static void accept_write(nfsrvdesc* nd, nfsdsock* slp)
{
    nd->coalesced = {};
    nd->reply = nullptr;
    nd->write_stability = NFSV3WRITE_FILESYNC;
    const uint64_t now = nfsrv_now_us();
    nd->write_deadline = now + uint64_t(nfsrvw_procrastinate);
    if (!parse_write(nd)) {
        nfsm_build_position build;
        nd->procedure = NFSPROC_WRITE;
        if (srv_reply(nd, slp, 2 * NFSX_UNSIGNED, EIO, &nd->reply, &build))
            nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, build);
        nd->write_deadline = 0;
        mutex_guard held(nfsd_lock);
        make_ready(slp, nd);
        return;
    }

    mutex_guard held(nfsd_lock);
    nfsrvdesc_hash& bucket = hash_of(slp, nd->fh);
    // Waiting writes that this one overlaps are written first, by themselves.
    for (nfsrvdesc* other : bucket) {
        if (nfsrv_comparefh(other->fh, nd->fh) != 0)
            continue;
        if (overlaps(other, nd->write_start, nd->write_end) && other->write_deadline > now) {
            slp->write_queue.remove(other);
            other->write_deadline = now;
            queue_by_deadline(slp, other);
        }
    }
    queue_by_deadline(slp, nd);
    nfsrvdesc* after = nullptr;
    for (nfsrvdesc* other : bucket) {
        if (nfsrv_comparefh(other->fh, nd->fh) != 0 || other->write_start < nd->write_start) {
            after = other;
            continue;
        }
        break;
    }
    if (after)
        nfsrvdesc_hash::insert_after(after, nd);
    else
        bucket.push_front(nd);
    if (!after || nfsrv_comparefh(after->fh, nd->fh) != 0)
        return;
    for (nfsrvdesc* x = nd; x;) {
        nfsrvdesc* next = nfsrvdesc_hash::next(x);
        if (after->write_end < x->write_start || nfsrv_comparefh(x->fh, after->fh) != 0)
            break;
        // Exactly adjacent only: an overlap would let the earlier data win.
        if (after->write_end == x->write_start && x->write_deadline != 0 &&
            same_user(after->credential, x->credential) && same_client(after, x) &&
            may_merge(slp, bucket, after, x))
            nfsrvw_coalesce(slp, after, x);
        x = next;
    }
}

static void answer(nfsrvdesc* d, nfsrvdesc* s, nfsdsock* slp, int error, int before_result,
                   const vattr& before, int after_result, const vattr& after)
{
    nfsm_build_position build;
    const bool v3 = srv_v3(d);
    if (d->request)
        panic("nfsrv_write: nd_mrep not free");
    if (srv_reply(d, slp, v3 ? (error ? 120 : 132) : (error ? 0 : 76), error, &d->reply, &build)) {
        if (v3) {
            nfsm_srvwcc(d, before_result, &before, after_result, &after, build);
            if (!error) {
                build.put32(htonl(uint32_t(d->write_length)));
                build.put32(htonl(uint32_t(s->write_stability)));
                srv_put_verifier(build);
            }
        } else {
            nfsm_srvfattr(d, &after, static_cast<uint32_t*>(build.reserve(NFSX_V2FATTR)));
        }
    }
}

bool nfsrvw_due(nfsdsock* slp, uint64_t now)
{
    KASSERT(mutex_owned(&nfsd_lock));
    for (const nfsrvdesc* at : slp->write_queue) {
        if (at->write_deadline > now)
            return false;
        if (at->reply || at->write_deadline == 0 || !waits_its_turn(slp, at))
            return true;
    }
    return false;
}

static void write_one(nfsrvdesc* s, nfsdsock* slp, lwp* l)
{
    mbuf* data = std::exchange(s->request, nullptr);
    vattr before, after;
    int before_result = 1, after_result = 1;
    vnode* vp = nullptr;
    int rdonly;
    int error =
        nfsrv_fhtovp(&s->fh, true, &vp, s->credential, s->client_address, &rdonly, srv_kerberos(s), false);
    if (!error) {
        if (srv_v3(s))
            before_result = VOP_GETATTR(vp, &before, s->credential);
        if (vp->type != VREG)
            error = srv_v3(s) ? EINVAL : vp->type == VDIR ? EISDIR : EACCES;
        else
            error = nfsrv_access(vp, AM_WRITE, s->credential, rdonly, l, true);
    }
    if (s->write_end - s->write_start > 0 && !error) {
        int segments;
        iovec* iov = srv_chain_iovecs(data, &segments);
        uio transfer{iov,       segments, off_t(s->write_start), size_t(s->write_end - s->write_start),
                     UIO_WRITE, nullptr};
        uio_setup_sysspace(&transfer);
        const int flags = s->write_stability == NFSV3WRITE_UNSTABLE ? VIO_NODELOCKED
                                                                    : VIO_NODELOCKED | VIO_SYNC | VIO_DSYNC;
        error = VOP_WRITE(vp, &transfer, flags, s->credential);
        nfsstats.srvvop_writes++;
        kmem_delete_array(iov, size_t(segments));
    }
    m_freem(data);
    if (vp) {
        after_result = VOP_GETATTR(vp, &after, s->credential);
        vput(vp);
    }
    answer(s, s, slp, error, before_result, before, after_result, after);
    mutex_enter(&nfsd_lock);
    while (nfsrvdesc* d = s->coalesced.pop_front()) {
        mutex_exit(&nfsd_lock);
        answer(d, s, slp, error, before_result, before, after_result, after);
        mutex_enter(&nfsd_lock);
        make_ready(slp, d);
    }
    nfsrvdesc_hash::remove(s);
    make_ready(slp, s);
    mutex_exit(&nfsd_lock);
}

int nfsrv_writegather(nfsrvdesc** ndp, nfsdsock* slp, lwp* l, mbuf** mrq)
{
    *mrq = nullptr;
    if (nfsrvdesc* nd = std::exchange(*ndp, nullptr))
        accept_write(nd, slp);

    for (;;) {
        const uint64_t now = nfsrv_now_us();
        nfsrvdesc* s = nullptr;
        {
            mutex_guard held(nfsd_lock);
            for (nfsrvdesc* at : slp->write_queue) {
                if (at->write_deadline > now)
                    break;
                if (at->reply || at->write_deadline == 0 || waits_its_turn(slp, at))
                    continue;
                s = at;
                break;
            }
            if (s) {
                slp->write_queue.remove(s);
                nfsrvdesc_hash::remove(s);
                slp->writing.push_front(s);
            }
        }
        if (!s)
            break;
        write_one(s, slp, l);
    }
    nfs_timer_start();
    mutex_guard held(nfsd_lock);
    for (nfsrvdesc* at : slp->write_queue) {
        if (at->reply) {
            slp->write_queue.remove(at);
            *ndp = at;
            *mrq = std::exchange(at->reply, nullptr);
            break;
        }
    }
    return 0;
}

void nfsrvw_sort_out(nfsdsock* slp)
{
    mutex_enter(&nfsd_lock);
    while (nfsrvdesc* nd = slp->write_queue.pop_front()) {
        if (!nd->reply && nd->write_deadline != 0)
            nfsrvdesc_hash::remove(nd);
        mutex_exit(&nfsd_lock);
        while (nfsrvdesc* merged = nd->coalesced.pop_front()) {
            m_freem(merged->reply);
            m_freem(merged->reply_address);
            nfsdreq_free(merged);
        }
        m_freem(nd->request);
        m_freem(nd->reply);
        m_freem(nd->reply_address);
        nfsdreq_free(nd);
        mutex_enter(&nfsd_lock);
    }
    mutex_exit(&nfsd_lock);
}
