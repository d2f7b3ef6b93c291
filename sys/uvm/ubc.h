// The unified buffer cache: read() and write() reach a file's pages through small windows of kernel
// addresses.
//
// Pages enter a window by faulting, or up front under UBC_FAULTBUSY, when the caller is about to overwrite
// them and they need not be read. A released window keeps its translations, so the next access is free. The
// caller keeps the object alive and its size steady, and does not hold its lock.
#pragma once

#include "uvm/types.h"

struct uio;

inline constexpr int UBC_READ = 0x001;
inline constexpr int UBC_WRITE = 0x002;
inline constexpr int UBC_FAULTBUSY = 0x004;
inline constexpr int UBC_UNMAP = 0x010;     // drop the translations on release
inline constexpr int UBC_PARTIALOK = 0x100; // stop at the first error

inline constexpr int ubc_nwins = 1024;
inline constexpr int ubc_winshift = 14;
inline constexpr size_t ubc_winsize = size_t{1} << ubc_winshift;

void ubc_init();

// Moves `length` bytes between the transfer and the object, at the transfer's offset.
[[nodiscard]] int ubc_uiomove(uvm_object* obj, uio* transfer, vsize_t length, int advice, int flags);
// A read of what is left of the transfer, with few enough arguments that a caller can jump to it. `flags`
// lack UBC_WRITE.
[[nodiscard]] int ubc_read_rest(uvm_object* obj, uio* transfer, int advice, int flags);
void ubc_zerorange(uvm_object* obj, voff_t offset, size_t length, int flags);
// Before a file grows beyond `size`, clears what lies behind it, up to `until`, in the page that holds its
// end: a store through a shared mapping may have left something there, which is not the file's.
void ubc_zero_behind_end(uvm_object* obj, voff_t size, voff_t until, int flags);

// Forgets an object that has no pages left.
void ubc_purge(uvm_object* obj);
