// The type-length-value fields of slow-protocol frames, checked against a template.
#pragma once

#include "lib/base.h"

struct [[gnu::packed]] tlvhdr {
    uint8_t type, length;
};

// Walks the TLVs from tlv and the template together; EINVAL when a TLV header would end beyond the frame's
// size bytes from start, when a length (or, with check_type, a type) differs, 0 once the template's
// terminator of type 0 has been matched.
[[nodiscard]] int tlv_check(const void* start, size_t size, const tlvhdr* tlv, const tlvhdr* tmpl,
                            bool check_type);
