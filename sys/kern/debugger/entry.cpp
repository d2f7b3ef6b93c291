// The ways into the debugger.
#include "arch/mips/trap.h"
#include "kern/debugger/ddb.h"

int db_active;

void db_panic() {}
bool kdb_trap(int, trap_frame*) { return false; }
