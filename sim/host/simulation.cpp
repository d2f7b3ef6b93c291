/*
 * Builds one simulated machine from its options, boots its kernel, runs it and reports on it. The
 * constructor puts in the cards, plugs in USB, SCSI, network and serial parts, sets the callbacks
 * and boots last. After that run() drives the processor and the timers by turns. The firmware's
 * exit, pause() and cut_power() leave their mark in state_, paused_ or reboot_due_ and call for
 * the clock's attention, and run() looks at those marks between two stretches of processor work.
 * Commands typed for wires and serial cables find their target by name in the maps filled here.
 */
#include "host/simulation.h"

#include "boards/cards.h"
#include "core/error.h"
#include "devices/am7990.h"
#include "devices/am79c30.h"
#include "devices/lance_memory.h"
#include "scsi/cdrom.h"
#include "scsi/changer.h"
#include "scsi/scanner.h"
#include "scsi/tape.h"
#include "usb/bus.h"

#include <random>
#include <utility>

namespace decsim {

// The members are built in the order the header declares them: kernel, hardware, rom. The firmware
// is handed the other two, so that order must stay.
simulation::simulation(const simulation_options& options)
    : kernel(options.kernel), hardware(find_board(options.board), options.machine),
      rom(hardware, kernel, options.firmware)
{
    // Disk n becomes target n, and add_unit() divides the target by id_count to find the bus, so a
    // longer list would run on into the next bus. Stopping one short of id_count also leaves an ID
    // without a disk from this list.
    if (options.disks.size() >= scsi_bus::id_count)
        throw user_error("a SCSI bus takes at most seven disks");
    // Cards go in before all the checks and connections below, because a card can bring the USB or
    // Ethernet hardware that those look for.
    for (const auto& [slot, name] : options.cards)
        add_card(hardware, slot, name);
    if (!hardware.usb &&
        (!options.usb_devices.empty() || !options.usb_capture.empty() || !options.bt_capture.empty()))
        throw user_error("USB devices need a TC-USB card");
    if (hardware.usb) {
        // These settings and make_wire are in place before the first plug() below, so they hold
        // for the devices plugged in there.
        hardware.usb->scratch_disks = options.scratch_disks;
        hardware.usb->write_cache = options.write_cache;
        hardware.usb->forced_unit_access = options.forced_unit_access;
        hardware.usb->make_wire = [this](const std::string& where, const std::string& description) {
            // The first adapter gets 02:cd:ce:00:00:00, the next ends in 01. The 0x02 marks a
            // locally administered address. The number is cut to one byte, so 256 adapters get
            // distinct addresses.
            mac_address mac = {0x02, 0xcd, 0xce, 0, 0, uint8_t(usb_adapters_++)};
            return std::make_unique<wire>(hardware, where, description, mac);
        };
    }
    if (!hardware.codec && (!options.audio_out.empty() || !options.audio_in.empty()))
        throw user_error("--audio-out and --audio-in need a board with baseboard audio");
    if (!options.audio_out.empty())
        hardware.codec->play_into(options.audio_out);
    if (!options.audio_in.empty())
        hardware.codec->record_from(options.audio_in);
    // The check further up has thrown if anything for USB was asked of a machine without it, so
    // hardware.usb is not null here. Captures start before the devices are plugged in, so the
    // plugging itself comes after their start.
    if (!options.usb_capture.empty())
        hardware.usb->start_capture(options.usb_capture);
    if (!options.bt_capture.empty())
        hardware.usb->start_bt_capture(options.bt_capture);
    for (const std::string& placement : options.usb_devices)
        hardware.usb->plug(placement);
    // Two paths become targets 0 and 1, both with LUN 0. They are placed before scsi_units, so a
    // unit listed there for the same target and LUN is the one refused as given twice.
    for (unsigned target = 0; const std::string& path : options.disks)
        add_unit({target++, 0, "disk", path}, options);
    for (const scsi_placement& place : options.scsi_units)
        add_unit(place, options);
    connect_wires(options);
    connect_serial_cables(options);
    // may_reboot is copied because options is only a reference, while this callback is kept. The
    // callbacks also hold this, so the simulation must stay at the address where it was built.
    rom.on_exit = [this, may_reboot = options.reboot](firmware::request why) {
        leave_kernel(why, may_reboot);
    };
    hardware.processor.on_load_delay_hazard = [this](uint32_t pc) { report_hazard(pc); };
    // Booting comes last: units, wires, cables and both callbacks are then in place.
    rom.boot();
}

// Makes the unit but does not place it; add_unit() hands it to its target. Only the kind "disk"
// gets the cache settings and an entry in disks.
std::unique_ptr<scsi_unit> simulation::make_unit(const scsi_placement& place,
                                                 const simulation_options& options)
{
    if (place.kind == "cd")
        return std::make_unique<scsi_cdrom>(place.path);
    if (place.kind == "tape")
        return std::make_unique<scsi_tape>(place.path, !options.scratch_disks && !place.path.empty());
    if (place.kind == "changer")
        return std::make_unique<scsi_changer>();
    if (place.kind == "mustek")
        return std::make_unique<mustek_scanner>();
    if (place.kind == "scanjet")
        return std::make_unique<scanjet_scanner>();
    if (place.kind != "disk")
        throw user_error("no such kind of SCSI unit: " + place.kind);
    auto disk = std::make_unique<scsi_disk>(place.path, options.scratch_disks ? mapped_file::private_copy
                                                                              : mapped_file::shared);
    disk->write_cache = options.write_cache;
    disk->forced_unit_access = options.forced_unit_access;
    // The SCSI target will own the unit; this plain pointer serves cut_power() and counters(). Its
    // position gives the number in the counters' names, so a lone disk at target 4 is still disk0.
    disks.push_back(disk.get());
    return disk;
}

void simulation::add_unit(const scsi_placement& place, const simulation_options& options)
{
    // Targets are numbered through all the buses: with eight IDs to a bus, target 10 is ID 2 of
    // bus 1.
    const unsigned number = place.target / scsi_bus::id_count, id = place.target % scsi_bus::id_count;
    if (number >= hardware.scsi_buses.size())
        throw user_error(format("there is no SCSI bus for target %u", place.target));
    scsi_bus& bus = *hardware.scsi_buses[number];
    // The first unit at an ID creates the target; units with other LUNs at that ID then share it.
    if (!bus.target(id))
        bus.attach(id, std::make_unique<scsi_target>(hardware.time, options.scsi));
    // This is tested before make_unit() runs, since that would already have added a disk to disks.
    if (bus.target(id)->unit(place.lun))
        throw user_error(format("SCSI unit %u.%u is given twice", place.target, place.lun));
    bus.target(id)->add_unit(place.lun, make_unit(place, options));
}

void simulation::connect_wires(const simulation_options& options)
{
    // The loop below goes by the machine's ports and not by the options, so without this check a
    // wire for a port that does not exist would be silently ignored.
    for (const auto& [where, description] : options.wires)
        if (!hardware.ethernet.contains(where))
            throw user_error(format("the %s has no Ethernet at %s", hardware.model.name, where.c_str()));
    // Every port gets a wire, described as "none" when no option names it, so counters() and the
    // wire commands find one for each port.
    for (const auto& [where, port] : hardware.ethernet) {
        const auto given = options.wires.find(where);
        auto cable = std::make_unique<wire>(
            hardware, where, given == options.wires.end() ? "none" : given->second, port.default_mac);
        // The address comes from the cable, which was given the port's default but has the last
        // word, so that the ROM and the wire agree.
        port.rom->set(cable->mac());
        port.chip->connect(*cable);
        // Moving the pointer leaves the wire itself where it is, so the chip's connection to it
        // holds. The map keeps it alive from here on.
        wires[where] = std::move(cable);
    }
    add_wire_commands();
}

void simulation::connect_serial_cables(const simulation_options& options)
{
    for (const auto& [name, description] : options.serial_cables) {
        serial_line& line = hardware.line(name);
        // Comparing the lines themselves also catches the console when it is asked for under
        // another name.
        if (name == "console" || &line == &hardware.line("console") || line.has_peripheral)
            throw user_error("the line " + name + " is taken");
        serial_cables[name] = make_serial_cable(hardware, line, name, description);
    }
    // The lookup happens each time a command is given, and an unknown line ends the command with
    // an error before anything is changed.
    const auto which = [this](arguments& args) -> serial_cable& {
        const std::string name = args.word();
        const auto found = serial_cables.find(name);
        if (found == serial_cables.end())
            throw user_error("no cable is plugged into " + name);
        return *found->second;
    };
    // serial-fault LINE drop|flip|insert COUNT [BYTE], or serial-fault LINE carrier COUNT.
    hardware.commands["serial-fault"] = [which](arguments& args) {
        serial_cable& cable = which(args);
        const std::string kind = args.word();
        const uint64_t count = args.number();
        // Without BYTE, flip takes 0x01 and the others 0x00. A given number is cut to eight bits,
        // so 321 becomes 65. With carrier it is read but not used.
        const uint8_t byte = args.empty() ? (kind == "flip" ? 0x01 : 0x00) : uint8_t(args.number());
        if (kind == "drop")
            cable.impair(serial_cable::fault::drop, count, byte);
        else if (kind == "flip")
            cable.impair(serial_cable::fault::flip, count, byte);
        else if (kind == "insert")
            cable.impair(serial_cable::fault::insert, count, byte);
        else if (kind == "carrier")
            cable.drop_carrier_after(count);
        else
            throw user_error("serial-fault takes drop, flip, insert or carrier");
        return "";
    };
    hardware.commands["serial-capture"] = [which](arguments& args) {
        serial_cable& cable = which(args);
        cable.capture(args.word());
        return "";
    };
}

void simulation::poll_serial_cables()
{
    for (const auto& [name, cable] : serial_cables)
        cable->poll();
}

void simulation::flush_serial_cables()
{
    for (const auto& [name, cable] : serial_cables)
        cable->flush();
}

// Each names its wire last, "builtin" when it is left out.
void simulation::add_wire_commands()
{
    // Takes the next word as the wire's name, so a command must read its own arguments before
    // calling this: "link down" means builtin, "link down slot1" means slot1.
    const auto which = [this](arguments& args) -> wire& {
        const std::string where = args.empty() ? "builtin" : args.word();
        const auto found = wires.find(where);
        if (found == wires.end())
            throw user_error("there is no wire " + where);
        return *found->second;
    };
    hardware.commands["link"] = [which](arguments& args) {
        const std::string state = args.word();
        if (state != "up" && state != "down")
            throw user_error("link takes up or down");
        which(args).set_link(state == "up");
        return "";
    };
    hardware.commands["impair"] = [which](arguments& args) {
        // Read in a statement of its own, because in which(args).impair(args.word()) the call of
        // which() would come first and take the settings for the wire's name.
        const std::string settings = args.word();
        which(args).impair(settings);
        return "";
    };
    hardware.commands["inject-frame"] = [which](arguments& args) {
        const std::string bytes = args.bytes();
        which(args).deliver({{bytes.begin(), bytes.end()}});
        return "";
    };
}

// A reboot that may be carried out is only noted: state_ stays running, and run() boots again once
// the processor has returned. Any request other than reboot or halt counts as a crash.
void simulation::leave_kernel(firmware::request why, bool may_reboot)
{
    if (why == firmware::request::reboot && may_reboot)
        reboot_due_ = true;
    else if (why == firmware::request::reboot)
        state_ = state::rebooted;
    else
        state_ = why == firmware::request::halt ? state::halted : state::crashed;
    hardware.time.attention();
}

void simulation::report_hazard(uint32_t pc)
{
    // insert() reports success only for an address not seen before, so a hazard in a loop is
    // printed once. The set is kept over reboots.
    if (reported_hazards_.insert(pc).second)
        std::fprintf(stderr, "decsim: the register loaded at %s is used in the load delay slot\r\n",
                     kernel.describe(pc).c_str());
}

void simulation::run(cycles until)
{
    // Forgets a pause() made before this call; only one made during the run ends it.
    paused_ = false;
    // Timers already due fire before the first instruction, and may themselves end or pause the
    // run. until is a point on the machine's clock, not a length of time.
    for (hardware.time.fire_due_timers(); running() && !paused_ && hardware.time.now < until;) {
        hardware.processor.run(until);
        hardware.time.fire_due_timers();
        // The exchange clears the request as it reads it, so one request gives one boot. The clock
        // is not set back; boots_ starts at 1 for the constructor's boot, so the first reboot
        // makes it 2.
        if (std::exchange(reboot_due_, false)) {
            boots_++;
            rom.boot();
        }
    }

    // The firmware leaves the last characters time to get out.
    if (!running() && state_ != state::power_cut) {
        // The limit is fixed before the loop, so events that keep scheduling others cannot extend
        // it. At cycle 1000 with a transmit time of 50, events up to and including 1100 still
        // fire.
        const cycles drained = hardware.time.now + 2 * hardware.line("console").transmit_time();
        // The clock jumps from event to event here, and the processor does not run.
        while (hardware.time.next_event() <= drained) {
            hardware.time.now = hardware.time.next_event();
            hardware.time.fire_due_timers();
        }
    }
}

void simulation::pause()
{
    // state_ stays running, so a later run() goes on from here.
    paused_ = true;
    hardware.time.attention();
}

const char* simulation::state_name() const
{
    // Indexed by the value of state, so the names must keep the order of that enum.
    constexpr const char* names[] = {"running", "halted", "rebooted", "crashed", "power-cut"};
    return names[int(state_)];
}

// One generator serves all disks in turn, SCSI first and then USB, so the same seed repeats the
// same losses only with the same disks, order and cache contents.
void simulation::cut_power(uint32_t seed)
{
    std::mt19937 random(seed);
    // The two special seeds are decided without drawing a number; with any other, a sector
    // survives when its draw is odd.
    const auto survives = [&] { return seed == KEEP_EVERY_SECTOR || (seed != 0 && random() % 2); };
    for (scsi_disk* disk : disks)
        disk->lose_cache(survives);
    // Both the USB hardware and the disk behind a storage number may be null, and are then passed
    // over.
    for (size_t n = 0; hardware.usb && n < hardware.usb->storage_count(); n++)
        if (scsi_disk* disk = hardware.usb->storage_disk(n))
            disk->lose_cache(survives);
    // This state also makes run() skip the console's last characters.
    state_ = state::power_cut;
    hardware.time.attention();
}

std::map<std::string, uint64_t> simulation::counters() const
{
    const cpu::statistics& c = hardware.processor.counts;
    std::map<std::string, uint64_t> all = {
        {"cycles", hardware.time.now},
        {"hz", hardware.time.hz},
        {"instructions", c.instructions()},
        {"kernel_instructions", c.kernel_instructions},
        {"user_instructions", c.user_instructions},
        {"idle_cycles", c.idle_cycles},
        {"delay_cycles", c.delay_cycles},
        {"interrupts", c.interrupts},
        {"system_calls", c.system_calls},
        {"tlb_refills", c.tlb_refills},
        {"exceptions", c.exceptions},
        {"load_delay_hazards", c.load_delay_hazards},
        {"boots", boots_},
    };
    for (size_t n = 0; n < disks.size(); n++) {
        const scsi_disk::statistics& d = disks[n]->counts;
        const std::string prefix = format("disk%zu_", n);
        all.insert({{prefix + "reads", d.reads},
                    {prefix + "writes", d.writes},
                    {prefix + "sectors_read", d.sectors_read},
                    {prefix + "sectors_written", d.sectors_written},
                    {prefix + "flushes", d.flushes}});
    }
    for (const auto& [where, cable] : wires) {
        const wire::statistics& w = cable->counts();
        const impairments::statistics& d = cable->damage();
        // The wires were made from the keys of hardware.ethernet, so at() finds the port. The
        // cable and the chip count separately: builtin_wire_sent is the wire's figure,
        // builtin_sent the chip's.
        const am7990::statistics& c = hardware.ethernet.at(where).chip->counts();
        const std::string prefix = where + "_";
        all.insert({{prefix + "wire_sent", w.sent},
                    {prefix + "wire_received", w.received},
                    {prefix + "wire_lost", d.lost},
                    {prefix + "wire_duplicated", d.duplicated},
                    {prefix + "wire_reordered", d.reordered},
                    {prefix + "wire_corrupted", d.corrupted},
                    {prefix + "sent", c.sent},
                    {prefix + "received", c.received},
                    {prefix + "runts", c.runts},
                    {prefix + "missed", c.missed},
                    {prefix + "crc_errors", c.crc_errors},
                    {prefix + "filtered", c.filtered},
                    {prefix + "babble", c.babble},
                    {prefix + "no_carrier", c.no_carrier},
                    {prefix + "retries_exhausted", c.retries_exhausted},
                    {prefix + "memory_errors", c.memory_errors}});
    }
    return all;
}

std::string simulation::dump()
{
    constexpr const char* register_names[] = {
        "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
        "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    // Indexed by the exception code. The empty name holds place 14, so that floating point falls
    // on 15.
    constexpr const char* exception_names[] = {"interrupt",
                                               "TLB modified",
                                               "TLB load",
                                               "TLB store",
                                               "bad load address",
                                               "bad store address",
                                               "bus (fetch)",
                                               "bus (data)",
                                               "syscall",
                                               "breakpoint",
                                               "reserved instruction",
                                               "coprocessor unusable",
                                               "overflow",
                                               "trap",
                                               "",
                                               "floating point"};
    constexpr unsigned per_row = 4;
    const cpu& c = hardware.processor;
    const auto describe = [&](uint32_t address) { return kernel.describe(address); };

    std::string text = "last exceptions:\n";
    for (const auto& e : c.exceptions.recent())
        text += format("  %-20s at %s (bad address %08x)\n", exception_names[int(e.code)],
                       describe(e.pc).c_str(), e.bad_address);
    text += "last jumps:\n";
    // A line equal to the one before is left out, so a tight loop takes one line. Two jumps that
    // alternate are still printed each time.
    std::string previous;
    for (const auto& j : c.jumps.recent()) {
        std::string line = format("  %s -> %s\n", describe(j.from).c_str(), describe(j.to).c_str());
        if (line != previous)
            text += line;
        previous = std::move(line);
    }
    // The line breaks after registers 3, 7, 11 and so on, four to a row.
    for (unsigned reg = 0; reg < gpr_count; reg++)
        text +=
            format("%6s %08x%s", register_names[reg], uint32_t(c.r[reg]), (reg + 1) % per_row ? "" : "\n");
    text += format("status %08x cause %08x bad address %08x entryhi %08x\n",
                   c.peek_cop0(cop0_register::status), c.peek_cop0(cop0_register::cause),
                   c.peek_cop0(cop0_register::bad_address), c.peek_cop0(cop0_register::entry_hi));
    text += " epc " + describe(c.peek_cop0(cop0_register::epc)) + "\n  ra " + describe(c.r[ra]) + "\n  pc " +
            describe(c.pc()) + "\n";
    return text + format("%s after %.6f s and %llu instructions\n", state_name(), hardware.time.seconds(),
                         static_cast<unsigned long long>(c.counts.instructions()));
}

} // namespace decsim
