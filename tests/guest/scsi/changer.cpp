// ch0 has VOL0 to VOL2 in the first three of its four slots.
#include "abi/changer.h"
#include "abi/poll.h"
#include "check.h"

// Returns the bare ioctl result, so that callers can check for a failure as well as for success.
static int get_status(int fd, changer_element first, int count, changer_element_status* elements)
{
    const changer_status_request request = {first, count, CHANGER_WITH_TAGS, elements};
    return ioctl(fd, CHIOC_GET_STATUS, &request);
}

static int move(int fd, changer_element from, changer_element to)
{
    const changer_move request = {from, to};
    return ioctl(fd, CHIOC_MOVE, &request);
}

TEST(a_move_shows_in_the_status)
{
    const int fd = CHECK_OK(open("/dev/ch0", O_RDWR));
    CHECK_OK(move(fd, {CHANGER_SLOT, 1}, {CHANGER_DRIVE, 0}));
    // The drive now holds VOL1, so a second volume cannot go in.
    CHECK_EQ(move(fd, {CHANGER_SLOT, 0}, {CHANGER_DRIVE, 0}), -1);
    // Units count from 0, so slot 4 is one past the last. A unit that is missing gives ENODEV, an
    // element type that does not exist gives EINVAL.
    CHECK_ERROR(move(fd, {CHANGER_SLOT, 4}, {CHANGER_PORTAL, 0}), ENODEV);
    CHECK_ERROR(move(fd, {CHANGER_SLOT, 0}, {CHANGER_PICKER, 0}), ENODEV);
    CHECK_ERROR(move(fd, {-1, 0}, {CHANGER_PORTAL, 0}), EINVAL);

    changer_element_status slots[4], drive;
    // Slot 1 was emptied by the move and slot 3 never held anything, which leaves the even ones
    // full.
    CHECK_OK(get_status(fd, {CHANGER_SLOT, 0}, countof(slots), slots));
    for (size_t i = 0; i < countof(slots); i++)
        CHECK_EQ(bool(slots[i].flags & ELEMENT_FULL), i % 2 == 0);
    CHECK_TEXT(slots[2].primary_tag.name, "VOL2");
    // Four elements from slot 1 would run past slot 3.
    CHECK_ERROR(get_status(fd, {CHANGER_SLOT, 1}, countof(slots), slots), EINVAL);

    CHECK_OK(get_status(fd, {CHANGER_DRIVE, 0}, 1, &drive));
    CHECK_TEXT(drive.primary_tag.name, "VOL1");
    CHECK((drive.flags & ELEMENT_SOURCE_VALID) && drive.source.type == CHANGER_SLOT &&
          drive.source.unit == 1);
}

// The changer answers the next move by saying that its door has been open.
TEST(attention_wakes_poll)
{
    const int fd = CHECK_OK(open("/dev/ch0", O_RDWR));
    pollfd watch = {fd, POLLIN};
    CHECK_EQ(poll(&watch, 1, 0), 0);
    // The delay lets the parent enter poll first. The result of the move is ignored, since the
    // changer answers it with the attention.
    const pid_t mover = spawn([&] {
        sleep_ms(100);
        move(fd, {CHANGER_SLOT, 0}, {CHANGER_PORTAL, 0});
    });
    const int64_t start = now_us();
    CHECK_EQ(poll(&watch, 1, 5000), 1);
    // At least 50 ms shows that poll really waited; under a second shows that the event ended it
    // and not the timeout of 5 s.
    CHECK_BETWEEN(now_us() - start, 50'000, 1'000'000);
    CHECK_CHILD(mover);

    uint32_t events;
    CHECK_EQ(read(fd, &events, sizeof(events)), sizeof(events));
    CHECK_EQ(events, CHANGER_EVENT_STATUS_CHANGED);
    // Reading took the event, so nothing is left to report.
    CHECK_EQ(poll(&watch, 1, 0), 0);
}

TEST(false_descriptor_length)
{
    changer_element_status slots[4];
    CHECK_ERROR(get_status(CHECK_OK(open("/dev/ch0", O_RDWR)), {CHANGER_SLOT, 0}, countof(slots), slots),
                EIO);
}
