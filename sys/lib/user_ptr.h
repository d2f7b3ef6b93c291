// An address in a user program. It cannot be dereferenced: only the copy routines look behind it.
//
// It is one word and trivially copyable, so it may stand in records that are copied in or out.
#pragma once

#include "lib/base.h"

template <typename T>
class user_ptr {
public:
    user_ptr() = default;
    constexpr user_ptr(std::nullptr_t) : address_(0) {}
    constexpr explicit user_ptr(vaddr_t address) : address_(address) {}

    // For a pointer field of a record that came from a program.
    template <typename U>
    requires std::is_convertible_v<U*, T*>
    explicit user_ptr(U* pointer) : address_(reinterpret_cast<vaddr_t>(pointer)) {}

    // Converts as a plain pointer would: adding const, or to void.
    template <typename U>
    requires std::is_convertible_v<U*, T*>
    constexpr user_ptr(user_ptr<U> other) : address_(other.address()) {}

    constexpr vaddr_t address() const { return address_; }
    constexpr explicit operator bool() const { return address_ != 0; }
    constexpr bool operator==(const user_ptr&) const = default;

    // For a pointer field of a record that goes to a program.
    T* for_user() const { return reinterpret_cast<T*>(address_); }

    template <typename U>
    constexpr user_ptr<U> cast() const
    {
        return user_ptr<U>(address_);
    }

    // The address of one member: `record.field(&msghdr::flags)`.
    template <typename M, typename Record>
    requires std::is_same_v<Record, std::remove_const_t<T>> user_ptr<M> field(M Record::*member)
    const { return user_ptr<M>(reinterpret_cast<vaddr_t>(&(reinterpret_cast<Record*>(address_)->*member))); }

    // Counts elements; for void, bytes.
    constexpr user_ptr operator+(ptrdiff_t count) const
    {
        return user_ptr(address_ +
                        static_cast<vaddr_t>(count) * sizeof(std::conditional_t<std::is_void_v<T>, char, T>));
    }
    constexpr user_ptr operator-(ptrdiff_t count) const { return *this + -count; }
    constexpr user_ptr& operator+=(ptrdiff_t count) { return *this = *this + count; }
    constexpr user_ptr& operator++() { return *this += 1; }

private:
    vaddr_t address_;
};

template <typename T>
user_ptr(T*) -> user_ptr<T>;
