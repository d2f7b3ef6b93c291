/*
 * Builds and takes apart the parameter lists that devices exchange through the mode commands. Both
 * directions take their field widths and offsets from mode_form, so one body of code handles the
 * 6- and 10-byte commands. A device passes its pages to answer_mode_sense, and gets those sent to
 * it from selected_modes.
 */
#include "scsi/mode.h"

#include <algorithm>

namespace decsim {

static constexpr uint8_t all_pages = 0x3f;
static constexpr size_t descriptor_size = 8, page_header_size = 2;

mode_page blank_mode_page(uint8_t number, size_t size)
{
    // The length byte leaves out the two header bytes, so a page of 24 bytes says 22. The size
    // must be from 2 to 257 to fit.
    mode_page page = {number, uint8_t(size - page_header_size)};
    page.resize(size);
    return page;
}

// The two top bits of the first byte are not part of the number.
uint8_t page_number(const mode_page& page) { return page[0] & all_pages; }

bool is_mode_select(const scsi_command& command)
{
    return command.opcode() == scsi_op::mode_select6 || command.opcode() == scsi_op::mode_select10;
}

bool wants_changeable_values(const scsi_command& command) { return command.cdb[2] >> 6 == 1; }

void answer_mode_sense(scsi_command& command, const mode_list& all)
{
    constexpr uint8_t no_descriptors = 0x08;
    constexpr uint64_t most_blocks = 0xffffff;
    const mode_form form(command);
    std::vector<uint8_t> data(form.header_size);
    // This is byte 2 of the short header and byte 3 of the long one.
    data[form.width + 1] = all.device_specific;
    if (all.descriptor && !(command.cdb[1] & no_descriptors)) {
        // The last header byte holds the descriptor's length, so it must be set before the list
        // grows.
        data.back() = descriptor_size;
        data.resize(data.size() + descriptor_size);
        data[form.header_size] = all.descriptor->density;
        put_big_endian(data, form.header_size + 1, 3, std::min(all.descriptor->blocks, most_blocks));
        put_big_endian(data, form.header_size + 5, 3, all.descriptor->block_size);
    }
    const size_t without_pages = data.size();
    const uint8_t wanted = command.cdb[2] & all_pages;
    for (const mode_page& page : all.pages)
        if (wanted == page_number(page) || wanted == all_pages)
            std::ranges::copy(page, back_inserter(data));
    // Page 0 asks for no pages and succeeds without them. Any other request that matched nothing
    // fails, even one for all pages.
    if (wanted != 0 && data.size() == without_pages)
        return command.fail(sense::invalid_field);
    // The length does not count its own field, and it covers the full list even if the transfer is
    // shorter.
    put_big_endian(data, 0, form.width, data.size() - form.width);
    command.reply(data, form.transfer_length);
}

static std::optional<mode_list> parse(const mode_form& form, std::span<const uint8_t> data)
{
    if (data.size() < form.header_size)
        return {};
    mode_list list = {.device_specific = data[form.width + 1]};
    const size_t descriptors = get_big_endian(data, form.header_size - form.width, form.width);
    data = data.subspan(form.header_size);
    // Several descriptors are accepted if they are whole, but only the first is used.
    if (descriptors > data.size() || descriptors % descriptor_size)
        return {};
    if (descriptors)
        list.descriptor = {data[0], get_big_endian(data, 1, 3), uint32_t(get_big_endian(data, 5, 3))};
    for (data = data.subspan(descriptors); !data.empty(); data = data.subspan(list.pages.back().size())) {
        // The first test makes reading data[1] valid. A length of 0 is refused along with one that
        // runs past the end.
        if (data.size() <= page_header_size || data[1] == 0 || data[1] > data.size() - page_header_size)
            return {};
        list.pages.emplace_back(data.begin(), data.begin() + page_header_size + data[1]);
    }
    return list;
}

std::optional<mode_list> selected_modes(scsi_command& command)
{
    const auto list = parse(mode_form(command), command.data_out);
    if (!list)
        command.fail(sense::invalid_parameter);
    return list;
}

} // namespace decsim
