/*
 * Turns text commands into calls on a simulation. Each input line is split into arguments, its
 * first word is looked up in the machine's command table, and the handler's text goes back after
 * "ok", or a user_error's message after "error". Handlers take their arguments from the line in
 * order, so the order of reads in the code is the syntax of the command. Of the commands added
 * here, "run" is the one that advances simulated time. Serial output gathers in one buffer for
 * each line until a command takes it out.
 */
#include "host/control.h"

#include "core/error.h"
#include "host/profiler.h"
#include "net/back_ends.h"
#include "usb/bus.h"

#include <iostream>
#include <utility>

namespace decsim {
namespace {

// Handlers capture this and stay in the machine's table, as do the output callbacks in its lines,
// so the channel has to live as long as either can be called.
class control_channel {
public:
    explicit control_channel(simulation& sim);

    std::string answer(const std::string& line);

private:
    // Adds a command whose answer is empty.
    template <typename Action>
    void add_action(const std::string& name, Action action)
    {
        commands_[name] = [action](arguments& args) {
            action(args);
            return "";
        };
    }
    void add_line_commands();
    void add_memory_commands();
    void add_disk_commands();
    void add_scsi_commands();
    void add_report_commands();

    void console_output(uint8_t byte);
    std::string run(arguments&);
    uint32_t address(arguments&) const;
    scsi_disk& disk(arguments&) const;
    scsi_target& target(arguments&) const;
    scsi_unit& first_unit(arguments&) const;
    const profiler& running_profiler() const;

    simulation& sim_;
    machine& hardware_;
    command_table& commands_;
    // Output not yet collected, by line; run() and "output" both empty an entry as they read it,
    // so a byte is reported once.
    std::map<const serial_line*, std::string> output_;
    bool stop_on_output_ = false;
    timer console_quiet_;
    std::optional<profiler> profiler_;
};

control_channel::control_channel(simulation& sim)
    : sim_(sim), hardware_(sim.hardware), commands_(hardware_.commands),
      console_quiet_(hardware_.time, [this] { sim_.pause(); })
{
    commands_["run"] = [this](arguments& args) { return run(args); };
    add_line_commands();
    add_memory_commands();
    add_disk_commands();
    add_scsi_commands();
    add_report_commands();
}

// A line of output is complete at its newline, and a prompt when nothing follows it for a moment.
void control_channel::console_output(uint8_t byte)
{
    // Five milliseconds of simulated time. After "login: " without a newline, the timer started by
    // the last byte runs out and pauses the run, while a newline pauses it at once.
    constexpr unsigned prompt_microseconds = 5000;
    output_[&hardware_.line("console")] += char(byte);
    if (stop_on_output_ && byte == '\n')
        sim_.pause();
    else if (stop_on_output_)
        console_quiet_.start_microseconds(prompt_microseconds);
}

std::string control_channel::run(arguments& args)
{
    // The argument is a length of time, not a moment: at 2.0 s, "run 0.5" ends at 2.5 s at the
    // latest. With the word "output" after it, the run may end sooner, at a line or prompt.
    const cycles until = hardware_.time.now + hardware_.time.from_seconds(args.real());
    stop_on_output_ = !args.empty() && args.word() == "output";
    sim_.poll_serial_cables();
    resume_hub_ports();
    if (sim_.running())
        sim_.run(until);
    pause_hub_ports();
    sim_.flush_serial_cables();
    // A timer still pending here would pause a later run, even one not asked to stop on output.
    console_quiet_.stop();
    // Swapping in an empty buffer returns just the output since the last collection; hex keeps its
    // newlines out of the one-line answer.
    return format("%s %.9f ", sim_.state_name(), hardware_.time.seconds()) +
           to_hex(std::exchange(output_[&hardware_.line("console")], {}));
}

void control_channel::add_line_commands()
{
    for (const auto& [name, line] : hardware_.lines)
        if (!line->has_peripheral)
            line->on_output = [this, line = line](uint8_t byte) { output_[line] += char(byte); };
    // Set after the loop, since the loop may have given the console the plain collector, which
    // would never pause a run.
    hardware_.line("console").on_output = [this](uint8_t byte) { console_output(byte); };

    add_action("type", [this](arguments& args) {
        serial_line& line = hardware_.line(args.word());
        line.send(args.bytes());
    });
    add_action("type-damaged", [this](arguments& args) {
        serial_line& line = hardware_.line(args.word());
        const uint8_t byte = args.number();
        // Any word but "framing" makes it a parity error, so exactly one of the two flags is set.
        const bool framing = args.word() == "framing";
        line.send({.byte = byte, .framing_error = framing, .parity_error = !framing});
    });
    add_action("break",
               [this](arguments& args) { hardware_.line(args.word()).send({.framing_error = true}); });
    add_action("modem", [this](arguments& args) {
        serial_line& line = hardware_.line(args.word());
        // Read in its own statement because C++ does not fix the order in which the arguments of a
        // call are evaluated, and the carrier comes first on the line.
        const bool carrier = args.number();
        line.set_modem_inputs(carrier, args.number());
    });
    commands_["output"] = [this](arguments& args) {
        return to_hex(std::exchange(output_[&hardware_.line(args.word())], {}));
    };
    commands_["line"] = [this](arguments& args) {
        const serial_line& line = hardware_.line(args.word());
        return format("speed=%u setting=%u dtr=%d rts=%d break=%d", line.speed(), line.setting(),
                      line.data_terminal_ready, line.request_to_send, line.in_break);
    };
}

uint32_t control_channel::address(arguments& args) const
{
    const std::string word = args.word();
    // A word that starts with a digit is a number, and any other is looked up as a kernel symbol.
    // The cast keeps isdigit() from getting a negative char.
    if (std::isdigit(uint8_t(word[0])))
        return arguments(word).number();
    if (const auto found = sim_.kernel.address_of(word))
        return *found;
    throw user_error("the kernel has no symbol " + word);
}

void control_channel::add_memory_commands()
{
    commands_["symbol"] = [this](arguments& args) { return format("%u", address(args)); };
    commands_["read"] = [this](arguments& args) {
        uint32_t at = address(args);
        std::string bytes;
        for (uint64_t left = args.number(); left > 0; left--, at++) {
            const auto byte = hardware_.processor.peek(at);
            if (!byte)
                throw user_error(format("cannot read 0x%08x", at));
            bytes += char(*byte);
        }
        return to_hex(bytes);
    };
    add_action("write", [this](arguments& args) {
        uint32_t at = address(args);
        // Bytes go in one at a time, so those before a failing address stay written. By then at
        // has moved past that address, hence at - 1 in the message.
        for (const uint8_t byte : args.bytes())
            if (!hardware_.processor.poke(at++, byte))
                throw user_error(format("cannot write 0x%08x", at - 1));
    });
}

scsi_disk& control_channel::disk(arguments& args) const
{
    // Numbers past the end of sim_.disks continue on USB: with three disks there, 4 asks for USB
    // storage disk 1. Without USB such a number finds nothing.
    const uint64_t number = args.number();
    // The disks behind USB models come after the others.
    scsi_disk* found = number < sim_.disks.size() ? sim_.disks[number]
                       : hardware_.usb            ? hardware_.usb->storage_disk(number - sim_.disks.size())
                                                  : nullptr;
    if (!found)
        throw user_error("no such disk");
    return *found;
}

// Targets are numbered through all the buses, and then through the mass-storage devices on USB.
scsi_target& control_channel::target(arguments& args) const
{
    // If id_count were 8, number 11 would be target 3 on bus 1, and with two buses 17 would be USB
    // storage target 1.
    const uint64_t number = args.number(), bus = number / scsi_bus::id_count;
    const uint64_t first_usb = hardware_.scsi_buses.size() * scsi_bus::id_count;
    scsi_target* found = bus < hardware_.scsi_buses.size()
                             ? hardware_.scsi_buses[bus]->target(number % scsi_bus::id_count)
                         : hardware_.usb ? hardware_.usb->storage_target(number - first_usb)
                                         : nullptr;
    if (!found)
        throw user_error("no such SCSI target");
    return *found;
}

scsi_unit& control_channel::first_unit(arguments& args) const
{
    scsi_unit* unit = target(args).unit(0);
    if (!unit)
        throw user_error("the target has no unit 0");
    return *unit;
}

void control_channel::add_disk_commands()
{
    add_action("disk-fail", [this](arguments& args) {
        scsi_disk& d = disk(args);
        // Braces evaluate their items from left to right, so the direction word is read first and
        // then the three numbers. Parentheses would not promise that.
        d.add_bad_range({args.word() == "write", args.number(), args.number(), args.number()});
    });
    add_action("disk-heal", [this](arguments& args) { disk(args).clear_bad_ranges(); });
    add_action("disk-protect", [this](arguments& args) {
        scsi_disk& d = disk(args);
        d.write_protected = args.number();
    });
    add_action("power-cut", [this](arguments& args) { sim_.cut_power(args.number()); });
    add_action("power-cut-at-write", [this](arguments& args) {
        scsi_disk& d = disk(args);
        // The argument counts from now: with 10 writes counted and 3 given, last is 13. The seed
        // is also read now, because args is gone by the time on_write is called.
        const uint64_t last = d.counts.writes + args.number();
        d.on_write = [this, &d, last, seed = args.number()] {
            if (d.counts.writes == last)
                sim_.cut_power(seed);
        };
    });
}

void control_channel::add_scsi_commands()
{
    add_action("scsi-fail", [this](arguments& args) {
        // Each call takes the next argument and keeps its low eight bits; the braces below fix the
        // order of the calls.
        const auto byte = [&] { return uint8_t(args.number()); };
        scsi_unit& unit = first_unit(args);
        unit.inject(scsi_unit::fault{byte(), unsigned(args.number()), byte(), {byte(), byte(), byte()}});
    });
    add_action("scsi-forge", [this](arguments& args) {
        scsi_unit& unit = first_unit(args);
        unit.inject(scsi_unit::forgery{uint8_t(args.number()), args.number(), args.bytes()});
    });
    add_action("scsi-short", [this](arguments& args) {
        scsi_unit& unit = first_unit(args);
        const auto opcode = uint8_t(args.number());
        const auto count = unsigned(args.number());
        unit.inject(scsi_unit::shortfall{opcode, count, size_t(args.number())});
    });
    commands_["scsi-log"] = [this](arguments& args) {
        std::string text;
        // Taking the log leaves it empty, so a second "scsi-log" shows only what was logged since.
        for (const auto& cdb : std::exchange(target(args).command_log, {}))
            text += to_hex(std::string(cdb.begin(), cdb.end())) + " ";
        return text;
    };
    add_action("scsi-stall", [this](arguments& args) {
        scsi_target& t = target(args);
        t.stalls = args.number();
    });
    add_action("scsi-misidentify", [this](arguments& args) {
        scsi_target& t = target(args);
        t.misidentifies = args.number();
    });
    add_action("scsi-parity", [this](arguments& args) {
        scsi_target& t = target(args);
        t.parity_errors = args.number();
        // Without the third word parity_at_end becomes false, even if an earlier command had set
        // it.
        const std::string where = args.empty() ? "" : args.word();
        if (!where.empty() && where != "end")
            throw user_error("scsi-parity TARGET COUNT [end]");
        t.parity_at_end = where == "end";
    });
    add_action("scsi-absent", [this](arguments& args) {
        scsi_target& t = target(args);
        t.absent = args.number();
    });
}

const profiler& control_channel::running_profiler() const
{
    if (!profiler_)
        throw user_error("no profile is being taken");
    return *profiler_;
}

void control_channel::add_report_commands()
{
    commands_["counters"] = [this](arguments&) {
        std::string text;
        for (const auto& [name, value] : sim_.counters())
            text += name + "=" + std::to_string(value) + " ";
        return text;
    };
    commands_["dump"] = [this](arguments&) { return to_hex(sim_.dump()); };
    commands_["screen-dump"] = [this](arguments& args) {
        const std::string path = args.word();
        const uint64_t number = args.empty() ? 0 : args.number();
        if (number >= hardware_.screens.size())
            throw user_error("there is no such screen");
        const picture shown = hardware_.screens[number]->show();
        write_png(shown, path);
        return format("%u %u", shown.width, shown.height);
    };
    add_action("profile-start", [this](arguments& args) {
        // emplace() ends a profile already running before it builds the new one, so the old
        // destructor cannot unhook the new observer. The marks are looked up before that, start
        // and then stop, so an unknown symbol leaves the old profile running.
        if (args.empty())
            profiler_.emplace(sim_);
        else
            profiler_.emplace(sim_, profiler::lap_marks{address(args), address(args)});
    });
    commands_["laps"] = [this](arguments&) {
        std::string text;
        for (uint64_t lap : running_profiler().laps())
            text += std::to_string(lap) + " ";
        return text;
    };
    commands_["profile-stop"] = [this](arguments&) {
        std::string text;
        for (const auto& [name, count] : running_profiler().result())
            text += std::to_string(count) + " " + name + "\n";
        profiler_.reset();
        return to_hex(text);
    };
}

std::string control_channel::answer(const std::string& line)
{
    // A user_error from the lookup or a handler becomes an answer, and the channel goes on with
    // the next line. Other exceptions are not caught here.
    try {
        arguments args(line);
        const std::string name = args.word();
        const auto found = commands_.find(name);
        if (found == commands_.end())
            throw user_error("this machine has no command " + name);
        return "ok " + found->second(args);
    } catch (const user_error& error) {
        return std::string("error ") + error.what();
    }
}

} // namespace

void serve_control_channel(simulation& sim)
{
    std::ios::sync_with_stdio(false);
    control_channel channel(sim);
    // Sent once the commands are in place, so a client can wait for it before its first line. endl
    // flushes here and below, or a client waiting for its answer could hang.
    std::cout << "ok" << std::endl;
    for (std::string line; std::getline(std::cin, line);)
        std::cout << channel.answer(line) << std::endl;
}

} // namespace decsim
