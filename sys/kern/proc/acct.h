// Process accounting: a record in a file for each process that exits.
#pragma once

struct lwp;

void acct_init();

// From exit, with no lock held. Returns the error of the write.
int acct_process(lwp* l);
