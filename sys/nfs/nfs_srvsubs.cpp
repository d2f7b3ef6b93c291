// The server's RPC headers, file handles and lookups, the attribute encoders and the mapping of errors to
// NFS statuses.
#include "abi/errno.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs_srv.h"

// Decodes the RPC header and credentials of a call, builds the reply header, and offers the
// handle, lookup and attribute helpers that procedures need. nfs_getreq fills a descriptor with
// procedure number, version flag and credential; a call that can be refused politely becomes
// NFSPROC_NOOP with a status, which nfs_rephead puts into RPC form. nfs_namei copies a name out of
// the request, turns the handle into a vnode with nfsrv_fhtovp and starts the lookup. Version 2
// calls are renumbered to version 3 procedures, and ND_NFSV3 then selects error mapping and
// attribute layout.
static constexpr int RPC_CALL_HEADER = 40; // xid to the credential's length
static constexpr int AUTH_UNIX_MACHINE_MAX = 255;
static constexpr int KERB_TICKET_ROOM = NFS_AUTHENTICATOR - 12; // 388 bytes
static constexpr uint32_t KERB_FULLNAME = 0, KERB_NICKNAME = 1;
static constexpr int KERB_FULL_VERIFIER = 16, KERB_NICK_CREDENTIAL = 8;

// RPC headers

static void set_procunavail(nfsrvdesc* nd, int status)
{
    // Refuses a call but still has it answered: the parser returns 0, and the status waits in the
    // descriptor for the reply. Errors returned by the parser drop the request instead.
    nd->reply_status = status;
    nd->procedure = NFSPROC_NOOP;
}

// The header's last two words are the credential's first two: here the stamp and the machine name's length.
static int read_unix_credential(nfsrvdesc* nd, nfsm_parse_position& pos, uint32_t machine_length)
{
    // Bounded before the conversion to int and the rounding, so neither can overflow. The name
    // itself is skipped unread.
    if (machine_length > AUTH_UNIX_MACHINE_MAX)
        return EBADRPC;
    TRY(pos.skip(nfsm_rndup(int(machine_length))));
    uint32_t uid, gid, ngroups;
    TRY(pos.get32(&uid));
    TRY(pos.get32(&gid));
    TRY(pos.get32(&ngroups));
    // The count comes from the client and must be checked before the loop fills the fixed array.
    if (ngroups > RPCAUTH_UNIXGIDS)
        return EBADRPC;
    gid_t groups[RPCAUTH_UNIXGIDS];
    for (uint32_t i = 0; i < ngroups; i++) {
        uint32_t group;
        TRY(pos.get32(&group));
        groups[i] = gid_t(group);
    }
    kauth_cred* cred = kauth_cred_alloc();
    // Stored in the descriptor at once, so that nfs_getreq can free it if a later step fails.
    nd->credential = cred;
    kauth_cred_setuid(cred, uid_t(uid));
    kauth_cred_seteuid(cred, uid_t(uid));
    kauth_cred_setsvuid(cred, uid_t(uid));
    kauth_cred_setgid(cred, gid_t(gid));
    kauth_cred_setegid(cred, gid_t(gid));
    kauth_cred_setsvgid(cred, gid_t(gid));
    if (ngroups > 0)
        TRY(kauth_cred_setgroups(cred, groups, ngroups));

    uint32_t verifier_flavour, verifier_length;
    // The verifier of a Unix credential is skipped whatever its flavour; only its length is held
    // to the limit.
    TRY(pos.get32(&verifier_flavour));
    TRY(pos.get32(&verifier_length));
    if (verifier_length > RPCAUTH_MAXSIZ)
        return EBADRPC;
    return pos.skip(nfsm_rndup(int(verifier_length)));
}

// The full-name form: the ticket goes up to the nfsd for user space to check.
static int read_kerberos_fullname(nfsrvdesc* nd, nfsd_state* nfsd, nfsm_parse_position& pos, uint32_t length,
                                  uint32_t ticket_length)
{
    // Tested before anything is copied, and without wrapping.
    const uint64_t rounded = (uint64_t(ticket_length) + 3) & ~uint64_t{3};
    // The body must hold form, ticket length, rounded ticket and one more word. A ticket of 50
    // bytes rounds to 52, so `length` must be at least 64. The authenticator then receives 4 + 52
    // + 4 = 60 bytes. The 64-bit sum keeps a ticket length near 2^32 from wrapping to a small one.
    if (rounded > KERB_TICKET_ROOM || uint64_t(length) < rounded + 8 + 4)
        return EBADRPC;
    if (!nfsd)
        return EBADRPC;
    store<be32>(nfsd->authenticator, ticket_length);
    const int copied = int(rounded) + NFSX_UNSIGNED;
    // Word by word, because the ticket may be spread over several mbufs. The extra word copied is
    // the one that follows the ticket in the credential.
    for (int at = 0; at < copied; at += NFSX_UNSIGNED) {
        uint32_t word;
        TRY(pos.get32(&word));
        store<be32>(nfsd->authenticator + NFSX_UNSIGNED + at, word);
    }
    nfsd->authenticator_length = int(rounded) + 2 * NFSX_UNSIGNED;
    // Skips what is left of the credential. Two words were already read with the call header, so
    // with `length` 64 and 56 bytes copied, 64 - 8 - 56 leaves 0.
    TRY(pos.skip(nfsm_rndup(int(length)) - 2 * NFSX_UNSIGNED - copied));

    uint32_t verifier_flavour, verifier_length;
    TRY(pos.get32(&verifier_flavour));
    TRY(pos.get32(&verifier_length));
    if (verifier_flavour != RPCAUTH_KERB4 || verifier_length != KERB_FULL_VERIFIER) {
        printf("Bad kerb verifier\n");
        set_procunavail(nd, NFSERR_AUTHERR | AUTH_BADVERF);
        return 0;
    }
    uint32_t form;
    TRY(pos.get32(&form));
    if (form != KERB_FULLNAME) {
        printf("Not fullname kerb verifier\n");
        set_procunavail(nd, NFSERR_AUTHERR | AUTH_BADVERF);
        return 0;
    }
    for (int at = 0; at < NFS_VERIFIER; at += NFSX_UNSIGNED) {
        uint32_t word;
        TRY(pos.get32(&word));
        store<be32>(nfsd->verifier + at, word);
    }
    nfsd->verifier_length = NFS_VERIFIER;
    nd->flags |= ND_KERBFULL;
    // No credential is set on this path: the call waits with the ticket and verifier stored in the
    // nfsd.
    nfsd->flags |= NFSD_AUTHPENDING;
    return 0;
}

// Tells whether a nickname belongs to the address a call came from. A null client matches any
// entry; otherwise NICK_INETADDR selects which stored address is compared.
bool nickname_serves(const nickname_entry* entry, const mbuf* client)
{
    if (client == nullptr)
        return true;
    const int family = entry->flags & NICK_INETADDR ? AF_INET : AF_INET6;
    const void* stored =
        entry->flags & NICK_INETADDR ? static_cast<const void*>(&entry->inet_address) : entry->address;
    return netaddr_match(family, stored, client);
}

static int read_kerberos_nickname(nfsrvdesc* nd, nfsd_state* nfsd, nfsm_parse_position& pos, uint32_t length,
                                  uint32_t nickname)
{
    // The two words of a nickname credential, form and nickname, came with the call header. With
    // the length fixed at 8, the verifier follows directly.
    if (length != KERB_NICK_CREDENTIAL) {
        printf("Kerb nickname short\n");
        set_procunavail(nd, NFSERR_AUTHERR | AUTH_BADCRED);
        return 0;
    }
    uint32_t verifier_flavour, verifier_length;
    TRY(pos.get32(&verifier_flavour));
    TRY(pos.get32(&verifier_length));
    if (verifier_flavour != RPCAUTH_KERB4 || verifier_length != NFS_VERIFIER) {
        printf("Kerb nick verifier bad\n");
        set_procunavail(nd, NFSERR_AUTHERR | AUTH_BADVERF);
        return 0;
    }
    TRY(pos.skip(NFS_VERIFIER));
    nfsdsock* slp = nfsd ? nfsd->socket : nullptr;
    if (!slp) {
        set_procunavail(nd, NFSERR_AUTHERR | AUTH_REJECTCRED);
        return 0;
    }
    // Held over the whole search, because the entry's expiry and credential are used after it is
    // found.
    mutex_guard held(slp->lock);
    // The nickname is the user id itself, so it selects the same bucket that find_nickname reaches
    // from a credential.
    for (nickname_entry* entry : slp->nickname_hash[nickname % NFS_SOCKET_NICKHASH]) {
        if (kauth_cred_geteuid(entry->cred) != uid_t(nickname))
            continue;
        if (!nickname_serves(entry, nd->reply_address))
            continue;
        // Without a cipher the decrypted time stamp counts as 0.
        if (entry->expiry < time_second || entry->stamp.tv_sec > 0 ||
            (entry->stamp.tv_sec == 0 && entry->stamp.tv_usec > 0)) {
            // Retires the entry: later calls that find it fail the expiry test too.
            entry->expiry = 0;
            set_procunavail(nd, NFSERR_AUTHERR | AUTH_REJECTVERF);
            return 0;
        }
        // The descriptor takes its own reference, which nfsdreq_free gives up, so the credential
        // can outlive the entry.
        kauth_cred_hold(entry->cred);
        nd->credential = entry->cred;
        nd->flags |= ND_KERBNICK;
        return 0;
    }
    set_procunavail(nd, NFSERR_AUTHERR | AUTH_REJECTCRED);
    return 0;
}

// Reads the fixed ten words in one piece, then the credential by flavour. Returns EBADRPC for a
// call that cannot be parsed and 0 for one that is understood, even if it is refused. The order of
// the tests decides which refusal a client sees: RPC version, program, program version, procedure,
// then credential.
static int parse_call(nfsrvdesc* nd, nfsd_state* nfsd)
{
    nfsm_parse_position& pos = nd->pos;
    void* at;
    TRY(pos.take(RPC_CALL_HEADER, &at));
    const auto* words = static_cast<const uint32_t*>(at);
    nd->xid = ntohl(words[0]);
    // Compared without swapping, as rpc_call, rpc_vers and nfs_prog are held in network order.
    if (words[1] != rpc_call)
        return EBADRPC;
    nd->flags = 0;
    nd->reply_status = 0;
    if (words[2] != rpc_vers) {
        set_procunavail(nd, NFSERR_RPCMISMATCH);
        return 0;
    }
    if (words[3] != nfs_prog) {
        set_procunavail(nd, NFSERR_PROGUNAVAIL);
        return 0;
    }
    const uint32_t version = ntohl(words[4]);
    if (version != NFS_VER2 && version != NFS_VER3) {
        set_procunavail(nd, NFSERR_PROGMISMATCH);
        return 0;
    }
    if (version == NFS_VER3)
        nd->flags = ND_NFSV3;
    const uint32_t procedure = ntohl(words[5]);
    nd->procedure = int(procedure);
    // The null procedure ends here, before the credential is looked at, so nd->credential stays
    // null for it.
    if (procedure == NFSPROC_NULL)
        return 0;
    // Version 2 has fewer procedures, and its number indexes nfsv3_procid below, so it needs the
    // tighter bound.
    if (procedure >= NFSPROC_NOOP || (version == NFS_VER2 && procedure > NFSV2PROC_STATFS)) {
        set_procunavail(nd, NFSERR_PROCUNAVAIL);
        return 0;
    }
    // From here on the rest of the server sees version 3 numbers, whichever version the client
    // speaks.
    if (version == NFS_VER2)
        nd->procedure = nfsv3_procid[procedure];
    const uint32_t flavour = ntohl(words[6]), length = ntohl(words[7]);
    if (length > RPCAUTH_MAXSIZ)
        return EBADRPC;
    nd->flags &= ~ND_KERBAUTH;
    // Words 8 and 9 belong to the credential's body, so their meaning depends on the flavour: here
    // word 9 is the length of the machine name, below the ticket length or the nickname.
    if (flavour == RPCAUTH_UNIX)
        return read_unix_credential(nd, pos, ntohl(words[9]));
    if (flavour == RPCAUTH_KERB4) {
        const uint32_t form = ntohl(words[8]);
        if (form == KERB_FULLNAME)
            return read_kerberos_fullname(nd, nfsd, pos, length, ntohl(words[9]));
        if (form == KERB_NICKNAME)
            return read_kerberos_nickname(nd, nfsd, pos, length, ntohl(words[9]));
        set_procunavail(nd, NFSERR_AUTHERR | AUTH_BADCRED);
        return 0;
    }
    set_procunavail(nd, NFSERR_AUTHERR | AUTH_REJECTCRED);
    return 0;
}

// On error the request and a half-built credential are freed and their pointers cleared, so the
// caller's nfsdreq_free does not release the credential again. The reply address stays with the
// caller.
int nfs_getreq(nfsrvdesc* nd, nfsd_state* nfsd, bool)
{
    const int error = parse_call(nd, nfsd);
    if (error) {
        m_freem(std::exchange(nd->request, nullptr));
        if (nd->credential)
            kauth_cred_free(std::exchange(nd->credential, nullptr));
    }
    return error;
}

// The socket's nickname for a Kerberos client, for the reply's verifier; under the socket's lock.
static nickname_entry* find_nickname(nfsdsock* slp, const nfsrvdesc* nd)
{
    if (!slp || !nd->credential)
        return nullptr;
    const uid_t uid = kauth_cred_geteuid(nd->credential);
    for (nickname_entry* entry : slp->nickname_hash[uid % NFS_SOCKET_NICKHASH]) {
        if (kauth_cred_geteuid(entry->cred) != uid)
            continue;
        if (nickname_serves(entry, nd->client_address))
            return entry;
    }
    return nullptr;
}

// Builds the reply header up to the NFS status and hands back the mbuf and the position where the
// procedure's results go on. `error` selects the form: denied for a wrong RPC version or bad
// authentication, accepted otherwise, even when the NFS call itself failed.
void nfs_rephead(int size_hint, nfsrvdesc* nd, nfsdsock* slp, int error, mbuf** reply,
                 nfsm_build_position* build)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    // A small reply stays in one mbuf, with max_hdr bytes left free in front for the headers of
    // lower layers. A larger one gets a cluster.
    if (size_hint + 28 < int(max_datalen))
        m->data += max_hdr;
    else
        m_clget(m, MB_WAIT);
    m->len = 0;
    nfsm_build_position b{m, m->data};
    b.put32(htonl(nd->xid));
    b.put32(rpc_reply);
    if (error == NFSERR_RPCMISMATCH) {
        b.put32(rpc_msgdenied);
        b.put32(rpc_mismatch);
        // The lowest and the highest RPC version served, which are the same.
        b.put32(htonl(RPC_VERSION));
        b.put32(htonl(RPC_VERSION));
    } else if (error & NFSERR_AUTHERR) {
        b.put32(rpc_msgdenied);
        b.put32(rpc_autherr);
        // With the marker bit removed, the authentication status set by the parser is left:
        // NFSERR_AUTHERR | AUTH_BADVERF goes out as AUTH_BADVERF.
        b.put32(htonl(uint32_t(error & ~NFSERR_AUTHERR)));
    } else {
        b.put32(rpc_msgaccepted);
        uint32_t nickname_uid = 0;
        bool kerberos_verifier = false;
        if ((nd->flags & ND_KERBFULL) && slp) {
            // The entry is only valid under the lock, so the user id is copied out before the
            // verifier is written.
            mutex_guard held(slp->lock);
            if (const nickname_entry* entry = find_nickname(slp, nd)) {
                kerberos_verifier = true;
                nickname_uid = uint32_t(kauth_cred_geteuid(entry->cred));
            }
        }
        if (kerberos_verifier) {
            // Three words of verifier, 12 bytes: two zeros, then the user id that the client may
            // send as its nickname in later calls.
            b.put32(rpc_auth_kerb);
            b.put32(htonl(3 * NFSX_UNSIGNED));
            b.put32(0);
            b.put32(0);
            b.put32(htonl(nickname_uid));
        } else {
            b.put32(0);
            b.put32(0);
        }
        switch (error) {
        case NFSERR_PROGUNAVAIL:
            b.put32(htonl(RPC_PROGUNAVAIL));
            break;
        case NFSERR_PROGMISMATCH:
            b.put32(htonl(RPC_PROGMISMATCH));
            b.put32(htonl(NFS_VER2));
            b.put32(htonl(NFS_VER3));
            break;
        case NFSERR_PROCUNAVAIL:
            b.put32(htonl(RPC_PROCUNAVAIL));
            break;
        case NFSERR_BADRPC:
            b.put32(htonl(RPC_GARBAGE));
            break;
        default:
            b.put32(htonl(RPC_SUCCESS));
            // An NFS failure is a successful RPC whose first result word is the mapped status.
            // NFSERR_RETVOID leaves that word out, for procedures without a status.
            if (error != NFSERR_RETVOID)
                b.put32(error ? htonl(uint32_t(nfsrv_errmap(nd, error))) : 0);
            break;
        }
    }
    *reply = m;
    *build = b;
    if (error != 0 && error != NFSERR_RETVOID)
        nfsstats.srvrpc_errs++;
}

// Error mapping

// The errors RFC 1094 defines; every other goes out as EIO.
static constexpr int nfsv2_errors[] = {EPERM, ENOENT, ENXIO, EACCES,       EEXIST,    ENODEV, ENOTDIR, EISDIR,
                                       EFBIG, ENOSPC, EROFS, ENAMETOOLONG, ENOTEMPTY, EDQUOT, ESTALE};
static constexpr int NFSV2_ERRMAP_MAX = 98;

// Each list: the default, then the statuses the procedure may return in ascending order, ended by 0.
static constexpr int16_t nfsv3err_null[] = {0, 0};
// nfsrv_errmap stops at the first status above the one it looks for, so an entry out of order
// would never be found. The default stands apart in front and need not fit the order.
static constexpr int16_t nfsv3err_getattr[] = {EIO, EIO, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};
static constexpr int16_t nfsv3err_setattr[] = {
    EIO,   EPERM,  EIO,    EACCES,           EINVAL,          ENOSPC,
    EROFS, EDQUOT, ESTALE, NFSERR_BADHANDLE, NFSERR_NOT_SYNC, NFSERR_SERVERFAULT,
    0};
static constexpr int16_t nfsv3err_lookup[] = {
    EIO, ENOENT, EIO, EACCES, ENOTDIR, ENAMETOOLONG, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};
static constexpr int16_t nfsv3err_access[] = {EIO, EIO, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};
static constexpr int16_t nfsv3err_readlink[] = {
    EIO, EIO, EACCES, EINVAL, ESTALE, NFSERR_BADHANDLE, NFSERR_NOTSUPP, NFSERR_SERVERFAULT, 0};
static constexpr int16_t nfsv3err_read[] = {
    EIO, EIO, ENXIO, EACCES, EINVAL, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, NFSERR_TRYLATER, 0};
static constexpr int16_t nfsv3err_write[] = {EIO,
                                             EIO,
                                             EACCES,
                                             EINVAL,
                                             EFBIG,
                                             ENOSPC,
                                             EROFS,
                                             EDQUOT,
                                             ESTALE,
                                             NFSERR_BADHANDLE,
                                             NFSERR_SERVERFAULT,
                                             NFSERR_TRYLATER,
                                             0};
static constexpr int16_t nfsv3err_create[] = {EIO,
                                              EIO,
                                              EACCES,
                                              EEXIST,
                                              ENOTDIR,
                                              ENOSPC,
                                              EROFS,
                                              ENAMETOOLONG,
                                              EDQUOT,
                                              ESTALE,
                                              NFSERR_BADHANDLE,
                                              NFSERR_NOTSUPP,
                                              NFSERR_SERVERFAULT,
                                              0};
static constexpr int16_t nfsv3err_mknod[] = {EIO,
                                             EIO,
                                             EACCES,
                                             EEXIST,
                                             ENOTDIR,
                                             ENOSPC,
                                             EROFS,
                                             ENAMETOOLONG,
                                             EDQUOT,
                                             ESTALE,
                                             NFSERR_BADHANDLE,
                                             NFSERR_NOTSUPP,
                                             NFSERR_SERVERFAULT,
                                             NFSERR_BADTYPE,
                                             0};
static constexpr int16_t nfsv3err_remove[] = {
    EIO, ENOENT, EIO, EACCES, ENOTDIR, EROFS, ENAMETOOLONG, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};
static constexpr int16_t nfsv3err_rmdir[] = {
    EIO,   ENOENT,       EIO,       EACCES, EEXIST,           ENOTDIR,        EINVAL,
    EROFS, ENAMETOOLONG, ENOTEMPTY, ESTALE, NFSERR_BADHANDLE, NFSERR_NOTSUPP, NFSERR_SERVERFAULT,
    0};
static constexpr int16_t nfsv3err_rename[] = {EIO,
                                              ENOENT,
                                              EIO,
                                              EACCES,
                                              EEXIST,
                                              EXDEV,
                                              ENOTDIR,
                                              EISDIR,
                                              EINVAL,
                                              ENOSPC,
                                              EROFS,
                                              EMLINK,
                                              ENAMETOOLONG,
                                              ENOTEMPTY,
                                              EDQUOT,
                                              ESTALE,
                                              NFSERR_BADHANDLE,
                                              NFSERR_NOTSUPP,
                                              NFSERR_SERVERFAULT,
                                              0};
static constexpr int16_t nfsv3err_link[] = {
    EIO,   EIO,    EACCES,       EEXIST, EXDEV,  ENOTDIR,          EINVAL,         ENOSPC,
    EROFS, EMLINK, ENAMETOOLONG, EDQUOT, ESTALE, NFSERR_BADHANDLE, NFSERR_NOTSUPP, NFSERR_SERVERFAULT,
    0};
static constexpr int16_t nfsv3err_readdir[] = {EIO,
                                               EIO,
                                               EACCES,
                                               ENOTDIR,
                                               ESTALE,
                                               NFSERR_BADHANDLE,
                                               NFSERR_BAD_COOKIE,
                                               NFSERR_TOOSMALL,
                                               NFSERR_SERVERFAULT,
                                               0};
static constexpr int16_t nfsv3err_readdirplus[] = {EIO,
                                                   EIO,
                                                   EACCES,
                                                   ENOTDIR,
                                                   ESTALE,
                                                   NFSERR_BADHANDLE,
                                                   NFSERR_BAD_COOKIE,
                                                   NFSERR_NOTSUPP,
                                                   NFSERR_TOOSMALL,
                                                   NFSERR_SERVERFAULT,
                                                   0};
static constexpr int16_t nfsv3err_fsstat[] = {EIO, EIO, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};
// EIO is not among the statuses of this list or the next, so ESTALE serves as the default.
static constexpr int16_t nfsv3err_fsinfo[] = {ESTALE, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};
static constexpr int16_t nfsv3err_pathconf[] = {ESTALE, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};
static constexpr int16_t nfsv3err_commit[] = {EIO, EIO, ESTALE, NFSERR_BADHANDLE, NFSERR_SERVERFAULT, 0};

// Indexed by version 3 procedure number. The list for create stands three times, for create, mkdir
// and symlink.
static constexpr const int16_t* nfsrv_v3errmap[NFSPROC_NOOP] = {
    nfsv3err_null,     nfsv3err_getattr, nfsv3err_setattr,     nfsv3err_lookup, nfsv3err_access,
    nfsv3err_readlink, nfsv3err_read,    nfsv3err_write,       nfsv3err_create, nfsv3err_create,
    nfsv3err_create,   nfsv3err_mknod,   nfsv3err_remove,      nfsv3err_rmdir,  nfsv3err_rename,
    nfsv3err_link,     nfsv3err_readdir, nfsv3err_readdirplus, nfsv3err_fsstat, nfsv3err_fsinfo,
    nfsv3err_pathconf, nfsv3err_commit,
};

// Reduces a kernel error to a status the procedure may return. Example: ENOENT (2) from a version
// 3 write meets EIO (5) first, which is greater, so the search ends and the default EIO goes out;
// from a lookup, ENOENT is the first status listed and is returned as it is.
int nfsrv_errmap(const nfsrvdesc* nd, int error)
{
    if (!(nd->flags & ND_NFSV3)) {
        if (error > 0 && error <= NFSV2_ERRMAP_MAX)
            for (int defined : nfsv2_errors)
                if (defined == error)
                    return error;
        return EIO;
    }
    // Numbers outside the table, such as the NFSPROC_NOOP of a refused call, have no list; the low
    // 16 bits go out unmapped.
    if (nd->procedure >= NFSPROC_NOOP || nd->procedure < 0)
        return error & 0xffff;
    const int16_t* list = nfsrv_v3errmap[nd->procedure];
    for (const int16_t* status = list + 1; *status; status++) {
        if (*status == error)
            return error;
        if (*status > error)
            break;
    }
    return list[0];
}

// File handles

bool nfs_ispublicfh(const nfsrv_fh& fh)
{
    // The public handle has two forms: length zero, or a handle of version 2 size filled with
    // zeros.
    if (fh.size == 0)
        return true;
    if (fh.size != NFSX_V2FH)
        return false;
    for (uint32_t i = 0; i < fh.size; i++)
        if (fh.data[i] != 0)
            return false;
    return true;
}

int nfsrv_composefh(vnode* vp, nfsrv_fh* fh, bool v3)
{
    // Makes the wire handle of a vnode. The size is judged before the error, so a handle too large
    // for the protocol version gives EOPNOTSUPP whatever error came with it.
    size_t size = NFSX_V3FHMAX;
    const int error = vfs_composefh(vp, reinterpret_cast<fhandle*>(fh->data), &size);
    const size_t limit = v3 ? NFSX_V3FHMAX : NFSX_V2FH;
    if (size > limit)
        return EOPNOTSUPP;
    TRY(error);
    // Version 2 handles have a fixed size. One of 28 bytes gets four zeros behind it, so equal
    // handles also compare equal over the full 32.
    if (!v3) {
        memset(fh->data + size, 0, NFSX_V2FH - size);
        size = NFSX_V2FH;
    }
    // Handles must end on an XDR word: a version 3 handle of 30 bytes is refused rather than
    // padded, since padding would change the length the client sends back.
    if (size % NFSX_UNSIGNED != 0)
        return EOPNOTSUPP;
    fh->size = uint32_t(size);
    return 0;
}

// Orders by size first, then by bytes. The result has the sign convention of memcmp, and 0 means
// the same handle.
int nfsrv_comparefh(const nfsrv_fh& a, const nfsrv_fh& b)
{
    if (a.size != b.size)
        return int(a.size) - int(b.size);
    return memcmp(a.data, b.data, a.size);
}

// Bytes of `to` beyond the new size keep their old contents, so readers must go by size.
void nfsrv_copyfh(nfsrv_fh* to, const nfsrv_fh& from)
{
    to->size = from.size;
    memcpy(to->data, from.data, from.size);
}

// The port of a client address of the two internet families; -1 for any other.
static int client_port(const mbuf* client)
{
    if (!client)
        return -1;
    const auto* sa = client->data_as<sockaddr>();
    if (sa->sa_family == AF_INET)
        return ntohs(client->data_as<sockaddr_in>()->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(client->data_as<sockaddr_in6>()->sin6_port);
    return -1;
}

static constexpr int IPPORT_RESERVED_LIMIT = 1024;

// Turns a client's handle into a referenced vnode after checking the export's rules. The size of
// `fh` must not exceed NFSX_V3FHMAX, on which the local copy is based. On success the vnode is
// locked exclusively if `lock` is set, else unlocked; on failure *vpp is null and nothing stays
// held. `cred` may be rewritten.
int nfsrv_fhtovp(nfsrv_fh* fh, bool lock, vnode** vpp, kauth_cred* cred, mbuf* client, int* rdonly,
                 bool kerberos, bool pubflag)
{
    *vpp = nullptr;
    const uint8_t* bytes = fh->data;
    size_t size = fh->size;
    if (nfs_ispublicfh(*fh)) {
        // The public handle is accepted only from callers that allow it and while a public file
        // system is set; its stored handle then stands in for the client's.
        if (!pubflag || !nfs_pub.valid)
            return ESTALE;
        bytes = reinterpret_cast<const uint8_t*>(nfs_pub.handle);
        size = min<size_t>(fhandle_size(nfs_pub.handle->fh_fid.fid_len), NFSX_V3FHMAX);
    }
    // The file id that follows the file system's names its own length: one longer than the handle came is
    // not one this server gave, and the file system would read past what the client sent.
    fid header;
    if (size < sizeof(fsid_t) + sizeof header)
        return ESTALE;
    memcpy(&header, bytes + sizeof(fsid_t), sizeof header);
    // Shorter is allowed, since a version 2 handle carries zero padding behind the file id.
    if (header.fid_len > size - sizeof(fsid_t))
        return ESTALE;
    const auto* handle = reinterpret_cast<const fhandle*>(bytes);
    mount* mp;
    int export_flags;
    kauth_cred* anon;
    TRY(netexport_check(&handle->fh_fsid, client, &mp, &export_flags, &anon));
    // A stored handle may be unaligned in the request; the file id is copied out whole.
    alignas(4) uint8_t fid_copy[NFSX_V3FHMAX - sizeof(fsid_t)] = {};
    memcpy(fid_copy, bytes + sizeof(fsid_t), size - sizeof(fsid_t));
    vnode* vp;
    // The vnode comes back locked and referenced, so the refusals below need vput, which undoes
    // both.
    TRY(VFS_FHTOVP(mp, reinterpret_cast<fid*>(fid_copy), VL_EXCLUSIVE, &vp));

    if (!(export_flags & (MNT_EXNORESPORT | MNT_EXPUBLIC))) {
        // A request without an address comes as from an unreserved port.
        const int port = client_port(client);
        // Port 1023 passes and 1024 does not. A family without ports yields -1 and passes this
        // test.
        if (port >= IPPORT_RESERVED_LIMIT || (!client)) {
            vput(vp);
            return NFSERR_TOOWEAK;
        }
    }
    // Must agree both ways: a Kerberos export refuses other credentials, and an export without the
    // flag refuses Kerberos ones.
    if (bool(export_flags & MNT_EXKERB) != kerberos) {
        vput(vp);
        return NFSERR_TOOWEAK;
    }
    // Root, or any user on an export mapped to the anonymous one, has its credential overwritten
    // in place. Permission checks the caller makes afterwards with `cred` therefore use the mapped
    // identity.
    if (!kerberos && (kauth_cred_geteuid(cred) == 0 || (export_flags & MNT_EXPORTANON)))
        kauth_cred_clone(anon, cred);
    *rdonly = export_flags & MNT_EXRDONLY ? 1 : 0;
    if (!lock)
        VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

// Lookups

static int hex_value(signed char c)
{
    // Lower case is tested first because its codes lie above the upper case ones: 'f' gives 15,
    // 'F' gives 15 and '7' gives 7.
    if (c >= 'a')
        return c - 'a' + 10;
    if (c >= 'A')
        return c - 'A' + 10;
    return c - '0';
}

static constexpr uint8_t WEBNFS_NATIVEPATH = 0x80;

// Rewrites a public path: its marker byte and its %XX escapes.
static int decode_public_path(const char* from, char* to)
{
    // A first byte of 0x80 is dropped, a higher one is refused, and a lower one is already part of
    // the path. The output is never longer than the input, so a buffer of equal size is enough.
    // Example: "a%2Fb" becomes "a/b", as 16 * 2 + 15 is 47.
    const char* at = from;
    if (uint8_t(*at) == WEBNFS_NATIVEPATH)
        at++;
    else if (uint8_t(*at) > WEBNFS_NATIVEPATH)
        return EIO;
    char* out = to;
    while (*at) {
        if (*at == '%') {
            // Looks for both digits before reading them, so an escape cut off by the end of the
            // string is not read past.
            if (!at[1] || !at[2])
                return ENOENT;
            *out++ = char(uint8_t(16 * hex_value(static_cast<signed char>(at[1])) +
                                  hex_value(static_cast<signed char>(at[2]))));
            at += 3;
        } else {
            *out++ = *at++;
        }
    }
    *out = '\0';
    return 0;
}

// Copies a name out of the request into `buffer`, which holds NFS_SRVNAMEI_MAX bytes.
static int copy_name(nfsm_parse_position& pos, uint32_t length, char* buffer, bool pubflag)
{
    // `length` must be below NFS_SRVNAMEI_MAX, as nfs_namei makes sure, to leave room for the
    // final zero. On an error the position stays somewhere inside the name.
    uint32_t done = 0;
    while (done < length) {
        int available = pos.left();
        // A loop, not a single step, because a chain may contain several empty mbufs in a row.
        while (available == 0) {
            if (!pos.md->next)
                return EBADRPC;
            pos.md = pos.md->next;
            pos.dpos = pos.md->data;
            available = pos.left();
        }
        const uint32_t piece = min(uint32_t(available), length - done);
        for (uint32_t i = 0; i < piece; i++) {
            const char c = pos.dpos[i];
            // A zero byte would end the C string early. A slash would turn one component into a
            // path, which only public lookups may send.
            if (c == '\0' || (c == '/' && !pubflag))
                return EACCES;
            buffer[done + i] = c;
        }
        done += piece;
        pos.dpos += piece;
    }
    buffer[length] = '\0';
    // XDR pads to four bytes: after a name of 5 bytes, 3 more are skipped to reach the next field.
    const int pad = nfsm_rndup(int(length)) - int(length);
    return pad ? pos.skip(pad) : 0;
}

// Looks up a name from the request below the directory `fh`. Once *dirp is set, the caller owns a
// reference to the directory, even if a later step fails. nd->pathbuf is left to the caller on
// success and is null on failure. nd->component.cred must be set before the call, and the
// directory's attributes are fetched before the lookup starts.
int nfs_namei(namei_data* nd, nfsrv_fh* fh, uint32_t length, mbuf* client, nfsm_parse_position& pos,
              vnode** dirp, int* dirattr_result, vattr* dirattr, bool kerberos, bool pubflag)
{
    *dirp = nullptr;
    nd->pathbuf = nullptr;
    if (length >= uint32_t(NFS_SRVNAMEI_MAX))
        return ENAMETOOLONG;
    if (length == 0)
        return EACCES;
    char* path = pnbuf_get();
    if (const int error = copy_name(pos, length, path, pubflag)) {
        pnbuf_put(path);
        return error;
    }

    vnode* dp;
    int rdonly;
    // Passes the lookup's own credential, so a mapping to the anonymous user takes effect for the
    // lookup as well.
    if (const int error =
            nfsrv_fhtovp(fh, false, &dp, nd->component.cred, client, &rdonly, kerberos, pubflag)) {
        pnbuf_put(path);
        return error;
    }
    if (dp->type != VDIR) {
        // The vnode came back unlocked, so dropping the reference is enough.
        vrele(dp);
        pnbuf_put(path);
        return ENOTDIR;
    }
    if (rdonly)
        nd->component.flags |= NF_READONLY;
    *dirp = dp;
    if (dirattr_result) {
        // Locked just for reading the attributes and released again, so the lookup starts from an
        // unlocked directory.
        vn_lock(dp, VL_SHARED | VL_RETRY);
        *dirattr_result = VOP_GETATTR(dp, dirattr, nd->component.cred);
        VOP_UNLOCK(dp);
    }

    vnode* start = dp;
    if (pubflag) {
        char* decoded = pnbuf_get();
        const int error = decode_public_path(path, decoded);
        pnbuf_put(path);
        path = decoded;
        if (error) {
            pnbuf_put(path);
            return error;
        }
        // Tested after decoding, so an escaped slash in front counts too. The path then starts at
        // the server's root instead of the public directory.
        if (path[0] == '/')
            start = rootvnode;
    }
    // The buffer passes to the pathbuf here; from now on it is freed through pathbuf_destroy, not
    // pnbuf_put.
    nd->pathbuf = pathbuf_assimilate(path);
    nd->pathbuf->owns_path = true;
    // An ordinary lookup must stay in the exported file system; a public path may cross mount
    // points.
    if (!pubflag)
        nd->component.flags |= NF_NOMOUNTCROSS;
    const int error = lookup_for_nfsd(nd, start, !pubflag);
    if (error) {
        pathbuf_destroy(nd->pathbuf);
        nd->pathbuf = nullptr;
    }
    return error;
}

// Encoders

static constexpr uint32_t nfsv2_type[] = {0, 1, 2, 3, 4, 5, 0, 4, 0};
// This table, its version 2 twin and the mode bits below are indexed by vnode type and need one
// entry for each value up to VBAD.
static constexpr uint32_t nfsv3_type[] = {0, 1, 2, 3, 4, 5, 6, 7, 0};
static constexpr uint32_t vttoif_bits[] = {0,       0100000, 0040000, 0060000, 0020000,
                                           0120000, 0140000, 0010000, 0170000};
// Version 2 has no file type for a FIFO. It goes out as a character device with this mode and the
// device number 0xffffffff.
static constexpr uint32_t V2_FIFO_MODE = 0020000;
static constexpr uint32_t V2_FIFO_RDEV = 0xffffffff;
static constexpr uint32_t V2_MAX_SIZE = 0x7fffffff;
static constexpr int32_t V2_MAX_BLOCKSIZE = 32767;
static constexpr uint32_t NO_MICROSECONDS = 0xffffffff;

static void put_v2_time(uint32_t* wire, const timespec& ts)
{
    wire[0] = htonl(uint32_t(ts.tv_sec));
    // Version 2 carries microseconds: 1500000 ns goes out as 1500. A nanosecond field of -1 marks
    // an unset time and is passed on as all ones.
    wire[1] = htonl(ts.tv_nsec == -1 ? NO_MICROSECONDS : uint32_t(ts.tv_nsec / 1000));
}

static void put_v3_time(uint32_t* wire, const timespec& ts)
{
    wire[0] = htonl(uint32_t(ts.tv_sec));
    wire[1] = htonl(uint32_t(ts.tv_nsec));
}

// XDR sends the high word first: 0x100000002 becomes the words 1 and 2.
static void put_hyper(uint32_t* wire, uint64_t value)
{
    wire[0] = htonl(uint32_t(value >> 32));
    wire[1] = htonl(uint32_t(value));
}

// Writes the attributes in the layout the client's version expects: 21 words for version 3, 17 for
// version 2. The caller must have reserved that many. Words 2 to 4 are the same in both and are
// written once.
void nfsm_srvfattr(const nfsrvdesc* nd, const vattr* vap, uint32_t* wire)
{
    // A type beyond VBAD is taken as VBAD, which keeps the table lookups in range.
    const unsigned type = unsigned(vap->type) <= VBAD ? unsigned(vap->type) : unsigned(VBAD);
    wire[2] = htonl(vap->nlink);
    wire[3] = htonl(uint32_t(vap->uid));
    wire[4] = htonl(uint32_t(vap->gid));
    if (nd->flags & ND_NFSV3) {
        wire[0] = htonl(nfsv3_type[type]);
        // Permission bits only, since version 3 has a separate type field; version 2 below also
        // gets the type bits in its mode.
        wire[1] = htonl(uint32_t(vap->mode) & 07777);
        put_hyper(wire + 5, vap->size);
        put_hyper(wire + 7, vap->bytes);
        const uint32_t rdev = uint32_t(vap->rdev);
        // Splits the device number into major and minor, the minor being stored in two parts.
        // Example: 0x00100305 gives major 3 and minor 0x105, made of 0x100 from the top bits and 5
        // from the low byte.
        wire[9] = htonl((rdev >> 8) & 0xfff);
        wire[10] = htonl(((rdev >> 12) & 0xfff00) | (rdev & 0xff));
        wire[11] = 0;
        wire[12] = htonl(uint32_t(vap->fsid));
        put_hyper(wire + 13, uint64_t(vap->fileid));
        put_v3_time(wire + 15, vap->atime);
        put_v3_time(wire + 17, vap->mtime);
        put_v3_time(wire + 19, vap->ctime);
        return;
    }
    wire[0] = htonl(nfsv2_type[type]);
    const uint32_t type_bits = vap->type == VFIFO ? V2_FIFO_MODE : vttoif_bits[type];
    wire[1] = htonl(uint32_t(vap->mode) | type_bits);
    // Version 2 sizes are capped at 2^31 - 1, so a file of 3 GB is reported as 0x7fffffff instead
    // of a wrapped or negative size.
    wire[5] = htonl(vap->size >= uint64_t{1} << 31 ? V2_MAX_SIZE : uint32_t(vap->size));
    wire[6] = htonl(uint32_t(vap->blocksize >= 32768 ? V2_MAX_BLOCKSIZE : vap->blocksize));
    wire[7] = htonl(vap->type == VFIFO ? V2_FIFO_RDEV : uint32_t(vap->rdev));
    // Version 2 counts blocks of 512 bytes, so 8192 bytes in use give 16.
    wire[8] = htonl(uint32_t(vap->bytes >> 9));
    wire[9] = htonl(uint32_t(vap->fsid));
    wire[10] = htonl(uint32_t(vap->fileid));
    put_v2_time(wire + 11, vap->atime);
    put_v2_time(wire + 13, vap->mtime);
    put_v2_time(wire + 15, vap->ctime);
}

// Writes a false flag alone if the attributes could not be had, else a true flag and the
// attributes. For version 3 replies only: the room reserved is that of version 3, while
// nfsm_srvfattr picks its layout by ND_NFSV3.
void nfsm_srvpostopattr(const nfsrvdesc* nd, int result, const vattr* vap, nfsm_build_position& build)
{
    if (result) {
        build.put32(nfs_false);
        return;
    }
    auto* wire = static_cast<uint32_t*>(build.reserve(NFSX_UNSIGNED + NFSX_V3FATTR));
    wire[0] = nfs_true;
    nfsm_srvfattr(nd, vap, wire + 1);
}

// Writes the attributes from before and after an operation, which let a client see whether
// somebody else changed the object in between. Each half has its own flag, so one can be missing
// without the other.
void nfsm_srvwcc(const nfsrvdesc* nd, int before_result, const vattr* before, int after_result,
                 const vattr* after, nfsm_build_position& build)
{
    if (before_result) {
        build.put32(nfs_false);
    } else {
        // Seven words: the flag, then two each for size, mtime and ctime.
        auto* wire = static_cast<uint32_t*>(build.reserve(7 * NFSX_UNSIGNED));
        wire[0] = nfs_true;
        put_hyper(wire + 1, before->size);
        put_v3_time(wire + 3, before->mtime);
        put_v3_time(wire + 5, before->ctime);
    }
    nfsm_srvpostopattr(nd, after_result, after, build);
}

// Checks a request's access on the server, as NFS has no open at which the rights could be
// settled. Returns 0 or an error; `rdonly` is the value nfsrv_fhtovp gave for the export.
int nfsrv_access(vnode* vp, int mode, kauth_cred* cred, int rdonly, lwp*, bool override)
{
    if (mode & AM_WRITE) {
        if (rdonly || (vp->mount->flag & MNT_RDONLY)) {
            // Devices, sockets and FIFOs are let through, since writing to them does not change
            // the read-only file system.
            if (vp->type == VREG || vp->type == VDIR || vp->type == VLNK)
                return EROFS;
        }
        TRY(vn_writechk(vp));
    }
    vattr va;
    TRY(VOP_GETATTR(vp, &va, cred));
    const int error = VOP_ACCESS(vp, mode, cred);
    // With `override` the owner passes despite the mode bits. A local process may go on using a
    // file it opened before its mode was tightened, and the owner's reads and writes over NFS
    // should behave alike. Other errors are not overridden.
    if (override && error == EACCES && kauth_cred_geteuid(cred) == va.uid)
        return 0;
    return error;
}

// The boot time serves as the verifier. It stays the same while the server runs and differs after
// a restart, which tells clients to send uncommitted writes again.
void nfsrv_verifier(uint8_t verifier[8])
{
    timeval boot;
    getmicroboottime(&boot);
    store<be32>(verifier, uint32_t(boot.tv_sec));
    store<be32>(verifier + 4, uint32_t(boot.tv_usec));
}
