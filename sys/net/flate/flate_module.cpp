// The library as a module of its own, for the compressors that require it by name.
#include "abi/errno.h"
#include "kern/module/module.h"

MODULE(MODULE_CLASS_MISC, flate, nullptr);

static int flate_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}
