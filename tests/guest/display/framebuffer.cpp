// The requests that a frame buffer's driver answers itself: colour map, cursor, mapping and text mode. The
// system test that runs these looks at the screen afterwards.
#include "abi/mman.h"
#include "abi/stic.h"
#include "abi/usl.h"
#include "abi/wsdisplay.h"
#include "check.h"

static display_board_type query_type(int fd)
{
    display_board_type type = {};
    CHECK_OK(ioctl(fd, DISPIOC_GET_TYPE, &type));
    return type;
}

static int set_mode(int fd, screen_mode mode) { return ioctl(fd, DISPIOC_SET_MODE, &mode); }

static display_cmap colours(uint32_t first, uint32_t count, uint8_t* red, uint8_t* green, uint8_t* blue)
{
    return {.first = first, .count = count, .red = red, .green = green, .blue = blue};
}

// A display that is not the console has no screen until one is asked for.
static int open_screen()
{
    const int control = CHECK_OK(open("/dev/ttyEcfg", O_RDWR));
    display_add_screen request = {.index = 0, .type = nullptr, .emulation = nullptr};
    const int added = ioctl(control, DISPIOC_ADD_SCREEN, &request);
    CHECK(added == 0 || errno == EBUSY);
    CHECK_OK(close(control));
    return CHECK_OK(open("/dev/ttyE0", O_RDWR));
}

// What tells the colour boards apart here.
struct board {
    display_board_type type;
    uint32_t width, height;
    off_t window;  // of the mapping
    off_t picture; // where the picture starts in it
    uint32_t cursor_max;
};
static constexpr board boards[] = {
    {DISPLAY_TYPE_CFB, 1024, 864, 0x100000, 0, 64},
    {DISPLAY_TYPE_TFB, 1280, 1024, 0x200000, 0, 64},
    {DISPLAY_TYPE_SFB, 1280, 1024, 0x1000000, 0x201000, 64},
    {DISPLAY_TYPE_PM_COLOR, 1024, 864, 0x100000, 0, 16},
    {DISPLAY_TYPE_XCFB, 1024, 768, 0x100000, 0, 64},
};

TEST(colours_cursor_and_mapping)
{
    const int fd = open_screen();
    const display_board_type type = query_type(fd);
    const board* b = nullptr;
    for (const board& candidate : boards)
        if (candidate.type == type)
            b = &candidate;
    CHECK(b != nullptr);
    display_info info = {};
    CHECK_OK(ioctl(fd, DISPIOC_GET_INFO, &info));
    CHECK(info.width == b->width && info.height == b->height && info.depth == 8 && info.cmap_size == 256);

    // Colour 1 becomes a colour of our own.
    uint8_t red[2] = {10, 11}, green[2] = {20, 21}, blue[2] = {30, 31};
    display_cmap map = colours(1, 1, red, green, blue);
    CHECK_OK(ioctl(fd, DISPIOC_PUT_CMAP, &map));
    uint8_t got[3][2] = {};
    display_cmap back = colours(0, 2, got[0], got[1], got[2]);
    CHECK_OK(ioctl(fd, DISPIOC_GET_CMAP, &back));
    CHECK(got[0][1] == 10 && got[1][1] == 20 && got[2][1] == 30 && got[0][0] == 0);
    for (const auto& [first, count] : {std::pair{256u, 1u}, {255u, 2u}, {0u, 257u}}) {
        map = colours(first, count, red, green, blue);
        CHECK_ERROR(ioctl(fd, DISPIOC_PUT_CMAP, &map), EINVAL);
        CHECK_ERROR(ioctl(fd, DISPIOC_GET_CMAP, &map), EINVAL);
    }
    map = colours(0, 1, red, green, reinterpret_cast<uint8_t*>(16));
    CHECK_ERROR(ioctl(fd, DISPIOC_PUT_CMAP, &map), EFAULT);

    // The position is held to the screen.
    display_point where = {5000, -3};
    CHECK_OK(ioctl(fd, DISPIOC_SET_CURSOR_POSITION, &where));
    CHECK_OK(ioctl(fd, DISPIOC_GET_CURSOR_POSITION, &where));
    CHECK(where.x == int32_t(b->width) && where.y == 0);
    display_size most = {};
    CHECK_OK(ioctl(fd, DISPIOC_GET_CURSOR_MAX, &most));
    CHECK(most.x == b->cursor_max && most.y == b->cursor_max);

    // A cursor 16 rows high and 32 pixels wide (16 where no more fit) at (100, 100): its left half is mask
    // only, its right half image too.
    const uint32_t cursor_width = min(b->cursor_max, 32u);
    static uint8_t image[16 * 4], mask[16 * 4];
    for (uint32_t row = 0; row < 16; row++)
        for (uint32_t byte = 0; byte < cursor_width / 8; byte++)
            mask[row * 4 + byte] = 0xff, image[row * 4 + byte] = 8 * byte >= cursor_width / 2 ? 0xff : 0;
    uint8_t cursor_red[2] = {0, 255}, cursor_green[2] = {0, 0}, cursor_blue[2] = {255, 0};
    display_cursor cursor = {.which = CURSOR_SET_ALL,
                             .enable = 1,
                             .position = {100, 100},
                             .hot_spot = {0, 0},
                             .colors = colours(1, 2, cursor_red, cursor_green, cursor_blue),
                             .size = {32, 16},
                             .image = image,
                             .mask = mask};
    CHECK_ERROR(ioctl(fd, DISPIOC_SET_CURSOR, &cursor), EINVAL);
    cursor.colors.first = 0;
    cursor.size = {b->cursor_max + 1, 16};
    CHECK_ERROR(ioctl(fd, DISPIOC_SET_CURSOR, &cursor), EINVAL);
    cursor.size = {cursor_width, 16};
    CHECK_OK(ioctl(fd, DISPIOC_SET_CURSOR, &cursor));

    // Mapped, the top line of the picture gets a pattern of colours 1 and 2; the window ends where it should.
    CHECK_OK(set_mode(fd, SCREEN_MODE_MAPPED));
    void* failed = reinterpret_cast<void*>(-1);
    CHECK(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b->window) == failed);
    auto* frame = static_cast<volatile uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b->picture));
    CHECK(frame != failed);
    for (uint32_t x = 0; x < b->width; x++)
        frame[x] = x < 512 ? 1 : 2;
    CHECK_OK(munmap(const_cast<uint8_t*>(frame), 4096));
    CHECK_OK(close(fd));
}

TEST(text_mode_restores_the_colours)
{
    const int fd = open_screen();
    CHECK_OK(set_mode(fd, SCREEN_MODE_TEXT));
    uint8_t got[3] = {};
    display_cmap back = colours(1, 1, &got[0], &got[1], &got[2]);
    CHECK_OK(ioctl(fd, DISPIOC_GET_CMAP, &back));
    CHECK(got[0] == 127 && got[1] == 0 && got[2] == 0);
    CHECK_OK(close(fd));
}

// The STIC boards answer the same requests through the same body; their memory is mapped through the STIC
// device instead, and the test looks at no picture.
TEST(stic_requests)
{
    const int fd = open_screen();
    const display_board_type type = query_type(fd);
    CHECK(type == DISPLAY_TYPE_PX || type == DISPLAY_TYPE_PXG);
    display_info info = {};
    CHECK_OK(ioctl(fd, DISPIOC_GET_INFO, &info));
    CHECK(info.width == 1280 && info.height == 1024 && info.cmap_size == 256);
    CHECK(info.depth == (type == DISPLAY_TYPE_PX ? 8u : 32u));
    int video = -1;
    CHECK_OK(ioctl(fd, DISPIOC_GET_VIDEO, &video));
    CHECK_EQ(video, 1);

    uint8_t red[1] = {10}, green[1] = {20}, blue[1] = {30};
    display_cmap map = colours(3, 1, red, green, blue);
    CHECK_OK(ioctl(fd, DISPIOC_PUT_CMAP, &map));
    map = colours(4, 1, red, green, reinterpret_cast<uint8_t*>(16));
    CHECK_ERROR(ioctl(fd, DISPIOC_PUT_CMAP, &map), EFAULT);
    uint8_t got[3][2] = {};
    display_cmap back = colours(3, 2, got[0], got[1], got[2]);
    CHECK_OK(ioctl(fd, DISPIOC_GET_CMAP, &back));
    CHECK(got[0][0] == 10 && got[1][0] == 20 && got[2][0] == 30);
    CHECK(got[0][1] == 0 && got[1][1] == 0 && got[2][1] == 127); // the faulted request changed nothing

    display_point where = {-5, 4000};
    CHECK_OK(ioctl(fd, DISPIOC_SET_CURSOR_POSITION, &where));
    CHECK_OK(ioctl(fd, DISPIOC_GET_CURSOR_POSITION, &where));
    CHECK(where.x == 0 && where.y == 1024);
    static uint8_t image[64 * 8], mask[64 * 8];
    display_cursor cursor = {.which = CURSOR_SET_SHAPE, .size = {65, 1}, .image = image, .mask = mask};
    CHECK_ERROR(ioctl(fd, DISPIOC_SET_CURSOR, &cursor), EINVAL);
    cursor.size = {64, 64};
    CHECK_OK(ioctl(fd, DISPIOC_SET_CURSOR, &cursor));
    cursor.mask = reinterpret_cast<uint8_t*>(16);
    CHECK_ERROR(ioctl(fd, DISPIOC_SET_CURSOR, &cursor), EFAULT);
    CHECK_OK(set_mode(fd, SCREEN_MODE_TEXT));
    back = colours(3, 1, got[0], got[1], got[2]);
    CHECK_OK(ioctl(fd, DISPIOC_GET_CMAP, &back));
    CHECK(got[0][0] == 127 && got[1][0] == 127 && got[2][0] == 0); // text mode restores the system's colours
    CHECK_OK(close(fd));
}

static void write_text(int fd, const char* text)
{
    CHECK_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
}

// Screens 0 and 1, on a board that has room for several.
static void add_two_screens()
{
    const int control = CHECK_OK(open("/dev/ttyEcfg", O_RDWR));
    for (int index : {0, 1}) {
        display_add_screen request = {.index = index, .type = nullptr, .emulation = nullptr};
        CHECK_OK(ioctl(control, DISPIOC_ADD_SCREEN, &request));
    }
    CHECK_OK(close(control));
}

// Two screens of a board that keeps the text of each: the hidden one is written too, and shown by a switch.
TEST(two_screens_are_written)
{
    add_two_screens();
    const int zero = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    const int one = CHECK_OK(open("/dev/ttyE1", O_RDWR));
    CHECK_EQ(query_type(zero), DISPLAY_TYPE_PX);
    write_text(zero, "\033[2J\033[Hscreen zero");
    write_text(one, "\033[2J\033[H\033[31mscreen one\033[m\r\nin red");
    CHECK_OK(ioctl(zero, VTIOC_ACTIVATE, reinterpret_cast<void*>(intptr_t(2))));
}

TEST(switch_back)
{
    const int zero = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    CHECK_OK(ioctl(zero, VTIOC_ACTIVATE, reinterpret_cast<void*>(intptr_t(1))));
}

// The STIC device, through which a graphics server maps the board and runs its own packets.
TEST(a_graphics_server_takes_the_board)
{
    const int screen = open_screen();
    stic_xinfo info = {};
    CHECK_OK(ioctl(screen, STICIO_GXINFO, &info));
    CHECK(info.stamp_x == 4 && info.stamp_y == 1 && info.unit == 0 && info.buffer_size == 79'872);
    CHECK(info.packet_offset == 4096 && info.packet_count == 16 && info.image_offset == 0x11000);
    CHECK_ERROR(ioctl(screen, STICIO_STARTQ, nullptr), EBUSY); // not while the screen shows text

    const int stic = CHECK_OK(open("/dev/stic0", O_RDWR));
    CHECK_ERROR(open("/dev/stic0", O_RDWR), EBUSY);
    void* failed = reinterpret_cast<void*>(-1);
    CHECK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, stic, 0) == failed);

    CHECK_OK(set_mode(screen, SCREEN_MODE_MAPPED));
    void* registers = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, stic, 0);
    CHECK(registers != failed);
    auto* packets = static_cast<volatile uint32_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, stic, 0xc1000));
    CHECK(packets != failed);
    CHECK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, stic, 0xc1000 + 79'872 + 4096) == failed);
    CHECK_OK(ioctl(screen, STICIO_STARTQ, nullptr));
    CHECK_ERROR(ioctl(screen, STICIO_STARTQ, nullptr), EBUSY);
    CHECK_EQ(packets[0], 0u); // the queue's producer index, cleared
    CHECK_OK(ioctl(screen, STICIO_STOPQ, nullptr));
    CHECK_OK(set_mode(screen, SCREEN_MODE_TEXT));
    CHECK_OK(close(stic));
    CHECK_OK(close(screen));
}

// The owner of screen one takes the release signal but never answers it: a switch away waits five seconds for
// the answer, then fails. The system test presses the keys once the owner is ready.
TEST(an_owner_that_never_answers)
{
    const int one = CHECK_OK(open("/dev/ttyE1", O_RDWR));
    CHECK_OK(signal(SIGUSR1, SIG_IGN));
    usl_mode mode = {.mode = USL_BY_PROCESS,
                     .wait = 0,
                     .release_signal = SIGUSR1,
                     .acquire_signal = SIGUSR1,
                     .third_signal = 0};
    CHECK_OK(ioctl(one, VTIOC_SET_MODE, &mode));
    printf("ready\n");
    sleep_ms(8000);
}

static volatile int release_signals;

static void count_release(int) { release_signals = release_signals + 1; }

// The owner of a screen names the signals that a switch sends it: only those that exist are taken, and the
// one taken arrives when a switch leaves the screen, which waits for the owner's answer.
TEST(an_owner_is_sent_only_real_signals)
{
    add_two_screens();
    const int zero = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    CHECK_OK(ioctl(zero, VTIOC_ACTIVATE, reinterpret_cast<void*>(intptr_t(1))));

    struct {
        int16_t release, acquire;
    } const wrong[] = {{20000, 0}, {-1, 0}, {NSIG, 0}, {0, -32768}, {0, NSIG}};
    for (const auto& signals : wrong) {
        usl_mode mode = {.mode = USL_BY_PROCESS,
                         .wait = 0,
                         .release_signal = signals.release,
                         .acquire_signal = signals.acquire,
                         .third_signal = 0};
        CHECK_ERROR(ioctl(zero, VTIOC_SET_MODE, &mode), EINVAL);
        usl_mode now = {};
        CHECK_OK(ioctl(zero, VTIOC_GET_MODE, &now));
        CHECK_EQ(now.mode, USL_AUTOMATIC);
    }

    CHECK_OK(signal(SIGUSR1, count_release));
    usl_mode mode = {
        .mode = USL_BY_PROCESS, .wait = 0, .release_signal = SIGUSR1, .acquire_signal = 0, .third_signal = 0};
    CHECK_OK(ioctl(zero, VTIOC_SET_MODE, &mode));
    CHECK_OK(ioctl(zero, VTIOC_ACTIVATE, reinterpret_cast<void*>(intptr_t(2))));
    CHECK_EQ(release_signals, 1);
    int active = 0;
    CHECK_OK(ioctl(zero, VTIOC_GET_ACTIVE, &active));
    CHECK_EQ(active, 1); // until the owner lets go
    CHECK_OK(ioctl(zero, VTIOC_RELEASE_DISPLAY, reinterpret_cast<void*>(intptr_t(USL_ALLOW_RELEASE))));
    CHECK_OK(ioctl(zero, VTIOC_WAIT_ACTIVE, reinterpret_cast<void*>(intptr_t(2))));
    CHECK_OK(ioctl(zero, VTIOC_GET_ACTIVE, &active));
    CHECK_EQ(active, 2);

    mode.mode = USL_AUTOMATIC;
    CHECK_OK(ioctl(zero, VTIOC_SET_MODE, &mode));
    CHECK_OK(ioctl(zero, VTIOC_ACTIVATE, reinterpret_cast<void*>(intptr_t(1))));
}

// This board shows a screen at the clock tick after the switch is asked for. A screen deleted before that
// tick is not shown: the display stays on the screen it had, and the next switch goes ahead. A tick between
// the two requests would show the screen first and its deletion would then leave none, so each round makes
// them just after a tick, where a sleep ends.
TEST(a_screen_deleted_before_it_is_shown)
{
    add_two_screens();
    const int zero = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    const int control = CHECK_OK(open("/dev/ttyEcfg", O_RDWR));
    const auto activate = [&](int terminal) {
        CHECK_OK(ioctl(zero, VTIOC_ACTIVATE, reinterpret_cast<void*>(intptr_t(terminal))));
        CHECK_OK(ioctl(zero, VTIOC_WAIT_ACTIVE, reinterpret_cast<void*>(intptr_t(terminal))));
    };
    for (int round = 0; round < 10; round++) {
        activate(1);
        sleep_ms(1);
        CHECK_OK(ioctl(zero, VTIOC_ACTIVATE, reinterpret_cast<void*>(intptr_t(2))));
        display_delete_screen deletion = {.index = 1, .flags = 0};
        CHECK_OK(ioctl(control, DISPIOC_DELETE_SCREEN, &deletion));
        sleep_ms(20);
        int active = 0;
        CHECK_OK(ioctl(zero, VTIOC_GET_ACTIVE, &active));
        CHECK_EQ(active, 1);

        display_add_screen addition = {.index = 1, .type = nullptr, .emulation = nullptr};
        CHECK_OK(ioctl(control, DISPIOC_ADD_SCREEN, &addition));
        activate(2);
    }
    activate(1);
}
