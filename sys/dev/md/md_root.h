// The install kernel's root: a file-system image in its own data, which becomes memory disk 0.
#pragma once

#include "abi/md.h"

void md_attach_hook(int unit, md_config* config);
void md_open_hook(int unit);
