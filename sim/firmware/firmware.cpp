/*
 * Plays the boot loader and the ROM routines for a kernel on the simulated machine. The
 * constructor fills the ROM with the call vector and the environment and hooks jumps into it;
 * boot() then resets the machine, loads the kernel, adds boot records and arguments, and jumps.
 * When the kernel calls the ROM, enter() picks the routine by offset, and the result goes back
 * through return_with(), or the call ends in on_exit. Set on_exit before booting, as calling an
 * empty std::function throws.
 */
#include "firmware/firmware.h"

#include "core/error.h"

#include <algorithm>
#include <cstring>

namespace decsim {
namespace {

// Entry points, as offsets in the ROM. Those below 0x200 are fixed by the older firmware.
enum entry : uint32_t {
    entry_reset = 0x000,
    entry_monitor = 0x018,
    entry_autoboot = 0x028,
    entry_getchar = 0x060,
    entry_printf = 0x088,
    entry_getenv = 0x108,
    entry_slot_address = 0x400,
    entry_system_id = 0x408,
    entry_bitmap = 0x410,
    entry_halt = 0x418,
    entry_command = 0x420,
    entry_unsupported = 0x428,
};

constexpr unsigned vector_slots = 44;
constexpr std::pair<unsigned, entry> vector_entries[] = {
    {9, entry_getchar},    {12, entry_printf}, {25, entry_getenv}, {27, entry_slot_address},
    {32, entry_system_id}, {33, entry_bitmap}, {39, entry_halt},   {43, entry_command},
};

constexpr uint32_t rom_address = kseg1 + boot_rom;
// Data starts past the last entry offset, 0x428, so no string or table lies where a jump means a
// routine call.
constexpr uint32_t vector_offset = 0x1000;
constexpr uint32_t long_bitmap_size = 15 * kilobyte;
// The register's number is added, so a stray 0xdead0008 in the guest tells that it came from
// register 8.
constexpr uint32_t scratch_pattern = 0xdead0000;

std::span<const uint8_t> bytes_of(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1};
}

} // namespace

void firmware_quirks::enable(const std::string& name)
{
    const std::pair<const char*, bool*> known[] = {
        {"no-boot-records", &no_boot_records},
        {"dirty-bss", &dirty_bss},
        {"high-stack", &high_stack},
        {"always-vector", &always_vector},
        {"minimal-print", &minimal_print},
        {"long-bitmap", &long_bitmap},
        {"no-bitmap", &no_bitmap},
        {"spread-records", &spread_records},
    };
    const auto found = std::ranges::find_if(known, [&](auto quirk) { return name == quirk.first; });
    if (found == std::end(known))
        throw user_error("unknown firmware quirk " + name);
    *found->second = true;
    no_boot_records |= dirty_bss || high_stack;
}

firmware::firmware(machine& m, const program& kernel, firmware_options options)
    : put_character([&console = m.line("console")](uint8_t c) { console.on_output(c); }), machine_(m),
      kernel_(kernel), options_(std::move(options)),
      rom_(m.add_at<memory_device>(boot_rom, boot_rom_size, boot_rom_size, memory_device::read_only)),
      rom_used_(vector_offset)
{
    if (options_.boot_path.empty())
        options_.boot_path = m.model.boot_path + std::string("zorvik");
    build_rom();
    m.processor.on_rom_entry = [this](uint32_t offset) { enter(offset); };
}

uint32_t firmware::system_id() const
{
    constexpr uint32_t processor_type = 0x82 << 24, revision = 0x0100;
    // Processor type, board type and revision sit in bits 24-31, 16-23 and 0-15: board type 2
    // gives 0x82020100.
    return processor_type | options_.system_type.value_or(machine_.model.system_type) << 16 | revision;
}

// A bit for each page.
std::vector<uint8_t> firmware::memory_bitmap() const
{
    constexpr size_t bytes_per_megabyte = megabyte / page_size / 8;
    std::vector<uint8_t> bitmap(machine_.bus.ram_size() / megabyte * bytes_per_megabyte, 0xff);
    // Both ends of a hole are included. With 4 KB pages a megabyte takes 32 bytes, so a hole from
    // 2 to 3 clears bytes 64 to 127; one beyond the memory stops at the bitmap's end.
    for (const auto& [first, last] : options_.memory_holes)
        for (size_t n = first * bytes_per_megabyte; n < bitmap.size() && n / bytes_per_megabyte <= last; n++)
            bitmap[n] = 0;
    if (options_.quirks.long_bitmap)
        bitmap.resize(long_bitmap_size);
    return options_.quirks.no_bitmap ? std::vector<uint8_t>() : bitmap;
}

uint32_t firmware::add_to_rom(std::span<const uint8_t> bytes)
{
    if (bytes.size() > rom_.size() - rom_used_)
        throw user_error("the firmware's environment is too large");
    std::ranges::copy(bytes, rom_.bytes() + rom_used_);
    const uint32_t address = rom_address + rom_used_;
    // Keeps the next item on a word boundary: a 5-byte string advances by 8.
    rom_used_ += (bytes.size() + 3) & ~3;
    return address;
}

void firmware::build_rom()
{
    uint32_t vector[vector_slots];
    std::ranges::fill(vector, rom_address + entry_unsupported);
    for (const auto& [slot, offset] : vector_entries)
        vector[slot] = rom_address + offset;
    // Has to be the first item added, since pass_arguments() gives the kernel rom_address +
    // vector_offset as its address.
    add_to_rom({reinterpret_cast<const uint8_t*>(vector), sizeof vector});

    std::map<std::string, std::string> values = options_.environment;
    // try_emplace leaves a value from the options alone, so these are defaults only.
    values.try_emplace("osconsole", "3");
    if (!machine_.model.turbochannel) {
        values.try_emplace("systype", format("0x%08x", system_id()));
        if (const auto bitmap = memory_bitmap(); !bitmap.empty()) {
            values.try_emplace("bitmap", format("0x%08x", add_to_rom(bitmap)));
            // Counted in words, unlike copy_bitmap()'s result in bytes: 1024 bytes give 0x100.
            values.try_emplace("bitmaplen", format("0x%zx", bitmap.size() / sizeof(uint32_t)));
        }
    }
    for (const auto& [name, value] : values)
        environment_[name] = add_to_rom(bytes_of(value));
}

void firmware::store(uint32_t address, std::span<const uint8_t> bytes)
{
    if (address < kseg0 || address >= kseg2 || !machine_.bus.dma_write(address & unmapped_mask, bytes))
        throw user_error(format("%s: does not fit in memory at 0x%08x", kernel_.path().c_str(), address));
}

// Returns the end of the image.
uint32_t firmware::load_kernel()
{
    constexpr uint8_t rubbish = 0xa5;
    uint32_t end = 0;
    for (const program::segment& s : kernel_.segments()) {
        // No more than would already be refused.
        const size_t size = std::min<size_t>(s.memory_size, machine_.bus.ram_size() + size_t(1));
        // Fill the whole segment, then lay the file's bytes over it; the other order would wipe
        // them. What is left beyond them is the bss.
        store(s.address, std::vector<uint8_t>(size, options_.quirks.dirty_bss ? rubbish : 0));
        store(s.address, s.contents);
        end = std::max(end, s.address + s.memory_size);
    }
    return end;
}

// Where the loader keeps its things, below the kernel. A list of boot records longer than a KB lies lower.
static constexpr uint32_t loader_stack = 0x8001f000, boot_records = 0x8001fc00, boot_arguments = 0x80020000;
static constexpr uint32_t spread_boot_records = 0x8001f400;
static constexpr uint32_t records_kernel_reads = 1024;

uint32_t firmware::boot_records_address() const
{
    return options_.quirks.spread_records ? spread_boot_records : boot_records;
}

void firmware::store_boot_records(uint32_t kernel_end)
{
    enum : uint32_t { type_magic = 1, type_path, type_symbols };
    const std::vector<uint8_t> symbols = kernel_.symbol_image();
    const uint32_t symbols_start = (kernel_end + 7) & ~7;
    store(symbols_start, symbols);

    // The three records start with the distance in bytes to the next one, which is their own size;
    // the two zero words end the list.
    struct {
        struct {
            uint32_t next = sizeof *this, type = type_magic, magic = 0xb007babe;
        } magic;
        struct {
            uint32_t next = sizeof *this, type = type_path;
            char text[80] = {};
        } path;
        struct {
            uint32_t next = sizeof *this, type = type_symbols, count = 0, start = 0, end = 0;
        } symbols;
        uint32_t end[2] = {};
    } records;
    options_.boot_path.copy(records.path.text, sizeof records.path.text - 1);
    records.symbols.start = symbols_start;
    records.symbols.end = symbols_start + symbols.size();
    // A zero link and type turn this record into the end of the list.
    if (symbols.empty())
        records.symbols.next = records.symbols.type = 0;
    if (!options_.quirks.spread_records) {
        store_record(boot_records, records);
        return;
    }
    // The magic record is padded so that the boot path's record begins just before the first KB ends.
    std::vector<uint8_t> list(records_kernel_reads - sizeof records.path.next - sizeof records.path.type);
    // 1024 - 8 = 1016: the path's link and type fill bytes 1016 to 1023, and its text starts at
    // 1024.
    records.magic.next = uint32_t(list.size());
    std::memcpy(list.data(), &records.magic, sizeof records.magic);
    const auto* rest = reinterpret_cast<const uint8_t*>(&records.path);
    // The members follow without padding, so the path, symbols and end go as one block of 116
    // bytes, and the links inside it stay right.
    list.insert(list.end(), rest, rest + (sizeof records - sizeof records.magic));
    store(spread_boot_records, list);
}

void firmware::pass_arguments()
{
    constexpr uint32_t vector_code = 0x30464354, records_code = 0xb007babe;
    constexpr uint32_t register_argument_space = 4 * sizeof(uint32_t);

    std::vector<std::string> words = {"boot", options_.boot_path};
    if (!options_.flags.empty())
        words.push_back("-" + options_.flags);
    // The strings follow the pointers and their closing null: with three words they start at
    // 0x80020010.
    uint32_t text = boot_arguments + (words.size() + 1) * sizeof(uint32_t);
    for (size_t n = 0; n < words.size(); n++) {
        store_record(boot_arguments + n * sizeof(uint32_t), text);
        store(text, bytes_of(words[n]));
        text += words[n].size() + 1;
    }
    store_record(boot_arguments + words.size() * sizeof(uint32_t), uint32_t(0));

    const uint32_t stack =
        options_.quirks.high_stack ? kseg0 + machine_.bus.ram_size() - page_size : loader_stack;
    // The fifth and sixth arguments. In the MIPS calling convention the first four travel in
    // registers but still have 16 bytes kept for them on the stack.
    const uint32_t stack_arguments[] = {options_.quirks.no_boot_records ? 0 : records_code,
                                        boot_records_address()};
    store_record(stack + register_argument_space, stack_arguments);

    auto& r = machine_.processor.r;
    r[a0] = words.size();
    r[a1] = sign_extend(boot_arguments);
    r[a2] = has_vector() ? vector_code : 0;
    r[a3] = has_vector() ? sign_extend(rom_address + vector_offset) : 0;
    r[sp] = sign_extend(stack);
    // A kernel that returns from its entry point lands in the monitor, which enter() reports as a
    // halt.
    r[ra] = sign_extend(rom_address + entry_monitor);
}

void firmware::boot()
{
    machine_.reset();
    const uint32_t end = load_kernel();
    if (!options_.quirks.no_boot_records)
        store_boot_records(end);
    // Before pass_arguments(), which sets a0 to a3, sp and ra over the pattern. Register 0 is left
    // out.
    for (unsigned reg = at; reg < gpr_count; reg++)
        machine_.processor.r[reg] = sign_extend(scratch_pattern + reg);
    pass_arguments();
    machine_.processor.jump(kernel_.entry());
}

uint32_t firmware::argument(unsigned n) const
{
    cpu& processor = machine_.processor;
    // Arguments 0 to 3 are in registers, argument 4 at sp + 16. The routine has no frame of its
    // own, so sp is still the caller's.
    if (a0 + n <= a3)
        return processor.r[a0 + n];
    return processor.peek_word(processor.r[sp] + n * sizeof(uint32_t)).value_or(0);
}

std::string firmware::string_at(uint32_t address) const
{
    std::string text;
    // An unreadable address counts as a NUL, which ends the string there.
    while (const char c = machine_.processor.peek(address++).value_or(0))
        text += c;
    return text;
}

void firmware::return_with(uint32_t result)
{
    auto& r = machine_.processor.r;
    // Spares s0 to s7, which lie between t7 and t8 and belong to the caller. The argument
    // registers are overwritten, so a routine has to read its arguments before it returns. v0 is
    // in the range too, hence set afterwards.
    for (unsigned reg = at; reg <= t9; reg++)
        if (reg <= t7 || reg >= t8)
            r[reg] = sign_extend(scratch_pattern + reg);
    r[v0] = sign_extend(result);
    machine_.processor.jump(r[ra]);
}

void firmware::print()
{
    const std::string pattern = string_at(argument(0));
    const std::string_view conversions = options_.quirks.minimal_print ? "c" : "csdx";
    std::string text;
    unsigned next = 1;
    for (size_t n = 0; n < pattern.size(); n++) {
        // Anything else after the percent sign is printed as it stands and takes no argument, so
        // %08x comes out unchanged. At the end of the pattern, pattern[n + 1] is a NUL, which
        // matches no conversion.
        if (pattern[n] != '%' || conversions.find(pattern[n + 1]) == conversions.npos) {
            text += pattern[n];
            continue;
        }
        const char conversion = pattern[++n];
        const uint32_t value = argument(next++);
        if (conversion == 'c')
            text += char(value);
        else if (conversion == 's')
            text += string_at(value);
        else
            text += conversion == 'd' ? format("%d", value) : format("%x", value);
    }
    std::ranges::for_each(text, put_character);
}

uint32_t firmware::copy_bitmap(uint32_t address)
{
    const std::vector<uint8_t> bitmap = memory_bitmap();
    // Puts the page size in front, lowest byte first; 4096 begins with 00 10. The returned length
    // leaves this prefix out.
    for (unsigned n = 0; n < sizeof page_size; n++)
        machine_.processor.poke(address++, uint8_t(page_size >> 8 * n));
    for (const uint8_t byte : bitmap)
        machine_.processor.poke(address++, byte);
    return bitmap.size();
}

void firmware::enter(uint32_t offset)
{
    switch (offset) {
    case entry_getchar:
        if (const auto c = machine_.line("console").poll())
            return_with(*c);
        // No character yet: registers and program counter stay untouched, so the call has not
        // returned and the guest goes on waiting in the ROM.
        return;
    case entry_printf:
        print();
        return return_with(0);
    case entry_getenv: {
        const auto found = environment_.find(string_at(argument(0)));
        return return_with(found == environment_.end() ? 0 : found->second);
    }
    case entry_slot_address: {
        const auto found = machine_.slots.find(argument(0));
        return return_with(found == machine_.slots.end() ? 0 : kseg1 + found->second.base);
    }
    case entry_system_id:
        return return_with(system_id());
    case entry_bitmap:
        return return_with(copy_bitmap(argument(0)));
    case entry_command:
        return on_exit(argument(0) == 'b' ? request::reboot : request::halt);
    case entry_reset:
    case entry_autoboot:
        return on_exit(request::reboot);
    case entry_monitor:
    case entry_halt:
        return on_exit(request::halt);
    default:
        // Reached from the unused vector slots and from offsets with no routine. The processor is
        // not sent back.
        return on_exit(request::unexpected_entry);
    }
}

} // namespace decsim
