// The speaker on an audio unit: its tones are synthesised and played through the unit's bell.
#include "dev/audio/audio_if.h"
#include "dev/spkr/spkr.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

namespace {

struct spkr_audio_softc {
    spkr_softc sc;
    device* audio_dev;
};

constexpr int DEFAULT_VOLUME = 80;
constexpr unsigned LARGEST_EXACT_TICKS = 0x1ffff; // ticks x 1000 still fits in 32 bits

} // namespace

static void spkr_audio_tone(device* self, unsigned frequency, unsigned ticks)
{
    if (frequency == 0 || ticks == 0)
        return;
    auto* sc = device_private<spkr_audio_softc>(self);
    // Whole seconds of a long tone can still pass 32 bits of milliseconds: such a tone plays the longest.
    const uint64_t ms =
        ticks > LARGEST_EXACT_TICKS ? uint64_t(ticks / unsigned(hz)) * 1000 : ticks * 1000 / unsigned(hz);
    audiobell(sc->audio_dev, frequency, unsigned(min(ms, uint64_t(UINT32_MAX))), unsigned(sc->sc.volume),
              false);
}

static int spkr_audio_probe(device_t parent, cfdata*, void*)
{
    return device_is_a(parent, "audio") && audio_unit_props(parent) & AUDIO_PROP_PLAYBACK;
}

static void spkr_audio_attach(device_t parent, device_t self, void*)
{
    auto* sc = device_private<spkr_audio_softc>(self);
    aprint_normal(": PC Speaker (synthesized)\n");
    sc->audio_dev = parent;
    sc->sc.volume = DEFAULT_VOLUME;
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    (void)spkr_attach(self, spkr_audio_tone);
}

static int spkr_audio_detach(device_t self, int flags)
{
    TRY(spkr_detach(self, flags));
    pmf_device_deregister(self);
    return 0;
}

static int spkr_audio_rescan(device_t self, const char* iattr, const int* locators)
{
    return spkr_rescan(self, iattr, locators);
}

static void spkr_audio_childdet(device_t self, device_t child) { spkr_childdet(self, child); }

cfattach spkr_audio_ca = {
    .name = "spkr_audio",
    .private_size = sizeof(spkr_audio_softc),
    .match = spkr_audio_probe,
    .attach = spkr_audio_attach,
    .detach = spkr_audio_detach,
    .rescan = spkr_audio_rescan,
    .child_detached = spkr_audio_childdet,
};
