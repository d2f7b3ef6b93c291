// One run of the simulator: a machine with its firmware, kernel and disks, from power-on to its end.
#pragma once

#include "boards/machine.h"
#include "firmware/firmware.h"
#include "net/serial_cable.h"
#include "net/wire.h"
#include "scsi/disk.h"

#include <set>

namespace decsim {

struct scsi_placement {
    unsigned target; // numbered through all the buses
    unsigned lun;
    std::string kind, path;
};

struct simulation_options {
    std::string board = "5000/200";
    std::string kernel;
    std::vector<std::string> disks; // SCSI targets 0, 1, ... of the built-in bus
    std::vector<scsi_placement> scsi_units;
    std::map<unsigned, std::string> cards;            // by slot
    std::map<std::string, std::string> wires;         // by "builtin" or "slotN": what the --net option says
    std::map<std::string, std::string> serial_cables; // by line: what the --serial option says
    std::vector<std::string> usb_devices;             // PORT:KIND[:ARGS]
    std::string usb_capture;
    std::string bt_capture;          // the HCI traffic of the Bluetooth controllers
    std::string audio_out, audio_in; // the baseboard audio's files
    bool scratch_disks = false;
    bool write_cache = true;
    bool forced_unit_access = true;
    bool reboot = true;
    scsi_behaviour scsi;
    machine_options machine;
    firmware_options firmware;
};

class simulation {
public:
    enum class state {
        running,
        halted,
        rebooted, // when that is not to be carried out
        crashed,  // into the firmware
        power_cut,
    };

    explicit simulation(const simulation_options& options);

    // Runs until that time, the end, or a call of pause().
    void run(cycles until);
    void pause();

    state current_state() const { return state_; }
    bool running() const { return state_ == state::running; }
    const char* state_name() const;

    // Each sector in a disk's write cache survives or not by seeded chance; with seed 0 none does, with
    // KEEP_EVERY_SECTOR all do.
    static constexpr uint32_t KEEP_EVERY_SECTOR = 0xffffffff;
    void cut_power(uint32_t seed);

    std::map<std::string, uint64_t> counters() const;

    // Lets host programs on serial sockets speak: their bytes are taken only here, before a run.
    void poll_serial_cables();
    void flush_serial_cables();

    // The registers, and the last jumps and exceptions.
    std::string dump();

    const program kernel;
    machine hardware;
    firmware rom;
    std::vector<scsi_disk*> disks;
    std::map<std::string, std::unique_ptr<wire>> wires;                 // one for each LANCE
    std::map<std::string, std::unique_ptr<serial_cable>> serial_cables; // by line
    unsigned usb_adapters_ = 0; // for the station addresses of USB network adapters

private:
    void connect_wires(const simulation_options&);
    void add_wire_commands();
    void connect_serial_cables(const simulation_options&);
    std::unique_ptr<scsi_unit> make_unit(const scsi_placement&, const simulation_options&);
    void add_unit(const scsi_placement&, const simulation_options&);
    void leave_kernel(firmware::request, bool may_reboot);
    void report_hazard(uint32_t pc);

    state state_ = state::running;
    bool paused_ = false, reboot_due_ = false;
    uint64_t boots_ = 1;
    std::set<uint32_t> reported_hazards_;
};

} // namespace decsim
