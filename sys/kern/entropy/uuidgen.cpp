/*
 * Fills each UUID with fast-generator output, then overwrites the version and variant bits,
 * leaving 122 random bits. The system call makes and copies out one at a time, so it needs no
 * buffer sized by the count.
 */
#include "kern/entropy/uuidgen.h"

#include "arch/mips/copy.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "lib/bits.h"
#include "lib/uuid.h"
#include "syscalls/uuid.h"

static constexpr uint16_t VERSION_MASK = bits(15, 12), VERSION_RANDOM = field_put(4, VERSION_MASK);
static constexpr uint8_t VARIANT_MASK = bits(7, 6), VARIANT_RFC4122 = field_put(2, VARIANT_MASK);

void uuidgen(uuid* store, int count)
{
    for (uuid* id = store; id != store + count; ++id) {
        cprng_fast(id, sizeof(*id));
        // For example, 0xABCD becomes 0x4BCD here, and 0xFF becomes 0xBF below.
        id->time_hi_and_version = (id->time_hi_and_version & ~VERSION_MASK) | VERSION_RANDOM;
        id->clock_seq_hi_and_reserved = (id->clock_seq_hi_and_reserved & ~VARIANT_MASK) | VARIANT_RFC4122;
    }
}

int sys_uuidgen(lwp*, const sys_uuidgen_args& args, syscall_result&)
{
    if (args.count < 1 || args.count > UUIDGEN_MAX)
        return EINVAL;

    // If a copyout fails, the UUIDs already copied stay in the caller's array.
    for (int i = 0; i < args.count; ++i) {
        uuid id;
        uuidgen(&id, 1);
        TRY(copyout(id, args.store + i));
    }
    return 0;
}

void uuid_printf(const uuid* id)
{
    char text[UUID_STR_LEN];
    uuid_snprintf(text, sizeof(text), id);
    printf("%s", text);
}
