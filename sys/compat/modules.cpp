// The modules that keep the interfaces of earlier releases, one for each release that changed any.
#include "compat/tty/tty.h"
#include "kern/module/module.h"

static int hooks_command(module_cmd command, void (*init)(), void (*fini)())
{
    if (command != MODULE_CMD_INIT && command != MODULE_CMD_FINI)
        return ENOTTY;
    (command == MODULE_CMD_INIT ? init : fini)();
    return 0;
}

MODULE(MODULE_CLASS_EXEC, compat_43, "compat_60");
MODULE(MODULE_CLASS_EXEC, compat_60, nullptr);

static int compat_43_modcmd(module_cmd command, void*)
{
    return hooks_command(command, kern_tty_43_init, kern_tty_43_fini);
}

static int compat_60_modcmd(module_cmd command, void*)
{
    return hooks_command(command, kern_tty_60_init, kern_tty_60_fini);
}
