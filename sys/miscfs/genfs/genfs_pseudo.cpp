// What the file systems of processes, descriptors, terminals and kernel values share: their files have no
// store, so permissions come from the attributes they make up, their limits are those of terminals, and their
// directories list records of one length.
#include "abi/dirent.h"
#include "abi/unistd.h"
#include "kern/fd/uio.h"
#include "kern/security/kauth.h"
#include "kern/vfs/mount.h"
#include "lib/heap.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_listing.h"

// Answers permission checks and limit queries from attributes and a constant table, and builds
// directory listings record by record. A listing runs in one order: begin sizes the cookie array,
// put copies out one record and notes its cookie, and end either hands the array to the caller or
// frees it. The genfs_listing value carries the uio, the record length and the cookie count
// between those calls.
int genfs_pseudo_access(vop_access_args* ap)
{
    static constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;
    vnode* vp = ap->vp;
    // A read-only mount takes no writes; its devices, sockets and pipes stay what they are.
    if ((ap->accmode & (AM_WRITE | AM_APPEND)) && (vp->mount->flag & MNT_RDONLY) &&
        (vp->type == VREG || vp->type == VDIR || vp->type == VLNK))
        return EROFS;
    vattr va;
    TRY(VOP_GETATTR(vp, &va, ap->cred));
    kauth_action action = kauth_accmode_to_action(ap->accmode);
    // Mode 0644 has none of the bits in 0111, so such a file is not reported as executable, while
    // 0700 is.
    if (va.type == VDIR || (va.mode & ANY_EXECUTE))
        action |= KAUTH_VNODE_FILE_IS_EXECUTABLE;
    const int verdict = genfs_can_access(vp, ap->cred, va.uid, va.gid, va.mode, nullptr, ap->accmode);
    return kauth_authorize_vnode(ap->cred, action, vp, nullptr, verdict);
}

int genfs_pseudo_pathconf(vop_pathconf_args* ap)
{
    static constexpr int LINKS = 32767, LINE = 255, DISABLED_CHARACTER = 0xff, PIPE_BUFFER = 512;
    static constexpr genfs_pathconf_answer answers[] = {
        {_PC_LINK_MAX, LINKS},
        {_PC_MAX_CANON, LINE},
        {_PC_MAX_INPUT, LINE},
        {_PC_VDISABLE, DISABLED_CHARACTER},
        {_PC_PIPE_BUF, PIPE_BUFFER},
        {_PC_CHOWN_RESTRICTED, 1},
        {_PC_SYNC_IO, 1},
    };
    return genfs_pathconf_answer_of(ap, answers, genfs_pathconf);
}

// The cookie array gets one slot per record that fits the buffer, capped by `most`: 320 bytes left
// and records of 32 with `most` 4 give 4 slots. At least one is allocated even when nothing fits.
// A caller must not put more records than that, since put does not check.
genfs_listing genfs_listing_begin(vop_readdir_args* ap, size_t record_length, off_t most)
{
    KASSERT(record_length <= GENFS_LISTING_LONGEST_RECORD);
    genfs_listing out{ap->uio, record_length, nullptr, 0};
    if (ap->cookies) {
        const off_t room = max<off_t>(min<off_t>(ap->uio->resid / record_length, most), 1);
        out.cookies = static_cast<off_t*>(kern_malloc(room * sizeof(off_t), M_WAITOK));
    }
    return out;
}

int genfs_listing_put(genfs_listing* out, off_t next, ino_t fileno, uint8_t type, const char* name,
                      size_t length)
{
    // The record is copied out at full length, so the bytes after the name must be zero and not
    // old stack contents.
    alignas(dirent) char storage[GENFS_LISTING_LONGEST_RECORD] = {};
    auto* record = reinterpret_cast<dirent*>(storage);
    // The last byte stays zero as terminator: a longer name is cut, and d_namlen holds the cut
    // length.
    length = min(length, out->record_length - offsetof(dirent, d_name) - 1);
    record->d_fileno = fileno;
    record->d_reclen = out->record_length;
    record->d_namlen = length;
    record->d_type = type;
    memcpy(record->d_name, name, length);
    TRY(uiomove(storage, out->record_length, out->io));
    // Reached only after a successful copy, so cookies and count never include a record that
    // failed.
    if (out->cookies)
        out->cookies[out->count] = next;
    out->count++;
    return 0;
}

// On success the caller takes ownership of the array; on error it gets null and a count of 0.
int genfs_listing_end(vop_readdir_args* ap, genfs_listing* out, int error)
{
    if (ap->cookies) {
        if (error != 0) {
            kern_free(std::exchange(out->cookies, nullptr));
            out->count = 0;
        }
        *ap->cookies = out->cookies;
        *ap->ncookies = out->count;
    }
    return error;
}
