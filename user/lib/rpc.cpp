/*
 * Makes one remote procedure call at a time and waits for its answer. rpc_call builds the whole
 * message, opens a socket for that call alone, hands both to the datagram or the stream path, and
 * closes the socket whatever the outcome. Both paths match replies by xid and finish in
 * take_reply, which turns the reply's status into an error number or copies the results out.
 * Messages and replies are built in static buffers, so a call must finish before another begins.
 * rpc_getport is itself an rpc_call, to the port mapper.
 */
#include "rpc.h"

#include "abi/errno.h"
#include "abi/nfs.h"
#include "abi/poll.h"
#include "abi/socket.h"
#include "abi/time.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

// Bounds the whole call, header included, and a whole reply, whether it is one datagram or the
// joined fragments of a stream record.
static constexpr size_t MESSAGE_MAX = 9000;
static constexpr int MAX_GROUPS = int(RPCAUTH_UNIXGIDS);
static constexpr int TRIES = 5; // waiting 1, 2, 4, 8 and 16 seconds

void xdr_buffer::put32(uint32_t word)
{
    // position never passes size, so the subtraction cannot wrap. At size 16 and position 16 it
    // leaves 0, which is less than 4, and the buffer fails. The failure is sticky, so a caller may
    // put many items and test `failed` once at the end.
    if (failed || size - position < 4) {
        failed = true;
        return;
    }
    store<be32>(bytes + position, word);
    position += 4;
}

void xdr_buffer::put_opaque(const void* data, size_t length)
{
    // Rounds up to a whole word: 5 bytes take 8, or 12 with the length word, as xdr_opaque_size
    // says.
    const size_t padded = (length + 3) & ~size_t{3};
    put32(uint32_t(length));
    if (failed || size - position < padded) {
        failed = true;
        return;
    }
    // Zeroing the padded span first leaves the bytes after the data as zero padding instead of
    // whatever the buffer held.
    memset(bytes + position, 0, padded);
    memcpy(bytes + position, data, length);
    position += padded;
}

uint32_t xdr_buffer::get32()
{
    if (failed || size - position < 4) {
        failed = true;
        return 0;
    }
    const uint32_t word = load<be32>(bytes + position);
    position += 4;
    return word;
}

// The pointer returned leads into the buffer itself, so it lasts only as long as those bytes do.
// An empty opaque gives a pointer that is not null and a length of 0.
const uint8_t* xdr_buffer::get_opaque(size_t most, size_t* length)
{
    *length = get32();
    const size_t padded = (*length + 3) & ~size_t{3};
    if (failed || *length > most || size - position < padded) {
        failed = true;
        return nullptr;
    }
    const uint8_t* at = bytes + position;
    position += padded;
    return at;
}

static uint32_t next_xid()
{
    static uint32_t xid;
    // Zero marks a counter that has not been seeded, so time and process id are mixed in on the
    // first call only.
    if (xid == 0) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        xid = uint32_t(now.tv_sec) * 2654435761u ^ uint32_t(now.tv_nsec) ^ uint32_t(getpid()) << 16;
    }
    // Wrapping from 0xffffffff gives 0, which would seed the counter again, so it moves on to 1.
    if (++xid == 0)
        ++xid;
    return xid;
}

// Returns the length of the message, or 0 when header and arguments do not fit together in
// MESSAGE_MAX.
static size_t build_call(uint8_t* message, uint32_t xid, uint32_t program, uint32_t version,
                         uint32_t procedure, const xdr_buffer& arguments)
{
    xdr_buffer out{message, MESSAGE_MAX, 0, false};
    out.put32(xid);
    out.put32(RPC_CALL);
    out.put32(RPC_VERSION);
    out.put32(program);
    out.put32(version);
    out.put32(procedure);
    gid_t groups[MAX_GROUPS];
    // A getgroups that fails counts as no groups: the call then carries the effective user and
    // group alone.
    const int count = max(getgroups(MAX_GROUPS, groups), 0);
    out.put32(RPCAUTH_UNIX);
    // The credential's length in bytes must agree with the words that follow: stamp, name length,
    // uid, gid and count make 20, and each group adds 4. Three groups give 32.
    out.put32(uint32_t(20 + 4 * count));
    out.put32(0); // stamp
    out.put32(0); // an empty machine name
    out.put32(geteuid());
    out.put32(getegid());
    out.put32(uint32_t(count));
    for (int i = 0; i < count; ++i)
        out.put32(groups[i]);
    out.put32(RPCAUTH_NULL);
    out.put32(0);
    if (out.failed || MESSAGE_MAX - out.position < arguments.position)
        return 0;
    // The arguments are already XDR words, and their position is the number of bytes written so
    // far.
    memcpy(message + out.position, arguments.bytes, arguments.position);
    return out.position + arguments.position;
}

// Checks the reply header and moves the results into place.
static int take_reply(const uint8_t* reply, size_t length, xdr_buffer* results)
{
    xdr_buffer in{const_cast<uint8_t*>(reply), length, 8, false}; // past the xid and the type
    const uint32_t status = in.get32();
    if (status == RPC_MSGDENIED)
        return in.get32() == RPC_AUTHERR ? EAUTH : EPROGMISMATCH;
    in.get32(); // the verifier's flavour
    size_t verifier_length;
    // The verifier is skipped unread. One that does not fit sets `failed`, which is tested once
    // the status word has been read too.
    in.get_opaque(RPCAUTH_MAXSIZ, &verifier_length);
    const uint32_t accepted = in.get32();
    if (in.failed)
        return EBADRPC;
    switch (accepted) {
    case RPC_SUCCESS:
        break;
    case RPC_PROGUNAVAIL:
        return EPROGUNAVAIL;
    case RPC_PROGMISMATCH:
        return EPROGMISMATCH;
    default:
        return EBADRPC;
    }
    const size_t rest = length - in.position;
    // Until here results->size is the room the caller has; afterwards it is the number of bytes
    // received, so that reads stop at the end of the reply. A caller using the buffer for another
    // call must set the size again.
    if (rest > results->size)
        return EBADRPC;
    memcpy(results->bytes, reply + in.position, rest);
    results->size = rest;
    results->position = 0;
    results->failed = false;
    return 0;
}

rpc_address rpc_address_of(in_addr host, uint16_t port)
{
    rpc_address address{};
    address.in4 = inet_sockaddr(host, port);
    return address;
}

rpc_address rpc_address_of(const in6_addr& host, uint16_t port)
{
    rpc_address address{};
    // The length matters: bind, connect and sendto are given sa_len as the size of the address.
    address.in6.sin6_len = sizeof address.in6;
    address.in6.sin6_family = AF_INET6;
    address.in6.sin6_port = htons(port);
    address.in6.sin6_addr = host;
    return address;
}

rpc_address rpc_with_port(const rpc_address& host, uint16_t port)
{
    rpc_address address = host;
    if (address.any.sa_family == AF_INET6)
        address.in6.sin6_port = htons(port);
    else
        address.in4.sin_port = htons(port);
    return address;
}

bool rpc_parse_host(const char* text, rpc_address* host)
{
    if (text[0] == '[') {
        char inner[INET6_ADDRSTRLEN];
        const size_t length = strlen(text);
        in6_addr address;
        // The length is tested first, so a lone "[" and an empty "[]" are refused. "[::1]" has
        // length 5 and leaves 3 characters, and the last test keeps room for the terminator.
        if (length < 3 || text[length - 1] != ']' || length - 2 >= sizeof inner)
            return false;
        memcpy(inner, text + 1, length - 2);
        inner[length - 2] = '\0';
        if (!inet6_parse(inner, &address))
            return false;
        *host = rpc_address_of(address, 0);
        return true;
    }
    in_addr address;
    if (!inet_parse(text, &address))
        return false;
    *host = rpc_address_of(address, 0);
    return true;
}

static int open_socket(const rpc_endpoint& to)
{
    const int family = to.address.any.sa_family;
    const int s = socket(family, to.stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    if (to.reserved_port) {
        // The range has to be chosen before the bind, which asks for port 0 and so leaves the
        // kernel to pick a port from it.
        const int low = family == AF_INET6 ? IPV6_PORTRANGE_LOW : IP_PORTRANGE_LOW;
        const rpc_address any =
            family == AF_INET6 ? rpc_address_of(in6_addr{}, 0) : rpc_address_of(in_addr{}, 0);
        const int option = setsockopt(s, family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP,
                                      family == AF_INET6 ? IPV6_PORTRANGE : IP_PORTRANGE, &low, sizeof low);
        if (option != 0 || bind(s, &any.any, any.any.sa_len) != 0) {
            close(s);
            return -1;
        }
    }
    return s;
}

static bool readable(int s, int milliseconds)
{
    pollfd record = {s, POLLIN, 0};
    // A timeout and a failed poll both read as false. An error or hangup on the socket counts as
    // readable, and the receive that follows reports it.
    return poll(&record, 1, milliseconds) > 0;
}

// Whether a datagram came from the address and port that were called: any host on the way could otherwise
// answer in the server's stead, with an xid it saw go by.
static bool from_called(const rpc_address& from, socklen_t length, const rpc_address& called)
{
    // The length is tested before the family is read, and again in each case before the fields of
    // that family.
    if (length < socklen_t(sizeof from.any) || from.any.sa_family != called.any.sa_family)
        return false;
    switch (called.any.sa_family) {
    case AF_INET:
        return length >= socklen_t(sizeof from.in4) && from.in4.sin_port == called.in4.sin_port &&
               from.in4.sin_addr.s_addr == called.in4.sin_addr.s_addr;
    case AF_INET6:
        return length >= socklen_t(sizeof from.in6) && from.in6.sin6_port == called.in6.sin6_port &&
               memcmp(&from.in6.sin6_addr, &called.in6.sin6_addr, sizeof called.in6.sin6_addr) == 0;
    default:
        return false;
    }
}

// Sends the same message again after each silent wait, doubling the wait. The xid stays the same,
// so a late reply to an earlier attempt still counts; the server may also carry out the call more
// than once.
static int call_datagram(int s, const rpc_endpoint& to, uint32_t xid, const uint8_t* message, size_t length,
                         xdr_buffer* results)
{
    static uint8_t reply[MESSAGE_MAX];
    int wait_ms = 1000;
    for (int attempt = 0; attempt < TRIES; ++attempt, wait_ms *= 2) {
        if (sendto(s, message, length, 0, &to.address.any, to.address.any.sa_len) < 0)
            return errno;
        while (readable(s, wait_ms)) {
            rpc_address from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = recvfrom(s, reply, sizeof reply, 0, &from.any, &from_length);
            // Twelve bytes hold the xid, the message type and the reply status. The test also
            // catches a receive that returned -1, before stale bytes in the buffer are looked at.
            // A datagram that does not match is dropped and the wait goes on.
            if (n < 12 || !from_called(from, from_length, to.address) || load<be32>(reply) != xid ||
                load<be32>(reply + 4) != RPC_REPLY)
                continue;
            return take_reply(reply, size_t(n), results);
        }
    }
    return ETIMEDOUT;
}

static bool read_exactly(int s, uint8_t* into, size_t length)
{
    // A stream may hand over fewer bytes than asked for, so this goes on until all have come. The
    // 16 seconds bound each wait, not the whole read, and a length of 0 succeeds at once.
    while (length > 0) {
        if (!readable(s, 16000))
            return false;
        const ssize_t n = recvfrom(s, into, length, 0, nullptr, nullptr);
        if (n <= 0)
            return false;
        into += n;
        length -= size_t(n);
    }
    return true;
}

static int call_stream(int s, const rpc_endpoint& to, uint32_t xid, uint8_t* message, size_t length,
                       xdr_buffer* results)
{
    if (connect(s, &to.address.any, to.address.any.sa_len) != 0)
        return errno;
    uint8_t mark[4];
    // The call goes out as a single fragment, its length combined with the last-fragment flag in
    // the mark.
    store<be32>(mark, RPC_LASTFRAG | uint32_t(length));
    if (!write_all(s, mark, sizeof mark) || !write_all(s, message, length))
        return errno;
    static uint8_t reply[MESSAGE_MAX];
    // Each pass joins the fragments of one record. A whole record with another xid or type is
    // discarded and the next one read.
    for (;;) {
        size_t got = 0;
        bool last = false;
        while (!last) {
            if (!read_exactly(s, mark, sizeof mark))
                return ETIMEDOUT;
            const uint32_t word = load<be32>(mark);
            last = word & RPC_LASTFRAG;
            const size_t fragment = word & ~RPC_LASTFRAG;
            // Tested before reading, against the room left: with 8000 bytes got, a fragment of
            // 1001 is refused.
            if (fragment > sizeof reply - got)
                return EBADRPC;
            if (!read_exactly(s, reply + got, fragment))
                return ETIMEDOUT;
            got += fragment;
        }
        if (got >= 12 && load<be32>(reply) == xid && load<be32>(reply + 4) == RPC_REPLY)
            return take_reply(reply, got, results);
    }
}

int rpc_call(const rpc_endpoint& to, uint32_t program, uint32_t version, uint32_t procedure,
             const xdr_buffer& arguments, xdr_buffer* results)
{
    static uint8_t message[MESSAGE_MAX];
    const uint32_t xid = next_xid();
    const size_t length = build_call(message, xid, program, version, procedure, arguments);
    // Nothing has been opened yet, so a call too long to send leaves nothing to clean up.
    if (length == 0)
        return EINVAL;
    const int s = open_socket(to);
    if (s < 0)
        return errno;
    const int error = to.stream ? call_stream(s, to, xid, message, length, results)
                                : call_datagram(s, to, xid, message, length, results);
    close(s);
    return error;
}

int rpc_getport(const rpc_address& host, uint32_t program, uint32_t version, bool stream, uint16_t* port)
{
    uint8_t argument_bytes[16], result_bytes[4];
    xdr_buffer arguments{argument_bytes, sizeof argument_bytes, 0, false};
    arguments.put32(program);
    arguments.put32(version);
    arguments.put32(stream ? IPPROTO_TCP : IPPROTO_UDP);
    // The port mapper's argument has four words in all its procedures; the last, the port, means
    // nothing in this one.
    arguments.put32(0);
    xdr_buffer results{result_bytes, sizeof result_bytes, 0, false};
    // The mapper is asked over UDP from an ordinary port, even when the port wanted is a TCP one.
    const rpc_endpoint mapper = {rpc_with_port(host, PMAPPORT), false, false};
    if (const int error = rpc_call(mapper, PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, arguments, &results);
        error != 0)
        return error;
    const uint32_t answer = results.get32();
    // The answer comes as a 32-bit word, so 70000 is refused instead of being cut down to 4464. A
    // 0 passes as success, so callers must test the port as well as the error.
    if (results.failed || answer > 0xffff)
        return EBADRPC;
    *port = uint16_t(answer);
    return 0;
}
