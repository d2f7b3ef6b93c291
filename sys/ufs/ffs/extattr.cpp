// Extended attributes on UFS2: records packed into an area of up to two blocks beside the file's data.
// The operations work on a copy of the area, which a committing close writes back.
#include "kern/vfs/extattr.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "lib/string.h"
#include "ufs/ffs/ffs.h"

namespace {

// The name follows, and then the value; each is padded with zeros to a multiple of ALIGNMENT.
struct [[gnu::packed]] attribute_record {
    static constexpr size_t ALIGNMENT = 8;

    uint32_t length; // of it all
    uint8_t attrnamespace;
    uint8_t value_padding;
    uint8_t name_length;

    // The header's 7 bytes and the name, rounded up: a name of 4 bytes puts the value at 16. A
    // value of 10 bytes then ends at 26, so the record is 32 long with a value_padding of 6.
    static size_t value_offset(size_t name_bytes)
    {
        return roundup(sizeof(attribute_record) + name_bytes, ALIGNMENT);
    }
    char* bytes() { return reinterpret_cast<char*>(this); }
    char* name() { return bytes() + sizeof *this; }
    char* value() { return bytes() + value_offset(name_length); }
    // Holds only for a record that record_at() has accepted; on another the unsigned subtraction
    // could wrap.
    size_t value_length() const { return length - value_offset(name_length) - value_padding; }
};
static_assert(sizeof(attribute_record) == 7);

} // namespace

static size_t largest_area(const inode* ip) { return UFS_NXADDR * ip->fs->fs_bsize; }

// Null at the end of the area, and at a record that does not fit it or is too short for its own parts.
static attribute_record* record_at(const attribute_area& area, size_t offset)
{
    // The subtraction cannot wrap: callers start at 0 and advance by accepted lengths, none of
    // which passes the end of the area.
    if (area.length - offset < sizeof(attribute_record))
        return nullptr;
    auto* record = reinterpret_cast<attribute_record*>(area.bytes + offset);
    // Never less than 8, even for an empty name, so a walk over accepted records always advances
    // and ends.
    const size_t least = record->value_offset(record->name_length) + record->value_padding;
    return record->length >= least && record->length <= area.length - offset ? record : nullptr;
}

// *offset is the record's; without one, where the readable records end.
static attribute_record* ffs_findextattr(const attribute_area& area, int attrnamespace, const char* name,
                                         size_t* offset)
{
    const size_t name_length = strlen(name);
    for (*offset = 0; attribute_record* record = record_at(area, *offset); *offset += record->length)
        if (record->attrnamespace == attrnamespace && record->name_length == name_length &&
            memcmp(record->name(), name, name_length) == 0)
            return record;
    return nullptr;
}

// Takes over `bytes` and frees the old copy. The old length must still be in place then, since it
// gives the size of the allocation; an empty buffer leaves the area empty.
static void install(attribute_area& area, kmem_buffer bytes)
{
    kmem_delete_array(area.bytes, area.length);
    area.length = bytes.size();
    area.bytes = bytes.release();
}

// Fills `bytes`, whose size must be the area's size on disk, block by block. The following block,
// if there is one, is requested as read-ahead.
static int ffs_extread(inode* ip, const kmem_buffer& bytes)
{
    const fs* fs = ip->fs;
    const int size = bytes.size();
    for (int index = 0, offset = 0; offset < size; index++, offset += fs->fs_bsize) {
        const daddr_t next = attribute_lbn(index + 1);
        const int next_size = fs->lbn_size(index + 1, size);
        held_buf block;
        TRY(breadn(ip->vnode, attribute_lbn(index), fs->lbn_size(index, size), &next, &next_size,
                   next_size > 0, 0, block.out()));
        memcpy(bytes.data() + offset, block->b_data, min(size - offset, fs->fs_bsize));
    }
    return 0;
}

// Space is found before any byte changes, so that a full disk or quota leaves the old attributes whole.
static int make_room(inode* ip, int size, kauth_cred* cred)
{
    const fs* fs = ip->fs;
    const int old_size = ip->attribute_size();
    // Starts at the block that holds the old end, since that one may have to grow too. With
    // 16384-byte blocks, growing from 3000 to 20000 bytes visits offsets 0 and 16384.
    for (int offset = old_size - fs->byte_in_block(old_size); offset < size; offset += fs->fs_bsize) {
        const int bytes = min(size - offset, fs->fs_bsize);
        held_buf block;
        if (const int error =
                ip->ump->ops->balloc(ip->vnode, offset, bytes, cred,
                                     VIO_EXTATTR | BALLOC_FILLBUF | BALLOC_SYNCWRITE, block.out())) {
            // Gives back whatever the earlier rounds added. di_extsize follows each round, so the
            // inode knows how far the area has come.
            ffs_shrink_attributes(ip, old_size);
            return error;
        }
        ip->din2->di_extsize = offset + bytes;
        block.write_later();
    }
    return 0;
}

// Writes the whole area back in one journal operation: first it grows if it must, then the
// contents are replaced, and last it shrinks. An error on the way returns at once, before any
// shrinking.
static int ffs_extwrite(inode* ip, const attribute_area& area, kauth_cred* cred)
{
    const fs* fs = ip->fs;
    const int size = area.length;
    journal_op op(ip->ump->mount);
    TRY(op.begin());
    if (size > ip->attribute_size())
        TRY(make_room(ip, size, cred));
    ip->state |= IN_CHANGE;

    for (int offset = 0; offset < size; offset += fs->fs_bsize) {
        const int bytes = min(size - offset, fs->fs_bsize);
        held_buf block;
        TRY(ip->ump->ops->balloc(ip->vnode, offset, bytes, cred, VIO_EXTATTR | BALLOC_FILLBUF, block.out()));
        memcpy(block->b_data, area.bytes + offset, bytes);
        // Clears the rest of the buffer, so that bytes of an older, longer area do not stay behind
        // the new end.
        memset(block.at<char>(bytes), 0, block->b_bcount - bytes);
        TRY(block.write());
    }
    if (size < ip->attribute_size())
        ffs_shrink_attributes(ip, size);

    // Writing back a nonempty area costs the file its set-id bits; emptying the area does not.
    if (size > 0)
        ip->mode &= ~(S_ISUID | S_ISGID);
    ufs_cache_identity(ip);
    ip->state |= IN_CHANGE;
    return ufs_update(ip, UPDATE_WAIT);
}

// The first open reads the area into memory and later ones share that copy. Each successful call
// must be matched by ffs_close_ea(). A failed read leaves the count at 0, so the next open tries
// again.
static int ffs_open_ea(inode* ip)
{
    if (!(ip->ump->flags & UFS_ATTRIBUTE_AREAS))
        return EOPNOTSUPP;
    // Held as writer so that two openers cannot both find the count at 0 and both install a copy.
    rw_guard node_lock(ip->node.lock, RW_WRITER);
    if (ip->attributes.opens == 0) {
        // The cast turns a negative size into a huge one, so that is refused here as well.
        if (size_t(ip->attribute_size()) > largest_area(ip))
            return EFBIG;
        kmem_buffer bytes(ip->attribute_size());
        TRY(ffs_extread(ip, bytes));
        install(ip->attributes, std::move(bytes));
    }
    ip->attributes.opens++;
    return 0;
}

// The journal comes before the node lock, so a commit relies on the exclusive vnode lock alone.
static int ffs_close_ea(inode* ip, bool commit, kauth_cred* cred)
{
    attribute_area& area = ip->attributes;
    if (area.opens == 0)
        return EINVAL;
    // An error kept from an earlier change blocks the commit and is returned instead. It lasts
    // until the final close.
    int error = area.error;
    if (commit && error == 0)
        error = ffs_extwrite(ip, area, cred == NOCRED ? lwp0.cred : cred);

    rw_guard node_lock(ip->node.lock, RW_WRITER);
    // Only the last close drops the copy; a commit by an earlier one writes the area but leaves it
    // in memory for the others.
    if (--area.opens == 0) {
        install(area, {});
        area.error = 0;
    }
    return error;
}

int ffs_openextattr(vop_openextattr_args* ap) { return ffs_open_ea(vnode_to_inode(ap->vp)); }

int ffs_closeextattr(vop_closeextattr_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    if (!ip->fs->is_ufs2())
        return EOPNOTSUPP;
    // A read-only mount refuses just the committing close; one that discards the changes goes
    // through.
    return ap->commit && !ip->ump->is_writable() ? EROFS : ffs_close_ea(ip, ap->commit, ap->cred);
}

// Runs `reader` on the area between an open and a close, after checking the right to read. The
// result of the close is dropped, since nothing is committed and an error kept in the area
// concerns those who change it.
template <typename Args, typename Reader>
static int read_attributes(Args* ap, Reader reader)
{
    inode* ip = vnode_to_inode(ap->vp);
    TRY(extattr_check_cred(ap->vp, ap->attrnamespace, ap->cred, AM_READ));
    TRY(ffs_open_ea(ip));
    const int error = reader(ip->attributes);
    ffs_close_ea(ip, false, ap->cred);
    return error;
}

int ffs_getextattr(vop_getextattr_args* ap)
{
    if (!vnode_to_inode(ap->vp)->fs->is_ufs2())
        return ufs_getextattr(ap);
    return read_attributes(ap, [ap](const attribute_area& area) {
        size_t offset;
        attribute_record* record = ffs_findextattr(area, ap->attrnamespace, ap->name, &offset);
        if (!record)
            return ENOATTR;
        // The full length is reported even if the caller's buffer is shorter or, without a uio,
        // there is none.
        if (ap->size)
            *ap->size = record->value_length();
        return ap->uio ? uiomove(record->value(), record->value_length(), ap->uio) : 0;
    });
}

int ffs_listextattr(vop_listextattr_args* ap)
{
    if (!vnode_to_inode(ap->vp)->fs->is_ufs2())
        return ufs_listextattr(ap);
    if (vnode_is_device(ap->vp))
        return EOPNOTSUPP;
    return read_attributes(ap, [ap](const attribute_area& area) {
        if (ap->size)
            *ap->size = 0;
        // Ends without an error at the first record that cannot be read, as at the end of the
        // area.
        for (size_t offset = 0; attribute_record* record = record_at(area, offset); offset += record->length)
            if (record->attrnamespace == ap->attrnamespace)
                TRY(ufs_list_attribute(ap, record->name(), record->name_length));
        return 0;
    });
}

// Puts a record with `value` in the place of the attribute's old one; without a value, nothing.
static int replace_record(inode* ip, int attrnamespace, const char* name, uio* value)
{
    // The new area is built in a separate buffer and swapped in at the end, so any failure leaves
    // the old one untouched. The caller must have the area open.
    attribute_area& area = ip->attributes;
    size_t start;
    const attribute_record* old = ffs_findextattr(area, attrnamespace, name, &start);
    if (!old && !value)
        return ENOATTR;
    // The bytes behind the old record. Without an old record it is 0: the new one goes where the
    // readable records end, and anything unreadable beyond is dropped.
    const size_t rest = old ? area.length - start - old->length : 0, name_length = strlen(name);
    const size_t unpadded = value ? attribute_record::value_offset(name_length) + value->resid : 0;
    const size_t length = roundup(unpadded, attribute_record::ALIGNMENT);
    if (start + length + rest > largest_area(ip))
        return ENOSPC;

    kmem_buffer bytes(start + length + rest);
    memcpy(bytes.data(), area.bytes, start);
    // Moves the tail to fit the new length. In an area of 96 bytes, replacing 24 bytes at 32 by a
    // record of 32 moves the last 40 bytes from 56 to 64. For a deletion `length` is 0 and the gap
    // closes.
    memcpy(bytes.data() + start + length, area.bytes + area.length - rest, rest);
    if (value) {
        auto* record = reinterpret_cast<attribute_record*>(bytes.data() + start);
        *record = {length, uint8_t(attrnamespace), uint8_t(length - unpadded), uint8_t(name_length)};
        // The header must be filled in by now, because value() finds its place from name_length.
        memcpy(record->name(), name, name_length);
        TRY(uiomove(record->value(), value->resid, value));
    }
    // Taken only for the swap, so the copy from the caller above runs without it.
    rw_guard node_lock(ip->node.lock, RW_WRITER);
    install(area, std::move(bytes));
    return 0;
}

// Sets the attribute, or deletes it if `value` is null, and commits the area at once if that
// succeeds.
static int change_attribute(inode* ip, int attrnamespace, const char* name, uio* value, kauth_cred* cred)
{
    // The record keeps the name's length in one byte, hence at most 255.
    if (name[0] == '\0' || strlen(name) > UINT8_MAX)
        return EINVAL;
    if (!ip->ump->is_writable())
        return EROFS;
    // Checked before replace_record() adds up the sizes, so that a huge count cannot wrap its sum
    // past the limit there.
    if (value && value->resid > largest_area(ip))
        return EINVAL;

    int error = extattr_check_cred(ip->vnode, attrnamespace, cred, AM_WRITE);
    if (error == 0) {
        TRY(ffs_open_ea(ip));
        error = replace_record(ip, attrnamespace, name, value);
        const int close_error = ffs_close_ea(ip, error == 0, cred);
        // A missing attribute changed nothing, so it is reported but not kept against those who
        // still have the area open.
        if (error == 0 || error == ENOATTR)
            return error ?: close_error;
    }
    // Whoever keeps the area open across several changes must not commit only some of them.
    if (ip->attributes.opens > 0)
        keep_first(ip->attributes.error, error);
    return error;
}

int ffs_setextattr(vop_setextattr_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    if (!ip->fs->is_ufs2())
        return ufs_setextattr(ap);
    // A null uio has to stop here, since change_attribute() would take it as a deletion.
    if (vnode_is_device(ap->vp) || !ap->uio)
        return EOPNOTSUPP;
    return change_attribute(ip, ap->attrnamespace, ap->name, ap->uio, ap->cred);
}

int ffs_deleteextattr(vop_deleteextattr_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    if (!ip->fs->is_ufs2())
        return ufs_deleteextattr(ap);
    return change_attribute(ip, ap->attrnamespace, ap->name, nullptr, ap->cred);
}

int ffsext_strategy(vop_strategy_args* ap)
{
    // attribute_lbn() works in both directions: ffs_extread() turns an index into a block number
    // with it, and here the number gives the index back.
    const daddr_t index = attribute_lbn(ap->bp->b_lblkno);
    if (vnode_to_inode(ap->vp)->fs->is_ufs2() && index >= 0 && index < UFS_NXADDR)
        return ufs_strategy(ap);
    // Whatever is not an attribute block is passed on for a FIFO; on any other type of vnode it is
    // a kernel bug.
    if (ap->vp->type != VFIFO)
        panic("spec nodes went here");
    return vn_fifo_bypass(vop_generic(ap));
}
