// The radio device over two stand-in tuners: one with every operation, one with none but the state.
#include "abi/device.h"
#include "abi/stat.h"
#include "dev/radio/radio_if.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kernel_test.h"

// Drives the radio character device through its switch entries, without a file descriptor, and
// checks what comes back from two simulated units. radiosimattach has to run first, because it
// creates the units that the test opens as minors 0 and 1. Each attachment hands over an operation
// table and a tuner, and that tuner returns as hdl in the callbacks, so a request's effect can be
// read from the static state.
extern const cdevsw radio_cdevsw;

namespace {

struct tuner {
    radio_info state;
    int searches;
};
tuner full, plain;

int get_info(void* hdl, radio_info* info)
{
    *info = static_cast<tuner*>(hdl)->state;
    return 0;
}

int set_info(void* hdl, radio_info* info)
{
    static_cast<tuner*>(hdl)->state = *info;
    return 0;
}

int search(void* hdl, int up)
{
    auto* t = static_cast<tuner*>(hdl);
    t->searches++;
    // Any nonzero up steps forward and zero steps back: 91500 becomes 91600 or 91400.
    t->state.freq += up ? 100 : -100;
    return 0;
}

constexpr radio_hw_if full_if = {
    .open = nullptr, .close = nullptr, .get_info = get_info, .set_info = set_info, .search = search};
constexpr radio_hw_if plain_if = {
    .open = nullptr, .close = nullptr, .get_info = get_info, .set_info = nullptr, .search = nullptr};

void radiosim_attach(device_t, device_t self, void*)
{
    aprint_normal("\n");
    // The unit number alone picks the pair, so the order of attachment decides which minor lacks
    // the optional operations.
    const bool first = device_unit(self) == 0;
    radio_attach_mi(first ? &full_if : &plain_if, first ? &full : &plain, self);
}

constinit cfattach radiosim_ca = {.name = "radiosim", .private_size = sizeof(int), .attach = radiosim_attach};

} // namespace

void radiosimattach(int)
{
    static constinit cfdata entry = {.name = "radiosim", .attachment = "radiosim", .state = CFSTATE_STAR};
    // The driver must be registered before an instance can attach. The starred entry takes the
    // next free unit each time, so attaching it twice gives units 0 and 1.
    if (config_cfattach_attach("radiosim", &radiosim_ca) != 0 || !config_attach_pseudo(&entry) ||
        !config_attach_pseudo(&entry))
        aprint_error("radiosim: cannot attach\n");
}

KERNEL_TEST(radio_requests_pass_through)
{
    const unsigned major_number = unsigned(cdevsw_lookup_major(&radio_cdevsw));
    const dev_t first = makedev(major_number, 0), second = makedev(major_number, 1);
    CHECK_EQ(radio_cdevsw.open(first, FREAD, S_IFCHR, curlwp), 0);
    radio_info info = {};
    info.freq = 91500;
    info.volume = 200;
    CHECK_EQ(radio_cdevsw.ioctl(first, RIOCSINFO, &info, FREAD, curlwp), 0);
    int32_t up = 1;
    CHECK_EQ(radio_cdevsw.ioctl(first, RIOCSSRCH, &up, FREAD, curlwp), 0);
    radio_info read_back = {};
    CHECK_EQ(radio_cdevsw.ioctl(first, RIOCGINFO, &read_back, FREAD, curlwp), 0);
    CHECK_EQ(read_back.freq, 91600);
    CHECK_EQ(read_back.volume, 200);
    // An exact count, so it relies on no earlier search having reached this tuner since boot.
    CHECK_EQ(full.searches, 1);
    CHECK_EQ(radio_cdevsw.ioctl(first, RIOCGINFO + 1, &read_back, FREAD, curlwp), EINVAL);
    CHECK_EQ(radio_cdevsw.close(first, FREAD, S_IFCHR, curlwp), 0);

    CHECK_EQ(radio_cdevsw.open(second, FREAD, S_IFCHR, curlwp), 0);
    // A known request whose operation is null gives EOPNOTSUPP, unlike the EINVAL for an unknown
    // request above.
    CHECK_EQ(radio_cdevsw.ioctl(second, RIOCSSRCH, &up, FREAD, curlwp), EOPNOTSUPP);
    CHECK_EQ(radio_cdevsw.ioctl(second, RIOCSINFO, &info, FREAD, curlwp), EOPNOTSUPP);
    CHECK_EQ(radio_cdevsw.ioctl(second, RIOCGINFO, &read_back, FREAD, curlwp), 0);
    CHECK_EQ(radio_cdevsw.close(second, FREAD, S_IFCHR, curlwp), 0);
    CHECK_EQ(radio_cdevsw.open(makedev(major_number, 5), FREAD, S_IFCHR, curlwp), ENXIO);
}
