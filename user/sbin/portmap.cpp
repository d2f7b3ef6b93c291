// portmap: tells callers which port serves an RPC program (RFC 1833, version 2), over UDP and TCP.
//
// Only programs on this machine may set or unset a mapping: the call must come from the loopback network.
#include "abi/errno.h"
#include "abi/nfs.h"
#include "abi/socket.h"
#include "inet.h"
#include "lib/endian.h"
#include "rpc.h"
#include "runtime.h"

// Keeps a table of registered RPC programs in memory and answers remote calls that add, remove,
// look up or list its entries. main binds both sockets, enters the mapper's own two mappings and
// then hands handle to rpc_serve, which passes it the calls. handle reads its arguments from the
// call, works on the shared table and writes the answer into results. The table lives only in this
// process, so a restart forgets what programs registered.
static constexpr int MAX_MAPPINGS = 64;
static constexpr uint32_t LOOPBACK_NET = 0x7f000000, LOOPBACK_MASK = 0xff000000;

struct mapping {
    uint32_t program, version, protocol, port;
};

// The longest results: every mapping listed.
static constexpr size_t DUMP_MAX = MAX_MAPPINGS * (4 + sizeof(mapping)) + 4;

static mapping mappings[MAX_MAPPINGS];
// Slots 0 to mapping_count - 1 are in use, without gaps and in no promised order.
static int mapping_count;

// The result points into the table, so it is good only until a removal moves entries.
static mapping* find(uint32_t program, uint32_t version, uint32_t protocol)
{
    for (int i = 0; i < mapping_count; i++)
        if (mappings[i].program == program && mappings[i].version == version &&
            mappings[i].protocol == protocol)
            return &mappings[i];
    return nullptr;
}

static bool from_this_machine(const rpc_request& call)
{
    return (ntohl(call.from.sin_addr.s_addr) & LOOPBACK_MASK) == LOOPBACK_NET;
}

static rpc_verdict handle(const rpc_request& call, xdr_buffer* results)
{
    xdr_buffer in = call.arguments;
    switch (call.procedure) {
    case PMAPPROC_NULL:
        return rpc_verdict::success;
    case PMAPPROC_SET:
    case PMAPPROC_UNSET: {
        mapping wanted{in.get32(), in.get32(), in.get32(), in.get32()};
        // One check after all four reads covers a short argument list, before the table is
        // touched.
        if (in.failed)
            return rpc_verdict::garbage;
        bool done = false;
        if (from_this_machine(call)) {
            mapping* existing = find(wanted.program, wanted.version, wanted.protocol);
            if (call.procedure == PMAPPROC_SET) {
                // An existing mapping is never overwritten: a program that changes its port must
                // unset the old one first.
                if (!existing && mapping_count < MAX_MAPPINGS && wanted.port > 0 && wanted.port <= 0xffff) {
                    mappings[mapping_count++] = wanted;
                    done = true;
                }
            } else {
                // Every protocol of the program and version goes.
                for (int i = 0; i < mapping_count;) {
                    if (mappings[i].program == wanted.program && mappings[i].version == wanted.version) {
                        // The last entry fills the hole and i stays put, so the moved entry is
                        // tested too. With five entries and a match at 1, entry 4 moves to slot 1
                        // and the count becomes 4.
                        mappings[i] = mappings[--mapping_count];
                        done = true;
                    } else {
                        i++;
                    }
                }
            }
        }
        // A refused or fruitless change is still a successful call, whose result is false.
        results->put32(done);
        return rpc_verdict::success;
    }
    case PMAPPROC_GETPORT: {
        const uint32_t program = in.get32(), version = in.get32(), protocol = in.get32();
        if (in.failed)
            return rpc_verdict::garbage;
        // Another version of the program answers a version it lacks with the versions it has.
        const mapping* found = find(program, version, protocol);
        // Runs only without an exact match; the protocol must still agree, and the first such
        // entry in the table wins.
        for (int i = 0; !found && i < mapping_count; i++)
            if (mappings[i].program == program && mappings[i].protocol == protocol)
                found = &mappings[i];
        // Zero can only mean "not registered", since set refuses port 0.
        results->put32(found ? found->port : 0);
        return rpc_verdict::success;
    }
    case PMAPPROC_DUMP:
        for (int i = 0; i < mapping_count; i++) {
            results->put32(1);
            results->put32(mappings[i].program);
            results->put32(mappings[i].version);
            results->put32(mappings[i].protocol);
            results->put32(mappings[i].port);
        }
        results->put32(0);
        return rpc_verdict::success;
    default:
        return rpc_verdict::proc_unavail;
    }
}

int main(int argc, char** argv)
{
    const bool foreground = argc > 1 && strcmp(argv[1], "-d") == 0;
    const int udp = rpc_bind(SOCK_DGRAM, PMAPPORT, false);
    const int tcp = rpc_bind(SOCK_STREAM, PMAPPORT, false);
    if (udp < 0 || tcp < 0)
        die("bind");
    for (uint32_t protocol : {uint32_t(IPPROTO_UDP), uint32_t(IPPROTO_TCP)})
        mappings[mapping_count++] = {PMAPPROG, PMAPVERS, protocol, PMAPPORT};
    // The fork comes after binding, so a bind failure still reaches whoever started the program,
    // and the child inherits the sockets and the filled table.
    if (!foreground && fork() != 0)
        return 0;
    rpc_serve(udp, tcp, {PMAPPROG, PMAPVERS, PMAPVERS, handle, nullptr, DUMP_MAX});
}
