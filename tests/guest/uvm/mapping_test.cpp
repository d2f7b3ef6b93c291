/*
 * Drives the mapping calls from user space and judges them by what a process can observe: bytes,
 * error codes, fatal signals and the kernel's counters. A store that should be fatal is made in a
 * spawned child, so that the signal ends the child and the test goes on. Tests of counters take a
 * baseline first and compare against it, which makes them depend on nothing else changing those
 * counters meanwhile. Tests that need known file contents write a seeded pattern and later look
 * for that seed, or for another one that a store has put in its place.
 */
#include "abi/mount.h"
#include "abi/resource.h"
#include "abi/sysctl.h"
#include "abi/tmpfs.h"
#include "memory.h"

static bool all_zero(const char* bytes, size_t size)
{
    // If the first byte is zero and each byte equals the next, all are zero. The size must be at
    // least 1: with 0 the first byte would still be read and size - 1 would wrap around.
    return bytes[0] == 0 && memcmp(bytes, bytes + 1, size - 1) == 0;
}

static pid_t spawn_store(char* at)
{
    // Volatile keeps the compiler from dropping a store whose result nobody reads.
    return spawn([=] { *static_cast<volatile char*>(at) = 1; });
}

// Leaves the pattern in "file" in the working directory and returns a descriptor open for reading
// and writing, which the caller owns.
static int patterned_file(size_t size, uint32_t seed)
{
    void* bytes = malloc(size);
    fill_pattern(bytes, size, seed);
    write_file("file", bytes, size);
    free(bytes);
    return CHECK_OK(open("file", O_RDWR));
}

TEST(fork_follows_inheritance)
{
    // 'p' is the parent's store before the fork, 'c' the child's after it, and 0 a fresh page. The
    // inheritance decides, not the flags: private memory with MAP_INHERIT_SHARE shows the parent
    // 'c', shared memory with MAP_INHERIT_COPY keeps 'p'.
    constexpr struct {
        int flags, inheritance;
        char child_sees, parent_sees;
    } rows[] = {
        {MAP_PRIVATE, MAP_INHERIT_COPY, 'p', 'p'},  {MAP_SHARED, MAP_INHERIT_SHARE, 'p', 'c'},
        {MAP_PRIVATE, MAP_INHERIT_SHARE, 'p', 'c'}, {MAP_SHARED, MAP_INHERIT_COPY, 'p', 'p'},
        {MAP_PRIVATE, MAP_INHERIT_ZERO, 0, 'p'},    {MAP_SHARED, MAP_INHERIT_ZERO, 0, 'p'},
    };
    for (const auto& row : rows) {
        check_context("flags %d, inheritance %d", row.flags, row.inheritance);
        char* memory = map_memory(PAGE, row.flags);
        *memory = 'p';
        CHECK_OK(minherit(memory, PAGE, row.inheritance));
        CHECK_CHILD(spawn([&] {
            CHECK_EQ(*memory, row.child_sees);
            *memory = 'c';
        }));
        CHECK_EQ(*memory, row.parent_sees);

        // With MAP_INHERIT_NONE the child has nothing at this address, so its store is a
        // segmentation fault.
        CHECK_OK(minherit(memory, PAGE, MAP_INHERIT_NONE));
        CHECK_KILLED(spawn_store(memory), SIGSEGV);
    }
}

TEST(new_mappings_hold_zeros)
{
    char* memory = map_memory(8 * PAGE);
    // Ones everywhere first, so that an old page turning up in a new mapping would show.
    memset(memory, 1, 8 * PAGE);
    CHECK_OK(munmap(memory + 5 * PAGE, 3 * PAGE));
    map_memory(3 * PAGE, MAP_PRIVATE | MAP_FIXED, memory + 5 * PAGE);
    CHECK(all_zero(memory + 5 * PAGE, 3 * PAGE));

    // From a hole, across the start of a mapping.
    CHECK_OK(munmap(memory, 2 * PAGE));
    // Page 1 fills the hole, while pages 2 and 3 replace pages still mapped. Page 4 lies just
    // behind and must keep its ones.
    map_memory(3 * PAGE, MAP_PRIVATE | MAP_FIXED, memory + PAGE);
    CHECK(all_zero(memory + PAGE, 3 * PAGE));
    CHECK_EQ(memory[4 * PAGE], 1);
}

// Each page holds one number. Every so often the child takes over, while its parent checks its own copy.
TEST(random_changes_match_a_model)
{
    constexpr unsigned PAGES = 96, GENERATIONS = 5, STEPS = 150;
    struct {
        bool mapped, writable;
        uint32_t value;
    } model[PAGES] = {};
    // Mapping and unmapping the whole range finds free addresses, inside which the MAP_FIXED calls
    // below can work without hitting anything else.
    char* const base = map_memory(PAGES * PAGE);
    CHECK_OK(munmap(base, PAGES * PAGE));
    const auto word = [=](unsigned page) { return reinterpret_cast<uint32_t*>(base + page * PAGE); };
    const int sink = CHECK_OK(open("sink", O_CREAT | O_RDWR, 0600));
    const auto verify = [&] {
        for (unsigned page = 0; page < PAGES; page++) {
            if (model[page].mapped)
                CHECK_EQ(*word(page), model[page].value);
            // The kernel does the access, so a bad address makes the call fail instead of killing
            // the process. pwrite reads the page and succeeds if it is mapped; pread stores into
            // it and succeeds only if it is writable. The number read back is the one just written
            // from the same page, so the check changes nothing.
            CHECK_EQ(pwrite(sink, word(page), sizeof(uint32_t), 0) > 0, model[page].mapped);
            CHECK_EQ(pread(sink, word(page), sizeof(uint32_t), 0) > 0, model[page].writable);
        }
    };

    // A constant seed makes each run take the same steps.
    test_random random(1);
    for (unsigned step = 1; step <= GENERATIONS * STEPS; step++) {
        check_context("step %u", step);
        // The run of 1 to 12 pages stays inside the range: from page 90 it has at most 6.
        const unsigned first = random.below(PAGES), count = 1 + random.below(min(PAGES - first, 12u));
        // 0 and 1 map, 2 unmaps, 3 changes the protection and 4 only stores, so mapping comes up
        // twice as often as unmapping.
        const unsigned action = random.below(5);
        if (action <= 1)
            map_memory(count * PAGE, MAP_PRIVATE | MAP_FIXED, word(first));
        else if (action == 2)
            CHECK_OK(munmap(word(first), count * PAGE));
        for (unsigned page = first; page < first + count; page++) {
            auto& expected = model[page];
            if (action <= 2) {
                // A new mapping replaces whatever was there, so its number starts at zero again.
                expected = {action != 2, action != 2, 0};
            } else if (action == 3 && expected.mapped) {
                // Odd steps allow writing, even ones take it away. This goes page by page, because
                // the run may contain holes.
                expected.writable = step % 2;
                CHECK_OK(mprotect(word(page), PAGE, expected.writable ? READ_WRITE : PROT_READ));
            }
            if (expected.writable && random.below(2))
                *word(page) = expected.value = random.next();
        }
        // The child carries on with its copies of the memory, the model and the random state. The
        // parent waits for it and only then verifies, when all later generations have made their
        // stores: none of them may show here. With 5 generations of 150 steps the last fork is at
        // step 750, and its child leaves the loop to verify below.
        if (step % STEPS == 0) {
            if (const pid_t child = CHECK_OK(fork())) {
                CHECK_CHILD(child);
                return verify();
            }
        }
    }
    verify();
}

TEST(only_shared_stores_reach_the_file)
{
    // The file ends 100 bytes into its sixth page. The shared mapping is longer and covers eight
    // pages, the last two wholly past the end.
    constexpr size_t SIZE = 5 * PAGE + 100;
    const int fd = patterned_file(SIZE, 1);
    char* shared = map_file(fd, SIZE + 2 * PAGE, MAP_SHARED);
    char* copy = map_file(fd, SIZE, MAP_PRIVATE);
    CHECK(has_pattern(copy, SIZE, 1));
    // The remaining 3996 bytes of the last page belong to no file data and must read as zeros.
    CHECK(all_zero(shared + SIZE, PAGE - 100));

    // This gives the private mapping its own copy of every page, which is why the shared stores
    // below must not show in it.
    fill_pattern(copy, SIZE, 2);
    CHECK(has_pattern(read_file("file"), SIZE, 1));
    fill_pattern(shared, SIZE, 3);
    CHECK(has_pattern(read_file("file"), SIZE, 3));
    // Invalidating may drop the cached pages, but not the stores made through them.
    CHECK_OK(msync(shared, SIZE, MS_SYNC | MS_INVALIDATE));
    CHECK(has_pattern(shared, SIZE, 3));
    CHECK(has_pattern(copy, SIZE, 2));
    // Page 6 is mapped but has no file behind it, hence SIGBUS and not SIGSEGV.
    CHECK_KILLED(spawn_store(shared + 6 * PAGE), SIGBUS);
}

// A store through a shared mapping into its last page, past the end of the file, never reaches the file: the
// file grows with zeros there, whether the page is still in memory or was written out and dropped. On the
// disk and in a memory file system.
TEST(stores_past_the_end_stay_out_of_the_file)
{
    tmpfs_args memory{};
    memory.ta_version = TMPFS_ARGS_VERSION;
    memory.ta_root_mode = 0777;
    CHECK_OK(mkdir("memory", 0755));
    CHECK_OK(mount(MOUNT_TMPFS, "memory", 0, &memory, sizeof memory));

    // Offsets 4106 and 4116, both in the second page: the store lands ten bytes past the end,
    // where the mapping still accepts it.
    constexpr off_t END = PAGE + 10, STORED = PAGE + 20;
    enum growth { TRUNCATE, WRITE_IN_PAGE, WRITE_BEYOND };
    constexpr struct {
        growth grown_by;
        bool evicted;
    } rows[] = {{TRUNCATE, false},     {TRUNCATE, true},      {WRITE_IN_PAGE, false},
                {WRITE_IN_PAGE, true}, {WRITE_BEYOND, false}, {WRITE_BEYOND, true}};
    for (const char* path : {"file", "memory/file"})
        for (const auto& row : rows) {
            check_context("%s grown by %d, page evicted %d", path, row.grown_by, row.evicted);
            const int fd = CHECK_OK(open(path, O_CREAT | O_TRUNC | O_RDWR, 0644));
            CHECK_OK(ftruncate(fd, END));
            char* shared = map_file(fd, 2 * PAGE, MAP_SHARED);
            shared[STORED] = 'x';
            if (row.evicted) {
                // Writes the page out and drops it, so that the read below has to fetch it from
                // the file system again.
                CHECK_OK(msync(shared, 2 * PAGE, MS_SYNC | MS_INVALIDATE));
                CHECK_OK(munmap(shared, 2 * PAGE));
            }
            // Each way moves the end past STORED without writing that byte: to 12288, by a byte at
            // 4126 in the same page, or by one at 8197 in the next.
            if (row.grown_by == TRUNCATE)
                CHECK_OK(ftruncate(fd, 3 * PAGE));
            else
                CHECK_EQ(pwrite(fd, "w", 1, row.grown_by == WRITE_IN_PAGE ? STORED + 10 : 2 * PAGE + 5), 1);
            // Not zero beforehand, so that a read which stored nothing would be noticed.
            char byte = 1;
            CHECK_EQ(pread(fd, &byte, 1, STORED), 1);
            CHECK_EQ(byte, 0);
            if (!row.evicted) {
                // The mapping that made the store must agree with what pread sees.
                CHECK_EQ(shared[STORED], 0);
                CHECK_OK(munmap(shared, 2 * PAGE));
            }
            CHECK_OK(close(fd));
        }
    CHECK_OK(unmount("memory", 0));
}

TEST(mremap_keeps_contents)
{
    for (const int flags : (int[]){MAP_PRIVATE, MAP_SHARED}) {
        char* memory = map_memory(4 * PAGE, flags);
        fill_pattern(memory, 4 * PAGE, 1);
        // Moves three of the four pages and grows them to forty; the fourth stays where it was,
        // with its part of the pattern.
        char* moved = static_cast<char*>(CHECK_OK(mremap(memory, 3 * PAGE, nullptr, 40 * PAGE, 0)));
        CHECK(has_pattern(moved, 3 * PAGE, 1));
        CHECK(all_zero(moved + 3 * PAGE, 37 * PAGE));
        CHECK(has_pattern(memory + 3 * PAGE, PAGE, 1, 3 * PAGE));
        CHECK_KILLED(spawn_store(memory), SIGSEGV);

        // MAP_REMAPDUP leaves the old range mapped and adds a second view of the same page, even
        // for private memory, so a store through one shows in the other.
        char* twin = static_cast<char*>(CHECK_OK(mremap(moved, PAGE, nullptr, PAGE, MAP_REMAPDUP)));
        *twin = 'x';
        CHECK_EQ(*moved, 'x');
        // Shrinking happens in place: the address stays and the 39 pages behind the first are
        // gone.
        CHECK_EQ(mremap(moved, 40 * PAGE, nullptr, PAGE, 0), moved);
        CHECK_KILLED(spawn_store(moved + PAGE), SIGSEGV);
    }
}

TEST(advice_and_residency)
{
    char* memory = map_memory(3 * PAGE);
    // One decimal digit for each page: 101 means that the first and third are in memory and the
    // untouched second is not.
    const auto resident = [=] {
        char vector[3];
        CHECK_OK(mincore(memory, 3 * PAGE, vector));
        return vector[0] * 100 + vector[1] * 10 + vector[2];
    };
    memory[0] = memory[2 * PAGE] = 1;
    CHECK_EQ(resident(), 101);
    // MADV_DONTNEED must not lose the contents. After MADV_FREE the old contents may go, so only a
    // store made afterwards is checked.
    CHECK_OK(madvise(memory, PAGE, MADV_DONTNEED));
    CHECK_EQ(memory[0], 1);
    CHECK_OK(madvise(memory, 3 * PAGE, MADV_FREE));
    memory[0] = 2;
    CHECK_EQ(memory[0], 2);
    CHECK_ERROR(madvise(memory, PAGE, 99), EINVAL);
}

TEST(locked_pages_are_counted_and_limited)
{
    constexpr size_t PAGES = 50, SIZE = PAGES * PAGE;
    char* memory = map_memory(SIZE);
    // The counter covers the whole machine, so only the difference from here counts.
    const int before = vm_statistics().wired;
    const auto wired = [=] { return vm_statistics().wired - before; };

    // Locking brings in all 50 pages, though none has been touched yet.
    CHECK_OK(mlock(memory, SIZE));
    CHECK_EQ(wired(), PAGES);
    // The child's stores must go to copies and leave the locked pages of the parent as they were.
    CHECK_CHILD(spawn([=] { memset(memory, 1, SIZE); }));
    CHECK(all_zero(memory, SIZE));
    CHECK_OK(munlock(memory, 10 * PAGE));
    CHECK_EQ(wired(), PAGES - 10);
    CHECK_OK(munmap(memory, SIZE));
    CHECK_EQ(wired(), 0);

    CHECK_CHILD(spawn([&] {
        CHECK_OK(mlockall(MCL_CURRENT | MCL_FUTURE));
        // What the child already had is wired by now, so the new mapping must add exactly 50
        // pages, again without a touch.
        const int locked = wired();
        map_memory(SIZE);
        CHECK_EQ(wired(), locked + PAGES);
    }));
    CHECK_EQ(wired(), 0);

    // Room for 25 pages, half of what is asked for below. The children forked later inherit the
    // limit.
    const rlimit limit = {SIZE / 2, SIZE / 2};
    CHECK_OK(setrlimit(RLIMIT_MEMLOCK, &limit));
    CHECK_ERROR(mlock(map_memory(SIZE), SIZE), EAGAIN);

    // Refused for what is mapped now, the request leaves later mappings alone too.
    CHECK_CHILD(spawn([&] {
        CHECK_ERROR(mlockall(MCL_CURRENT | MCL_FUTURE), ENOMEM);
        map_memory(PAGE);
        // Had MCL_FUTURE stayed in force after the refusal, the new page would be counted here.
        CHECK_EQ(wired(), 0);
    }));
}

// Taking all access away from a locked range takes its translations, and a page is wired once for each wired
// translation: unlocking or unmapping the range, or touching it again first, must leave no page wired, or
// pages would stay wired outside the lock limit, a file's beyond the process.
TEST(locked_pages_made_inaccessible_are_given_back)
{
    constexpr size_t PAGES = 4, SIZE = PAGES * PAGE;
    const int fd = patterned_file(SIZE, 1);
    const int before = vm_statistics().wired;
    const auto wired = [=] { return vm_statistics().wired - before; };
    enum { UNLOCKED, UNMAPPED, READ_AGAIN };
    for (const bool file : {false, true}) {
        for (const int next : {UNLOCKED, UNMAPPED, READ_AGAIN}) {
            check_context("%s, %s", file ? "a file" : "anonymous",
                          (const char*[]){"unlocked", "unmapped", "read again"}[next]);
            char* memory = file ? map_file(fd, SIZE, MAP_SHARED) : map_memory(SIZE);
            const auto readable = [=] {
                return file ? has_pattern(memory, SIZE, 1) : all_zero(memory, SIZE);
            };
            CHECK_OK(mlock(memory, SIZE));
            CHECK_EQ(wired(), PAGES);
            // No count is checked at this point; the steps that follow have to bring it right.
            // UNMAPPED has no branch of its own and goes straight to munmap, still locked and
            // inaccessible.
            CHECK_OK(mprotect(memory, SIZE, PROT_NONE));
            if (next == UNLOCKED) {
                CHECK_OK(munlock(memory, SIZE));
                CHECK_EQ(wired(), 0);
                CHECK_OK(mprotect(memory, SIZE, PROT_READ));
                CHECK(readable());
            } else if (next == READ_AGAIN) {
                CHECK_OK(mprotect(memory, SIZE, PROT_READ));
                CHECK(readable());
                // Reading brings the translations back, and each page must count once, not a
                // second time on top of the lock.
                CHECK_EQ(wired(), PAGES);
                CHECK_OK(munlock(memory, SIZE));
                CHECK_EQ(wired(), 0);
            }
            CHECK_OK(munmap(memory, SIZE));
            CHECK_EQ(wired(), 0);
        }
    }
}

TEST(bad_requests_are_refused)
{
    // Read-only on purpose: a writable shared mapping must be refused both when it is made and
    // when mprotect asks for it later.
    const int fd = CHECK_OK(open("file", O_CREAT | O_RDONLY, 0644));
    char* memory = map_memory(2 * PAGE);
    CHECK_OK(munmap(memory + PAGE, PAGE));
    CHECK_ERROR(mmap(nullptr, PAGE, READ_WRITE, MAP_SHARED, fd, 0), EACCES);
    CHECK_ERROR(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, 99, 0), EBADF);
    CHECK_ERROR(mmap(memory + 1, PAGE, PROT_READ, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0), EINVAL);
    CHECK_ERROR(mmap(nullptr, 0x7ff00000, PROT_READ, MAP_ANON | MAP_PRIVATE, -1, 0), ENOMEM);
    CHECK_ERROR(mprotect(CHECK_OK(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0)), PAGE, READ_WRITE),
                EACCES);
    // The argument is a power of two: 20 asks for an address that is a multiple of 1048576.
    CHECK_EQ(as_number(map_memory(PAGE, MAP_PRIVATE | MAP_ALIGNED(20))) % MEGABYTE, 0);

    // Whole pages written from memory that is not there: a new file stays empty, and a page of an old one
    // holds its data or zeros, never what the kernel's page held before.
    const int old = patterned_file(2 * PAGE, 1);
    const int fresh = CHECK_OK(open("fresh", O_CREAT | O_TRUNC | O_RDWR, 0644));
    char* gone = map_memory(2 * PAGE);
    CHECK_OK(munmap(gone, 2 * PAGE));
    CHECK_ERROR(pwrite(fresh, gone, PAGE, 0), EFAULT);
    // Had it succeeded, the file would be 5 pages long; the failure must leave its size at 0.
    CHECK_ERROR(pwrite(fresh, gone, 2 * PAGE, 3 * PAGE), EFAULT);
    CHECK_ERROR(pwrite(old, gone, PAGE, 0), EFAULT);
    size_t size;
    read_file("fresh", &size);
    CHECK_EQ(size, 0);
    const char* kept = read_file("file", &size);
    CHECK_EQ(size, 2 * PAGE);
    // The failed write was aimed at the first page alone, so the second must be intact.
    CHECK(has_pattern(kept, PAGE, 1) || all_zero(kept, PAGE));
    CHECK(has_pattern(kept + PAGE, PAGE, 1, PAGE));
}

TEST(mappings_are_listed)
{
    const int fd = patterned_file(PAGE, 1);
    const char* mapped = map_file(fd, PAGE, MAP_SHARED);
    int path[] = {CTL_VM, VM_PROC, VM_PROC_MAP, getpid(), sizeof(kinfo_vmentry)};
    size_t size;
    const auto* entries = static_cast<kinfo_vmentry*>(sysctl_fetch(path, countof(path), &size));
    CHECK(entries);
    const kinfo_vmentry* const end = entries + size / sizeof(*entries);
    while (entries < end && entries->start != uint64_t(as_number(mapped)))
        entries++;
    // The walk stops at the end if no entry starts at the address, so this has to hold before the
    // entry is read.
    CHECK(entries < end);
    CHECK_EQ(entries->type, KVME_TYPE_VNODE);
    CHECK_EQ(entries->end - entries->start, PAGE);
    CHECK_EQ(entries->protection, READ_WRITE);
    CHECK_TEXT(base_name(entries->path), "file");

    // So many one-byte elements that as many whole records would overflow 32 bits.
    path[4] = 1;
    size = 3807596;
    // The result is not checked; the kernel only has to come back from the call.
    sysctl(path, countof(path), map_memory(size), &size, nullptr, 0);
}

TEST(forks_leave_nothing_behind)
{
    const auto churn = [](int forks) {
        while (forks-- > 0)
            CHECK_CHILD(spawn([] {}));
    };
    // The first call maps the buffer it reads into, which would otherwise count as a new mapping
    // record later.
    pool_in_use("pvpl");
    // What the first forks set up and keep is thus part of the baseline, and a thousand more must
    // add nothing.
    churn(10);
    const uint64_t pmaps = pool_in_use("pmappl"), mappings = pool_in_use("pvpl");
    const int anonymous = vm_statistics().anonpages;
    churn(1000);
    CHECK_EQ(pool_in_use("pmappl"), pmaps);
    CHECK_EQ(pool_in_use("pvpl"), mappings);
    CHECK_EQ(vm_statistics().anonpages, anonymous);
}

// Pages that two processes map have a second mapping record each, which the unmapping gives back; the other
// process keeps its mappings and their contents. More pages than one hold of the page lists covers.
TEST(unmapping_pages_mapped_twice_gives_back_their_records)
{
    constexpr size_t PAGES = 80;
    // Shared, so that the child maps the same pages and not copies of them.
    char* memory = map_memory(PAGES * PAGE, MAP_SHARED);
    for (size_t page = 0; page < PAGES; page++)
        memory[page * PAGE] = char(page);
    CHECK_CHILD(spawn([=] {
        pool_in_use("pvpl"); // its buffer is mapped by then
        const uint64_t before = pool_in_use("pvpl");
        for (size_t page = 0; page < PAGES; page++)
            CHECK_EQ(static_cast<volatile char*>(memory)[page * PAGE], char(page));
        // The fork alone gives the child no records; each first read adds one, 80 in all.
        CHECK_EQ(pool_in_use("pvpl"), before + PAGES);
        CHECK_OK(munmap(memory, PAGES * PAGE));
        CHECK_EQ(pool_in_use("pvpl"), before);
    }));
    for (size_t page = 0; page < PAGES; page++)
        CHECK_EQ(memory[page * PAGE], char(page));
}

// A fault maps the resident anons around it, three pages back and four on, so that reading them afterwards
// faults no more: inside one page of the page table, and where the eight pages reach into the next one. So
// does the first touch of a page among them, whose own page is new.
TEST(a_fault_maps_its_resident_neighbours)
{
    constexpr size_t TABLE_SPAN = 4 * MEGABYTE, PAGES = 8, CENTRE = 3;
    char* reserved = map_memory(3 * TABLE_SPAN);
    // Rounds up to the next multiple of 4 MB: 0x20001000 becomes 0x20400000. An address already
    // aligned moves on a whole span, so at least two of the three spans remain behind the
    // boundary.
    char* boundary = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(reserved) | (TABLE_SPAN - 1)) + 1);
    const struct {
        char* memory;
        bool centre_resident;
    } cases[] = {
        {boundary + 16 * PAGE, true},
        {boundary + TABLE_SPAN - 5 * PAGE, true},
        {boundary + 32 * PAGE, false},
    };
    for (const auto& [memory, centre_resident] : cases) {
        check_context("at %p, its own page %s", memory, centre_resident ? "resident" : "new");
        for (size_t page = 0; page < PAGES; page++)
            if (centre_resident || page != CENTRE)
                memset(memory + page * PAGE, 1, PAGE);
        // Away with the translations; the anons stay.
        CHECK_OK(mprotect(memory, PAGES * PAGE, PROT_NONE));
        // Access is allowed again, but each translation comes back only with a fault.
        CHECK_OK(mprotect(memory, PAGES * PAGE, READ_WRITE));

        const uvm_statistics before = vm_statistics();
        // The one read that may fault; the loop after it must find all eight pages mapped.
        int sum = static_cast<volatile char*>(memory)[CENTRE * PAGE];
        for (size_t page = 0; page < PAGES; page++)
            sum += static_cast<volatile char*>(memory)[page * PAGE];
        const uvm_statistics after = vm_statistics();
        // Each resident page holds ones and the centre is read twice: 9 if it was resident, 7 if
        // it is new and reads as zero.
        CHECK_EQ(sum, int(centre_resident ? PAGES + 1 : PAGES - 1));
        CHECK_EQ(after.faults - before.faults, 1);
        CHECK_EQ(after.flt_neighbor_anon - before.flt_neighbor_anon, int64_t(PAGES - 1));
    }
}
