/*
 * Turns textual descriptions such as PORT:KIND:ARGS into USB devices, plugs them into the port
 * tree below the chip's root, and offers the test commands that act on them. Placement finds the
 * port, builds the device through a factory chosen by kind, hooks up its callbacks and only then
 * hands it to the port. Storage targets, modem lines and screens are lent out while a device lives
 * and given back through its on_gone callback. Devices that leave or return by themselves do so
 * through timers, so the port tree never changes in the middle of a device's answer. Bad
 * descriptions are reported as user_error.
 */
#include "usb/bus.h"

#include "net/wire.h"
#include "usb/acm.h"
#include "usb/ar3k.h"
#include "usb/bt.h"
#include "usb/cdc_ether.h"
#include "usb/dm9601.h"
#include "usb/mcs7830.h"
#include "usb/register_adapter.h"
#include "usb/rndis.h"
#include "usb/rtl8150.h"
#include "usb/smsc95xx.h"
#include "usb/udl.h"

#include "core/error.h"
#include "scsi/cdrom.h"
#include "scsi/disk.h"
#include "scsi/scanner.h"
#include "usb/au0828.h"
#include "usb/em28xx.h"
#include "usb/hid.h"
#include "usb/hub.h"
#include "usb/mass_storage.h"
#include "usb/pseye.h"
#include "usb/scanner_bridge.h"
#include "usb/script_device.h"
#include "usb/uvc.h"
#include "usb/wifi.h"

#include <algorithm>
#include <regex>

namespace decsim {
namespace {

// How long a port stands empty when a device replaces itself: the unplug runs with no delay and
// the new plug this much later, both counted from the same moment.
constexpr unsigned replug_microseconds = 200'000;

// Splits "name=value,flag" at commas, and each item at its first equals sign, so "luns=2,ufi"
// gives luns "2" and ufi "", while "a=b=c" gives a the value "b=c". A repeated name keeps its last
// value. Names are not checked here; the callers refuse those they don't know.
std::map<std::string, std::string> options_of(const std::string& text)
{
    std::map<std::string, std::string> options;
    std::smatch part;
    for (size_t start = 0; start < text.size();) {
        // An empty item in the middle, as in "a,,b", is stored under the empty name, which the
        // callers' checks then refuse; a trailing comma adds nothing, since start has reached the
        // end by then.
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t equals = item.find('=');
        // Without an equals sign, equals is npos and substr(0, npos) is the whole item, so a bare
        // flag becomes a name with an empty value.
        options[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
        start = end + 1;
    }
    return options;
}

// Looks the word up in a table built once; an unknown word throws, so callers get a valid kind or
// none.
usb_fault_kind fault_kind(const std::string& word)
{
    static const std::map<std::string, usb_fault_kind> kinds = {
        {"crc", usb_fault_kind::crc},         {"lost-ack", usb_fault_kind::lost_ack},
        {"nak", usb_fault_kind::nak},         {"stall", usb_fault_kind::stall},
        {"timeout", usb_fault_kind::timeout}, {"babble", usb_fault_kind::babble}};
    const auto found = kinds.find(word);
    if (found == kinds.end())
        throw user_error("a fault is crc, lost-ack, nak, stall, timeout or babble, not " + word);
    return found->second;
}

} // namespace

// The devices go first, while the list of storage units is still here, and without telling the machine.
usb_bus::~usb_bus()
{
    // Cleared before the unplug, which would otherwise report a change to a machine that may be
    // going away too. The on_gone callbacks set in this code reach back into the bus through this,
    // so the devices have to go while its members still exist.
    chip_.root().on_change = nullptr;
    chip_.root().unplug();
}

// Null both for a number beyond the table and for a slot whose device has gone, so the numbers of
// the other units stay as they were after an unplug.
scsi_target* usb_bus::storage_target(size_t number) const
{
    return number < targets_.size() ? targets_[number] : nullptr;
}

// Looks only at unit 0 of the target, and gives null when that is not a disk, as with a CD drive
// or a scanner, or when there is no such target.
scsi_disk* usb_bus::storage_disk(size_t number) const
{
    scsi_target* target = storage_target(number);
    return target ? dynamic_cast<scsi_disk*>(target->unit(0)) : nullptr;
}

// IMAGE[,luns=N][,maxlun=stall][,ufi][,cci][,vendor=V][,product=P]
std::unique_ptr<usb_device> usb_bus::make_storage(const std::string& kind, const std::string& arguments)
{
    // Everything before the first comma is the image, so an image path cannot contain a comma
    // itself.
    const size_t comma = arguments.find(',');
    const std::string image = arguments.substr(0, comma);
    const auto options = options_of(comma == std::string::npos ? "" : arguments.substr(comma + 1));
    // Reads a numeric option, or gives the default when it is absent. Base 0 accepts "0x1f" as 31
    // and takes a leading zero as octal, so "010" is 8. The empty string has to be refused
    // separately, because strtoul reads it as 0 and leaves nothing behind to complain about.
    const auto number = [&](const std::string& name, unsigned long otherwise) {
        if (!options.contains(name))
            return otherwise;
        char* end;
        const unsigned long n = std::strtoul(options.at(name).c_str(), &end, 0);
        if (options.at(name).empty() || *end)
            throw user_error("not a number: " + options.at(name));
        return n;
    };
    // Which options go with which kind; the keys must cover each kind that make passes on, since
    // at(kind) throws for any other. Because luns is listed for bbb alone, the other two keep the
    // default of one unit.
    const std::map<std::string, std::vector<std::string>> allowed = {
        {"bbb", {"luns", "maxlun", "vendor", "product"}},
        {"cbi", {"ufi", "cci", "vendor", "product"}},
        {"cd", {"vendor", "product"}}};
    for (const auto& [name, value] : options)
        if (std::ranges::find(allowed.at(kind), name) == allowed.at(kind).end())
            throw user_error("a " + kind + " device takes no option " + name);
    if (image.empty())
        throw user_error("a " + kind + " device needs its image");

    usb_storage::identity id;
    id.vendor = number("vendor", id.vendor);
    id.product = number("product", id.product);
    const unsigned luns = number("luns", 1);
    // The LUN field of a Bulk-Only command wrapper has four bits, hence at most 16 units, numbered
    // 0 to 15.
    if (luns < 1 || luns > 16)
        throw user_error("a Bulk-Only device has from 1 to 16 LUNs");
    // maxlun is a flag written as a value: stall is its one legal word, and the next check turns
    // down any other instead of ignoring it.
    id.max_lun_stalls = options.contains("maxlun") && options.at("maxlun") == "stall";
    if (options.contains("maxlun") && !id.max_lun_stalls)
        throw user_error("maxlun takes only stall");
    std::vector<std::unique_ptr<scsi_unit>> units;
    if (kind == "cd") {
        id.subclass = 5;
        units.push_back(std::make_unique<scsi_cdrom>(image));
    } else {
        if (kind == "cbi") {
            id.wire =
                options.contains("cci") ? usb_storage::transport::cbi_interrupt : usb_storage::transport::cbi;
            id.subclass = options.contains("ufi") ? 4 : 6;
        }
        // Further LUNs see the image as it was, and keep their writes to themselves.
        for (unsigned lun = 0; lun < luns; lun++) {
            // With luns=3, unit 0 writes through to the image file while units 1 and 2 get private
            // copies, so two units never write to one file. With scratch_disks set, unit 0 is
            // private as well and the file stays untouched.
            const bool shared = lun == 0 && !scratch_disks;
            auto disk =
                std::make_unique<scsi_disk>(image, shared ? mapped_file::shared : mapped_file::private_copy);
            // The bus-wide cache settings are copied into the disk here, so changing them on the
            // bus later does not reach disks already made.
            disk->write_cache = write_cache;
            disk->forced_unit_access = forced_unit_access;
            units.push_back(std::move(disk));
        }
    }
    auto made = std::make_unique<usb_storage>(time_, id, std::move(units));
    register_target(made.get(), made->target());
    return made;
}

// Enters a target in the first free slot, or a new one at the end, and arranges for the slot to be
// freed when the device goes. It takes over the device's on_gone, so a caller must not set another
// one on the same device.
void usb_bus::register_target(usb_device* device, scsi_target& target)
{
    auto free_slot = std::ranges::find(targets_, nullptr);
    // Computed before the push_back, which may invalidate the iterator. When no slot is free it
    // equals the old size, which is just the index of the element about to be added.
    const size_t slot = free_slot - targets_.begin();
    if (free_slot == targets_.end())
        targets_.push_back(nullptr);
    targets_[slot] = &target;
    // The slot is captured by number, not by address, because the vector may move its elements as
    // it grows.
    device->on_gone = [this, slot] { targets_[slot] = nullptr; };
}

// Walks from the root through the hubs named by the path: "r.2.1" is port 1 of the hub in port 2
// of the device at the root. Each step needs a device that is there now, so a path can stop being
// valid when a hub is unplugged. The reference is therefore best looked up afresh and not kept.
usb_port& usb_bus::port(const std::string& path)
{
    if (path.empty() || path[0] != 'r')
        throw user_error("a USB port is r, or r.N for port N of the hub there, not " + path);
    usb_port* at = &chip_.root();
    for (size_t dot = path.find('.', 1); dot != std::string::npos; dot = path.find('.', dot + 1)) {
        char* end;
        const unsigned long number = std::strtoul(path.c_str() + dot + 1, &end, 10);
        usb_port* next = at->device() ? at->device()->port(number) : nullptr;
        // The number must run up to the next dot or the end of the path, so "r.2x" is refused and
        // not read as port 2.
        if (!next || (*end && *end != '.'))
            throw user_error("there is no USB port " + path);
        at = next;
    }
    // Catches text straight after the r, such as "r1", which has no dot and so would pass through
    // the loop as the root port.
    if (path.size() > 1 && path[1] != '.')
        throw user_error("a USB port is r, or r.N for port N of the hub there, not " + path);
    return *at;
}

// For commands that need a device: an empty port is an error here, where port alone would accept
// it.
usb_device& usb_bus::device(const std::string& path)
{
    usb_device* found = port(path).device();
    if (!found)
        throw user_error("nothing is plugged into USB port " + path);
    return *found;
}

// Builds a device from its kind without plugging it in. Some branches already take something from
// the bus, such as a target slot, modem lines or an adapter number, so call it only once the port
// is known to be free.
std::unique_ptr<usb_device> usb_bus::make(const std::string& kind, const std::string& arguments)
{
    if (kind == "hub") {
        const auto options = options_of(arguments);
        for (const auto& [name, value] : options)
            if (name != "ports" && name != "power" && name != "overcurrent")
                throw user_error("a hub takes ports=N, power=self|bus and overcurrent=port|global, not " +
                                 name);
        const unsigned ports = options.contains("ports") ? std::stoul(options.at("ports")) : 4;
        const std::string power = options.contains("power") ? options.at("power") : "self";
        if (power != "self" && power != "bus")
            throw user_error("a hub's power is self or bus");
        const std::string overcurrent = options.contains("overcurrent") ? options.at("overcurrent") : "port";
        if (overcurrent != "port" && overcurrent != "global")
            throw user_error("a hub's over-current protection is port or global");
        return std::make_unique<usb_hub>(time_, ports, power == "bus", overcurrent == "global");
    }
    if (kind == "keyboard" || kind == "mouse") {
        if (!arguments.empty() && arguments != "low")
            throw user_error("a " + kind + " is full speed, or low");
        if (kind == "keyboard")
            return std::make_unique<usb_keyboard>(arguments == "low");
        return std::make_unique<usb_mouse>(arguments == "low");
    }
    if (kind == "bbb" || kind == "cbi" || kind == "cd")
        return make_storage(kind, arguments);
    if (kind == "usscanner") {
        std::unique_ptr<scsi_unit> scanner;
        if (arguments == "mustek")
            scanner = std::make_unique<mustek_scanner>();
        else if (arguments == "scanjet")
            scanner = std::make_unique<scanjet_scanner>();
        else
            throw user_error("the scanner bridge carries a mustek or a scanjet");
        auto made = std::make_unique<usb_scanner_bridge>(time_, std::move(scanner));
        register_target(made.get(), made->target());
        return made;
    }
    if (kind == "acm")
        return make_modem(arguments);
    if (kind == "cdc-ether")
        return make_cdc_ether(arguments);
    if (kind == "smsc95xx")
        return make_smsc95xx(arguments);
    if (kind == "rndis")
        return make_rndis(arguments);
    if (kind == "dm9601")
        return make_dm9601(arguments);
    if (kind == "mcs7830" || kind == "rtl8150") {
        // make_wire is supplied from outside and may be unset; calling an empty std::function
        // would throw bad_function_call, so each branch that needs a cable tests it first and
        // gives a readable error.
        if (!make_wire)
            throw user_error("this machine gives USB network adapters no cable");
        // These two kinds have no profile, so the whole argument describes the wire. The counter
        // is shared by the network adapters of all kinds and is not lowered at unplug, which keeps
        // names such as usb1 and usb2 distinct.
        auto cable = make_wire("usb" + std::to_string(++adapters_), arguments.empty() ? "none" : arguments);
        if (kind == "mcs7830")
            return std::make_unique<usb_mcs7830>(time_, std::move(cable));
        return std::make_unique<usb_rtl8150>(time_, std::move(cable));
    }
    if (kind == "udl") {
        auto made = usb_udl::make(arguments);
        // The screen list is optional. A screen that was added to it has to be taken out again
        // when the device goes, or the list would keep a pointer to a destroyed object.
        if (screens) {
            screen* shown = made.get();
            screens->push_back(shown);
            made->on_gone = [this, shown] { std::erase(*screens, shown); };
        }
        return made;
    }
    if (kind == "ar3k")
        return std::make_unique<usb_ar3k>(ar3k_settings::parse(arguments));
    if (kind == "bt") {
        // The unit number is raised for the parser and used again below for the wire's name, so
        // the first controller gets number 1 and, if it is on a hub, the wire bt1.
        const bt_settings settings = bt_settings::parse(arguments, ++bt_units_);
        std::unique_ptr<wire> cable;
        if (!settings.air.empty()) {
            if (!make_wire)
                throw user_error("this machine gives a Bluetooth controller no way onto a hub");
            cable = make_wire("bt" + std::to_string(bt_units_),
                              settings.air + ",mac=" + format_mac(usb_bt::hub_mac(settings)));
        }
        // The controller receives the address of the capture pointer, not its value, so a capture
        // started later also reaches controllers that are already plugged in. The shared air is
        // passed even with a cable, and the cable then takes its place.
        return std::make_unique<usb_bt>(time_, settings, &bt_capture_in_use_, bt_air_, std::move(cable));
    }
    if (kind == "wifi") {
        if (!make_wire)
            throw user_error("this machine gives USB network adapters no cable");
        // The name is fixed before usb_wifi::make runs, and captured by value, since the wire is
        // only asked for through the callback once the description and station address are known.
        const std::string where = "usb" + std::to_string(++adapters_);
        return usb_wifi::make(time_, arguments,
                              [this, where](const std::string& description, mac_address mac) {
                                  return air_wire(where, description, mac);
                              });
    }
    if (kind == "pseye")
        return std::make_unique<usb_pseye>(arguments);
    if (kind == "au0828")
        return std::make_unique<usb_au0828>(arguments);
    if (kind == "em28xx")
        return std::make_unique<usb_em28xx>(arguments);
    if (kind == "uvc")
        return std::make_unique<usb_uvc>(uvc_settings::parse(arguments));
    if (kind == "script") {
        if (arguments.empty())
            throw user_error("a script device needs its file");
        return script_device::load(arguments);
    }
    // "[PROFILE][:WIRE]" for the register-style Ethernet adapters.
    const size_t colon = arguments.find(':');
    // Passed on as a function, so the cable is made, and a number used up, only if
    // make_register_adapter calls it.
    auto cable = [&] {
        if (!make_wire)
            throw user_error("this machine gives USB network adapters no cable");
        return make_wire("usb" + std::to_string(++adapters_),
                         colon == std::string::npos ? "none" : arguments.substr(colon + 1));
    };
    // Last in the chain, because this call also decides whether the kind exists at all: null means
    // that no register-style adapter has that name.
    if (auto made = make_register_adapter(time_, kind, arguments.substr(0, colon), cable))
        return made;
    throw user_error("no such kind of USB device: " + kind);
}

// Gives the modem the first free serial lines, in the order of serial_lines, one for each
// function. The lines stay reserved until the device goes.
std::unique_ptr<usb_device> usb_bus::make_modem(const std::string& arguments)
{
    const auto options = options_of(arguments);
    for (const auto& [name, value] : options)
        if (name != "functions" && name != "notify")
            throw user_error("a modem takes functions=N and notify=0|1, not " + name);
    const unsigned functions = options.contains("functions") ? std::stoul(options.at("functions")) : 1;
    // Notification is on unless the value is exactly "0"; a missing option, or notify without a
    // value, leaves it on.
    const bool notify = !options.contains("notify") || options.at("notify") != "0";
    std::vector<serial_line*> lines;
    // Collects no more than it needs: with functions=2 and the first of three lines in use, it
    // takes the second and the third. Nothing is reserved yet, so a shortage throws without having
    // to undo anything.
    for (serial_line* line : serial_lines)
        if (lines.size() < functions && std::ranges::find(lines_in_use_, line) == lines_in_use_.end())
            lines.push_back(line);
    if (functions == 0 || lines.size() < functions)
        throw user_error("there are not enough free modem lines for that");
    auto made = std::make_unique<usb_acm>(lines, notify);
    lines_in_use_.insert(lines_in_use_.end(), lines.begin(), lines.end());
    // Holds its own copy of the list, as the local one is gone by the time the modem leaves.
    made->on_gone = [this, lines] {
        for (serial_line* line : lines)
            std::erase(lines_in_use_, line);
    };
    return made;
}

// "[PROFILE][:WIRE]": plain, 8004 (a CRC on every frame), 5632 (no union descriptor) or nomac (no readable
// address string), and the cable's description.
std::unique_ptr<usb_device> usb_bus::make_cdc_ether(const std::string& arguments)
{
    // With no colon the whole text is the profile and the wire is "none"; with ":WIRE" the profile
    // is empty, which the table below maps to plain.
    const size_t colon = arguments.find(':');
    const std::string name = arguments.substr(0, colon);
    const std::string cable = colon == std::string::npos ? "none" : arguments.substr(colon + 1);
    const std::map<std::string, usb_cdc_ether::profile> profiles = {
        {"", usb_cdc_ether::profile::plain},          {"plain", usb_cdc_ether::profile::plain},
        {"8004", usb_cdc_ether::profile::crc},        {"5632", usb_cdc_ether::profile::no_union},
        {"nomac", usb_cdc_ether::profile::no_string},
    };
    const auto found = profiles.find(name);
    if (found == profiles.end())
        throw user_error("a CDC Ethernet adapter is plain, 8004, 5632 or nomac, not " + name);
    if (!make_wire)
        throw user_error("this machine gives USB network adapters no cable");
    return std::make_unique<usb_cdc_ether>(found->second,
                                           make_wire("usb" + std::to_string(++adapters_), cable));
}

// "[stuck-reset][:WIRE]": a chip whose soft reset never completes, and the cable's description.
std::unique_ptr<usb_device> usb_bus::make_smsc95xx(const std::string& arguments)
{
    const size_t colon = arguments.find(':');
    const std::string name = arguments.substr(0, colon);
    const std::string cable = colon == std::string::npos ? "none" : arguments.substr(colon + 1);
    if (!name.empty() && name != "stuck-reset")
        throw user_error("an SMSC adapter takes stuck-reset or nothing, not " + name);
    if (!make_wire)
        throw user_error("this machine gives USB network adapters no cable");
    // The name was checked above, so being non-empty can only mean stuck-reset.
    return std::make_unique<usb_smsc95xx>(time_, usb_smsc95xx::settings{.reset_sticks = !name.empty()},
                                          make_wire("usb" + std::to_string(++adapters_), cable));
}

// "[PROFILE][:WIRE]": plain, or the hostile answer named, and the cable's description.
std::unique_ptr<usb_device> usb_bus::make_rndis(const std::string& arguments)
{
    const size_t colon = arguments.find(':');
    const std::string name = arguments.substr(0, colon);
    const std::string cable = colon == std::string::npos ? "none" : arguments.substr(colon + 1);
    using p = usb_rndis::profile;
    const std::map<std::string, p> profiles = {
        {"", p::plain},        {"plain", p::plain},     {"status", p::status}, {"type", p::type},
        {"medium", p::medium}, {"version", p::version}, {"addr8", p::addr8},   {"past-end", p::past_end},
        {"wrap", p::wrap},     {"empty", p::empty},     {"big", p::big},       {"reset", p::reset},
    };
    // The profile is looked up before a cable is made, so a misspelt name uses no adapter number
    // and opens no wire.
    const auto found = profiles.find(name);
    if (found == profiles.end())
        throw user_error(
            "an RNDIS function is plain, status, type, medium, version, addr8, past-end, wrap, empty, "
            "big or reset, not " +
            name);
    if (!make_wire)
        throw user_error("this machine gives USB network adapters no cable");
    return std::make_unique<usb_rndis>(found->second, make_wire("usb" + std::to_string(++adapters_), cable));
}

// "[nophy|noint][:WIRE]": an adapter without a PHY, or without its interrupt endpoint.
std::unique_ptr<usb_device> usb_bus::make_dm9601(const std::string& arguments)
{
    const size_t colon = arguments.find(':');
    const std::string name = arguments.substr(0, colon);
    const std::string cable = colon == std::string::npos ? "none" : arguments.substr(colon + 1);
    using p = usb_dm9601::profile;
    const std::map<std::string, p> profiles = {
        {"", p::plain}, {"nophy", p::no_phy}, {"noint", p::no_interrupt}};
    const auto found = profiles.find(name);
    if (found == profiles.end())
        throw user_error("a DM9601 adapter is plain, nophy or noint, not " + name);
    if (!make_wire)
        throw user_error("this machine gives USB network adapters no cable");
    return std::make_unique<usb_dm9601>(time_, found->second,
                                        make_wire("usb" + std::to_string(++adapters_), cable));
}

// What a device does of itself cannot be refused to a test, so its failures are only told.
void usb_bus::attempt(const std::string& path, const std::function<void()>& action)
{
    // Only user_error is caught, such as the one port throws when a hub on the path has been
    // unplugged since the timer was set; other exceptions pass through.
    try {
        action();
    } catch (const user_error& error) {
        std::fprintf(stderr, "decsim: USB port %s: %s\n", path.c_str(), error.what());
    }
}

// Runs an action after a delay, or with 0 as soon as the timeline gets to it, outside the caller's
// own call. The bus owns the timers, so an action cannot outlive it.
void usb_bus::later(cycles delay, std::function<void()> action)
{
    // Finished timers are not removed when they fire but here, at the next call, which keeps the
    // list from growing without end.
    pending_.remove_if([](const timer& t) { return !t.running(); });
    pending_.emplace_back(time_, std::move(action)).start(delay);
}

// Checks that the port is free, makes the device, sets the callbacks of the kinds that can leave
// by themselves, and plugs it in last, so that the callbacks are in place before the device is
// first used. If making it fails, the port is left as it was.
void usb_bus::plug(const std::string& path, const std::string& kind, const std::string& arguments)
{
    usb_port& where = port(path);
    if (where.device())
        throw user_error("USB port " + path + " is taken");
    std::unique_ptr<usb_device> made = make(kind, arguments);
    if (auto* script = dynamic_cast<script_device*>(made.get())) {
        script->on_leave = [this, path, leaving = script](std::filesystem::path next) {
            // Not while the device is still answering; and the test may have moved things meanwhile.
            later(0, [this, path, leaving] {
                attempt(path, [&] {
                    // The old pointer is only compared, never followed, so it does no harm if that
                    // device was destroyed in the meantime; a different device in the port is left
                    // alone.
                    if (port(path).device() == leaving)
                        port(path).unplug();
                });
            });
            // An empty path means that the device leaves for good. Otherwise the next script is
            // plugged into the same port after the gap, unless a test has put something there
            // first.
            if (!next.empty())
                later(time_.from_microseconds(replug_microseconds), [this, path, next] {
                    attempt(path, [&] {
                        if (!port(path).device())
                            plug(path, "script", next.string());
                    });
                });
        };
    }
    if (auto* loader = dynamic_cast<usb_ar3k*>(made.get())) {
        // With its firmware the controller comes back as a Bluetooth controller.
        loader->on_loaded = [this, path, leaving = loader] {
            // Taken at once, while the loader still exists, because the unplug queued next
            // destroys it and ar3k-loaded may be asked afterwards.
            ar3k_record_ = leaving->command("loaded", "");
            later(0, [this, path, leaving] {
                attempt(path, [&] {
                    if (port(path).device() == leaving)
                        port(path).unplug();
                });
            });
            later(time_.from_microseconds(replug_microseconds), [this, path] {
                attempt(path, [&] {
                    if (!port(path).device())
                        plug(path, "bt", "");
                });
            });
        };
    }
    where.plug(std::move(made));
}

void usb_bus::plug(const std::string& placement)
{
    std::smatch part;
    // The kind cannot contain a colon, so everything after the second one is arguments, colons
    // included: "r.2:bbb:disk.img,luns=2" gives port r.2, kind bbb and "disk.img,luns=2". Without
    // a third part the arguments are empty.
    if (!std::regex_match(placement, part, std::regex(R"(([r0-9.]+):([a-z][a-z0-9-]*)(?::(.*))?)")))
        throw user_error("--usb takes PORT:KIND[:ARGS], not " + placement);
    plug(part[1], part[2], part[3]);
}

void usb_bus::unplug(const std::string& path)
{
    if (!port(path).unplug())
        throw user_error("nothing is plugged into USB port " + path);
    // Leaves a mark with the time and frame number among the unanswered requests, so a reader can
    // tell which came before the unplug. Devices that leave by themselves go straight through
    // their port and leave no such mark.
    chip_.unanswered += "unplug:" + path + ":" + std::to_string(chip_.microseconds()) + ":" +
                        std::to_string(chip_.frame_number()) + " ";
}

void usb_bus::start_capture(const std::string& file)
{
    capture_ = std::make_unique<usb_capture>(file, time_);
    chip_.capture = capture_.get();
}

void usb_bus::start_bt_capture(const std::string& file)
{
    bt_capture_ = std::make_unique<bt_capture>(file, time_);
    // Controllers look through this pointer each time, so setting it switches the capture on for
    // all of them, whenever they were plugged in.
    bt_capture_in_use_ = bt_capture_.get();
}

// Reads "chip BREAKDOWN", or "PORT ENDPOINT in|out KIND [COUNT [after N]]": "r.2 1 in crc 3 after
// 5" puts three CRC faults on IN endpoint 1, with an after of 5. Words are consumed strictly in
// this order, so the checks cannot be rearranged.
std::string usb_bus::fault(arguments& args)
{
    const std::string path = args.word();
    if (path == "chip") {
        const std::string what = args.word();
        if (what == "no-status")
            chip_.next_breakdown = sl811hs::breakdown::no_status;
        else if (what == "missed-completion")
            chip_.next_breakdown = sl811hs::breakdown::missed_completion;
        else
            throw user_error("the chip breaks down with no-status or missed-completion");
        return "";
    }
    usb_device& target = device(path);
    const std::string endpoint = args.word();
    // A word that does not start with a digit is no endpoint but the name of a command of the
    // model itself, which gets the rest of the line.
    if (endpoint.empty() || !std::isdigit(uint8_t(endpoint[0])))
        return target.command(endpoint, args.rest()); // the model's own faults
    const uint8_t number = arguments(endpoint).number();
    const std::string direction = args.word();
    if (direction != "in" && direction != "out")
        throw user_error("a fault's direction is in or out");
    const usb_fault_kind kind = fault_kind(args.word());
    const unsigned count = args.empty() ? 1 : args.number();
    unsigned after = 0;
    if (!args.empty()) {
        if (args.word() != "after")
            throw user_error("a fault's count is followed only by after N");
        after = args.number();
    }
    // A count of 0 adds no fault, though the line has been checked in full. Masking with 0xf keeps
    // the endpoint number alone, so 129 becomes 1; the direction comes from its own word.
    if (count > 0)
        target.add_fault({uint8_t(number & 0xf), direction == "in", kind, count, after});
    return "";
}

// A wireless adapter plugged in where one on the same air was unplugged takes its predecessor's port of the
// hub, which takes no member once it runs; the port keeps the station address it joined with. Until then the
// machine stays in the hub's lock step, hearing nothing there.
std::shared_ptr<wire> usb_bus::air_wire(const std::string& where, const std::string& description,
                                        mac_address mac)
{
    if (!description.starts_with("hub:"))
        return make_wire(where, description + ",mac=" + format_mac(mac));
    for (const auto& [air, cable] : airs_)
        if (air == description && cable.use_count() == 1)
            return cable;
    std::shared_ptr<wire> made = make_wire(where, description + ",mac=" + format_mac(mac));
    airs_.emplace_back(description, made);
    return made;
}

// Enters the commands in the machine's table. They capture this, so the table must not be used
// after the bus is gone. Most find the device by its path at each call and pass the rest of the
// line to the model.
void usb_bus::add_commands(command_table& commands)
{
    commands["usb-plug"] = [this](arguments& args) {
        // Declarators in one declaration are evaluated from left to right, so the path is read
        // before the kind; as arguments of a single call their order would be open.
        const std::string path = args.word(), kind = args.word();
        plug(path, kind, args.rest());
        return std::string();
    };
    commands["usb-unplug"] = [this](arguments& args) {
        unplug(args.word());
        return std::string();
    };
    commands["usb-log"] = [this](arguments& args) { return device(args.word()).take_log(); };
    // Reading also clears the record, so each call returns only what has gathered since the last
    // one.
    commands["usb-unanswered"] = [this](arguments&) { return std::exchange(chip_.unanswered, {}); };
    commands["usb-queue"] = [this](arguments& args) {
        usb_device& target = device(args.word());
        auto* script = dynamic_cast<script_device*>(&target);
        if (!script)
            throw user_error("only a script device takes queued packets");
        const uint8_t endpoint = args.number();
        std::vector<std::string> packets;
        // All packets are checked before any is queued, so a malformed one leaves the script's
        // queue unchanged.
        while (!args.empty()) {
            const std::string packet = args.word();
            if (packet != "nak" && packet != "stall")
                from_hex(packet); // throws for a malformed one
            packets.push_back(packet);
        }
        script->queue(endpoint, packets);
        return std::string();
    };
    commands["usb-rule"] = [this](arguments& args) {
        usb_device& target = device(args.word());
        return target.command("rule", args.rest());
    };
    commands["usb-fault"] = [this](arguments& args) { return fault(args); };
    for (const std::string name : {"uvc", "pseye"})
        commands[name + "-fault"] = [this](arguments& args) {
            usb_device& target = device(args.word());
            return target.command("fault", args.rest());
        };
    commands["bt-inject"] = [this](arguments& args) {
        usb_device& target = device(args.word());
        return target.command("inject", args.rest());
    };
    for (const std::string name : {"i2c-log", "i2c-set", "em28xx-ir"})
        commands[name] = [this, name](arguments& args) {
            usb_device& target = device(args.word());
            return target.command(name, args.rest());
        };
    commands["bt-log"] = [this](arguments& args) { return device(args.word()).command("log", ""); };
    for (const std::string name : {"log", "reg", "stick", "rom", "lie", "fault"})
        commands["wifi-" + name] = [this, name](arguments& args) {
            usb_device& target = device(args.word());
            return target.command(name, args.rest());
        };
    // What the firmware loader sent the last AR3k device that left with its firmware, or the one still there.
    commands["ar3k-loaded"] = [this](arguments& args) {
        // Uses port and not device, because an empty port is normal here between the loader's
        // leaving and the controller's return. The saved record is one for the whole bus, not one
        // for each port.
        usb_device* there = port(args.word()).device();
        return dynamic_cast<usb_ar3k*>(there) ? there->command("loaded", "") : ar3k_record_;
    };
    // The USB Ethernet models' own: their PHY's cable and partner, their log, injected transfers and frames.
    for (const std::string name : {"phy-link", "phy-partner"})
        commands[name] = [this, name](arguments& args) {
            usb_device& target = device(args.word());
            return target.command(name, args.rest());
        };
    for (const std::string name : {"log", "inject", "frame", "hold-out", "intr", "stick", "delivered"})
        commands["eth-" + name] = [this, name](arguments& args) {
            usb_device& target = device(args.word());
            return target.command(name, args.rest());
        };
    for (const std::string name : {"keys", "mouse", "udl"})
        commands["usb-" + name] = [this, name](arguments& args) {
            usb_device& target = device(args.word());
            return target.command(name, args.rest());
        };
}

} // namespace decsim
