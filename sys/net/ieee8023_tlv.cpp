#include "net/ieee8023_tlv.h"

int tlv_check(const void* start, size_t size, const tlvhdr* tlv, const tlvhdr* tmpl, bool check_type)
{
    const auto* base = static_cast<const uint8_t*>(start);
    for (;; tmpl++) {
        const auto* at = reinterpret_cast<const uint8_t*>(tlv);
        if (at + sizeof(tlvhdr) > base + size)
            return EINVAL;
        if ((check_type && tlv->type != tmpl->type) || tlv->length != tmpl->length)
            return EINVAL;
        if (tmpl->type == 0)
            return 0;
        tlv = reinterpret_cast<const tlvhdr*>(at + tlv->length);
    }
}
