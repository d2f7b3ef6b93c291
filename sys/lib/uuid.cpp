/*
 * Prints a uuid as text and converts it to and from bytes, the little-endian pair by plain copying
 * and the big-endian pair by swapping as well.
 */
#include "lib/uuid.h"

#include "lib/endian.h"
#include "lib/string.h"
#include "lib/text_format.h"

int uuid_snprintf(char* buffer, size_t size, const uuid* id)
{
    // The text is 36 characters long, 37 bytes with its NUL.
    return snprintf(buffer, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id->time_low,
                    id->time_mid, id->time_hi_and_version, id->clock_seq_hi_and_reserved, id->clock_seq_low,
                    id->node[0], id->node[1], id->node[2], id->node[3], id->node[4], id->node[5]);
}

// Swaps the three multi-byte integers; the rest are single bytes and have no order to change.
// Swapping twice restores the record, so encoding and decoding share this.
static uuid byte_swapped(uuid id)
{
    id.time_low = bswap32(id.time_low);
    id.time_mid = bswap16(id.time_mid);
    id.time_hi_and_version = bswap16(id.time_hi_and_version);
    return id;
}

void uuid_enc_le(void* bytes, const uuid* id) { memcpy(bytes, id, sizeof(*id)); }
void uuid_dec_le(const void* bytes, uuid* id) { memcpy(id, bytes, sizeof(*id)); }

void uuid_enc_be(void* bytes, const uuid* id)
{
    const uuid swapped = byte_swapped(*id);
    uuid_enc_le(bytes, &swapped);
}

void uuid_dec_be(const void* bytes, uuid* id)
{
    uuid_dec_le(bytes, id);
    *id = byte_swapped(*id);
}
