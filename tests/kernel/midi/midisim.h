// The stand-in MIDI port of the test image: midi0 sits on it.
#pragma once

#include "dev/midi/midi_if.h"

struct mutex;

struct midisim_port {
    bool loopback;
    uint8_t sent[2048];
    int sent_count;
    midi_input_fn input;
    void* arg;
    mutex* lock; // held when input is handed over
};

extern midisim_port midisim;

void midisimattach(int count);
