// Mount records that the NFS client must refuse before it sends anything.
#include "abi/in.h"
#include "abi/mount.h"
#include "abi/nfs.h"
#include "abi/socket.h"
#include "check.h"

namespace {

nfs_args valid_arguments(const sockaddr_in* server, const uint8_t* handle)
{
    nfs_args args{};
    args.version = NFS_ARGSVERSION;
    args.address = reinterpret_cast<const sockaddr*>(server);
    args.address_length = sizeof *server;
    args.socket_type = SOCK_DGRAM;
    args.file_handle = handle;
    args.file_handle_size = NFSX_V3FHMAX;
    args.flags = NFSARG_V3;
    args.host_name = "10.9.0.1:/export";
    return args;
}

} // namespace

TEST(records_the_client_refuses)
{
    CHECK_OK(mkdir("m", 0755));
    sockaddr_in server{};
    server.sin_len = sizeof server;
    server.sin_family = AF_INET;
    static uint8_t handle[NFSX_V3FHMAX + 1];
    static const struct {
        const char* what;
        int32_t nfs_args::*field;
        int32_t value;
        int error;
    } cases[] = {
        {"a handle of 65 bytes", &nfs_args::file_handle_size, NFSX_V3FHMAX + 1, EINVAL},
        {"a handle of 0 bytes", &nfs_args::file_handle_size, 0, EINVAL},
        {"a handle of -1 bytes", &nfs_args::file_handle_size, -1, EINVAL},
        {"a version 2 handle of 64 bytes", &nfs_args::flags, 0, EINVAL},
        {"argument version 2", &nfs_args::version, 2, EPROGMISMATCH},
        {"Kerberos", &nfs_args::flags, NFSARG_V3 | NFSARG_KERBEROS, EPROGUNAVAIL},
        {"leases", &nfs_args::flags, NFSARG_V3 | NFSARG_LEASES, EPROGUNAVAIL},
    };
    for (const auto& row : cases) {
        check_context("%s", row.what);
        nfs_args args = valid_arguments(&server, handle);
        args.*row.field = row.value;
        CHECK_ERROR(mount(MOUNT_NFS, "m", 0, &args, sizeof args), row.error);
    }
    check_context("a short record");
    nfs_args args = valid_arguments(&server, handle);
    CHECK_ERROR(mount(MOUNT_NFS, "m", 0, &args, sizeof args - 1), EINVAL);
}
