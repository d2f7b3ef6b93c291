// The hub driver: powers a hub's ports, listens for their changes and, in the bus's explore thread,
// enumerates new devices and takes away those that left.
//
// The hub mutex guards the three bitmaps and the flags; uhub_intr() only merges bits and asks for an
// exploration. Everything else runs in the explore thread, one hub at a time, depth first.
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Keeps the tree of devices in step with what the hubs' ports report. A change travels from
// sc_statusbuf, which the interrupt transfer fills, through sc_statuspend into sc_status, where
// uhub_explore() reads it and passes each port to uhub_explore_port(). That method disconnects,
// resets and enumerates, then follows uh_explore into a child that is itself a hub. Attach has to
// size the maps and fill the port records before it sets uh_explore and sc_running, since
// exploration is refused without them. up_restarts limits how often a failing port is tried again,
// and a successful enumeration sets it back to 0.
static constexpr int UHUB_MATCH_UBER = 16;
static constexpr int BITS_PER_BYTE = 8;
static constexpr int UHUB_MAX_RESTARTS = 5;
static constexpr int UHUB_GIVEN_UP = UHUB_MAX_RESTARTS + 1; // restart count of a port left off for good
// Each poll comes after a wait of USB_PORT_RESET_DELAY, so together they bound the time
// usbd_reset_port() can take.
static constexpr int UHUB_RESET_POLLS = 10;
static constexpr unsigned UHUB_POWER_WAIT = 200; // ms with the ports unpowered before they are switched on
// A hub right below the root hub has ud_depth 1 but is told depth 0; one level further down, 2
// becomes 1.
static constexpr int USB_SS_HUB_DEPTH_OFFSET = 1;
// What a port may offer its device: the full amount when the hub has its own supply, the minimum
// when the hub itself lives off the bus.
static constexpr int SELF_POWERED_BUDGET = USB_MAX_POWER;
static constexpr int BUS_POWERED_BUDGET = USB_MIN_POWER;

// Non-zero makes uhub_match() answer with UHUB_MATCH_UBER instead of the ordinary class match.
constinit int uhub_ubermatch = 0;

// State of one hub. The three maps have the same length, sc_statuslen, and the same layout: bit 0
// stands for the hub itself, bit n for port n.
struct uhub_softc {
    device* sc_dev;
    usbd_device* sc_hub;
    int sc_proto;
    usbd_pipe* sc_ipipe;
    uint8_t* sc_statusbuf;  // filled by the interrupt transfer
    uint8_t* sc_statuspend; // collected since the last exploration
    uint8_t* sc_status;     // being explored now
    size_t sc_statuslen;
    mutex sc_lock;
    condvar sc_cv;
    bool sc_running;
    // While this is set, uhub_intr() leaves sc_status alone and only adds to sc_statuspend.
    bool sc_explorepending;
    // Set by attach; the end of the first exploration clears it and gives back the config_pending
    // count.
    bool sc_first_explore;
    bool sc_rescan;
};

// Port 10 is bit 2 of byte 1: 10 / 8 = 1 and 10 % 8 = 2.
static bool bit_set(const uint8_t* map, int bit) { return map[bit / 8] >> (bit % 8) & 1; }

static int uhub_match(device*, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    if (uaa->uaa_class != UDCLASS_HUB)
        return UMATCH_NONE;
    return uhub_ubermatch ? UHUB_MATCH_UBER : UMATCH_DEVCLASS_DEVSUBCLASS;
}

static bool is_roothub(usbd_device* dev) { return dev->ud_myhub == nullptr; }

static bool is_super_speed(usbd_device* dev)
{
    return dev->ud_speed == USB_SPEED_SUPER || dev->ud_speed == USB_SPEED_SUPER_PLUS;
}

// USB 3 hubs report port power in a different bit of wPortStatus; testing the wrong one could make
// a powered port look switched off.
static uint16_t port_power_bit(usbd_device* hub)
{
    return is_super_speed(hub) ? UPS_PORT_POWER_SS : UPS_PORT_POWER;
}

static void uhub_intr(usbd_xfer* xfer, void* priv, usbd_status status);
static usbd_status uhub_explore(usbd_device* dev);

// Undoes as much of attach as was done, for a failed attach and for detach alike. Maps not yet
// allocated are null and skipped, and clearing ud_hub makes a later uhub_detach() return at once.
static void uhub_free_state(uhub_softc* sc)
{
    for (uint8_t** map : {&sc->sc_statusbuf, &sc->sc_statuspend, &sc->sc_status}) {
        if (*map)
            kmem_free(*map, sc->sc_statuslen);
        *map = nullptr;
    }
    if (usbd_hub* hub = sc->sc_hub->ud_hub) {
        for (int p = 0; p < hub->uh_nports; ++p) {
            if (usb_tt* tt = hub->uh_ports[p].up_tt) {
                // With multiple translators each port owns its record. With a single one the ports
                // share one object, so it is deleted for port 0 only; deleting it once per port
                // would free it several times.
                if (sc->sc_proto == UDPROTO_HSHUBMTT || p == 0)
                    kmem_delete(tt);
            }
        }
        kmem_free(hub, sizeof(usbd_hub) + hub->uh_nports * sizeof(usbd_port));
        sc->sc_hub->ud_hub = nullptr;
    }
}

// Reads the hub descriptor; the number of ports.
static usbd_status uhub_read_descriptor(usbd_device* dev, usb_hub_descriptor* hd)
{
    zero(*hd);
    // A USB 3 hub has a descriptor of its own, copied here into the USB 2 form so that the rest of
    // the driver reads one layout. A root hub takes the ordinary request even at SuperSpeed.
    if (is_super_speed(dev) && !is_roothub(dev)) {
        usb_hub_ss_descriptor ss;
        if (usbd_status err = usbd_get_desc(dev, UDESC_SS_HUB, 0, sizeof ss, &ss))
            return err;
        const int ports = min<int>(ss.bNbrPorts, USB_SS_HUB_MAX_PORTS);
        static constexpr int FIXED_PART = 7, BITMAP_OFFSET = 1; // the bytes before the bitmaps, with one more
        // 4 ports give 7 + 1 + 1 = 9 bytes; 15 ports need two bitmap bytes and give 10.
        hd->bDescLength = uint8_t(FIXED_PART + BITMAP_OFFSET + max(1, howmany(ports, BITS_PER_BYTE)));
        hd->bDescriptorType = UDESC_HUB;
        hd->bNbrPorts = uint8_t(ports);
        hd->wHubCharacteristics = ss.wHubCharacteristics;
        hd->bPwrOn2PwrGood = ss.bPwrOn2PwrGood;
        hd->bHubContrCurrent = ss.bHubContrCurrent;
        const uint16_t removable = ss.DeviceRemovable;
        // Low byte first, so that bit n of the map still means port n in the byte array.
        hd->DeviceRemovable[0] = uint8_t(removable);
        hd->DeviceRemovable[1] = uint8_t(removable >> BITS_PER_BYTE);
        return USBD_NORMAL_COMPLETION;
    }
    const usb_device_request req = {.bmRequestType = UT_READ_CLASS_DEVICE,
                                    .bRequest = UR_GET_DESCRIPTOR,
                                    .wValue = usb_descriptor_value(UDESC_HUB, 0),
                                    .wIndex = 0,
                                    .wLength = USB_HUB_DESCRIPTOR_SIZE};
    int actlen = 0;
    if (usbd_status err =
            usbd_do_request_len(dev, &req, sizeof *hd, hd, XFER_SHORT_OK, &actlen, USBD_DEFAULT_TIMEOUT))
        return err;
    static constexpr int FIRST_READ_PORTS = 7; // what a 9-byte descriptor has room for
    if (hd->bNbrPorts > FIRST_READ_PORTS) {
        // Only the bitmap of removable ports is kept: for the widest hubs the power mask behind it would
        // not fit the record.
        usb_device_request again = req;
        // Starting from the 9-byte size, 16 ports ask for 9 + 17 / 8 = 11 bytes. The cap at the
        // record's size keeps a hub that claims many ports from making the transfer run past hd.
        again.wLength = uint16_t(min(sizeof *hd, USB_HUB_DESCRIPTOR_SIZE + (hd->bNbrPorts + 1) / 8));
        if (usbd_status err = usbd_do_request_len(dev, &again, sizeof *hd, hd, XFER_SHORT_OK, &actlen,
                                                  USBD_DEFAULT_TIMEOUT))
            return err;
    }
    return USBD_NORMAL_COMPLETION;
}

static void uhub_attach(device* parent, device* self, void* aux)
{
    auto* sc = device_private<uhub_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_device* dev = uaa->uaa_device;
    sc->sc_dev = self;
    sc->sc_hub = dev;
    sc->sc_proto = uaa->uaa_proto;
    (void)parent;
    // This count must be given back once: by give_up when attach fails, otherwise at the end of
    // the first exploration.
    config_pending_incr(self);

    char* info = usbd_devinfo_alloc(dev, true);
    aprint_normal(": %s\n", info);
    usbd_devinfo_free(info);
    if (!is_roothub(dev) && (sc->sc_proto == UDPROTO_HSHUBSTT || sc->sc_proto == UDPROTO_HSHUBMTT)) {
        const bool single = sc->sc_proto == UDPROTO_HSHUBSTT;
        aprint_normal_dev(self, "%s transaction translator%s\n", single ? "single" : "multiple",
                          single ? "" : "s");
    }

    // Attach has no result to return, so a failed hub stays in the device tree with ud_hub null;
    // explore_child() and uhub_detach() test for that.
    auto give_up = [&] {
        uhub_free_state(sc);
        config_pending_decr(self);
    };

    if (usbd_set_config_index(dev, 0, true) != USBD_NORMAL_COMPLETION) {
        give_up();
        return;
    }
    if (dev->ud_depth > USB_HUB_MAX_DEPTH) {
        aprint_error_dev(self, "hub depth (%d) exceeded, hub ignored\n", USB_HUB_MAX_DEPTH);
        give_up();
        return;
    }
    usb_hub_descriptor hd;
    if (uhub_read_descriptor(dev, &hd) != USBD_NORMAL_COMPLETION) {
        give_up();
        return;
    }
    const int nports = hd.bNbrPorts;
    int removable = 0;
    for (int port = 1; port <= nports; ++port)
        if (!UHD_NOT_REMOV(hd, port))
            ++removable;
    aprint_verbose_dev(self, "%d port%s with %d removable, %s powered\n", nports, nports != 1 ? "s" : "",
                       removable, dev->ud_selfpowered ? "self" : "bus");
    if (nports == 0) {
        aprint_debug_dev(self, "no ports, hub ignored\n");
        give_up();
        return;
    }

    // One zeroed block holds the hub record and its ports. The zeroes matter: give_up can run
    // before the port loop, and uhub_free_state() must then find each up_tt null.
    auto* hub = static_cast<usbd_hub*>(kmem_zalloc(sizeof(usbd_hub) + nports * sizeof(usbd_port), KM_SLEEP));
    hub->uh_explore = nullptr; // set once the hub is running
    hub->uh_hubsoftc = sc;
    hub->uh_hubdesc = hd;
    hub->uh_nports = nports;
    dev->ud_hub = hub;

    // A USB 3 hub finds its own part of a packet's route string by its depth, so without this it
    // could not forward to devices below it.
    if (is_super_speed(dev) && !is_roothub(dev)) {
        aprint_debug_dev(self, "setting hub depth %u\n", unsigned(dev->ud_depth - USB_SS_HUB_DEPTH_OFFSET));
        const usb_device_request req = {.bmRequestType = UT_WRITE_CLASS_DEVICE,
                                        .bRequest = UR_SET_HUB_DEPTH,
                                        .wValue = uint16_t(dev->ud_depth - USB_SS_HUB_DEPTH_OFFSET),
                                        .wIndex = 0,
                                        .wLength = 0};
        if (usbd_do_request(dev, &req, nullptr)) {
            aprint_error_dev(self, "can't set depth\n");
            give_up();
            return;
        }
    }
    usbd_interface* iface;
    if (usbd_device2interface_handle(dev, 0, &iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "no interface handle\n");
        give_up();
        return;
    }
    static constexpr int MULTI_TT_ALTERNATE = 1;
    // The alternate setting switches the hub to one translator per port; a failure is reported but
    // does not stop the attach.
    if (sc->sc_proto == UDPROTO_HSHUBMTT &&
        usbd_set_interface(iface, MULTI_TT_ALTERNATE) != USBD_NORMAL_COMPLETION)
        aprint_error_dev(self, "can't enable multiple TTs\n");
    usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, 0);
    if (!ed) {
        aprint_error_dev(self, "no endpoint descriptor\n");
        give_up();
        return;
    }
    // Port changes are reported over an interrupt IN endpoint; without one the driver would not
    // hear of them.
    if (UE_GET_DIR(ed->bEndpointAddress) != UE_DIR_IN || UE_GET_XFERTYPE(ed->bmAttributes) != UE_INTERRUPT) {
        aprint_error_dev(self, "bad interrupt endpoint\n");
        give_up();
        return;
    }

    // One bit for the hub and one per port, rounded up to bytes: 7 ports need (7 + 8) / 8 = 1
    // byte, 8 ports need 2.
    sc->sc_statuslen = size_t(nports + 8) / 8;
    sc->sc_statusbuf = static_cast<uint8_t*>(kmem_zalloc(sc->sc_statuslen, KM_SLEEP));
    sc->sc_statuspend = static_cast<uint8_t*>(kmem_zalloc(sc->sc_statuslen, KM_SLEEP));
    sc->sc_status = static_cast<uint8_t*>(kmem_zalloc(sc->sc_statuslen, KM_SLEEP));
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_SOFTUSB);
    cv_init(&sc->sc_cv, "uhubex");
    // With each bit set, the first exploration looks at the hub and all its ports, and so finds
    // devices that were plugged in before the pipe was open. sc_explorepending is set with it, so
    // that an early interrupt does not overwrite this map.
    memset(sc->sc_status, 0xff, sc->sc_statuslen);
    sc->sc_explorepending = true;

    // uhub_intr() can run from here on, so the maps and the mutex have to exist already.
    if (usbd_open_pipe_intr(iface, ed->bEndpointAddress, XFER_SHORT_OK | XFER_MPSAFE, &sc->sc_ipipe, sc,
                            sc->sc_statusbuf, uint32_t(sc->sc_statuslen), uhub_intr,
                            USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "cannot open interrupt pipe\n");
        give_up();
        return;
    }
    if (!is_roothub(dev))
        usbd_delay_ms(dev, UHUB_POWER_WAIT);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);

    usb_tt* shared_tt = nullptr;
    if (sc->sc_proto == UDPROTO_HSHUBSTT) {
        shared_tt = kmem_new<usb_tt>();
        shared_tt->utt_hub = hub;
    }
    for (int p = 0; p < nports; ++p) {
        usbd_port& up = hub->uh_ports[p];
        up.up_portno = uint8_t(p + 1);
        up.up_dev = nullptr;
        up.up_parent = dev;
        up.up_power = uint16_t(dev->ud_selfpowered ? SELF_POWERED_BUDGET : BUS_POWERED_BUDGET);
        up.up_restarts = 0;
        up.up_reattach = 0;
        if (sc->sc_proto == UDPROTO_HSHUBMTT) {
            up.up_tt = kmem_new<usb_tt>();
            up.up_tt->utt_hub = hub;
        } else {
            up.up_tt = shared_tt;
        }
    }
    for (int port = 1; port <= nports; ++port) {
        if (usbd_status err = usbd_set_port_feature(dev, port, UHF_PORT_POWER))
            aprint_error_dev(self, "port %d power on failed, %s\n", port, usbd_errstr(err));
    }
    // The hub gives its power-on time in units of 2 ms: a value of 50 means 100 ms, before the
    // extra time is added. A port need not report its device any earlier.
    if (!is_roothub(dev))
        usbd_delay_ms(dev, (hd.bPwrOn2PwrGood + USB_EXTRA_POWER_UP_TIME) * UHD_PWRON_FACTOR);

    // explore_child() follows this pointer, so it is set only when the port records are filled and
    // the ports have had their power-up time.
    hub->uh_explore = uhub_explore;
    sc->sc_running = true;
    sc->sc_first_explore = true;
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

// Completion of the interrupt transfer. Hands the collected bits to sc_status and asks for an
// exploration, unless one is pending; then the bits wait until uhub_explore() picks them up at its
// end.
static void uhub_intr(usbd_xfer*, void* priv, usbd_status status)
{
    auto* sc = static_cast<uhub_softc*>(priv);
    // A stalled endpoint stays halted until it is cleared, and no further change would be
    // reported.
    if (status == USBD_STALLED) {
        usbd_clear_endpoint_stall_async(sc->sc_ipipe);
        return;
    }
    if (status != USBD_NORMAL_COMPLETION)
        return;
    bool explore = false;
    {
        mutex_guard held(sc->sc_lock);
        // Merged rather than copied, since a report may come before the last one was taken: 0x02
        // followed by 0x04 leaves 0x06, ports 1 and 2.
        for (size_t i = 0; i < sc->sc_statuslen; ++i)
            sc->sc_statuspend[i] |= sc->sc_statusbuf[i];
        if (!sc->sc_explorepending) {
            sc->sc_explorepending = true;
            memcpy(sc->sc_status, sc->sc_statuspend, sc->sc_statuslen);
            memset(sc->sc_statuspend, 0, sc->sc_statuslen);
            explore = true;
        }
    }
    if (explore)
        usb_needs_explore(sc->sc_hub);
}

// Resets a port and polls until the hub reports the end, or returns USBD_TIMEOUT. It also succeeds
// when the device is unplugged meanwhile, so the caller must check the connect and enable bits in
// ps.
usbd_status usbd_reset_port(usbd_device* hub, int port, usb_port_status* ps)
{
    if (usbd_status err = usbd_set_port_feature(hub, port, UHF_PORT_RESET))
        return err;
    bool done = false;
    for (int poll = 0; poll < UHUB_RESET_POLLS && !done; ++poll) {
        usbd_delay_ms(hub, USB_PORT_RESET_DELAY);
        if (usbd_status err = usbd_get_port_status(hub, port, ps))
            return err;
        if (!(uint16_t(ps->wPortStatus) & UPS_CURRENT_CONNECT_STATUS))
            return USBD_NORMAL_COMPLETION;
        done = uint16_t(ps->wPortChange) & UPS_C_PORT_RESET;
    }
    if (!done)
        return USBD_TIMEOUT;
    // The recovery wait follows even if the clear fails, because the device has been reset all the
    // same and needs the time before it is addressed.
    const usbd_status err = usbd_clear_port_feature(hub, port, UHF_C_PORT_RESET);
    usbd_delay_ms(hub, USB_PORT_RESET_RECOVERY);
    return err;
}

// Goes down into a child that is a running hub. A device without ud_hub, or a hub whose attach has
// not yet set uh_explore, is passed over.
static void explore_child(usbd_device* child)
{
    if (child && child->ud_hub && child->ud_hub->uh_explore)
        child->ud_hub->uh_explore(child);
}

// Powers a port the hub switched off again, unless it keeps tripping with no device enumerated in between:
// then it is left off, like a port that keeps failing.
static void uhub_power_again(uhub_softc* sc, usbd_device* dev, usbd_port* up, int port)
{
    // Calls that find a count of 0 to 4 switch the power on, the one that finds 5 prints the
    // message and stores 6, and later ones do nothing. A failed request uses up a try too.
    if (up->up_restarts < UHUB_MAX_RESTARTS) {
        ++up->up_restarts;
        if (usbd_status err = usbd_set_port_feature(dev, port, UHF_PORT_POWER))
            aprint_error_dev(sc->sc_dev, "port %d power on failed, %s\n", port, usbd_errstr(err));
        else
            up->up_status |= port_power_bit(dev);
    } else if (up->up_restarts == UHUB_MAX_RESTARTS) {
        up->up_restarts = UHUB_GIVEN_UP;
        aprint_error_dev(sc->sc_dev, "port error, giving up port %d\n", port);
    }
}

// An over-current of the whole hub: a hub with global protection cuts the power of its ports and reports
// the condition's start and its end as hub changes. While it lasts the devices on the unpowered ports are
// taken away; once it is over those ports are powered again, each counting a restart. The message is
// for ports that had power when last seen, so a hub that repeats the report adds no lines.
static void uhub_hub_over_current(uhub_softc* sc, usbd_device* dev, bool lasting)
{
    usbd_hub* hub = dev->ud_hub;
    const uint16_t power = port_power_bit(dev);
    bool switched_off = false;
    for (int port = 1; port <= hub->uh_nports; ++port) {
        usbd_port* up = &hub->uh_ports[port - 1];
        usb_port_status ps;
        if (usbd_get_port_status(dev, port, &ps) != USBD_NORMAL_COMPLETION)
            continue;
        // The old status tells whether the port had power when last seen. uhub_power_again() sets
        // that bit when it succeeds, so a port that trips once more is reported once more.
        const uint16_t before = std::exchange(up->up_status, ps.wPortStatus);
        if (up->up_status & power)
            continue;
        switched_off |= (before & power) || up->up_dev;
        if (up->up_dev) {
            (void)usb_disconnect_port(up, sc->sc_dev, CFDETACH_FORCE);
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
        }
        // Powering waits for the end of the condition; while it lasts, the tries would be used up
        // for nothing.
        if (!lasting)
            uhub_power_again(sc, dev, up, port);
    }
    if (switched_off)
        aprint_error_dev(sc->sc_dev, "over-current, ports switched off\n");
}

// Handles a change on one port.
static void uhub_explore_port(uhub_softc* sc, usbd_device* dev, usbd_port* up, int port, bool changed)
{
    // Works in a fixed order: clear the change bits, decide whether the device has to go, take it
    // away, then reset the port and enumerate what is there. A port without changes only passes
    // the exploration on to its child.
    device* self = sc->sc_dev;
    // Read and cleared in one step, so a request is served once. It forces the disconnect path
    // even when the hub reports no change.
    const bool reattach = std::exchange(up->up_reattach, 0);
    if (!changed && !reattach) {
        explore_child(up->up_dev);
        return;
    }
    usb_port_status ps;
    if (usbd_get_port_status(dev, port, &ps) != USBD_NORMAL_COMPLETION)
        return;
    const uint16_t status = ps.wPortStatus, change = ps.wPortChange;
    up->up_status = status;
    up->up_change = change;

    bool go_disconnect = reattach; // step straight to taking the device away and looking again
    // The map can name a port that has nothing to report, as in the first exploration, where each
    // bit is set.
    if (change == 0 && !reattach) {
        explore_child(up->up_dev);
        return;
    }
    bool connect_changed = change & UPS_C_CONNECT_STATUS;
    bool switched_off = false;
    if (change != 0) {
        if (change & UPS_C_PORT_ENABLED) {
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_ENABLE);
            // Along with a connection change, a disabled port is only a sign of the device
            // leaving. On its own it is a port error: a count found at 0 to 4 leads to a
            // disconnect and a new enumeration, 5 or more to a message only. The first error is
            // not printed.
            if (!connect_changed) {
                if (status & UPS_PORT_ENABLED) {
                    aprint_error_dev(self, "illegal enable change, port %d\n", port);
                } else {
                    const int old = up->up_restarts;
                    if (old == 0) {
                        up->up_restarts = 1;
                    } else {
                        aprint_error_dev(self, "port error, restarting port %d\n", port);
                        ++up->up_restarts;
                    }
                    if (old < UHUB_MAX_RESTARTS)
                        go_disconnect = true;
                    else
                        aprint_error_dev(self, "port error, giving up port %d\n", port);
                }
            }
        }
        if (change & UPS_C_OVERCURRENT_INDICATOR) {
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_OVER_CURRENT);
            // The hub has cut the port's power: its device is gone, and the port sees nothing until it is
            // powered again.
            if (!(status & port_power_bit(dev))) {
                aprint_error_dev(self, "over-current, port %d switched off\n", port);
                switched_off = true;
                go_disconnect = true;
            }
        }
        // usbd_reset_port() clears this bit after its own resets. One found here with a device
        // connected is handled like a new connection, since a reset makes a device lose its
        // address and configuration.
        if (change & UPS_C_PORT_RESET) {
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_RESET);
            if (status & UPS_CURRENT_CONNECT_STATUS)
                connect_changed = true;
        }
        if (change & UPS_C_BH_PORT_RESET) {
            (void)usbd_clear_port_feature(dev, port, UHF_C_BH_PORT_RESET);
            if (status & UPS_CURRENT_CONNECT_STATUS)
                connect_changed = true;
        }
        if (change & UPS_C_PORT_LINK_STATE)
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_LINK_STATE);
        if (change & UPS_C_PORT_CONFIG_ERROR)
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONFIG_ERROR);
        if (!go_disconnect) {
            // The changes seen leave the connection as it was, so the device stays and only what
            // lies below it is explored.
            if (!connect_changed) {
                explore_child(up->up_dev);
                return;
            }
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
        }
    }

    // The old device has to go before the port is reset, even if a new one is already plugged in,
    // because up_dev has room for one.
    if (up->up_dev) {
        (void)usb_disconnect_port(up, self, CFDETACH_FORCE);
        (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
    }
    if (switched_off) {
        // Power brings a connection change once a device answers; a port that keeps tripping with no
        // device enumerated in between is left off, like one that keeps failing.
        (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
        uhub_power_again(sc, dev, up, port);
        return;
    }
    if (!(status & UPS_CURRENT_CONNECT_STATUS)) {
        (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
        // A device plugged in while the old one was being taken away has just lost its change bit to the
        // clear: look once more, or it would never be seen.
        if (usbd_get_port_status(dev, port, &ps) != USBD_NORMAL_COMPLETION ||
            !(uint16_t(ps.wPortStatus) & UPS_CURRENT_CONNECT_STATUS))
            return;
    }
    // Lets the power of a newly connected device settle before the reset.
    usbd_delay_ms(dev, USB_PORT_POWERUP_DELAY);
    if (usbd_reset_port(dev, port, &ps) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "port %d reset failed\n", port);
        return;
    }
    const uint16_t after = ps.wPortStatus;
    up->up_status = after;
    // Goes by the status read after the reset, not the one from the top: the device may have left
    // meanwhile, or the port may not have come up enabled.
    if (!(after & UPS_CURRENT_CONNECT_STATUS) || !(after & UPS_PORT_ENABLED))
        return;
    if (uint16_t(ps.wPortChange) & UPS_C_BH_PORT_RESET)
        (void)usbd_clear_port_feature(dev, port, UHF_C_BH_PORT_RESET);

    int speed;
    // The order of these tests matters: the USB 3 power bit sits where USB 2 has its low-speed
    // bit, so it is read as power only when UPS_PORT_POWER is clear and the hub is SuperSpeed.
    if (after & UPS_PORT_POWER) {
        speed = after & UPS_HIGH_SPEED  ? USB_SPEED_HIGH
                : after & UPS_LOW_SPEED ? USB_SPEED_LOW
                                        : USB_SPEED_FULL;
        // A device runs no faster than its hub: one that reports high speed behind a full-speed
        // hub is given full speed. This relies on the speed constants rising with speed.
        speed = min<int>(speed, dev->ud_speed);
    } else if (after & UPS_HIGH_SPEED) {
        aprint_error_dev(self, "strange, connected port %d has no power\n", port);
        speed = min<int>(USB_SPEED_HIGH, dev->ud_speed);
    } else if (is_super_speed(dev) && (after & UPS_PORT_POWER_SS)) {
        speed = dev->ud_speed;
    } else {
        aprint_error_dev(self, "strange, connected port %d has no power\n", port);
        speed = dev->ud_speed;
    }

    if (usbd_new_device(self, dev->ud_bus, dev->ud_depth + 1, speed, port, up) != USBD_NORMAL_COMPLETION) {
        // A device that failed halfway may still answer at the default address, where it would
        // disturb the next enumeration; hence the port is disabled.
        aprint_error_dev(self, "device problem, disabling port %d\n", port);
        (void)usbd_clear_port_feature(dev, port, UHF_PORT_ENABLE);
        return;
    }
    // Only an enumerated device resets the count, so that repeated failures in between add up to
    // the limit.
    up->up_restarts = 0;
    // A new hub has to be explored from here: its attach leaves sc_explorepending set, and
    // uhub_intr() does not ask for an exploration in that state.
    explore_child(up->up_dev);
}

// Explores one hub: first a requested rescan, then the hub's own status, then the ports in order,
// and last the changes collected meanwhile. Trouble on one port does not keep the others from
// being looked at.
static usbd_status uhub_explore(usbd_device* dev)
{
    usbd_hub* hub = dev->ud_hub;
    uhub_softc* sc = hub->uh_hubsoftc;
    if (!sc->sc_running)
        return USBD_NOT_STARTED;
    if (dev->ud_depth > USB_HUB_MAX_DEPTH)
        return USBD_TOO_DEEP;

    bool rescan;
    {
        mutex_guard held(sc->sc_lock);
        // Taken and cleared under the mutex, so a request made during the walk stays set for the
        // next exploration.
        rescan = std::exchange(sc->sc_rescan, false);
    }
    if (rescan) {
        for (int p = 0; p < hub->uh_nports; ++p)
            if (usbd_device* child = hub->uh_ports[p].up_dev)
                (void)usbd_reattach_device(sc->sc_dev, child, p + 1, nullptr);
    }
    // The hub's own changes come before its ports, so that a hub-wide over-current has been dealt
    // with when the port loop reads their status.
    if (bit_set(sc->sc_status, 0)) {
        usb_hub_status hs;
        if (usbd_get_hub_status(dev, &hs) == USBD_NORMAL_COMPLETION) {
            const uint16_t change = hs.wHubChange;
            if (change & UHS_LOCAL_POWER)
                (void)usbd_clear_hub_feature(dev, UHF_C_HUB_LOCAL_POWER);
            if (change & UHS_OVER_CURRENT) {
                (void)usbd_clear_hub_feature(dev, UHF_C_HUB_OVER_CURRENT);
                // The change bit marks both the start and the end of the condition; the status bit
                // tells them apart, true while it lasts and false once the ports may be powered
                // again.
                uhub_hub_over_current(sc, dev, uint16_t(hs.wHubStatus) & UHS_OVER_CURRENT);
            }
        }
    }
    for (int port = 1; port <= hub->uh_nports; ++port)
        uhub_explore_port(sc, dev, &hub->uh_ports[port - 1], port, bit_set(sc->sc_status, port));

    bool again = false;
    {
        mutex_guard held(sc->sc_lock);
        // The flag stays down only if no bits were collected during the walk. Otherwise they
        // become the next map and another exploration is requested here, since uhub_intr() made no
        // request while the flag was set.
        sc->sc_explorepending = false;
        bool any = false;
        for (size_t i = 0; i < sc->sc_statuslen; ++i)
            any |= sc->sc_statuspend[i] != 0;
        if (any) {
            memcpy(sc->sc_status, sc->sc_statuspend, sc->sc_statuslen);
            memset(sc->sc_statuspend, 0, sc->sc_statuslen);
            sc->sc_explorepending = true;
            again = true;
        } else {
            memset(sc->sc_status, 0, sc->sc_statuslen);
        }
    }
    if (again)
        usb_needs_explore(dev);
    if (std::exchange(sc->sc_first_explore, false))
        config_pending_decr(sc->sc_dev);
    return USBD_NORMAL_COMPLETION;
}

// Takes the children away first. If one of them refuses, the error is returned with the hub still
// running, though ports emptied before it stay empty.
static int uhub_detach(device* self, int flags)
{
    auto* sc = device_private<uhub_softc>(self);
    usbd_device* dev = sc->sc_hub;
    usbd_hub* hub = dev ? dev->ud_hub : nullptr;
    if (!hub)
        return 0;
    for (int p = 0; p < hub->uh_nports; ++p) {
        if (hub->uh_ports[p].up_dev)
            TRY(usb_disconnect_port(&hub->uh_ports[p], self, flags));
    }
    pmf_device_deregister(self);
    // The order matters: exploration is refused first, then the pipe is aborted and closed, and
    // only then is the state freed, because the transfer writes into sc_statusbuf and uhub_intr()
    // takes sc_lock.
    sc->sc_running = false;
    if (sc->sc_ipipe) {
        usbd_abort_pipe(sc->sc_ipipe);
        usbd_close_pipe(std::exchange(sc->sc_ipipe, nullptr));
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, dev, self);
    uhub_free_state(sc);
    cv_destroy(&sc->sc_cv);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

// Only leaves a request, since the port records are worked on in the explore thread. The attribute
// and locators are not used, so a rescan covers each device on the hub's ports.
static int uhub_rescan(device* self, const char*, const int*)
{
    auto* sc = device_private<uhub_softc>(self);
    {
        mutex_guard held(sc->sc_lock);
        sc->sc_rescan = true;
    }
    usb_needs_explore(sc->sc_hub);
    return 0;
}

// Forgets a driver instance that has gone. It is looked for below each port, and without this
// ud_subdevs would keep a pointer to a device that no longer exists.
static void uhub_childdet(device* self, device* child)
{
    auto* sc = device_private<uhub_softc>(self);
    usbd_hub* hub = sc->sc_hub ? sc->sc_hub->ud_hub : nullptr;
    if (!hub)
        panic("hub not fully initialised, but child deleted?");
    for (int p = 0; p < hub->uh_nports; ++p) {
        usbd_device* dev = hub->uh_ports[p].up_dev;
        if (!dev || !dev->ud_subdevs)
            continue;
        // The search goes on after a match, as the same instance may fill several slots; each
        // gives back one claimed interface.
        for (int i = 0; i < dev->ud_subdevlen; ++i) {
            if (dev->ud_subdevs[i] == child) {
                dev->ud_subdevs[i] = nullptr;
                --dev->ud_nifaces_claimed;
            }
        }
        // With no interface claimed any more the array goes too, and the null pointer makes the
        // test above skip this device next time.
        if (dev->ud_nifaces_claimed == 0) {
            kmem_delete_array(dev->ud_subdevs, dev->ud_subdevlen);
            dev->ud_subdevs = nullptr;
            dev->ud_subdevlen = 0;
        }
    }
}

cfattach uhub_ca = {
    .name = "uhub",
    .private_size = sizeof(uhub_softc),
    .match = uhub_match,
    .attach = uhub_attach,
    .detach = uhub_detach,
    .rescan = uhub_rescan,
    .child_detached = uhub_childdet,
};

// Root hubs use the same methods under a name of their own; where they need other treatment, the
// code asks is_roothub().
cfattach uroothub_ca = {
    .name = "uroothub",
    .private_size = sizeof(uhub_softc),
    .match = uhub_match,
    .attach = uhub_attach,
    .detach = uhub_detach,
    .rescan = uhub_rescan,
    .child_detached = uhub_childdet,
};
