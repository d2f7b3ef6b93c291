// cleaner MOUNT RAW-DEVICE COMMAND...: a small cleaner of a mounted log-structured volume, and probes of the
// calls it uses.
//   clean N      reads every segment from the raw device, asks where each block it lists lies now, and for
//                up to N of the emptiest segments with live blocks rewrites those blocks and declares the
//                segment clean; prints "cleaned K"
//   run SECONDS  waits for the volume to ask for cleaning, and cleans one segment each time, until the time
//                is up; prints "cleaned K"
//   move N       rewrites the live blocks of every segment N times over, however full each is, until the log
//                has no room for them; prints "moved K, refused E" (E the errno of the refusal, or 0)
//   errors       the errno of each misuse of the calls, one per line
//   wait S       the errno of a wait of S seconds, and the seconds it took
//   oldwait S    the same through the call of the earlier release
//   control      what the file-control commands answer, one per line
//   nonroot      the errno of each call and command made by an ordinary user
//   userfill F   appends to file F as an ordinary user until a write fails, and prints its errno
//   stale        the errno of each call about what the volume holds no longer or cannot take back: a wait
//                that a signal ends, the cleaning of a segment in use or already clean, the rewrite of a
//                block that moved, and answers to a read-only page
//   resize N     the errno of resizing the volume to N segments
//   invalidate S the errno of marking segment S invalid
//   rewind S     the errno of moving the log to the lowest clean segment, if it lies below S
//   shrink       marks invalid the segments above the last live one and shrinks the volume to the rest;
//                prints the errno of the resize and the segments kept
//   wrap         holds the log at its wrap while a child writes and removes files, and says at each step what
//                the writer and a second stopper do, one line each
//   forced       unmounts the volume by force while one process holds the wrap stop and another waits for
//                it; prints what the unmount, the holder and the waiter each end with ("waits" for one that
//                is still waiting after 10 seconds)
//   forced-at-wrap  the same with a holder that waits for the log to reach its wrap, and no other stopper
//   rewind-read-only S  stops the wrap, so that a rewind below S waits there, makes the volume read-only
//                meanwhile, rewinds again once the change has begun, and lets the wrap go; prints what each
//                step ends with
#include "abi/compat_time.h"
#include "abi/lfs.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "abi/statvfs.h"
#include "check.h"

namespace {

struct volume {
    fsid_t fsid;
    int fd;
    bool is64, v1;
    uint32_t fsize, bsize, sumsize, ibsize, inopb, fsbpseg, nseg, ident, dinode, sepb, cleansz;
    int64_t s0addr, sboffs[2];
};

volume vol;
bool trace;      // says what becomes of each segment
int refused = 0; // the errno of a rewrite that the log had no room for

uint64_t get(const uint8_t* at, unsigned width)
{
    uint64_t value = 0;
    memcpy(&value, at, width);
    return value;
}

int64_t get_signed(const uint8_t* at, unsigned width)
{
    if (width == 8)
        return int64_t(get(at, 8));
    return int32_t(get(at, 4));
}

uint32_t checksum(const uint8_t* bytes, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum ^= uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8;
    return sum;
}

uint64_t frags(uint64_t bytes) { return (bytes + vol.fsize - 1) / vol.fsize; }

void open_volume(const char* mount_point, const char* device)
{
    struct statvfs status;
    CHECK_OK(statvfs1(mount_point, &status, ST_WAIT));
    vol.fsid = status.f_fsidx;
    vol.fd = CHECK_OK(open(device, O_RDONLY));
    uint8_t copy[512];
    CHECK_EQ(pread(vol.fd, copy, sizeof copy, LFS_LABELPAD), ssize_t(sizeof copy));
    uint32_t magic;
    memcpy(&magic, copy, sizeof magic);
    vol.is64 = magic == LFS64_MAGIC;
    CHECK(vol.is64 || magic == LFS_MAGIC);
    auto fill = [](const auto& sb) {
        vol.v1 = sb.dlfs_version < 2;
        vol.fsize = sb.dlfs_fsize;
        vol.bsize = sb.dlfs_bsize;
        vol.sumsize = vol.v1 ? LFS_V1_SUMMARY_SIZE : sb.dlfs_sumsize;
        vol.ibsize = vol.v1 ? sb.dlfs_bsize : sb.dlfs_ibsize;
        vol.inopb = sb.dlfs_inopb;
        vol.fsbpseg = sb.dlfs_fsbpseg;
        vol.nseg = sb.dlfs_nseg;
        vol.sepb = sb.dlfs_sepb;
        vol.cleansz = sb.dlfs_cleansz;
        vol.ident = sb.dlfs_ident;
        vol.s0addr = vol.v1 ? sb.dlfs_sboffs[0] : sb.dlfs_s0addr;
        vol.sboffs[0] = sb.dlfs_sboffs[0];
        vol.sboffs[1] = sb.dlfs_sboffs[1];
    };
    if (vol.is64) {
        dlfs64 sb;
        memcpy(&sb, copy, sizeof sb);
        fill(sb);
    } else {
        dlfs sb;
        memcpy(&sb, copy, sizeof sb);
        fill(sb);
    }
    vol.dinode = vol.is64 ? sizeof(lfs64_dinode) : sizeof(lfs32_dinode);
    if (vol.v1) { // its superblock addresses count sectors
        vol.sboffs[0] = vol.sboffs[0] * 512 / vol.fsize;
        vol.sboffs[1] = vol.sboffs[1] * 512 / vol.fsize;
    }
}

// What one segment's summaries list, with the contents read from the disk.
struct segment_scan {
    uint8_t* bytes = nullptr; // the whole segment
    blkinfo_sc* records = nullptr;
    int count = 0, room = 0;
    int64_t start = 0;
    uint64_t live = 0;

    void add(uint32_t ino, int64_t lbn, int64_t daddr, uint8_t* data)
    {
        if (count == room) {
            room = room ? room * 2 : 64;
            records = static_cast<blkinfo_sc*>(realloc(records, room * sizeof *records));
        }
        blkinfo_sc& r = records[count++];
        memset(&r, 0, sizeof r);
        r.bk_ino = ino;
        r.bk_lbn = int32_t(lbn);
        r.bk_daddr = int32_t(daddr);
        r.bk_data = data;
    }
    void clear()
    {
        free(bytes);
        free(records);
        *this = {};
    }
};

int64_t segment_start(uint32_t segment) { return vol.s0addr + int64_t(segment) * vol.fsbpseg; }

// The address past one partial segment, or -1 where the segment's summaries end.
int64_t walk_partial(segment_scan& scan, int64_t address)
{
    const int64_t end = scan.start + vol.fsbpseg;
    if (address + int64_t(frags(vol.sumsize)) > end)
        return -1;
    uint8_t* sum = scan.bytes + (address - scan.start) * vol.fsize;
    const unsigned header = vol.v1 ? sizeof(psum_v1) : vol.is64 ? sizeof(psum64) : sizeof(psum32);
    if (get(sum + offsetof(psum32, ps_magic), 4) != PSUM_MAGIC)
        return -1;
    if (!vol.v1 &&
        get(sum + (vol.is64 ? offsetof(psum64, ps_ident) : offsetof(psum32, ps_ident)), 4) != vol.ident)
        return -1;
    if (checksum(sum + 4, vol.sumsize - 4) != get(sum, 4))
        return -1;
    const unsigned width = vol.is64 ? 8 : 4;
    const unsigned nfilerecs =
        unsigned(get(sum + (vol.is64 ? offsetof(psum64, ps_nfilerecs) : offsetof(psum32, ps_nfilerecs)), 2));
    const unsigned ninodes =
        unsigned(get(sum + (vol.is64 ? offsetof(psum64, ps_ninodes) : offsetof(psum32, ps_ninodes)), 2));
    const unsigned ninoblocks = (ninodes + vol.inopb - 1) / vol.inopb;
    int64_t inode_blocks[64];
    if (ninoblocks >= 64 || header + ninoblocks * width > vol.sumsize)
        return -1;
    for (unsigned j = 0; j < ninoblocks; j++)
        inode_blocks[j] = get_signed(sum + vol.sumsize - width * (j + 1), width);
    unsigned next_inode_block = 0;
    int64_t at = address + int64_t(frags(vol.sumsize));
    auto place_inode_blocks = [&] {
        while (next_inode_block < ninoblocks && inode_blocks[next_inode_block] == at) {
            uint8_t* block = scan.bytes + (at - scan.start) * vol.fsize;
            for (unsigned slot = 0; slot < vol.ibsize / vol.dinode; slot++) {
                uint8_t* dinode = block + slot * vol.dinode;
                const uint64_t ino = vol.is64 ? get(dinode + offsetof(lfs64_dinode, di_inumber), 8)
                                              : get(dinode + offsetof(lfs32_dinode, di_inumber), 4);
                if (ino != 0)
                    scan.add(uint32_t(ino), -1, at, dinode);
            }
            at += int64_t(frags(vol.ibsize));
            next_inode_block++;
        }
    };
    const unsigned record = vol.is64 ? sizeof(filerec64) : sizeof(filerec32);
    unsigned offset = header;
    for (unsigned r = 0; r < nfilerecs; r++) {
        if (offset + record > vol.sumsize)
            return -1;
        const unsigned count = unsigned(get(sum + offset, 4));
        const uint64_t ino = get(sum + offset + 8, vol.is64 ? 8 : 4);
        const uint32_t lastlen = uint32_t(get(sum + offset + (vol.is64 ? 16 : 12), 4));
        offset += record;
        for (unsigned i = 0; i < count; i++, offset += width) {
            place_inode_blocks();
            if (offset + width > vol.sumsize)
                return -1;
            const int64_t lbn = get_signed(sum + offset, width);
            const uint32_t length = i + 1 == count ? lastlen : vol.bsize;
            if (length == 0 || at + int64_t(frags(length)) > end)
                return -1;
            scan.add(uint32_t(ino), lbn, at, scan.bytes + (at - scan.start) * vol.fsize);
            at += int64_t(frags(length));
        }
    }
    place_inode_blocks();
    return at <= end ? at : -1;
}

void scan_segment(uint32_t segment, segment_scan& scan)
{
    scan.clear();
    scan.start = segment_start(segment);
    const size_t length = size_t(vol.fsbpseg) * vol.fsize;
    scan.bytes = static_cast<uint8_t*>(malloc(length));
    CHECK_EQ(pread(vol.fd, scan.bytes, length, off_t(scan.start) * vol.fsize), ssize_t(length));
    int64_t address = scan.start;
    if (address == vol.sboffs[0] || address == vol.sboffs[1])
        address += int64_t(frags(LFS_SBPAD));
    while (address >= 0)
        address = walk_partial(scan, address);
    if (scan.count == 0)
        return;
    // What is still where the summaries put it is live.
    blkinfo_sc* now = static_cast<blkinfo_sc*>(malloc(scan.count * sizeof *now));
    memcpy(now, scan.records, scan.count * sizeof *now);
    CHECK_OK(lfs_bmapv(&vol.fsid, now, scan.count));
    // The query answers 0 in the first record of a free inode, and leaves the others of its run alone.
    int kept = 0;
    bool freed = false;
    for (int i = 0; i < scan.count; i++) {
        if (i == 0 || now[i].bk_ino != now[i - 1].bk_ino)
            freed = now[i].bk_daddr == 0;
        if (freed || now[i].bk_daddr != scan.records[i].bk_daddr)
            continue;
        scan.records[kept] = now[i];
        scan.records[kept].bk_data = scan.records[i].bk_data;
        scan.live += now[i].bk_lbn == -1 ? vol.dinode : uint32_t(now[i].bk_size);
        kept++;
    }
    scan.count = kept;
    free(now);
}

// Rewrites the live blocks of a segment and declares it clean: whether it became clean.
bool clean_segment(uint32_t segment)
{
    segment_scan scan;
    for (int attempt = 0; attempt < 4; attempt++) {
        scan_segment(segment, scan);
        if (scan.count == 0)
            break;
        if (lfs_markv(&vol.fsid, scan.records, scan.count) == 0)
            break;
        if (errno == ENOSPC) {
            refused = errno;
            break;
        }
        CHECK(errno == EAGAIN || errno == ENOENT); // moved or freed meanwhile: look again
    }
    scan.clear();
    // The checkpoint of the rewrite may have given the emptied segment back already.
    const bool done = lfs_segclean(&vol.fsid, segment) == 0 || errno == EALREADY;
    if (trace)
        printf("segment %u: %s\n", segment, done ? "clean" : strerror(errno));
    return done;
}

// The emptiest segments that hold anything live, up to `limit` of them; false when none would gain room.
int clean(int limit)
{
    struct candidate {
        uint32_t segment;
        uint64_t live;
    };
    candidate* candidates = static_cast<candidate*>(calloc(vol.nseg, sizeof *candidates));
    int found = 0;
    segment_scan scan;
    const uint64_t full = uint64_t(vol.fsbpseg) * vol.fsize;
    for (uint32_t s = 0; s < vol.nseg; s++) {
        scan_segment(s, scan);
        if (trace && scan.count)
            printf("segment %u: %d live records, %llu bytes\n", s, scan.count, (unsigned long long)scan.live);
        if (scan.count > 0 && scan.live < full * 3 / 4)
            candidates[found++] = {s, scan.live};
    }
    scan.clear();
    // Emptiest first.
    for (int i = 1; i < found; i++)
        for (int j = i; j > 0 && candidates[j].live < candidates[j - 1].live; j--) {
            const candidate swap = candidates[j];
            candidates[j] = candidates[j - 1];
            candidates[j - 1] = swap;
        }
    int cleaned = 0;
    for (int i = 0; i < found && cleaned < limit; i++)
        cleaned += clean_segment(candidates[i].segment);
    free(candidates);
    return cleaned;
}

// Rewrites the live blocks of every segment that holds any, however full, `passes` times over or until the
// log has no room for them: the segments made clean.
int move(int passes)
{
    int moved = 0;
    for (int pass = 0; pass < passes && !refused; pass++)
        for (uint32_t s = 0; s < vol.nseg && !refused; s++) {
            segment_scan scan;
            scan_segment(s, scan);
            const bool live = scan.count > 0;
            scan.clear();
            if (live)
                moved += clean_segment(s);
        }
    return moved;
}

int errno_of(int result) { return result == 0 ? 0 : errno; }

void print_errors()
{
    blkinfo_sc record{};
    record.bk_lbn = -1;
    printf("markv-ino0 %d\n", errno_of(lfs_markv(&vol.fsid, &record, 1)));
    printf("bmapv-count %d\n", errno_of(lfs_bmapv(&vol.fsid, &record, LFS_MARKV_MAXBLKCNT + 1)));
    printf("markv-count %d\n", errno_of(lfs_markv(&vol.fsid, &record, LFS_BMAPV_MAXBLKCNT)));
    printf("segclean-nseg %d\n", errno_of(lfs_segclean(&vol.fsid, vol.nseg)));
    fsid_t nowhere = {};
    printf("bmapv-nowhere %d\n", errno_of(lfs_bmapv(&nowhere, &record, 1)));
    printf("bmapv-fault %d\n", errno_of(lfs_bmapv(&vol.fsid, reinterpret_cast<blkinfo_sc*>(4), 1)));

    // A number beyond the inode map, after a file's record, names no live block.
    constexpr int32_t SOMEWHERE = 1234;
    blkinfo_sc pair[2] = {};
    pair[0].bk_ino = LFS_ROOT_INUM;
    pair[1] = {.bk_ino = 0x7fffffff, .bk_lbn = 0, .bk_daddr = SOMEWHERE};
    CHECK_OK(lfs_bmapv(&vol.fsid, pair, 2));
    printf("bmapv-beyond %d\n", int(pair[1].bk_daddr));

    // Negative numbers above the first indirect block's name no block: none is found, and the size the
    // cleaner gave stays.
    constexpr int32_t GIVEN_SIZE = 7;
    blkinfo_sc nonblocks[LFS_NDADDR - 2];
    for (int32_t i = 0; i < int32_t(LFS_NDADDR - 2); i++)
        nonblocks[i] = {
            .bk_ino = LFS_ROOT_INUM, .bk_lbn = -2 - i, .bk_daddr = SOMEWHERE, .bk_size = GIVEN_SIZE};
    CHECK_OK(lfs_bmapv(&vol.fsid, nonblocks, int(LFS_NDADDR - 2)));
    int found = 0;
    for (const blkinfo_sc& record : nonblocks)
        found += record.bk_daddr != 0 || record.bk_size != GIVEN_SIZE;
    printf("bmapv-nonblocks-found %d\n", found);
}

void print_control(const char* mount_point)
{
    const int fd = CHECK_OK(open(mount_point, O_RDONLY));
    auto command = [fd](unsigned word, void* parameter) {
        return errno_of(fcntl(fd, int(word), intptr_t(parameter)));
    };
    int state = -1, zero = 0;
    printf("wrapstate %d", command(LFCNWRAPSTATE, &state));
    printf(" %d\n", state);
    printf("pass-unstopped %d\n", command(LFCNPASS, &zero));
    printf("stop %d\n", command(LFCNSTOPWRAP, &zero));
    printf("stop-again %d\n", command(LFCNSTOPWRAP, &zero));
    printf("wrapstate-stopped %d", command(LFCNWRAPSTATE, &state));
    printf(" %d\n", state);
    printf("go %d\n", command(LFCNGOWRAP, &zero));
    printf("go-again %d\n", command(LFCNGOWRAP, &zero));

    // A stopper that exits gives its stop back, though a child of it still holds the descriptor it went
    // through: the next stopper gets the stop at once.
    int gate[2], closed[2];
    CHECK_OK(pipe(gate));
    CHECK_OK(pipe(closed));
    const pid_t holder = spawn([mount_point, gate, closed] {
        const int own = CHECK_OK(open(mount_point, O_RDONLY));
        int none = 0;
        CHECK_OK(fcntl(own, int(LFCNSTOPWRAP), intptr_t(&none)));
        spawn([gate, closed, own] {
            close(gate[1]);
            char byte;
            (void)read(gate[0], &byte, 1);
            close(own);
            (void)write(closed[1], "x", 1);
        });
    });
    CHECK_CHILD(holder);
    const pid_t next = spawn([fd, gate] {
        close(gate[1]);
        int none = 0;
        const int stopped = errno_of(fcntl(fd, int(LFCNSTOPWRAP), intptr_t(&none)));
        if (stopped == 0)
            CHECK_OK(fcntl(fd, int(LFCNGOWRAP), intptr_t(&none)));
        exit(stopped);
    });
    int status = 0;
    bool waits = true;
    for (int tries = 0; tries < 100 && (waits = waitpid(next, &status, WNOHANG) == 0); tries++)
        sleep_ms(100);
    if (waits)
        printf("stop-after-holder waits\n");
    else
        printf("stop-after-holder %d\n", WEXITSTATUS(status));
    // The child lets its descriptor go, so that the volume can be unmounted.
    close(gate[1]);
    char byte;
    CHECK_EQ(read(closed[0], &byte, 1), 1);
    close(gate[0]);
    close(closed[0]);
    close(closed[1]);

    // The query agrees with the system call's.
    blkinfo record{};
    record.bk_ino = LFS_ROOT_INUM;
    blkinfo_sc call{};
    call.bk_ino = LFS_ROOT_INUM;
    lfs_markv_args args = {&record, 1};
    const int bmap = command(LFCNBMAP, &args);
    CHECK_OK(lfs_bmapv(&vol.fsid, &call, 1));
    printf("bmap %d %s\n", bmap,
           record.bk_daddr == call.bk_daddr && record.bk_size == call.bk_size ? "same" : "differs");
    args.blkcnt = LFS_MARKV_MAXBLKCNT + 1;
    printf("bmap-count %d\n", command(LFCNBMAP, &args));

    char handle[32] = {};
    printf("ifilehandle %d\n", command(LFCNIFILEHANDLE, handle));
    const int ifile = fhopen(handle, FHANDLE_SIZE_MIN, O_RDONLY);
    CHECK(ifile >= 0);
    static char contents[64 * 1024];
    printf("ifile-read %lld\n", (long long)read(ifile, contents, sizeof contents));
    close(ifile);
    timeval second = {1, 0};
    printf("wait %d\n", command(LFCNWAIT, &second));
    printf("reclaim %d\n", errno_of(fcntl(fd, int(LFCNRECLAIMSEGS), 0)));
    close(fd);
}

void print_user_fill(const char* path)
{
    CHECK_OK(setuid(1000));
    const int fd = CHECK_OK(open(path, O_CREAT | O_APPEND | O_WRONLY, 0644));
    static char bytes[8192];
    memset(bytes, 'u', sizeof bytes);
    while (write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes))
        ;
    printf("%d\n", errno);
    close(fd);
}

void print_nonroot(const char* mount_point)
{
    const int fd = CHECK_OK(open(mount_point, O_RDONLY));
    CHECK_OK(setuid(1000));
    blkinfo_sc record{};
    record.bk_ino = LFS_ROOT_INUM;
    timeval second = {1, 0};
    int state;
    printf("bmapv %d\n", errno_of(lfs_bmapv(&vol.fsid, &record, 1)));
    printf("markv %d\n", errno_of(lfs_markv(&vol.fsid, &record, 1)));
    printf("segclean %d\n", errno_of(lfs_segclean(&vol.fsid, 1)));
    printf("segwait %d\n", errno_of(__lfs_segwait50(&vol.fsid, &second)));
    printf("wrapstate %d\n", errno_of(fcntl(fd, int(LFCNWRAPSTATE), intptr_t(&state))));
    close(fd);
}

int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The usage table as the index file holds it now: each segment's live bytes and flags.
struct segment_use {
    uint32_t livebytes, flags;
};

segment_use* read_usage(int fd)
{
    char handle[32] = {};
    CHECK_OK(fcntl(fd, int(LFCNIFILEHANDLE), intptr_t(handle)));
    const int ifile = CHECK_OK(fhopen(handle, FHANDLE_SIZE_MIN, O_RDONLY));
    const size_t length = size_t(vol.nseg + vol.sepb) / vol.sepb * vol.bsize;
    uint8_t* table = static_cast<uint8_t*>(malloc(length));
    CHECK_EQ(pread(ifile, table, length, off_t(vol.cleansz) * vol.bsize), ssize_t(length));
    close(ifile);
    segment_use* entries = static_cast<segment_use*>(calloc(vol.nseg, sizeof *entries));
    const uint32_t size = vol.bsize / vol.sepb;
    for (uint32_t s = 0; s < vol.nseg; s++) {
        const uint8_t* entry = table + size_t(s / vol.sepb) * vol.bsize + size_t(s % vol.sepb) * size;
        entries[s] = {uint32_t(get(entry + offsetof(seguse_v1, seg_livebytes), 4)),
                      uint32_t(get(entry + offsetof(seguse_v1, seg_flags), 4))};
    }
    free(table);
    return entries;
}

// The first segment whose flags, masked, are `flags`, and that is (or is not) live.
int64_t find_segment(const segment_use* entries, uint32_t mask, uint32_t flags, bool live)
{
    for (uint32_t s = 0; s < vol.nseg; s++)
        if ((entries[s].flags & mask) == flags && (entries[s].livebytes != 0) == live)
            return s;
    return -1;
}

// Marks invalid every segment above the last one that holds live bytes, and shrinks the volume to the
// segments below them.
void print_shrink(const char* mount_point)
{
    const int fd = CHECK_OK(open(mount_point, O_RDONLY));
    segment_use* entries = read_usage(fd);
    uint32_t keep = vol.nseg;
    while (keep > 1 && entries[keep - 1].livebytes == 0)
        keep--;
    free(entries);
    for (int segment = int(keep); segment < int(vol.nseg); segment++)
        CHECK_OK(fcntl(fd, int(LFCNINVALSEG), intptr_t(&segment)));
    int value = int(keep);
    printf("%d %u\n", errno_of(fcntl(fd, int(LFCNRESIZEFS), intptr_t(&value))), keep);
    close(fd);
}

void interrupted(int) {}

void print_stale(const char* mount_point)
{
    // A wait of two seconds that SIGINT ends half-way.
    CHECK_OK(signal(SIGINT, interrupted));
    const pid_t parent = getpid();
    const pid_t signaller = spawn([=] {
        sleep_ms(500);
        CHECK_OK(kill(parent, SIGINT));
    });
    timeval two = {2, 0};
    const int64_t start = now_ms();
    const int waited = errno_of(__lfs_segwait50(&vol.fsid, &two));
    printf("segwait-signal %d %s\n", waited, now_ms() - start < 1500 ? "early" : "late");
    CHECK_CHILD(signaller);

    // A file of two segments' worth fills at least one segment that the log has left.
    char path[MAXPATHLEN];
    snprintf(path, sizeof path, "%s/live", mount_point);
    static char bytes[64 * 1024];
    memset(bytes, 'l', sizeof bytes);
    int fd = CHECK_OK(open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644));
    for (uint64_t done = 0; done < 2 * uint64_t(vol.fsbpseg) * vol.fsize; done += sizeof bytes)
        CHECK_EQ(write(fd, bytes, sizeof bytes), ssize_t(sizeof bytes));
    CHECK_OK(fsync(fd));
    close(fd);
    sync();
    const int control = CHECK_OK(open(mount_point, O_RDONLY));
    segment_use* entries = read_usage(control);
    const int64_t current = find_segment(entries, SEG_ACTIVE, SEG_ACTIVE, true);
    const int64_t live = find_segment(entries, SEG_ACTIVE | SEG_DIRTY, SEG_DIRTY, true);
    const int64_t clean = find_segment(entries, SEG_ACTIVE | SEG_DIRTY | SEG_INVAL, 0, false);
    free(entries);
    CHECK(current >= 0 && live >= 0 && clean >= 0);
    printf("segclean-current %d\n", errno_of(lfs_segclean(&vol.fsid, uint32_t(current))));
    printf("segclean-live %d\n", errno_of(lfs_segclean(&vol.fsid, uint32_t(live))));
    printf("segclean-clean %d\n", errno_of(lfs_segclean(&vol.fsid, uint32_t(clean))));

    // A block's address, then the block rewritten elsewhere and a checkpoint made.
    snprintf(path, sizeof path, "%s/moved", mount_point);
    fd = CHECK_OK(open(path, O_CREAT | O_TRUNC | O_RDWR, 0644));
    CHECK_EQ(pwrite(fd, bytes, vol.bsize, 0), ssize_t(vol.bsize));
    CHECK_OK(fsync(fd));
    sync();
    struct stat status;
    CHECK_OK(fstat(fd, &status));
    blkinfo_sc record{};
    record.bk_ino = uint32_t(status.st_ino);
    record.bk_lbn = 0;
    CHECK_OK(lfs_bmapv(&vol.fsid, &record, 1));
    CHECK(record.bk_daddr > 0 && record.bk_size == int32_t(vol.bsize));
    uint8_t* old = static_cast<uint8_t*>(malloc(vol.bsize));
    CHECK_EQ(pread(vol.fd, old, vol.bsize, off_t(record.bk_daddr) * vol.fsize), ssize_t(vol.bsize));
    record.bk_data = old;
    memset(bytes, 'm', vol.bsize);
    CHECK_EQ(pwrite(fd, bytes, vol.bsize, 0), ssize_t(vol.bsize));
    CHECK_OK(fsync(fd));
    close(fd);
    sync();
    blkinfo_sc now = record;
    CHECK_OK(lfs_bmapv(&vol.fsid, &now, 1));
    CHECK(now.bk_daddr != record.bk_daddr);
    printf("markv-moved %d\n", errno_of(lfs_markv(&vol.fsid, &record, 1)));
    free(old);

    // A device node keeps no blocks, though its block map answers every number with itself: a record that
    // repeats what the query said of it, near or past the direct blocks, moves nothing.
    struct stat console;
    CHECK_OK(stat("/dev/console", &console));
    snprintf(path, sizeof path, "%s/device", mount_point);
    CHECK_OK(mknod(path, S_IFCHR | 0600, console.st_rdev));
    CHECK_OK(stat(path, &status));
    for (const int32_t lbn : {4, int32_t(LFS_NDADDR) + 2}) {
        blkinfo_sc device{};
        device.bk_ino = uint32_t(status.st_ino);
        device.bk_lbn = lbn;
        CHECK_OK(lfs_bmapv(&vol.fsid, &device, 1));
        device.bk_data = bytes;
        printf("markv-device-%s %d\n", lbn < int32_t(LFS_NDADDR) ? "near" : "far",
               errno_of(lfs_markv(&vol.fsid, &device, 1)));
    }
    CHECK_OK(unlink(path));

    // The answers of a query go back into a page the caller may only read.
    const size_t page = 4096;
    void* map = CHECK_OK(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
    auto* query = static_cast<blkinfo_sc*>(map);
    query->bk_ino = LFS_ROOT_INUM;
    query->bk_lbn = -1;
    CHECK_OK(mprotect(map, page, PROT_READ));
    printf("bmapv-readonly %d\n", errno_of(lfs_bmapv(&vol.fsid, query, 1)));
    lfs_markv_args args = {nullptr, 1};
    blkinfo* wide = static_cast<blkinfo*>(map);
    CHECK_OK(mprotect(map, page, PROT_READ | PROT_WRITE));
    memset(map, 0, sizeof *wide);
    wide->bk_ino = LFS_ROOT_INUM;
    wide->bk_lbn = -1;
    CHECK_OK(mprotect(map, page, PROT_READ));
    args.blkiov = wide;
    printf("bmap-readonly %d\n", errno_of(fcntl(control, int(LFCNBMAP), intptr_t(&args))));
    munmap(map, page);
    close(control);
}

// Writes and removes files until the log has wrapped twice, or the time is up.
void churn_log(const char* mount_point)
{
    char path[MAXPATHLEN];
    snprintf(path, sizeof path, "%s/churn", mount_point);
    static char bytes[128 * 1024];
    const uint64_t rounds = 4 * uint64_t(vol.nseg) * vol.fsbpseg * vol.fsize / sizeof bytes;
    for (uint64_t round = 0; round < rounds; round++) {
        const int fd = CHECK_OK(open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644));
        CHECK(write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes));
        CHECK_OK(fsync(fd));
        close(fd);
        CHECK_OK(unlink(path));
        sync();
    }
}

int wrap_state(int fd)
{
    int state = -1;
    CHECK_OK(fcntl(fd, int(LFCNWRAPSTATE), intptr_t(&state)));
    return state;
}

bool waits_at_wrap(int fd, int64_t seconds)
{
    for (const int64_t until = now_ms() + seconds * 1000; now_ms() < until; sleep_ms(100))
        if (wrap_state(fd) == 1)
            return true;
    return false;
}

struct second_stopper {
    const char* mount_point;
    int stopped = -1; // the errno of its stop once it returned
};

void stop_from_another_lwp(void* argument)
{
    auto* other = static_cast<second_stopper*>(argument);
    const int fd = CHECK_OK(open(other->mount_point, O_RDONLY));
    int zero = 0;
    other->stopped = errno_of(fcntl(fd, int(LFCNSTOPWRAP), intptr_t(&zero)));
    sleep_ms(200);
    close(fd); // gives the stop back
}

void print_wrap(const char* mount_point)
{
    const int fd = CHECK_OK(open(mount_point, O_RDONLY));
    int zero = 0;
    printf("stop %d\n", errno_of(fcntl(fd, int(LFCNSTOPWRAP), intptr_t(&zero))));
    printf("state-before %d\n", wrap_state(fd));
    const pid_t writer = spawn([=] { churn_log(mount_point); });
    printf("held %d\n", int(waits_at_wrap(fd, 600)));
    sleep_ms(1000);
    printf("writer-waits %d\n", int(waitpid(writer, nullptr, WNOHANG) == 0));
    printf("pass %d\n", errno_of(fcntl(fd, int(LFCNPASS), intptr_t(&zero))));
    printf("held-again %d\n", int(waits_at_wrap(fd, 600)));

    second_stopper other = {mount_point};
    const lwpid_t thread = start_thread(stop_from_another_lwp, &other);
    sleep_ms(1000);
    printf("second-stop-waits %d\n", int(other.stopped == -1));
    printf("go %d\n", errno_of(fcntl(fd, int(LFCNGOWRAP), intptr_t(&zero))));
    join_thread(thread);
    printf("second-stop %d\n", other.stopped);
    CHECK_CHILD(writer);
    printf("writer-done 1\n");
    printf("state-after %d\n", wrap_state(fd));
    close(fd);
}

// The exit status of a child, or "waits" when it has not ended within the time.
const char* outcome(pid_t child, int seconds)
{
    static char text[16];
    int status = 0;
    for (int tries = 0; tries < seconds * 10; tries++) {
        if (CHECK_OK(waitpid(child, &status, WNOHANG)) == child) {
            snprintf(text, sizeof text, "%d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return text;
        }
        sleep_ms(100);
    }
    return "waits";
}

void print_forced_unmount(const char* mount_point, bool at_wrap)
{
    int gate[2];
    CHECK_OK(pipe(gate));
    const pid_t holder = spawn([=] {
        const int fd = CHECK_OK(open(mount_point, O_RDONLY));
        int wait = at_wrap;
        const int stopped = errno_of(fcntl(fd, int(LFCNSTOPWRAP), intptr_t(&wait)));
        if (at_wrap)
            exit(stopped);
        char byte;
        (void)read(gate[0], &byte, 1);
        exit(errno_of(fcntl(fd, int(LFCNGOWRAP), intptr_t(&wait))));
    });
    sleep_ms(500);
    const pid_t waiter = at_wrap ? 0 : spawn([=] {
        const int fd = CHECK_OK(open(mount_point, O_RDONLY));
        int zero = 0;
        exit(errno_of(fcntl(fd, int(LFCNSTOPWRAP), intptr_t(&zero))));
    });
    sleep_ms(500);
    const pid_t unmounter = spawn([=] { exit(errno_of(unmount(mount_point, MNT_FORCE))); });
    const char* unmounted = outcome(unmounter, 10);
    printf("unmount %s\n", unmounted);
    CHECK_EQ(write(gate[1], "x", 1), 1);
    printf("holder %s\n", outcome(holder, 10));
    if (waiter)
        printf("waiter %s\n", outcome(waiter, 10));
    if (strcmp(unmounted, "waits") == 0)
        printf("unmount-later %s\n", outcome(unmounter, 10));
}

void print_rewind_read_only(const char* mount_point, int segment)
{
    const int fd = CHECK_OK(open(mount_point, O_RDONLY));
    int zero = 0;
    CHECK_OK(fcntl(fd, int(LFCNSTOPWRAP), intptr_t(&zero)));
    // On the descriptor already open: an open would wait for the change to read-only on its own.
    const auto rewind = [=] {
        int value = segment;
        exit(errno_of(fcntl(fd, int(LFCNREWINDLOG), intptr_t(&value))));
    };
    const pid_t first = spawn(rewind);
    printf("first-waits %d\n", int(waits_at_wrap(fd, 60)));
    const pid_t update = spawn([=] {
        lfs_args arguments = {};
        exit(errno_of(mount(MOUNT_LFS, mount_point, MNT_UPDATE | MNT_RDONLY, &arguments, sizeof arguments)));
    });
    sleep_ms(500);
    const pid_t second = spawn(rewind);
    sleep_ms(500);
    printf("go %d\n", errno_of(fcntl(fd, int(LFCNGOWRAP), intptr_t(&zero))));
    printf("first %s\n", outcome(first, 10));
    printf("update %s\n", outcome(update, 10));
    printf("second %s\n", outcome(second, 10));
    close(fd);
}

constexpr const char* USAGE =
    "mount-point raw-device clean N | run SECONDS | move N | errors | wait S | oldwait S | "
    "control | nonroot | resize N | invalidate S | rewind S | shrink | wrap | forced | forced-at-wrap | "
    "userfill F | stale | rewind-read-only S";

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        usage(USAGE);
    open_volume(argv[1], argv[2]);
    const char* command = argv[3];
    if (strcmp(command, "clean") == 0 && (argc == 5 || (argc == 6 && strcmp(argv[5], "trace") == 0))) {
        trace = argc == 6;
        printf("cleaned %d\n", clean(number_argument(argv[4])));
    } else if (strcmp(command, "run") == 0 && argc == 5) {
        const int64_t until = now_ms() + number_argument(argv[4]) * 1000;
        int cleaned = 0;
        while (now_ms() < until) {
            timeval second = {1, 0};
            if (__lfs_segwait50(&vol.fsid, &second) != 0)
                break;
            cleaned += clean(1);
        }
        printf("cleaned %d\n", cleaned);
    } else if (strcmp(command, "move") == 0 && argc == 5) {
        printf("moved %d, refused %d\n", move(int(number_argument(argv[4]))), refused);
    } else if (strcmp(command, "errors") == 0) {
        print_errors();
    } else if ((strcmp(command, "wait") == 0 || strcmp(command, "oldwait") == 0) && argc == 5) {
        const int64_t start = now_ms();
        int result;
        if (strcmp(command, "wait") == 0) {
            timeval timeout = {number_argument(argv[4]), 0};
            result = __lfs_segwait50(&vol.fsid, &timeout);
        } else {
            timeval50 timeout = {int32_t(number_argument(argv[4])), 0};
            result = compat_50_lfs_segwait(&vol.fsid, &timeout);
        }
        printf("%d %lld\n", errno_of(result), (long long)((now_ms() - start + 500) / 1000));
    } else if (strcmp(command, "control") == 0) {
        print_control(argv[1]);
    } else if ((strcmp(command, "resize") == 0 || strcmp(command, "invalidate") == 0 ||
                strcmp(command, "rewind") == 0) &&
               argc == 5) {
        const int fd = CHECK_OK(open(argv[1], O_RDONLY));
        int value = int(number_argument(argv[4]));
        const unsigned word = strcmp(command, "resize") == 0       ? LFCNRESIZEFS
                              : strcmp(command, "invalidate") == 0 ? LFCNINVALSEG
                                                                   : LFCNREWINDLOG;
        printf("%d\n", errno_of(fcntl(fd, int(word), intptr_t(&value))));
        close(fd);
    } else if (strcmp(command, "shrink") == 0) {
        print_shrink(argv[1]);
    } else if (strcmp(command, "nonroot") == 0) {
        print_nonroot(argv[1]);
    } else if (strcmp(command, "userfill") == 0 && argc == 5) {
        print_user_fill(argv[4]);
    } else if (strcmp(command, "stale") == 0) {
        print_stale(argv[1]);
    } else if (strcmp(command, "wrap") == 0) {
        print_wrap(argv[1]);
    } else if (strcmp(command, "forced") == 0) {
        print_forced_unmount(argv[1], false);
    } else if (strcmp(command, "forced-at-wrap") == 0) {
        print_forced_unmount(argv[1], true);
    } else if (strcmp(command, "rewind-read-only") == 0 && argc == 5) {
        print_rewind_read_only(argv[1], int(number_argument(argv[4])));
    } else {
        usage(USAGE);
    }
    close(vol.fd);
    return 0;
}
