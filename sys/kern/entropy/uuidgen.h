// Random (version 4) UUIDs, drawn from the fast generator, and UUIDs on the console.
#pragma once

#include "abi/uuid.h"

void uuidgen(uuid* store, int count);
void uuid_printf(const uuid* id);
