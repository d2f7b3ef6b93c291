#pragma once

#include <stdio.h>

#include "lib/base.h"

using print_function = void (*)(const char* format, ...);
