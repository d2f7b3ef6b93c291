// An Atheros chip on the host: a register file whose reads answer from a script (or return what was last
// written), with every write logged, and the simulated time the chip code waited.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dev/ic/athnvar.h"

struct scripted_chip {
    athn_softc sc{};
    std::map<uint32_t, uint32_t> regs;
    // A register whose reads the test answers; it sees the register file as written.
    std::map<uint32_t, std::function<uint32_t()>> answers;
    std::function<void(uint32_t reg, uint32_t value)> on_write;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint64_t waited_us = 0;

    scripted_chip(uint16_t mac_ver);
    ~scripted_chip();
    uint32_t reg(uint32_t r) const
    {
        auto it = regs.find(r);
        return it == regs.end() ? 0 : it->second;
    }
    // The values written to one register, in order.
    std::vector<uint32_t> written(uint32_t r) const;
    // The console lines printed since the last call.
    std::string output();
};

// The chip whose routines are running: the register slots reach it.
scripted_chip* current_chip();
