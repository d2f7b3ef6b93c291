// The driver of medium changers: libraries whose pickers move media between slots, portals and drives.
#include "abi/changer.h"
#include "abi/poll.h"

#include "dev/scsipi/bus.h"
#include "dev/scsipi/mode.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/bits.h"
#include "lib/string.h"

extern cfdriver ch_cd;

static constexpr scsipi_patience MODE_PATIENCE = {.timeout = 6000, .retries = 2};
static constexpr scsipi_patience MOTION_PATIENCE = {.timeout = 300'000, .retries = 2};

namespace {

// `elements` is indexed by element type, so the numbering of the types has to follow the order in
// which the page lists them.
struct address_page {
    static constexpr uint8_t CODE = 0x1d;

    scsi_page_header header;
    struct {
        be16 first, count;
    } elements[CHANGER_ELEMENT_TYPES];
    uint8_t reserved[2];
};

// By the type of the source, a bit for each type of destination.
struct capabilities_page {
    static constexpr uint8_t CODE = 0x1f;

    scsi_page_header header;
    uint8_t unused1[2];
    uint8_t moves[CHANGER_ELEMENT_TYPES], unused2[4];
    uint8_t exchanges[CHANGER_ELEMENT_TYPES], unused3[4];
};

// The two pages are copies taken at attach and at each successful open; bounds checks and address
// arithmetic go by these copies and do not ask the device again.
struct changer {
    scsipi_periph* periph;
    address_page addresses;
    capabilities_page capabilities;
    int picker; // the unit that does the moving

    mutex lock; // guards the two below
    uint32_t events;
    selinfo waiters;

    int count(int type) const { return addresses.elements[type].count; }
    // Users count units from 0 within a type, while the device has one range of addresses for them
    // all. If the slots begin at 1000, slot 12 is 1012. Does not check `unit`; `address_of` does.
    uint16_t address(int type, int unit) const { return addresses.elements[type].first + unit; }
};

} // namespace

static changer* changer_of(dev_t dev) { return device_lookup_private<changer>(&ch_cd, minor(dev)); }

// Copies the page only once it has been found whole, so a failure leaves the previous contents of
// `*result`. A reply that lacks the page counts as EIO.
template <typename Page>
static int sense_page(changer* ch, Page* result, int flags, const char* name)
{
    scsipi_mode_page mode(ch->periph, false, MODE_PATIENCE, flags);
    const int error = mode.sense(MODE_SENSE_NO_DESCRIPTORS, Page::CODE, sizeof(Page));
    if (const Page* page = error ? nullptr : mode.page<Page>()) {
        *result = *page;
        return 0;
    }
    aprint_error_dev(ch->periph->dev, "could not sense %s page\n", name);
    return error ? error : EIO;
}

static int ch_get_params(changer* ch, int flags)
{
    TRY(sense_page(ch, &ch->addresses, flags, "element address"));
    return sense_page(ch, &ch->capabilities, flags, "capabilities");
}

// The gate for element numbers that come from users. The casts to unsigned make one comparison
// catch negative numbers too, since -1 becomes the largest value. The type has to be tested first
// because the count is looked up by it.
static int address_of(const changer* ch, changer_element element, be16* address)
{
    if (unsigned(element.type) >= CHANGER_ELEMENT_TYPES)
        return EINVAL;
    if (unsigned(element.unit) >= unsigned(ch->count(element.type)))
        return ENODEV;
    *address = ch->address(element.type, element.unit);
    return 0;
}

// Moving media

namespace {

struct move_command {
    uint8_t opcode, reserved;
    be16 picker, from, to, then_to;
    uint8_t invert, control;
};

} // namespace

static int move(changer* ch, const changer_move* request)
{
    move_command command = {.opcode = SCSI_MOVE_MEDIUM, .picker = ch->address(CHANGER_PICKER, ch->picker)};
    TRY(address_of(ch, request->from, &command.from));
    TRY(address_of(ch, request->to, &command.to));
    // Indexing by `from.type` relies on `address_of` having accepted the type above, so this test
    // cannot be moved up.
    if (!(ch->capabilities.moves[request->from.type] & bit(request->to.type)))
        return ENODEV;
    command.invert = request->flags & CHANGER_INVERT;
    return scsipi_issue(ch->periph, command, MOTION_PATIENCE);
}

static int exchange(changer* ch, const changer_exchange* request)
{
    move_command command = {.opcode = SCSI_EXCHANGE_MEDIUM,
                            .picker = ch->address(CHANGER_PICKER, ch->picker)};
    TRY(address_of(ch, request->from, &command.from));
    TRY(address_of(ch, request->first, &command.to));
    TRY(address_of(ch, request->second, &command.then_to));
    const uint8_t* exchanges = ch->capabilities.exchanges;
    // An exchange is two moves: the medium from `from` goes to `first`, and what was in `first`
    // goes to `second`. Each must be allowed for its own pair of types.
    if (!(exchanges[request->from.type] & bit(request->first.type)) ||
        !(exchanges[request->first.type] & bit(request->second.type)))
        return ENODEV;
    command.invert = request->flags & (CHANGER_INVERT | CHANGER_INVERT_SECOND);
    return scsipi_issue(ch->periph, command, MOTION_PATIENCE);
}

static int position(changer* ch, const changer_position* request)
{
    struct {
        uint8_t opcode, reserved1;
        be16 picker, to;
        uint8_t reserved2[2], invert, control;
    } command = {.opcode = SCSI_LOCATE, .picker = ch->address(CHANGER_PICKER, ch->picker)};
    // SCSI_LOCATE has the same code as the changers' POSITION TO ELEMENT. No medium moves, so the
    // table of allowed moves is not consulted.
    TRY(address_of(ch, request->element, &command.to));
    command.invert = request->flags & CHANGER_INVERT;
    return scsipi_issue(ch->periph, command, MOTION_PATIENCE);
}

static int take_inventory(changer* ch)
{
    // The device may have to visit each element, so the time allowed is that of one motion per
    // element and two to spare. With 100 elements this is 102 * 300000 = 30600000. It is computed
    // in 64 bits and capped, as 7159 motions would already overflow an int.
    int64_t motions = 2;
    for (int type = 0; type < CHANGER_ELEMENT_TYPES; type++)
        motions += ch->count(type);
    const int timeout = min<int64_t>(motions * MOTION_PATIENCE.timeout, INT32_MAX);
    // Changers that do not know this command are let off by the flag.
    TRY(scsipi_issue(ch->periph, scsi_command6{SCSI_INITIALIZE_ELEMENT_STATUS},
                     {timeout, MOTION_PATIENCE.retries}, XF_IGNORE_ILLEGAL_REQUEST));
    // Holds until `ch_interpret_sense` hears of a change of media or a reset.
    scsipi_periph_set(ch->periph, PF_MEDIA_LOADED);
    return 0;
}

// Volume tags

namespace {

// The same layout serves for tags that are sent and for those in a status report. At 36 bytes, it
// is also the step by which `describe_element` advances.
struct volume_tag {
    char name[32]; // padded with blanks
    char reserved[2];
    be16 serial;
};

// The shape of READ ELEMENT STATUS and SEND VOLUME TAG.
struct element_command {
    uint8_t opcode, flags;
    be16 element, count; // for a tag, what to do with it
    uint8_t reserved1;
    be24 length;
    uint8_t reserved2, control;
};

} // namespace

static int set_tag(changer* ch, const changer_tag_request* request)
{
    constexpr int SET_PRIMARY = 8; // each action has two codes from here on: primary, then alternate
    const int action = request->flags & CHANGER_TAG_ACTION;
    element_command command = {.opcode = SCSI_SEND_VOLUME_TAG};
    TRY(address_of(ch, request->element, &command.element));
    if (action > CHANGER_TAG_CLEAR)
        return EINVAL;
    // Action 1 on the alternate tag gives 8 + 2 * 1 + 1 = 11. The code fits in the low byte of
    // `count`, which is where SEND VOLUME TAG expects it.
    command.count = SET_PRIMARY + 2 * action + bool(request->flags & CHANGER_TAG_ALTERNATE);
    // Clearing needs no tag, so the command goes out without data and the name in the request is
    // not looked at.
    if (action == CHANGER_TAG_CLEAR)
        return scsipi_issue(ch->periph, command, MOTION_PATIENCE);

    volume_tag tag = {.serial = request->tag.serial};
    // Blanks the name and the reserved bytes, but stops short of the serial number set on the line
    // before.
    memset(&tag, ' ', offsetof(volume_tag, serial));
    // The name ends at a zero byte or after 32 characters, so a full one needs no terminator.
    // Digits, capitals and underscores are accepted; a blank or a small letter gives EINVAL before
    // anything is sent.
    for (size_t i = 0; i < sizeof(tag.name) && request->tag.name[i]; i++) {
        tag.name[i] = request->tag.name[i];
        if (!isdigit(tag.name[i]) && !isupper(tag.name[i]) && tag.name[i] != '_')
            return EINVAL;
    }
    command.length = sizeof(tag);
    return scsipi_issue(ch->periph, command, MOTION_PATIENCE, XF_DATA_OUT, &tag, sizeof(tag));
}

// The status of elements

namespace {

struct status_header {
    be16 first, count;
    uint8_t reserved;
    be24 length; // of what follows
};

struct status_page_header {
    static constexpr uint8_t HAS_PRIMARY_TAG = 0x80, HAS_ALTERNATE_TAG = 0x40;

    uint8_t type, flags;
    be16 descriptor_length;
    uint8_t unused[4];
};

// Tags may follow, then four reserved bytes and the vendor's data.
struct element_descriptor {
    static constexpr uint8_t LUN_MASK = 0x07, HAS_LUN = 0x10, HAS_TARGET = 0x20, NOT_ON_BUS = 0x80;
    static constexpr uint8_t INVERTED = 0x40, HAS_SOURCE = 0x80;
    static constexpr size_t TRAILER = 4;

    be16 address;
    uint8_t flags, reserved1, sense_code, sense_qualifier;
    uint8_t bus_flags, target, reserved2, medium_flags;
    be16 source;
};

// The changer's answer. Its numbers have been held against its size, so every descriptor lies within it.
struct status_report {
    kmem_array<uint8_t> bytes;

    const status_header& header() const { return *bytes.as<status_header>(); }
    const status_page_header& page() const
    {
        return *reinterpret_cast<const status_page_header*>(&header() + 1);
    }

    // Steps by the length the changer gave, not by the size of our struct, as tags and vendor data
    // make descriptors longer. Passing one more than the last index gives the end of the last
    // descriptor.
    const uint8_t* descriptor(size_t index) const
    {
        return reinterpret_cast<const uint8_t*>(&page() + 1) + index * page().descriptor_length;
    }
};

} // namespace

// The element type in `flags` is left at 0, which asks for elements of every type; `first` and
// `count` alone narrow the choice.
static int ch_getelemstatus(changer* ch, uint16_t first, uint16_t count, void* reply, size_t size,
                            bool with_tags)
{
    constexpr uint8_t WITH_TAGS = 0x10;
    const element_command command = {
        SCSI_READ_ELEMENT_STATUS, with_tags ? WITH_TAGS : uint8_t{0}, first, count, 0, size};
    return scsipi_issue(ch->periph, command, MOTION_PATIENCE, XF_DATA_IN, reply, size);
}

// `wanted` is how many descriptors the caller will look at, at most.
static int read_report(changer* ch, uint16_t first, int wanted, bool with_tags, status_report* report)
{
    constexpr size_t HEADERS = sizeof(status_header) + sizeof(status_page_header), LARGEST = 1024 * 1024;
    status_header header = {};
    // Asks for the header only, to learn how much there is. The same request is then repeated with
    // a buffer of the right size.
    TRY(ch_getelemstatus(ch, first, wanted, &header, sizeof(header), with_tags));
    const size_t size = sizeof(header) + header.length;
    // There must be room for both headers before `page()` may be used, and the upper limit keeps a
    // wild length from becoming a huge allocation.
    if (size < HEADERS || size > LARGEST)
        return EIO;

    report->bytes = kmem_array<uint8_t>(size);
    TRY(ch_getelemstatus(ch, first, wanted, report->bytes.data(), size, with_tags));
    const size_t stride = report->page().descriptor_length;
    // Judges the second reply by its own numbers, which may differ from the first. Sixteen bytes
    // of headers come off the size: three descriptors of 52 bytes need 156 after them. Counting no
    // more than `wanted` is enough because callers go no further.
    const bool fits = stride >= sizeof(element_descriptor) &&
                      min<size_t>(report->header().count, wanted) * stride <= size - HEADERS;
    return fits ? 0 : EIO;
}

static int get_old_status(changer* ch, const changer_old_status_request* request, int flags)
{
    if (unsigned(request->type) >= CHANGER_ELEMENT_TYPES || !ch->count(request->type))
        return EINVAL;
    const int count = ch->count(request->type);
    status_report report;
    TRY(read_report(ch, ch->address(request->type, 0), count, false, &report));
    if (report.header().count != count)
        printf("%s: warning, READ ELEMENT STATUS avail != count\n", device_xname(ch->periph->dev));

    // If fewer elements are reported than expected, the remaining bytes of the caller's array are
    // not written; if more are, the surplus is ignored.
    for (int i = 0; i < min<int>(report.header().count, count); i++)
        TRY(ioctl_copyout(flags, report.descriptor(i) + offsetof(element_descriptor, flags),
                          request->flags + i, 1));
    return 0;
}

// A bus flags byte of 0x35 means that both numbers are valid and the LUN is 5. Each number is
// recorded if it is there, but the name of the drive needs both, and a drive on this same bus.
static void describe_drive(const changer* ch, const element_descriptor& from, changer_element_status* status)
{
    if (from.bus_flags & from.NOT_ON_BUS)
        status->flags |= ELEMENT_NOT_ON_BUS;
    if (from.bus_flags & from.HAS_TARGET) {
        status->target = from.target;
        status->flags |= ELEMENT_TARGET_VALID;
    }
    if (from.bus_flags & from.HAS_LUN) {
        status->lun = from.bus_flags & from.LUN_MASK;
        status->flags |= ELEMENT_LUN_VALID;
    }
    if ((from.bus_flags & (from.HAS_TARGET | from.HAS_LUN | from.NOT_ON_BUS)) !=
        (from.HAS_TARGET | from.HAS_LUN))
        return;

    // Held until the name has been copied, so that the drive cannot be detached between the lookup
    // and the use of its device.
    spin_guard held(channel_lock(ch->periph));
    const scsipi_periph* drive =
        scsipi_lookup_periph_locked(ch->periph->channel, status->target, status->lun);
    if (drive && drive->dev) {
        strlcpy(status->device_name, device_xname(drive->dev), sizeof(status->device_name));
        status->flags |= ELEMENT_NAME_VALID;
    }
}

static void describe_medium(const changer* ch, const element_descriptor& from, changer_element_status* status)
{
    if (from.medium_flags & from.INVERTED)
        status->flags |= ELEMENT_INVERTED;
    // The source is a bare address, so it is looked for in the range of each type. With slots from
    // 1000 on and 40 of them, 1012 is slot 12. An address outside the ranges leaves the source
    // marked as not valid.
    for (int type = 0; (from.medium_flags & from.HAS_SOURCE) && type < CHANGER_ELEMENT_TYPES; type++) {
        if (const int unit = from.source - ch->address(type, 0); unit >= 0 && unit < ch->count(type)) {
            status->source = {type, unit};
            status->flags |= ELEMENT_SOURCE_VALID;
        }
    }
}

// Fills the record and finds the vendor's data. EIO if the descriptor is too short for the tags it is said to
// have.
static int describe_element(const changer* ch, const status_report& report, int index,
                            changer_element_status* status, const uint8_t** vendor_data)
{
    const uint8_t* at = report.descriptor(index);
    // The start of the next descriptor is the limit for the tags and the vendor's data of this
    // one.
    const uint8_t* const end = report.descriptor(index + 1);
    const auto& descriptor = *reinterpret_cast<const element_descriptor*>(at);
    // An assignment, unlike the later steps, which add their bits to it; it must therefore come
    // before them.
    status->flags = (descriptor.flags & ELEMENT_DEVICE_BITS) | ELEMENT_SENSE_VALID;
    status->sense_code = descriptor.sense_code;
    status->sense_qualifier = descriptor.sense_qualifier;
    describe_drive(ch, descriptor, status);
    describe_medium(ch, descriptor, status);
    at += sizeof(descriptor);

    // Takes the tag at `at` and moves on past it. As the alternate tag lies directly behind the
    // primary one, the calls below must stay in this order. A tag the page does not announce takes
    // no space.
    const auto take_tag = [&](uint8_t present, changer_volume_tag* result, int32_t valid) {
        if (!(report.page().flags & present))
            return 0;
        if (size_t(end - at) < sizeof(volume_tag))
            return EIO;
        const auto* tag = reinterpret_cast<const volume_tag*>(std::exchange(at, at + sizeof(volume_tag)));
        // Stops at the first blank, so the padding is not copied. The rest of the name remains
        // zero because the caller cleared the record.
        for (size_t i = 0; i < sizeof(tag->name) && tag->name[i] != ' '; i++)
            result->name[i] = tag->name[i];
        result->serial = tag->serial;
        status->flags |= valid;
        return 0;
    };
    TRY(take_tag(status_page_header::HAS_PRIMARY_TAG, &status->primary_tag, ELEMENT_PRIMARY_TAG_VALID));
    TRY(take_tag(status_page_header::HAS_ALTERNATE_TAG, &status->alternate_tag, ELEMENT_ALTERNATE_TAG_VALID));

    *vendor_data = min(at + element_descriptor::TRAILER, end);
    // With one tag, a descriptor of 60 bytes leaves 60 - 12 - 36 - 4 = 8 for the vendor. If it
    // ends within the reserved bytes, the limit above makes this 0 and not negative.
    status->vendor_length = end - *vendor_data;
    return 0;
}

static int get_status(changer* ch, const changer_status_request* request, int flags)
{
    be16 first;
    TRY(address_of(ch, request->first, &first));
    // The elements asked for must all be of one type: with 40 slots, starting at slot 30 allows no
    // more than 10.
    if (request->count < 0 || request->count > ch->count(request->first.type) - request->first.unit)
        return EINVAL;

    status_report report;
    TRY(read_report(ch, first, request->count, request->flags & CHANGER_WITH_TAGS, &report));
    // The changer may begin at a later address than asked. Asking for 10 from 100 and getting 5
    // from 102 fills records 2 to 6; the others go out zeroed, so the caller's records still line
    // up with its units.
    const int skipped = report.header().first - first, reported = report.header().count;
    if (skipped < 0 || skipped >= request->count || reported < 1 || reported > request->count)
        return EIO;

    for (int i = 0; i < request->count; i++) {
        changer_element_status status;
        // Parts of the record are filled only if the changer supplies them, and all of it is
        // copied out, so nothing may be left over from the stack or the last round.
        zero(status);
        const uint8_t* vendor_data = nullptr;
        if (i >= skipped && i < skipped + reported)
            TRY(describe_element(ch, report, i - skipped, &status, &vendor_data));
        // `vendor_data` is the user's array of pointers, one for each element, so the pointer has
        // to be fetched before the data can be copied to where it points.
        if (void* place; status.vendor_length && request->vendor_data) {
            TRY(ioctl_copyin(flags, request->vendor_data + i, &place, sizeof(place)));
            TRY(ioctl_copyout(flags, vendor_data, place, status.vendor_length));
        }
        TRY(ioctl_copyout(flags, &status, request->elements + i, sizeof(status)));
    }
    return 0;
}

static int chioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    changer* ch = changer_of(dev);
    int32_t* const word = static_cast<int32_t*>(data);
    // Without write access these three are the only requests allowed; others, including those
    // handed on to the common SCSI code, get EBADF.
    if (!(flags & FWRITE) && cmd != CHIOC_GET_PICKER && cmd != CHIOC_GET_PARAMETERS &&
        cmd != CHIOC_GET_STATUS_OLD)
        return EBADF;

    switch (cmd) {
    case CHIOC_MOVE:
        return move(ch, static_cast<changer_move*>(data));
    case CHIOC_EXCHANGE:
        return exchange(ch, static_cast<changer_exchange*>(data));
    case CHIOC_POSITION:
        return position(ch, static_cast<changer_position*>(data));
    case CHIOC_GET_PICKER:
        *word = ch->picker;
        return 0;
    case CHIOC_SET_PICKER:
        // The picker goes into motion commands without another check, so it is held to the range
        // here.
        if (*word < 0 || *word >= ch->count(CHANGER_PICKER))
            return EINVAL;
        ch->picker = *word;
        return 0;
    case CHIOC_GET_PARAMETERS:
        *static_cast<changer_parameters*>(data) = {ch->picker,
                                                   {ch->count(CHANGER_PICKER), ch->count(CHANGER_SLOT),
                                                    ch->count(CHANGER_PORTAL), ch->count(CHANGER_DRIVE)}};
        return 0;
    case CHIOC_TAKE_INVENTORY:
        return take_inventory(ch);
    case CHIOC_GET_STATUS_OLD:
        return get_old_status(ch, static_cast<changer_old_status_request*>(data), flags);
    case CHIOC_GET_STATUS:
        return get_status(ch, static_cast<changer_status_request*>(data), flags);
    case CHIOC_SET_TAG:
        return set_tag(ch, static_cast<changer_tag_request*>(data));
    default:
        return scsipi_do_ioctl(ch->periph, dev, cmd, data, flags, l);
    }
}

// Events

static int ch_interpret_sense(scsipi_xfer* xs)
{
    const scsi_sense_data& sense = xs->sense;
    if (!sense.is_extended() || (sense.reason != ASC_MEDIUM_CHANGED && sense.reason != ASC_RESET_OCCURRED))
        return ERR_JUSTRETURN;

    scsipi_periph_clear(xs->periph, PF_MEDIA_LOADED);
    // Attaching sets this flag, so that what happened before the device was in use raises no
    // event.
    if (!(xs->control & XF_IGNORE_MEDIA_CHANGE)) {
        auto* ch = device_private<changer>(xs->periph->dev);
        mutex_guard held(ch->lock);
        // A bit and not a count: several changes before the next read are reported as one.
        ch->events |= CHANGER_EVENT_STATUS_CHANGED;
        selnotify(&ch->waiters, POLLIN | POLLRDNORM, NOTE_SUBMIT);
    }
    return ERR_JUSTRETURN;
}

// Fetches and clears in one step under the lock, so an event that arrives meanwhile is either
// returned now or kept for the next call.
static uint32_t take_events(changer* ch)
{
    mutex_guard held(ch->lock);
    return std::exchange(ch->events, 0);
}

// Takes reads of exactly four bytes and does not wait: with nothing pending, the reader gets a
// mask of 0.
static int chread(dev_t dev, uio* io, int)
{
    if (io->resid != sizeof(uint32_t))
        return EINVAL;
    uint32_t events = take_events(changer_of(dev));
    return uiomove(&events, sizeof(events), io);
}

static int chpoll(dev_t dev, int events, lwp* l)
{
    constexpr int READABLE = POLLIN | POLLRDNORM;
    changer* ch = changer_of(dev);
    mutex_guard held(ch->lock);
    // Testing and recording happen under the lock that `ch_interpret_sense` takes to notify, so no
    // event can slip in between and leave the poller asleep.
    if (!ch->events && (events & READABLE))
        selrecord(l, &ch->waiters);
    return events & (POLLOUT | (ch->events ? READABLE : 0));
}

static void filt_chdetach(struct knote* kn)
{
    auto* ch = static_cast<changer*>(kn->hook);
    mutex_guard held(ch->lock);
    selremove_knote(&ch->waiters, kn);
}

// Readable as long as the mask is not 0; the size reported is that of the mask `chread` hands out.
static int filt_chread(struct knote* kn, long)
{
    kn->kev.data = sizeof(uint32_t);
    return static_cast<changer*>(kn->hook)->events != 0;
}

static int chkqfilter(dev_t dev, struct knote* kn)
{
    static constexpr filterops chread_filtops = {
        .flags = FILTEROP_ISFD, .detach = filt_chdetach, .event = filt_chread};

    // Writing is reported as possible at any time, in line with `chpoll`; other filters are
    // refused.
    if (kn->kev.filter != EVFILT_READ)
        return kn->kev.filter == EVFILT_WRITE ? seltrue_kqfilter(dev, kn) : EINVAL;
    changer* ch = changer_of(dev);
    // The operations and the hook are set before the note joins the list, because a notification
    // may use them from then on.
    kn->ops = &chread_filtops;
    kn->hook = ch;
    mutex_guard held(ch->lock);
    selrecord_knote(&ch->waiters, kn);
    return 0;
}

// The node and the device

static int chclose(dev_t dev, int, int, lwp*)
{
    changer* ch = changer_of(dev);
    // Events nobody read are dropped, so the next user does not start with those of the last.
    take_events(ch);
    scsipi_close_exclusive(ch->periph);
    return 0;
}

static int chopen(dev_t dev, int, int, lwp*)
{
    changer* ch = changer_of(dev);
    TRY(scsipi_open_exclusive(ch->periph, false));
    // A changer that is not ready can still be opened. The parameters are read anew each time, as
    // the library may have been rearranged or may have been offline at attach.
    int error = scsipi_test_unit_ready(ch->periph, XF_IGNORE_NOT_READY);
    if (!error)
        error = ch_get_params(ch, 0);
    // Gives back the exclusive hold taken above; otherwise a failed open would leave the device
    // busy.
    if (error)
        scsipi_close_exclusive(ch->periph);
    return error;
}

extern const cdevsw ch_cdevsw = {
    .open = chopen,
    .close = chclose,
    .read = chread,
    .ioctl = chioctl,
    .poll = chpoll,
    .kqfilter = chkqfilter,
    .devtounit = dev_minor_unit,
    .driver = &ch_cd,
};

static int chmatch(device_t, cfdata*, void* aux)
{
    static constexpr inquiry_pattern ch_patterns[] = {{SCSI_TYPE_CHANGER, true}};
    return scsipi_match_patterns(aux, ch_patterns);
}

// Some changers need time before they can answer, so this must run before the first command of
// `chattach`. It sleeps for 75 * hz ticks for the one listed and returns at once for the others.
static void let_settle(const char* name, const inquiry_pattern& device)
{
    static constexpr struct {
        inquiry_pattern pattern;
        int settle_seconds;
    } chquirks[] = {{{SCSI_TYPE_CHANGER, true, "SPECTRA", "9000", "0200"}, 75}};

    if (const auto* quirk = scsipi_find_pattern(device, chquirks)) {
        printf("%s: waiting %d seconds for changer to settle...\n", name, quirk->settle_seconds);
        kpause("chsettle", false, quirk->settle_seconds * hz, nullptr);
    }
}

static void chattach(device_t, device_t self, void* aux)
{
    static constexpr scsipi_periph_switch ch_switch = {.interpret_sense = ch_interpret_sense};

    auto* ch = device_private<changer>(self);
    const auto* args = static_cast<periph_attach_args*>(aux);
    const char* name = device_xname(self);
    ch->periph = args->periph;
    // Has to precede the claim, which installs `ch_interpret_sense`; from then on that function
    // may notify the waiters.
    selinit(&ch->waiters);
    scsipi_periph_claim(ch->periph, self, &ch_switch);
    printf("\n");
    let_settle(name, args->pattern);

    // A changer that does not answer stays attached, and `chopen` tries again to read its
    // parameters.
    if (ch_get_params(ch, XF_DISCOVERY | XF_IGNORE_MEDIA_CHANGE))
        return printf("%s: offline\n", name);
    const int slots = ch->count(CHANGER_SLOT), drives = ch->count(CHANGER_DRIVE);
    const int pickers = ch->count(CHANGER_PICKER), portals = ch->count(CHANGER_PORTAL);
    const auto plural = [](int count) { return count == 1 ? "" : "s"; };
    printf("%s: %d slot%s, %d drive%s, %d picker%s, %d portal%s\n", name, slots, plural(slots), drives,
           plural(drives), pickers, plural(pickers), portals, plural(portals));
}

cfattach ch_ca = {.name = "ch", .private_size = sizeof(changer), .match = chmatch, .attach = chattach};
