// Remote procedure calls for the network programs: one call over UDP or TCP, with AUTH_UNIX as the caller,
// and the XDR words of its arguments and results.
#pragma once

#include "abi/in.h"
#include "abi/in6.h"
#include "lib/base.h"

// Arguments or results: whole XDR words, in network order, in a buffer of the caller's.
struct xdr_buffer {
    uint8_t* bytes;
    size_t size;     // of the buffer
    size_t position; // where the next item goes or comes from
    bool failed;     // set by a read or write that did not fit; further items are ignored

    void put32(uint32_t word);
    void put_opaque(const void* data, size_t length); // length, bytes, zero padding
    uint32_t get32();
    // The bytes of an opaque whose length is at most `most`; null (and failed) otherwise.
    const uint8_t* get_opaque(size_t most, size_t* length);
};

// The bytes an opaque of at most `length` bytes takes: its length word and its padded bytes.
constexpr size_t xdr_opaque_size(size_t length) { return 4 + ((length + 3) & ~size_t{3}); }

// A peer of either family: `any.sa_family` says which and `any.sa_len` how long.
union rpc_address {
    sockaddr any;
    sockaddr_in in4;
    sockaddr_in6 in6;
};

rpc_address rpc_address_of(in_addr host, uint16_t port);
rpc_address rpc_address_of(const in6_addr& host, uint16_t port);
rpc_address rpc_with_port(const rpc_address& host, uint16_t port);
// The address of "a.b.c.d" or of an IPv6 address in brackets, "[...]"; false for anything else.
bool rpc_parse_host(const char* text, rpc_address* host);

struct rpc_endpoint {
    rpc_address address;
    bool stream;
    bool reserved_port; // bind the socket to a port below 1024 first
};

// Calls program/version/procedure; the results, after the accepted-reply header, land in `results`. 0, or an
// error number: ETIMEDOUT when nothing answered, EPROGUNAVAIL, EPROGMISMATCH, EBADRPC or EAUTH for the
// reply's verdicts.
int rpc_call(const rpc_endpoint& to, uint32_t program, uint32_t version, uint32_t procedure,
             const xdr_buffer& arguments, xdr_buffer* results);

// The port of a program at `host`, asked of its port mapper; 0 when it is not registered.
int rpc_getport(const rpc_address& host, uint32_t program, uint32_t version, bool stream, uint16_t* port);

// Serving: one program over a UDP socket and a TCP listener, each optional (-1), one call at a time.
struct rpc_request {
    uint32_t xid, version, procedure;
    uint32_t flavour;
    uid_t uid; // of an AUTH_UNIX caller
    sockaddr_in from;
    bool stream;
    xdr_buffer arguments;
};

// The answer to a call: results after an accepted header, or one of the errors.
enum class rpc_verdict { success, proc_unavail, garbage, auth_tooweak, drop };

struct rpc_service {
    uint32_t program, low_version, high_version;
    rpc_verdict (*handler)(const rpc_request& call, xdr_buffer* results);
    void (*idle)();     // called between calls, or null
    size_t results_max; // the most bytes of results the handler builds for one call
};

// Binds a socket of the type to the port (0: any; reserved: from the low range). -1 on failure.
int rpc_bind(int type, uint16_t port, bool reserved);
// The port a socket is bound to.
uint16_t rpc_local_port(int s);
// Registers with the local port mapper; false when it refused or did not answer.
bool rpc_register(uint32_t program, uint32_t version, bool stream, uint16_t port, bool set);
// A call's results take as much room as the service says they may over TCP; over UDP, results longer than a
// datagram holds are answered with SYSTEM_ERR, so that the caller may ask again over TCP instead of waiting.
[[noreturn]] void rpc_serve(int udp, int tcp, const rpc_service& service);
