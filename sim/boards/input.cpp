// Plugs in the keyboard and the mouse, and adds the commands that work them.
#include "boards/wiring.h"
#include "core/error.h"
#include "devices/desktop_bus.h"
#include "devices/lk201.h"
#include "devices/vsxxx.h"

#include <utility>

namespace decsim {
namespace {

// Reads a signed 16-bit number. A missing word, or one out of range such as 40000, fails the
// extraction and becomes a user_error.
int distance(arguments& args)
{
    int16_t value;
    if (const std::string word = args.word(); !(std::istringstream(word) >> value))
        throw user_error("not a distance: " + word);
    return value;
}

void connect_hands(machine& m, keyboard& keys, mouse& pointer)
{
    // The machine gets plain pointers to devices that the caller has added.
    m.keys = &keys;
    m.pointer = &pointer;
    // One body serves both commands. down is captured by value because the loop variable is gone
    // when a command runs.
    for (const bool down : {true, false}) {
        m.commands[down ? "key-down" : "key-up"] = [&keys, down](arguments& args) {
            // Keys change one by one in the order given, so those named before an unknown one keep
            // their new state when the error is thrown.
            do {
                const std::string name = args.word();
                const auto number = key_named(name);
                if (!number)
                    throw user_error("there is no key " + name);
                keys.set_key(*number, down);
            } while (!args.empty());
            return "";
        };
    }
    m.commands["mouse"] = [&pointer](arguments& args) {
        // Separate initialisers fix the order, x before y; as arguments of one call the two words
        // could be read in either order.
        const int x = distance(args), y = distance(args);
        pointer.move(x, y, args.number());
        return "";
    };
}

} // namespace

void add_serial_input(machine& m, const std::string& keyboard_line, const std::string& mouse_line)
{
    // Without a keyboard option there is no mouse either, nor any of the commands below.
    if (m.options.keyboard.empty())
        return;
    lk201& keys = m.add<lk201>(m.line(keyboard_line), m.options.keyboard == "lk401");
    // Both lines are looked up by name, so the boards add their serial chips before calling this.
    connect_hands(m, keys, m.add<vsxxx>(m.line(mouse_line)));
    m.commands["keyboard"] = [&keys](arguments&) {
        return format("leds=%u bells=%u", keys.leds, keys.bells_rung);
    };
    // Hands out the bytes received since the last call and leaves the log empty.
    m.commands["keyboard-log"] = [&keys](arguments&) { return to_hex(std::exchange(keys.received, {})); };
}

void add_desktop_bus(machine& m, uint32_t base, irq_line byte_ready)
{
    auto& bus = m.add_at<desktop_bus>(base, sizeof(uint32_t), m.time, std::move(byte_ready));
    // Available even without a keyboard, as it talks to the bus and not to a device on it.
    m.commands["desktop-bus"] = [&bus](arguments& args) {
        bus.send_raw(args.bytes());
        return "";
    };
    if (!m.options.keyboard.empty())
        connect_hands(m, m.add<desktop_keyboard>(bus), m.add<desktop_mouse>(bus));
}

} // namespace decsim
