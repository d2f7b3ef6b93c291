// The statuses the server sends for its errors: version 2 keeps the errors RFC 1094 names, version 3 those
// each procedure may return (RFC 1813), and anything else goes out as the procedure's default.
#include "abi/errno.h"
#include "kernel_test.h"
#include "nfs/nfs_srv.h"

namespace {

// Holds the expected answers as tables and runs nfsrv_errmap over whole ranges of errors to
// compare. A row gives one version 3 procedure, the statuses it lets through and the fallback for
// the rest; `listed` looks an error up in a row or in the single version 2 list. The test sets the
// version and the procedure in one request descriptor, which it reuses throughout, so each block
// depends on the flags set before it.
struct allowed_list {
    int procedure;
    int fallback;
    // Places not filled are zero, and that is what ends the list. The longest row, for RENAME, has
    // 18 statuses; a row may have 19 at most, or `listed` would run past the array.
    int statuses[20]; // ended by 0
};

// From RFC 1813's list of errors for each procedure, with the server's default first.
constexpr allowed_list v3_lists[] = {
    {NFSPROC_GETATTR, EIO, {EIO, ESTALE, 10001, 10006}},
    {NFSPROC_SETATTR, EIO, {EPERM, EIO, EACCES, EINVAL, ENOSPC, EROFS, EDQUOT, ESTALE, 10001, 10002, 10006}},
    {NFSPROC_LOOKUP, EIO, {ENOENT, EIO, EACCES, ENOTDIR, ENAMETOOLONG, ESTALE, 10001, 10006}},
    {NFSPROC_ACCESS, EIO, {EIO, ESTALE, 10001, 10006}},
    {NFSPROC_READLINK, EIO, {EIO, EACCES, EINVAL, ESTALE, 10001, 10004, 10006}},
    {NFSPROC_READ, EIO, {EIO, ENXIO, EACCES, EINVAL, ESTALE, 10001, 10006, 10008}},
    {NFSPROC_WRITE, EIO, {EIO, EACCES, EINVAL, EFBIG, ENOSPC, EROFS, EDQUOT, ESTALE, 10001, 10006, 10008}},
    {NFSPROC_CREATE,
     EIO,
     {EIO, EACCES, EEXIST, ENOTDIR, ENOSPC, EROFS, ENAMETOOLONG, EDQUOT, ESTALE, 10001, 10004, 10006}},
    {NFSPROC_MKDIR,
     EIO,
     {EIO, EACCES, EEXIST, ENOTDIR, ENOSPC, EROFS, ENAMETOOLONG, EDQUOT, ESTALE, 10001, 10004, 10006}},
    {NFSPROC_SYMLINK,
     EIO,
     {EIO, EACCES, EEXIST, ENOTDIR, ENOSPC, EROFS, ENAMETOOLONG, EDQUOT, ESTALE, 10001, 10004, 10006}},
    {NFSPROC_MKNOD,
     EIO,
     {EIO, EACCES, EEXIST, ENOTDIR, ENOSPC, EROFS, ENAMETOOLONG, EDQUOT, ESTALE, 10001, 10004, 10006, 10007}},
    {NFSPROC_REMOVE, EIO, {ENOENT, EIO, EACCES, ENOTDIR, EROFS, ENAMETOOLONG, ESTALE, 10001, 10006}},
    {NFSPROC_RMDIR,
     EIO,
     {ENOENT, EIO, EACCES, EEXIST, ENOTDIR, EINVAL, EROFS, ENAMETOOLONG, ENOTEMPTY, ESTALE, 10001, 10004,
      10006}},
    {NFSPROC_RENAME,
     EIO,
     {ENOENT, EIO, EACCES, EEXIST, EXDEV, ENOTDIR, EISDIR, EINVAL, ENOSPC, EROFS, EMLINK, ENAMETOOLONG,
      ENOTEMPTY, EDQUOT, ESTALE, 10001, 10004, 10006}},
    {NFSPROC_LINK,
     EIO,
     {EIO, EACCES, EEXIST, EXDEV, ENOTDIR, EINVAL, ENOSPC, EROFS, EMLINK, ENAMETOOLONG, EDQUOT, ESTALE, 10001,
      10004, 10006}},
    {NFSPROC_READDIR, EIO, {EIO, EACCES, ENOTDIR, ESTALE, 10001, 10003, 10005, 10006}},
    {NFSPROC_READDIRPLUS, EIO, {EIO, EACCES, ENOTDIR, ESTALE, 10001, 10003, 10004, 10005, 10006}},
    {NFSPROC_FSSTAT, EIO, {EIO, ESTALE, 10001, 10006}},
    {NFSPROC_FSINFO, ESTALE, {ESTALE, 10001, 10006}},
    {NFSPROC_PATHCONF, ESTALE, {ESTALE, 10001, 10006}},
    {NFSPROC_COMMIT, EIO, {EIO, ESTALE, 10001, 10006}},
};

// RFC 1094's errors; ends with 0 like the lists above.
constexpr int v2_kept[] = {EPERM, ENOENT, ENXIO, EACCES,       EEXIST,    ENODEV, ENOTDIR, EISDIR,
                           EFBIG, ENOSPC, EROFS, ENAMETOOLONG, ENOTEMPTY, EDQUOT, ESTALE,  0};

// The list must end with 0, which also means that 0 itself is never found; the callers ask only
// about nonzero errors.
bool listed(const int* list, int error)
{
    for (; *list; list++)
        if (*list == error)
            return true;
    return false;
}

} // namespace

KERNEL_TEST(nfs_server_errors_map_to_each_procedures_statuses)
{
    nfsrvdesc nd{};
    // These statuses lie far above the errno values, so the loops reach them through this array
    // and not by counting.
    static constexpr int extra[] = {10001, 10002, 10003, 10004, 10005, 10006, 10007, 10008};
    for (const allowed_list& row : v3_lists) {
        nd.flags = ND_NFSV3;
        nd.procedure = row.procedure;
        // One counter covers both kinds: 1 to 98 are used as they stand, and 99 to 106 pick
        // extra[0] to extra[7], so 99 stands for 10001 and 106 for 10008.
        for (int error = 1; error <= 98 + 8; error++) {
            const int value = error <= 98 ? error : extra[error - 99];
            // For READ, ENXIO is listed and comes back unchanged, while ENOENT is not and becomes
            // EIO.
            CHECK_EQ(nfsrv_errmap(&nd, value), listed(row.statuses, value) ? value : row.fallback);
        }
    }
    // GETATTR's ENOENT and FSINFO's EACCES, as the RFC leaves them out.
    nd.procedure = NFSPROC_GETATTR;
    // The version 3 flag is still set from the loop. These two expectations are written out, so
    // they hold even if a row above were wrong.
    CHECK_EQ(nfsrv_errmap(&nd, ENOENT), EIO);
    nd.procedure = NFSPROC_FSINFO;
    CHECK_EQ(nfsrv_errmap(&nd, EACCES), ESTALE);
    // A procedure past the table: the low 16 bits.
    nd.procedure = NFSPROC_NOOP;
    // No list applies here, so the bit above the low 16 is dropped and EACCES is left, with no
    // fallback put in its place.
    CHECK_EQ(nfsrv_errmap(&nd, 0x10000 | EACCES), EACCES);

    // Without ND_NFSV3 the request counts as version 2, where the answer is the same for all
    // procedures below NFSPROC_NOOP.
    nd.flags = 0;
    for (int procedure = 0; procedure < NFSPROC_NOOP; procedure++) {
        nd.procedure = procedure;
        for (int error = 1; error <= 98; error++)
            CHECK_EQ(nfsrv_errmap(&nd, error), listed(v2_kept, error) ? error : EIO);
        // None of the statuses from 10001 up is in the version 2 list, so each goes out as EIO.
        for (int status : extra)
            CHECK_EQ(nfsrv_errmap(&nd, status), EIO);
    }
}
