/*
 * Translates flag words by table and reports directory offsets too large for an emulated program,
 * to the log and to its user.
 */
#include "compat/compat.h"
#include "kern/log/printf.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"

uint32_t emul_flags_translate(const emul_flag_translation* table, uint32_t flags, uint32_t* leftover)
{
    uint32_t result = 0;
    for (; table->mask != 0; ++table) {
        if ((flags & table->mask) == table->value) {
            result |= table->result;
            // A matched field is cleared, so later entries cannot match its set bits and
            // `leftover` keeps what no entry took.
            flags &= ~table->mask;
        }
    }
    if (leftover)
        *leftover = flags;
    return result;
}

void compat_offseterr(vnode* vp, const char* caller)
{
    const struct statvfs& names = vp->mount->stat;
    log(LOG_ERR, "%s: dir offset too large on fs %s (mounted from %s)\n", caller, names.f_mntonname,
        names.f_mntfromname);
    uprintf("%s: dir offset too large for emulated program\n", caller);
}
