// The kernel's heap, as the libraries below it may name it.
//
// lib depends on nothing above it, yet its containers and codecs need memory: their allocator is declared
// here and defined by the kernel's allocator (kern/alloc/kmem.h, which the rest of the kernel includes), or
// by the host's malloc where the libraries are tested on their own.
//
// A block carries no header, so the caller gives its size again when freeing it. KM_SLEEP requests never
// fail; KM_NOSLEEP requests return null on shortage and may be made from interrupts up to IPL_VM. A size of
// zero is a bug. Prefer the typed and scope-owned forms below, which cannot get the size wrong.
#pragma once

#include <new>
#include <utility>

#include "lib/base.h"

inline constexpr int KM_SLEEP = 0x1;
inline constexpr int KM_NOSLEEP = 0x2;

[[nodiscard]] void* kmem_alloc(size_t size, int flags);
[[nodiscard]] void* kmem_zalloc(size_t size, int flags);
void kmem_free(void* block, size_t size);

// The same allocator, under the names that mark a call made from an interrupt.
[[nodiscard]] inline void* kmem_intr_alloc(size_t size, int flags) { return kmem_alloc(size, flags); }

[[nodiscard]] inline void* kmem_intr_zalloc(size_t size, int flags) { return kmem_zalloc(size, flags); }

inline void kmem_intr_free(void* block, size_t size) { kmem_free(block, size); }

// Blocks that remember their size. Those of a page or more are page-aligned.
inline constexpr int M_WAITOK = 0x0;
inline constexpr int M_NOWAIT = 0x1;
inline constexpr int M_ZERO = 0x2;

[[nodiscard]] void* kern_malloc(size_t size, int flags);
[[nodiscard]] void* kern_realloc(void* block, size_t size, int flags);
void kern_free(void* block);

// One record: zeroed, padding too, and then given its members' initialisers.
template <typename T>
[[nodiscard]] T* kmem_new(int flags = KM_SLEEP)
{
    void* block = kmem_zalloc(sizeof(T), flags);
    return block ? new (block) T : nullptr;
}

// Null is ignored.
template <typename T>
void kmem_delete(T* record)
{
    if (record) {
        record->~T();
        kmem_free(const_cast<std::remove_cv_t<T>*>(record), sizeof(T));
    }
}

// A zeroed record that is freed at the end of the scope unless release() hands it on:
//
//     kmem_ptr<disklabel> label;
//     TRY(read_label(label.get()));
template <typename T>
class kmem_ptr {
public:
    explicit kmem_ptr(int flags = KM_SLEEP) : record(kmem_new<T>(flags)) {}
    explicit kmem_ptr(T* adopted) : record(adopted) {}
    kmem_ptr(kmem_ptr&& other) : record(other.release()) {}
    ~kmem_ptr() { kmem_delete(record); }

    T* get() const { return record; }
    T* operator->() const { return record; }
    T& operator*() const { return *record; }
    explicit operator bool() const { return record != nullptr; }
    T* release() { return std::exchange(record, nullptr); }

private:
    T* record;
};
