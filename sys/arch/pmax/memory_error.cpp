// Reports of failed memory cycles on the 5000-series boards.
#include "arch/pmax/board.h"
#include "kern/log/printf.h"
#include "lib/bits.h"

static constexpr uint32_t ERROR_VALID = bit(31);
static constexpr uint32_t ERROR_BY_CPU = bit(30);
static constexpr uint32_t ERROR_ON_WRITE = bit(29);
static constexpr uint32_t ERROR_IS_ECC = bit(28);
static constexpr uint32_t ERROR_ROW = bits(26, 12);
static constexpr uint32_t ERROR_COLUMN = bits(11, 0);

static constexpr uint32_t SYNDROME_LOW_WORD_CORRECTED = bit(7);
static constexpr uint32_t SYNDROME_HIGH_WORD_CORRECTED = bit(23);

// Turns the latched error word into a byte address. Row and column together count 32-bit words,
// hence the final multiplication by four.
static paddr_t failed_address(uint32_t error)
{
    // By the time a read's error is latched, the pipeline has moved on within the row.
    constexpr uint32_t READ_AHEAD_WORDS = 5;
    // The mask comes after the subtraction, so a borrow never reaches the row and the column wraps
    // within it. A read latched with row 1 and column 3 gives column 0xffe, and the address
    // (0x1000 | 0xffe) * 4 = 0x7ff8.
    const uint32_t column = (error - (error & ERROR_ON_WRITE ? 0 : READ_AHEAD_WORDS)) & ERROR_COLUMN;
    return ((error & ERROR_ROW) | column) * sizeof(uint32_t);
}

// Returns without a panic in two cases: no error is latched, or an ECC error on a read was
// corrected in the word that was read. A timeout, a failed write or an uncorrected read ends in
// the panic.
void dec_mtasic_err(uint32_t error, paddr_t syndrome_register, bool large_modules)
{
    constexpr paddr_t MB = 1024 * 1024;
    if (!(error & ERROR_VALID))
        return;

    const paddr_t address = failed_address(error);
    printf("%s memory %s %s error at 0x%08x", error & ERROR_BY_CPU ? "CPU" : "DMA",
           error & ERROR_ON_WRITE ? "write" : "read", error & ERROR_IS_ECC ? "ECC" : "timeout", address);
    if (atop(address) >= physmem)
        printf(" (no RAM)\n");
    else
        printf(" module %d\n", address / (large_modules ? 32 * MB : 8 * MB));

    if (error & ERROR_IS_ECC) {
        const uint32_t syndrome = board_register(syndrome_register);
        // The syndrome is read before this write clears it, and the flush pushes the write out of
        // the write buffer.
        board_register(syndrome_register) = 0;
        wbflush();
        printf("   ECC 0x%08x\n", syndrome);
        // Bit 2 of the address tells which word of the pair failed: 0x7ff8 is in the low word,
        // 0x7ffc in the high one.
        const bool high_word = address & sizeof(uint32_t);
        // A write panics even if its syndrome has the corrected bit set.
        if (!(error & ERROR_ON_WRITE) &&
            (syndrome & (high_word ? SYNDROME_HIGH_WORD_CORRECTED : SYNDROME_LOW_WORD_CORRECTED)))
            return;
    }
    printf("\n");
    panic("Mem error interrupt");
}

// Reports and counts the error, then returns; unlike dec_mtasic_err() it does not panic.
void kn02ba_errintr()
{
    constexpr paddr_t KMIN_REG_MEMORY_ERROR = 0x0c400000;
    constexpr paddr_t KMIN_REG_ERROR_ADDRESS = 0x0e000004;
    constexpr uint32_t UPPER_BYTE_LANES = bits(11, 9); // lane 0 is assumed if none of these failed
    static unsigned errintr_cnt;

    const uint32_t size = board_register(KMIN_REG_MEMORY_SIZE);
    const uint32_t error = board_register(KMIN_REG_MEMORY_ERROR);
    const uint32_t address = board_register(KMIN_REG_ERROR_ADDRESS);
    board_register(KMIN_REG_TIMEOUT) = 0;

    // The mask clears the two lowest bits to make room for the lane. ffs() counts from one, so a
    // field of 0b001 gives lane 1 and 0b100 gives lane 3; if several lanes failed, the lowest of
    // them is reported.
    const paddr_t byte = (address & bits(28, 2)) | ffs(field_get(error, UPPER_BYTE_LANES));
    printf("(%u)Bad memory chip at phys %#x [%x %zx %#x]\n", ++errintr_cnt, byte, error, size, address);
}
