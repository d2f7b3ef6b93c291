// A DisplayLink adapter's display, whichever unit it is. The system test reads what is drawn from the
// adapter model's picture.
#include "abi/device.h"
#include "abi/mman.h"
#include "abi/wsdisplay.h"
#include "check.h"

static constexpr unsigned DISPLAY_MAJOR = 88, UNITS = 4;
static void* const MAPPING_FAILED = reinterpret_cast<void*>(intptr_t(-1));

static int make_node(const char* name, unsigned unit, unsigned minor)
{
    unlink(name);
    CHECK_OK(mknod(name, S_IFCHR | 0600, makedev(DISPLAY_MAJOR, unit * DISPLAY_MINORS + minor)));
    return open(name, O_RDWR);
}

// Screen 0 of a unit, made if it is not there yet; -1 if the unit has no display.
static int screen_of(unsigned unit)
{
    const int control = make_node("/tmp/udlctl", unit, DISPLAY_CONTROL_MINOR);
    if (control < 0)
        return -1;
    display_add_screen add = {.index = 0, .type = nullptr, .emulation = nullptr};
    if (ioctl(control, DISPIOC_ADD_SCREEN, &add) != 0)
        CHECK_EQ(errno, EBUSY);
    close(control);
    return make_node("/tmp/udl0", unit, 0);
}

static unsigned adapter;

// Screen 0 of the display whose screens say they are the adapter's.
static int open_screen()
{
    for (adapter = 0; adapter < UNITS; adapter++) {
        const int fd = screen_of(adapter);
        uint32_t type = 0;
        if (fd >= 0 && ioctl(fd, DISPIOC_GET_TYPE, &type) == 0 && type == DISPLAY_TYPE_DL)
            return fd;
        close(fd);
    }
    CHECK(!"no DisplayLink display");
    return -1;
}

static void write_text(int fd, const char* text)
{
    CHECK_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
}

// What the picture must show, from its top left corner: two lines, the first scrolled up once.
TEST(text)
{
    const int fd = open_screen();
    write_text(fd, "\033[H\033[2J\033[?25l");
    for (int i = 0; i < 40; i++)
        write_text(fd, "filler line\r\n");
    write_text(fd, "\033[H\033[2JHello, udl\r\nsecond line 12345\r\n");
    sleep_ms(2000);
}

// Columns moved right by an insertion and a line's end erased, then the cursor shown at the start of the
// second line.
TEST(editing)
{
    const int fd = open_screen();
    write_text(fd,
               "\033[H\033[2J\033[?25labcdef\r\nxyz12345\033[1;2H\033[2@\033[2;4H\033[K\033[2;1H\033[?25h");
    sleep_ms(2000);
}

TEST(requests)
{
    const int fd = open_screen();
    uint32_t type;
    CHECK_OK(ioctl(fd, DISPIOC_GET_TYPE, &type));
    CHECK_EQ(type, DISPLAY_TYPE_DL);
    display_info info;
    CHECK_OK(ioctl(fd, DISPIOC_GET_INFO, &info));
    printf("%ux%ux%u cmap %u\n", info.width, info.height, info.depth, info.cmap_size);
    uint32_t line;
    CHECK_OK(ioctl(fd, DISPIOC_GET_LINE_BYTES, &line));
    CHECK_EQ(line, info.width * 2);
    int video;
    CHECK_OK(ioctl(fd, DISPIOC_GET_VIDEO, &video));
    CHECK_EQ(video, DISPLAY_VIDEO_ON);
    video = 2;
    CHECK_ERROR(ioctl(fd, DISPIOC_SET_VIDEO, &video), EINVAL);
    video = DISPLAY_VIDEO_OFF;
    CHECK_OK(ioctl(fd, DISPIOC_SET_VIDEO, &video));
    CHECK_OK(ioctl(fd, DISPIOC_GET_VIDEO, &video));
    CHECK_EQ(video, DISPLAY_VIDEO_OFF);
    // A second screen: the adapter has one.
    const int control = CHECK_OK(make_node("/tmp/udlctl", adapter, DISPLAY_CONTROL_MINOR));
    display_add_screen add = {.index = 1, .type = nullptr, .emulation = nullptr};
    CHECK_ERROR(ioctl(control, DISPIOC_ADD_SCREEN, &add), ENOMEM);
}

static uint16_t pattern_pixel(uint32_t i) { return uint16_t((i * 2654435761u) >> 16); }

// Maps the frame buffer, fills it with the pattern and lets the updater send it.
TEST(mapped)
{
    const int fd = open_screen();
    display_info info;
    CHECK_OK(ioctl(fd, DISPIOC_GET_INFO, &info));
    uint32_t mode = SCREEN_MODE_DUMB;
    CHECK_OK(ioctl(fd, DISPIOC_SET_MODE, &mode));
    const size_t size = size_t(info.width) * info.height * 2, rounded = (size + 4095) & ~size_t(4095);
    auto* frame = static_cast<uint16_t*>(mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    CHECK(frame != MAPPING_FAILED);
    // The rest of the last page is the kernel's no more: it reads zero.
    const auto* tail = reinterpret_cast<const uint8_t*>(frame);
    for (size_t i = size; i < rounded; i++)
        CHECK_EQ(tail[i], 0);
    CHECK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, off_t(rounded)) == MAPPING_FAILED);
    for (uint32_t i = 0; i < info.width * info.height; i++)
        frame[i] = pattern_pixel(i);
    sleep_ms(3000);
    // A change of one pixel goes out on the next pass.
    frame[5] = 0x1234;
    sleep_ms(500);
}

// Back to text, and the picture is cleared.
TEST(text_again)
{
    const int fd = open_screen();
    uint32_t mode = SCREEN_MODE_TEXT;
    CHECK_OK(ioctl(fd, DISPIOC_SET_MODE, &mode));
    sleep_ms(1000);
}
