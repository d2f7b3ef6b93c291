// Whatever a monitor sends, the description stays within its own records, and its strings end.
#include "dev/videomode/edid.h"
#include "lib/string.h"

static bool ends(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    uint8_t block[EDID_BLOCK_SIZE] = {};
    memcpy(block, bytes, size < sizeof(block) ? size : sizeof(block));
    if (size > 0 && (bytes[0] & 1)) {
        // Most blocks would fail the checksum alone: let half of them pass it, and the header too.
        static constexpr uint8_t HEADER[] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
        memcpy(block, HEADER, sizeof(HEADER));
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < sizeof(block); i++)
            sum += block[i];
        block[sizeof(block) - 1] = uint8_t(-sum);
    }

    edid_description description = {};
    if (edid_parse(block, &description) != 0)
        return 0;
    KASSERT(ends(description.vendor_name, sizeof(description.vendor_name)) &&
            ends(description.product_name, sizeof(description.product_name)) &&
            ends(description.comment, sizeof(description.comment)) &&
            ends(description.serial, sizeof(description.serial)));
    KASSERT(description.mode_count >= 0 && description.mode_count <= EDID_MAX_MODES);
    KASSERT(!description.preferred_mode ||
            (description.preferred_mode >= description.modes &&
             description.preferred_mode < description.modes + description.mode_count));
    edid_print(&description);
    return 0;
}
