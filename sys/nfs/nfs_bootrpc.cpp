// The boot's own ONC RPC client (RFC 5531): one call over a fresh UDP socket from a reserved port, sent
// again on the schedule of nfs_boot_sendrecv(), with an AUTH_UNIX credential that names nobody. Before the
// root exists this is how the port mapper (RFC 1833, version 2) and the MOUNT daemon are asked.
//
// A reply's header is read only where the reply's own length says it has bytes.
#include "abi/errno.h"
#include "abi/in.h"
#include "abi/socket.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"
#include "nfs/nfs_boot.h"

namespace {

constexpr uint16_t RESERVED_PORT_HIGHEST = 1023, RESERVED_PORT_LOWEST = 512;
constexpr int XDR_LARGEST_STRING = MCLBYTES; // bytes encoded, with the length word and padding
constexpr int REPLY_SHORTEST = 16;           // a denied reply's header
constexpr int REPLY_CHECKED = 24;            // an accepted reply's header with an empty verifier
constexpr int ACCEPTED_VERIFIER_AT = 12;

struct krpc_call_header {
    be32 xid;
    be32 message_type;
    be32 rpc_version;
    be32 program;
    be32 version;
    be32 procedure;
    be32 credential_flavor;
    be32 credential_length;
    // The AUTH_UNIX body: no stamp, no machine name, user 0, group 0, no groups.
    be32 stamp;
    be32 machine_name_length;
    be32 uid;
    be32 gid;
    be32 group_count;
    be32 verifier_flavor;
    be32 verifier_length;
};
static_assert(sizeof(krpc_call_header) == 60);
constexpr uint32_t AUTH_UNIX_EMPTY_LENGTH = 20;

struct pmap_getport_args {
    be32 program;
    be32 version;
    be32 protocol;
    be32 port;
};
static_assert(sizeof(pmap_getport_args) == 16);

struct xdr_inaddr {
    be32 count;
    be32 bytes[4];
};
static_assert(sizeof(xdr_inaddr) == 20);

uint32_t krpc_xid = 0xffffff00;

constexpr uint64_t xdr_rounded(uint64_t length) { return (length + 3) & ~uint64_t{3}; }

uint32_t word_at(const mbuf* m, int offset)
{
    uint8_t word[NFSX_UNSIGNED];
    m_copydata(m, offset, sizeof word, word);
    return load<be32>(word);
}

// What a reply must match: the call's transaction id, and the server it was sent to. A call whose caller asks
// who answered may have been broadcast: then any host may answer, and the caller takes the one that did as
// the server from then on; the answer still comes from the port asked.
struct krpc_expected {
    uint32_t xid;
    const sockaddr_in* server;
    bool any_address;
};

bool from_server(const mbuf* sender, const krpc_expected& expected)
{
    if (!sender || size_t(sender->len) < sizeof(sockaddr_in))
        return false;
    sockaddr_in from;
    memcpy(&from, sender->data, sizeof from);
    return from.sin_family == AF_INET && from.sin_port == expected.server->sin_port &&
           (expected.any_address || from.sin_addr.s_addr == expected.server->sin_addr.s_addr);
}

int krpccheck(mbuf** packet, const mbuf* sender, void* context)
{
    const auto& expected = *static_cast<const krpc_expected*>(context);
    const size_t length = nfs_boot_length(*packet);
    if (length < REPLY_SHORTEST || !from_server(sender, expected))
        return -1;
    const int contiguous = int(min(length, size_t(REPLY_CHECKED)));
    if ((*packet)->len < contiguous && !(*packet = m_pullup(*packet, contiguous)))
        return -1;
    const auto* words = (*packet)->data_as<const be32>();
    return words[1] == RPC_REPLY && words[0] == expected.xid ? 0 : -1;
}

int bind_reserved_port(socket* so, lwp* l)
{
    int error = EADDRINUSE;
    for (uint16_t port = RESERVED_PORT_HIGHEST; port >= RESERVED_PORT_LOWEST && error == EADDRINUSE; --port)
        error = nfs_boot_sobind_ipport(so, port, l);
    if (error)
        printf("bind failed\n");
    return error;
}

// The call message in front of the arguments, which it takes over.
mbuf* call_message(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure, mbuf* arguments)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    if (!m) {
        m_freem(arguments);
        return nullptr;
    }
    m_align(m, sizeof(krpc_call_header));
    m->len = sizeof(krpc_call_header);
    *m->data_as<krpc_call_header>() = {
        .xid = xid,
        .message_type = RPC_CALL,
        .rpc_version = RPC_VERSION,
        .program = program,
        .version = version,
        .procedure = procedure,
        .credential_flavor = RPCAUTH_UNIX,
        .credential_length = AUTH_UNIX_EMPTY_LENGTH,
        .stamp = 0,
        .machine_name_length = 0,
        .uid = 0,
        .gid = 0,
        .group_count = 0,
        .verifier_flavor = RPCAUTH_NULL,
        .verifier_length = 0,
    };
    m->next = arguments;
    m->pkthdr.len = int(sizeof(krpc_call_header) + nfs_boot_length(arguments));
    return m;
}

// The error a reply stands for, and the length of its header when it carries results.
int check_reply(const mbuf* reply, int* header)
{
    const size_t length = nfs_boot_length(reply);
    if (word_at(reply, 2 * NFSX_UNSIGNED) != RPC_MSGACCEPTED) {
        switch (word_at(reply, 3 * NFSX_UNSIGNED)) {
        case RPC_MISMATCH:
            return ERPCMISMATCH;
        case RPC_AUTHERR:
            return EAUTH;
        default:
            return EBADRPC;
        }
    }
    if (length < REPLY_CHECKED)
        return EBADRPC;
    const uint32_t verifier_length = word_at(reply, ACCEPTED_VERIFIER_AT + NFSX_UNSIGNED);
    if (verifier_length > RPCAUTH_MAXSIZ || REPLY_CHECKED + xdr_rounded(verifier_length) > length)
        return EBADRPC;
    const int status_at = REPLY_CHECKED - NFSX_UNSIGNED + int(xdr_rounded(verifier_length));
    switch (word_at(reply, status_at)) {
    case RPC_SUCCESS:
        *header = status_at + NFSX_UNSIGNED;
        return 0;
    case RPC_PROGUNAVAIL:
        return EPROGUNAVAIL;
    case RPC_PROGMISMATCH:
        return EPROGMISMATCH;
    case RPC_PROCUNAVAIL:
        return EPROCUNAVAIL;
    default:
        return EBADRPC;
    }
}

} // namespace

int krpc_call(const sockaddr_in* server, uint32_t program, uint32_t version, uint32_t procedure, mbuf** data,
              mbuf** sender, lwp* l)
{
    mbuf_chain arguments(std::exchange(*data, nullptr));
    if (server->sin_family != AF_INET)
        return EAFNOSUPPORT;
    nfs_boot_socket holder;
    TRY(socreate(AF_INET, &holder.so, SOCK_DGRAM, 0, l, nullptr));
    socket* so = holder.so;
    TRY(nfs_boot_setrecvtimo(so));
    if (sender)
        TRY(nfs_boot_enbroadcast(so));
    TRY(bind_reserved_port(so, l));

    krpc_expected expected = {.xid = ++krpc_xid, .server = server, .any_address = sender != nullptr};
    const mbuf_chain request(call_message(expected.xid, program, version, procedure, arguments.release()));
    if (!static_cast<mbuf*>(request))
        return ENOBUFS;
    mbuf* reply = nullptr;
    mbuf* from = nullptr;
    TRY(nfs_boot_sendrecv(so, server, nullptr, request, krpccheck, &reply, &from, &expected, l));
    mbuf_chain reply_owned(reply), from_owned(from);
    int header = 0;
    TRY(check_reply(reply, &header));
    m_adj(reply, header);
    *data = reply_owned.release();
    if (sender)
        *sender = from_owned.release();
    return 0;
}

int krpc_portmap(const sockaddr_in* server, uint32_t program, uint32_t version, uint32_t protocol,
                 uint16_t* port, lwp* l)
{
    if (program == PMAPPROG) {
        *port = htons(PMAPPORT);
        return 0;
    }
    mbuf* arguments = m_get(MB_WAIT, MBT_DATA);
    if (!arguments)
        return ENOBUFS;
    arguments->len = sizeof(pmap_getport_args);
    *arguments->data_as<pmap_getport_args>() = {
        .program = program, .version = version, .protocol = protocol, .port = 0};

    sockaddr_in port_mapper = *server;
    port_mapper.sin_port = htons(PMAPPORT);
    TRY(krpc_call(&port_mapper, PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, &arguments, nullptr, l));
    const mbuf_chain results(arguments);
    if (nfs_boot_length(results) < NFSX_UNSIGNED)
        return ENOBUFS;
    *port = htons(uint16_t(word_at(results, 0)));
    return 0;
}

mbuf* xdr_string_encode(const char* text, int length)
{
    const uint64_t total = NFSX_UNSIGNED + xdr_rounded(uint64_t(length));
    if (length < 0 || total > uint64_t(XDR_LARGEST_STRING))
        return nullptr;
    mbuf* m = m_get(MB_WAIT, MBT_DATA);
    if (!m)
        return nullptr;
    if (total > uint64_t(MLEN) && !m_clget(m, MB_WAIT)) {
        m_free(m);
        return nullptr;
    }
    m->len = int(total);
    memset(m->data, 0, size_t(total));
    store<be32>(m->data, uint32_t(length));
    memcpy(m->data + NFSX_UNSIGNED, text, size_t(length));
    return m;
}

mbuf* xdr_string_decode(mbuf* m, char* buffer, int* length)
{
    const size_t available = nfs_boot_length(m);
    if (available < NFSX_UNSIGNED || *length < 1) {
        m_freem(m);
        return nullptr;
    }
    const uint32_t encoded = word_at(m, 0);
    const uint64_t consumed = NFSX_UNSIGNED + xdr_rounded(encoded);
    if (consumed > available) {
        m_freem(m);
        return nullptr;
    }
    // Room is kept for the terminator.
    const int copied = int(min<uint64_t>(encoded, uint64_t(*length - 1)));
    m_copydata(m, NFSX_UNSIGNED, copied, buffer);
    buffer[copied] = '\0';
    *length = copied;
    m_adj(m, int(consumed));
    return m;
}

mbuf* xdr_inaddr_encode(const in_addr* address)
{
    mbuf* m = m_get(MB_WAIT, MBT_DATA);
    if (!m)
        return nullptr;
    m->len = sizeof(xdr_inaddr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(address);
    *m->data_as<xdr_inaddr>() = {.count = 1, .bytes = {bytes[0], bytes[1], bytes[2], bytes[3]}};
    return m;
}

mbuf* xdr_inaddr_decode(mbuf* m, in_addr* address)
{
    if (nfs_boot_length(m) < sizeof(xdr_inaddr)) {
        m_freem(m);
        return nullptr;
    }
    xdr_inaddr wire;
    m_copydata(m, 0, sizeof wire, &wire);
    address->s_addr = INADDR_ANY;
    if (wire.count == 1) {
        auto* bytes = reinterpret_cast<uint8_t*>(address);
        for (int i = 0; i < 4; ++i)
            bytes[i] = uint8_t(wire.bytes[i]);
    }
    m_adj(m, sizeof wire);
    return m;
}
