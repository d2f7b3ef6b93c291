#include "abi/mount.h"
#include "abi/cd9660.h"
#include "abi/fdesc.h"
#include "abi/kernfs.h"
#include "abi/layer.h"
#include "abi/procfs.h"
#include "abi/ptyfs.h"
#include "abi/tmpfs.h"
#include "abi/union.h"
#include "runtime.h"

static constexpr char ARGUMENTS[] =
    "[-t ffs | -t lfs] [[-o options] device directory | -u [-o options] directory]\n"
    "       mount -t tmpfs [-o options] [-s size] [-n nodes] [-u uid] [-g gid] [-m mode] tmpfs directory\n"
    "       mount -t ptyfs [-o options,gid=group,mode=mode] ptyfs directory\n"
    "       mount -t fdesc [-o options] fdesc directory\n"
    "       mount -t kernfs [-o options] kernfs directory\n"
    "       mount -t procfs [-o options,linux] procfs directory\n"
    "       mount -t null [-o options] target directory\n"
    "       mount -t overlay [-o options] name directory\n"
    "       mount -t umap [-o options] [-u above:below,...] [-g above:below,...] target directory\n"
    "       mount -t union [-o options] [-b | -r] target directory\n"
    "       mount -t cd9660 [-o options,norrip,nojoliet,versions,extatt,nocasetrans,rrcaseins] device "
    "directory";

static void list_mounts()
{
    int count;
    const struct statvfs* mounts = mounted_file_systems(&count);

    for (const struct statvfs* fs = mounts; fs != mounts + count; ++fs) {
        printf("%s on %s type %s (", fs->f_mntfromname, fs->f_mntonname, fs->f_fstypename);
        print_mount_options(fs->f_flag);
        printf(")\n");
    }
}

// A size in bytes, with an optional k, m or g.
static int64_t size_argument(const char* text)
{
    char* end;
    int64_t value = strtoll(text, &end, 10);
    static constexpr struct {
        char suffix;
        int shift;
    } units[] = {{'k', 10}, {'m', 20}, {'g', 30}};
    for (const auto& unit : units)
        if (end != text && (*end | 0x20) == unit.suffix && end[1] == '\0') {
            value <<= unit.shift;
            ++end;
        }
    if (end == text || *end) {
        errno = EINVAL;
        die(text);
    }
    return value;
}

static mode_t mode_argument(const char* text)
{
    char* end;
    const unsigned long mode = strtoul(text, &end, 8);
    if (end == text || *end) {
        errno = EINVAL;
        die(text);
    }
    return mode_t(mode);
}

// The root of a new memory file system belongs to whoever owns the directory it covers, unless told.
static int mount_tmpfs(int argc, char** argv, int next, uint32_t flags)
{
    tmpfs_args arguments{};
    arguments.ta_version = TMPFS_ARGS_VERSION;
    bool owner_given = false, group_given = false, mode_given = false;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        const char* option = argv[next];
        if (option[1] == '\0' || option[2] != '\0' || next + 1 == argc)
            usage(ARGUMENTS);
        const char* value = argv[++next];
        switch (option[1]) {
        case 'o':
            if (!parse_mount_options(value, &flags))
                usage(ARGUMENTS);
            break;
        case 's':
            arguments.ta_size_max = size_argument(value);
            break;
        case 'n':
            arguments.ta_nodes_max = number_argument(value);
            break;
        case 'u':
            arguments.ta_root_uid = number_argument(value);
            owner_given = true;
            break;
        case 'g':
            arguments.ta_root_gid = number_argument(value);
            group_given = true;
            break;
        case 'm':
            arguments.ta_root_mode = mode_argument(value);
            mode_given = true;
            break;
        default:
            usage(ARGUMENTS);
        }
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    const char* path = argv[next + 1];

    struct stat covered;
    if (stat(path, &covered) != 0)
        die(path);
    if (!owner_given)
        arguments.ta_root_uid = covered.st_uid;
    if (!group_given)
        arguments.ta_root_gid = covered.st_gid;
    if (!mode_given)
        arguments.ta_root_mode = covered.st_mode & ALLPERMS;
    if (mount(MOUNT_TMPFS, path, flags, &arguments, sizeof(arguments)) != 0)
        die(path);
    return 0;
}

// The options of a file system without a device: the general ones, and for terminals gid= and mode=.
static void parse_pseudo_options(char* options, uint32_t* flags, ptyfs_args* terminals,
                                 procfs_args* processes)
{
    for (char* word = options; word;) {
        char* comma = strchr(word, ',');
        if (comma)
            *comma = '\0';
        if (terminals && strncmp(word, "gid=", 4) == 0)
            terminals->gid = number_argument(word + 4);
        else if (terminals && strncmp(word, "mode=", 5) == 0)
            terminals->mode = mode_argument(word + 5);
        else if (processes && strcmp(word, "linux") == 0)
            processes->flags |= PROCFS_ARGS_LINUX;
        else if (!parse_mount_options(word, flags))
            usage(ARGUMENTS);
        word = comma ? comma + 1 : nullptr;
    }
}

static int mount_pseudo(const char* type, int argc, char** argv, int next)
{
    static constexpr gid_t TTY_GROUP = 4;
    static constexpr mode_t GRANTED_MODE = 0620;
    const bool terminals = strcmp(type, MOUNT_PTYFS) == 0, processes = strcmp(type, MOUNT_PROCFS) == 0;
    procfs_args process_args = {.version = PROCFS_ARGSVERSION, .flags = 0};
    ptyfs_args args = {.version = PTYFS_ARGSVERSION, .gid = TTY_GROUP, .mode = GRANTED_MODE, .flags = 0};
    uint32_t flags = 0;
    for (; next < argc && argv[next][0] == '-'; next += 2) {
        if (strcmp(argv[next], "-o") != 0 || next + 1 == argc)
            usage(ARGUMENTS);
        parse_pseudo_options(argv[next + 1], &flags, terminals ? &args : nullptr,
                             processes ? &process_args : nullptr);
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    const char* path = argv[next + 1];
    int result;
    if (terminals)
        result = mount(type, path, flags, &args, sizeof args);
    else if (processes)
        result = mount(type, path, flags, &process_args, sizeof process_args);
    else
        result = mount(type, path, flags, nullptr, 0);
    if (result != 0)
        die(path);
    return 0;
}

// A loopback layer shows the target's tree again at the directory; an overlay shows the directory's own.
static int mount_layer(const char* type, int argc, char** argv, int next)
{
    uint32_t flags = 0;
    for (; next < argc && argv[next][0] == '-'; next += 2) {
        if (strcmp(argv[next], "-o") != 0 || next + 1 == argc || !parse_mount_options(argv[next + 1], &flags))
            usage(ARGUMENTS);
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    layer_args args{};
    args.target = argv[next];
    if (mount(type, argv[next + 1], flags, &args, sizeof args) != 0)
        die(argv[next + 1]);
    return 0;
}

// A union puts the target above the directory's own tree, or with -b below it, or with -r in its place.
static int mount_union(int argc, char** argv, int next)
{
    uint32_t flags = 0;
    union_args args{};
    args.mntflags = UNMNT_ABOVE;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        if (strcmp(argv[next], "-b") == 0)
            args.mntflags = UNMNT_BELOW;
        else if (strcmp(argv[next], "-r") == 0)
            args.mntflags = UNMNT_REPLACE;
        else if (strcmp(argv[next], "-o") != 0 || ++next == argc || !parse_mount_options(argv[next], &flags))
            usage(ARGUMENTS);
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    args.target = argv[next];
    if (mount(MOUNT_UNION, argv[next + 1], flags, &args, sizeof args) != 0)
        die(argv[next + 1]);
    return 0;
}

// Pairs of ids, "above:below" separated by commas, into `pairs`; returns their number.
static uint32_t id_pairs(const char* text, uint32_t (*pairs)[2], uint32_t room)
{
    uint32_t count = 0;
    for (const char* at = text; *at;) {
        char* end;
        const unsigned long above = strtoul(at, &end, 10);
        if (end == at || *end != ':' || count == room)
            usage(ARGUMENTS);
        at = end + 1;
        const unsigned long below = strtoul(at, &end, 10);
        if (end == at || (*end && *end != ','))
            usage(ARGUMENTS);
        pairs[count][0] = uint32_t(above);
        pairs[count][1] = uint32_t(below);
        ++count;
        at = *end ? end + 1 : end;
    }
    return count;
}

// Ids are shown translated through the pairs; the kernel refuses more pairs than it holds.
static int mount_umap(int argc, char** argv, int next)
{
    static uint32_t users[UMAPFILEENTRIES + 1][2], groups[GMAPFILEENTRIES + 1][2];
    umap_args args{};
    uint32_t flags = 0;
    for (; next < argc && argv[next][0] == '-'; next += 2) {
        const char* option = argv[next];
        if (option[1] == '\0' || option[2] != '\0' || next + 1 == argc)
            usage(ARGUMENTS);
        const char* value = argv[next + 1];
        if (option[1] == 'o' && parse_mount_options(value, &flags))
            continue;
        if (option[1] == 'u')
            args.nentries = id_pairs(value, users, UMAPFILEENTRIES + 1);
        else if (option[1] == 'g')
            args.gnentries = id_pairs(value, groups, GMAPFILEENTRIES + 1);
        else
            usage(ARGUMENTS);
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    args.target = argv[next];
    args.mapdata = users;
    args.gmapdata = groups;
    if (mount(MOUNT_UMAP, argv[next + 1], flags, &args, sizeof args) != 0)
        die(argv[next + 1]);
    return 0;
}

// A disc is mounted read-only; its own options choose how its names are read.
static int mount_cd9660(int argc, char** argv, int next)
{
    static constexpr struct {
        const char* name;
        int32_t flag;
    } disc_options[] = {
        {"norrip", CD9660MNT_NO_RR},
        {"nojoliet", CD9660MNT_NO_JOLIET},
        {"versions", CD9660MNT_VERSIONS},
        {"extatt", CD9660MNT_EXTATTR},
        {"nocasetrans", CD9660MNT_NO_CASEFOLD},
        {"rrcaseins", CD9660MNT_RR_CASEFOLD},
    };
    cd9660_args args{};
    uint32_t flags = MNT_RDONLY;
    for (; next < argc && argv[next][0] == '-'; next += 2) {
        if (strcmp(argv[next], "-o") != 0 || next + 1 == argc)
            usage(ARGUMENTS);
        for (char* word = argv[next + 1]; word;) {
            char* comma = strchr(word, ',');
            if (comma)
                *comma = '\0';
            bool known = false;
            for (const auto& option : disc_options)
                if (strcmp(word, option.name) == 0) {
                    args.flags |= option.flag;
                    known = true;
                }
            if (!known && !parse_mount_options(word, &flags))
                usage(ARGUMENTS);
            word = comma ? comma + 1 : nullptr;
        }
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    args.fspec = argv[next];
    if (mount(MOUNT_CD9660, argv[next + 1], flags | MNT_RDONLY, &args, sizeof args) != 0)
        die(argv[next + 1]);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 1) {
        list_mounts();
        return 0;
    }

    int next = 1;
    const char* type = "ffs";
    if (argc > 2 && strcmp(argv[1], "-t") == 0) {
        type = argv[2];
        next = 3;
    }
    uint32_t flags = 0;
    if (strcmp(type, MOUNT_TMPFS) == 0)
        return mount_tmpfs(argc, argv, next, flags);
    if (strcmp(type, MOUNT_CD9660) == 0)
        return mount_cd9660(argc, argv, next);
    if (strcmp(type, MOUNT_UMAP) == 0)
        return mount_umap(argc, argv, next);
    if (strcmp(type, MOUNT_NULL) == 0 || strcmp(type, MOUNT_OVERLAY) == 0)
        return mount_layer(type, argc, argv, next);
    if (strcmp(type, MOUNT_UNION) == 0)
        return mount_union(argc, argv, next);
    if (strcmp(type, MOUNT_PTYFS) == 0 || strcmp(type, MOUNT_FDESC) == 0 || strcmp(type, MOUNT_KERNFS) == 0 ||
        strcmp(type, MOUNT_PROCFS) == 0)
        return mount_pseudo(type, argc, argv, next);
    if (strcmp(type, "ffs") != 0 && strcmp(type, "lfs") != 0)
        usage(ARGUMENTS);

    for (; next < argc && argv[next][0] == '-'; ++next) {
        if (strcmp(argv[next], "-u") == 0)
            flags |= MNT_UPDATE;
        else if (strcmp(argv[next], "-o") != 0 || ++next == argc || !parse_mount_options(argv[next], &flags))
            usage(ARGUMENTS);
    }

    const char* device = argc - next == 2 ? argv[next++] : nullptr;
    if (argc - next != 1 || (!device && !(flags & MNT_UPDATE)))
        usage(ARGUMENTS);
    if (mount_block_device(type, device, argv[next], flags) != 0)
        die(argv[next]);
    return 0;
}
