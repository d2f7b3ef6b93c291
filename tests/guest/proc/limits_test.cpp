// Identities, resource limits, priorities and profiling.
#include "abi/elf.h"
#include "abi/lwp.h"
#include "abi/mman.h"
#include "abi/resource.h"
#include "abi/ucontext.h"
#include "check.h"

static int set_limit(int which, rlim_t soft, rlim_t hard)
{
    const rlimit limit = {soft, hard};
    return setrlimit(which, &limit);
}

TEST(a_user_cannot_get_privilege_back)
{
    // An id of -1 means "leave as it is", so this changes nothing and must not mark the process as
    // set-id.
    CHECK_OK(setreuid(-1, -1));
    CHECK(!issetugid());
    CHECK_OK(setreuid(1000, 1001));
    CHECK(issetugid() && getuid() == 1000 && geteuid() == 1001);
    CHECK_OK(seteuid(1000));
    CHECK_ERROR(setuid(1001), EPERM);
    // The saved id is still 1001, so seteuid() may return to it although setuid() was refused. The
    // setuid(1000) that follows replaces the saved id too, which puts 1001 out of reach for good.
    CHECK_OK(seteuid(1001));
    CHECK_OK(setuid(1000));

    for (uid_t uid : {0, 1001})
        CHECK_ERROR(seteuid(uid), EPERM);
    const gid_t group = 5;
    CHECK_ERROR(setgid(group), EPERM);
    CHECK_ERROR(setgroups(1, &group), EPERM);
    CHECK_ERROR(setlogin("root"), EPERM);
    CHECK_ERROR(kill(1, SIGTERM), EPERM);
    CHECK_OK(set_limit(RLIMIT_NOFILE, 50, 60));
    // Without privilege a hard limit can only go down: 61 is over the 60 just set, and the sysctl
    // path has to keep the same rule.
    CHECK_ERROR(set_limit(RLIMIT_NOFILE, 50, 61), EPERM);
    CHECK_ERROR(sysctl_set<rlim_t>("proc.curproc.rlimit.descriptors.hard", 61), EPERM);
}

TEST(groups_are_set_and_listed)
{
    // Out of order on purpose: the list must come back just as it was given, not sorted.
    const gid_t groups[] = {3, 1, 4};
    gid_t seen[3];
    CHECK_OK(setgroups(3, groups));
    // A count of 0 asks only how many groups there are; any other count must have room for them
    // all.
    CHECK_EQ(getgroups(0, nullptr), 3);
    CHECK_ERROR(getgroups(2, seen), EINVAL);
    CHECK_EQ(getgroups(3, seen), 3);
    CHECK(memcmp(seen, groups, sizeof(groups)) == 0);
    CHECK_ERROR(setgroups(-1, groups), EINVAL);
}

TEST(bad_limits_are_refused)
{
    rlimit limit;
    for (int which : {-1, int(RLIM_NLIMITS)}) {
        CHECK_ERROR(getrlimit(which, &limit), EINVAL);
        CHECK_ERROR(set_limit(which, 1, 1), EINVAL);
    }
    CHECK_ERROR(set_limit(RLIMIT_MEMLOCK, -1, 1), EINVAL);
    CHECK_ERROR(set_limit(RLIMIT_CORE, 2, 1), EINVAL);
    // The running stack already uses more than 0 bytes, and a limit below that use is refused.
    CHECK_ERROR(set_limit(RLIMIT_STACK, 0, RLIM_INFINITY), EINVAL);
}

TEST(a_change_is_inherited_but_not_passed_back)
{
    // curproc is whoever asks, so this reads the child's limit in the child and the parent's in
    // the parent.
    const auto soft = [] { return sysctl_get<rlim_t>("proc.curproc.rlimit.coredumpsize.soft"); };
    CHECK_OK(set_limit(RLIMIT_CORE, 100, 200));
    CHECK_CHILD(spawn([&] {
        CHECK_EQ(soft(), 100);
        CHECK_OK(sysctl_set<rlim_t>("proc.curproc.rlimit.coredumpsize.soft", 150));
        CHECK_EQ(soft(), 150);
    }));
    CHECK_EQ(soft(), 100);
}

TEST(the_stack_follows_its_limit)
{
    constexpr size_t MB = 1 << 20;
    // Touches one byte far below the frame: 1.5 MB down for a limit under 4 MB, else 12 MB. A
    // limit of 16 MB covers its 12 MB and the child exits with 0; a limit of 1 MB does not cover
    // 1.5 MB, so the child dies of SIGSEGV.
    const auto reach = [](rlim_t limit) {
        return wait_status(spawn([&] {
            // With no core to write, the status is the bare signal number, without WAIT_CORE_FLAG.
            CHECK_OK(set_limit(RLIMIT_CORE, 0, 0));
            CHECK_OK(set_limit(RLIMIT_STACK, limit, RLIM_INFINITY));
            *(static_cast<volatile char*>(__builtin_frame_address(0)) -
              (limit < 4 * MB ? 3 * MB / 2 : 12 * MB)) = 1;
        }));
    };
    CHECK_EQ(reach(16 * MB), 0);
    CHECK_EQ(reach(MB), SIGSEGV);
}

TEST(the_break_stays_above_the_data)
{
    // The text lies below the data; a child, so that a break that took it away kills only the child.
    CHECK_CHILD(spawn([] {
        const uintptr_t text = reinterpret_cast<uintptr_t>(&set_limit);
        CHECK_ERROR(syscall(SYS_obreak, text), ENOMEM);
        CHECK_ERROR(syscall(SYS_obreak, 1), ENOMEM);
        // Calling set_limit once more shows that its text is still mapped after the refused
        // breaks.
        CHECK_EQ(set_limit(RLIMIT_CORE, 0, 0), 0);
    }));
}

TEST(a_data_limit_lowered_below_the_break_lets_it_shrink)
{
    CHECK_CHILD(spawn([] {
        static char in_data[1];
        constexpr uintptr_t MB = 1 << 20, PAGE = 4096;
        // Rounded down to a page boundary: with in_data at 0x412345, the sum 0x612345 becomes
        // 0x612000.
        const uintptr_t high = (reinterpret_cast<uintptr_t>(in_data) + 2 * MB) & ~(PAGE - 1);
        CHECK_OK(syscall(SYS_obreak, high));
        static_cast<volatile char*>(reinterpret_cast<char*>(high))[-1] = 1;
        // The break now stands about 2 MB or more above the start of the data, already over this
        // limit of 1 MB. Going down by 16 pages still leaves it over the limit, and must work all
        // the same.
        CHECK_OK(set_limit(RLIMIT_DATA, MB, RLIM_INFINITY));
        // Memory given back is no growth; growing again stays held to the limit.
        CHECK_OK(syscall(SYS_obreak, high - 16 * PAGE));
        CHECK_ERROR(syscall(SYS_obreak, high), ENOMEM);
    }));
}

TEST(a_user_is_held_to_the_process_and_thread_limits)
{
    CHECK_OK(set_limit(RLIMIT_NPROC, 2, 2));
    CHECK_OK(set_limit(RLIMIT_NTHR, 1, 1));
    become_user(1234);
    const pid_t child = spawn([] { sleep_ms(50); });
    // The caller and its sleeping child make two processes, the whole limit. Once the child is
    // reaped there is room for another.
    CHECK_ERROR(fork(), EAGAIN);
    CHECK_CHILD(child);
    CHECK_CHILD(spawn([] {}));

    const lwpid_t thread = start_thread([](void*) {});
    // The process's first thread is not counted. The new one may have ended already but counts
    // until it is joined, so one more is refused.
    CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.lwpcnt"), 1);
    ucontext_t context;
    lwpid_t refused;
    CHECK_OK(getcontext(&context));
    CHECK_ERROR(_lwp_create(&context, LWP_CREATE_SUSPENDED, &refused), EAGAIN);
    join_thread(thread);
    CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.lwpcnt"), 0);
}

TEST(nice_values_are_clamped_and_only_root_lowers_them)
{
    CHECK_OK(setpriority(PRIO_PROCESS, 0, -99));
    CHECK_EQ(getpriority(PRIO_PGRP, 0), PRIO_MIN);
    become_user(1234);
    // Who 0 means the caller's own user, by now 1234. Going from the lowest value up to 5 needs no
    // privilege; going down to 4 does.
    CHECK_OK(setpriority(PRIO_USER, 0, 5));
    CHECK_EQ(getpriority(PRIO_PROCESS, getpid()), 5);
    CHECK_ERROR(setpriority(PRIO_PROCESS, 0, 4), EACCES);
    CHECK_ERROR(setpriority(PRIO_PROCESS, 1, 10), EPERM);
    CHECK_ERROR(getpriority(PRIO_USER, 4321), ESRCH);
    CHECK_ERROR(getpriority(3, 0), EINVAL);
}

TEST(core_names_must_say_core)
{
    // A name must end in "core", with nothing, a slash or a dot before it. The length passed
    // counts the terminating null.
    const auto set_name = [](const char* name) {
        return sysctlbyname("proc.curproc.corename", nullptr, nullptr, name, strlen(name) + 1);
    };
    for (const char* name : {"hardcore", "core.x", "ore"})
        CHECK_ERROR(set_name(name), EINVAL);
    for (const char* name : {"core", "/tmp/core", "%n.%x.core"})
        CHECK_OK(set_name(name));

    const auto crash = [] { return wait_status(spawn([] { kill(getpid(), SIGQUIT); })); };
    // The last name set above is in force: %n gives the program's name and %x, which stands for
    // nothing, stays as written. The file is therefore limits_test.%x.core.
    CHECK_EQ(crash(), SIGQUIT | WAIT_CORE_FLAG);
    // A link could point anywhere.
    CHECK_OK(link("limits_test.%x.core", "link"));
    // The core file now has two links, so it is not written over and the status lacks the core
    // flag.
    CHECK_EQ(crash(), SIGQUIT);
}

// Memory that is neither data nor stack counts too: the file grows no larger than the limit.
TEST(a_core_ends_at_its_limit)
{
    constexpr size_t MAPPED = 1 << 20;
    constexpr rlim_t LIMIT = 128 << 10;
    const auto crash = [](rlim_t limit) {
        return wait_status(spawn([=] {
            CHECK_OK(set_limit(RLIMIT_CORE, limit, limit));
            void* memory =
                CHECK_OK(mmap(nullptr, MAPPED, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
            memset(memory, 0x5a, MAPPED);
            kill(getpid(), SIGQUIT);
        }));
    };
    struct stat core;
    CHECK_EQ(crash(RLIM_INFINITY), SIGQUIT | WAIT_CORE_FLAG);
    CHECK_OK(stat("limits_test.core", &core));
    CHECK(core.st_size > off_t(MAPPED));

    // A core cut off at the limit is not reported as dumped, yet the file stays, with exactly 128
    // << 10 = 131072 bytes. It replaces the larger one from the first crash.
    CHECK_EQ(crash(LIMIT), SIGQUIT);
    CHECK_OK(stat("limits_test.core", &core));
    CHECK_EQ(core.st_size, off_t(LIMIT));
}

// A page of a file mapping that the file no longer reaches cannot be read, though pages on both sides can.
TEST(a_core_holds_zeros_for_what_cannot_be_read)
{
    constexpr size_t PAGE = 4096, PAGES = 3;
    constexpr char FIRST = 'f', LAST = 'l';
    const pid_t child = spawn([] {
        const int fd = CHECK_OK(open("mapped", O_CREAT | O_RDWR | O_TRUNC, 0644));
        CHECK_OK(ftruncate(fd, PAGES * PAGE));
        auto* memory = static_cast<char*>(
            CHECK_OK(mmap(nullptr, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0)));
        // Writing to a private mapping gives these two pages copies of their own, which outlast
        // the truncation. The middle page is still the file's and goes with it.
        memset(memory, FIRST, PAGE);
        memset(memory + 2 * PAGE, LAST, PAGE);
        CHECK_OK(ftruncate(fd, 0));
        kill(getpid(), SIGQUIT);
    });
    CHECK_EQ(wait_status(child), SIGQUIT | WAIT_CORE_FLAG);

    // The mapping is the one segment whose contents open with the first page's bytes.
    const int core = CHECK_OK(open("limits_test.core", O_RDONLY));
    elf32_header header;
    CHECK_EQ(pread(core, &header, sizeof(header), 0), ssize_t(sizeof(header)));
    static char contents[PAGES][PAGE];
    bool found = false;
    for (unsigned index = 0; index < header.phnum && !found; index++) {
        elf32_program_header segment;
        // With phoff 52 and entries of 32 bytes, the header at index 2 starts at 52 + 2 * 32 =
        // 116.
        const off_t at = header.phoff + index * sizeof(segment);
        CHECK_EQ(pread(core, &segment, sizeof(segment), at), ssize_t(sizeof(segment)));
        if (segment.type != PT_LOAD || segment.memsz != PAGES * PAGE || segment.filesz != PAGES * PAGE)
            continue;
        CHECK_EQ(pread(core, contents, sizeof(contents), segment.offset), ssize_t(sizeof(contents)));
        found = contents[0][0] == FIRST;
    }
    CHECK_OK(close(core));
    CHECK(found);
    const auto filled = [](const char* page, char with) {
        for (size_t at = 0; at < PAGE; at++)
            if (page[at] != with)
                return false;
        return true;
    };
    CHECK(filled(contents[0], FIRST) && filled(contents[1], 0) && filled(contents[2], LAST));
}

// Kept out of line so that it has an address of its own, at which the profiled range begins.
[[gnu::noinline]] static void burn()
{
    for (int i = 0; i < 3000000; i++)
        asm volatile("");
}

TEST(the_profile_shows_where_the_time_went)
{
    constexpr unsigned ONE_COUNTER_FOR_EACH_HALFWORD = 0x10000;
    // At two bytes of text for each counter, 32 counters cover the first 64 bytes of burn().
    static uint16_t counters[32];
    const auto total = [] {
        int sum = 0;
        for (uint16_t count : counters)
            sum += count;
        return sum;
    };
    CHECK_ERROR(profil(counters, sizeof(counters), 0, ONE_COUNTER_FOR_EACH_HALFWORD + 1), EINVAL);
    CHECK_OK(
        profil(counters, sizeof(counters), reinterpret_cast<vaddr_t>(burn), ONE_COUNTER_FOR_EACH_HALFWORD));
    burn();
    // A scale of 0 turns profiling off, so the second burn() must leave the total as it is.
    CHECK_OK(profil(nullptr, 0, 0, 0));
    const int samples = total();
    CHECK(samples > 10);
    burn();
    CHECK_EQ(total(), samples);
}
