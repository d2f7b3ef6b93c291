// A whole DECstation: processor, memory, and the parts that its board's wiring function adds.
#pragma once

#include "core/command.h"
#include "cpu/cpu.h"
#include "devices/input.h"
#include "devices/screen.h"
#include "devices/serial_line.h"
#include "net/frame.h"
#include "scsi/bus.h"

#include <ctime>

namespace decsim {

class machine;
class am7990;
class am79c30;
class address_rom;
class usb_bus;
class rtc;

struct board_model {
    const char* name;
    uint8_t system_type;
    uint64_t hz;
    uint32_t prid;
    cache_sizes caches;
    unsigned default_megabytes, most_megabytes;
    bool turbochannel;     // and so the newer firmware
    const char* boot_path; // up to the kernel's name
    void (*wire)(machine&);
};

std::span<const board_model> board_models();
const board_model& find_board(const std::string& name); // throws user_error

struct machine_options {
    unsigned megabytes = 0; // 0: the board's default
    uint32_t prid = 0;      // likewise
    time_t date = 0;
    bool date_from_host = false; // at a terminal: the clock takes the host's time when first read
    bool secondary_cache = true;
    bool stale_caches = false;
    bool refuse_fp = false;
    bool skip_idle = true;
    bool true_serial_speed = false;
    std::string keyboard;    // "lk201" or "lk401", which comes with a mouse; or none
    bool monochrome = false; // the 3100's screen
};

class machine {
public:
    struct option_slot {
        uint32_t base, size;
        irq_line interrupt;
    };

    // A LANCE, whose wire is connected once the machine is built, and the ROM that tells its address.
    struct ethernet_port {
        am7990* chip;
        address_rom* rom;
        mac_address default_mac;
    };

    machine(const board_model& model, const machine_options& options);

    void reset();

    // Makes a part that lives as long as the machine and is reset with it.
    template <typename T, typename... Args>
    T& add(Args&&... args)
    {
        parts_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        return static_cast<T&>(*parts_.back());
    }

    // The same for a device, which is mapped as well.
    template <typename T, typename... Args>
    T& add_at(uint32_t base, uint32_t size, Args&&... args)
    {
        T& added = add<T>(std::forward<Args>(args)...);
        bus.map(base, size, added);
        return added;
    }

    serial_line& add_line(const std::string& name);
    serial_line& line(const std::string& name) const; // "console" is a second name for one of them
    scsi_bus& add_scsi_bus();

    const board_model& model;
    const machine_options options;
    timeline time;
    system_bus bus;
    cpu processor;

    std::map<std::string, serial_line*> lines;
    std::vector<scsi_bus*> scsi_buses;     // the built-in one first
    std::map<unsigned, option_slot> slots; // of the TURBOchannel, by number, built-in ones too
    unsigned option_slots = 0;             // those numbered below this take cards
    keyboard* keys = nullptr;              // both null unless plugged in
    mouse* pointer = nullptr;
    std::vector<screen*> screens;                  // frame buffers, built-in first, then by slot
    std::map<std::string, ethernet_port> ethernet; // "builtin", or "slotN" for a card
    usb_bus* usb = nullptr;                        // behind the first USB card, if there is one
    am79c30* codec = nullptr;                      // the baseboard audio, on the board that has it
    rtc* clock = nullptr;                          // the time of day
    command_table commands;

private:
    std::vector<std::unique_ptr<part>> parts_;
};

} // namespace decsim
