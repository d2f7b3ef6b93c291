// decsim: a DECstation for Zorvik to run on. See docs/running.md.
#include "core/error.h"
#include "host/console.h"
#include "host/control.h"
#include "host/gdb_stub.h"
#include "host/profiler.h"
#include "host/window.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <regex>
#include <unistd.h>

using namespace decsim;

namespace {

// run() returns every value except refused, which main() gives when an exception ends the run,
// including a mistake on the command line. Scripts see these numbers as the process's exit status,
// so they must keep their values.
enum exit_status { stopped_in_order = 0, refused = 1, crashed = 2, still_running = 3 };

// Noon on 1 January 2027. A run without a terminal starts here, so that it can be repeated.
constexpr time_t fixed_date = 1'798'804'800;

// Options that need no further work are written straight into sim by the parser. The rest wait
// here as text, flags or optionals until complete() moves them into sim or run() acts on them. The
// parser holds references to these members, so the object must stay in place until parsing is
// over.
struct command_line {
    simulation_options sim;
    bool control = false, counters = false, dump = false, profile = false, screen = false;
    std::optional<uint16_t> gdb_port;
    std::string trace;
    std::optional<double> limit;
    // Empty means that --date was not given, which differs from --date 0, a valid time.
    std::optional<time_t> date;
    std::optional<unsigned> system_type;
    std::vector<std::string> environment, quirks, cards, scsi_units, nets, serials;
};

void describe_machine_options(CLI::App& app, command_line& line)
{
    simulation_options& sim = line.sim;
    std::string boards;
    // Each name brings its own leading space, so the help text reads "One of" followed by the
    // names from the model table.
    for (const board_model& model : board_models())
        boards += std::string(" ") + model.name;
    app.add_option("kernel", sim.kernel, "The kernel's ELF image")->required();
    app.add_option("--board", sim.board, "One of" + boards)->capture_default_str();
    app.add_option("--memory", sim.machine.megabytes, "Megabytes of RAM")->check(CLI::Range(1, 480));
    // Without allow_extra_args(false) a vector option would go on taking the arguments after it.
    // With it, "--disk a.img vmunix" gives one disk and leaves vmunix to be the kernel; further
    // disks need --disk again.
    app.add_option("--disk", sim.disks, "A disk image; the first is SCSI target 0 and is booted from")
        ->allow_extra_args(false);
    app.add_option("--scsi", line.scsi_units,
                   "TARGET[.LUN]:KIND[:IMAGE], a disk, cd, tape, changer, mustek or scanjet")
        ->allow_extra_args(false);
    app.add_option("--card", line.cards,
                   "SLOT:NAME[:SETTINGS], a TURBOchannel option such as 1:PMAZ-AA or "
                   "1:TC-USB:switches=9,revision=2")
        ->allow_extra_args(false);
    app.add_option(
           "--net", line.nets,
           "WHERE=KIND[,key=value...]: the wire of the built-in Ethernet (builtin) or a card's (slotN); "
           "KIND none, unplugged, slirp, tap:NAME or hub:PATH#SEGMENT; keys pcap, mac, loss, dup, "
           "reorder, corrupt, collide, seed, speed, hostfwd")
        ->allow_extra_args(false);
    app.add_option(
           "--serial", line.serials,
           "LINE=hub:PATH#SEGMENT[,mac=M][,overrun], a null-modem cable to another machine's line, or "
           "LINE=socket:PATH[,overrun], a host program on a Unix-domain socket")
        ->allow_extra_args(false);
    app.add_option("--usb", sim.usb_devices,
                   "PORT:KIND[:ARGS], a USB device on the TC-USB card: PORT is r or r.N behind a hub; KIND "
                   "hub, script, bbb, cbi, cd, keyboard, mouse or usscanner")
        ->allow_extra_args(false);
    app.add_option("--usb-capture", sim.usb_capture, "Write every USB packet to this capture file");
    app.add_option("--bt-capture", sim.bt_capture,
                   "Write every HCI packet of the Bluetooth controllers to this file");
    app.add_option("--audio-out", sim.audio_out,
                   "Write what the baseboard audio plays to this Sun audio file");
    app.add_option("--audio-in", sim.audio_in,
                   "Record from this Sun audio file (mu-law, 8000 Hz, mono) or file of raw mu-law codes");
    app.add_option("--keyboard", sim.machine.keyboard, "Plug in this keyboard, and a mouse")
        ->check(CLI::IsMember({"lk201", "lk401"}));
    app.add_flag("--monochrome", sim.machine.monochrome, "The 3100 has the monochrome frame buffer");
    app.add_flag(
        "--screen", line.screen,
        "Show the screen in a window and make it the console, with a keyboard; a colour frame buffer "
        "goes into slot 0 of a board that has none built in");
    app.add_flag("--scratch", sim.scratch_disks, "Leave the disk images unchanged");
    app.add_option("--flags", sim.firmware.flags, "Boot flag letters")->capture_default_str();
    app.add_option("--date", line.date, "What the clock shows at power-on, in seconds since 1970");
    // The leading "!" makes the flag store false when it is given. The member keeps its own
    // default otherwise, as with the other "!--no-" flags below.
    app.add_flag("!--no-reboot", sim.reboot, "Exit instead of rebooting");

    // option_defaults() affects only options added after it, so the order of these calls decides
    // the help group each option appears in.
    app.option_defaults()->group("Hardware variants");
    app.add_option("--prid", sim.machine.prid, "The processor's identifier");
    app.add_flag("--stale-caches", sim.machine.stale_caches,
                 "Keep real cache lines, which can go stale (slow)");
    app.add_flag("!--no-secondary-cache", sim.machine.secondary_cache, "An R4000 with primary caches only");
    app.add_flag("--refuse-fp", sim.machine.refuse_fp, "The FPU leaves every operation to software");
    app.add_flag("--true-serial-speed", sim.machine.true_serial_speed,
                 "Transmit no faster than the bit rate");
    app.add_flag("!--no-write-cache", sim.write_cache, "Disks start with their write cache off");
    app.add_flag("!--no-fua", sim.forced_unit_access, "Disks neither offer nor honour forced unit access");
    app.add_flag("--scsi-disconnect", sim.scsi.disconnects, "SCSI targets disconnect and reselect");
    app.add_flag("--scsi-tags", sim.scsi.tagged, "SCSI targets offer tagged queueing");
    app.add_flag("--scsi-3", sim.scsi.scsi3,
                 "SCSI targets claim SCSI-3, and so are asked to list their units");
    app.add_flag("!--scsi-async", sim.scsi.synchronous, "SCSI targets refuse synchronous transfers");
}

void describe_firmware_options(CLI::App& app, command_line& line)
{
    firmware_options& firmware = line.sim.firmware;
    // TakeAll keeps the values of every repetition of an option. The setting stays with the app,
    // not with this function, and so lasts until it is changed again below.
    app.option_defaults()->group("Firmware")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--env", line.environment, "NAME=VALUE for the environment")->allow_extra_args(false);
    // The delimiter splits one argument such as "4,7" into its two numbers, and
    // allow_extra_args(false) keeps the next argument out of the list.
    app.add_option("--memory-hole", firmware.memory_holes, "FIRST,LAST megabyte to leave out of the bitmap")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option(
           "--quirk", line.quirks,
           "no-boot-records, dirty-bss, high-stack, always-vector, minimal-print, long-bitmap, no-bitmap or "
           "spread-records")
        ->delimiter(',')
        ->allow_extra_args(false);
    // Back to refusing repeats: a second --boot-path is an error. Without this line, TakeAll would
    // also carry over to the debugging options, which are added next.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--boot-path", firmware.boot_path, "Instead of the first disk's");
    app.add_option("--system-type", line.system_type, "Instead of the board's")->check(CLI::Range(0, 255));
}

void describe_debugging_options(CLI::App& app, command_line& line)
{
    app.option_defaults()->group("Testing and debugging");
    auto* control = app.add_flag("--control", line.control, "Take commands on standard input");
    auto* gdb = app.add_option("--gdb", line.gdb_port, "Wait for GDB on this local port (0: any)");
    app.add_option("--limit", line.limit, "Give up after so many simulated seconds")
        ->check(CLI::PositiveNumber);
    app.add_flag("--counters", line.counters, "At the end, print the instruction count and other counters");
    app.add_flag("--dump", line.dump, "At the end, print the registers and the last jumps");
    auto* profile =
        app.add_flag("--profile", line.profile, "At the end, print the instructions spent in each function");
    // CLI11 makes an exclusion mutual, so the order of the two options on the command line does
    // not matter. With --control, run() returns before it would reach start_trace().
    app.add_option("--trace", line.trace, "Write each instruction executed, with its address, to this file")
        ->excludes(profile)
        ->excludes(control)
        ->excludes(gdb);
    app.add_flag("!--no-idle-skip", line.sim.machine.skip_idle, "Execute idle and delay loops in full");
}

// Splits the textual options into the maps and the list that the simulation is built from.
// regex_match must match the whole string, so trailing rubbish is refused. Cards, wires and cables
// are stored by key, so a repeated slot or line replaces the earlier one, while SCSI units are
// appended in the order given.
void place_peripherals(command_line& line)
{
    std::smatch part;
    for (const std::string& card : line.cards) {
        // The slot is a single digit and the name has one to eight characters without a colon.
        // "1:TC-USB:switches=9,revision=2" gives slot 1 and "TC-USB:switches=9,revision=2"; the
        // settings stay attached to the name.
        if (!std::regex_match(card, part, std::regex(R"((\d):([^:]{1,8}(?::.*)?))")))
            throw user_error("--card takes SLOT:NAME[:SETTINGS], not " + card);
        line.sim.cards[std::stoul(part[1])] = part[2];
    }
    for (const std::string& net : line.nets) {
        // Only the place is checked here; whatever follows the first "=" is passed on whole.
        // "slot1=tap:x,mac=m" is stored under "slot1" as "tap:x,mac=m".
        if (!std::regex_match(net, part, std::regex(R"((builtin|slot\d)=(.+))")))
            throw user_error("--net takes WHERE=KIND[,key=value...], not " + net);
        line.sim.wires[part[1]] = part[2];
    }
    for (const std::string& serial : line.serials) {
        if (!std::regex_match(serial, part, std::regex(R"((\w+)=(.+))")))
            throw user_error("--serial takes LINE=KIND[,key...], not " + serial);
        line.sim.serial_cables[part[1]] = part[2];
    }
    for (const std::string& unit : line.scsi_units) {
        if (!std::regex_match(unit, part, std::regex(R"((\d\d?)(?:\.([0-7]))?:(\w+)(?::(.+))?)")))
            throw user_error("--scsi takes TARGET[.LUN]:KIND[:IMAGE], not " + unit);
        // A missing LUN is an empty match, on which stoul would throw. The "0" in front turns it
        // into 0 and leaves a given one alone, since "02" is read in base ten as 2. "4.2:cd:a.iso"
        // becomes target 4, unit 2, cd, a.iso; without an image the last field is empty.
        line.sim.scsi_units.push_back(
            {unsigned(std::stoul(part[1])), unsigned(std::stoul("0" + part.str(2))), part[3], part[4]});
    }
}

// What the firmware is told to make the console, for a screen on each board.
void choose_screen(command_line& line)
{
    simulation_options& sim = line.sim;
    // A keyboard chosen with --keyboard is kept.
    if (sim.machine.keyboard.empty())
        sim.machine.keyboard = "lk401";
    std::string console;
    if (sim.board == "3100") {
        console = "1";
    } else if (sim.board == "5100") {
        throw user_error("the 5100 has no screen");
    } else if (sim.board == "5000/25" || sim.board == "5000/50") {
        console = "3,8";
    } else {
        // try_emplace does nothing if --card has already filled slot 0, so the user's own card is
        // not replaced.
        sim.cards.try_emplace(0, "PMAG-BA");
        console = sim.board == "5000/200" ? "0,7" : "0,3";
    }
    // complete() applies --env after this with plain assignment, so an osconsole given by the user
    // wins.
    sim.firmware.environment.try_emplace("osconsole", console);
}

// Options that a board cannot honour are refused, not ignored.
void check_board_options(const simulation_options& sim)
{
    if (!sim.machine.keyboard.empty() && sim.board == "5100")
        throw user_error("the 5100 has no keyboard or mouse port: --keyboard is for the other boards");
    if (sim.machine.monochrome && sim.board != "3100")
        throw user_error("--monochrome is the 3100's screen; the " + sim.board +
                         " has no monochrome frame buffer");
}

// Turns the parsed options into finished simulation options; it must run after parsing and before
// run(). Whatever cannot be honoured is reported by throwing, before a simulation exists.
void complete(command_line& line)
{
    // This comes before choose_screen(), so the keyboard it looks at is the one the user asked for
    // and not the default that a screen brings.
    check_board_options(line.sim);
    place_peripherals(line);
    if (line.screen)
        choose_screen(line);
    firmware_options& firmware = line.sim.firmware;
    // With --control, standard input carries commands, so even a terminal there does not count as
    // a user at the console.
    const bool interactive = isatty(STDIN_FILENO) && !line.control;
    // --date comes first, then the host's time for an interactive run, then the fixed date. The
    // flag below is set only in the second case, so a date the user chose is not tied to the
    // host's clock.
    line.sim.machine.date = line.date.value_or(interactive ? std::time(nullptr) : fixed_date);
    line.sim.machine.date_from_host = interactive && !line.date;
    firmware.system_type = line.system_type;
    for (const std::string& name : line.quirks)
        firmware.quirks.enable(name);
    for (const std::string& setting : line.environment) {
        // Only the first "=" separates: "a=b=c" sets a to "b=c", and "a=" sets it to an empty
        // string.
        const size_t equals = setting.find('=');
        if (equals == std::string::npos)
            throw user_error("--env takes NAME=VALUE, not " + setting);
        firmware.environment[setting.substr(0, equals)] = setting.substr(equals + 1);
    }
}

// One line for each instruction, before it executes: where it is and its word, or "????????" if that cannot
// be read without side effects (the fetch will then raise the exception). The firmware's routines run on the
// host, so the processor executes nothing in the boot ROM, however long it waits there.
void start_trace(simulation& sim, const std::string& path, std::ofstream& file)
{
    // The observer below keeps references to this stream and to the simulation, so both must
    // outlive the last instruction executed. run() owns them and keeps them until it returns.
    file.open(path);
    if (!file)
        throw user_error(path + ": cannot be written");
    sim.hardware.processor.observe([&sim, &file](uint32_t pc) {
        // Masking reduces a kseg0 or kseg1 address to its physical address, so the ROM is
        // recognised through either segment. The subtraction is unsigned: an address 4 below
        // boot_rom becomes 0xfffffffc and fails the comparison, so one test covers both ends.
        if (pc >= kseg0 && pc < kseg2 && (pc & unmapped_mask) - boot_rom < boot_rom_size)
            return true;
        const std::optional<uint32_t> word = sim.hardware.processor.peek_word(pc);
        file << sim.kernel.describe(pc) << (word ? format(" %08x\n", *word) : std::string(" ????????\n"));
        return true;
    });
}

// Builds the machine, lets the control channel, GDB or the console drive it, then reports on
// standard error. The control channel replaces everything after it, so the limit, the trace and
// the closing reports belong to the other ways of running.
exit_status run(const command_line& line)
{
    simulation sim(line.sim);
    if (line.control) {
        serve_control_channel(sim);
        return stopped_in_order;
    }
    // The optional is tested for presence, not value, so port 0 still starts the stub. A false
    // result ends the run here; otherwise execution carries on at the console.
    if (line.gdb_port && !serve_gdb(sim, *line.gdb_port))
        return stopped_in_order;

    // Declared after sim, as are the stream and the window below, so that they are destroyed
    // before the simulation they work with.
    std::optional<profiler> profile;
    if (line.profile)
        profile.emplace(sim);
    std::ofstream trace;
    if (!line.trace.empty())
        start_trace(sim, line.trace, trace);
    std::optional<window> shown;
    if (line.screen)
        shown.emplace(sim.hardware);
    // The limit is converted from simulated seconds to the machine's own time units. A null window
    // pointer means that there is no screen.
    const console_end end = run_console(sim, line.limit ? sim.hardware.time.from_seconds(*line.limit) : never,
                                        shown ? &*shown : nullptr);

    exit_status status = stopped_in_order;
    // The crash is tested first, so a machine that has strayed when its time runs out yields 2,
    // not 3. Ends other than the two named below leave the status at 0.
    if (sim.current_state() == simulation::state::crashed) {
        std::cerr << "\ndecsim: the processor has strayed into the firmware\n";
        status = crashed;
    } else if (end == console_end::time_limit || end == console_end::input_ended) {
        std::cerr << (end == console_end::time_limit ? "\ndecsim: time is up\n"
                                                     : "\ndecsim: no more input\n");
        status = still_running;
    }
    // A run that did not stop in order is dumped even without --dump.
    if (line.dump || status != stopped_in_order)
        std::cerr << sim.dump();
    if (line.counters)
        for (const auto& [name, value] : sim.counters())
            std::cerr << format("%12lu %s\n", static_cast<unsigned long>(value), name.c_str());
    if (profile)
        for (const auto& [name, count] : profile->result())
            std::cerr << format("%12lu %s\n", static_cast<unsigned long>(count), name.c_str());
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app("A DECstation with its firmware and boot loader. The terminal is its serial console.",
                 "decsim");
    // Declared outside the try block and filled through references that the describe functions
    // hand to the parser; defaults set in its members survive where an option is absent.
    command_line line;
    describe_machine_options(app, line);
    describe_firmware_options(app, line);
    describe_debugging_options(app, line);
    try {
        app.parse(argc, argv);
        complete(line);
        return run(line);
    } catch (const CLI::Success& request) {
        // CLI11 throws Success for requests such as --help; exit() prints the text and returns 0.
        // This handler must come first, because Success also derives from std::exception and would
        // otherwise be reported as an error.
        return app.exit(request);
    } catch (const std::exception& error) {
        // Parse errors land here too, so they yield 1 and not CLI11's own exit codes.
        std::cerr << "decsim: " << error.what() << '\n';
        return refused;
    }
}
