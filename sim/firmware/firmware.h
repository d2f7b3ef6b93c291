// The boot ROM and the boot loader, as host code.
//
// The ROM holds only data: the call vector and the environment's values. A jump into it calls the routine
// that would be at that address. Like compiled code, a routine leaves every scratch register changed.
#pragma once

#include "boards/machine.h"
#include "firmware/program.h"

namespace decsim {

// Ways in which other firmware and loaders differ, all of which a kernel must put up with.
struct firmware_quirks {
    bool no_boot_records = false; // and no symbols
    bool dirty_bss = false;       // only without boot records: a loader that passes them clears it
    bool high_stack = false;      // above the kernel
    bool always_vector = false;   // even on the 3100 and 5100
    bool minimal_print = false;   // knows %c only
    bool long_bitmap = false;     // writes 15 KB whatever the memory size
    bool no_bitmap = false;
    bool spread_records = false; // boot records past the first KB: the boot path's straddles its end

    void enable(const std::string& name); // throws user_error
};

struct firmware_options {
    std::string flags = "a";
    std::string boot_path;              // empty: the board's first disk
    std::optional<uint8_t> system_type; // to pass for another board
    std::map<std::string, std::string> environment;
    std::vector<std::pair<unsigned, unsigned>> memory_holes; // first and last megabyte left out of the bitmap
    firmware_quirks quirks;
};

class firmware {
public:
    enum class request { halt, reboot, unexpected_entry };

    firmware(machine& m, const program& kernel, firmware_options options);

    // Resets the machine, loads the kernel and jumps to it. The rest of memory stays as it is.
    void boot();

    // The kernel has left for good. The processor waits in the ROM.
    std::function<void(request)> on_exit;

    // Where the firmware prints. The serial console, unless a screen takes over.
    std::function<void(uint8_t)> put_character;

private:
    uint32_t system_id() const;
    bool has_vector() const { return machine_.model.turbochannel || options_.quirks.always_vector; }
    std::vector<uint8_t> memory_bitmap() const;
    void build_rom();
    uint32_t add_to_rom(std::span<const uint8_t> bytes);

    void store(uint32_t address, std::span<const uint8_t> bytes);
    uint32_t boot_records_address() const;
    template <typename T>
    void store_record(uint32_t address, const T& record)
    {
        store(address, {reinterpret_cast<const uint8_t*>(&record), sizeof record});
    }
    uint32_t load_kernel();
    void store_boot_records(uint32_t kernel_end);
    void pass_arguments();

    void enter(uint32_t offset);
    void return_with(uint32_t result);
    uint32_t argument(unsigned n) const;
    std::string string_at(uint32_t address) const;
    void print();
    uint32_t copy_bitmap(uint32_t address);

    machine& machine_;
    const program& kernel_;
    firmware_options options_;
    memory_device& rom_;
    uint32_t rom_used_;
    std::map<std::string, uint32_t> environment_; // the values' addresses
};

} // namespace decsim
