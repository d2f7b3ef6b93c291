// abuse SEED ROUNDS: requests of every kind to disks, pseudo-disks and monitoring devices, with arguments
// that are partly nonsense and partly sense: numbers, pointers to memory and to paths that exist, from three
// processes at once. Every request must come back, with a result or an error; afterwards the units are taken
// apart again. sd1 is a scratch disk.
#include "abi/ccd.h"
#include "abi/disk.h"
#include "abi/drvctl.h"
#include "abi/envsys.h"
#include "abi/fss.h"
#include "abi/poll.h"
#include "abi/power.h"
#include "abi/random.h"
#include "abi/vnd.h"
#include "abi/wdog.h"
#include "check.h"

static constexpr const char* IMAGE = "/tmp/abuse.img";
static constexpr size_t IMAGE_SIZE = 256 << 10;
static constexpr size_t WORDS = 1024; // more than any request takes
static constexpr int REQUESTS = 100;  // by each of three processes in a round

static constinit test_random dice(0);

// Names that requests may reach through a pointer.
static const char* const PATHS[] = {IMAGE,       "/",   "/tmp",    "/dev/sd1c", "/dev/rsd1c", "/dev/vnd0c",
                                    "/dev/null", "sd1", "swwdog0", "thermo0",   "",           "/nonexistent"};

struct device_requests {
    const char* path;
    std::initializer_list<ioctl_word> requests;
};

// Watchdogs are only asked: arming one with a random period would end the run. The configuration editor
// of the clock and the detaching of devices are left out for the same reason.
static const device_requests DEVICES[] = {
    {"/dev/rsd1c",
     {DIOCGDINFO,      DIOCSDINFO,        DIOCWDINFO,      DIOCGPARTITION, DIOCWLABEL,     DIOCGDEFAULTLABEL,
      DIOCGCACHEFLAGS, DIOCSYNCCACHE,     DIOCKEEPLABEL,   DIOCADDWEDGE,   DIOCGWEDGEINFO, DIOCDELWEDGE,
      DIOCLISTWEDGES,  DIOCGQUEUESTRAT,   DIOCSQUEUESTRAT, DIOCGINFODICT,  DIOCTESTREADY,  DIOCGMEDIABYTES,
      DIOCGSECSIZE,    DIOCDELIDLEWEDGES, DIOCGSECTORALIGN}},
    {"/dev/rvnd0c",
     {VNDIOCCONFIG, VNDIOCUNCONFIG, VNDIOCSTATUS, VNDIOCCONFIG_50, VNDIOCUNCONFIG_50, DIOCGDINFO, DIOCSDINFO,
      DIOCWDINFO, DIOCWLABEL, DIOCGDEFAULTLABEL, DIOCKEEPLABEL, DIOCGMEDIABYTES, DIOCGSECSIZE, DIOCADDWEDGE,
      DIOCLISTWEDGES}},
    {"/dev/rccd0c",
     {CCDIOCCONFIG, CCDIOCUNCONFIG, DIOCGDINFO, DIOCSDINFO, DIOCWDINFO, DIOCWLABEL, DIOCGDEFAULTLABEL,
      DIOCGMEDIABYTES, DIOCLISTWEDGES}},
    {"/dev/rfss0",
     {FSSIOC_CREATE, FSSIOC_CREATE_50, FSSIOC_STATUS, FSSIOC_STATUS_50, FSSIOC_SETFLAGS, FSSIOC_GETFLAGS,
      FSSIOC_DELETE}},
    {"/dev/sysmon",
     {ENVSYS_GETDICTIONARY, ENVSYS_SETDICTIONARY, ENVSYS_REMOVEPROPS, ENVSYS_GTREDATA, ENVSYS_GTREINFO}},
    {"/dev/watchdog", {WDOGIOC_GMODE, WDOGIOC_WHICH, WDOGIOC_GTICKLER, WDOGIOC_GWDOGS}},
    {"/dev/power", {POWER_IOC_GET_TYPE, POWER_IOC_GET_SHORT_TYPE, POWER_EVENT_RECVDICT}},
    {"/dev/drvctl", {DRVCTL_IOC_LIST, DRVCTL_IOC_GETEVENT, DRVCTL_IOC_COMMAND}},
    {"/dev/urandom",
     {RNDIOC_GETENTCNT, RNDIOC_GETSRCNUM, RNDIOC_GETSRCNAME, RNDIOC_GETPOOLSTAT, RNDIOC_GETESTNUM,
      RNDIOC_GETESTNAME, RNDIOC_ADDDATA}},
};

alignas(8) static uint32_t argument[WORDS], pointed[WORDS];
alignas(8) static uintptr_t path_table[8];

static uint32_t some_word(bool may_point)
{
    switch (dice.below(may_point ? 8 : 5)) {
    case 0:
        return dice.next();
    case 1:
        return 0;
    case 2:
        return dice.below(17);
    case 3:
        return -dice.below(3);
    case 4:
        return 1u << dice.below(32);
    case 5:
        return reinterpret_cast<uintptr_t>(PATHS[dice.below(countof(PATHS))]);
    case 6:
        return reinterpret_cast<uintptr_t>(dice.below(2) ? pointed : path_table);
    default:
        return 0x7ffff000 + dice.below(0x2000); // the end of user space, and beyond
    }
}

static void fill()
{
    for (uint32_t& word : argument)
        word = some_word(true);
    for (uint32_t& word : pointed)
        word = some_word(false);
    for (uintptr_t& entry : path_table)
        entry = reinterpret_cast<uintptr_t>(PATHS[dice.below(countof(PATHS))]);
}

static uint32_t some_flags() { return dice.below(4) ? dice.below(16) : some_word(false); }
static const char* some_path() { return PATHS[dice.below(3) ? 0 : dice.below(countof(PATHS))]; }

// Requests that set a unit up get a record that mostly makes sense, so that some of them succeed.
static void make_sense(ioctl_word request)
{
    if (request == VNDIOCCONFIG) {
        *reinterpret_cast<vnd_config*>(argument) = {.path = some_path(),
                                                    .flags = some_flags() & ~VND_CONFIG_COMPRESSED,
                                                    .geometry = {dice.below(2) ? 512 : some_word(false),
                                                                 dice.below(64), dice.below(16),
                                                                 dice.below(64)}};
    } else if (request == CCDIOCCONFIG) {
        const bool disk_first = dice.below(2);
        path_table[0] = reinterpret_cast<uintptr_t>(disk_first ? "/dev/sd1c" : "/dev/vnd0c");
        path_table[1] = reinterpret_cast<uintptr_t>(disk_first ? "/dev/vnd0c" : "/dev/sd1c");
        *reinterpret_cast<ccd_config*>(argument) = {
            reinterpret_cast<const char* const*>(path_table), 1 + dice.below(2),
            int32_t(dice.below(3) ? dice.below(64) : some_word(false)), some_flags() & 0x6};
    } else if (request == FSSIOC_CREATE) {
        *reinterpret_cast<fss_create_request*>(argument) = {"/", dice.below(2) ? IMAGE : "/dev/rsd1c",
                                                            int32_t(dice.below(2) ? 0 : some_word(false)),
                                                            some_flags()};
    } else if (request == DIOCADDWEDGE) {
        wedge_info& wedge = *reinterpret_cast<wedge_info*>(argument);
        // Its names go to the console, where they must not look like the end of a command.
        const bool near = dice.below(4);
        wedge = {.offset = near ? dice.below(4000) : int64_t{some_word(false)} << dice.below(40),
                 .size = near ? dice.below(4000) : uint64_t{some_word(false)} << dice.below(40)};
        snprintf(wedge.name, sizeof(wedge.name), "w%u", dice.below(4));
        strlcpy(wedge.partition_type, "ffs", sizeof(wedge.partition_type));
        return;
    } else {
        return;
    }
    argument[dice.below(16)] = some_word(true); // and a little nonsense
}

static void meddle(int fd, const device_requests& device)
{
    fill();
    const ioctl_word request = device.requests.begin()[dice.below(device.requests.size())];
    if (dice.below(2) || request == DIOCADDWEDGE)
        make_sense(request);
    switch (dice.below(16)) {
    case 0:
        read(fd, pointed, dice.below(2) ? 512 : dice.below(4096));
        return;
    case 1: {
        pollfd watched = {fd, short(POLLIN | POLLOUT)};
        poll(&watched, 1, 0);
        return;
    }
    case 2:
        ioctl(fd, request, reinterpret_cast<void*>(uintptr_t{some_word(true)}));
        return;
    default:
        ioctl(fd, request, argument);
    }
}

// Puts everything back the way it was, whatever the run left configured.
static void take_apart(const int* fds)
{
    static const vnd_config vnd = {.flags = VND_CONFIG_FORCE};
    ccd_config ccd = {};
    ioctl(fds[1], VNDIOCUNCONFIG, &vnd);
    ioctl(fds[2], CCDIOCUNCONFIG, &ccd);
    ioctl(fds[3], FSSIOC_DELETE, nullptr);
    int count;
    ioctl(fds[0], DIOCDELIDLEWEDGES, &count);
    int no = 0;
    ioctl(fds[0], DIOCWLABEL, &no);
}

int main(int, char** argv)
{
    const unsigned first = number_argument(argv[1]), rounds = number_argument(argv[2]);
    static char zeros[IMAGE_SIZE];
    int fds[countof(DEVICES)];
    for (size_t i = 0; i < countof(DEVICES); i++) {
        check_context("%s", DEVICES[i].path);
        fds[i] = CHECK_OK(open(DEVICES[i].path, O_RDWR | O_NONBLOCK));
    }
    for (unsigned seed = first; seed < first + rounds; seed++) {
        check_context("seed %u", seed);
        unlink(IMAGE); // a snapshot may have taken its name away, or kept the file for itself
        write_file(IMAGE, zeros, sizeof(zeros));
        // Two children share the open devices, so that units are set up and taken apart under each other.
        const auto rampage = [&](uint32_t own_seed) {
            dice = test_random(own_seed);
            for (int i = 0; i < REQUESTS; i++) {
                const size_t device = dice.below(countof(DEVICES));
                meddle(fds[device], DEVICES[device]);
            }
        };
        const pid_t racers[] = {spawn([&] { rampage(seed * 3 + 1); }), spawn([&] { rampage(seed * 3 + 2); })};
        rampage(seed * 3);
        for (const pid_t racer : racers)
            CHECK_CHILD(racer);
        take_apart(fds);
    }
    // A concatenated disk is gone once unconfigured, and its close says so.
    for (const int fd : fds)
        close(fd);
    unlink(IMAGE);
    return 0;
}
