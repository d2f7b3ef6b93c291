#include "lib/uuid.h"

#include "arch/mips/copy.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "lib/bits.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "syscalls/uuid.h"

static constexpr uint16_t VERSION_MASK = bits(15, 12), VERSION_RANDOM = field_put(4, VERSION_MASK);
static constexpr uint8_t VARIANT_MASK = bits(7, 6), VARIANT_RFC4122 = field_put(2, VARIANT_MASK);

void uuidgen(uuid* store, int count)
{
    for (uuid* id = store; id != store + count; ++id) {
        cprng_fast(id, sizeof(*id));
        id->time_hi_and_version = (id->time_hi_and_version & ~VERSION_MASK) | VERSION_RANDOM;
        id->clock_seq_hi_and_reserved = (id->clock_seq_hi_and_reserved & ~VARIANT_MASK) | VARIANT_RFC4122;
    }
}

int sys_uuidgen(lwp*, const sys_uuidgen_args& args, syscall_result&)
{
    if (args.count < 1 || args.count > UUIDGEN_MAX)
        return EINVAL;

    for (int i = 0; i < args.count; ++i) {
        uuid id;
        uuidgen(&id, 1);
        TRY(copyout(id, args.store + i));
    }
    return 0;
}

int uuid_snprintf(char* buffer, size_t size, const uuid* id)
{
    return snprintf(buffer, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id->time_low,
                    id->time_mid, id->time_hi_and_version, id->clock_seq_hi_and_reserved, id->clock_seq_low,
                    id->node[0], id->node[1], id->node[2], id->node[3], id->node[4], id->node[5]);
}

void uuid_printf(const uuid* id)
{
    char text[UUID_STR_LEN];
    uuid_snprintf(text, sizeof(text), id);
    printf("%s", text);
}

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
