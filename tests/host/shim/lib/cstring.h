#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
