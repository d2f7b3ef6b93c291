// Sets of processors, by index. Sets are reference counted; only the atomic forms are safe without a lock.
#pragma once

#include "lib/base.h"
#include "lib/user_ptr.h"

struct kcpuset;

void kcpuset_sysinit();

// Before kcpuset_sysinit() a few sets may be created; *result must then stay in place, for it is changed.
void kcpuset_create(kcpuset** result, bool zeroed);
void kcpuset_clone(kcpuset** result, const kcpuset* from);
void kcpuset_destroy(kcpuset* set); // and all that kcpuset_unuse() has chained to it
void kcpuset_use(kcpuset* set);
void kcpuset_unuse(kcpuset* set, kcpuset** dead); // with `dead`, a last reference is chained there, not freed

[[nodiscard]] int kcpuset_copyin(user_ptr<const void> from, kcpuset* set, size_t length);
[[nodiscard]] int kcpuset_copyout(const kcpuset* set, user_ptr<void> to, size_t length);
void kcpuset_export_u32(const kcpuset* set, uint32_t* words, size_t length);

void kcpuset_zero(kcpuset* set);
void kcpuset_fill(kcpuset* set);
void kcpuset_copy(kcpuset* to, const kcpuset* from);
void kcpuset_set(kcpuset* set, unsigned index);
void kcpuset_clear(kcpuset* set, unsigned index);
bool kcpuset_isset(const kcpuset* set, unsigned index);
bool kcpuset_isotherset(const kcpuset* set, unsigned index);
bool kcpuset_iszero(const kcpuset* set);
bool kcpuset_match(const kcpuset* a, const kcpuset* b);
bool kcpuset_intersecting_p(const kcpuset* a, const kcpuset* b);
unsigned kcpuset_ffs(const kcpuset* set); // the lowest index plus one; 0 if empty
unsigned kcpuset_ffs_intersecting(const kcpuset* a, const kcpuset* b);
unsigned kcpuset_countset(const kcpuset* set);
void kcpuset_merge(kcpuset* to, const kcpuset* from);
void kcpuset_intersect(kcpuset* to, const kcpuset* from);
void kcpuset_remove(kcpuset* to, const kcpuset* from);

void kcpuset_atomic_set(kcpuset* set, unsigned index);
void kcpuset_atomic_clear(kcpuset* set, unsigned index);
void kcpuset_atomicly_merge(kcpuset* to, const kcpuset* from);
void kcpuset_atomicly_intersect(kcpuset* to, const kcpuset* from);
void kcpuset_atomicly_remove(kcpuset* to, const kcpuset* from);

// A new, empty set for the length of a scope.
class scoped_kcpuset : noncopyable {
public:
    scoped_kcpuset() { kcpuset_create(&set_, true); }
    ~scoped_kcpuset() { kcpuset_unuse(set_, nullptr); }
    operator kcpuset*() const { return set_; }

private:
    kcpuset* set_;
};
