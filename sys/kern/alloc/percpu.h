// Per-CPU storage: variables of which each processor has its own copy.
//
// A thread reaches its processor's copy between percpu_getref() and percpu_putref(), and may not sleep in
// between. Copies move when the storage grows, so keep no pointer to one, and no lock or list head inside.
#pragma once

#include "lib/base.h"

struct cpu_info;
struct percpu;

using percpu_callback = void (*)(void* copy, void* cookie, cpu_info* ci);

void percpu_init();
void percpu_init_cpu(cpu_info* ci);

// The copies start zeroed. These three may sleep.
percpu* percpu_alloc(size_t size);
percpu* percpu_create(size_t size, percpu_callback ctor, percpu_callback dtor, void* cookie);
void percpu_free(percpu* variable, size_t size);

void* percpu_getref(percpu* variable);
void percpu_putref(percpu* variable);

// Any processor's copy stays in place between these two.
void percpu_traverse_enter();
void percpu_traverse_exit();
void* percpu_getptr_remote(percpu* variable, cpu_info* ci);

// Visits every copy: in the caller's context, or by a cross call on the processor that owns it.
void percpu_foreach(percpu* variable, percpu_callback visit, void* arg);
void percpu_foreach_xcall(percpu* variable, unsigned xc_flags, percpu_callback visit, void* arg);

// The current processor's copy, for the length of a scope.
template <typename T>
class percpu_ref {
public:
    explicit percpu_ref(percpu* of) : variable(of), copy(static_cast<T*>(percpu_getref(of))) {}
    percpu_ref(const percpu_ref&) = delete;
    ~percpu_ref() { percpu_putref(variable); }

    T* get() const { return copy; }
    T* operator->() const { return copy; }
    T& operator*() const { return *copy; }

private:
    percpu* variable;
    T* copy;
};
