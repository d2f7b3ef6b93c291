#include "dev/dec/dt.h"

#include <initializer_list>

#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/tc/ioasic.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "lib/bits.h"
#include "lib/string.h"

static constexpr uint32_t DT_RECEIVE_READY = 0x1; // in the IOASIC's interrupt register
static constexpr uint32_t DT_DATA = 0xff00;

// Bytes from DT_ESCAPE on have their own meaning, so the first four travel as pairs.
static constexpr uint8_t DT_ESCAPE = 0xf8, DT_ESCAPED_FIRST = 0xe8, DT_ESCAPED_LAST = 0xeb, DT_ABORT = 0x4f;

static constexpr int DT_MESSAGES = 16;

uint8_t dt_kbd_addr = DT_ADDRESS_KEYBOARD, dt_ms_addr = DT_ADDRESS_MOUSE;
dt_handler dt_kbd_dv, dt_ms_dv;

namespace {

enum class dt_phase { source, control, body };

// The queues are changed at IPL_VM.
struct dtop_bus_state {
    device* dev;
    dtop_message incoming;
    softint_handler* softint;
    list<dtop_message, &dtop_message::link> free, complete;
    dtop_message messages[DT_MESSAGES];
};

} // namespace

// Shared by the interrupt and the polled console.
static struct {
    const volatile uint32_t* data;
    const volatile uint32_t* status;
    unsigned errors;
    dt_phase phase;
    bool escaped;
    unsigned expected, received; // bytes after the control byte
} dt_state;

// Receiving

void dt_cninit()
{
    dt_state.data = reinterpret_cast<const uint32_t*>(ioasic_base + IOASIC_DTOP);
    dt_state.status = reinterpret_cast<const uint32_t*>(ioasic_base + IOASIC_INTR);
}

static bool byte_waiting() { return *dt_state.status & DT_RECEIVE_READY; }

static bool await_byte()
{
    constexpr int PATIENCE_MICROSECONDS = 0x70000;
    for (int waited = 0; waited < PATIENCE_MICROSECONDS && !byte_waiting(); waited++)
        delay(1);
    return byte_waiting();
}

static dt_receive_result abandon_message()
{
    dt_state.errors++;
    dt_state.phase = dt_phase::source;
    return DT_ERROR;
}

// Returns whether the message is complete.
static bool store_byte(dtop_message* message, uint8_t byte)
{
    static_assert(sizeof message->body > DT_LENGTH);
    switch (dt_state.phase) {
    case dt_phase::source:
        message->source = byte;
        dt_state.phase = dt_phase::control;
        return false;
    case dt_phase::control:
        message->control = byte;
        dt_state.expected = message->length() + 1;
        dt_state.received = 0;
        dt_state.phase = dt_phase::body;
        return false;
    default:
        message->body[dt_state.received++] = byte;
        if (dt_state.received < dt_state.expected)
            return false;
        message->destination = DT_ADDRESS_HOST;
        dt_state.phase = dt_phase::source;
        return true;
    }
}

dt_receive_result dt_msg_get(dtop_message* message, bool from_interrupt)
{
    if (dt_state.phase == dt_phase::source)
        dt_state.escaped = false;
    for (;;) {
        if (from_interrupt && !byte_waiting())
            return DT_NOT_YET;
        if (!await_byte())
            return dt_state.phase == dt_phase::source ? DT_ERROR : abandon_message();

        uint8_t byte = field_get(*dt_state.data, DT_DATA);
        if (std::exchange(dt_state.escaped, false)) {
            if (byte == DT_ABORT)
                return abandon_message();
            if (byte >= DT_ESCAPED_FIRST && byte <= DT_ESCAPED_LAST)
                byte += DT_ESCAPE - DT_ESCAPED_FIRST;
        } else if (byte == DT_ESCAPE) {
            dt_state.escaped = true;
            continue;
        }
        if (store_byte(message, byte))
            return DT_COMPLETE;
    }
}

static int dt_intr(void* arg)
{
    auto* sc = static_cast<dtop_bus_state*>(arg);
    const dt_receive_result result = dt_msg_get(&sc->incoming, true);
    if (result == DT_NOT_YET)
        return 1;
    if (result == DT_ERROR) // it may have been a release: no key must be left repeating
        sc->incoming = {
            .destination = DT_ADDRESS_HOST, .source = dt_kbd_addr, .control = 1, .body = {}, .link = {}};

    dtop_message* message = sc->free.pop_front();
    if (!message) {
        printf("%s: input overflow\n", device_xname(sc->dev));
        return 1;
    }
    *message = sc->incoming;
    if (sc->complete.empty())
        softint_schedule(sc->softint);
    sc->complete.push_back(message);
    return 1;
}

// Dispatching

void dt_establish_handler(dt_handler* slot, void* arg, void (*function)(void*, const dtop_message*))
{
    spl_guard blocked(IPL_VM);
    *slot = {arg, function};
}

static void dt_msg_dump(const dtop_message* message)
{
    constexpr unsigned FIRST_LINE = 20;
    printf("hdr: dst=%02x src=%02x p=%02x sub=%02x len=%02x\n", message->destination, message->source,
           field_get(message->control, DT_CONTROL_MESSAGE), field_get(message->control, DT_SUBADDRESS),
           message->length());
    printf("body: ");
    for (unsigned i = 0; i < message->length(); i++)
        printf("%s%02x ", i == FIRST_LINE ? "\n" : "", message->body[i]);
    printf("\n");
}

// A short list of keys begins with a key; a mouse's report is longer and begins with 0.
static void learn_addresses(const dtop_message* message)
{
    constexpr unsigned MOUSE_REPORT = 6;
    const bool is_long = message->length() >= MOUSE_REPORT;
    const bool from_keyboard = !is_long && message->body[0] != 0,
               from_mouse = is_long && message->body[0] == 0;
    if ((from_keyboard && message->source != dt_kbd_addr) || (from_mouse && message->source != dt_ms_addr))
        std::swap(dt_kbd_addr, dt_ms_addr);
}

static void deliver(const dtop_bus_state* sc, const dtop_message* message)
{
    if (message->source != DT_ADDRESS_KEYBOARD && message->source != DT_ADDRESS_MOUSE) {
        printf("%s: message from unknown dev 0x%x\n", device_xname(sc->dev), message->source);
        return dt_msg_dump(message);
    }
    if (message->control & DT_CONTROL_MESSAGE) {
        printf("%s: received control message\n", device_xname(sc->dev));
        return dt_msg_dump(message);
    }
    learn_addresses(message);
    if (const dt_handler& handler = message->source == dt_kbd_addr ? dt_kbd_dv : dt_ms_dv; handler.function)
        handler.function(handler.arg, message);
}

// Gives one message back, if there is one, and takes the next.
static dtop_message* next_message(dtop_bus_state* sc, dtop_message* done)
{
    spl_guard blocked(IPL_VM);
    if (done)
        sc->free.push_front(done);
    return sc->complete.pop_front();
}

static void dt_dispatch(void* arg)
{
    auto* sc = static_cast<dtop_bus_state*>(arg);
    for (dtop_message* message = nullptr; (message = next_message(sc, message));)
        deliver(sc, message);
}

// Attachment

static int dt_match(device_t, cfdata*, void* aux)
{
    const auto* args = static_cast<const ioasic_child_args*>(aux);
    return strcmp(args->name, "dtop") == 0 && !badaddr(args->address, sizeof(uint16_t));
}

static int dt_print(void*, const char*) { return PRINT_QUIET; }

static void dt_attach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<dtop_bus_state>(self);
    sc->dev = self;
    dt_cninit();
    sc->softint = softint_establish(SOFTINT_SERIAL, dt_dispatch, sc);
    if (!sc->softint)
        return aprint_error("%s: memory exhausted\n", device_xname(self));
    for (dtop_message& message : sc->messages)
        sc->free.push_back(&message);
    ioasic_intr_establish(parent, static_cast<const ioasic_child_args*>(aux)->cookie, IPL_TTY, dt_intr, sc);
    aprint_normal("\n");

    for (const uint8_t address : {DT_ADDRESS_KEYBOARD, DT_ADDRESS_MOUSE}) {
        dt_child_args args = {address};
        config_found(self, &args, dt_print);
    }
}

constinit cfattach dt_ca = {
    .name = "dt",
    .private_size = sizeof(dtop_bus_state),
    .match = dt_match,
    .attach = dt_attach,
};
