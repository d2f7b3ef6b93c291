// The scripted chip and the kernel services the chip code calls on the host.
#include "scripted_chip.h"

#include "kern/alloc/kmem.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The chip constructed last, which the register slots and delay() use whichever softc they are
// given. A second chip built while the first lives takes over its register traffic.
scripted_chip* running;
std::string console;

uint32_t chip_read(athn_softc*, uint32_t reg)
{
    // A scripted answer hides the stored value, and may change state on each read, as a latch
    // does.
    if (auto it = running->answers.find(reg); it != running->answers.end())
        return it->second();
    return running->reg(reg);
}

void chip_write(athn_softc*, uint32_t reg, uint32_t value)
{
    // Stored and logged before the hook runs, so on_write sees the new value and can replace it in
    // regs.
    running->regs[reg] = value;
    running->writes.emplace_back(reg, value);
    if (running->on_write)
        running->on_write(reg, value);
}

int chip_barrier(athn_softc*) { return 0; }

void say(const char* format, va_list arguments)
{
    // Text beyond 511 characters is cut.
    char line[512];
    vsnprintf(line, sizeof line, format, arguments);
    console += line;
}

} // namespace

scripted_chip::scripted_chip(uint16_t mac_ver)
{
    running = this;
    sc.mac_ver = mac_ver;
    sc.ops.read = chip_read;
    sc.ops.write = chip_write;
    sc.ops.write_barrier = chip_barrier;
    // The console is shared by successive chips, so text left by an earlier one is dropped here.
    console.clear();
}

scripted_chip::~scripted_chip()
{
    // eep_size must still be the size the image was allocated with.
    if (sc.eep != nullptr)
        kmem_free(sc.eep, sc.eep_size);
    // An older chip that dies must not unhook a newer one.
    if (running == this)
        running = nullptr;
}

std::vector<uint32_t> scripted_chip::written(uint32_t r) const
{
    std::vector<uint32_t> values;
    for (const auto& [reg, value] : writes)
        if (reg == r)
            values.push_back(value);
    return values;
}

std::string scripted_chip::output() { return std::exchange(console, {}); }

scripted_chip* current_chip() { return running; }

void delay(int microseconds)
{
    if (running != nullptr)
        running->waited_us += unsigned(microseconds);
}

void aprint_error_dev(device*, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    say(format, arguments);
    va_end(arguments);
}

void aprint_normal_dev(device*, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    say(format, arguments);
    va_end(arguments);
}

void aprint_verbose_dev(device*, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    say(format, arguments);
    va_end(arguments);
}
