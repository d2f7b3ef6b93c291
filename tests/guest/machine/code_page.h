// A function of one instruction, which can be replaced.
#pragma once

#include "abi/mman.h"
#include "abi/reg.h"
#include "check.h"

// Maps private memory and, at each write, makes it writable, then executable again; words may be
// called only after a first write.
class code_page {
public:
    uint32_t* const words = static_cast<uint32_t*>(CHECK_OK(mmap(
        nullptr, SIZE, PROT_MPROTECT(PROT_READ | PROT_WRITE | PROT_EXEC), MAP_ANON | MAP_PRIVATE, -1, 0)));

    void write(uint32_t instruction) const
    {
        CHECK_OK(mprotect(words, SIZE, PROT_READ | PROT_WRITE));
        // The replaceable instruction follows the jump, in its delay slot, so it runs before the
        // caller resumes.
        words[0] = RETURN;
        words[1] = instruction;
        CHECK_OK(mprotect(words, SIZE, PROT_READ | PROT_EXEC));
        mips_cacheflush_args flush = {uint32_t(as_number(words)), SIZE, MIPS_BCACHE};
        CHECK_OK(sysarch(MIPS_CACHEFLUSH, &flush));
    }

private:
    static constexpr uint32_t SIZE = 8, RETURN = 0x03e00008;
};
