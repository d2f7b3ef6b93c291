// The speaker: a device file that plays tones, from a small music language written to it or from tone
// requests. Whatever can sound a tone of a given frequency for a given time registers with spkr_attach().
//
// One opener at a time; the play state lasts from open to close.
#pragma once

#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"

struct device;

using spkr_tone_fn = void (*)(device* dev, unsigned frequency, unsigned ticks);

inline constexpr size_t SPKR_BUFFER = 512;

struct spkr_softc {
    device* dev;
    device* wsbell; // the console bell below it, or null
    int octave;     // 0-6
    int whole;      // clock ticks of a whole note
    int value;      // the default length: 1 whole, 2 half, 4 quarter...
    int fill;       // eighths of a note's time that sound
    bool octtrack;
    bool octprefix;
    char* inbuf; // present while open
    spkr_tone_fn tone;
    int volume; // 0-100

    // A revoke of the device, as a detach makes, cancels what is playing: rests end at once and nothing
    // more is played until the next open.
    mutex lock; // guards `cancelled` for the rests, which wait on `cancel_cv`, and the taking of `inbuf`
    condvar cancel_cv;
    bool cancelled;

    // Writers of one file (after a fork or a dup) take turns: `inbuf` holds one text at a time.
    condvar write_cv; // guarded by `lock` with `writing`
    bool writing;
};

device* spkr_attach(device* self, spkr_tone_fn tone);
[[nodiscard]] int spkr_detach(device* self, int flags);
int spkr_rescan(device* self, const char* iattr, const int* locators);
void spkr_childdet(device* self, device* child);

// Plays a text of the language; exposed for tests. The state is the speaker's.
void spkr_play_text(spkr_softc* sc, const char* text, size_t length);
