#include "kern/vfs/debug.h"

#include "kern/vfs/internal.h"
#include "lib/format.h"

static constexpr char vnode_flagbits[] = "\20\1ROOT\2SYSTEM\3ISTTY\4MAPPED\5MPSAFE\11TEXT\12EXECMAP\13WRMAP"
                                         "\14PAGES\15SWAP\17ONWORKLST\20DEADCHECK\31DIROP";

static constexpr char buf_flagbits[] =
    "\20\1AGE\3ASYNC\4BAD\5BUSY\10DELWRI\12DONE\13COWDONE\15GATHERED\16INVAL"
    "\17LOCKED\20NOCACHE\23PHYS\24RAW\25READ\32DEVPRIVATE\33VFLUSH"
    "\34MEDIA_FUA\35MEDIA_DPO\36WRITE_FAILED";

static constexpr char mount_flagbits[] =
    "\20\40MNT_SOFTDEP\37MNT_NODEVMTIME\36MNT_SYMPERM\35MNT_EXPUBLIC\34MNT_EXNORESPORT\33MNT_NOATIME"
    "\32MNT_LOG\31MNT_EXTATTR\30MNT_DISCARD\27MNT_GETARGS\26MNT_NFS4ACLS\25MNT_IGNORE\24MNT_FORCE"
    "\23MNT_RELOAD\22MNT_RELATIME\21MNT_UPDATE\20MNT_NOCOREDUMP\17MNT_ROOTFS\16MNT_QUOTA\15MNT_LOCAL"
    "\14MNT_EXKERB\14MNT_POSIX1EACLS\13MNT_EXPORTANON\12MNT_DEFEXPORTED\11MNT_EXPORTED\10MNT_EXRDONLY"
    "\7MNT_ASYNC\6MNT_UNION\5MNT_NODEV\4MNT_NOSUID\3MNT_NOEXEC\2MNT_SYNCHRONOUS\1MNT_RDONLY";

static constexpr char mount_iflagbits[] =
    "\20\14IMNT_MOVES_BLOCKS\13IMNT_ONWORKLIST\12IMNT_CAN_RWTORO\11IMNT_MPSAFE\10IMNT_SHRLOOKUP\7IMNT_DTYPE"
    "\6IMNT_NCLOOKUP\4IMNT_WANTRDONLY\3IMNT_WANTRDWR\2IMNT_UNMOUNT\1IMNT_GONE";

static constexpr const char* vnode_tags[] = {
#define X(tag) #tag,
    VNODE_TAGS(X)
#undef X
};

static constexpr const char* vnode_types[] = {"VNON", "VREG",  "VDIR",  "VBLK", "VCHR",
                                              "VLNK", "VSOCK", "VFIFO", "VBAD"};

template <size_t N>
static const char* name_of(const char* const (&names)[N], unsigned value, const char* otherwise = "UNKNOWN")
{
    return value < N ? names[value] : otherwise;
}

static void print_flags(print_function print, const char* format, const char* description, uint32_t flags)
{
    char text[256];
    snprintb(text, sizeof(text), description, flags);
    print(format, text);
}

const char* vstate_name(vnode_state state)
{
    static constexpr const char* names[] = {"ACTIVE",  "MARKER",     "LOADING",  "LOADED",
                                            "BLOCKED", "RECLAIMING", "RECLAIMED"};
    return name_of(names, state, "ILLEGAL");
}

void vprint_common(vnode* vp, const char* prefix, print_function print)
{
    char flags[96];
    snprintb(flags, sizeof(flags), vnode_flagbits, vp->vflag | vp->iflag | vp->uflag);

    print("vnode %p flags %s\n", vp, flags);
    print("%stag %s(%d) type %s(%d) mount %p typedata %p\n", prefix, name_of(vnode_tags, vp->tag), vp->tag,
          name_of(vnode_types, vp->type), vp->type, vp->mount, vp->typedata);
    print("%susecount %d writecount %d holdcount %d\n", prefix, vrefcnt(vp), vp->writecount, vp->holdcount);
    print("%ssize %llx writesize %llx numoutput %d\n", prefix, vp->size, vp->writesize, vp->numoutput);
    print("%sdata %p lock %p\n", prefix, vp->data, &vp->lock);
    print("%sstate %s key(%p %zd)", prefix, vstate_name(vp->state), vp->key.mount, vp->key.length);
    for (size_t i = 0; i < vp->key.length; i++)
        print(" %02x", static_cast<const uint8_t*>(vp->key.bytes)[i]);
    print("\n");
    print("%slrulisthd %p\n", prefix, vp->lrulisthd);
}

void vprint(const char* label, vnode* vp)
{
    if (label)
        printf("%s: ", label);
    vprint_common(vp, "\t", printf);
    if (vp->data) {
        printf("\t");
        VOP_PRINT(vp);
    }
}

void vfs_buf_print(buf* bp, bool, print_function print)
{
    char flags[160];
    snprintb(flags, sizeof(flags), buf_flagbits, bp->b_flags | bp->b_cstate | bp->b_dstate);

    print("  vp %p lblkno 0x%llx blkno 0x%llx rawblkno 0x%llx dev 0x%x\n", bp->b_vp, bp->b_lblkno,
          bp->b_blkno, bp->b_rawblkno, uint32_t(bp->b_dev));
    print("  error %d flags %s\n", bp->b_error, flags);
    print("  bufsize 0x%lx bcount 0x%lx resid 0x%lx\n", long(bp->b_bufsize), long(bp->b_bcount),
          long(bp->b_resid));
    print("  data %p saveaddr %p\n", bp->b_data, bp->b_saveaddr);
    print("  iodone %p objlock %p\n", bp->b_iodone, bp->b_objlock);
}

static void print_buffers(const char* title, const buf_vnode_list& buffers, print_function print)
{
    print(title);
    for (buf* bp : buffers) {
        print(" bp %p\n", bp);
        vfs_buf_print(bp, true, print);
    }
}

void vfs_vnode_print(vnode* vp, bool full, print_function print)
{
    uvm_object_printit(&vp->uobj, full, print);
    print("\n");
    vprint_common(vp, "", print);
    if (full) {
        print_buffers("clean bufs:\n", vp->clean_bufs, print);
        print_buffers("dirty bufs:\n", vp->dirty_bufs, print);
    }
}

template <typename Visit>
static void for_each_vnode_unlocked(Visit visit)
{
    for (mount* mp = nullptr; (mp = _mountlist_next(mp));)
        for (vnode* vp : mp->vnodes)
            if (!vnis_marker(vp))
                visit(vp);
}

void vfs_vnode_lock_print(const void* lock, bool full, print_function print)
{
    for_each_vnode_unlocked([=](vnode* vp) {
        if (lock == &vp->lock || lock == vp->interlock)
            vfs_vnode_print(vp, full, print);
    });
}

void printlockedvnodes()
{
    printf("Locked vnodes\n");
    for_each_vnode_unlocked([](vnode* vp) {
        if (VOP_ISLOCKED(vp))
            vprint(nullptr, vp);
    });
}

static void print_statvfs(const struct statvfs& stat, print_function print)
{
    using ulong = unsigned long;

    print("statvfs cache:\n");
    print("\tbsize = %lu\n", ulong(stat.f_bsize));
    print("\tfrsize = %lu\n", ulong(stat.f_frsize));
    print("\tiosize = %lu\n", ulong(stat.f_iosize));

    const auto count = [=](const char* name, uint64_t value) { print("\t%s = %llu\n", name, value); };
    count("blocks", stat.f_blocks);
    count("bfree", stat.f_bfree);
    count("bavail", stat.f_bavail);
    count("bresvd", stat.f_bresvd);
    count("files", stat.f_files);
    count("ffree", stat.f_ffree);
    count("favail", stat.f_favail);
    count("fresvd", stat.f_fresvd);

    print("\tf_fsidx = { 0x%x, 0x%x }\n", stat.f_fsidx.val[0], stat.f_fsidx.val[1]);
    count("owner", stat.f_owner);
    count("namemax", stat.f_namemax);
    print_flags(print, "\tflag = %s\n", mount_flagbits, stat.f_flag);
    count("syncwrites", stat.f_syncwrites);
    count("asyncwrites", stat.f_asyncwrites);
    count("syncreads", stat.f_syncreads);
    count("asyncreads", stat.f_asyncreads);
    print("\tfstypename = %s\n", stat.f_fstypename);
    print("\tmntonname = %s\n", stat.f_mntonname);
    print("\tmntfromname = %s\n", stat.f_mntfromname);
}

static void print_vnode_addresses(mount* mp, bool only_locked, print_function print)
{
    constexpr unsigned per_line = 6;

    print(only_locked ? "locked vnodes =" : "all vnodes =");
    unsigned printed = 0;
    for (vnode* vp : mp->vnodes) {
        if (only_locked && (vnis_marker(vp) || !VOP_ISLOCKED(vp)))
            continue;
        if (!only_locked && vp == mp->vnodes.last())
            print(" %p", vp);
        else
            print(++printed % per_line == 0 ? " %p,\n\t" : " %p,", vp);
    }
    print("\n");
}

void vfs_mount_print(mount* mp, bool full, print_function print)
{
    print("vnodecovered = %p data = %p\n", mp->vnodecovered, mp->data);
    print("fs_bshift %d dev_bshift = %d\n", mp->fs_bshift, mp->dev_bshift);
    print_flags(print, "flag = %s\n", mount_flagbits, mp->flag);
    print_flags(print, "iflag = %s\n", mount_iflagbits, mp->iflag);
    print("refcnt = %d updating @ %p\n", mp->refcnt, mp->updating);
    print_statvfs(mp->stat, print);
    print_vnode_addresses(mp, true, print);
    if (full)
        print_vnode_addresses(mp, false, print);
}

void vfs_mount_print_all(bool full, print_function print)
{
    for (mount* mp = nullptr; (mp = _mountlist_next(mp));)
        vfs_mount_print(mp, full, print);
}
