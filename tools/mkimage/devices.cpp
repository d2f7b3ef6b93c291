// The standard contents of /dev.
#include "mkimage/tree.h"

#include <stdexcept>

namespace {

constexpr unsigned root_only = 0600, operators = 0640, readable = 0444, everyone = 0666;

struct single_device {
    const char* name;
    unsigned major, minor, permissions;
};

// Each row gives name, major, minor and permissions. stdin, stdout and stderr share major 7 with
// the nodes in fd, so stdout and fd/1 carry the same device number.
constexpr single_device single_devices[] = {
    {"console", 0, 0, root_only},   {"constty", 0, 1, root_only},     {"drum", 1, 0, operators},
    {"tty", 2, 0, everyone},        {"mem", 3, 0, operators},         {"kmem", 3, 1, operators},
    {"null", 3, 2, everyone},       {"full", 3, 11, everyone},        {"zero", 3, 12, everyone},
    {"klog", 6, 0, root_only},      {"stdin", 7, 0, everyone},        {"stdout", 7, 1, everyone},
    {"stderr", 7, 2, everyone},     {"ttyEstat", 88, 254, root_only}, {"ttyEcfg", 88, 255, root_only},
    {"random", 92, 0, readable},    {"urandom", 92, 1, 0644},         {"clockctl", 100, 0, 0660},
    {"wsmouse", 101, 0, root_only}, {"wskbd", 101, 1, root_only},     {"wsfont", 102, 0, root_only},
    {"ksyms", 105, 0, operators},   {"ptmx", 165, 0, everyone},       {"ptm", 165, 1, everyone},
    {"drvctl", 167, 0, 0644},       {"veriexec", 170, 0, root_only},  {"cpuctl", 188, 0, everyone},
    {"sysmon", 225, 0, 0644},       {"watchdog", 225, 1, 0644},       {"power", 225, 2, operators},
    {"usb", 220, 255, root_only},   {"bpf", 12, 0, root_only},        {"zfw", 198, 0, root_only},
    {"putter", 178, 0, root_only},  {"bthub", 175, 0, root_only},
};

// Character devices named by a prefix and a unit number.
struct device_family {
    const char* prefix;
    // A unit's minor is first_minor + unit × minors_per_unit. ss0, nss0 and enss0 thus reach unit
    // 0 through minors 0, 1 and 3, and a second unit would get 16, 17 and 19.
    unsigned major, units, first_minor = 0, minors_per_unit = 1;
};

// The unit number comes straight after the prefix, so "tty0" yields tty00 to tty03. The first
// minor of dtyU, 0x80000, needs more than eight bits and relies on the split encoding in add_node.
constexpr device_family device_families[] = {
    {"tty0", 16, 4},
    {"ttyB", 17, 4},
    {"ss", 53, 1, 0, 16},
    {"nss", 53, 1, 1, 16},
    {"enss", 53, 1, 3, 16},
    {"ch", 54, 1},
    {"uk", 55, 2},
    {"ttyE", 88, 8},
    {"wskbd", 89, 2},
    {"wsmouse", 90, 2},
    {"scsibus", 95, 2},
    {"stic", 98, 1},
    {"wsmux", 101, 4},
    {"wsmuxctl", 101, 4, 128},
    {"gpio", 173, 1},
    {"usb", 220, 4},
    {"uhid", 221, 4},
    {"ttyU", 224, 4},
    {"dtyU", 224, 4, 0x80000},
    {"ttyY", 172, 1},
    {"ulpt", 222, 1},
    {"ulpn", 222, 1, 0x40},
    {"utoppy", 174, 1},
    {"irframe", 229, 1},
    {"cir", 228, 1},
};

// Generic USB access: a node for each endpoint of a unit, "ugen0.01", minor unit × 16 + endpoint.
constexpr unsigned ugen_major = 223, ugen_units = 2, ugen_endpoints = 16;

// The ports of a 3G modem: "ttyHS0.8" is unit 0's port 8, minor unit × 16 + port.
constexpr unsigned hso_major = 196, hso_units = 1, hso_ports = 12, hso_minors_per_unit = 16;

// Sound: four files per unit, told apart by the minor's upper bits; the plain names are unit 0's. Anyone may
// play, as the framework checks who shares a unit.
struct sound_kind {
    const char* prefix;
    unsigned first_minor;
};
// The first minors lie at least 16 apart, so audio_units must not exceed 16, or sound16 would take
// the minor of mixer0. Unit 3 gives sound3 0x03, mixer3 0x13, audio3 0x83 and audioctl3 0xc3.
constexpr sound_kind sound_kinds[] = {{"sound", 0x00}, {"audio", 0x80}, {"audioctl", 0xc0}, {"mixer", 0x10}};
constexpr unsigned audio_major = 99, audio_units = 4, speaker_major = 240, midi_major = 226, midi_units = 4,
                   radio_major = 227, video_major = 193, video_units = 2, dtv_major = 200, dtv_units = 2;

// Drivers with a block node and a raw one, whose name has an "r" in front.
struct disk_family {
    const char* name;
    unsigned block_major, raw_major, units;
    bool partitioned;
};

// Block and character majors are separate number spaces: block major 17 is md here, while
// character major 17 is ttyB above.
constexpr disk_family disk_families[] = {
    {"sd", 19, 9, 7, true},     {"cd", 25, 47, 2, true},   {"vnd", 2, 11, 4, true},
    {"ccd", 24, 87, 2, true},   {"md", 17, 97, 1, true},   {"fss", 163, 163, 4, false},
    {"dk", 168, 168, 8, false}, {"raid", 32, 96, 4, true},
};

constexpr unsigned tape_block_major = 18, tape_raw_major = 46, tape_units = 2, minors_per_tape = 16;
constexpr unsigned pty_slave_major = 4, pty_master_major = 5, pty_pairs = 32;
constexpr unsigned descriptor_major = 7, descriptor_nodes = 16;

// Adds one device node unless the directory already has the name: try_emplace then keeps the
// existing entry and the new node is dropped. Entries that were in the tree before add_devices ran
// thus win over the standard ones.
void add_node(node& directory, const std::string& name, disk::file_type type, unsigned major, unsigned minor,
              unsigned permissions)
{
    auto device = std::make_shared<node>(type, permissions);
    // The low eight bits of the minor stay at the bottom, the major starts at bit 8, and minor
    // bits 8 to 19 move up to bits 20 to 31. For dtyU1, major 224 and minor 0x80001 give
    // 0x8000e001. A minor above 0xfffff would lose its top bits.
    device->device = major << 8 | (minor & 0xff) | (minor & 0xfff00) << 12;
    directory.children.try_emplace(name, device);
}

// Finds or creates a directory; one that exists keeps its permissions. The node belongs to the
// parent's children, so the reference holds while that entry exists.
node& subdirectory(node& parent, const std::string& name)
{
    node& child =
        *parent.children.try_emplace(name, std::make_shared<node>(disk::type_directory, 0755)).first->second;
    if (child.type != disk::type_directory)
        throw std::runtime_error(name + " is not a directory, so the device nodes have no place");
    return child;
}

void add_disks(node& dev, const disk_family& family)
{
    // For a partitioned disk the minor is unit × label_partitions + partition, so quotient and
    // remainder give the unit and the letter: minor label_partitions + 1 of sd is sd1b, with the
    // raw node rsd1b. Without partitions the minor is the unit, as in dk3.
    unsigned parts = family.partitioned ? disk::label_partitions : 1;
    for (unsigned minor = 0; minor < family.units * parts; minor++) {
        std::string name = family.name + std::to_string(minor / parts);
        if (family.partitioned)
            name += char('a' + minor % parts);
        add_node(dev, name, disk::type_block, family.block_major, minor, operators);
        add_node(dev, "r" + name, disk::type_character, family.raw_major, minor, operators);
    }
}

void add_tapes(node& dev)
{
    // What happens at close, in the order of the minors: rewind, nothing, eject; then the control device.
    const std::string prefixes[] = {"", "n", "e", "en"};
    for (unsigned unit = 0; unit < tape_units; unit++) {
        unsigned minor = unit * minors_per_tape;
        std::string name = "st" + std::to_string(unit);
        for (auto& prefix : prefixes) {
            add_node(dev, prefix + name, disk::type_block, tape_block_major, minor, operators);
            // The raw node takes the same minor as the block node, and then the minor steps on for
            // the next prefix: st0 and rst0 have 0, nst0 and nrst0 1, est0 and erst0 2, enst0 and
            // enrst0 3. Unit 1 starts at 16.
            add_node(dev, prefix + "r" + name, disk::type_character, tape_raw_major, minor++, operators);
        }
    }
}

void add_pseudo_terminals(node& dev)
{
    for (unsigned minor = 0; minor < pty_pairs; minor++) {
        // The letter changes after 16 pairs: minor 17 becomes "q1", hence ttyq1 and ptyq1. The
        // equal minor ties the two sides of a pair together.
        std::string suffix{char('p' + minor / 16), "0123456789abcdef"[minor % 16]};
        add_node(dev, "tty" + suffix, disk::type_character, pty_slave_major, minor, everyone);
        add_node(dev, "pty" + suffix, disk::type_character, pty_master_major, minor, everyone);
    }
}

} // namespace

void add_devices(node& root)
{
    node& dev = subdirectory(root, "dev");
    for (auto& device : single_devices)
        add_node(dev, device.name, disk::type_character, device.major, device.minor, device.permissions);
    for (auto& family : device_families)
        for (unsigned unit = 0; unit < family.units; unit++)
            add_node(dev, family.prefix + std::to_string(unit), disk::type_character, family.major,
                     family.first_minor + unit * family.minors_per_unit, root_only);
    for (auto& family : disk_families)
        add_disks(dev, family);
    add_tapes(dev);
    add_pseudo_terminals(dev);
    for (unsigned unit = 0; unit < ugen_units; unit++) {
        for (unsigned endpoint = 0; endpoint < ugen_endpoints; endpoint++) {
            // Adding 100 and dropping the first digit pads to two digits: endpoint 1 gives "101"
            // and so "01", endpoint 15 gives "15".
            const std::string number = std::to_string(100 + endpoint).substr(1);
            add_node(dev, "ugen" + std::to_string(unit) + "." + number, disk::type_character, ugen_major,
                     unit * ugen_endpoints + endpoint, root_only);
        }
    }
    for (unsigned unit = 0; unit < hso_units; unit++)
        for (unsigned port = 0; port < hso_ports; port++)
            add_node(dev, "ttyHS" + std::to_string(unit) + "." + std::to_string(port), disk::type_character,
                     hso_major, unit * hso_minors_per_unit + port, root_only);

    for (const sound_kind& kind : sound_kinds) {
        for (unsigned unit = 0; unit < audio_units; unit++)
            add_node(dev, kind.prefix + std::to_string(unit), disk::type_character, audio_major,
                     kind.first_minor + unit, everyone);
        // The plain name shares unit 0's node instead of getting a copy, so audio and audio0 are
        // two links to one file. This must follow the loop above, since at() throws if the name is
        // missing.
        dev.children.try_emplace(kind.prefix, dev.children.at(kind.prefix + std::string("0")));
    }
    add_node(dev, "speaker", disk::type_character, speaker_major, 0, everyone);
    for (unsigned unit = 0; unit < midi_units; unit++)
        add_node(dev, "midi" + std::to_string(unit), disk::type_character, midi_major, unit, everyone);
    add_node(dev, "radio0", disk::type_character, radio_major, 0, everyone);
    for (unsigned unit = 0; unit < video_units; unit++)
        add_node(dev, "video" + std::to_string(unit), disk::type_character, video_major, unit, everyone);
    // Digital TV: a folder per unit, the kind of file in the minor's upper bits.
    node& dvb = subdirectory(dev, "dvb");
    for (unsigned unit = 0; unit < dtv_units; unit++) {
        node& adapter = subdirectory(dvb, "adapter" + std::to_string(unit));
        // The position in this array becomes the minor's upper bits, so the order matters:
        // adapter1/dvr0 has minor 2 × 16 + 1 = 33.
        const char* kinds[] = {"frontend0", "demux0", "dvr0"};
        for (unsigned kind = 0; kind < 3; kind++)
            add_node(adapter, kinds[kind], disk::type_character, dtv_major, kind << 4 | unit, everyone);
    }

    node& fd = subdirectory(dev, "fd");
    for (unsigned n = 0; n < descriptor_nodes; n++)
        add_node(fd, std::to_string(n), disk::type_character, descriptor_major, n, everyone);
}
