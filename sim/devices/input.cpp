/*
 * Looks a key up by name in a table of runs, where each name after a run's first stands for the
 * next number up, so the order of the names is what fixes the numbers. A name that is in no run
 * yields no value.
 */
#include "devices/input.h"

#include <sstream>
#include <string>

namespace decsim {
namespace {

// Keys with consecutive numbers.
constexpr struct {
    uint8_t first;
    const char* names;
} key_runs[] = {
    {0x56, "f1 f2 f3 f4 f5"},
    {0x64, "f6 f7 f8 f9 f10"},
    {0x71, "f11 f12 f13 f14"},
    {0x7c, "help do"},
    {0x80, "f17 f18 f19 f20"},
    {0x8a, "find insert remove select prior next"},
    {0x92, "kp0"},
    {0x94, "kp. enter kp1 kp2 kp3 kp4 kp5 kp6 kp, kp7 kp8 kp9 kp- pf1 pf2 pf3 pf4"},
    {0xa7, "left right down up right-shift alt right-compose shift control lock compose right-alt"},
    {0xbc, "delete return tab ` 1 q a z"},
    {0xc5, "2 w s x <"},
    {0xcb, "3 e d c"},
    {0xd0, "4 r f v space"},
    {0xd6, "5 t g b"},
    {0xdb, "6 y h n"},
    {0xe0, "7 u j m"},
    {0xe5, "8 i k ,"},
    {0xea, "9 o l ."},
    {0xef, "0 p"},
    {0xf2, "; /"},
    {0xf5, "= ] \\"},
    {0xf9, "- [ '"},
};

} // namespace

std::optional<uint8_t> key_named(std::string_view wanted)
{
    for (const auto& run : key_runs) {
        // The names are split at white space and counted from the run's first number: "f3" is the
        // third word of the run at 0x56 and gives 0x58.
        std::istringstream names(run.names);
        uint8_t number = run.first;
        for (std::string name; names >> name; number++)
            if (name == wanted)
                return number;
    }
    return std::nullopt;
}

} // namespace decsim
