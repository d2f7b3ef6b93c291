// The module of a file system that only adds its type: starting it attaches the type, stopping it detaches.
#pragma once

#include "abi/errno.h"
#include "kern/module/module.h"
#include "kern/vfs/mount.h"

template <vfsops* type>
int vfs_module_command(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return vfs_attach(type);
    case MODULE_CMD_FINI:
        return vfs_detach(type);
    default:
        return ENOTTY;
    }
}

#define MODULE_VFS(name, required)                                                                           \
    MODULE_WITH_COMMAND(MODULE_CLASS_VFS, name, required, (vfs_module_command<&name##_vfsops>))
