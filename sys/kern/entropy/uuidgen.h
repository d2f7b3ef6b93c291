// Random (version 4) UUIDs, drawn from the fast generator.
#pragma once

#include "abi/uuid.h"

void uuidgen(uuid* store, int count);
