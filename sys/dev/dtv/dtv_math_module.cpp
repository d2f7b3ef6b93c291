// The module record of the digital-TV logarithms, apart from them so that they build on the host as well.
#include "kern/module/module.h"

static int dtv_math_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_MISC, dtv_math, nullptr, dtv_math_modcmd);
