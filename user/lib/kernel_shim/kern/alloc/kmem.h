// The kernel allocator, for programs that share its callers' code: the heap's names, over the run-time's.
#pragma once

#include "lib/heap.h"
