// The commands that all kinds of device know.
#include "dev/scsipi/bus.h"
#include "dev/scsipi/mode.h"
#include "kern/alloc/kmem.h"
#include "lib/string.h"

// Discovery talks to devices that may not exist.
static scsipi_patience enquiry_patience(int flags)
{
    // With no retries, an empty address costs a single wait of 10'000 instead of one for each
    // attempt.
    return {10'000, flags & XF_DISCOVERY ? 0 : SCSIPI_RETRIES};
}

int scsipi_test_unit_ready(scsipi_periph* periph, int flags)
{
    // A device with this quirk counts as ready without being asked, so 0 is no proof that it would
    // answer.
    if (periph->quirks & QUIRK_NO_TEST_READY)
        return 0;
    return scsipi_issue(periph, scsi_command6{SCSI_TEST_UNIT_READY}, enquiry_patience(flags), flags);
}

int scsipi_inquire(scsipi_periph* periph, scsi_inquiry_data* reply, int flags)
{
    const auto inquire = [&](uint8_t length) {
        const scsi_command6 command = {.opcode = SCSI_INQUIRY, .length = length};
        return scsipi_issue(periph, command, enquiry_patience(flags), flags | XF_DATA_IN, reply, length);
    };

    // Some old devices fail when asked for more than they have, and this one claims more than it can give.
    constexpr uint8_t SCSI2_EXTRA_LENGTH = 32;
    // The short request goes first, and its extra_length decides whether the full structure is
    // asked for: 32 ends here with 0, 33 leads to the second command. After a short answer the
    // rest of the reply keeps what the caller put there, which is why identify() fills it
    // beforehand.
    TRY(inquire(scsi_inquiry_data::SCSI2_SIZE));
    if (reply->extra_length <= SCSI2_EXTRA_LENGTH ||
        memcmp(reply->vendor, "ES-6600 ", sizeof(reply->vendor)) == 0)
        return 0;
    return inquire(sizeof(*reply));
}

int scsipi_prevent(scsipi_periph* periph, uint8_t type, int flags)
{
    if (periph->quirks & QUIRK_NO_DOOR_LOCK)
        return 0;
    return scsipi_issue(periph, scsi_command6{.opcode = SCSI_PREVENT_ALLOW, .length = type},
                        {.timeout = 5000}, flags);
}

int scsipi_start(scsipi_periph* periph, uint8_t type, int flags)
{
    // Here, as in scsipi_prevent(), the byte that elsewhere holds a length says what to do, and no
    // data follows. Starting gets six times the patience of the other actions, since a medium may
    // have to spin up.
    return scsipi_issue(periph, scsi_command6{.opcode = SCSI_START_STOP, .length = type},
                        {.timeout = type & SCSI_UNIT_START ? 60'000 : 10'000}, flags);
}

int scsi_change_def(scsipi_periph* periph, int flags)
{
    constexpr uint8_t DEFINITION_SCSI2 = 3;
    const scsi_command10 command = {.opcode = SCSI_CHANGE_DEFINITION, .reserved = {DEFINITION_SCSI2}};
    return scsipi_issue(periph, command, {.timeout = 100'000}, flags);
}

// Mode parameters

int scsipi_mode_sense(scsipi_periph* periph, uint8_t byte1, uint8_t page, void* data, size_t length,
                      int flags, int retries, int timeout)
{
    // The six-byte form has a single byte for the length, so callers must stay at 255 or below.
    // scsipi_mode_page does, with its CAPACITY of 64.
    const scsi_command6 command = {SCSI_MODE_SENSE_6, byte1, page, 0, uint8_t(length)};
    return scsipi_issue(periph, command, {timeout, retries}, flags | XF_DATA_IN, data, length);
}

int scsipi_mode_sense_big(scsipi_periph* periph, uint8_t byte1, uint8_t page, void* data, size_t length,
                          int flags, int retries, int timeout)
{
    const scsi_command10 command = {
        .opcode = SCSI_MODE_SENSE_10, .flags = byte1, .format = page, .length = length};
    return scsipi_issue(periph, command, {timeout, retries}, flags | XF_DATA_IN, data, length);
}

int scsipi_mode_select(scsipi_periph* periph, uint8_t byte1, void* data, size_t length, int flags,
                       int retries, int timeout)
{
    const scsi_command6 command = {.opcode = SCSI_MODE_SELECT_6, .flags = byte1, .length = uint8_t(length)};
    return scsipi_issue(periph, command, {timeout, retries}, flags | XF_DATA_OUT, data, length);
}

int scsipi_mode_select_big(scsipi_periph* periph, uint8_t byte1, void* data, size_t length, int flags,
                           int retries, int timeout)
{
    const scsi_command10 command = {.opcode = SCSI_MODE_SELECT_10, .flags = byte1, .length = length};
    return scsipi_issue(periph, command, {timeout, retries}, flags | XF_DATA_OUT, data, length);
}

int scsipi_mode_page::sense(uint8_t byte1, uint8_t page, size_t size)
{
    // The page byte may also carry page control bits. They are masked off because find_page()
    // compares this value with the bare code in the reply.
    code_ = page & MODE_PAGE_MASK;
    length_ = header_size() + size;
    KASSERT(length_ <= sizeof(bytes_));
    // Bytes that the device does not send then read as 0, and nothing is left of a page sensed
    // earlier with the same object.
    zero(bytes_);
    return (big_ ? scsipi_mode_sense_big : scsipi_mode_sense)(periph_, byte1, page, bytes_, length_, flags_,
                                                              patience_.retries, patience_.timeout);
}

int scsipi_mode_page::select(uint8_t byte1, size_t size)
{
    // The length that the reply reported is a reserved field on the way back, and a device may
    // refuse the command if it is not zero.
    if (big_)
        header10_.data_length = 0;
    else
        header6_.data_length = 0;
    return (big_ ? scsipi_mode_select_big : scsipi_mode_select)(periph_, byte1, bytes_,
                                                                min(header_size() + size, length_), flags_,
                                                                patience_.retries, patience_.timeout);
}

int scsipi_mode_page::select(uint8_t byte1)
{
    scsi_page_header* header = page<scsi_page_header>();
    if (!header)
        return EIO;
    // The device sets a bit above the code to say that the page can be saved. That bit is reserved
    // when the page is sent back, so only the code may stay.
    header->code &= MODE_PAGE_MASK;
    // With a 4-byte header, an 8-byte descriptor and a page of length 10 behind its 2-byte page
    // header, the size is 12 - 4 + 2 + 10 = 20, and 24 bytes go out in all.
    return select(byte1, page_offset() - header_size() + sizeof(*header) + header->length);
}

size_t scsipi_mode_page::page_offset() const
{
    // The unary plus turns the big-endian field into a plain integer, so that both arms have a
    // common type. The result may lie beyond length_, so callers compare the two.
    return header_size() + (big_ ? +header10_.descriptor_length : header6_.descriptor_length);
}

scsi_block_descriptor* scsipi_mode_page::descriptor()
{
    if (min(page_offset(), length_) < header_size() + sizeof(scsi_block_descriptor))
        return nullptr;
    return reinterpret_cast<scsi_block_descriptor*>(bytes_ + header_size());
}

void* scsipi_mode_page::find_page(size_t size)
{
    const size_t offset = page_offset();
    // The page must begin within the bytes asked for, but need only end within the buffer, since
    // sense() zeroed whatever lies between the two.
    if (offset >= length_ || offset + size > sizeof(bytes_) || (bytes_[offset] & MODE_PAGE_MASK) != code_)
        return nullptr;
    return bytes_ + offset;
}

// How long the device says its commands take

namespace {

struct opcode_descriptor {
    static constexpr uint8_t HAS_TIMEOUTS = 0x02;

    uint8_t opcode, reserved[4], flags;
    be16 command_length;
};

struct opcode_timeouts {
    uint8_t header[4];
    be32 nominal, recommended; // seconds
};

struct opcode_report {
    be32 length;
    uint8_t descriptors[16380];
};

} // namespace

static constexpr size_t OPCODES = 256;

// Returns whether any timeout was given.
static bool parse_opcode_report(const opcode_report& report, opcode_info* table)
{
    const uint8_t* at = report.descriptors;
    const uint8_t* const end = at + min<size_t>(report.length, sizeof(report.descriptors));
    // Hands out the next record and steps over it. When fewer bytes remain than the record needs,
    // it returns false and stays where it is, which is what ends the loop below.
    const auto take = [&]<typename Record>(const Record** record) {
        *record = reinterpret_cast<const Record*>(at);
        return size_t(end - at) >= sizeof(Record) && (at += sizeof(Record));
    };

    bool any = false;
    for (const opcode_descriptor* descriptor; take(&descriptor);) {
        opcode_info& info = table[descriptor->opcode];
        info.supported = true;
        const opcode_timeouts* timeouts;
        if (!(descriptor->flags & opcode_descriptor::HAS_TIMEOUTS) || !take(&timeouts))
            continue;
        // The longer of the two times counts, so nominal 10 and recommended 30 give 30. The cap
        // keeps a large 32-bit value from turning negative in an int.
        const int seconds = min<uint32_t>(max<uint32_t>(timeouts->nominal, timeouts->recommended), INT32_MAX);
        any |= seconds > 0;
        // An opcode can be listed several times, once for each service action, and the longest
        // time is kept.
        info.timeout = max(info.timeout, seconds);
    }
    return any;
}

void scsipi_get_opcodeinfo(scsipi_periph* periph)
{
    constexpr uint8_t REPORT_OPCODES = 0x0c, WITH_TIMEOUTS = 0x80;
    if ((periph->quirks & QUIRK_NO_OPCODE_REPORT) || periph->type == SCSI_TYPE_PROCESSOR ||
        periph->type == SCSI_TYPE_CDROM)
        return;
    // With the old table dropped first, a failed command leaves no table rather than a stale one.
    scsipi_free_opcodeinfo(periph);

    const kmem_ptr<opcode_report> report;
    const scsi_command12 command = {.opcode = SCSI_MAINTENANCE_IN,
                                    .flags = REPORT_OPCODES,
                                    .select = WITH_TIMEOUTS,
                                    .length = sizeof(*report)};
    if (scsipi_issue(periph, command, {.timeout = 1000, .retries = 0}, XF_DATA_IN | XF_SILENT, report.get(),
                     sizeof(*report)))
        return;

    kmem_array<opcode_info> table(OPCODES);
    // Without any timeout the table is freed here and periph->opcodes stays null. Otherwise the
    // periph owns it until scsipi_free_opcodeinfo().
    if (parse_opcode_report(*report, table.data()))
        periph->opcodes = table.release();
}

void scsipi_free_opcodeinfo(scsipi_periph* periph)
{
    // The pointer is cleared as it is read, so a second call does not free the table again. The
    // count must match the allocation.
    kmem_delete_array(std::exchange(periph->opcodes, nullptr), OPCODES);
}
