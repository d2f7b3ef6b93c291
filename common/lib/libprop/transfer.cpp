// Property lists to and from the calling process.
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "lib/string.h"
#include "libprop/proplib.h"
#include "uvm/copyout_mapped.h"

// The caller's object is written only on full success, so a failure leaves it as it was. The
// temporary text is freed on every way out once it has been allocated.
template <typename Kind>
static int copy_in(const prop_ioctl_ref* ref, size_t limit, Kind* (*internalize)(const char*), Kind** object)
{
    // The largest accepted length is limit - 1, so that the text and its added NUL fit in limit
    // bytes: a limit of 4096 admits 4095. This also keeps length + 1 below from wrapping to zero.
    if (ref->length >= limit)
        return E2BIG;

    auto text = static_cast<char*>(kern_malloc(ref->length + 1, M_WAITOK));
    if (!text)
        return ENOMEM;
    scope_exit free_text([&] { kern_free(text); });
    TRY(copyin(user_ptr<const void>(ref->text), text, ref->length));
    // The caller's bytes need not end in a NUL, but the parser is given no length and stops only
    // at one.
    text[ref->length] = '\0';

    // Null stands for malformed text and for a failed allocation alike, so both reach the caller
    // as EIO.
    Kind* read = internalize(text);
    if (!read)
        return EIO;
    *object = read;
    return 0;
}

template <typename Kind>
static int copy_out(prop_ioctl_ref* ref, char* (*externalize)(Kind*), Kind* object)
{
    if (!object)
        return ENOTSUP;

    char* text = externalize(object);
    // Null can also mean that the text outgrew the writer's cap.
    if (!text)
        return ENOMEM;
    scope_exit free_text([&] { kern_free(text); });

    // The reported size counts the NUL: a text of 200 characters gives 201.
    const size_t size = strlen(text) + 1;
    user_ptr<void> mapping;
    TRY(copyout_mapped(text, size, &mapping));
    *ref = {mapping.for_user(), size};
    return 0;
}

int prop_array_copyin_size(const prop_ioctl_ref* ref, prop_array** array, size_t limit)
{
    return copy_in(ref, limit, prop_array_internalize, array);
}

int prop_dictionary_copyin_size(const prop_ioctl_ref* ref, prop_dictionary** dict, size_t limit)
{
    return copy_in(ref, limit, prop_dictionary_internalize, dict);
}

int prop_array_copyout(prop_ioctl_ref* ref, prop_array* array)
{
    return copy_out(ref, prop_array_externalize, array);
}

int prop_dictionary_copyout(prop_ioctl_ref* ref, prop_dictionary* dict)
{
    return copy_out(ref, prop_dictionary_externalize, dict);
}

int prop_array_copyin_ioctl_size(const prop_ioctl_ref* ref, ioctl_word command, prop_array** array,
                                 size_t limit)
{
    // Without the inward direction bit the reference is not looked at.
    return command & IOC_IN ? prop_array_copyin_size(ref, array, limit) : EFAULT;
}

int prop_dictionary_copyin_ioctl_size(const prop_ioctl_ref* ref, ioctl_word command, prop_dictionary** dict,
                                      size_t limit)
{
    return command & IOC_IN ? prop_dictionary_copyin_size(ref, dict, limit) : EFAULT;
}

int prop_array_copyout_ioctl(prop_ioctl_ref* ref, ioctl_word command, prop_array* array)
{
    return command & IOC_OUT ? prop_array_copyout(ref, array) : EFAULT;
}

int prop_dictionary_copyout_ioctl(prop_ioctl_ref* ref, ioctl_word command, prop_dictionary* dict)
{
    return command & IOC_OUT ? prop_dictionary_copyout(ref, dict) : EFAULT;
}
