// The modctl system call.
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/kmodule.h"
#include "kern/sync/kernel_lock.h"
#include "lib/string.h"
#include "libprop/proplib.h"
#include "syscalls/module.h"

// The zero byte that fetch_properties() adds is not counted, so its largest buffer takes 4097
// bytes.
static constexpr size_t MAX_PROPERTIES_LENGTH = 4096;

// Expects a non-null text of nonzero length, as handle_load() has checked. On success
// `*properties` carries a reference that the caller must release.
static int fetch_properties(const modctl_load& request, prop_dictionary** properties)
{
    // The bound is tested before the allocation, so a request cannot choose how much kernel memory
    // is taken.
    if (request.properties_length > MAX_PROPERTIES_LENGTH)
        return ENOMEM;

    // The buffer's last byte stays zero, whatever follows the caller's text.
    const kmem_buffer text(request.properties_length + 1);
    TRY(copyin(user_ptr(request.properties), text.data(), request.properties_length));
    *properties = prop_dictionary_internalize(text.data());
    return *properties ? 0 : EINVAL;
}

static int handle_load(user_ptr<const modctl_load> address)
{
    modctl_load request;
    TRY(copyin(address, &request));
    // Pointer and length must be given together or not at all: a text of length 0, or a null
    // pointer with length 5, is EINVAL.
    if ((request.properties != nullptr) != (request.properties_length != 0))
        return EINVAL;

    const kmem_buffer name(PATH_MAX);
    TRY(copyinstr(user_ptr(request.name), name.data(), name.size(), nullptr));
    // Stays null when the request has no properties. The reference is dropped on return, once
    // module_load() is done with it.
    prop_ref<prop_dictionary> properties;
    if (request.properties)
        TRY(fetch_properties(request, properties.out()));
    return module_load(name.data(), request.flags, properties, MODULE_CLASS_ANY);
}

// Here the argument is the address of the name itself, not of a structure that points to it.
static int handle_unload(user_ptr<const void> address)
{
    char name[MODULE_NAME_SIZE];
    TRY(copyinstr(address, name, sizeof(name), nullptr));
    return module_unload(name);
}

// Counts the terminating zero: "ufs,wapbl" takes 10 bytes. A null or empty list takes none, and
// its record keeps offset 0.
static size_t required_size(const kmodule* mod)
{
    const char* const required = mod->info->required;
    return required && *required ? strlen(required) + 1 : 0;
}

// The count, the records, and the string area, which begins with an empty string.
static kmem_buffer build_status()
{
    // Held over both passes, so that the second meets just the modules that the first one counted
    // and measured. A module started in between would overrun the buffer.
    kernconfig_guard held;
    uint32_t count = 0;
    // The one byte is the empty string at offset 0, to which records without requirements refer.
    size_t strings_size = 1;
    for_each_module([&](const kmodule* mod, uint32_t) {
        count++;
        strings_size += required_size(mod);
    });

    kmem_buffer status(sizeof(count) + count * sizeof(modstat) + strings_size);
    memcpy(status.data(), &count, sizeof(count));
    char* next_record = status.data() + sizeof(count);
    char* const strings = status.end() - strings_size;
    size_t next_string = 1;

    for_each_module([&](const kmodule* mod, uint32_t refcount) {
        modstat record = {.source = module_source(mod),
                          .class_code = mod->info->class_code,
                          .refcount = refcount,
                          .flags = mod->flags};
        strlcpy(record.name, mod->info->name, sizeof(record.name));
        if (const size_t size = required_size(mod)) {
            // If the first list is "ufs", it goes to offset 1 and the next one to offset 5.
            record.required_offset = std::exchange(next_string, next_string + size);
            memcpy(strings + record.required_offset, mod->info->required, size);
        }
        // Copied as bytes, since records that follow a 4-byte count may not be aligned for a
        // modstat.
        memcpy(std::exchange(next_record, next_record + sizeof(record)), &record, sizeof(record));
    });
    return status;
}

// Copies what fits and reports the full size, so that a caller can retry with more room. With room
// for 100 bytes and a status of 300, 100 are copied, `length` becomes 300 and the call succeeds; a
// length of 0 only asks for the size.
int modctl_reply(user_ptr<modctl_buffer> address, kmem_buffer (*build)())
{
    modctl_buffer buffer;
    TRY(copyin(address, &buffer));
    const kmem_buffer status = build();
    if (const size_t room = std::exchange(buffer.length, status.size()))
        TRY(copyout(status.data(), user_ptr(buffer.address), min(room, status.size())));
    return copyout(buffer, address);
}

// Commands unknown to sys_modctl() may belong to the compatibility module, so that is loaded
// first. Its failure needs no check: without a hook the call yields ENOSYS, which becomes EINVAL.
static int handle_old_command(int command, user_ptr<void> argument)
{
    module_autoload("compat_80", MODULE_CLASS_EXEC);
    const int error = compat_modstat_80_hook.call_or(ENOSYS, command, argument);
    return error == ENOSYS ? EINVAL : error;
}

int sys_modctl(lwp*, const sys_modctl_args& args, syscall_result&)
{
    switch (args.command) {
    case MODCTL_LOAD:
        return handle_load(args.argument.cast<const modctl_load>());
    case MODCTL_UNLOAD:
        return handle_unload(args.argument);
    case MODCTL_EXISTS:
        return ENOSYS;
    case MODCTL_STAT:
        return modctl_reply(args.argument.cast<modctl_buffer>(), build_status);
    default:
        return handle_old_command(args.command, args.argument);
    }
}
