// Reaching into the current process's memory.
//
// All of these may take page faults and sleep. They return EFAULT for an address outside user space, or the
// error of a fault that could not be resolved; what was copied before the fault stays.
#pragma once

#include "arch/mips/copy_limits.h"
#include "lib/user_ptr.h"

struct uio;

extern "C" {
[[nodiscard]] int copyin(user_ptr<const void> from, void* to, size_t length);
[[nodiscard]] int copyout(const void* from, user_ptr<void> to, size_t length);

// At most `size` bytes, NUL included, or ENAMETOOLONG. `copied` counts the NUL, and may be null.
[[nodiscard]] int copyinstr(user_ptr<const void> from, char* to, size_t size, size_t* copied);
[[nodiscard]] int copyoutstr(const char* from, user_ptr<void> to, size_t size, size_t* copied);

// The same, without waiting: a fault that would have to wait for a page ends them with EWOULDBLOCK. For a
// caller that holds a mutex, which tries again the usual way once it has let it go.
[[nodiscard]] int copyin_nowait(user_ptr<const void> from, void* to, size_t length);
[[nodiscard]] int copyout_nowait(const void* from, user_ptr<void> to, size_t length);
// Where their faults resume.
extern char copy_nowait_err[];

// Between kernel addresses that may fault. The only one that nests inside another protected access.
[[nodiscard]] int kcopy(const void* from, void* to, size_t length);

// The address must be aligned.
[[nodiscard]] int _ufetch_8(user_ptr<const void> from, uint8_t* value);
[[nodiscard]] int _ufetch_16(user_ptr<const void> from, uint16_t* value);
[[nodiscard]] int _ufetch_32(user_ptr<const void> from, uint32_t* value);
[[nodiscard]] int _ustore_8(user_ptr<void> to, uint8_t value);
[[nodiscard]] int _ustore_16(user_ptr<void> to, uint16_t value);
[[nodiscard]] int _ustore_32(user_ptr<void> to, uint32_t value);
[[nodiscard]] int _ucas_32(user_ptr<void> word, uint32_t expected, uint32_t desired, uint32_t* found);
}

// The same for a record of whole pairs of words, at most COPY_PAIRS_LIMIT bytes: they test only the
// addresses. The templates below take them for a type of that size that is aligned to words.
extern "C" {
[[nodiscard]] int copyin_pairs(user_ptr<const void> from, void* to, size_t length);
[[nodiscard]] int copyout_pairs(const void* from, user_ptr<void> to, size_t length);
}

template <typename T>
inline constexpr bool is_copied_in_pairs = sizeof(T) % (2 * sizeof(uint32_t)) == 0 &&
                                           sizeof(T) <= COPY_PAIRS_LIMIT && alignof(T) >= sizeof(uint32_t);

// One whole record: `copyin(args.limit, &limit)`, `copyout(limit, args.limit)`.
template <typename T>
[[nodiscard]] inline int copyin(user_ptr<const std::type_identity_t<T>> from, T* to)
{
    if constexpr (is_copied_in_pairs<T>)
        return copyin_pairs(from, to, sizeof(T));
    return copyin(from, to, sizeof(T));
}

template <typename T>
[[nodiscard]] inline int copyout(const std::type_identity_t<T>& from, user_ptr<T> to)
{
    if constexpr (is_copied_in_pairs<T>)
        return copyout_pairs(&from, to, sizeof(T));
    return copyout(&from, to, sizeof(T));
}

// Single accesses of the width of T, which cannot be torn. A misaligned address gives EFAULT.
template <typename T>
[[nodiscard]] inline int ufetch(user_ptr<const void> from, T* value)
{
    if (unlikely(from.address() % sizeof(T) != 0))
        return EFAULT;
    if constexpr (sizeof(T) == 1)
        return _ufetch_8(from, reinterpret_cast<uint8_t*>(value));
    else if constexpr (sizeof(T) == 2)
        return _ufetch_16(from, reinterpret_cast<uint16_t*>(value));
    static_assert(sizeof(T) <= 4);
    return _ufetch_32(from, reinterpret_cast<uint32_t*>(value));
}

[[nodiscard]] inline int ustore_8(user_ptr<void> to, uint8_t value) { return _ustore_8(to, value); }
[[nodiscard]] inline int ustore_16(user_ptr<void> to, uint16_t value)
{
    return to.address() % sizeof(value) ? EFAULT : _ustore_16(to, value);
}
[[nodiscard]] inline int ustore_32(user_ptr<void> to, uint32_t value)
{
    return to.address() % sizeof(value) ? EFAULT : _ustore_32(to, value);
}

// Stores `desired` if the word holds `expected`; `found` receives what it held.
[[nodiscard]] inline int ucas_32(user_ptr<void> word, uint32_t expected, uint32_t desired, uint32_t* found)
{
    return word.address() % sizeof(expected) ? EFAULT : _ucas_32(word, expected, desired, found);
}

inline constexpr auto &ufetch_8 = ufetch<uint8_t>, &ufetch_char = ufetch<uint8_t>;
inline constexpr auto &ufetch_16 = ufetch<uint16_t>, &ufetch_short = ufetch<uint16_t>;
inline constexpr auto &ufetch_32 = ufetch<uint32_t>, &ufetch_int = ufetch<uint32_t>;
inline constexpr auto& ufetch_long = ufetch<unsigned long>;
inline constexpr auto& ufetch_ptr = ufetch<vaddr_t>;
inline constexpr auto& ustore_char = ustore_8;
inline constexpr auto& ustore_short = ustore_16;
inline constexpr auto &ustore_int = ustore_32, &ustore_long = ustore_32, &ustore_ptr = ustore_32;
inline constexpr auto &ucas_int = ucas_32, &ucas_ptr = ucas_32;

// For instruction words. Both answer -1 for a kernel address or a fault.
uint32_t mips_ufetch32(vaddr_t address);
int mips_ustore32_isync(vaddr_t address, uint32_t word); // makes instruction fetch see it

// The word at a kernel address, or `otherwise` if it cannot be read.
uint32_t kfetch_32(const volatile uint32_t* address, uint32_t otherwise);
