// Transfers through the SL811HS to the script model's loopback device: bulk OUT 2 echoed on bulk IN 1,
// interrupt IN 3 every 10 frames, endpoint 0 of 8 bytes. tests/system/devices/test_usb.py plugs it in,
// injects the faults each test expects and judges the packets in the capture.
#include "arch/mips/cpu.h"
#include "dev/gpio/gpio.h"
#include "dev/usb/sl811hsvar.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/ddb.h"
#include "kern/device/device.h"
#include "kern/entropy/entropy_private.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "test_thread.h"

static constexpr uint16_t LOOPBACK_VENDOR = 0x6666, LOOPBACK_PRODUCT = 0x0002;
static constexpr uint8_t BULK_OUT = 0x02, BULK_IN = 0x81, INTERRUPT_IN = 0x83;
static constexpr uint8_t VENDOR_WRITE = 0x40, VENDOR_REQUEST = 1;

static usbd_device* loopback()
{
    device* controller = device_find_by_xname("slhci0");
    if (!controller)
        return nullptr;
    usbd_bus* bus = &device_private<slhci_softc>(controller)->sc_bus;
    for (usbd_device* dev : bus->ub_devices) {
        if (dev && dev->ud_ddesc.idVendor == LOOPBACK_VENDOR && dev->ud_ddesc.idProduct == LOOPBACK_PRODUCT)
            return dev;
    }
    return nullptr;
}

// A pipe and one transfer on it, closed at the end of the scope.
struct test_pipe {
    usbd_pipe* pipe = nullptr;
    usbd_xfer* xfer = nullptr;

    test_pipe(usbd_device* dev, uint8_t endpoint, uint32_t length)
    {
        if (usbd_open_pipe(&dev->ud_ifaces[0], endpoint, 0, &pipe) == USBD_NORMAL_COMPLETION &&
            usbd_create_xfer(pipe, length, 0, 0, &xfer) != 0)
            xfer = nullptr;
    }
    ~test_pipe()
    {
        if (xfer)
            usbd_destroy_xfer(xfer);
        if (pipe) {
            usbd_abort_pipe(pipe);
            usbd_close_pipe(pipe);
        }
    }
    explicit operator bool() const { return pipe && xfer; }

    usbd_status run(void* buffer, uint32_t length, uint16_t flags, uint32_t timeout)
    {
        usbd_setup_xfer(xfer, nullptr, buffer, length, flags, timeout, nullptr);
        return usbd_sync_transfer(xfer);
    }
};

static int elapsed_ms(const timeval& since)
{
    timeval now;
    getmicrouptime(&now);
    return int((now.tv_sec - since.tv_sec) * 1000 + (now.tv_usec - since.tv_usec) / 1000);
}

KERNEL_TEST(usb_gpio_pins_follow_the_card)
{
    gpio_unit* gpio = nullptr;
    for (device* dev : device_walk()) {
        if (device_is_a(dev, "gpio") && device_is_a(device_parent(dev), "tcu"))
            gpio = gpio_find_device(device_xname(dev));
    }
    CHECK(gpio);
    static constexpr int PIN = 5;
    gpio_pin_mapping map = {};
    CHECK_EQ(gpio_pin_map(gpio, PIN, 1, &map), 0);
    gpio_pin_ctl(gpio, &map, 0, GPIO_PIN_OUTPUT);
    gpio_pin_write(gpio, &map, 0, 1);
    CHECK_EQ(gpio_pin_read(gpio, &map, 0), 1);
    gpio_pin_write(gpio, &map, 0, 2); // neither level: nothing changes
    CHECK_EQ(gpio_pin_read(gpio, &map, 0), 1);
    gpio_pin_write(gpio, &map, 0, 0);
    CHECK_EQ(gpio_pin_read(gpio, &map, 0), 0);
    gpio_pin_write(gpio, &map, 0, 1);
    gpio_pin_unmap(gpio, &map);
}

KERNEL_TEST(usb_control_write_splits_into_packets)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    uint8_t data[18];
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = uint8_t(0x30 + i);
    const usb_device_request req = {.bmRequestType = VENDOR_WRITE,
                                    .bRequest = VENDOR_REQUEST,
                                    .wValue = 0,
                                    .wIndex = 0,
                                    .wLength = sizeof data};
    CHECK_EQ(usbd_do_request(dev, &req, data), USBD_NORMAL_COMPLETION);
}

KERNEL_TEST(usb_bulk_out_ends_with_an_empty_packet)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe out(dev, BULK_OUT, 64), in(dev, BULK_IN, 64);
    CHECK(out && in);
    uint8_t sent[64], got[64] = {};
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(i * 7);
    CHECK_EQ(out.run(sent, sizeof sent, XFER_FORCE_SHORT, 1000), USBD_NORMAL_COMPLETION);
    CHECK_EQ(in.run(got, sizeof got, XFER_SHORT_OK, 1000), USBD_NORMAL_COMPLETION);
    CHECK_EQ(in.xfer->ux_actlen, sizeof got);
    CHECK_EQ(memcmp(sent, got, sizeof sent), 0);
    // The empty packet comes back too.
    CHECK_EQ(in.run(got, sizeof got, XFER_SHORT_OK, 1000), USBD_NORMAL_COMPLETION);
    CHECK_EQ(in.xfer->ux_actlen, 0);
}

KERNEL_TEST(usb_nak_for_ever_times_out)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe in(dev, BULK_IN, 64);
    CHECK(in);
    uint8_t got[64];
    timeval start;
    getmicrouptime(&start);
    CHECK_EQ(in.run(got, sizeof got, XFER_SHORT_OK, 500), USBD_TIMEOUT);
    const int ms = elapsed_ms(start);
    // The controller counts the time-out in bus frames and the kernel's clock counts ticks of 3.9 ms, so
    // the two agree to within a tick.
    CHECK(ms >= 500 - 4 && ms <= 520);
}

KERNEL_TEST(usb_interrupt_endpoint_waits_its_interval)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe in(dev, INTERRUPT_IN, 8);
    CHECK(in);
    uint8_t got[8];
    CHECK_EQ(in.run(got, sizeof got, XFER_SHORT_OK, 100), USBD_TIMEOUT);
}

// The system test queued two bytes and three or four CRC errors on them.
static usbd_status read_two(uint8_t* got)
{
    usbd_device* dev = loopback();
    if (!dev)
        return USBD_IOERROR;
    test_pipe in(dev, BULK_IN, 64);
    if (!in)
        return USBD_IOERROR;
    return in.run(got, 2, XFER_SHORT_OK, 1000);
}

KERNEL_TEST(usb_three_errors_are_retried)
{
    uint8_t got[2] = {};
    CHECK_EQ(read_two(got), USBD_NORMAL_COMPLETION);
    CHECK_EQ(got[0], 0xaa);
    CHECK_EQ(got[1], 0xbb);
}

KERNEL_TEST(usb_four_errors_end_the_transfer)
{
    uint8_t got[2];
    CHECK_EQ(read_two(got), USBD_IOERROR);
}

// The system test stalls bulk IN 1, and queues a packet after the stall.
KERNEL_TEST(usb_stall_is_cleared)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe in(dev, BULK_IN, 64);
    CHECK(in);
    uint8_t got[2] = {};
    CHECK_EQ(in.run(got, sizeof got, XFER_SHORT_OK, 1000), USBD_STALLED);
    CHECK_EQ(usbd_clear_endpoint_stall(in.pipe), USBD_NORMAL_COMPLETION);
    CHECK_EQ(in.run(got, sizeof got, XFER_SHORT_OK, 1000), USBD_NORMAL_COMPLETION);
    CHECK_EQ(got[0], 0xcc);
}

// A repeating interrupt pipe whose endpoint stalls, as a hub's or a HID device's does: its callback asks
// for the stall to be cleared and the transfer runs again meanwhile. The device starts again at DATA0 once
// the halt is cleared, and so must the pipe, or the first packet after the clear is taken for a repeat.
// The system test queues one packet (an odd number of toggles), the stall, and two packets after it.
struct repeated_packets {
    usbd_pipe* pipe = nullptr;
    uint8_t first_bytes[4] = {};
    int packets = 0, stalls = 0;
};

static void note_repeated(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* seen = static_cast<repeated_packets*>(priv);
    if (status == USBD_STALLED) {
        ++seen->stalls;
        usbd_clear_endpoint_stall_async(seen->pipe);
        return;
    }
    if (status != USBD_NORMAL_COMPLETION)
        return;
    uint8_t* buffer;
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, reinterpret_cast<void**>(&buffer), &count, nullptr);
    if (count > 0 && seen->packets < int(sizeof seen->first_bytes))
        seen->first_bytes[seen->packets] = buffer[0];
    ++seen->packets;
}

KERNEL_TEST(usb_a_repeating_pipe_takes_the_first_packet_after_a_stall)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    auto* seen = kmem_new<repeated_packets>();
    uint8_t buffer[8];
    CHECK_EQ(usbd_open_pipe_intr(&dev->ud_ifaces[0], INTERRUPT_IN, XFER_SHORT_OK, &seen->pipe, seen, buffer,
                                 sizeof buffer, note_repeated, USBD_DEFAULT_INTERVAL),
             USBD_NORMAL_COMPLETION);
    settle(hz);
    usbd_abort_pipe(seen->pipe);
    usbd_close_pipe(seen->pipe);
    const repeated_packets got = *seen;
    kmem_delete(seen);
    CHECK(got.stalls >= 1);
    CHECK_EQ(got.packets, 3);
    CHECK_EQ(got.first_bytes[0], 0x11);
    CHECK_EQ(got.first_bytes[1], 0x22);
    CHECK_EQ(got.first_bytes[2], 0x33);
}

// The system test queues two packets, and the device misses our acknowledgement of the first.
KERNEL_TEST(usb_repeated_packet_is_delivered_once)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe in(dev, BULK_IN, 64);
    CHECK(in);
    uint8_t first[2] = {}, second[2] = {};
    CHECK_EQ(in.run(first, sizeof first, XFER_SHORT_OK, 1000), USBD_NORMAL_COMPLETION);
    CHECK_EQ(in.run(second, sizeof second, XFER_SHORT_OK, 1000), USBD_NORMAL_COMPLETION);
    CHECK_EQ(first[0], 0x11);
    CHECK_EQ(second[0], 0x22);
}

// A transfer that ends early, by its timeout or an abort, after the device has sent some of its packets:
// the next transfer on the pipe goes on with the toggle the device is at, so its packet is taken.
KERNEL_TEST(usb_a_transfer_ended_early_keeps_the_toggle)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe out(dev, BULK_OUT, 256), in(dev, BULK_IN, 256);
    CHECK(out && in);
    uint8_t sent[256], got[256];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(i * 5 + 1);
    for (const bool by_abort : {false, true}) {
        // Three full packets (an odd number of toggles), then NAKs.
        CHECK_EQ(out.run(sent, 3 * 64, 0, 1000), USBD_NORMAL_COMPLETION);
        usbd_status early = USBD_IN_PROGRESS;
        if (by_abort) {
            test_thread reader([&] { early = in.run(got, sizeof got, XFER_SHORT_OK, USBD_NO_TIMEOUT); });
            settle(hz / 10);
            usbd_abort_pipe(in.pipe);
        } else {
            early = in.run(got, sizeof got, XFER_SHORT_OK, 50);
        }
        CHECK_EQ(early, by_abort ? USBD_CANCELLED : USBD_TIMEOUT);
        CHECK_EQ(memcmp(got, sent, 3 * 64), 0);
        CHECK_EQ(out.run(sent + 200, 2, 0, 1000), USBD_NORMAL_COMPLETION);
        memset(got, 0, sizeof got);
        CHECK_EQ(in.run(got, sizeof got, XFER_SHORT_OK, 200), USBD_NORMAL_COMPLETION);
        CHECK_EQ(in.xfer->ux_actlen, 2);
        CHECK_EQ(memcmp(got, sent + 200, 2), 0);
    }
}

static void note_done(usbd_xfer*, void* priv, usbd_status status);

// A timeout that falls due while the pipe's packet is on the bus. The chip's interrupt is held off while
// the packet ends and the timeout's frame begins, so that both are seen at once: the packet is taken
// first, and no byte the device sent is lost, neither that packet's nor, by a toggle gone astray, the
// next one's.
KERNEL_TEST(usb_a_timeout_due_while_a_packet_is_on_the_bus_loses_nothing)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    auto* sc = device_private<slhci_softc>(device_find_by_xname("slhci0"));
    static constexpr uint32_t LENGTH = 4096; // several frames' worth of full packets
    test_pipe out(dev, BULK_OUT, LENGTH), in(dev, BULK_IN, LENGTH);
    CHECK(out && in);
    auto* sent = static_cast<uint8_t*>(kmem_alloc(2 * LENGTH, KM_SLEEP));
    scope_exit release([&] { kmem_free(sent, 2 * LENGTH); });
    uint8_t* got = sent + LENGTH;
    for (uint32_t i = 0; i < LENGTH; ++i)
        sent[i] = uint8_t(i * 7 + i / 256);
    memset(got, 0, LENGTH);
    CHECK_EQ(out.run(sent, LENGTH, 0, 1000), USBD_NORMAL_COMPLETION);

    slhci_pipe* spipe = slhci_pipe_of(in.pipe);
    usbd_status status = USBD_NOT_STARTED;
    usbd_setup_xfer(in.xfer, &status, got, LENGTH, XFER_SHORT_OK, 3, note_done);
    CHECK_EQ(usbd_transfer(in.xfer), USBD_IN_PROGRESS);
    bool held_off = false;
    while (!held_off) {
        spin_guard held(sc->sc_intr_lock);
        if (spipe->xfer != in.xfer || !spipe->on_timeout_list)
            break;
        if (sc->sc_frame + 1 == spipe->to_frame && slhci_on_the_bus(sc, spipe)) {
            delay(1200); // past the end of the frame
            held_off = true;
        }
    }
    CHECK(held_off);
    while (status == USBD_NOT_STARTED)
        settle(1);
    CHECK(status == USBD_TIMEOUT || status == USBD_NORMAL_COMPLETION);
    uint32_t received = in.xfer->ux_actlen;
    while (received < LENGTH &&
           in.run(got + received, LENGTH - received, XFER_SHORT_OK, 100) == USBD_NORMAL_COMPLETION)
        received += in.xfer->ux_actlen;
    CHECK_EQ(received, LENGTH);
    CHECK_EQ(memcmp(got, sent, LENGTH), 0);
}

// A bulk-in pipe of the loopback device with two transfers of 64 bytes; false where it could not be had.
struct pipe_with_two_transfers {
    usbd_pipe* pipe = nullptr;
    usbd_xfer* xfers[2] = {};

    pipe_with_two_transfers()
    {
        usbd_device* dev = loopback();
        CHECK(dev);
        CHECK_EQ(usbd_open_pipe(&dev->ud_ifaces[0], BULK_IN, 0, &pipe), USBD_NORMAL_COMPLETION);
        for (usbd_xfer*& xfer : xfers)
            CHECK_EQ(usbd_create_xfer(pipe, 64, 0, 0, &xfer), 0);
    }
    ~pipe_with_two_transfers()
    {
        for (usbd_xfer* xfer : xfers)
            if (xfer)
                usbd_destroy_xfer(xfer);
        if (pipe)
            usbd_close_pipe(pipe);
    }
    explicit operator bool() const { return xfers[0] && xfers[1]; }
};

// Two synchronous readers on one pipe that only NAKs: an abort returns both, the one still queued too.
KERNEL_TEST(usb_abort_returns_every_queued_transfer)
{
    const pipe_with_two_transfers two;
    CHECK(two);
    usbd_xfer* const* xfers = two.xfers;
    usbd_status results[2] = {USBD_IN_PROGRESS, USBD_IN_PROGRESS};
    bool both_waited;
    {
        auto reader = [&](int n) {
            return [&, n] {
                usbd_setup_xfer(xfers[n], nullptr, nullptr, 64, XFER_SHORT_OK, USBD_NO_TIMEOUT, nullptr);
                results[n] = usbd_sync_transfer(xfers[n]);
            };
        };
        test_thread first(reader(0)), second(reader(1));
        settle(hz / 4);
        both_waited = results[0] == USBD_IN_PROGRESS && results[1] == USBD_IN_PROGRESS;
        usbd_abort_pipe(two.pipe); // the threads are joined after this
    }
    CHECK(both_waited);
    CHECK_EQ(results[0], USBD_CANCELLED);
    CHECK_EQ(results[1], USBD_CANCELLED);
}

// A transfer that its controller ends behind the head of the pipe's queue, as an abort or a timeout would,
// leaves the queue: its driver may free it or queue it again.
KERNEL_TEST(usb_a_failed_transfer_leaves_the_queue_wherever_it_stands)
{
    const pipe_with_two_transfers two;
    CHECK(two);
    usbd_xfer* const* xfers = two.xfers;
    usbd_status statuses[2] = {USBD_NOT_STARTED, USBD_NOT_STARTED};
    for (int n : {0, 1}) {
        usbd_setup_xfer(xfers[n], &statuses[n], nullptr, 64, XFER_SHORT_OK, USBD_NO_TIMEOUT, note_done);
        CHECK_EQ(usbd_transfer(xfers[n]), USBD_IN_PROGRESS);
    }
    bool still_queued = false;
    {
        mutex_guard held(two.pipe->up_dev->ud_bus->ub_lock);
        xfers[1]->ux_status = USBD_CANCELLED;
        usb_transfer_complete(xfers[1]);
        for (const usbd_xfer* queued = two.pipe->up_queue_head; queued; queued = queued->ux_next)
            still_queued |= queued == xfers[1];
    }
    usbd_abort_pipe(two.pipe);
    CHECK(!still_queued);
    CHECK_EQ(statuses[0], USBD_CANCELLED);
    CHECK_EQ(statuses[1], USBD_CANCELLED);
}

// The system test breaks the chip; the request in flight ends, and so does the next one.
//
// The halt disconnects the port, and the disconnect frees the device once its driver has detached. Like a
// driver's own request, this one holds the driver's instance, so that the device outlives the request.
KERNEL_TEST(usb_requests_end_when_the_controller_halts)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    CHECK(dev->ud_subdevlen > 0 && dev->ud_subdevs[0]);
    device* const driver = dev->ud_subdevs[0];
    device* const held = device_lookup_acquire(device_cfdriver(driver), device_unit(driver));
    CHECK(held);
    scope_exit release([&] { device_release(held); });
    static constexpr uint8_t VENDOR_READ = 0xc0, NAKED_REQUEST = 2;
    const usb_device_request req = {
        .bmRequestType = VENDOR_READ, .bRequest = NAKED_REQUEST, .wValue = 0, .wIndex = 0, .wLength = 4};
    uint8_t data[4];
    CHECK_EQ(usbd_do_request(dev, &req, data), USBD_CANCELLED);
}

// For the debugger's show commands, which the system test gives while the transfer waits.
constinit usbd_xfer* usb_test_live_xfer = nullptr;
constinit usbd_pipe* usb_test_live_pipe = nullptr;

static void note_done(usbd_xfer*, void* priv, usbd_status status)
{
    *static_cast<usbd_status*>(priv) = status;
}

KERNEL_TEST(usb_debugger_shows_a_live_transfer)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe in(dev, BULK_IN, 64);
    CHECK(in);
    usbd_status status = USBD_NOT_STARTED;
    usbd_setup_xfer(in.xfer, &status, nullptr, 64, XFER_SHORT_OK, USBD_NO_TIMEOUT, note_done);
    CHECK_EQ(usbd_transfer(in.xfer), USBD_IN_PROGRESS);
    usb_test_live_xfer = in.xfer;
    usb_test_live_pipe = in.pipe;
    cpu_Debugger();
    usbd_abort_pipe(in.pipe);
    CHECK_EQ(status, USBD_CANCELLED);
}

// A length beyond the transfer's own buffer would let the device's data run past it.
KERNEL_TEST(usb_transfer_longer_than_its_buffer_is_refused)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    test_pipe in(dev, BULK_IN, 8);
    CHECK(in);
    usbd_setup_xfer(in.xfer, nullptr, nullptr, 64, XFER_SHORT_OK, 100, nullptr);
    CHECK_EQ(usbd_sync_transfer(in.xfer), USBD_INVAL);
    uint8_t caller[64];
    usbd_setup_xfer(in.xfer, nullptr, caller, sizeof caller, XFER_SHORT_OK, 100, nullptr);
    CHECK_EQ(usbd_sync_transfer(in.xfer), USBD_INVAL);
}

// The system test unplugs the loopback device once the hold is taken. Removal ends the device's requests,
// then waits for the hold: the record stays in the table, with its drivers, until it is let go.
KERNEL_TEST(usb_removal_waits_for_a_holder)
{
    usbd_device* dev = loopback();
    CHECK(dev);
    usbd_bus* bus = dev->ud_bus;
    const int addr = dev->ud_addr;
    CHECK(usbd_hold_device(bus, addr) == dev);
    printf("usb test: device held\n");
    bool refused = false;
    for (int tries = 0; tries < 100 && !refused; ++tries) {
        if (usbd_device* again = usbd_hold_device(bus, addr))
            (void)usbd_release_device(again);
        else
            refused = true;
        (void)kpause("usbtest", false, hz / 10, nullptr);
    }
    CHECK(refused);
    (void)kpause("usbtest", false, hz, nullptr);
    CHECK(bus->ub_devices[addr] == dev);
    CHECK(dev->ud_pipe0 && dev->ud_subdevs);
    const usb_device_request req = {
        .bmRequestType = VENDOR_WRITE, .bRequest = VENDOR_REQUEST, .wValue = 0, .wIndex = 0, .wLength = 0};
    CHECK_EQ(usbd_do_request(dev, &req, nullptr), USBD_CANCELLED);
    CHECK(!usbd_release_device(dev));
    for (int tries = 0; tries < 50 && bus->ub_devices[addr]; ++tries)
        (void)kpause("usbtest", false, hz / 10, nullptr);
    CHECK(bus->ub_devices[addr] == nullptr);
}

// The random-number generator's entropy source, as the pool sees it. The system test plugs in a script
// device that answers every bulk-in read with 64 bytes.
static rndsource* random_source()
{
    entropy_guard held;
    for (rndsource* rs : entropy_global.sources)
        if (strcmp(rs->name, "ualea0") == 0)
            return rs;
    return nullptr;
}

// Asks the source for `bytes` as the pool would, and gives the bits it credited in the next second.
static uint32_t credited_for(rndsource* rs, size_t bytes)
{
    const uint32_t before = rndsource_totals(rs).bits;
    rs->get(bytes, rs->getarg);
    (void)kpause("ualea", false, hz, nullptr);
    return rndsource_totals(rs).bits - before;
}

// 100 bytes take two 64-byte reads, each credited in full.
KERNEL_TEST(ualea_reads_packets_until_the_request_is_met)
{
    rndsource* rs = random_source();
    CHECK(rs != nullptr);
    CHECK_EQ(credited_for(rs, 32), 512u);
    CHECK_EQ(credited_for(rs, 100), 1024u);
}

// The system test spoils the next read: the request ends with it, and the next request reads again.
KERNEL_TEST(ualea_read_error_ends_the_request)
{
    rndsource* rs = random_source();
    CHECK(rs != nullptr);
    CHECK_EQ(credited_for(rs, 100), 0u);
    CHECK_EQ(credited_for(rs, 32), 512u);
}
