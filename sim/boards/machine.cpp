/*
 * Looks a board up by name in a fixed table and builds a machine from its row. The row and the
 * user's options together give the memory size and the processor's settings, and the row's wiring
 * function then adds the devices. The machine owns those parts in one list, which a reset walks,
 * while the tables of serial lines and SCSI buses hold plain pointers into it.
 */
#include "boards/machine.h"

#include "boards/wiring.h"
#include "core/error.h"

namespace decsim {
namespace {

constexpr uint32_t r2000 = 0x0120, r3000 = 0x0220, r3000a = 0x0230, r4000 = 0x0430, r4400 = 0x0440;
// Splits the table's processors: 0x0230 falls below it, 0x0430 and 0x0440 above.
constexpr uint32_t first_mips3_prid = 0x0400;
constexpr uint8_t type_3100 = 1, type_5000_200 = 2, type_5000_1xx = 3, type_5000_240 = 4, type_personal = 7,
                  type_5100 = 12;

constexpr cache_sizes r3000_caches = {64 * kilobyte, 64 * kilobyte, 0};
constexpr cache_sizes r4000_caches = {8 * kilobyte, 8 * kilobyte, megabyte};
constexpr cache_sizes r4400_caches = {16 * kilobyte, 16 * kilobyte, megabyte};

// clang-format off
constexpr board_model models[] = {
    {"3100",     type_3100,     16'670'000, r2000,  r3000_caches, 24,  24, false, "rz(0,0,0)", wire_3100},
    {"5100",     type_5100,     20'000'000, r3000a, r3000_caches, 64, 128, false, "rz(0,0,0)", wire_5100},
    {"5000/200", type_5000_200, 25'000'000, r3000,  r3000_caches, 64, 480, true,  "5/rz0/",    wire_5000_200},
    {"5000/125", type_5000_1xx, 25'000'000, r3000a, r3000_caches, 64, 128, true,  "3/rz0/",    wire_5000_1xx},
    {"5000/150", type_5000_1xx, 50'000'000, r4000,  r4000_caches, 64, 128, true,  "3/rz0/",    wire_5000_1xx},
    {"5000/240", type_5000_240, 40'000'000, r3000a, r3000_caches, 64, 480, true,  "3/rz0/",    wire_5000_240},
    {"5000/260", type_5000_240, 60'000'000, r4400,  r4400_caches, 64, 480, true,  "3/rz0/",    wire_5000_240},
    {"5000/25",  type_personal, 25'000'000, r3000a, r3000_caches, 40, 128, true,  "3/rz0/",    wire_personal},
    {"5000/50",  type_personal, 50'000'000, r4000,  r4000_caches, 40, 128, true,  "3/rz0/",    wire_personal},
};
// clang-format on

uint32_t memory_size(const board_model& model, const machine_options& options)
{
    // Zero passes this test and picks the default below; 25 on the 3100, whose limit is 24,
    // throws.
    if (options.megabytes > model.most_megabytes)
        throw user_error(format("the %s takes at most %u MB of memory", model.name, model.most_megabytes));
    return (options.megabytes ? options.megabytes : model.default_megabytes) * megabyte;
}

cpu_config processor_config(const board_model& model, const machine_options& options)
{
    // An overriding `prid` changes the number handed on but not `mips3`, which follows the board's
    // own processor.
    return {
        .mips3 = model.prid >= first_mips3_prid,
        .prid = options.prid ? options.prid : model.prid,
        .caches = {model.caches.instruction, model.caches.data,
                   options.secondary_cache ? model.caches.secondary : 0},
        .cop3_condition = model.system_type == type_5100,
        .stale_lines = options.stale_caches,
        .refuse_fp = options.refuse_fp,
        .skip_idle = options.skip_idle,
    };
}

} // namespace

std::span<const board_model> board_models() { return models; }

const board_model& find_board(const std::string& name)
{
    // Gathers the names passed over, so that the error can list them all.
    std::string known;
    for (const board_model& model : models) {
        if (name == model.name)
            return model;
        known += std::string(" ") + model.name;
    }
    throw user_error("unknown board " + name + "; there are" + known);
}

// Members are built in the order of their declaration, so `time` and `bus` exist before the
// processor receives them. The board is kept by reference and must outlive the machine. `parts_`
// is declared last and so destroyed first, while `time` is still there for timers to leave.
machine::machine(const board_model& model, const machine_options& options)
    : model(model), options(options), time(model.hz), bus(memory_size(model, options)),
      processor(time, bus, processor_config(model, options))
{
    model.wire(*this);
}

void machine::reset()
{
    // Parts reset in the order in which they were added, the processor after them.
    for (const auto& p : parts_)
        p->reset();
    processor.reset();
}

serial_line& machine::add_line(const std::string& name)
{
    // The map borrows the pointer; `parts_` owns the line.
    return *(lines[name] = &add<serial_line>(time, options.true_serial_speed));
}

serial_line& machine::line(const std::string& name) const
{
    const auto found = lines.find(name);
    if (found == lines.end())
        throw user_error("this board has no serial line " + name);
    return *found->second;
}

scsi_bus& machine::add_scsi_bus() { return *scsi_buses.emplace_back(&add<scsi_bus>()); }

} // namespace decsim
