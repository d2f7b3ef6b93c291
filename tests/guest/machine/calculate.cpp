// calculate CASES ANSWERS: carries out floating-point instructions for a system test to judge.
#include "code_page.h"

// The instruction takes $f2 and $f4, and gives $f0.
struct calculation {
    uint32_t instruction, fcsr;
    uint64_t left, right, result;
};

int main(int, char** argv)
{
    size_t size;
    auto* cases = reinterpret_cast<calculation*>(read_file(argv[1], &size));
    const code_page code;
    for (calculation* c = cases; c < cases + size / sizeof(*c); c++) {
        if (c == cases || c->instruction != c[-1].instruction)
            code.write(c->instruction);
        asm volatile("ctc1 %[fcsr], $31\n"
                     "mtc1 $0, $f0; mtc1 $0, $f1\n"
                     "lwc1 $f2, 8(%[c]); lwc1 $f3, 12(%[c]); lwc1 $f4, 16(%[c]); lwc1 $f5, 20(%[c])\n"
                     "jalr %[code]\n"
                     "swc1 $f0, 24(%[c]); swc1 $f1, 28(%[c])\n"
                     "cfc1 %[fcsr], $31; nop"
                     : [fcsr] "+&r"(c->fcsr)
                     : [c] "r"(c), [code] "r"(code.words)
                     : "$31", "$f0", "$f1", "$f2", "$f3", "$f4", "$f5", "memory");
    }
    write_file(argv[2], cases, size);
    return 0;
}
