// mountd: gives NFS clients the handles of exported directories (MOUNT versions 1 and 3, RFC 1813
// appendix I), and gives the kernel the export lists it checks every request against.
//
//     mountd [-1] [-d] [exports]
//
// -1 serves MOUNT version 1 only, for a server that gives NFS version 2 alone: a call of a later version is
// answered with the versions served, as the port mapper hands out version 1's port for any version asked.
// Each line of the export file (/etc/exports) names a directory and who may mount it:
//
//     /export -ro -maproot=UID[:GID] -mapall=UID[:GID] -network A/M -noresvport -public -index=NAME host...
//
// Hosts are dotted addresses; with neither hosts nor -network every client may mount. Root is mapped to
// -maproot (nobody when not given), every user to -mapall. SIGHUP reads the file again.
#include "abi/errno.h"
#include "abi/fcntl.h"
#include "abi/mount.h"
#include "abi/nfs.h"
#include "abi/socket.h"
#include "abi/statvfs.h"
#include "inet.h"
#include "lib/endian.h"
#include "rpc.h"
#include "runtime.h"

static constexpr int MAX_EXPORTS = 32, MAX_HOSTS = 16, MAX_MOUNTS = 64;
static constexpr uid_t NOBODY = uid_t(-2);
static constexpr size_t EXPORT_PATH_MAX = 1024;
static constexpr size_t NETWORK_TEXT_MAX = 2 * INET_ADDRSTRLEN; // "address/mask"

// The longest results: a list of every mount record, or of every export line with all its groups.
static constexpr size_t HOST_SIZE = xdr_opaque_size(INET_ADDRSTRLEN),
                        PATH_SIZE = xdr_opaque_size(EXPORT_PATH_MAX);
static constexpr size_t DUMP_MAX = MAX_MOUNTS * (4 + HOST_SIZE + PATH_SIZE) + 4;
static constexpr size_t GROUPS_SIZE = MAX_HOSTS * (4 + HOST_SIZE) + 4 + xdr_opaque_size(NETWORK_TEXT_MAX) + 4;
static constexpr size_t EXPORT_MAX = MAX_EXPORTS * (4 + PATH_SIZE + GROUPS_SIZE) + 4;
static constexpr size_t MOUNT_MAX = 4 + xdr_opaque_size(NFSX_V3FHMAX) + 2 * 4;

struct export_line {
    char path[EXPORT_PATH_MAX];
    int flags; // MNT_EX*
    uucred anon;
    in_addr hosts[MAX_HOSTS];
    int host_count;
    bool has_network;
    in_addr network, mask;
    char index_name[256];
    fsid_t fsid;
};

struct mount_record {
    in_addr host;
    char path[EXPORT_PATH_MAX];
};

static const char* export_file = "/etc/exports";
static export_line exports[MAX_EXPORTS];
static int export_count;
static mount_record mounts[MAX_MOUNTS];
static int mount_count;
static volatile int reload_wanted;

static bool parse_ids(const char* text, uucred* cred)
{
    char* end;
    cred->uid = uid_t(strtoul(text, &end, 10));
    cred->gid = cred->uid == 0 ? 0 : gid_t(NOBODY);
    if (*end == ':')
        cred->gid = gid_t(strtoul(end + 1, &end, 10));
    cred->ngroups = 0;
    return end != text && *end == '\0';
}

static bool parse_network(const char* text, in_addr* network, in_addr* mask)
{
    char copy[64];
    strlcpy(copy, text, sizeof copy);
    char* slash = strchr(copy, '/');
    if (!slash)
        return false;
    *slash = '\0';
    if (!inet_parse(copy, network))
        return false;
    if (inet_parse(slash + 1, mask))
        return true;
    char* end;
    const unsigned long bits = strtoul(slash + 1, &end, 10);
    if (end == slash + 1 || *end || bits > 32)
        return false;
    mask->s_addr = htonl(bits == 0 ? 0 : ~uint32_t{0} << (32 - bits));
    return true;
}

// Splits a line into its words, in place; the number of words.
static int split(char* line, char** words, int most)
{
    int count = 0;
    for (char* at = line; *at && count < most;) {
        while (*at == ' ' || *at == '\t')
            *at++ = '\0';
        if (!*at || *at == '#')
            break;
        words[count++] = at;
        while (*at && *at != ' ' && *at != '\t')
            at++;
    }
    return count;
}

static bool parse_line(char* text, export_line* line)
{
    char* words[2 + 2 * MAX_HOSTS + 8];
    const int count = split(text, words, int(sizeof words / sizeof words[0]));
    if (count == 0)
        return false;
    *line = {};
    line->flags = MNT_EXPORTED;
    line->anon = {.unused = 0, .uid = NOBODY, .gid = gid_t(NOBODY), .ngroups = 0, .groups = {}};
    strlcpy(line->path, words[0], sizeof line->path);
    for (int i = 1; i < count; i++) {
        const char* w = words[i];
        if (strcmp(w, "-ro") == 0) {
            line->flags |= MNT_EXRDONLY;
        } else if (strncmp(w, "-maproot=", 9) == 0) {
            if (!parse_ids(w + 9, &line->anon))
                return false;
        } else if (strncmp(w, "-mapall=", 8) == 0) {
            if (!parse_ids(w + 8, &line->anon))
                return false;
            line->flags |= MNT_EXPORTANON;
        } else if (strcmp(w, "-network") == 0 && i + 1 < count) {
            if (!parse_network(words[++i], &line->network, &line->mask))
                return false;
            line->network.s_addr &= line->mask.s_addr;
            line->has_network = true;
        } else if (strcmp(w, "-noresvport") == 0) {
            line->flags |= MNT_EXNORESPORT;
        } else if (strcmp(w, "-public") == 0) {
            line->flags |= MNT_EXPUBLIC;
        } else if (strncmp(w, "-index=", 7) == 0) {
            strlcpy(line->index_name, w + 7, sizeof line->index_name);
        } else if (line->host_count < MAX_HOSTS && inet_parse(w, &line->hosts[line->host_count])) {
            line->host_count++;
        } else {
            return false;
        }
    }
    struct statvfs sv;
    if (statvfs1(line->path, &sv, ST_WAIT) != 0)
        return false;
    line->fsid = sv.f_fsidx;
    return true;
}

static sockaddr_in address_of(in_addr a)
{
    sockaddr_in sin = inet_sockaddr(a, 0);
    return sin;
}

// Hands the kernel the entries of every line on one file system.
static void set_kernel_exports(const fsid_t& fsid)
{
    static export_spec specs[MAX_EXPORTS * (MAX_HOSTS + 1)];
    static sockaddr_in addresses[MAX_EXPORTS * (MAX_HOSTS + 1)], masks[MAX_EXPORTS * (MAX_HOSTS + 1)];
    uint32_t count = 0;
    const char* path = nullptr;
    for (int i = 0; i < export_count; i++) {
        const export_line& line = exports[i];
        if (memcmp(&line.fsid, &fsid, sizeof fsid) != 0)
            continue;
        path = path ? path : line.path;
        auto add = [&](const sockaddr_in* address, const sockaddr_in* mask) {
            export_spec& spec = specs[count];
            spec = {};
            spec.flags = line.flags;
            spec.anon = line.anon;
            spec.index_file = line.index_name[0] ? line.index_name : nullptr;
            if (address) {
                addresses[count] = *address;
                spec.address = reinterpret_cast<const sockaddr*>(&addresses[count]);
                spec.address_length = sizeof(sockaddr_in);
            }
            if (mask) {
                masks[count] = *mask;
                spec.mask = reinterpret_cast<const sockaddr*>(&masks[count]);
                spec.mask_length = sizeof(sockaddr_in);
            }
            count++;
        };
        for (int h = 0; h < line.host_count; h++) {
            const sockaddr_in host = address_of(line.hosts[h]);
            add(&host, nullptr);
        }
        if (line.has_network) {
            const sockaddr_in network = address_of(line.network), mask = address_of(line.mask);
            add(&network, &mask);
        }
        if (line.host_count == 0 && !line.has_network)
            add(nullptr, nullptr);
    }
    if (!path)
        return;
    nfssvc_exportlist list{path, count, specs};
    if (nfssvc(NFSSVC_REPLACEEXPORTSLIST, &list) != 0)
        warn(path);
}

static void clear_kernel_exports(const char* path)
{
    nfssvc_exportlist list{path, 0, nullptr};
    (void)nfssvc(NFSSVC_REPLACEEXPORTSLIST, &list);
}

static void load_exports()
{
    // What was exported before is taken back first.
    for (int i = 0; i < export_count; i++)
        clear_kernel_exports(exports[i].path);
    export_count = 0;
    const int fd = open(export_file, O_RDONLY);
    if (fd < 0) {
        warn(export_file);
        return;
    }
    line_reader lines(fd);
    size_t length;
    for (int number = 1; const char* text = lines.next(&length); number++) {
        // A line too long is refused whole: cut short, it could lose an option such as -ro.
        char copy[EXPORT_PATH_MAX + 512] = "";
        const bool whole = length < sizeof copy;
        if (whole) {
            memcpy(copy, text, length);
            copy[length] = '\0';
        }
        if (export_count >= MAX_EXPORTS)
            break;
        char* first = copy;
        while (*first == ' ' || *first == '\t')
            first++;
        if (whole && (!*first || *first == '#'))
            continue;
        if (whole && parse_line(copy, &exports[export_count]))
            export_count++;
        else
            dprintf(STDERR, "mountd: %s: bad line %d\n", export_file, number);
    }
    close(fd);
    for (int i = 0; i < export_count; i++) {
        bool done = false;
        for (int j = 0; j < i; j++)
            done |= memcmp(&exports[j].fsid, &exports[i].fsid, sizeof exports[i].fsid) == 0;
        if (!done)
            set_kernel_exports(exports[i].fsid);
    }
}

static bool line_admits(const export_line& line, in_addr client)
{
    if (line.host_count == 0 && !line.has_network)
        return true;
    for (int h = 0; h < line.host_count; h++)
        if (line.hosts[h].s_addr == client.s_addr)
            return true;
    return line.has_network && (client.s_addr & line.mask.s_addr) == line.network.s_addr;
}

// The directory `path` names, opened; for anything else, the directory its name lies in. Nothing else is
// opened: a device might wait or act on it.
static int open_directory_of(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0 || errno != ENOTDIR)
        return fd;
    char directory[EXPORT_PATH_MAX + 1];
    strlcpy(directory, path, sizeof directory);
    char* slash = strrchr(directory, '/');
    if (!slash)
        return -1;
    if (slash == directory)
        slash++; // the root's
    *slash = '\0';
    return open(directory, O_RDONLY | O_DIRECTORY);
}

// Whether what `path` leads to is the directory `top` or lies below it. Its names count by where they lead,
// ".." and symbolic links included, not by how they are spelled.
static bool lies_within(const char* path, const struct stat& top)
{
    static constexpr int DEEPEST = 256; // a damaged tree whose ".." goes round is not walked for ever
    int fd = open_directory_of(path);
    for (int depth = 0; fd >= 0 && depth < DEEPEST; depth++) {
        struct stat here, up;
        if (fstat(fd, &here) != 0)
            break;
        if (here.st_dev == top.st_dev && here.st_ino == top.st_ino) {
            close(fd);
            return true;
        }
        const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY, 0);
        close(fd);
        fd = parent;
        if (fd >= 0 && (fstat(fd, &up) != 0 || (up.st_dev == here.st_dev && up.st_ino == here.st_ino)))
            break; // the root, which is its own parent
    }
    if (fd >= 0)
        close(fd);
    return false;
}

// The line that exports `path` (the directory itself or one below it on the same file system) to `client`.
static const export_line* find_export(const char* path, in_addr client, bool* known)
{
    *known = false;
    struct statvfs sv;
    if (path[0] != '/' || statvfs1(path, &sv, ST_WAIT) != 0)
        return nullptr;
    for (int i = 0; i < export_count; i++) {
        const export_line& line = exports[i];
        struct stat top;
        if (memcmp(&sv.f_fsidx, &line.fsid, sizeof sv.f_fsidx) != 0 || stat(line.path, &top) != 0 ||
            !lies_within(path, top))
            continue;
        *known = true;
        if (line_admits(line, client))
            return &line;
    }
    return nullptr;
}

static rpc_verdict mount_path(const rpc_request& call, xdr_buffer* results)
{
    xdr_buffer in = call.arguments;
    size_t length;
    const uint8_t* text = in.get_opaque(RPCMNT_PATHLEN, &length);
    if (!text)
        return rpc_verdict::garbage;
    char path[EXPORT_PATH_MAX + 1];
    memcpy(path, text, length);
    path[length] = '\0';
    if (strlen(path) != length) {
        results->put32(MNT3ERR_INVAL);
        return rpc_verdict::success;
    }
    bool known;
    const export_line* line = find_export(path, call.from.sin_addr, &known);
    if (!line) {
        results->put32(known ? MNT3ERR_ACCES : MNT3ERR_NOENT);
        return rpc_verdict::success;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        results->put32(MNT3ERR_NOENT);
        return rpc_verdict::success;
    }
    if (!S_ISDIR(st.st_mode)) {
        results->put32(MNT3ERR_NOTDIR);
        return rpc_verdict::success;
    }
    uint8_t handle[NFSX_V3FHMAX] = {};
    size_t size = sizeof handle;
    if (getfh(path, handle, &size) != 0) {
        results->put32(MNT3ERR_SERVERFAULT);
        return rpc_verdict::success;
    }
    if (call.version != RPCMNT_VER3) {
        // Versions 1 and 2 answer alike, with handles of 32 bytes: shorter ones are padded, longer ones
        // cannot be given.
        if (size > size_t(NFSX_V2FH)) {
            results->put32(MNT3ERR_NAMETOOLONG);
            return rpc_verdict::success;
        }
        results->put32(MNT3_OK);
        for (int at = 0; at < NFSX_V2FH; at += 4)
            results->put32(load<be32>(handle + at));
    } else {
        results->put32(MNT3_OK);
        results->put_opaque(handle, size);
        results->put32(1);
        results->put32(RPCAUTH_UNIX);
    }
    // A client that mounts a path again (after a reboot, say, without unmounting) keeps its one record.
    bool recorded = false;
    for (int i = 0; i < mount_count && !recorded; i++)
        recorded = mounts[i].host.s_addr == call.from.sin_addr.s_addr && strcmp(mounts[i].path, path) == 0;
    if (!recorded && mount_count < MAX_MOUNTS) {
        mounts[mount_count].host = call.from.sin_addr;
        strlcpy(mounts[mount_count].path, path, sizeof mounts[mount_count].path);
        mount_count++;
    }
    return rpc_verdict::success;
}

static rpc_verdict handle(const rpc_request& call, xdr_buffer* results)
{
    switch (call.procedure) {
    case 0:
        return rpc_verdict::success;
    case RPCMNT_MOUNT:
        return mount_path(call, results);
    case RPCMNT_DUMP:
        for (int i = 0; i < mount_count; i++) {
            results->put32(1);
            const char* host = inet_text(mounts[i].host);
            results->put_opaque(host, strlen(host));
            results->put_opaque(mounts[i].path, strlen(mounts[i].path));
        }
        results->put32(0);
        return rpc_verdict::success;
    case RPCMNT_UMOUNT: {
        xdr_buffer in = call.arguments;
        size_t length;
        const uint8_t* text = in.get_opaque(RPCMNT_PATHLEN, &length);
        if (!text)
            return rpc_verdict::garbage;
        for (int i = 0; i < mount_count;) {
            if (mounts[i].host.s_addr == call.from.sin_addr.s_addr && strlen(mounts[i].path) == length &&
                memcmp(mounts[i].path, text, length) == 0)
                mounts[i] = mounts[--mount_count];
            else
                i++;
        }
        return rpc_verdict::success;
    }
    case RPCMNT_UMNTALL:
        for (int i = 0; i < mount_count;) {
            if (mounts[i].host.s_addr == call.from.sin_addr.s_addr)
                mounts[i] = mounts[--mount_count];
            else
                i++;
        }
        return rpc_verdict::success;
    case RPCMNT_EXPORT:
        for (int i = 0; i < export_count; i++) {
            const export_line& line = exports[i];
            results->put32(1);
            results->put_opaque(line.path, strlen(line.path));
            for (int h = 0; h < line.host_count; h++) {
                results->put32(1);
                const char* host = inet_text(line.hosts[h]);
                results->put_opaque(host, strlen(host));
            }
            if (line.has_network) {
                char text[NETWORK_TEXT_MAX];
                snprintf(text, sizeof text, "%s/%s", inet_text(line.network, 0), inet_text(line.mask, 1));
                results->put32(1);
                results->put_opaque(text, strlen(text));
            }
            results->put32(0);
        }
        results->put32(0);
        return rpc_verdict::success;
    default:
        return rpc_verdict::proc_unavail;
    }
}

static void reload_request(int) { reload_wanted = 1; }

static void reload_if_asked()
{
    if (reload_wanted) {
        reload_wanted = 0;
        load_exports();
    }
}

int main(int argc, char** argv)
{
    bool foreground = false;
    uint32_t high_version = RPCMNT_VER3;
    int option;
    while ((option = getopt(argc, argv, "1d")) != -1) {
        if (option == '1')
            high_version = RPCMNT_VER1;
        else if (option == 'd')
            foreground = true;
        else
            usage("[-1] [-d] [exports]");
    }
    if (optind < argc)
        export_file = argv[optind];
    load_exports();
    const int udp = rpc_bind(SOCK_DGRAM, 0, true);
    const int tcp = rpc_bind(SOCK_STREAM, 0, true);
    if (udp < 0 || tcp < 0)
        die("bind");
    for (uint32_t version : {RPCMNT_VER1, RPCMNT_VER3}) {
        (void)rpc_register(RPCPROG_MNT, version, false, 0, false);
        if (version > high_version)
            continue;
        if (!rpc_register(RPCPROG_MNT, version, false, rpc_local_port(udp), true) ||
            !rpc_register(RPCPROG_MNT, version, true, rpc_local_port(tcp), true))
            warn("portmap");
    }
    signal(SIGHUP, reload_request);
    if (!foreground && fork() != 0)
        return 0;
    rpc_serve(udp, tcp,
              {RPCPROG_MNT, RPCMNT_VER1, high_version, handle, reload_if_asked,
               max(max(DUMP_MAX, EXPORT_MAX), MOUNT_MAX)});
}
