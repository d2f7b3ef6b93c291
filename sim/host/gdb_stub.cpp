/*
 * Serves one GDB connection: packets are read from the socket, turned by answer() into calls on
 * the processor or the simulation, and replied to in turn. The machine moves only while a continue
 * or step packet is handled; resume() then hooks the processor's observer, runs in short slices
 * and looks at the socket and the user's input between them. Breakpoints are addresses compared
 * with the program counter, so setting one leaves memory unchanged. A detach, a kill, a lost
 * connection or the user's quit ends the session.
 */
#include "host/gdb_stub.h"

#include "host/console.h"

#include "core/error.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/tcp.h>
#include <numeric>
#include <poll.h>
#include <unistd.h>

namespace decsim {
namespace {

// GDB's numbering of the 32-bit MIPS registers, after the general ones.
enum {
    // The 32 floating-point registers fill 38 to 69, which is why reg_fcsr is 70; reg_count comes
    // to 72.
    reg_status = 32,
    reg_lo,
    reg_hi,
    reg_bad_address,
    reg_cause,
    reg_pc,
    reg_f0,
    reg_fcsr = 70,
    reg_fir,
    reg_count
};

constexpr const char *stopped_by_trap = "S05", *stopped_by_user = "S02", *exited = "W00", *failed = "E01";

int accept_one_connection(uint16_t port)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0), yes = 1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 1) != 0)
        throw user_error(format("cannot listen on port %u: %s", port, std::strerror(errno)));
    // Port 0 lets the system choose a port, so the real number is asked for before it is printed.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::fprintf(stderr, "decsim: waiting for gdb: target remote :%u\n", ntohs(address.sin_port));
    const int connection = accept(listener, nullptr, nullptr);
    close(listener);
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return connection;
}

class gdb_stub {
public:
    gdb_stub(simulation& sim, uint16_t port)
        : sim_(sim), processor_(sim.hardware.processor), socket_(accept_one_connection(port))
    {}
    ~gdb_stub()
    {
        // The observer set by resume() refers to that call's locals, so it has to go before anyone
        // else runs the machine.
        processor_.observe(nullptr);
        close(socket_);
    }

    bool serve();

private:
    std::optional<char> receive_byte();
    std::optional<std::string> receive_packet();
    void send_packet(const std::string& body);
    std::string answer(const std::string& packet);
    uint32_t read_register(unsigned number) const;
    void write_register(unsigned number, uint32_t value);
    std::string read_memory(uint32_t address, uint32_t size);
    const char* resume(bool one_step);
    void forward_piped_input();
    bool quit_ = false; // the user left with Ctrl-] q

    simulation& sim_;
    cpu& processor_;
    int socket_;
    std::set<uint32_t> breakpoints_;
};

std::optional<char> gdb_stub::receive_byte()
{
    char byte;
    return recv(socket_, &byte, 1, 0) == 1 ? std::optional(byte) : std::nullopt;
}

// TCP has checked the data already, so the checksum is skipped.
std::optional<std::string> gdb_stub::receive_packet()
{
    std::string body;
    while (const auto byte = receive_byte()) {
        if (*byte == '#') {
            receive_byte();
            receive_byte();
            send(socket_, "+", 1, MSG_NOSIGNAL);
            return body;
        }
        // A '$' starts the body afresh, which drops acknowledgements and interrupt bytes sent
        // between packets: "+$g#67" gives "g".
        body = *byte == '$' ? "" : body + *byte;
    }
    return std::nullopt;
}

void gdb_stub::send_packet(const std::string& body)
{
    // The checksum is the sum of the characters modulo 256: "OK" is 4f + 4b = 9a in hex and goes
    // out as "$OK#9a".
    const std::string packet =
        "$" + body + format("#%02x", uint8_t(std::accumulate(body.begin(), body.end(), 0)));
    send(socket_, packet.data(), packet.size(), MSG_NOSIGNAL);
}

uint32_t gdb_stub::read_register(unsigned number) const
{
    switch (number) {
    case reg_status:
        return processor_.peek_cop0(cop0_register::status);
    case reg_lo:
        return processor_.lo;
    case reg_hi:
        return processor_.hi;
    case reg_bad_address:
        return processor_.peek_cop0(cop0_register::bad_address);
    case reg_cause:
        return processor_.peek_cop0(cop0_register::cause);
    case reg_pc:
        return processor_.pc();
    case reg_fcsr:
        return processor_.fp_unit.read_control(fpu::status_register);
    case reg_fir:
        return processor_.fp_unit.read_control(fpu::revision_register);
    default:
        // Beyond the general registers, only 38 to 69 may get here, so callers must keep number
        // below reg_count.
        return number < gpr_count ? processor_.r[number] : processor_.fp_unit.words[number - reg_f0];
    }
}

void gdb_stub::write_register(unsigned number, uint32_t value)
{
    // Register zero and the numbers that no branch names, such as reg_cause, are left unchanged.
    if (number > zero && number < gpr_count)
        processor_.r[number] = sign_extend(value);
    else if (number == reg_status)
        processor_.write_cop0(cop0_register::status, value);
    else if (number == reg_lo || number == reg_hi)
        (number == reg_lo ? processor_.lo : processor_.hi) = sign_extend(value);
    else if (number == reg_pc)
        processor_.jump(value);
    else if (number >= reg_f0 && number < reg_fcsr)
        processor_.fp_unit.words[number - reg_f0] = value;
    else if (number == reg_fcsr)
        processor_.fp_unit.write_control(fpu::status_register, value);
}

std::string gdb_stub::read_memory(uint32_t address, uint32_t size)
{
    std::string bytes;
    // The size is tested before the peek, so no byte past the range is read. A range that runs
    // into unreadable memory gives the bytes before it: 8 asked for and 4 readable make 8 hex
    // digits.
    for (std::optional<uint8_t> byte; bytes.size() < size && (byte = processor_.peek(address++));)
        bytes += char(*byte);
    return bytes.empty() ? failed : to_hex(bytes);
}

// Input from a file or pipe goes to the console as it comes.
void gdb_stub::forward_piped_input()
{
    pollfd input = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    char text[256];
    if (poll(&input, 1, 0) <= 0)
        return;
    const ssize_t count = read(STDIN_FILENO, text, sizeof text);
    if (count > 0)
        sim_.hardware.line("console").send({text, size_t(count)});
}

// A branch and its delay slot count as one step.
const char* gdb_stub::resume(bool one_step)
{
    const timeline& time = sim_.hardware.time;
    const cycles start = time.now;
    bool hit = false;
    processor_.observe([&](uint32_t pc) {
        // Time must have moved since the start, or continuing from a breakpoint would stop on it
        // again at once. A step from a branch at 0x1000 passes the slot at 0x1004 and stops at the
        // instruction after it, unless the slot has a breakpoint. Once set, hit stays set.
        hit = hit ||
              (time.now != start && (breakpoints_.contains(pc) || (one_step && !processor_.in_delay_slot())));
        if (hit)
            sim_.pause();
        return !hit;
    });
    // At a terminal its keys and their escapes work as on the console, and time is held to the wall clock.
    std::optional<terminal_keys> keys;
    if (isatty(STDIN_FILENO))
        keys.emplace(sim_);
    pollfd debugger = {.fd = socket_, .events = POLLIN, .revents = 0};
    bool quit = false;
    // Anything readable on the socket ends the loop, be it GDB's interrupt byte or a closed
    // connection; the byte stays there for receive_packet() to skip. Each slice is at most 0.01 s
    // of simulated time, which limits how late this is noticed.
    while (!hit && !quit && sim_.running() && poll(&debugger, 1, 0) == 0) {
        sim_.run(time.now + time.from_seconds(0.01));
        std::fflush(stdout);
        if (keys)
            quit = !keys->take(true);
        else
            forward_piped_input();
    }
    if (quit) {
        // As at the console, Ctrl-] q ends the simulator; the debugger is told that the program exited.
        sim_.pause();
        quit_ = true;
        return exited;
    }
    return hit ? stopped_by_trap : sim_.running() ? stopped_by_user : exited;
}

std::string gdb_stub::answer(const std::string& packet)
{
    // These have 64 bits because GDB may send a sign-extended address; ffffffff80001000 is
    // narrowed to 80001000 where it is used.
    unsigned long long address = 0, size = 0;
    const char* rest = packet.c_str() + !packet.empty();
    const auto payload = [&](char separator) { return from_hex(packet.substr(packet.find(separator) + 1)); };
    switch (packet[0]) {
    case '?':
        return stopped_by_trap;
    case 'g': {
        std::string text;
        // Registers go out in the machine's byte order, lowest byte first, so 0x12345678 is sent
        // as 78563412.
        for (unsigned number = 0; number < reg_count; number++)
            text += format("%08x", __builtin_bswap32(read_register(number)));
        return text;
    }
    case 'P': {
        uint32_t value = 0;
        payload('=').copy(reinterpret_cast<char*>(&value), sizeof value);
        write_register(std::strtoul(rest, nullptr, 16), value);
        return "OK";
    }
    case 'm':
        return std::sscanf(rest, "%llx,%llx", &address, &size) == 2 ? read_memory(address, size) : failed;
    case 'M':
        address = std::strtoull(rest, nullptr, 16);
        for (const uint8_t byte : payload(':'))
            if (!processor_.poke(address++, byte))
                return failed;
        return "OK";
    case 'Z':
    case 'z':
        // The type is matched but not counted, so a result of 1 means that it began with 0 or 1, a
        // breakpoint, and that an address followed.
        if (std::sscanf(rest, "%*[01],%llx", &address) != 1)
            return ""; // no watchpoints
        if (packet[0] == 'Z')
            breakpoints_.insert(address);
        else
            breakpoints_.erase(address);
        return "OK";
    case 'c':
    case 's':
        return resume(packet[0] == 's');
    case 'D':
    case 'H':
        return "OK";
    default:
        return packet == "qAttached" ? "1" : "";
    }
}

bool gdb_stub::serve()
{
    sim_.hardware.line("console").on_output = [](uint8_t byte) { std::putchar(byte); };
    while (const auto packet = receive_packet()) {
        if (*packet == "k")
            break;
        // The reply goes out before a detach or a quit ends the session, so GDB is not left
        // waiting.
        send_packet(answer(*packet));
        if (packet->starts_with('D'))
            return true;
        if (quit_)
            return false;
    }
    return false;
}

} // namespace

bool serve_gdb(simulation& sim, uint16_t port) { return gdb_stub(sim, port).serve(); }

} // namespace decsim
