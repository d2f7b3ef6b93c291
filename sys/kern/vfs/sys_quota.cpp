// Quota control: from the system call's records to one request of the file system.

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/vfs/syscall_support.h"
#include "syscalls/vfs_mount.h"

// Passes quota operations to a mounted file system, both for kernel callers and for the system
// call. The vfs_quotactl_ functions take kernel pointers and pack their arguments into one tagged
// request, which goes down by address and so lives only as long as the call. The system call
// enters at the bottom, copies its request in, finds the mount through a path and switches on the
// operation. The templates in the middle move the records across the user boundary, so the file
// system is handed kernel copies, and a file system error comes back unchanged.
static int submit(mount* mp, quotactl_request request) { return VFS_QUOTACTL(mp, &request); }

// As in the functions below, the request carries the caller's own pointer, so it must be a kernel
// address that stays valid until the call returns.
int vfs_quotactl_stat(mount* mp, quota_stat_record* info)
{
    return submit(mp, {.op = QUOTACTL_STAT, .stat = {info}});
}

int vfs_quotactl_idtypestat(mount* mp, int idtype, quota_idtype_record* info)
{
    return submit(mp, {.op = QUOTACTL_IDTYPESTAT, .idtypestat = {idtype, info}});
}

int vfs_quotactl_objtypestat(mount* mp, int objtype, quota_objtype_record* info)
{
    return submit(mp, {.op = QUOTACTL_OBJTYPESTAT, .objtypestat = {objtype, info}});
}

int vfs_quotactl_get(mount* mp, const quota_key_record* key, quota_value_record* value)
{
    return submit(mp, {.op = QUOTACTL_GET, .get = {key, value}});
}

int vfs_quotactl_put(mount* mp, const quota_key_record* key, const quota_value_record* value)
{
    return submit(mp, {.op = QUOTACTL_PUT, .put = {key, value}});
}

int vfs_quotactl_del(mount* mp, const quota_key_record* key)
{
    return submit(mp, {.op = QUOTACTL_DEL, .del = {key}});
}

int vfs_quotactl_cursoropen(mount* mp, quota_cursor_record* cursor)
{
    return submit(mp, {.op = QUOTACTL_CURSOROPEN, .cursoropen = {cursor}});
}

int vfs_quotactl_cursorclose(mount* mp, quota_cursor_record* cursor)
{
    return submit(mp, {.op = QUOTACTL_CURSORCLOSE, .cursorclose = {cursor}});
}

int vfs_quotactl_cursorskipidtype(mount* mp, quota_cursor_record* cursor, int idtype)
{
    return submit(mp, {.op = QUOTACTL_CURSORSKIPIDTYPE, .cursorskipidtype = {cursor, idtype}});
}

// Both arrays need room for maxnum entries; the number filled in comes back through count.
int vfs_quotactl_cursorget(mount* mp, quota_cursor_record* cursor, quota_key_record* keys,
                           quota_value_record* values, unsigned maxnum, unsigned* count)
{
    return submit(mp, {.op = QUOTACTL_CURSORGET, .cursorget = {cursor, keys, values, maxnum, count}});
}

int vfs_quotactl_cursoratend(mount* mp, quota_cursor_record* cursor, int* at_end)
{
    return submit(mp, {.op = QUOTACTL_CURSORATEND, .cursoratend = {cursor, at_end}});
}

int vfs_quotactl_cursorrewind(mount* mp, quota_cursor_record* cursor)
{
    return submit(mp, {.op = QUOTACTL_CURSORREWIND, .cursorrewind = {cursor}});
}

int vfs_quotactl_quotaon(mount* mp, int idtype, const char* path)
{
    return submit(mp, {.op = QUOTACTL_QUOTAON, .quotaon = {idtype, path}});
}

int vfs_quotactl_quotaoff(mount* mp, int idtype)
{
    return submit(mp, {.op = QUOTACTL_QUOTAOFF, .quotaoff = {idtype}});
}

// Each of these runs `action` on a kernel copy of one of the caller's records.

template <typename Record, typename Action>
static int with_result(user_ptr<Record> record, Action action)
{
    // Starts out zeroed, so a field the file system leaves alone reaches the caller as zero. If
    // the action fails, nothing is copied out.
    Record copy = {};
    TRY(action(&copy));
    return copyout(copy, record);
}

// For records that are only read: what the action changes in the copy is dropped. The const is
// stripped because copyin has to write to the copy.
template <typename Record, typename Action>
static int with_argument(user_ptr<Record> record, Action action)
{
    std::remove_const_t<Record> copy;
    TRY(copyin(record, &copy));
    return action(&copy);
}

// For a cursor that is read and updated. The write-back comes last, so a failing action leaves the
// caller's cursor record as it was.
template <typename Action>
static int with_cursor(user_ptr<quota_cursor_record> cursor, Action action)
{
    return with_argument(cursor, [&](quota_cursor_record* copy) {
        TRY(action(copy));
        return copyout(*copy, cursor);
    });
}

static int do_sys_quotactl_cursorget(mount* mp, const decltype(user_quotactl_request::cursorget)& rq)
{
    constexpr unsigned most_at_once = 128;
    // Bounds the kernel memory one call can claim. A caller asking for 1000 entries is served at
    // most 128 and learns the real number from count.
    const unsigned maxnum = min(rq.maxnum, most_at_once);
    const kmem_array<quota_key_record> keys(maxnum);
    const kmem_array<quota_value_record> values(maxnum);

    return with_cursor(rq.cursor, [&](quota_cursor_record* cursor) {
        unsigned count = 0;
        TRY(vfs_quotactl_cursorget(mp, cursor, keys.data(), values.data(), maxnum, &count));
        // Only the filled part goes out: with a count of 3, three keys and three values. The file
        // system must keep count within maxnum, since it sets the length of both copies. The
        // cursor is written back after all three copies, so a fault in one of them leaves the
        // caller's cursor at its old position.
        TRY(copyout(keys.data(), rq.keys, count * sizeof(quota_key_record)));
        TRY(copyout(values.data(), rq.values, count * sizeof(quota_value_record)));
        return copyout(count, rq.count);
    });
}

// Reads only the request member that belongs to op. The pointers in it are still user addresses,
// so each record passes through a helper chosen by its direction.
static int quotactl_on(mount* mp, const user_quotactl_request& rq)
{
    switch (rq.op) {
    case QUOTACTL_STAT:
        return with_result(rq.stat.info, [&](auto* info) { return vfs_quotactl_stat(mp, info); });
    case QUOTACTL_IDTYPESTAT:
        return with_result(rq.idtypestat.info, [&](auto* info) {
            return vfs_quotactl_idtypestat(mp, rq.idtypestat.idtype, info);
        });
    case QUOTACTL_OBJTYPESTAT:
        return with_result(rq.objtypestat.info, [&](auto* info) {
            return vfs_quotactl_objtypestat(mp, rq.objtypestat.objtype, info);
        });
    case QUOTACTL_GET:
        // The key is copied in first, so a bad key address fails before the file system is asked.
        return with_argument(rq.get.key, [&](auto* key) {
            return with_result(rq.get.value, [&](auto* value) { return vfs_quotactl_get(mp, key, value); });
        });
    case QUOTACTL_PUT:
        return with_argument(rq.put.key, [&](auto* key) {
            return with_argument(rq.put.value, [&](auto* value) { return vfs_quotactl_put(mp, key, value); });
        });
    case QUOTACTL_DEL:
        return with_argument(rq.del.key, [&](auto* key) { return vfs_quotactl_del(mp, key); });
    // The cursor is purely a result here; whatever the caller's record held is not read.
    case QUOTACTL_CURSOROPEN:
        return with_result(rq.cursoropen.cursor,
                           [&](auto* cursor) { return vfs_quotactl_cursoropen(mp, cursor); });
    // The closed cursor is not written back.
    case QUOTACTL_CURSORCLOSE:
        return with_argument(rq.cursorclose.cursor,
                             [&](auto* cursor) { return vfs_quotactl_cursorclose(mp, cursor); });
    case QUOTACTL_CURSORSKIPIDTYPE:
        return with_cursor(rq.cursorskipidtype.cursor, [&](auto* cursor) {
            return vfs_quotactl_cursorskipidtype(mp, cursor, rq.cursorskipidtype.idtype);
        });
    case QUOTACTL_CURSORGET:
        return do_sys_quotactl_cursorget(mp, rq.cursorget);
    case QUOTACTL_CURSORATEND:
        // The answer is copied out before the cursor, so a bad at_end address leaves the cursor
        // record untouched.
        return with_cursor(rq.cursoratend.cursor, [&](auto* cursor) {
            return with_result(rq.cursoratend.at_end,
                               [&](int* at_end) { return vfs_quotactl_cursoratend(mp, cursor, at_end); });
        });
    case QUOTACTL_CURSORREWIND:
        return with_cursor(rq.cursorrewind.cursor,
                           [&](auto* cursor) { return vfs_quotactl_cursorrewind(mp, cursor); });
    case QUOTACTL_QUOTAON: {
        path_buffer path;
        // The name goes on as a kernel string and is not looked up here. One that does not fit in
        // MAXPATHLEN, terminator included, fails in the copy.
        TRY(copyinstr(rq.quotaon.quotafile, path, MAXPATHLEN, nullptr));
        return vfs_quotactl_quotaon(mp, rq.quotaon.idtype, path);
    }
    case QUOTACTL_QUOTAOFF:
        return vfs_quotactl_quotaoff(mp, rq.quotaoff.idtype);
    }
    // Reached only by an op that matches no case, as every case returns.
    return EINVAL;
}

// Any path inside the mounted file system will do, since only its vnode's mount is used. The mount
// stays busy for the whole operation, user copies included, and is let go before the vnode. A bad
// path is reported ahead of an unknown op.
int do_sys_quotactl(user_ptr<const char> path, const user_quotactl_request* request)
{
    return with_path_vnode(AT_FDCWD, path, LOOKUP_FOLLOW, [=](vnode* vp) {
        return with_mount_of(vp, [=](mount* mp) { return quotactl_on(mp, *request); });
    });
}

int sys___quotactl(lwp*, const sys___quotactl_args& args, syscall_result&)
{
    user_quotactl_request request;
    // Copies the outer record once, so op and the pointers cannot change between the switch and
    // their use; the records they point to are fetched later.
    TRY(copyin(args.request, &request, sizeof(request)));
    return do_sys_quotactl(args.path, &request);
}
