// The call header that the client puts in front of a request, and the transaction ids that tie replies to
// calls.
#include "abi/socket.h"
#include "kern/entropy/cprng.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "lib/atomic.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"

// Version 3 procedure to version 2; ROOT stands for "none".
constinit const int nfsv2_procid[NFS_NPROCEDURES] = {
    0,
    1,
    2,
    4,
    NFSV2PROC_ROOT,
    5,
    6,
    8,
    9,
    14,
    13,
    9,
    10,
    15,
    11,
    12,
    16,
    NFSV2PROC_ROOT,
    NFSV2PROC_STATFS,
    NFSV2PROC_ROOT,
    NFSV2PROC_ROOT,
    NFSV2PROC_ROOT,
    NFSV2PROC_ROOT,
};

// Version 2 procedure to version 3, for the server; the no-op stands for "none".
constinit const int nfsv3_procid[NFS_NPROCEDURES] = {
    NFSPROC_NULL, NFSPROC_GETATTR, NFSPROC_SETATTR, NFSPROC_NOOP,   NFSPROC_LOOKUP,  NFSPROC_READLINK,
    NFSPROC_READ, NFSPROC_NOOP,    NFSPROC_WRITE,   NFSPROC_CREATE, NFSPROC_REMOVE,  NFSPROC_RENAME,
    NFSPROC_LINK, NFSPROC_SYMLINK, NFSPROC_MKDIR,   NFSPROC_RMDIR,  NFSPROC_READDIR, NFSPROC_FSSTAT,
    NFSPROC_NOOP, NFSPROC_NOOP,    NFSPROC_NOOP,    NFSPROC_NOOP,   NFSPROC_NOOP,
};

static uint32_t nfs_xid;

uint32_t nfs_getxid()
{
    if (nfs_xid == 0)
        atomic_cas_32(&nfs_xid, 0, cprng_fast32());
    uint32_t xid;
    do
        xid = atomic_inc_32_nv(&nfs_xid);
    while (xid == 0);
    return htonl(xid);
}

void nfs_renewxid(nfs_rpcreq* req)
{
    const uint32_t xid = nfs_getxid();
    const int offset = req->nmp->socket_type == SOCK_STREAM ? NFSX_UNSIGNED : 0;
    m_copyback(req->request, offset, NFSX_UNSIGNED, &xid);
    req->xid = xid;
}

static constexpr int CALL_WORDS = 8;
static constexpr int CALL_HEADER = CALL_WORDS * NFSX_UNSIGNED;
static constexpr int VERIFIER_HEADER = 2 * NFSX_UNSIGNED;
static constexpr int AUTH_UNIX_FIXED_WORDS = 5; // stamp, machine name length, uid, gid, group count

// Copies bytes of a credential or verifier that may not fit in place, then pads them to a word.
static void put_spilling(nfsm_build_position& build, const char* bytes, int length)
{
    int remaining = length;
    while (remaining > 0) {
        if (mbuf_trailingspace(build.mb) == 0) {
            mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
            if (remaining >= MB_MINCLSIZE)
                m_clget(fresh, MB_WAIT);
            fresh->len = 0;
            build.mb->next = fresh;
            build.mb = fresh;
            build.bpos = fresh->data;
        }
        const int piece = min(remaining, mbuf_trailingspace(build.mb));
        memcpy(build.bpos, bytes, size_t(piece));
        build.mb->len += piece;
        build.bpos += piece;
        bytes += piece;
        remaining -= piece;
    }
    for (int pad = nfsm_rndup(length) - length; pad > 0; --pad)
        *static_cast<char*>(build.reserve(1)) = 0;
}

mbuf* nfsm_rpchead(kauth_cred* cred, int mount_flags, int procedure, int auth_type, int auth_length,
                   const char* auth_string, int verifier_length, const char* verifier_string, mbuf* arguments,
                   int argument_length, mbuf** last_header, uint32_t* xid)
{
    mbuf* head = m_gethdr(MB_WAIT, MBT_DATA);
    const int auth_padded = nfsm_rndup(auth_length);
    const int fixed = auth_padded + CALL_HEADER + VERIFIER_HEADER;
    if (fixed >= MB_MINCLSIZE)
        m_clget(head, MB_WAIT);
    else if (fixed < MHLEN)
        m_align(head, fixed);
    else
        m_align(head, CALL_HEADER);
    head->len = 0;
    nfsm_build_position build{head, head->data};

    const bool v3 = mount_flags & NFSARG_V3;
    auto* words = static_cast<uint32_t*>(build.reserve(CALL_HEADER));
    *xid = nfs_getxid();
    words[0] = *xid;
    words[1] = rpc_call;
    words[2] = rpc_vers;
    words[3] = nfs_prog;
    words[4] = htonl(v3 ? NFS_VER3 : NFS_VER2);
    words[5] = htonl(uint32_t(v3 ? procedure : nfsv2_procid[procedure]));
    words[6] = htonl(uint32_t(auth_type));
    words[7] = htonl(uint32_t(auth_padded));

    if (auth_type == int(RPCAUTH_UNIX)) {
        auto* body = static_cast<uint32_t*>(build.reserve(auth_length));
        const int groups = auth_length / NFSX_UNSIGNED - AUTH_UNIX_FIXED_WORDS;
        body[0] = 0; // stamp
        body[1] = 0; // an empty machine name
        body[2] = htonl(kauth_cred_geteuid(cred));
        body[3] = htonl(kauth_cred_getegid(cred));
        body[4] = htonl(uint32_t(groups));
        for (int i = 0; i < groups; ++i)
            body[AUTH_UNIX_FIXED_WORDS + i] = htonl(kauth_cred_group(cred, unsigned(i)));
    } else {
        put_spilling(build, auth_string, auth_length);
    }

    auto* verifier = static_cast<uint32_t*>(build.reserve(VERIFIER_HEADER));
    if (verifier_string) {
        verifier[0] = rpc_auth_kerb;
        verifier[1] = htonl(uint32_t(verifier_length));
        put_spilling(build, verifier_string, verifier_length);
    } else {
        verifier[0] = 0;
        verifier[1] = 0;
    }

    build.mb->next = arguments;
    *last_header = build.mb;
    head->pkthdr.len =
        CALL_HEADER + auth_padded + VERIFIER_HEADER + nfsm_rndup(verifier_length) + argument_length;
    head->pkthdr.rcvif = 0;
    return head;
}
