// The server's directory listings: READDIR, and READDIRPLUS with each entry's handle and attributes.
#include "abi/dirent.h"
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/socket/mbuf.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs_srvproc.h"

static constexpr int READDIR_HEADER = 12;      // FALSE, EOF and the status word
static constexpr int READDIRPLUS_HEADER = 104; // status, post_op_attr, verifier, FALSE, EOF

static int transfer_max(const nfsrvdesc* nd)
{
    if (!srv_v3(nd))
        return NFS_V2MAXDATA;
    return nd->reply_address ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
}

static bool shown(const dirent* dp) { return dp->d_fileno != 0 && dp->d_type != DT_WHT; }

// Appends bytes, spilling into clusters; values are whole words, so no word is split.
struct entry_builder {
    nfsm_build_position& build;

    void* words(int n)
    {
        if (mbuf_trailingspace(build.mb) < n) {
            mbuf* m = m_getcl(MB_WAIT, MBT_DATA, 0);
            m->len = 0;
            build.mb->next = m;
            build.mb = m;
            build.bpos = m->data;
        }
        return build.reserve(n);
    }
    void put32(uint32_t word) { *static_cast<uint32_t*>(words(NFSX_UNSIGNED)) = word; }
    void put_hyper(uint64_t value)
    {
        put32(htonl(uint32_t(value >> 32)));
        put32(htonl(uint32_t(value)));
    }
    void put_bytes(const void* bytes, int n)
    {
        const auto* from = static_cast<const uint8_t*>(bytes);
        const int padded = nfsm_rndup(n);
        for (int at = 0; at < padded; at += NFSX_UNSIGNED) {
            uint8_t word[NFSX_UNSIGNED] = {};
            memcpy(word, from + at, size_t(min(NFSX_UNSIGNED, n - at)));
            memcpy(words(NFSX_UNSIGNED), word, NFSX_UNSIGNED);
        }
    }
};

// A listing: the directory, its buffer and the records read into it.
struct listing {
    vnode* dir = nullptr;
    char* buffer = nullptr;
    int size = 0;
    off_t* cookies = nullptr;
    int ncookies = 0;
    int eof = 0;
    int filled = 0;

    ~listing()
    {
        if (buffer)
            kmem_free(buffer, size_t(size));
        if (cookies)
            kern_free(cookies);
        if (dir)
            vrele(dir);
    }
};

// Reads from `*position` until something can be shown; *first and *cookie point at it.
static int read_entries(listing& li, nfsrvdesc* nd, bool plus, off_t* position, int* dir_result,
                        vattr* dir_va, char** first, off_t** cookie)
{
    for (;;) {
        if (li.cookies)
            kern_free(std::exchange(li.cookies, nullptr));
        single_uio transfer(UIO_READ, li.buffer, size_t(li.size), *position);
        vn_lock(li.dir, VL_EXCLUSIVE | VL_RETRY);
        li.eof = 0;
        int error = VOP_READDIR(li.dir, &transfer, nd->credential, &li.eof, &li.cookies, &li.ncookies);
        // A position the file system finds no record at is a cookie whose entry has gone (its room joined to
        // the record before it) or was never given: stale, on which a client starts its listing again.
        // Version 2 has no word for that.
        if (error == EINVAL && srv_v3(nd))
            error = NFSERR_BAD_COOKIE;
        *position = transfer.offset;
        if (srv_v3(nd))
            *dir_result = VOP_GETATTR(li.dir, dir_va, nd->credential);
        VOP_UNLOCK(li.dir);
        // Whether the file system fetches by number: the directory itself is fetched, once unlocked.
        if (plus && srv_v3(nd) && *dir_result == 0) {
            vnode* self;
            const int fetched = VFS_VGET(li.dir->mount, dir_va->fileid, VL_EXCLUSIVE, &self);
            if (fetched == 0)
                vput(self);
            else if (!error)
                error = fetched == EOPNOTSUPP ? NFSERR_NOTSUPP : EIO;
        }
        if (!error && !li.cookies)
            error = EPERM;
        if (!error && srv_v3(nd) && *dir_result)
            error = *dir_result;
        if (error)
            return error;
        li.filled = li.size - int(transfer.resid);
        // Nothing at all in room enough for a record is the end, whatever the file system says of it (one
        // removed while still held reads as empty without an end): a client told otherwise would ask again
        // from the same cookie for ever.
        if (transfer.resid > 0 && li.filled == 0) {
            *first = nullptr;
            li.eof = 1;
            return 0;
        }
        char* at = li.buffer;
        off_t* c = li.cookies;
        int left = li.ncookies;
        while (at < li.buffer + li.filled && left > 0 && !shown(reinterpret_cast<dirent*>(at))) {
            at += reinterpret_cast<dirent*>(at)->d_reclen;
            c++;
            left--;
        }
        if (at < li.buffer + li.filled && left > 0) {
            *first = at;
            *cookie = c;
            return 0;
        }
        if (li.eof) {
            *first = nullptr;
            li.filled = 0;
            return 0;
        }
    }
}

static int serve_listing(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, bool plus)
{
    nfsrv_fh fh;
    bool malformed;
    if (const int error = srv_get_fh(nd, &fh, &malformed))
        return srv_short(nd, error);
    nfsm_build_position build;
    if (malformed) {
        (void)srv_reply(nd, slp, 0, EBADRPC, mrq, &build);
        return 0;
    }
    const bool v3 = srv_v3(nd);
    uint64_t cookie_in = 0;
    uint32_t count = 0, maxcount = 0;
    int error;
    if (v3) {
        error = nd->pos.get_hyper(&cookie_in);
        if (!error)
            error = nd->pos.skip(8);
        if (!error)
            error = nd->pos.get32(&count);
        if (!error && plus)
            error = nd->pos.get32(&maxcount);
    } else {
        uint32_t cookie32;
        error = nd->pos.get32(&cookie32);
        cookie_in = cookie32;
        if (!error)
            error = nd->pos.get32(&count);
    }
    if (error)
        return srv_short(nd, error);
    if (!plus)
        maxcount = count;

    // The buffer and the budget are both held to what one reply may carry.
    const uint32_t limit = uint32_t(transfer_max(nd));
    uint32_t rounded =
        count >= limit ? limit : (count + NFS_SRVREADDIR_MIN - 1) & ~uint32_t(NFS_SRVREADDIR_MIN - 1);
    if (rounded < uint32_t(NFS_SRVREADDIR_MIN))
        rounded = NFS_SRVREADDIR_MIN;
    const int budget = int32_t(maxcount) < 0 ? int(limit) : int(min(maxcount, limit));

    listing li;
    int rdonly;
    if ((error = nfsrv_fhtovp(&fh, true, &li.dir, nd->credential, nd->client_address, &rdonly,
                              srv_kerberos(nd), false)) != 0) {
        if (srv_reply(nd, slp, NFSX_UNSIGNED, error, mrq, &build))
            nfsm_srvpostopattr(nd, 1, nullptr, build);
        return 0;
    }
    if (li.dir->type != VDIR) {
        vput(std::exchange(li.dir, nullptr));
        if (srv_reply(nd, slp, NFSX_UNSIGNED, ENOTDIR, mrq, &build))
            nfsm_srvpostopattr(nd, 1, nullptr, build);
        return 0;
    }
    vattr dir_va;
    int dir_result = 1;
    if (v3)
        dir_result = VOP_GETATTR(li.dir, &dir_va, nd->credential);
    if (v3 && dir_result) {
        vput(std::exchange(li.dir, nullptr));
        if (srv_reply(nd, slp, 88, dir_result, mrq, &build))
            nfsm_srvpostopattr(nd, 1, nullptr, build);
        return 0;
    }
    vattr scratch;
    error = VOP_GETATTR(li.dir, &scratch, nd->credential);
    if (!error)
        error = VOP_ACCESS(li.dir, AM_EXEC, nd->credential);
    if (error) {
        vput(std::exchange(li.dir, nullptr));
        if (srv_reply(nd, slp, 88, error, mrq, &build))
            nfsm_srvpostopattr(nd, dir_result, &dir_va, build);
        return 0;
    }
    VOP_UNLOCK(li.dir);
    li.size = int(rounded);
    li.buffer = static_cast<char*>(kmem_alloc(size_t(li.size), KM_SLEEP));

    off_t position = off_t(cookie_in);
    char* at;
    off_t* cookie;
    error = read_entries(li, nd, plus, &position, &dir_result, &dir_va, &at, &cookie);
    if (error) {
        if (srv_reply(nd, slp, 88, error, mrq, &build))
            nfsm_srvpostopattr(nd, dir_result, &dir_va, build);
        return 0;
    }
    const uint64_t verifier = dir_va.filerev;
    (void)srv_reply(nd, slp, plus ? budget : li.filled + 96, 0, mrq, &build);
    if (v3) {
        nfsm_srvpostopattr(nd, dir_result, &dir_va, build);
        build.put_hyper(verifier);
    }
    entry_builder out{build};
    int used = plus ? READDIRPLUS_HEADER : READDIR_HEADER;
    int dir_used = READDIRPLUS_HEADER;
    bool eof = li.eof;
    if (at) {
        const off_t* cookies_end = li.cookies + li.ncookies;
        for (; at < li.buffer + li.filled && cookie < cookies_end;
             at += reinterpret_cast<dirent*>(at)->d_reclen, cookie++) {
            const auto* dp = reinterpret_cast<const dirent*>(at);
            if (!shown(dp))
                continue;
            const int name = nfsm_rndup(dp->d_namlen);
            if (!plus) {
                used += 4 * NFSX_UNSIGNED + name + (v3 ? 2 * NFSX_UNSIGNED : 0);
                if (used > budget) {
                    eof = false;
                    break;
                }
                out.put32(nfs_true);
                if (v3)
                    out.put_hyper(dp->d_fileno);
                else
                    out.put32(htonl(uint32_t(dp->d_fileno)));
                out.put32(htonl(dp->d_namlen));
                out.put_bytes(dp->d_name, dp->d_namlen);
                if (v3)
                    out.put_hyper(uint64_t(*cookie));
                else
                    out.put32(htonl(uint32_t(*cookie)));
                continue;
            }
            vnode* vp;
            if (VFS_VGET(li.dir->mount, dp->d_fileno, VL_EXCLUSIVE, &vp) != 0)
                continue;
            nfsrv_fh entry_fh;
            vattr va;
            const int failed = nfsrv_composefh(vp, &entry_fh, true) ?: VOP_GETATTR(vp, &va, nd->credential);
            vput(vp);
            if (failed)
                continue;
            used += 120 + name + int(entry_fh.size);
            dir_used += 24 + name;
            if (used > budget || dir_used > li.size) {
                eof = false;
                break;
            }
            out.put32(nfs_true);
            out.put_hyper(dp->d_fileno);
            out.put32(htonl(dp->d_namlen));
            out.put_bytes(dp->d_name, dp->d_namlen);
            out.put_hyper(uint64_t(*cookie));
            out.put32(nfs_true);
            uint32_t attributes[NFSX_V3FATTR / NFSX_UNSIGNED];
            nfsm_srvfattr(nd, &va, attributes);
            for (uint32_t word : attributes)
                out.put32(word);
            out.put32(nfs_true);
            out.put32(htonl(entry_fh.size));
            out.put_bytes(entry_fh.data, int(entry_fh.size));
        }
    }
    out.put32(nfs_false);
    out.put32(eof ? nfs_true : nfs_false);
    return 0;
}

int nfsrv_readdir(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    return serve_listing(nd, slp, mrq, false);
}

int nfsrv_readdirplus(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    return serve_listing(nd, slp, mrq, true);
}
