// Multiplexers with stand-in members, whose opens can be made to sleep.
#include "dev/wscons/mux.h"
#include "kern/device/autoconf.h"
#include "kernel_test.h"
#include "test_thread.h"

namespace {

struct stand_in : input_source {
    // An open of a sleepy member waits until may_wake is set. The flags are volatile because the
    // opening thread polls them while the test's own thread changes them.
    volatile bool sleepy, may_wake;
    volatile bool asleep;
};

} // namespace

static int stand_in_open(input_source* source, wsevent_queue* queue)
{
    auto* member = static_cast<stand_in*>(source);
    // Set before the wait, so that the test can see that the open is really asleep.
    member->asleep = member->sleepy;
    while (member->sleepy && !member->may_wake)
        kpause("standin", false, 1, nullptr);
    member->asleep = false;
    member->queue = queue;
    return 0;
}

static int stand_in_close(input_source* source)
{
    source->queue = nullptr;
    return 0;
}

static int stand_in_ioctl(device*, ioctl_word, void*, int, lwp*) { return EPASSON; }

static constexpr input_source_ops stand_in_ops = {
    .type = WSMUX_MOUSE,
    .mux_open = stand_in_open,
    .mux_close = stand_in_close,
    .ioctl = stand_in_ioctl,
};

// A member whose open sleeps moves to another multiplexer meanwhile; the open of the first must still reach
// the member behind it, and leave the other's members alone.
KERNEL_TEST(a_multiplexer_opens_its_members_while_they_move)
{
    static device devices[3];
    static stand_in moving, behind, elsewhere;
    stand_in* const members[] = {&moving, &behind, &elsewhere};
    for (int i = 0; i < 3; i++) {
        members[i]->dev = &devices[i];
        members[i]->ops = &stand_in_ops;
    }
    moving.sleepy = true;

    wsmux_state* const first = wsmux_create("testmux", 0);
    wsmux_state* const second = wsmux_create("testmux", 1);
    CHECK(wsmux_attach_sc(first, &moving) == 0 && wsmux_attach_sc(first, &behind) == 0);

    static wsevent_queue queue;
    {
        test_thread opening([=] { CHECK_EQ(first->ops->mux_open(first, &queue), 0); });
        // Gives the open time to reach its sleep inside moving; a move made before that would not
        // exercise the case.
        settle();
        CHECK(moving.asleep);
        wsmux_detach_sc(&moving);
        CHECK(wsmux_attach_sc(second, &moving) == 0 && wsmux_attach_sc(second, &elsewhere) == 0);
        // Woken only now, when moving already belongs to second and has elsewhere for a neighbour.
        // A walk that simply went on from moving's links could end there and miss behind.
        moving.may_wake = true;
    }
    CHECK(behind.queue == &queue);
    // Only stand_in_open sets a queue here, so a null one shows that the open of first did not
    // stray into second.
    CHECK(!elsewhere.queue);

    first->ops->mux_close(first);
    CHECK(!behind.queue);
    wsmux_detach_sc(&behind);
    wsmux_detach_sc(&moving);
    wsmux_detach_sc(&elsewhere);
}
