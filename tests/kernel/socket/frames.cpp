// A frame kept in a chain of three mbufs, for the debugger to decode: its bytes are printed too, so that a
// decoder on the host can read the same frame.
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"

// Ethernet, IPv4 with "don't fragment", TCP SYN+ACK with five options, five bytes of data.
static constexpr uint8_t FRAME[] = {
    0x08, 0x00, 0x2b, 0x01, 0x02, 0x03, 0x08, 0x00, 0x2b, 0x0a, 0x0b, 0x0c, 0x08, 0x00, 0x45, 0x10,
    0x00, 0x41, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x3c, 0x37, 0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33,
    0x64, 0x07, 0xc0, 0x01, 0x00, 0x50, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x00, 0x4d, 0xa0, 0x12,
    0x20, 0x00, 0x55, 0x19, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x01, 0x03, 0x03, 0x07, 0x04, 0x02,
    0x08, 0x0a, 0x00, 0x01, 0xe2, 0x40, 0x00, 0x09, 0xfb, 0xf1, 0x68, 0x65, 0x6c, 0x6c, 0x6f,
};

// Cuts fall inside the IPv4 addresses and inside the TCP options.
constexpr int FIRST_CUT = 29, SECOND_CUT = 60;

static mbuf* kept_frame;

KERNEL_TEST(frame_for_the_debugger)
{
    if (!kept_frame) {
        kept_frame = m_devget(reinterpret_cast<const char*>(FRAME), sizeof(FRAME), 0, 0);
        CHECK(kept_frame);
        mbuf* third = m_split(kept_frame, SECOND_CUT, MB_WAIT);
        mbuf* second = m_split(kept_frame, FIRST_CUT, MB_WAIT);
        CHECK(second && third);
        // Linked by hand: m_cat() would copy the small pieces back together.
        kept_frame->next = second;
        second->next = third;
        kept_frame->pkthdr.len = sizeof(FRAME);
    }
    printf("frame %p:", kept_frame);
    for (const uint8_t byte : FRAME)
        printf(" %02x", byte);
    printf("\n");
}
