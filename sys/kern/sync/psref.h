// Passive references: cheap references, taken inside a read section, that may be held across a sleep.
//
// The owner of a target makes it unreachable, calls pserialize_perform(), and then waits for the remaining
// references in psref_target_destroy(). A reference is released once, on the processor that took it.
#pragma once

#include "lib/base.h"

struct cpu_info;
struct lwp;
struct psref_class;

// Embedded in the object that is referred to.
struct psref_target {
    psref_class* owner_class; // null once destroyed
    bool draining;
};

// One reference; usually on the reader's stack.
struct psref {
    psref* next;
    const psref_target* target;
    lwp* holder;
    cpu_info* cpu;
};

inline void psref_init() {}

psref_class* psref_class_create(const char* name, int ipl);
void psref_class_destroy(psref_class* cls);

void psref_target_init(psref_target* target, psref_class* cls);
void psref_target_destroy(psref_target* target, psref_class* cls);

void psref_acquire(psref* ref, const psref_target* target, psref_class* cls);
void psref_release(psref* ref, const psref_target* target, psref_class* cls);
void psref_copy(psref* ref, const psref* from, psref_class* cls);
bool psref_held(const psref_target* target, psref_class* cls);
