// The client's way of making a call whose reply it parses itself, and the XDR pieces several calls share.
#pragma once

#include "kern/socket/mbuf.h"
#include "nfs/nfs.h"

// The result of a call whose reply the caller parses; *kept owns the reply when there is one.
struct call_reply {
    mbuf_chain kept;
    nfsm_parse_position pos{};
    int nfs_error = 0; // a version 3 error whose reply is kept
};

// A call's arguments start with the node's handle; `more` is room for what follows.
nfsm_build_position start_call(const nfsnode* np, bool v3, int more, mbuf** arguments);
// Counts the call and sends it; 0 when a reply came (result.nfs_error then holds a version 3 error), else the
// transport's error. *retransmitted, when given, tells whether it went out more than once.
[[nodiscard]] int call(nfsnode* np, mbuf* arguments, int procedure, kauth_cred* cred, call_reply& result,
                       int* retransmitted = nullptr);
bool same_handle(const nfsnode* np, const uint8_t* fh, int size);

// Attribute pieces of SETATTR and of the calls that make objects.
void put_v3_time(nfsm_build_position& build, const timespec& ts);
void put_optional(nfsm_build_position& build, uint32_t value, bool given);
void put_v2_time(nfsm_build_position& build, const timespec& ts);
int nfs_setattrrpc(vnode* vp, vattr* vap, kauth_cred* cred, lwp* l);
