// What the server procedures share: reading handles, names and attributes out of a request, and the reply
// step that starts every answer.
//
// A procedure that finds its request ended too soon frees the request and returns the error with no reply.
#pragma once

#include "kern/vfs/vnode.h"
#include "nfs/nfs_srv.h"

inline bool srv_v3(const nfsrvdesc* nd) { return nd->flags & ND_NFSV3; }
inline bool srv_kerberos(const nfsrvdesc* nd) { return nd->flags & ND_KERBAUTH; }

// The request ended too soon: nothing is answered.
inline int srv_short(nfsrvdesc* nd, int error)
{
    m_freem(nd->request);
    nd->request = nullptr;
    return error;
}

// Reads a handle. *malformed is set for a version 3 length outside 0 and 28 to 64: the answer is EBADRPC.
[[nodiscard]] int srv_get_fh(nfsrvdesc* nd, nfsrv_fh* fh, bool* malformed);

// The reply step: the header with `error`, and the request freed. True when the procedure appends a body.
bool srv_reply(nfsrvdesc* nd, nfsdsock* slp, int size_hint, int error, mbuf** mrq,
               nfsm_build_position* build);

// Reads the attributes to set, as SETATTR and the calls that make objects take them.
[[nodiscard]] int srv_get_sattr3(nfsm_parse_position& pos, vattr* va);

// The verifier of WRITE and COMMIT.
void srv_put_verifier(nfsm_build_position& build);

// Locks a directory shared and reads its attributes; the result of the read.
int srv_dirattr(vnode* dvp, vattr* va, kauth_cred* cred);

// One iovec for each non-empty mbuf of a chain; the array is the caller's to free with kmem_delete_array().
struct iovec;
iovec* srv_chain_iovecs(mbuf* chain, int* count);

// Trims a write's chain to exactly `length` bytes from the parse position; false when fewer are there.
bool srv_trim_write(nfsrvdesc* nd, mbuf* chain, int length);
