// The identifier table's side of process groups, and its set-up. All with proc_lock, except the set-up.
#pragma once

#include "kern/proc/proc.h"

void pid_table_init();

// The group kept in the entry of `id`, which may be empty or have another id.
pgrp* pid_table_group(pid_t id);
void pid_table_add_group(pgrp* group);
void pid_table_remove_group(pgrp* group);

extern pgrp pgrp0;
