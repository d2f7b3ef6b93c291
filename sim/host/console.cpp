#include "host/console.h"

#include "devices/rtc.h"
#include "host/window.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace decsim {
namespace {

constexpr char escape_key = 0x1d;
constexpr double step_seconds = 0.01;

volatile std::sig_atomic_t interrupted = false;
termios saved_modes;

double real_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double fraction(double seconds) { return seconds - std::floor(seconds); }

void restore_terminal() { tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_modes); }

void make_terminal_raw()
{
    tcgetattr(STDIN_FILENO, &saved_modes);
    for (const int fatal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGQUIT, SIGPIPE})
        std::signal(fatal, [](int number) {
            restore_terminal();
            std::signal(number, SIG_DFL);
            std::raise(number);
        });
    termios modes = saved_modes;
    cfmakeraw(&modes);
    modes.c_oflag = saved_modes.c_oflag; // the firmware's console sends bare newlines
    tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
}

// What both kinds of console do: run in steps, and notice when the machine has nothing more to say or do.
class console {
public:
    console(simulation& sim, cycles limit, window* shown)
        : sim_(sim), line_(sim.hardware.line("console")), limit_(limit), window_(shown)
    {
        line_.on_output = [this](uint8_t byte) {
            std::putchar(byte);
            note_activity();
        };
        for (const int number : {SIGINT, SIGTERM, SIGHUP})
            std::signal(number, [](int) { interrupted = true; });
    }

    console_end at_terminal();
    console_end from_file();

private:
    double now() const { return sim_.hardware.time.seconds(); }
    void note_activity() { last_active_ = now(); }
    std::optional<console_end> step();

    simulation& sim_;
    serial_line& line_;
    cycles limit_;
    window* window_;
    double last_active_ = 0;
};

std::optional<console_end> console::step()
{
    const timeline& time = sim_.hardware.time;
    const uint64_t before = sim_.hardware.processor.counts.user_instructions;
    sim_.run(std::min(limit_, time.now + time.from_seconds(step_seconds)));
    std::fflush(stdout);
    if (sim_.hardware.processor.counts.user_instructions != before)
        note_activity();
    if (!sim_.running())
        return console_end::machine_stopped;
    if (interrupted || (window_ && !window_->refresh()))
        return console_end::user_quit;
    return time.now >= limit_ ? std::optional(console_end::time_limit) : std::nullopt;
}

console_end console::at_terminal()
{
    // The waits of a boot (for the SCSI bus, mostly) are not worth sitting through, so the machine runs
    // unpaced for its first seconds, or until a key is typed. A clock that takes the host's time is set, when
    // the guest reads it, behind the host by what the machine may still skip, so that it is right once pacing
    // begins; a machine that a network back end has held to real time so far will not get ahead, and skips
    // nothing.
    constexpr double unpaced_seconds = 12, held_slack = 1;
    const double started = real_seconds() - now();
    bool paced = false;
    std::optional<double> lead; // simulated minus real seconds, at which pacing begins
    if (rtc* clock = sim_.hardware.clock; clock && clock->takes_host_time()) {
        clock->take_host_time_when_read([&] {
            const double simulated = now(), real = real_seconds(), wall = wall_seconds();
            const bool held = paced || simulated - (real - started) < held_slack;
            double budget = held ? 0 : std::max(0.0, unpaced_seconds - simulated);
            // The chip's seconds turn with the simulated ones; the host's are made to turn with them.
            budget += std::remainder(fraction(wall - budget) - fraction(simulated), 1.0);
            lead = simulated - real + budget;
            return time_t(std::floor(wall - budget));
        });
    }
    std::cerr << "decsim: DECstation " << sim_.hardware.model.name
              << ". Ctrl-] then q quits, b sends BREAK, d shows the processor.\n";
    terminal_keys keys(sim_);
    for (;;) {
        if (const auto end = step())
            return *end;
        paced = paced || (lead ? now() - real_seconds() >= *lead : keys.typed() || now() > unpaced_seconds);
        if (!keys.take(paced))
            return console_end::user_quit;
    }
}

console_end console::from_file()
{
    constexpr double quiet_seconds = 10;
    for (;;) {
        if (const auto end = step())
            return *end;
        if (now() - last_active_ < quiet_seconds)
            continue;
        note_activity();
        if (std::string text; std::getline(std::cin, text))
            line_.send(text + '\r');
        else if (limit_ == never)
            return console_end::input_ended;
    }
}

} // namespace

terminal_keys::terminal_keys(simulation& sim) : sim_(sim) { make_terminal_raw(); }

terminal_keys::~terminal_keys() { restore_terminal(); }

bool terminal_keys::take(bool paced)
{
    // Simulated time may pass no faster than real time; it never hurries to make up for being slow, as after
    // a long stop in the debugger.
    constexpr double slack = 0.1;
    int wait_milliseconds = 0;
    if (paced) {
        const double simulated = sim_.hardware.time.seconds();
        const double real = real_seconds();
        if (!offset_ || real - *offset_ > simulated + slack)
            offset_ = real - simulated;
        wait_milliseconds = std::max(0, int(1000 * (simulated - (real - *offset_))));
    }
    pollfd keyboard = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (poll(&keyboard, 1, wait_milliseconds) <= 0)
        return true;
    serial_line& line = sim_.hardware.line("console");
    char keys[256];
    const ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
    for (const char key : std::string_view(keys, std::max<ssize_t>(count, 0))) {
        key_pressed_ = true;
        if (!escaped_ && key == escape_key) {
            escaped_ = true;
            continue;
        }
        if (!escaped_ || key == escape_key)
            line.send({&key, 1});
        else if (key == 'q')
            return false;
        else if (key == 'b')
            line.send({.framing_error = true});
        else if (key == 'd')
            std::cerr << '\n' << sim_.dump();
        escaped_ = false;
    }
    return count > 0;
}

console_end run_console(simulation& sim, cycles limit, window* shown)
{
    console c(sim, limit, shown);
    return isatty(STDIN_FILENO) ? c.at_terminal() : c.from_file();
}

} // namespace decsim
