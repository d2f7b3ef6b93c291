// Prints where its stack and a new mapping lie, having checked that no memory can be both written and run.
#include "abi/mman.h"
#include "check.h"

int main(int argc, char**)
{
    constexpr int ANONYMOUS = MAP_ANON | MAP_PRIVATE, SIZE = 4096;
    CHECK_ERROR(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, ANONYMOUS, -1, 0), EACCES);
    void* data = CHECK_OK(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, ANONYMOUS, -1, 0));
    CHECK_ERROR(mprotect(data, SIZE, PROT_READ | PROT_EXEC), EACCES);
    printf("%p %p\n", &argc, data);
    return 0;
}
