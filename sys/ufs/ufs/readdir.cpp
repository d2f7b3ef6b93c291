// Directories and symbolic links as programs read them.
#include "kern/alloc/kmem.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/ufs.h"

static int put_record(uio* io, const direct* ep, bool typed)
{
    alignas(dirent) char storage[dirent_reclen(UFS_MAXNAMLEN)];
    auto* record = reinterpret_cast<dirent*>(storage);
    const size_t name_length = ep->name_length(typed), length = dirent_reclen(name_length);

    memset(storage + length - sizeof(ino_t), 0, sizeof(ino_t));
    record->d_fileno = ep->d_fileno;
    record->d_reclen = length;
    record->d_namlen = name_length;
    record->d_type = ep->type(typed);
    memcpy(storage + offsetof(dirent, d_name), ep->d_name, name_length);
    return uiomove(storage, length, io);
}

// Converts the entries from *offset up to `end`, or as many as fit, and advances *offset over them.
static int convert_entries(inode* dp, uio* io, int* offset, int end, off_t* cookies, int* count)
{
    static constexpr char closing_record[DIRENT_MINSIZE] = {};
    const bool typed = dp->ump->has_entry_types();
    directory_walk walk(dp, dirblock_start(*offset), end);

    while (const direct* ep = walk.next()) {
        const int next = walk.offset() + ep->d_reclen;
        if (next <= *offset)
            continue;
        if (walk.offset() != *offset)
            return EINVAL;
        // There is always room left for a closing record.
        if (dirent_reclen(ep->name_length(typed)) + DIRENT_MINSIZE > io->resid)
            return 0;
        TRY(put_record(io, ep, typed));
        *offset = next;
        if (cookies)
            cookies[*count] = next;
        ++*count;
    }
    if (walk.at_null_entry()) { // the rest of that block is lost, but a reader can go on with the next
        *offset = dirblock_start(max(*offset, walk.offset())) + UFS_DIRBLKSIZ;
        return uiomove(closing_record, sizeof closing_record, io);
    }
    return *count == 0 ? walk.error() : 0; // otherwise the next call meets the error
}

int ufs_readdir(vop_readdir_args* ap)
{
    inode* dp = vnode_to_inode(ap->vp);
    uio* io = ap->uio;
    const off_t start = io->offset;
    // No more of the directory is looked at than there is room for the answer.
    const size_t window = ap->cookies ? min<size_t>(io->resid, MAXBSIZE) : io->resid;
    if (start < 0 || start > INT64_MAX - window || io->resid < DIRENT_MINSIZE ||
        window < size_t(dirblock_room(start % UFS_DIRBLKSIZ)))
        return EINVAL;
    const int end = min<off_t>(rounddown2<off_t>(start + window, UFS_DIRBLKSIZ), directory_end(dp));

    off_t* cookies = nullptr;
    if (ap->cookies)
        cookies = static_cast<off_t*>(kern_malloc((window / DIRECT_MIN_SIZE + 1) * sizeof(off_t), M_WAITOK));
    int count = 0, error = 0;
    if (start < end) {
        int offset = start;
        error = convert_entries(dp, io, &offset, end, cookies, &count);
        io->offset = offset;
    }
    if (ap->cookies) {
        if (error != 0)
            kern_free(std::exchange(cookies, nullptr));
        *ap->cookies = cookies;
        *ap->ncookies = cookies ? count : 0;
    }
    if (!(dp->ump->mount->flag & MNT_NOATIME))
        dp->state |= IN_ACCESS;
    if (ap->eofflag)
        *ap->eofflag = dp->size <= io->offset;
    return error;
}

int ufs_readlink(vop_readlink_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    if (!ip->is_short_link())
        return ip->ump->ops->bufrd(ap->vp, ap->uio, 0, ap->cred);
    return uiomove(ip->pointers().data(), ip->size, ap->uio);
}
