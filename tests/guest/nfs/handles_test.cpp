// File handles that a client makes up: the kernel's server hands a file system no more of a handle than the
// request carried, whatever length the handle claims for itself.
#include "abi/in.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "abi/nfs.h"
#include "abi/signal.h"
#include "abi/socket.h"
#include "lib/endian.h"
#include "net/loopback.h"
#include "puffs/server.h"

namespace {

constexpr char AT[] = "m";
constexpr uint32_t HANDLE_ROOM = 512;     // the longest handle the file system takes
constexpr size_t FID_AT = sizeof(fsid_t); // where the file system's part of a handle begins
constexpr uint32_t NFS_OK = 0, NFS_STALE = 70;

// A version 2 GETATTR from root, on a stream: its record mark, the call with an AUTH_UNIX credential, the
// handle.
struct getattr_call {
    be32 mark, xid, type, rpc_version, program, version, procedure;
    be32 credential_flavour, credential_length, stamp, machine_name_length, uid, gid, group_count;
    be32 verifier_flavour, verifier_length;
    uint8_t handle[NFSX_V2FH];
};
static_assert(sizeof(getattr_call) == 96);
constexpr uint32_t UNIX_CREDENTIAL_LENGTH =
    offsetof(getattr_call, verifier_flavour) - offsetof(getattr_call, stamp);

// Its answer when the call was accepted.
struct getattr_reply {
    be32 mark, xid, type, verdict, verifier_flavour, verifier_length, accept_status, status;
};
static_assert(sizeof(getattr_reply) == 32);

// Sends a GETATTR of `handle` over the stream `s` and reads the reply; its status.
uint32_t getattr_status(int s, const uint8_t* handle, uint32_t xid)
{
    getattr_call call{};
    call.mark = RPC_LASTFRAG | uint32_t(sizeof call - sizeof call.mark);
    call.xid = xid;
    call.type = RPC_CALL;
    call.rpc_version = RPC_VERSION;
    call.program = NFS_PROG;
    call.version = NFS_VER2;
    call.procedure = uint32_t(NFSPROC_GETATTR);
    call.credential_flavour = RPCAUTH_UNIX;
    call.credential_length = UNIX_CREDENTIAL_LENGTH;
    call.verifier_flavour = RPCAUTH_NULL;
    memcpy(call.handle, handle, sizeof call.handle);
    CHECK_EQ(write(s, &call, sizeof call), ssize_t(sizeof call));

    uint8_t bytes[256];
    size_t got = 0;
    while (got < sizeof(be32) || got < sizeof(be32) + (load<be32>(bytes) & ~RPC_LASTFRAG)) {
        const ssize_t n = CHECK_OK(read(s, bytes + got, sizeof bytes - got));
        CHECK(n > 0);
        got += size_t(n);
    }
    CHECK(got >= sizeof(getattr_reply));
    getattr_reply reply;
    memcpy(&reply, bytes, sizeof reply);
    CHECK_EQ(reply.xid, xid);
    CHECK_EQ(reply.verdict, RPC_MSGACCEPTED);
    CHECK_EQ(reply.verifier_length, 0u);
    CHECK_EQ(reply.accept_status, RPC_SUCCESS);
    return reply.status;
}

// Caught, so that the nfsd's call returns and it ends as a child that did well.
void end_serving(int) {}

// A stream connection over loopback whose server end the kernel's NFS server takes; the client's end.
int connect_to_the_server()
{
    CHECK_OK(close(loopback_ready()));
    const int listener = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in here{};
    here.sin_len = sizeof here;
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK_OK(bind(listener, reinterpret_cast<const sockaddr*>(&here), sizeof here));
    CHECK_OK(listen(listener, 1));
    socklen_t length = sizeof here;
    CHECK_OK(getsockname(listener, reinterpret_cast<sockaddr*>(&here), &length));
    const int client = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    CHECK_OK(connect(client, reinterpret_cast<const sockaddr*>(&here), sizeof here));
    sockaddr_in peer{};
    length = sizeof peer;
    const int served = CHECK_OK(accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
    nfssvc_sockargs args{served, reinterpret_cast<const sockaddr*>(&peer), int32_t(sizeof peer)};
    CHECK_OK(nfssvc(NFSSVC_ADDSOCK, &args));
    CHECK_OK(close(served));
    CHECK_OK(close(listener));
    return client;
}

} // namespace

TEST(a_handle_claiming_more_than_it_carries_reaches_no_file_system)
{
    auto* longest = static_cast<uint32_t*>(
        CHECK_OK(mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0)));
    memory_server::faults faults;
    faults.dynamic_handles = HANDLE_ROOM;
    faults.longest_handle = longest;
    const pid_t file_server = memory_server::start(AT, 0, faults);
    export_spec everyone{};
    everyone.flags = MNT_EXPORTED | MNT_EXNORESPORT;
    nfssvc_exportlist exports{AT, 1, &everyone};
    CHECK_OK(nfssvc(NFSSVC_REPLACEEXPORTSLIST, &exports));

    uint8_t handle[NFSX_V2FH] = {};
    size_t size = sizeof handle;
    CHECK_OK(getfh(AT, handle, &size));
    uint8_t forged[NFSX_V2FH];
    memcpy(forged, handle, sizeof forged);
    fid claim;
    memcpy(&claim, forged + FID_AT, sizeof claim);
    claim.fid_len = uint16_t(sizeof claim + HANDLE_ROOM);
    memcpy(forged + FID_AT, &claim, sizeof claim);

    const int client = connect_to_the_server();
    const pid_t nfsd = spawn([] {
        CHECK_OK(signal(SIGUSR1, end_serving));
        static uint8_t authenticator[RPCAUTH_MAXSIZ], verifier[RPCAUTH_MAXSIZ];
        nfssvc_srvargs args{};
        args.authenticator = authenticator;
        args.verifier = verifier;
        CHECK_OK(nfssvc(NFSSVC_NFSD, &args));
    });
    CHECK_EQ(getattr_status(client, handle, 1), NFS_OK);
    CHECK_EQ(getattr_status(client, forged, 2), NFS_STALE);
    // A version 2 handle carries the file system's part after the file system id.
    CHECK(*longest <= NFSX_V2FH - FID_AT - sizeof(fid));

    CHECK_OK(kill(nfsd, SIGUSR1));
    CHECK_CHILD(nfsd);
    CHECK_OK(close(client));
    exports.count = 0;
    CHECK_OK(nfssvc(NFSSVC_REPLACEEXPORTSLIST, &exports));
    CHECK_OK(unmount(AT, 0));
    CHECK_CHILD(file_server);
    CHECK_OK(rmdir(AT));
}
