// A program whose note lifts the address-space restrictions that every other program lives under.
#include "abi/exec.h"
#include "abi/mman.h"
#include "check.h"

// No randomisation (0x20) and no limit on what a mapping may become (0x02). It joins the note segment.
asm(R"(
    .pushsection .note.zorvik.pax, "a", @note
    .balign 4
    .word 4, 4, 3
    .asciz "PaX"
    .word 0x22
    .popsection
)");

TEST(a_note_lifts_the_restrictions)
{
    constexpr int ANONYMOUS = MAP_ANON | MAP_PRIVATE, SIZE = 4096;
    void* code = CHECK_OK(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, ANONYMOUS, -1, 0));
    CHECK_OK(munmap(code, SIZE));
    void* data = CHECK_OK(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, ANONYMOUS, -1, 0));
    CHECK_OK(mprotect(data, SIZE, PROT_READ | PROT_EXEC));

    // Without randomisation the stack ends at its fixed top. The auxiliary vector follows the environment.
    char** env = environ;
    while (*env)
        env++;
    auto* entry = reinterpret_cast<aux_entry*>(env + 1);
    while (entry->type != AT_NULL && entry->type != AT_STACKBASE)
        entry++;
    CHECK_EQ(entry->value, 0x7fff8000);
}
