// The server side of remote procedure calls, for the port mapper and the mount daemon.
#include "abi/errno.h"
#include "abi/nfs.h"
#include "abi/poll.h"
#include "abi/socket.h"
#include "abi/udp.h"
#include "inet.h"
#include "lib/endian.h"
#include "rpc.h"
#include "runtime.h"

static constexpr size_t RECORD_MAX = 9000; // of a call
// The most a reply takes besides its results: the xid, the message type, the verdict, a null verifier, the
// status and, for a version mismatch, the versions served.
static constexpr size_t REPLY_HEADER = 8 * 4;
static constexpr size_t MARK = 4; // a record mark on a stream
static constexpr int MAX_CONNECTIONS = 16;
static constexpr int STREAM_TIMEOUT_MS = 5000;
static constexpr uint32_t AUTH_TOOWEAK_STATUS = 5;

int rpc_bind(int type, uint16_t port, bool reserved)
{
    const int s = socket(AF_INET, type, 0);
    if (s < 0)
        return -1;
    const int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reserved && port == 0) {
        const int low = IP_PORTRANGE_LOW;
        (void)setsockopt(s, IPPROTO_IP, IP_PORTRANGE, &low, sizeof low);
    }
    const sockaddr_in any = inet_sockaddr(in_addr{}, port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        (type == SOCK_STREAM && listen(s, MAX_CONNECTIONS) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

uint16_t rpc_local_port(int s)
{
    sockaddr_in name{};
    socklen_t length = sizeof name;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&name), &length) != 0)
        return 0;
    return ntohs(name.sin_port);
}

bool rpc_register(uint32_t program, uint32_t version, bool stream, uint16_t port, bool set)
{
    uint8_t argument_bytes[16], result_bytes[4];
    xdr_buffer arguments{argument_bytes, sizeof argument_bytes, 0, false};
    arguments.put32(program);
    arguments.put32(version);
    arguments.put32(stream ? IPPROTO_TCP : IPPROTO_UDP);
    arguments.put32(port);
    xdr_buffer results{result_bytes, sizeof result_bytes, 0, false};
    in_addr loopback;
    (void)inet_parse("127.0.0.1", &loopback);
    const rpc_endpoint mapper = {rpc_address_of(loopback, PMAPPORT), false, true};
    if (rpc_call(mapper, PMAPPROG, PMAPVERS, set ? PMAPPROC_SET : PMAPPROC_UNSET, arguments, &results) != 0)
        return false;
    return results.get32() == 1;
}

// Builds the reply to a call in `out`; its length, or 0 for none.
static size_t answer(const rpc_service& service, uint8_t* message, size_t length, const sockaddr_in& from,
                     bool stream, uint8_t* out, size_t room)
{
    xdr_buffer in{message, length, 0, false};
    rpc_request call{};
    call.xid = in.get32();
    const uint32_t type = in.get32(), rpc_version = in.get32(), program = in.get32();
    call.version = in.get32();
    call.procedure = in.get32();
    call.flavour = in.get32();
    size_t credential_length;
    const uint8_t* credential = in.get_opaque(RPCAUTH_MAXSIZ, &credential_length);
    in.get32();
    size_t verifier_length;
    in.get_opaque(RPCAUTH_MAXSIZ, &verifier_length);
    // Anything that does not parse as a call gets no answer.
    if (in.failed || type != RPC_CALL)
        return 0;
    call.uid = uid_t(-1);
    if (call.flavour == RPCAUTH_UNIX && credential) {
        xdr_buffer body{const_cast<uint8_t*>(credential), credential_length, 0, false};
        body.get32();
        size_t machine;
        body.get_opaque(255, &machine);
        const uint32_t uid = body.get32();
        if (!body.failed)
            call.uid = uid_t(uid);
    }
    call.from = from;
    call.stream = stream;
    call.arguments = {message + in.position, length - in.position, 0, false};

    xdr_buffer reply{out, room, 0, false};
    reply.put32(call.xid);
    reply.put32(RPC_REPLY);
    if (rpc_version != RPC_VERSION) {
        reply.put32(RPC_MSGDENIED);
        reply.put32(RPC_MISMATCH);
        reply.put32(RPC_VERSION);
        reply.put32(RPC_VERSION);
        return reply.position;
    }
    const size_t accepted_at = reply.position;
    reply.put32(RPC_MSGACCEPTED);
    reply.put32(RPCAUTH_NULL);
    reply.put32(0);
    if (program != service.program) {
        reply.put32(RPC_PROGUNAVAIL);
        return reply.position;
    }
    if (call.version < service.low_version || call.version > service.high_version) {
        reply.put32(RPC_PROGMISMATCH);
        reply.put32(service.low_version);
        reply.put32(service.high_version);
        return reply.position;
    }
    const size_t status_at = reply.position;
    reply.put32(RPC_SUCCESS);
    xdr_buffer results{out + reply.position, room - reply.position, 0, false};
    switch (service.handler(call, &results)) {
    case rpc_verdict::success:
        if (!results.failed)
            return reply.position + results.position;
        // Only a datagram has too little room for the results: the caller is told, and may ask over TCP.
        store<be32>(out + status_at, RPC_SYSTEMERR);
        return status_at + 4;
    case rpc_verdict::proc_unavail:
        store<be32>(out + status_at, RPC_PROCUNAVAIL);
        return status_at + 4;
    case rpc_verdict::garbage:
        store<be32>(out + status_at, RPC_GARBAGE);
        return status_at + 4;
    case rpc_verdict::auth_tooweak:
        reply.position = accepted_at;
        reply.put32(RPC_MSGDENIED);
        reply.put32(RPC_AUTHERR);
        reply.put32(AUTH_TOOWEAK_STATUS);
        return reply.position;
    case rpc_verdict::drop:
        break;
    }
    return 0;
}

// A connection and the record it is sending. Each is read as far as it has come, so that a caller that
// sends slowly, or stops halfway, holds up only itself.
struct connection {
    int fd;
    sockaddr_in peer;
    uint64_t heard; // when last accepted or read, on the server's count of both: the least is idle longest
    uint8_t mark[MARK]; // the next fragment's mark, while it is being read
    size_t mark_got;
    size_t fragment_left; // of the fragment being read; 0 while its mark is
    bool last;            // the fragment being read ends the record
    uint8_t* message;     // the record so far, RECORD_MAX bytes, from its first fragment on
    size_t got;
};

// Reads what has come of the connection's record, and answers it once whole; false when the connection is
// to be closed.
static bool serve_connection(connection& c, const rpc_service& service, uint8_t* reply, size_t room)
{
    if (c.fragment_left == 0) {
        const ssize_t n = read(c.fd, c.mark + c.mark_got, MARK - c.mark_got);
        if (n <= 0)
            return false;
        c.mark_got += size_t(n);
        if (c.mark_got < MARK)
            return true;
        c.mark_got = 0;
        const uint32_t word = load<be32>(c.mark);
        c.last = word & RPC_LASTFRAG;
        c.fragment_left = word & ~RPC_LASTFRAG;
        if (c.fragment_left > RECORD_MAX - c.got)
            return false;
        if (c.fragment_left > 0 && !c.message && !(c.message = static_cast<uint8_t*>(malloc(RECORD_MAX))))
            return false;
    } else {
        const ssize_t n = read(c.fd, c.message + c.got, c.fragment_left);
        if (n <= 0)
            return false;
        c.got += size_t(n);
        c.fragment_left -= size_t(n);
    }
    if (c.fragment_left > 0 || !c.last)
        return true;

    const size_t got = std::exchange(c.got, 0);
    c.last = false;
    const size_t length = answer(service, c.message, got, c.peer, true, reply + MARK, room - MARK);
    if (length == 0)
        return true;
    store<be32>(reply, RPC_LASTFRAG | uint32_t(length));
    return write_all(c.fd, reply, length + MARK);
}

static void drop(connection& c)
{
    close(c.fd);
    free(c.message);
}

// The most a reply over `udp` may take: its send buffer is raised, where it is smaller, to hold the longest
// reply or the longest datagram.
static size_t datagram_room(int udp, size_t wanted)
{
    wanted = min(wanted, UDP_MAX_PAYLOAD);
    int held = 0;
    socklen_t length = sizeof held;
    if (getsockopt(udp, SOL_SOCKET, SO_SNDBUF, &held, &length) != 0 || held < 0)
        held = 0;
    if (size_t(held) < wanted) {
        const int size = int(wanted);
        length = sizeof held;
        if (setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
            getsockopt(udp, SOL_SOCKET, SO_SNDBUF, &held, &length) != 0 || held < 0)
            held = 0;
    }
    return min(wanted, size_t(held));
}

void rpc_serve(int udp, int tcp, const rpc_service& service)
{
    static uint8_t message[RECORD_MAX];
    // Every reply fits a stream's record; a datagram holds what it can.
    const size_t room = MARK + REPLY_HEADER + service.results_max;
    uint8_t* const reply = static_cast<uint8_t*>(malloc(room));
    if (!reply)
        die("reply buffer");
    const size_t udp_room = udp >= 0 ? datagram_room(udp, room - MARK) : 0;
    pollfd records[2 + MAX_CONNECTIONS];
    connection connections[MAX_CONNECTIONS];
    int open_connections = 0;
    uint64_t heard = 0;
    for (;;) {
        records[0] = {udp, POLLIN, 0};
        records[1] = {tcp, POLLIN, 0};
        for (int i = 0; i < open_connections; i++)
            records[2 + i] = {connections[i].fd, POLLIN, 0};
        if (poll(records, unsigned(2 + open_connections), -1) < 0) {
            if (service.idle)
                service.idle();
            continue;
        }
        if (udp >= 0 && (records[0].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t n =
                recvfrom(udp, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n > 0) {
                const size_t length = answer(service, message, size_t(n), from, false, reply, udp_room);
                if (length)
                    (void)sendto(udp, reply, length, 0, reinterpret_cast<const sockaddr*>(&from),
                                 sizeof from);
            }
        }
        // Backwards, so that the last connection moving into a closed one's place has been served already.
        for (int i = open_connections - 1; i >= 0; i--) {
            if (!records[2 + i].revents)
                continue;
            connections[i].heard = ++heard;
            if (!serve_connection(connections[i], service, reply, room)) {
                drop(connections[i]);
                connections[i] = connections[--open_connections];
            }
        }
        if (tcp >= 0 && (records[1].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const int s = accept(tcp, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (s >= 0) {
                // A reply longer than the send buffer waits on the caller's reading: never for ever.
                const timeval most = {STREAM_TIMEOUT_MS / 1000, 0, 0};
                (void)setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &most, sizeof most);
                // When every place is taken, the caller heard from longest ago gives up its place, so that
                // callers holding connections open and idle cannot shut the others out.
                connection* place = &connections[open_connections];
                if (open_connections == MAX_CONNECTIONS) {
                    place = &connections[0];
                    for (connection& c : connections)
                        if (c.heard < place->heard)
                            place = &c;
                    drop(*place);
                } else {
                    open_connections++;
                }
                *place = {.fd = s, .peer = from, .heard = ++heard};
            }
        }
        if (service.idle)
            service.idle();
    }
}
