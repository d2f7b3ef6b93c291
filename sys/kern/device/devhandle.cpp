// Device handles and the calls that their implementations resolve.
#include "kern/device/device.h"
#include "lib/rbtree.h"

// Compares handles and finds the function behind a named call. device_call_generic() passes a
// device's handle to devhandle_lookup_device_call(), which walks the `super` chain until an
// implementation knows the name; if none does, the call gives ENOTSUP.
devhandle devhandle_invalid(devhandle* handle) { return *handle = {}; }

uint32_t devhandle_type(const devhandle* handle)
{
    return handle->impl ? handle->impl->type : DEVHANDLE_TYPE_INVALID;
}

bool devhandle_is_valid(const devhandle* handle) { return devhandle_type(handle) != DEVHANDLE_TYPE_INVALID; }

int devhandle_compare(devhandle a, devhandle b)
{
    if (!devhandle_is_valid(&a))
        return -1;
    if (a.impl->type != devhandle_type(&b))
        return three_way(a.impl->type, devhandle_type(&b));
    // Private handles share one type, so different implementations are ordered by address before
    // the values are compared.
    if (a.impl->type == DEVHANDLE_TYPE_PRIVATE && a.impl != b.impl)
        return three_way(uintptr_t(a.impl), uintptr_t(b.impl));
    return three_way(a.value, b.value);
}

void devhandle_impl_inherit(devhandle_impl* impl, const devhandle_impl* base)
{
    *impl = *base;
    // Must follow the copy, which brings in the base's own `super`; otherwise lookups would skip
    // `base`.
    impl->super = base;
}

device_call_fn devhandle_lookup_device_call(devhandle handle, const char* name, devhandle* call_handle)
{
    *call_handle = handle;
    for (const devhandle_impl* impl = handle.impl; impl; impl = impl->super) {
        if (!impl->lookup_device_call)
            continue;
        // Each implementation gets the original handle, and may store another in `call_handle` for
        // the function to receive.
        if (const device_call_fn function = impl->lookup_device_call(handle, name, call_handle))
            return function;
    }
    return nullptr;
}

int device_call_generic(device_t dev, const device_call_generic_record* call)
{
    devhandle handle;
    const device_call_fn function = devhandle_lookup_device_call(device_handle(dev), call->name, &handle);
    return function ? function(dev, handle, call->args) : ENOTSUP;
}

int device_enumerate_children(device_t dev, bool (*callback)(device_t, devhandle, void*), void* arg)
{
    device_enumerate_children_args args = {callback, arg};
    const device_call_generic_record call = {"device-enumerate-children", &args};
    return device_call_generic(dev, &call);
}
