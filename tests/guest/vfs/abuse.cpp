// abuse SEED ROUNDS [lfs]: file-system calls with arguments that are partly made up, on the file system of
// sd1a (FFS, or the log-structured one with "lfs"), every fourth round on a memory file system, every eighth
// through a loopback layer over sd1a and every eighth through a union of a memory file system above sd1a's
// tree: access lists, extended attributes, file handles, quota requests, mount updates, changes of names and
// attributes, revoking, FIFOs, record locks, directory reading, the file system's settings and, on the
// log-structured one, the cleaner's calls. Every call
// must come back; the system test then checks the disk. Three processes make the calls at once.
#include "abi/acl.h"
#include "abi/extattr.h"
#include "abi/layer.h"
#include "abi/lfs.h"
#include "abi/mount.h"
#include "abi/quota.h"
#include "abi/sysctl.h"
#include "abi/tmpfs.h"
#include "abi/ufs.h"
#include "abi/union.h"
#include "abi/vfs_stats.h"
#include "files.h"
#include "made_up.h"

static constexpr const char* DEVICE = "/dev/sd1a";
static constexpr const char* TOP = "/tmp/fs";
static constexpr const char* BELOW = "/tmp/fs.below"; // the layer's lower file system, the union's upper one
static constexpr uint32_t MOUNT_KINDS[] = {0, MNT_POSIX1EACLS, MNT_NFS4ACLS};
static constexpr int CALLS = 100; // by each of three processes in a round

static constinit test_random dice(0);
static bool on_lfs;    // sd1a holds a log-structured file system, which keeps no access lists
static bool in_memory; // this round's file system
static bool in_layer;
static bool in_union;

static const char* const NAMES[] = {"f", "g",  "d", "d/f", "d/e",       "l",        "f/",     "d/..",
                                    ".", "..", "",  "e/x", "/tmp/fs/f", "d/e/../f", "/tmp/fs"};
static const char* const ATTRIBUTES[] = {"user.a", "a", "b", "", "user.", "trusted.b", "security.c"};
static const int32_t TAGS[] = {
    ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER, ACL_EVERYONE, 0, 3, -1};

alignas(8) static char buffer[8192];
alignas(8) static char attribute_value[2 * sizeof(buffer)]; // holds the largest size call_extattr asks for
alignas(8) static acl_record acl;

static const char* some_name() { return NAMES[dice.below(countof(NAMES))]; }

static const char* disk_type() { return on_lfs ? MOUNT_LFS : MOUNT_FFS; }

static int mount_disk(const char* path, uint32_t flags)
{
    if (!on_lfs)
        return mount_ffs(DEVICE, path, flags);
    lfs_args arguments = {DEVICE};
    return mount(MOUNT_LFS, path, flags, &arguments, sizeof arguments);
}

static uint32_t some_number() { return made_up_number(dice); }

static void* some_place(char* place = buffer)
{
    return dice.below(8) ? place : reinterpret_cast<void*>(0x7fffff00);
}

static void make_acl()
{
    acl.acl_maxcnt = dice.below(4) ? ACL_MAX_ENTRIES : some_number();
    acl.acl_cnt = dice.below(4) ? dice.below(8) : some_number();
    for (acl_entry& entry : acl.acl_entries) {
        entry.ae_tag = TAGS[dice.below(countof(TAGS))];
        entry.ae_id = dice.below(4) ? made_up_owner(dice) : some_number();
        entry.ae_perm = dice.below(2) ? dice.below(8) : some_number();
        entry.ae_entry_type = 1 << dice.below(5);
        entry.ae_flags = dice.below(2) ? 0 : some_number();
    }
}

static void call_acl()
{
    make_acl();
    const int type = dice.below(6);
    const void* record = dice.below(8) ? &acl : some_place();
    switch (dice.below(6)) {
    case 0:
        __acl_set_file(some_name(), type, record);
        return;
    case 1:
        __acl_aclcheck_file(some_name(), type, record);
        return;
    case 2:
        __acl_get_file(some_name(), type, some_place());
        return;
    case 3:
        __acl_delete_file(some_name(), type);
        return;
    case 4:
        __acl_set_link(some_name(), type, record);
        return;
    default:
        __acl_get_link(some_name(), type, some_place());
    }
}

static void call_extattr()
{
    const int space = dice.below(4);
    const char* attribute = ATTRIBUTES[dice.below(countof(ATTRIBUTES))];
    // A value read back must not spill over the program's own data: another process may have stored it.
    const size_t size = dice.below(2) ? dice.below(64) : some_number() % sizeof(attribute_value);
    switch (dice.below(5)) {
    case 0:
        extattr_set_file(some_name(), space, attribute, some_place(attribute_value), size);
        return;
    case 1:
        extattr_get_file(some_name(), space, attribute, some_place(attribute_value), size);
        return;
    case 2:
        extattr_delete_file(some_name(), space, attribute);
        return;
    case 3:
        extattr_list_file(some_name(), space, some_place(attribute_value), size);
        return;
    default:
        setxattr(some_name(), attribute, attribute_value, size, dice.below(4));
    }
}

// Handles that the file system gave out, then spoiled a little.
static void call_file_handle()
{
    uint8_t handle[256];
    size_t size = sizeof(handle);
    if (getfh(some_name(), handle, &size) != 0)
        size = dice.below(sizeof(handle));
    for (int changes = dice.below(4); changes > 0; changes--)
        handle[dice.below(sizeof(handle))] = dice.next();
    if (dice.below(4) == 0)
        size = dice.below(2) ? dice.below(sizeof(handle)) : some_number();

    struct stat status;
    struct statvfs fs;
    switch (dice.below(3)) {
    case 0:
        if (const int fd = fhopen(handle, size, dice.below(4) | O_NONBLOCK); fd >= 0)
            close(fd);
        return;
    case 1:
        fhstat(handle, size, &status);
        return;
    default:
        fhstatvfs1(handle, size, &fs, dice.below(4));
    }
}

static void call_quota()
{
    uint32_t request[6];
    for (uint32_t& word : request)
        word = dice.below(2)   ? dice.below(16)
               : dice.below(2) ? reinterpret_cast<uintptr_t>(buffer)
                               : some_number();
    quotactl(dice.below(4) ? TOP : some_name(), request);
}

// A quota file that a racer's quotactl opened through the layer is the layer's own node, and keeps the layer
// busy, as any open file would, until quotas are turned off.
static void quotas_off()
{
    for (const int type : {QUOTA_IDTYPE_USER, QUOTA_IDTYPE_GROUP}) {
        quotactl_request request{.op = QUOTACTL_QUOTAOFF};
        request.quotaoff.idtype = type;
        quotactl(TOP, &request);
    }
}

static tmpfs_args memory_arguments(bool sensible)
{
    tmpfs_args arguments{};
    arguments.ta_version = sensible ? TMPFS_ARGS_VERSION : some_number();
    arguments.ta_root_mode = 0755;
    if (!sensible) {
        arguments.ta_nodes_max = some_number();
        arguments.ta_size_max = int32_t(some_number());
        arguments.ta_root_uid = dice.below(4) ? 0 : some_number();
        arguments.ta_root_mode = some_number();
    }
    return arguments;
}

static int mount_memory(uint32_t flags)
{
    tmpfs_args arguments = memory_arguments(true);
    return mount(MOUNT_TMPFS, TOP, flags, &arguments, sizeof arguments);
}

static void call_memory_mount()
{
    tmpfs_args arguments = memory_arguments(dice.below(3) == 0);
    const uint32_t flags = MNT_UPDATE | (dice.below(2) ? MNT_GETARGS : some_number());
    const bool sensible = dice.below(4);
    mount(MOUNT_TMPFS, TOP, flags, sensible ? &arguments : some_place(),
          sensible ? sizeof(arguments) : some_number() % 4096);
    mount_memory(MNT_UPDATE); // back to writing, and without limits
}

static int mount_layer(uint32_t flags)
{
    layer_args arguments{};
    arguments.target = BELOW;
    return mount(MOUNT_NULL, TOP, flags, &arguments, sizeof arguments);
}

// A layer cannot be updated, but its arguments can be asked for.
static void call_layer_mount()
{
    const uint32_t flags = MNT_UPDATE | (dice.below(2) ? MNT_GETARGS : some_number());
    layer_args arguments{};
    arguments.target = dice.below(2) ? BELOW : some_name();
    const bool sensible = dice.below(4);
    mount(MOUNT_NULL, TOP, flags, sensible ? &arguments : some_place(),
          sensible ? sizeof(arguments) : some_number() % 4096);
}

static int mount_union(uint32_t flags)
{
    union_args arguments{BELOW, UNMNT_ABOVE};
    return mount(MOUNT_UNION, TOP, flags, &arguments, sizeof arguments);
}

// Nor can a union; a new one without a mode is refused.
static void call_union_mount()
{
    const bool fresh = dice.below(4) == 0;
    const uint32_t flags = fresh ? 0 : MNT_UPDATE | (dice.below(2) ? MNT_GETARGS : some_number());
    union_args arguments{dice.below(2) ? BELOW : some_name(),
                         fresh ? some_number() & ~UNMNT_OPMASK : UNMNT_ABOVE};
    const bool sensible = fresh || dice.below(4); // a made-up record could name a mode
    mount(MOUNT_UNION, TOP, flags, sensible ? &arguments : some_place(),
          sensible ? sizeof(arguments) : some_number() % 4096);
}

static void call_mount()
{
    if (in_memory)
        return call_memory_mount();
    if (in_layer)
        return call_layer_mount();
    if (in_union)
        return call_union_mount();
    ufs_args arguments = {const_cast<char*>(dice.below(4) ? DEVICE : some_name())}; // lfs_args is the same
    const uint32_t flags = MNT_UPDATE | (dice.below(2) ? MOUNT_KINDS[dice.below(3)] : some_number());
    const bool sensible = dice.below(4);
    mount(dice.below(8) ? disk_type() : "nothing", TOP, flags, sensible ? &arguments : some_place(),
          sensible ? sizeof(arguments) : some_number() % 4096);
    mount_disk(TOP, MNT_UPDATE); // back to writing
}

static void call_name_change()
{
    const char *from = some_name(), *to = some_name();
    switch (dice.below(9)) {
    case 0:
        rename(from, to);
        return;
    case 1:
        link(from, to);
        return;
    case 2:
        symlink(from, to);
        return;
    case 3:
        unlink(from);
        return;
    case 4:
        mkdir(from, made_up_mode(dice));
        return;
    case 5:
        rmdir(from);
        return;
    case 6:
        change_mode(dice, from);
        return;
    case 7:
        change_owner(dice, from);
        return;
    default:
        if (const int fd = open(from, O_RDWR | O_CREAT | O_NONBLOCK, 0644); fd >= 0) {
            pwrite(fd, buffer, dice.below(3 * sizeof(buffer)) % sizeof(buffer), some_number() % (1 << 20));
            ftruncate(fd, some_number() % (1 << 22));
            close(fd);
        }
    }
}

static int64_t some_offset() { return made_up_offset(dice); }

// Revoking takes a file away from every process that has it open, in the middle of whatever they do with it.
// Any name may have become a FIFO, so nothing is opened in a way that waits for the other end.
static void call_revoke()
{
    static const char* const FILES[] = {"f", "g", "d", "d/f", "d/e", "p", ".", "/tmp/fs"};
    if (dice.below(2)) {
        revoke(FILES[dice.below(countof(FILES))]);
        return;
    }
    const char* name = dice.below(2) ? "p" : some_name();
    mkfifo(name, 0666);
    const int fd = open(name, (dice.below(2) ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
    if (fd >= 0) {
        write(fd, buffer, dice.below(1024));
        read(fd, buffer, dice.below(1024));
        close(fd);
    }
}

// Record locks of one process never wait for each other, so any range may be asked for.
static void call_lock()
{
    const int fd = open(some_name(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return;
    struct flock lock = {.l_start = some_offset(),
                         .l_len = dice.below(2) ? some_offset() : 0,
                         .l_type = int16_t(dice.below(5)),
                         .l_whence = int16_t(dice.below(4))};
    for (int i = 1 + dice.below(4); i > 0; i--)
        fcntl(fd, F_GETLK + dice.below(3), reinterpret_cast<intptr_t>(dice.below(8) ? &lock : some_place()));
    if (dice.below(2))
        flock(fd, dice.below(8) | LOCK_NB); // a whole-file lock may wait for the record locks just taken
    close(fd);
}

static void call_read_directory()
{
    const int fd = open(some_name(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return;
    lseek(fd, dice.below(2) ? some_offset() : dice.below(512), SEEK_SET);
    getdents(fd, static_cast<char*>(some_place()), dice.below(2) ? dice.below(600) : sizeof(buffer));
    readlink(some_name(), static_cast<char*>(some_place()), dice.below(64));
    pathconf(some_name(), dice.below(16) - 1);
    struct statvfs fs;
    fstatvfs1(fd, &fs, dice.below(4));
    close(fd);
}

// The nodes of the buffer cache, the vnodes and the disks, read into buffers of any size, and settings that
// are given any value for a moment.
static void call_sysctl()
{
    static const char* const READ[] = {"kern.vnode",     "hw.iostats",          "kern.drivers",
                                       "vfs.sync.delay", "kern.maxvnodes",      "vm.bufmem",
                                       "hw.disknames",   "kern.bufq.strategies"};
    static const char* const SET[] = {"vfs.sync.delay", "vfs.sync.filedelay", "vfs.sync.metadelay",
                                      "vm.bufcache",    "vm.bufmem_lowater",  "vm.bufmem_hiwater"};
    size_t size = dice.below(2) ? dice.below(64) : some_number() % sizeof(buffer);
    if (dice.below(3) == 0) {
        const auto part = [] { return int(dice.below(2) ? dice.below(2) * 104 : some_number()); };
        const int name[] = {CTL_KERN, KERN_BUF, part(), part(), part(), part()};
        sysctl(name, 2 + dice.below(5), dice.below(4) ? some_place() : nullptr, &size, nullptr, 0);
    } else if (dice.below(2)) {
        sysctlbyname(READ[dice.below(countof(READ))], some_place(), &size, nullptr, 0);
    } else {
        const char* setting = SET[dice.below(countof(SET))];
        int64_t before = 0, value = some_offset();
        size_t length = sizeof(before);
        if (sysctlbyname(setting, &before, &length, nullptr, 0) != 0)
            return;
        sysctlbyname(setting, nullptr, nullptr, &value, dice.below(2) ? length : dice.below(9));
        sysctlbyname(setting, nullptr, nullptr, &before, length);
    }
}

// The cleaner's calls on the log-structured file system, with made-up records: where blocks lie, rewrites
// whose contents cannot be read (so that a record that happens to name a block where it lies changes
// nothing), segments declared clean and the log rewound.
static void call_cleaner()
{
    if (!on_lfs || in_memory || in_union)
        return;
    const char* mount_point = in_layer ? BELOW : TOP;
    struct statvfs fs;
    if (statvfs1(mount_point, &fs, ST_NOWAIT) != 0)
        return;
    static blkinfo_sc records[8];
    const int count = int(dice.below(countof(records) + 1));
    for (blkinfo_sc& record : records)
        record = {.bk_ino = dice.below(4) ? dice.below(8) : some_number(),
                  .bk_lbn = int32_t(dice.below(2) ? int32_t(dice.below(40)) - 20 : int32_t(some_number())),
                  .bk_daddr = int32_t(some_number()),
                  .bk_data = reinterpret_cast<void*>(0x7fffff00),
                  .bk_size = int32_t(dice.below(2) ? 1024 << dice.below(2) : some_number())};
    blkinfo_sc* given = dice.below(8) ? records : static_cast<blkinfo_sc*>(some_place(nullptr));
    switch (dice.below(4)) {
    case 0:
        lfs_bmapv(&fs.f_fsidx, given, dice.below(8) ? count : int(some_number()));
        return;
    case 1:
        lfs_markv(&fs.f_fsidx, given, dice.below(8) ? count : int(some_number()));
        return;
    case 2:
        lfs_segclean(&fs.f_fsidx, dice.below(2) ? dice.below(64) : some_number());
        return;
    default:
        if (const int fd = open(mount_point, O_RDONLY); fd >= 0) {
            int segment = int(dice.below(2) ? dice.below(64) : some_number());
            fcntl(fd, int(LFCNREWINDLOG), reinterpret_cast<intptr_t>(&segment));
            close(fd);
        }
    }
}

int main(int argc, char** argv)
{
    const unsigned first = number_argument(argv[1]), rounds = number_argument(argv[2]);
    on_lfs = argc > 3 && strcmp(argv[3], "lfs") == 0;
    signal(SIGPIPE, SIG_IGN); // FIFOs are written without a reader
    mkdir(TOP, 0755);
    mkdir(BELOW, 0755);
    for (unsigned seed = first; seed < first + rounds; seed++) {
        check_context("seed %u", seed);
        fill_pattern(buffer, sizeof(buffer), seed);
        fill_pattern(attribute_value, sizeof(attribute_value), seed);
        in_memory = seed % 4 == 3;
        in_layer = seed % 8 == 1;
        in_union = seed % 8 == 5;
        const uint32_t kind = on_lfs ? 0 : MOUNT_KINDS[seed % countof(MOUNT_KINDS)];
        if (in_memory) {
            CHECK_OK(mount_memory(0));
        } else if (in_layer) {
            CHECK_OK(mount_disk(BELOW, kind));
            CHECK_OK(mount_layer(0));
        } else if (in_union) {
            CHECK_OK(mount_disk(TOP, kind));
            tmpfs_args above = memory_arguments(true);
            CHECK_OK(mount(MOUNT_TMPFS, BELOW, 0, &above, sizeof above));
            CHECK_OK(mount_union(0));
        } else {
            CHECK_OK(mount_disk(TOP, kind));
        }
        CHECK_OK(chdir(TOP));
        // What the last round left is kept, whatever it became.
        mkdir("d", 0755);
        mkdir("d/e", 0755);
        if (const int fd = open("f", O_WRONLY | O_CREAT | O_NONBLOCK, 0644); fd >= 0)
            close(fd);
        // Three processes at once, so that updates of the mount meet calls in progress.
        const auto rampage = [](uint32_t own_seed) {
            dice = test_random(own_seed);
            for (int i = 0; i < CALLS; i++) {
                void (*const calls[])() = {
                    call_acl,    call_acl,         call_extattr,        call_extattr,
                    call_quota,  call_file_handle, call_mount,          call_name_change,
                    call_lock,   call_name_change, call_read_directory, call_sysctl,
                    call_revoke, call_cleaner};
                // The cleaner's calls come last, so that the other file systems' rounds stay as they were.
                calls[dice.below(countof(calls) - (on_lfs ? 0 : 1))]();
            }
        };
        const pid_t racers[] = {spawn([&] { rampage(seed * 3 + 1); }), spawn([&] { rampage(seed * 3 + 2); })};
        rampage(seed * 3);
        for (const pid_t racer : racers)
            CHECK_CHILD(racer);
        CHECK_OK(chdir("/"));
        if (in_layer)
            quotas_off();
        CHECK_OK(unmount(TOP, 0));
        if (in_layer)
            CHECK_OK(unmount(BELOW, 0));
        if (in_union) {
            CHECK_OK(unmount(TOP, 0));
            CHECK_OK(unmount(BELOW, 0));
        }
    }
    return 0;
}
