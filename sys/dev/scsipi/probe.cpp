// Finding the devices on a SCSI bus, and telling what they are.
#include "dev/scsipi/bus.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "lib/string.h"

// Walks the targets and LUNs of a bus and attaches drivers to the units it finds. For each target
// listed_luns() asks which LUNs exist; without a list they are tried in turn until one gives no
// reason to go on. scsi_probe_device() identifies a unit, works out its quirks and capabilities,
// and then looks for a driver. The periph belongs to a probed_periph until it enters the channel's
// table, so an earlier return frees it. The whole walk runs under probe_lock and with a reference
// to the adapter.
static constexpr int PROBE_FLAGS = XF_DISCOVERY | XF_SILENT;

// One probe at a time: two would both find an address free and attach a device to it.
static mutex probe_lock;

bool scsipi_begins_with(const char* field, const char* prefix)
{
    // The field needs no terminating zero, as the comparison stops at the length of the prefix. An
    // empty prefix matches everything and so serves as a wildcard.
    return strncmp(field, prefix, strlen(prefix)) == 0;
}

// Each table entry must begin with an inquiry_pattern. entry_size is the step from one to the
// next, so entries may carry further fields behind it.
const void* scsipi_inqmatch(const inquiry_pattern* device, const void* table, size_t count, size_t entry_size,
                            int* best_priority)
{
    constexpr int TYPE_PRIORITY = 2; // above the driver that takes everything

    const inquiry_pattern* best = nullptr;
    *best_priority = 0;
    for (size_t i = 0; i < count; i++) {
        const auto* entry =
            reinterpret_cast<const inquiry_pattern*>(static_cast<const char*>(table) + i * entry_size);
        if (entry->type != device->type || entry->removable != device->removable ||
            !scsipi_begins_with(device->vendor, entry->vendor) ||
            !scsipi_begins_with(device->product, entry->product) ||
            !scsipi_begins_with(device->revision, entry->revision))
            continue;
        // Longer texts are more specific: a vendor of 3 characters and a product of 4 give 2 + 3 +
        // 4 = 9, and a match on the type alone gives 2. On a tie the earlier entry stays.
        const int priority =
            TYPE_PRIORITY + strlen(entry->vendor) + strlen(entry->product) + strlen(entry->revision);
        if (priority > *best_priority) {
            *best_priority = priority;
            best = entry;
        }
    }
    return best;
}

const char* scsipi_dtype(int type)
{
    static constexpr const char* names[] = {
        "disk",
        "tape",
        "printer",
        "processor",
        "worm",
        "cdrom",
        "scanner",
        "optical",
        "changer",
        "communication",
        "graphic arts pre-press",
        "graphic arts pre-press",
        "storage array",
        "enclosure services",
        "simplified direct",
        "optical card r/w",
        "unknown",
        "object-based storage",
    };
    // The cast makes a negative type a huge number, so one comparison covers both ends.
    return size_t(type) < countof(names) ? names[type] : "unknown";
}

namespace {

// A field of the INQUIRY data, made printable.
template <size_t Size>
struct visible_text {
    // One byte can become a backslash and three octal digits, so a field of 8 bytes may need 32
    // characters and the terminating zero.
    char text[4 * Size + 1];

    explicit visible_text(const char (&field)[Size])
    {
        strnvisx(text, sizeof(text), field, Size, VIS_TRIM | VIS_OCTAL);
    }
};

// A peripheral that is freed unless a driver takes it.
class probed_periph : noncopyable {
public:
    probed_periph(scsipi_channel* channel, int target, int lun) : periph_(scsipi_alloc_periph(KM_SLEEP))
    {
        periph_->channel = channel;
        periph_->target = target;
        periph_->lun = lun;
        periph_->quirks = channel->default_quirks;
    }

    ~probed_periph()
    {
        if (periph_)
            scsipi_free_periph(periph_);
    }

    operator scsipi_periph*() const { return periph_; }
    scsipi_periph* operator->() const { return periph_; }
    // Leaves null behind, so the destructor frees nothing. The periph must be reached by other
    // means afterwards.
    scsipi_periph* release() { return std::exchange(periph_, nullptr); }

private:
    scsipi_periph* periph_;
};

} // namespace

static int scsibusprint(void* aux, const char* parent_name)
{
    const auto* args = static_cast<periph_attach_args*>(aux);
    const scsipi_periph* periph = args->periph;
    if (parent_name)
        aprint_normal("%s", parent_name);
    // The visible_text temporaries live until the end of this statement, so their text is still
    // there while it is printed.
    aprint_normal(" target %d lun %d: <%s, %s, %s> %s %s%s", periph->target, periph->lun,
                  visible_text(args->inquiry->vendor).text, visible_text(args->inquiry->product).text,
                  visible_text(args->inquiry->revision).text, scsipi_dtype(periph->type),
                  args->pattern.removable ? "removable" : "fixed", periph->opcodes ? " timeout-info" : "");
    return PRINT_UNCONFIGURED;
}

// One unit

static int scsi2_capabilities(uint8_t abilities, int quirks)
{
    static constexpr struct {
        uint8_t ability;
        int capability, forbidden_by;
    } table[] = {
        {0x01, CAP_SOFT_RESET, 0},       {0x02, CAP_TAGGED, QUIRK_NO_TAGS}, {0x08, CAP_LINKED, 0},
        {0x10, CAP_SYNC, QUIRK_NO_SYNC}, {0x20, CAP_WIDE16, QUIRK_NO_WIDE}, {0x40, CAP_WIDE32, QUIRK_NO_WIDE},
        {0x80, CAP_RELADR, 0},
    };

    int capabilities = 0;
    // For example, abilities 0x32 with QUIRK_NO_SYNC give CAP_WIDE16 and CAP_TAGGED but not
    // CAP_SYNC. A forbidden_by of 0 blocks nothing.
    for (const auto& entry : table)
        if ((abilities & entry.ability) && !(quirks & entry.forbidden_by))
            capabilities |= entry.capability;
    return capabilities;
}

static int capabilities_of(const scsi_inquiry_data& inquiry, int quirks)
{
    constexpr uint8_t IUS = 0x01, QAS = 0x02, CLOCKING = 0x0c, ONLY_DOUBLE = 0x04, SINGLE_AND_DOUBLE = 0x0c;
    const int version = inquiry.version & SCSI_VERSION_MASK;

    int capabilities = version >= SCSI_VERSION_2 ? scsi2_capabilities(inquiry.abilities, quirks) : 0;
    if (version >= SCSI_VERSION_3) {
        const uint8_t clocking = quirks & QUIRK_IGNORE_CLOCKING ? 0 : inquiry.clocking & CLOCKING;
        // A unit that knows only double-transition clocking cannot use the older modes, so what
        // the abilities byte promised is taken back and CAP_DT stands in for it.
        if (clocking == ONLY_DOUBLE)
            capabilities &= ~(CAP_SYNC | CAP_WIDE16 | CAP_WIDE32);
        if (clocking == ONLY_DOUBLE || clocking == SINGLE_AND_DOUBLE)
            capabilities |= CAP_DT;
        capabilities |= (inquiry.clocking & IUS ? CAP_IUS : 0) | (inquiry.clocking & QAS ? CAP_QAS : 0);
    }
    // These quirks come last, so they win over whatever the device said about itself.
    return capabilities | (quirks & QUIRK_CAN_SYNC ? CAP_SYNC : 0) |
           (quirks & QUIRK_CAN_WIDE16 ? CAP_WIDE16 : 0);
}

// Texts that the device leaves out read as blanks.
static int identify(scsipi_periph* periph, scsi_inquiry_data* inquiry)
{
    const auto blank = [](auto& field) { memset(field, ' ', sizeof(field)); };
    zero(*inquiry);
    blank(inquiry->vendor);
    blank(inquiry->product);
    blank(inquiry->revision);
    blank(inquiry->version_descriptors);
    TRY(scsipi_inquire(periph, inquiry, PROBE_FLAGS));

    periph->type = inquiry->device & SCSI_TYPE_MASK;
    periph->version = inquiry->version & SCSI_VERSION_MASK;
    if (inquiry->medium & scsi_inquiry_data::REMOVABLE)
        periph->flags |= PF_REMOVABLE;
    return 0;
}

static bool is_connected(const scsi_inquiry_data& inquiry)
{
    // A qualifier other than 0 says that no unit is connected at this LUN. One with the vendor bit
    // has no standard meaning and is let through.
    const uint8_t qualifier = inquiry.device & scsi_inquiry_data::QUALIFIER;
    return (!qualifier || (qualifier & scsi_inquiry_data::VENDOR_QUALIFIER)) &&
           (inquiry.device & SCSI_TYPE_MASK) != SCSI_TYPE_NONE;
}

// Returns whether the next LUN is worth a try.
static bool scsi_probe_device(scsipi_bus* bus, int target, int lun)
{
    scsipi_channel* channel = bus->channel;
    if (scsipi_lookup_periph(channel, target, lun))
        return false;

    probed_periph periph(channel, target, lun);
    alignas(8) scsi_inquiry_data inquiry;
    if (identify(periph, &inquiry) || !is_connected(inquiry))
        return false;

    const inquiry_pattern pattern = {inquiry.device, bool(periph->flags & PF_REMOVABLE), inquiry.vendor,
                                     inquiry.product, inquiry.revision};
    if (channel->adapter->accesschk && channel->adapter->accesschk(periph, &pattern))
        return false;

    const int quirks = scsi_quirks_of(pattern);
    periph->capabilities = capabilities_of(inquiry, quirks);
    periph->quirks |= quirks;
    // Devices that claim no SCSI version often answer at every LUN as the same unit, so only LUN 0
    // is taken unless a quirk says otherwise.
    if (periph->version == SCSI_VERSION_NONE && !(periph->quirks & QUIRK_ALL_LUNS))
        periph->quirks |= QUIRK_ONLY_LUN0;
    const bool more = !(periph->quirks & QUIRK_ONLY_LUN0);

    periph_attach_args args = {periph, pattern, &inquiry, inquiry.version};
    const int locators[] = {target, lun};
    cfdata* entry = config_search(bus->dev, &args, {.submatch = config_stdsubmatch, .locators = locators});
    // Without a driver the periph is freed on return, but the next LUN may still have one.
    if (!entry) {
        scsibusprint(&args, channel->name);
        aprint_normal(" not configured\n");
        return more;
    }

    // From here on only args.periph may be used, as the holder is empty. The periph has to be in
    // the table before the driver attaches, because retry_if_present() gives up on a command when
    // it finds no periph there.
    scsipi_insert_periph(channel, periph.release());
    // This comes before config_attach(), so that scsibusprint() can already tell whether there are
    // timeouts.
    if (args.periph->version >= SCSI_VERSION_3)
        scsipi_get_opcodeinfo(args.periph);
    config_attach(bus->dev, entry, &args, scsibusprint, {.locators = locators});
    return more;
}

// One target

using lun_entry =
    be64; // a report is a header of the same size, which begins with the length, and the entries
static constexpr size_t MAX_REPORTED_LUNS = 16383;

// Returns the entries behind a header, or nothing.
static kmem_array<lun_entry> report_luns(scsipi_periph* periph, size_t* count)
{
    // The first round has room for one entry, and the length in the reply gives the full count
    // even when the list was cut short. For 5 LUNs the length is 40, so the second round asks for
    // 48 bytes with the header. The room grows with each round and is capped, so the loop ends.
    for (size_t room = 1;;) {
        kmem_array<lun_entry> report(1 + room);
        const scsi_command12 command = {.opcode = SCSI_REPORT_LUNS, .length = report.size_bytes()};
        if (scsipi_issue(periph, command, {.timeout = 10'000}, XF_DATA_IN | PROBE_FLAGS, report.data(),
                         report.size_bytes()))
            return {};

        *count = min(load<be32>(report.data()) / sizeof(lun_entry), MAX_REPORTED_LUNS);
        if (*count == 0)
            return {};
        if (*count <= room)
            return report;
        room = *count;
    }
}

static int decode_lun(scsipi_periph* periph, uint64_t entry)
{
    enum : unsigned { PERIPHERAL_ADDRESSING, FLAT_ADDRESSING };
    // The top two bytes hold the first level, and the top two bits of those pick the format:
    // 0x0005 is LUN 5, and 0x4105 is flat LUN 0x105, or 261.
    const uint16_t first_level = entry >> 48;
    switch (first_level >> 14) {
    case PERIPHERAL_ADDRESSING:
        return first_level & 0xff;
    case FLAT_ADDRESSING:
        return first_level & 0x3fff;
    default:
        scsipi_printf(periph, "LUN %016llx ignored\n", entry);
        // The caller cannot tell this from a real 0, so such an entry marks LUN 0 as listed.
        return 0;
    }
}

// By LUN, whether the target lists it; nothing for a target that keeps no list.
static kmem_array<bool> listed_luns(scsipi_channel* channel, int target)
{
    // This periph serves only to put the question to LUN 0. It never enters the channel's table
    // and is freed on return.
    const probed_periph periph(channel, target, 0);
    alignas(8) scsi_inquiry_data inquiry;
    if (identify(periph, &inquiry) || periph->version < SCSI_VERSION_3)
        return {};

    size_t count;
    const kmem_array<lun_entry> report = report_luns(periph, &count);
    kmem_array<bool> listed(report ? channel->lun_count : 0);
    // Entry 0 is the header, so the LUNs run from 1 to count. One that is beyond the channel's own
    // range is dropped.
    for (size_t i = 1; report && i <= count; i++)
        if (const size_t lun = decode_lun(periph, report[i]); lun < listed.size())
            listed[lun] = true;
    return listed;
}

static void probe_target(scsipi_bus* bus, int target, id_range luns)
{
    const kmem_array<bool> listed = listed_luns(bus->channel, target);
    for (int lun = luns.first; lun < luns.end; lun++) {
        if (listed && !listed[lun])
            continue;
        // With a list, a LUN that fails does not end the walk, as listed numbers may have gaps
        // between them. Without one, the first that gives no reason to go on ends it, which spares
        // the wait at the rest.
        if (!scsi_probe_device(bus, target, lun) && !listed)
            break;
    }
    scsipi_set_xfer_mode(bus->channel, target, true);
}

int scsi_probe_bus(scsipi_bus* bus, int target, int lun)
{
    scsipi_channel* channel = bus->channel;
    id_range targets, luns;
    // Both ranges are settled before the lock and the reference are taken, so a refusal has
    // nothing to undo.
    TRY(targets.set(target, channel->target_count));
    TRY(luns.set(lun, channel->lun_count));

    mutex_guard held(probe_lock);
    (void)scsipi_adapter_ioctl(channel, SCSIBUS_IOC_LLSCAN, nullptr, 0, curproc());
    // The reference covers the whole walk. A return added between here and scsipi_adapter_delref()
    // would have to give it back.
    TRY(scsipi_adapter_addref(channel->adapter));
    // The adapter's own address on the bus is passed over, since no device can be there.
    for (target = targets.first; target < targets.end; target++)
        if (target != channel->own_id)
            probe_target(bus, target, luns);
    scsipi_adapter_delref(channel->adapter);
    return 0;
}
