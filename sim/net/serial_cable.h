// What a serial line is plugged into besides a terminal: a null-modem cable to a line of another simulated
// machine on the same decsim-hub, or a host program on a Unix-domain stream socket.
//
// A character leaves when the chip has shifted it out (one character time at the sender's speed, sped up
// unless the run keeps true serial speed) and reaches the other machine's line 50 µs later, the hub's
// latency; there it waits, as typed input does, until the receiver has room, unless the cable was asked to
// lose it
// (`overrun`). One end's DTR is the other's carrier, its RTS the other's CTS, and a break arrives as a zero
// with a framing error. While the two ends run at different speeds, every character arrives with a framing
// error.
//
// A host program's bytes are read only when a run of the control channel begins, and enter the line from the
// next character time on, one character time apart: the run stays repeatable whatever the program's timing.
// What the line sends reaches the program when the run ends, or in batches while it goes on.
#pragma once

#include "core/timeline.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace decsim {

class machine;
class serial_line;

class serial_cable {
public:
    enum class fault { drop, flip, insert };

    virtual ~serial_cable() = default;

    // Damages the next `count` characters that cross, either way. A flip inverts the bits of `mask`; an
    // insert puts `mask` in front of the character.
    virtual void impair(fault kind, uint64_t count, uint8_t mask) = 0;
    // The line loses its carrier once `count` more characters have crossed.
    virtual void drop_carrier_after(uint64_t count) = 0;
    // Records each character with its time and direction ('>' out of this machine, '<' into it).
    virtual void capture(const std::string& path) = 0;
    // For a host end: takes what the program has written, before a run, and sends what the line has sent,
    // after one.
    virtual void poll() {}
    virtual void flush() {}
};

// `description` is hub:PATH#SEGMENT[,mac=M][,overrun] or socket:PATH[,overrun]. Throws user_error.
std::unique_ptr<serial_cable> make_serial_cable(machine& m, serial_line& line, const std::string& name,
                                                const std::string& description);

} // namespace decsim
