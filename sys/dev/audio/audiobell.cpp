// The bell: a tone of a given pitch, length and volume, played on an audio unit from inside the kernel. The
// unit is opened as a play file without a descriptor, its rate set to a multiple of the pitch so that one
// period is a whole number of samples, and the tone, made from a 16-point sine table, goes through the
// normal play path, mixed with whatever else plays.
#include <array>

#include "abi/device.h"
#include "dev/audio/audio_private.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"

static constexpr int32_t sinewave[] = {
    0, 4930687,  9110723,  11903733,  12884508,  11903733,  9110723,  4930687,
    0, -4930688, -9110724, -11903734, -12884509, -11903734, -9110724, -4930688,
};
static constexpr unsigned SINE_POINTS = std::size(sinewave);
static constexpr unsigned LOWEST_PITCH = 20;
static constexpr int BUFFER_BLOCKS = 3, LEAST_BUFFER = 1024, MOST_BUFFER = 4096;

[[nodiscard]] static int audiobellopen(dev_t dev, audio_file** file)
{
    device* unit = device_lookup_acquire(&audio_cd, int(minor(dev) & AUDIO_UNIT_MASK));
    if (!unit)
        return ENXIO;
    auto* sc = device_private<audio_device_state>(unit);
    int error = ENXIO;
    if (sc->hw_if && (error = audio_exlock_enter(sc)) == 0) {
        device_active(sc->dev, DEVACTIVE_HARDWARE);
        error = audio_open(dev, sc, FWRITE, curlwp, file);
        audio_exlock_exit(sc);
    }
    device_release(unit);
    return error;
}

[[nodiscard]] static int audiobellsetrate(audio_file* file, uint32_t rate)
{
    psref ref;
    audio_device_state* sc = audio_file_enter(file, &ref);
    if (!sc)
        return EIO;
    audio_settings ai;
    audio_settings_unchanged(&ai);
    ai.play.sample_rate = rate;
    int error = audio_exlock_enter(sc);
    if (!error) {
        error = audio_file_setinfo(sc, file, &ai);
        audio_exlock_exit(sc);
    }
    audio_file_exit(sc, &ref);
    return error;
}

[[nodiscard]] static int audiobellwrite(audio_file* file, uio* uio)
{
    psref ref;
    audio_device_state* sc = audio_file_enter(file, &ref);
    if (!sc)
        return EIO;
    const int error = audio_write(sc, uio, 0, file);
    audio_file_exit(sc, &ref);
    return error;
}

static void audiobellclose(audio_file* file)
{
    psref ref;
    if (audio_device_state* sc = audio_file_enter(file, &ref)) {
        (void)audio_close(sc, file);
        audio_file_exit(sc, &ref);
    }
    audio_file_free(file);
}

void audiobell(device* dev, unsigned pitch, unsigned period_ms, unsigned volume, bool poll)
{
    if (period_ms == 0 || poll)
        return;
    audio_file* file;
    if (audiobellopen(makedev(0, AUDIO_KIND_AUDIO + unsigned(device_unit(dev))), &file))
        return;
    audio_track* track = file->ptrack;
    const uint32_t r = track->mixer->track_fmt.rate;
    pitch = max(pitch, LOWEST_PITCH);
    unsigned per_period = 16, step = 1, first = 0;
    if (pitch <= r / 16) {
    } else if (pitch <= r / 8) {
        per_period = 8;
        step = 2;
    } else if (pitch <= r / 2) {
        // Up to half the mixer's rate four points still make the pitch: the track's rate converter takes
        // them down to the mixer's rate. Cutting these to r / 2 would play 2093 Hz at 4000 on 8000 Hz.
        per_period = 4;
        step = 4;
    } else {
        pitch = r / 2;
        per_period = 2;
        step = 8;
        first = 4; // the two peaks
    }
    const uint32_t rate = pitch * per_period;
    if (audiobellsetrate(file, rate) == 0) {
        const uint64_t samples =
            roundup(howmany(uint64_t(rate) * period_ms, uint64_t(1000)), uint64_t(per_period));
        // A long tone's bytes pass 32 bits: they are counted in 64.
        const uint64_t bytes = samples * sizeof(int16_t);
        const size_t period_bytes = per_period * sizeof(int16_t);
        size_t size = size_t(clamp(BUFFER_BLOCKS * track->usrbuf_blksize, LEAST_BUFFER, MOST_BUFFER));
        size = size_t(min(uint64_t(roundup(size, period_bytes)), bytes));
        auto* tone = static_cast<int16_t*>(kmem_alloc(size, KM_SLEEP));
        for (size_t i = 0, point = first; i < size / sizeof(int16_t);
             i++, point = (point + step) % SINE_POINTS)
            tone[i] = int16_t((int64_t(volume) * sinewave[point]) >> 16);

        // Held back until three blocks are queued, so that the mixer never starts a tone it would run dry of.
        track->is_pause = true;
        for (uint64_t left = bytes; left > 0;) {
            const auto count = size_t(min(uint64_t(size), left));
            single_uio transfer(UIO_WRITE, tone, count);
            if (audiobellwrite(file, &transfer))
                break;
            left -= count;
            if (track->usrbuf.used >= track->usrbuf_blksize * BUFFER_BLOCKS)
                track->is_pause = false;
        }
        track->is_pause = false;
        kmem_free(tone, size);
    }
    audiobellclose(file);
}
