// The simulated tape drive, driven a command at a time as a target would.
#include "scsi/tape.h"

#include <gtest/gtest.h>

namespace decsim::testing {
namespace {

constexpr uint8_t fixed_blocks = 0x01, rewind = 0x01;
constexpr uint32_t block = 512;

struct tape_fixture : ::testing::Test {
    scsi_tape tape{"/nonexistent/blank.tap", false};

    // As a target runs it: what the unit takes of the data out, then the command.
    scsi_command run(std::vector<uint8_t> cdb, std::vector<uint8_t> data = {})
    {
        scsi_command command;
        command.cdb = std::move(cdb);
        data.resize(std::min(data.size(), tape.data_out_taken(command)));
        command.data_out = std::move(data);
        tape.execute(command);
        return command;
    }

    void use_fixed_blocks()
    {
        // A header and one block descriptor that names the block length.
        const std::vector<uint8_t> list = {
            0, 0, 0, 8, 0, 0, 0, 0, 0, block >> 16, block >> 8 & 0xff, block & 0xff};
        ASSERT_EQ(run({scsi_op::mode_select6, 0x10, 0, 0, uint8_t(list.size()), 0}, list).status,
                  scsi_status::good);
    }

    // How many whole blocks the tape holds from its beginning.
    unsigned blocks_on_tape()
    {
        EXPECT_EQ(run({rewind, 0, 0, 0, 0, 0}).status, scsi_status::good);
        unsigned count = 0;
        while (run({scsi_op::read6, fixed_blocks, 0, 0, 1, 0}).status == scsi_status::good)
            count++;
        return count;
    }
};

TEST_F(tape_fixture, data_that_ends_early_writes_only_the_whole_blocks_in_it)
{
    use_fixed_blocks();
    for (const size_t taken : {size_t{1}, size_t{block + 100}, size_t{0}}) {
        SCOPED_TRACE(taken);
        tape.inject(scsi_unit::shortfall{scsi_op::write6, 1, taken});
        EXPECT_EQ(
            run({scsi_op::write6, fixed_blocks, 0, 0, 3, 0}, std::vector<uint8_t>(3 * block, 0xa5)).status,
            scsi_status::good);
    }
    EXPECT_EQ(blocks_on_tape(), 1u);
}

} // namespace
} // namespace decsim::testing
