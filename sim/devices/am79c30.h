// The Am79C30 ISDN controller of the Personal DECstation, as far as its audio processor goes: the direct
// registers, the indirect registers behind them, and the serial port through which the IOASIC's codec DMA
// moves one mu-law code per sample.
//
// Gains are kept, not applied: the analogue side is not modelled, and the files hold the codes that moved.
// Samples pass only in the DMA mode (peripheral port on, audio processor routed to it); the B channel and
// the per-sample interrupt are not modelled.
#pragma once

#include "core/device.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace decsim {

// What the IOASIC's codec DMA sees of the codec.
class codec_port {
public:
    virtual ~codec_port() = default;
    virtual bool moves_samples() const = 0;
    virtual void play(uint8_t code) = 0;
    virtual uint8_t record() = 0;
    virtual void flush() = 0; // the files are brought up to date
};

class am79c30 : public device, public codec_port {
public:
    static constexpr uint32_t register_spacing = 64, window_size = 8 * register_spacing;

    am79c30() = default;
    ~am79c30() override;

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;

    // A Sun audio file (mu-law, 8000 Hz, mono) of what is played; and one, or raw codes, to record from.
    void play_into(const std::string& path);   // throws user_error
    void record_from(const std::string& path); // throws user_error

    bool moves_samples() const override;
    void play(uint8_t code) override;
    uint8_t record() override;
    void flush() override;

    // Every indirect register, by name, on one line.
    std::string registers() const;

private:
    uint32_t indirect(uint8_t code) const;

    std::map<uint8_t, uint32_t> indirect_; // by code; 16-bit ones whole
    uint8_t selected_ = 0;
    unsigned byte_ = 0; // within the selected register
    uint8_t interrupts_ = 0;

    std::FILE* output_ = nullptr;
    uint32_t written_ = 0;
    std::vector<uint8_t> input_;
    size_t input_position_ = 0;
};

} // namespace decsim
