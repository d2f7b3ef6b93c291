/*
 * Carries name/value lists across the user boundary through a temporary packed kernel buffer,
 * which each direction frees on its way out, whether or not it succeeded.
 */
#include "kern/fd/nvlist_ioctl.h"

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "uvm/copyout_mapped.h"

int nvlist_copyin(const nvlist_ioctl_ref* ref, nvlist** list, size_t limit)
{
    if (ref->length == 0)
        return EINVAL;
    // Checked before the allocation, which this length sizes: with a limit of 4096, 4095 passes.
    if (ref->length >= limit)
        return E2BIG;

    void* packed = kmem_alloc(ref->length, KM_SLEEP);
    scope_exit free_packed([&] { kmem_free(packed, ref->length); });
    TRY(copyin(user_ptr<const void>(ref->buffer), packed, ref->length));

    *list = nvlist_unpack(packed, ref->length, ref->flags & NV_FLAG_PUBLIC);
    return *list ? 0 : EINVAL;
}

int nvlist_copyout(nvlist_ioctl_ref* ref, const nvlist* list)
{
    size_t size;
    void* packed = nvlist_pack(list, &size);
    if (!packed)
        return ENOMEM;
    scope_exit free_packed([&] { kern_free(packed); });

    user_ptr<void> mapping;
    // A failure here returns before the assignment below, so the caller's reference keeps its old
    // contents.
    TRY(copyout_mapped(packed, size, &mapping));
    *ref = {mapping.for_user(), size, nvlist_flags(list)};
    return 0;
}
