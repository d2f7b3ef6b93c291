/*
 * Mounts one file system, lists the mounted ones when run bare, or with -a works through
 * /etc/fstab. main() takes the type from a leading -t, ffs without one, and passes argv and the
 * index of the first unread word to that type's routine, which reads the options, checks the words
 * left and calls mount(). ffs and lfs stay in main() and go through mount_block_device(). For NFS
 * the server is asked for the export's root handle first. With -a a child runs this program for
 * each chosen line, so a bad entry ends that child and not the whole run.
 */
#include "abi/mount.h"
#include "abi/cd9660.h"
#include "abi/fdesc.h"
#include "abi/kernfs.h"
#include "abi/layer.h"
#include "abi/nfs.h"
#include "abi/procfs.h"
#include "abi/ptyfs.h"
#include "abi/tmpfs.h"
#include "abi/union.h"
#include "inet.h"
#include "lib/endian.h"
#include "rpc.h"
#include "runtime.h"

// The first form starts without the program's name; the later ones bring their own newline, indent
// and name.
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
    "directory\n"
    "       mount -t nfs [-o options,nfsv2,nfsv3,tcp,udp,soft,intr,rsize=n,wsize=n,timeo=n,retrans=n,"
    "deadthresh=n,\n"
    "                 rdirplus,noac,resvport,noconn,xlatecookie] host:/path directory\n"
    "       mount -t nfs -u [-o options] directory\n"
    "       mount -t nfs -o getargs directory";

// The array from mounted_file_systems() is walked by pointer up to mounts + count, so a count of
// zero prints nothing.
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
    // strtoll leaves `end` at the first character it did not take: the suffix, the terminating
    // NUL, or `text` itself when there were no digits.
    char* end;
    int64_t value = strtoll(text, &end, 10);
    static constexpr struct {
        char suffix;
        int shift;
    } units[] = {{'k', 10}, {'m', 20}, {'g', 30}};
    bool fits = value >= 0;
    // A suffix counts in either case, as | 0x20 lowers a letter, and must be the last character.
    // After a match `end` moves on to the NUL, so no later unit matches and the check below sees
    // the text used up. "512m" gives 512 << 20 = 536870912.
    for (const auto& unit : units)
        if (end != text && (*end | 0x20) == unit.suffix && end[1] == '\0') {
            // The limit is tested before the shift, because a signed value shifted too far could
            // come out negative or small. For g the largest number that fits is INT64_MAX >> 30 =
            // 8589934591.
            fits = fits && value <= INT64_MAX >> unit.shift;
            value = fits ? value << unit.shift : 0;
            ++end;
        }
    // A negative size, or one that overflows, would be taken for no limit at all.
    if (end == text || *end || !fits) {
        errno = EINVAL;
        die(text);
    }
    return value;
}

// Reads the mode in octal, with or without a leading 0: "755" gives 0755. A digit 8 or 9 stops
// strtoul early, and what is left over makes the text invalid.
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
    // These record that an option was seen, since zero is a valid uid, gid or mode and can't stand
    // for "not given".
    bool owner_given = false, group_given = false, mode_given = false;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        const char* option = argv[next];
        // An option is a dash and exactly one letter with its value in the next word, so "-s64m"
        // is refused. The last test keeps the read of argv[++next] below inside the arguments.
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
            arguments.ta_root_uid = uint32_t(number_argument(value, 0, UINT32_MAX));
            owner_given = true;
            break;
        case 'g':
            arguments.ta_root_gid = uint32_t(number_argument(value, 0, UINT32_MAX));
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
    // Two words must be left. The first fills the place of a device and is not looked at; the
    // second is the directory.
    if (argc - next != 2)
        usage(ARGUMENTS);
    const char* path = argv[next + 1];

    // The directory has to be examined before the mount: afterwards the same path leads to the new
    // root. One that does not exist is reported here, even when owner, group and mode were all
    // given.
    struct stat covered;
    if (stat(path, &covered) != 0)
        die(path);
    if (!owner_given)
        arguments.ta_root_uid = covered.st_uid;
    if (!group_given)
        arguments.ta_root_gid = covered.st_gid;
    // st_mode also holds the file type, which the mask removes: 040755 becomes 0755.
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
    // Splits the list in place by writing a NUL over each comma, so the caller's argv string is
    // changed. A null `terminals` or `processes` turns that type's own words off; they then go to
    // parse_mount_options() like any other word.
    for (char* word = options; word;) {
        char* comma = strchr(word, ',');
        if (comma)
            *comma = '\0';
        if (terminals && strncmp(word, "gid=", 4) == 0)
            terminals->gid = uint32_t(number_argument(word + 4, 0, UINT32_MAX));
        else if (terminals && strncmp(word, "mode=", 5) == 0)
            terminals->mode = mode_argument(word + 5);
        else if (processes && strcmp(word, "linux") == 0)
            processes->flags |= PROCFS_ARGS_LINUX;
        else if (!parse_mount_options(word, flags))
            usage(ARGUMENTS);
        // The word after the last comma is still looked at, even if it is empty; a null pointer
        // then ends the loop.
        word = comma ? comma + 1 : nullptr;
    }
}

static int mount_pseudo(const char* type, int argc, char** argv, int next)
{
    // The group and mode for terminals unless gid= or mode= replaces them: the owner may read and
    // write, the group may write.
    static constexpr gid_t TTY_GROUP = 4;
    static constexpr mode_t GRANTED_MODE = 0620;
    // At most one of these is true, and it decides both which extra options are accepted and which
    // structure the kernel is given. fdesc and kernfs match neither and are mounted without
    // arguments.
    const bool terminals = strcmp(type, MOUNT_PTYFS) == 0, processes = strcmp(type, MOUNT_PROCFS) == 0;
    procfs_args process_args = {.version = PROCFS_ARGSVERSION, .flags = 0};
    ptyfs_args args = {.version = PTYFS_ARGSVERSION, .gid = TTY_GROUP, .mode = GRANTED_MODE, .flags = 0};
    uint32_t flags = 0;
    // The step is two words, as -o is the one option here and takes a value.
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
        // The order of the tests matters: the value is read after it is known to exist, and
        // parsing it is what fills `flags`.
        if (strcmp(argv[next], "-o") != 0 || next + 1 == argc || !parse_mount_options(argv[next + 1], &flags))
            usage(ARGUMENTS);
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    layer_args args{};
    // The structure holds a pointer into argv, not a copy, which is good for as long as the
    // program runs.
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
    // Above is the default. Of several -b and -r options the last one holds, as each overwrites
    // this field.
    args.mntflags = UNMNT_ABOVE;
    // The step is one word because -b and -r take no value; for -o the ++next in the last
    // condition moves on to the value, and reaching argc there means that it is missing.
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
        // The test of `count` against `room` comes before the store below, so the array is never
        // written past its end.
        if (end == at || *end != ':' || count == room)
            usage(ARGUMENTS);
        at = end + 1;
        const unsigned long below = strtoul(at, &end, 10);
        if (end == at || (*end && *end != ','))
            usage(ARGUMENTS);
        pairs[count][0] = uint32_t(above);
        pairs[count][1] = uint32_t(below);
        ++count;
        // Steps over a comma, or stays on the NUL, which ends the loop.
        at = *end ? end + 1 : end;
    }
    return count;
}

// Ids are shown translated through the pairs; the kernel refuses more pairs than it holds.
static int mount_umap(int argc, char** argv, int next)
{
    // One entry more than the kernel's limit, so that a list one too long reaches the kernel and
    // is refused there instead of being cut short here. A longer one than that is stopped by
    // id_pairs().
    static uint32_t users[UMAPFILEENTRIES + 1][2], groups[GMAPFILEENTRIES + 1][2];
    umap_args args{};
    uint32_t flags = 0;
    for (; next < argc && argv[next][0] == '-'; next += 2) {
        const char* option = argv[next];
        if (option[1] == '\0' || option[2] != '\0' || next + 1 == argc)
            usage(ARGUMENTS);
        const char* value = argv[next + 1];
        // If the -o value is refused, control goes on to the tests below, where 'o' is neither 'u'
        // nor 'g' and so ends in the usage message.
        if (option[1] == 'o' && parse_mount_options(value, &flags))
            continue;
        // A second -u or -g replaces the first: id_pairs() fills the array from its start again
        // and the count is overwritten.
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
    // Both arrays are passed even when unused; their counts are then zero from the initialiser.
    args.mapdata = users;
    args.gmapdata = groups;
    if (mount(MOUNT_UMAP, argv[next + 1], flags, &args, sizeof args) != 0)
        die(argv[next + 1]);
    return 0;
}

// A disc is mounted read-only; its own options choose how its names are read.
static int mount_cd9660(int argc, char** argv, int next)
{
    // Words that set a bit in the file system's own arguments. They are looked up before the
    // general options, and a word found here is not passed on to those.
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
    // Read-only is set here and once more in the mount() call, so no option parsed in between can
    // take it away.
    uint32_t flags = MNT_RDONLY;
    for (; next < argc && argv[next][0] == '-'; next += 2) {
        if (strcmp(argv[next], "-o") != 0 || next + 1 == argc)
            usage(ARGUMENTS);
        // The list is taken apart in place, so one -o may mix both kinds: "norrip,nosuid" sets
        // CD9660MNT_NO_RR in args.flags and leaves "nosuid" to parse_mount_options().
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

// What the options ask of an NFS mount, besides the mount flags.
struct nfs_choice {
    nfs_args args;
    bool v2_only, v3_only, getargs;
};

// Takes 1 to 2147483647, the positive range of the int32_t fields it fills. Zero is refused as
// well as negative numbers.
static int32_t positive_argument(const char* text)
{
    const long long value = number_argument(text);
    if (value <= 0 || value > 0x7fffffff) {
        errno = EINVAL;
        die(text);
    }
    return int32_t(value);
}

// Tries a word against the fixed names, then the switches, then the numbers, and last the general
// mount options; `known` stops the search at the first match. The string is split in place. For
// tcp and udp the last one given holds.
static void parse_nfs_options(char* options, uint32_t* flags, nfs_choice* choice)
{
    static constexpr struct {
        const char* name;
        int32_t flag;
    } switches[] = {
        {"soft", NFSARG_SOFT},
        {"intr", NFSARG_INTR},
        {"noconn", NFSARG_NOCONN},
        {"rdirplus", NFSARG_RDIRPLUS},
        {"noac", NFSARG_NOAC},
        {"resvport", NFSARG_RESVPORT},
        {"xlatecookie", NFSARG_XLATECOOKIE},
    };
    // The name includes its "=", so a match by prefix leaves the digits right behind it. `field`
    // says which member of nfs_args takes the value, and `flag` marks that member as set.
    static constexpr struct {
        const char* name;
        int32_t flag;
        int32_t nfs_args::*field;
    } numbers[] = {
        {"rsize=", NFSARG_RSIZE, &nfs_args::asked_read_size},
        {"wsize=", NFSARG_WSIZE, &nfs_args::asked_write_size},
        {"timeo=", NFSARG_TIMEO, &nfs_args::asked_timeout},
        {"retrans=", NFSARG_RETRANS, &nfs_args::asked_retransmits},
        {"deadthresh=", NFSARG_DEADTHRESH, &nfs_args::asked_dead_threshold},
        {"readdirsize=", NFSARG_READDIRSIZE, &nfs_args::asked_readdir_size},
    };
    nfs_args& args = choice->args;
    for (char* word = options; word;) {
        char* comma = strchr(word, ',');
        if (comma)
            *comma = '\0';
        bool known = true;
        if (strcmp(word, "nfsv2") == 0)
            choice->v2_only = true;
        else if (strcmp(word, "nfsv3") == 0)
            choice->v3_only = true;
        else if (strcmp(word, "tcp") == 0)
            args.socket_type = SOCK_STREAM;
        else if (strcmp(word, "udp") == 0)
            args.socket_type = SOCK_DGRAM;
        else if (strcmp(word, "getargs") == 0)
            choice->getargs = true;
        else
            known = false;
        for (const auto& option : switches)
            if (!known && strcmp(word, option.name) == 0) {
                args.flags |= option.flag;
                known = true;
            }
        for (const auto& option : numbers) {
            const size_t length = strlen(option.name);
            if (!known && strncmp(word, option.name, length) == 0) {
                // For "rsize=8192" the length is 6, so the text passed on is "8192" and
                // asked_read_size becomes 8192.
                args.*option.field = positive_argument(word + length);
                args.flags |= option.flag;
                known = true;
            }
        }
        if (!known && !parse_mount_options(word, flags))
            usage(ARGUMENTS);
        word = comma ? comma + 1 : nullptr;
    }
}

// Prints the arguments as the MNT_GETARGS call in mount_nfs() left them; the server's address is
// printed there, as its form depends on the address family.
static void print_nfs_arguments(const nfs_args& args)
{
    printf("version %d type %d protocol %d flags 0x%x\n", int(args.version), int(args.socket_type),
           int(args.protocol), unsigned(args.flags));
    printf("wsize %d rsize %d readdirsize %d timeo %d retrans %d maxgrps %d readahead %d deadthresh %d\n",
           int(args.asked_write_size), int(args.asked_read_size), int(args.asked_readdir_size),
           int(args.asked_timeout), int(args.asked_retransmits), int(args.asked_max_groups),
           int(args.asked_readahead), int(args.asked_dead_threshold));
}

// The root handle of an export, from the server's mount daemon; the version of NFS it goes with.
struct export_root {
    uint8_t handle[NFSX_V3FHMAX];
    size_t size;
    bool v3;
};

// Finds the daemon's port, calls its MOUNT procedure and unpacks the handle. Returns 0 or an errno
// value and does not exit, so that the caller can try another version; `root` is written just on
// success.
static int ask_mount_daemon(const rpc_address& host, const char* path, uint32_t version, export_root* root)
{
    uint16_t port;
    if (const int error = rpc_getport(host, RPCPROG_MNT, version, false, &port); error != 0)
        return error;
    // A port of 0 is the port mapper's way of saying that the program is not registered, so it is
    // no place to send a call.
    if (port == 0)
        return EPROGUNAVAIL;
    // The 8 spare bytes cover the length word that XDR puts before the path and the padding to a
    // multiple of four after it.
    uint8_t argument_bytes[RPCMNT_PATHLEN + 8], result_bytes[256];
    xdr_buffer arguments{argument_bytes, sizeof argument_bytes, 0, false};
    arguments.put_opaque(path, strlen(path));
    xdr_buffer results{result_bytes, sizeof result_bytes, 0, false};
    const rpc_endpoint daemon = {rpc_with_port(host, port), false, geteuid() == 0};
    if (const int error = rpc_call(daemon, RPCPROG_MNT, version, RPCMNT_MOUNT, arguments, &results);
        error != 0)
        return error;
    const uint32_t status = results.get32();
    // A reply too short to hold a status is a broken reply, so this test comes before the status
    // is used.
    if (results.failed)
        return EBADRPC;
    if (status != MNT3_OK)
        return mount_status_error(status);
    const uint8_t* handle;
    size_t size = NFSX_V2FH;
    // Version 3 sends the handle with its length in front, which get_opaque() limits to what
    // root->handle holds. Version 1 sends a bare NFSX_V2FH bytes, so the bounds are checked by
    // hand.
    if (version == RPCMNT_VER3) {
        handle = results.get_opaque(NFSX_V3FHMAX, &size);
        if (handle && size == 0)
            return EBADRPC;
    } else {
        handle = results.position + NFSX_V2FH <= results.size ? results.bytes + results.position : nullptr;
    }
    if (!handle)
        return EBADRPC;
    memcpy(root->handle, handle, size);
    root->size = size;
    root->v3 = version == RPCMNT_VER3;
    return 0;
}

static int mount_nfs(int argc, char** argv, int next)
{
    nfs_choice choice{};
    choice.args.version = NFS_ARGSVERSION;
    // UDP is the default; the tcp option changes it.
    choice.args.socket_type = SOCK_DGRAM;
    uint32_t flags = 0;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        if (strcmp(argv[next], "-u") == 0)
            flags |= MNT_UPDATE;
        else if (strcmp(argv[next], "-o") == 0 && next + 1 < argc)
            parse_nfs_options(argv[++next], &flags, &choice);
        else
            usage(ARGUMENTS);
    }
    nfs_args& args = choice.args;
    // A query or an update concerns a file system already mounted, so one directory is expected
    // and no server is asked.
    if (choice.getargs || (flags & MNT_UPDATE)) {
        if (argc - next != 1)
            usage(ARGUMENTS);
        const char* path = argv[next];
        if (choice.getargs) {
            // Room for the kernel to write the server's address into. The union is large enough
            // for either family, and sa_family tells afterwards which one it is.
            rpc_address server{};
            args.address = &server.any;
            if (mount(MOUNT_NFS, path, MNT_GETARGS, &args, sizeof args) < 0)
                die(path);
            print_nfs_arguments(args);
            if (server.any.sa_family == AF_INET6)
                printf("server [%s] port %u\n", inet6_text(server.in6.sin6_addr),
                       unsigned(ntohs(server.in6.sin6_port)));
            else
                printf("server %s port %u\n", inet_text(server.in4.sin_addr),
                       unsigned(ntohs(server.in4.sin_port)));
            return 0;
        }
        // Without a server's answer to go by, an update counts as version 3 unless nfsv2 was
        // given.
        if (!choice.v2_only)
            args.flags |= NFSARG_V3;
        if (mount(MOUNT_NFS, path, flags, &args, sizeof args) != 0)
            die(path);
        return 0;
    }
    if (argc - next != 2)
        usage(ARGUMENTS);
    // "host:/export" is cut into "host" and, from colon + 1, "/export". The colon is put back
    // further down, because the same string also serves as the mount's full name.
    char* spec = argv[next];
    const char* path = argv[next + 1];
    // The host's part ends at the first ":/", which no address holds (an IPv6 one is in brackets).
    char* colon = strstr(spec, ":/");
    if (!colon)
        usage(ARGUMENTS);
    *colon = '\0';
    rpc_address host;
    if (!rpc_parse_host(spec, &host)) {
        errno = EINVAL;
        die(spec);
    }
    const char* exported = colon + 1;

    export_root root{};
    // This value stands if neither version is tried, which happens when nfsv2 and nfsv3 are both
    // given.
    int error = EPROGUNAVAIL;
    // Version 3 goes first. Version 1 is the fallback after any error, and the only one tried with
    // nfsv2; with nfsv3 the first error is final. When both fail, the second error is the one
    // reported.
    if (!choice.v2_only)
        error = ask_mount_daemon(host, exported, RPCMNT_VER3, &root);
    if (error != 0 && !choice.v3_only)
        error = ask_mount_daemon(host, exported, RPCMNT_VER1, &root);
    if (error != 0) {
        errno = error;
        die(exported);
    }
    const bool stream = args.socket_type == SOCK_STREAM;
    // A failed lookup is not fatal here: the well-known NFS port is used instead. The port asked
    // for is that of the version and transport about to be mounted.
    uint16_t port = 0;
    if (rpc_getport(host, NFS_PROG, root.v3 ? NFS_VER3 : NFS_VER2, stream, &port) != 0 || port == 0)
        port = NFS_PORT;
    const rpc_address server = rpc_with_port(host, port);
    *colon = ':';
    // The flag follows the handle that was obtained, not the options: a version 1 answer leaves it
    // off even if version 3 was tried first.
    if (root.v3)
        args.flags |= NFSARG_V3;
    args.address = &server.any;
    args.address_length = server.any.sa_len;
    args.file_handle = root.handle;
    args.file_handle_size = int32_t(root.size);
    args.host_name = spec;
    if (mount(MOUNT_NFS, path, flags, &args, sizeof args) != 0)
        die(path);
    return 0;
}

static bool mounted_on(const char* path, const struct statvfs* mounts, int count)
{
    for (int i = 0; i < count; ++i)
        if (strcmp(mounts[i].f_mntonname, path) == 0)
            return true;
    return false;
}

// True if the comma-separated options hold this one.
static bool has_option(const char* options, const char* name)
{
    const size_t length = strlen(name);
    for (const char* word = options; word; word = strchr(word, ',') ? strchr(word, ',') + 1 : nullptr) {
        if (strncmp(word, name, length) == 0 && (word[length] == ',' || word[length] == '\0'))
            return true;
    }
    return false;
}

// mount -a: each file system of /etc/fstab ("device point type options"), but the root, swap, those marked
// noauto and what is mounted already (a second mount would hide the first and the files written to it), by
// running this program for it.
static int mount_all()
{
    const int fd = open("/etc/fstab", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("/etc/fstab");
    int mounted_count;
    // The list is taken once, before the first mount, so it tells what was there when the run
    // began.
    const struct statvfs* mounted = mounted_file_systems(&mounted_count);
    line_reader lines(fd);
    size_t length;
    int status = 0;
    for (const char* line; (line = lines.next(&length));) {
        char text[PATH_MAX];
        // The line comes with a length, so it is copied by that length into a buffer that is
        // terminated and can be split.
        snprintf(text, sizeof(text), "%.*s", static_cast<int>(length), line);
        char* fields[4] = {};
        int count = 0;
        // Cuts the line at blanks into at most four fields; anything after the fourth is ignored.
        // A '#' where a field would start ends the line, so blank lines and comments give no
        // fields and are skipped below.
        for (char* word = text; count < 4;) {
            while (*word == ' ' || *word == '\t')
                ++word;
            if (!*word || *word == '#')
                break;
            fields[count++] = word;
            while (*word && *word != ' ' && *word != '\t')
                ++word;
            if (*word)
                *word++ = '\0';
        }
        if (count < 3 || strcmp(fields[1], "/") == 0 || strcmp(fields[2], "swap") == 0 ||
            (fields[3] && has_option(fields[3], "noauto")) || mounted_on(fields[1], mounted, mounted_count))
            continue;
        // "/dev/wd0a /home ffs rw,noatime" runs mount -t ffs -o rw,noatime /dev/wd0a /home. A line
        // without options gets "rw", as -o needs a value.
        const char* argv[] = {"mount",   "-t",      fields[2], "-o", fields[3] ? fields[3] : "rw",
                              fields[0], fields[1], nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            execvp("/sbin/mount", argv);
            die("/sbin/mount");
        }
        // Each child is waited for before the next line, so a mount point may lie inside a file
        // system mounted by an earlier one. A failed fork, a signal or a nonzero exit makes the
        // final status 1, but the remaining lines are still tried.
        int result = 0;
        if (pid < 0 || waitpid(pid, &result, 0) < 0 || !WIFEXITED(result) || WEXITSTATUS(result) != 0)
            status = 1;
    }
    close(fd);
    return status;
}

int main(int argc, char** argv)
{
    if (argc == 1) {
        list_mounts();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "-a") == 0)
        return mount_all();

    // `next` is the first word not yet used. -t is recognised just as the first argument, and the
    // routines below start reading after its value.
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
    if (strcmp(type, MOUNT_NFS) == 0)
        return mount_nfs(argc, argv, next);
    if (strcmp(type, MOUNT_UMAP) == 0)
        return mount_umap(argc, argv, next);
    if (strcmp(type, MOUNT_NULL) == 0 || strcmp(type, MOUNT_OVERLAY) == 0)
        return mount_layer(type, argc, argv, next);
    if (strcmp(type, MOUNT_UNION) == 0)
        return mount_union(argc, argv, next);
    if (strcmp(type, MOUNT_PTYFS) == 0 || strcmp(type, MOUNT_FDESC) == 0 || strcmp(type, MOUNT_KERNFS) == 0 ||
        strcmp(type, MOUNT_PROCFS) == 0)
        return mount_pseudo(type, argc, argv, next);
    // These two are the types left for the code below; an unknown type must stop here, before its
    // words are read as a device and a directory.
    if (strcmp(type, "ffs") != 0 && strcmp(type, "lfs") != 0)
        usage(ARGUMENTS);

    for (; next < argc && argv[next][0] == '-'; ++next) {
        if (strcmp(argv[next], "-u") == 0)
            flags |= MNT_UPDATE;
        else if (strcmp(argv[next], "-o") != 0 || ++next == argc || !parse_mount_options(argv[next], &flags))
            usage(ARGUMENTS);
    }

    // The device may be left out when updating. In "mount -u -o ro /home" one word remains, so
    // `device` is null and argv[next] is /home. With a device, the increment leaves argv[next] on
    // the directory in both cases.
    const char* device = argc - next == 2 ? argv[next++] : nullptr;
    if (argc - next != 1 || (!device && !(flags & MNT_UPDATE)))
        usage(ARGUMENTS);
    if (mount_block_device(type, device, argv[next], flags) != 0) {
        // Name the path that is at fault: the device if it is missing, else the mount point.
        const int error = errno;
        struct stat st;
        const bool device_missing = device && stat(device, &st) != 0;
        errno = device_missing ? errno : error;
        die(device_missing ? device : argv[next]);
    }
    return 0;
}
