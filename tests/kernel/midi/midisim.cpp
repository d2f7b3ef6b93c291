// A MIDI port that keeps what it is sent and can hand it straight back as input.
#include "midisim.h"

#include "arch/mips/intr.h"
#include "dev/midi/midi_if.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"

// Attaches a pseudo MIDI device that records output bytes in one global port and, while loopback
// is set, passes them to the input callback given at open. Attach prepares the lock and hands the
// operations table to the MIDI layer; open then publishes the lock, callback and argument in the
// global, which output works from until close clears the callback.
midisim_port midisim;

namespace {

struct midisim_state {
    device* dev;
    mutex lock;
};

int sim_open(void* hdl, int, midi_input_fn input, midi_output_done_fn, void* arg)
{
    midisim.lock = &static_cast<midisim_state*>(hdl)->lock;
    midisim.input = input;
    midisim.arg = arg;
    midisim.sent_count = 0;
    return 0;
}

void sim_close(void*) { midisim.input = nullptr; }

int sim_output(void*, int byte)
{
    // A full record drops further bytes but still loops them back, and the call reports success
    // either way.
    if (midisim.sent_count < int(sizeof midisim.sent))
        midisim.sent[midisim.sent_count++] = uint8_t(byte);
    if (midisim.loopback && midisim.input)
        midisim.input(midisim.arg, byte);
    return 0;
}

void sim_getinfo(void*, midi_info* info)
{
    info->name = "loopback port";
    info->props = MIDI_INFO_CAN_INPUT;
}

void sim_get_locks(void* hdl, mutex** intr, mutex** thread)
{
    auto* sc = static_cast<midisim_state*>(hdl);
    *intr = *thread = &sc->lock;
}

constexpr midi_hw_if sim_hw_if = {
    .open = sim_open,
    .close = sim_close,
    .output = sim_output,
    .getinfo = sim_getinfo,
    .ioctl = nullptr,
    .get_locks = sim_get_locks,
};

void midisim_attach(device_t, device_t self, void*)
{
    auto* sc = device_private<midisim_state>(self);
    sc->dev = self;
    // Initialized before midi_attach_mi, since from there on sim_get_locks can hand this lock out
    // for both roles.
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    aprint_normal("\n");
    midi_attach_mi(&sim_hw_if, sc, self);
}

constinit cfattach midisim_ca = {
    .name = "midisim", .private_size = sizeof(midisim_state), .attach = midisim_attach};

} // namespace

void midisimattach(int)
{
    static constinit cfdata entry = {.name = "midisim", .attachment = "midisim", .state = CFSTATE_STAR};
    if (config_cfattach_attach("midisim", &midisim_ca) != 0 || !config_attach_pseudo(&entry))
        aprint_error("midisim: cannot attach\n");
}
