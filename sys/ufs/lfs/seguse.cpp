// Pending corrections of segment usage: a truncation does not take a freed block's bytes from its segment at
// once, since the inode that still names the block is written later. Each freed block is charged to its
// segment in a list kept on the inode, one record a segment, and the segment writer applies the list when it
// writes the inode; the corrections of an inode freed inside a directory operation wait on the mount's list
// for the next checkpoint.
//
// The lists are changed and applied under the segment lock.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "ufs/lfs/segment.h"

struct segdelta {
    segdelta* next;
    int64_t segnum;
    uint32_t num; // bytes to subtract
};

void lfs_update_seguse(lfs* fs, ulfs_inode* ip, int64_t segment, uint32_t num)
{
    (void)fs;
    if (segment < 0 || num == 0)
        return;
    for (segdelta* sd = ip->i_ext->lfs_segdhd; sd; sd = sd->next) {
        if (sd->segnum == segment) {
            sd->num += num;
            return;
        }
    }
    auto* sd = kmem_new<segdelta>();
    *sd = {ip->i_ext->lfs_segdhd, segment, num};
    ip->i_ext->lfs_segdhd = sd;
}

void lfs_blkfree(lfs* fs, ulfs_inode* ip, int64_t daddr, uint32_t size, int64_t* lastseg, uint32_t* num)
{
    if (daddr <= 0)
        return;
    size = uint32_t(fs->frag_roundup(off_t(size)));
    const int64_t segment = int64_t(lfs_segment_of(fs, daddr));
    if (segment == *lastseg) {
        *num += size;
        return;
    }
    if (*lastseg >= 0 && *num != 0)
        lfs_update_seguse(fs, ip, *lastseg, *num);
    *num = size;
    *lastseg = segment;
}

// A usage table damaged on disk may hold fewer bytes than are freed: the shortfall is reported and the count
// stops at 0, rather than stopping the system.
static void lfs_finalize_seguse(lfs* fs, segdelta** list)
{
    while (segdelta* sd = *list) {
        *list = sd->next;
        lfs_usage_ref ref;
        if (sd->segnum < int64_t(fs->nseg()) && lfs_usage_get(fs, uint32_t(sd->segnum), &ref) == 0) {
            seguse_v1* su = ref.entry;
            if (su->seg_livebytes < sd->num) {
                printf("lfs_finalize_seguse: segment %ld short by %ld\n", long(sd->segnum),
                       long(sd->num - su->seg_livebytes));
                su->seg_livebytes = 0;
            } else {
                su->seg_livebytes -= sd->num;
            }
            if (!ref.gathered) {
                mutex_guard held(lfs_lock);
                fs->lfs_runflags |= LFS_IFDIRTY;
            }
            lfs_usage_put(fs, uint32_t(sd->segnum), &ref);
        }
        kmem_delete(sd);
    }
}

void lfs_finalize_ino_seguse(lfs* fs, ulfs_inode* ip) { lfs_finalize_seguse(fs, &ip->i_ext->lfs_segdhd); }

void lfs_finalize_fs_seguse(lfs* fs) { lfs_finalize_seguse(fs, &fs->lfs_segdeltas); }

void lfs_defer_seguse(lfs* fs, ulfs_inode* ip)
{
    segdelta** tail = &ip->i_ext->lfs_segdhd;
    if (!*tail)
        return;
    while (*tail)
        tail = &(*tail)->next;
    *tail = fs->lfs_segdeltas;
    fs->lfs_segdeltas = std::exchange(ip->i_ext->lfs_segdhd, nullptr);
}

void lfs_drop_seguse(segdelta** list)
{
    while (segdelta* sd = *list) {
        *list = sd->next;
        kmem_delete(sd);
    }
}
