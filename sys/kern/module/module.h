// Modules: the optional facilities of the kernel, each started and stopped through one command function.
//
//     MODULE(MODULE_CLASS_VFS, ffs, "ufs,wapbl");
//
//     static int ffs_modcmd(module_cmd command, void* argument) { ... ENOTTY for a command it does not know }
//
// All modules are built in. They start class by class during boot, each after those it requires. Command
// functions run with the configuration lock held, and may sleep and load or unload other modules.
#pragma once

#include "abi/errno.h"
#include "abi/module.h"
#include "lib/base.h"
#include "lib/link_set.h"

struct kmodule;
struct module_callbacks;
struct prop_dictionary;

enum module_cmd {
    MODULE_CMD_INIT, // the argument is a dictionary of properties, or null
    MODULE_CMD_FINI,
    MODULE_CMD_STAT,
    MODULE_CMD_AUTOUNLOAD, // 0: may go now; ENOTTY: nobody has checked; anything else refuses
};

using modcmd_fn = int(module_cmd command, void* argument);

inline constexpr unsigned MODULE_INTERFACE_VERSION = 1000000000;

struct modinfo {
    unsigned version;
    module_class class_code;
    modcmd_fn* command;
    const char* name;
    const char* required; // names separated by commas, or null
};

LINK_SET_DECLARE(modules, const modinfo);

#define MODULE_WITH_COMMAND(class_code, name, required, command)                                             \
    static constexpr modinfo name##_modinfo = {MODULE_INTERFACE_VERSION, class_code, command, #name,         \
                                               required};                                                    \
    LINK_SET_ADD(modules, name##_modinfo)

#define MODULE(class_code, name, required)                                                                   \
    static modcmd_fn name##_modcmd;                                                                          \
    MODULE_WITH_COMMAND(class_code, name, required, name##_modcmd)

// A library: a module with nothing to do when it starts or stops.
modcmd_fn module_library_command;
#define MODULE_LIBRARY(class_code, name, required)                                                           \
    MODULE_WITH_COMMAND(class_code, name, required, module_library_command)

// A module that only starts and stops, by calling NAME_init() and NAME_fini().
template <int (*init)(), int (*fini)()>
int module_life_cycle_command(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return init();
    case MODULE_CMD_FINI:
        return fini();
    default:
        return ENOTTY;
    }
}
#define MODULE_WITH_LIFE_CYCLE(class_code, name, required)                                                   \
    MODULE_WITH_COMMAND(class_code, name, required, (module_life_cycle_command<name##_init, name##_fini>))

// Start-up.
void module_init();
void module_hook_init();
void module_init_class(module_class class_code);
void module_start_unload_thread();
void module_builtin_require_force();
void module_load_vfs_init();
// Takes a module that the boot loader left in memory.
[[nodiscard]] int module_prime(const char* name, void* base, size_t size);

[[nodiscard]] int module_builtin_add(const modinfo* const* infos, size_t count, bool init);
[[nodiscard]] int module_builtin_remove(const modinfo* info, bool fini);

[[nodiscard]] int module_load(const char* name, int flags, prop_dictionary* properties,
                              module_class class_code);
int module_autoload(const char* name, module_class class_code);
[[nodiscard]] int module_unload(const char* name);
void module_hold(kmodule* mod);
void module_rele(kmodule* mod);

// The section of that name in the running module's object.
[[nodiscard]] int module_find_section(const char* name, void** address, size_t* size);

// Memory is short: have the unload thread look for idle modules.
void module_thread_kick();

// Changes with every load and unload.
extern unsigned module_gen;

// The load callback is called at once for every loaded module, the unload callback likewise on unregistering.
module_callbacks* module_register_callbacks(void (*load)(kmodule*), void (*unload)(kmodule*));
void module_unregister_callbacks(module_callbacks* callbacks);

[[nodiscard]] int module_specific_key_create(unsigned* key, void (*destructor)(void*));
void module_specific_key_delete(unsigned key);
void* module_getspecific(kmodule* mod, unsigned key);
void module_setspecific(kmodule* mod, unsigned key, void* value);

const char* module_name(const kmodule* mod);
module_origin module_source(const kmodule* mod);
kmodule* module_kernel();
bool module_compatible(unsigned version1, unsigned version2);

// For the debugger.
void module_print_list(void (*print)(const char* format, ...));
// Tells whether an address lies in a loaded module's object.
void module_whatis(uintptr_t address, void (*print)(const char* format, ...));

void module_error(const char* format, ...);
void module_print(const char* format, ...); // only with kern.module.verbose
