// USB wireless adapters: one device model whose chip is a profile. The model keeps the chip's register
// spaces, logging every write with its simulated time; it has a ROM, decodes what the driver sends into air
// frames, tunes to the channel the radio was programmed for, and encodes what it hears there in the chip's
// receive format. A test steers it with commands after the device's port:
//
//     wifi-log DEV                       the writes since the last call ("TIME SPACE ADDR VALUE"), and
//                                        the frames sent or refused, separated by "; "
//     wifi-reg DEV SPACE ADDR VALUE      sets a register
//     wifi-stick DEV SPACE ADDR MASK     freezes those bits at their present value
//     wifi-rom DEV                       the ROM, in hexadecimal
//     wifi-lie DEV long|huge|zero|cut|crc|phy|odd|mic N    the next N receive units lie so (odd: the
//                                                        run chip's unit is followed by one whose length
//                                                        is not whole words, and a unit behind that; mic:
//                                                        the run chip marks the frame's Michael value bad)
//     wifi-fault DEV in|out stall|silent|busy|clear   a bulk pipe stalls, never answers, or answers
//                                                    every packet with NAK
//
// Options (after "wifi:"): chip=NAME (ural, rum, run, urtw, urtwn, atu, bwfm, athn, upgt, zyd, otus),
// id=VVVV:PPPP, rom=FILE, air=HUB#AIR, mac=..., radio=N, power=N (the ROM's byte), signal=DBM, tables=DIR
// (the maker's tables the chip is programmed from), version=HEX (the run chip's profile; 8187, 8187d, 8187b,
// 8187b-d, 8187b-e or 8187b-early for urtw; dfu, ext or net, the mode it starts in, for atu; long-eeprom for
// upgt; bcdDevice for zyd; dual, 2ghz-2t2r or 2ghz-1t1r for otus), eeprom=93c46|93c56 (urtw), endpoints=N
// (bulk OUT endpoints, where the profile has several).
#pragma once

#include "net/frame.h"
#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace decsim {

class timeline;
class timer;
class wire;
struct air_frame;
struct wifi_rate;

class usb_wifi : public standard_device {
public:
    // A cable on an air may outlive its adapter, to serve the next one plugged in there.
    using wire_maker = std::function<std::shared_ptr<wire>(const std::string& description, mac_address mac)>;

    // Throws user_error for a bad option.
    static std::unique_ptr<usb_wifi> make(timeline& time, const std::string& options,
                                          const wire_maker& cable);
    ~usb_wifi() override;

    std::string command(const std::string& name, const std::string& rest) override;

    enum class lie : uint8_t { none, long_length, huge, zero, cut, crc, phy, odd, mic };

protected:
    usb_wifi(timeline& time, uint16_t vendor, uint16_t product);

    // The registers of one space; reads see what was written unless the profile says otherwise.
    struct space {
        std::map<uint32_t, uint32_t> values;
        std::map<uint32_t, uint32_t> stuck; // mask of frozen bits, by address
    };
    space& registers(const std::string& name) { return spaces_[name]; }
    uint32_t stored(const std::string& name, uint32_t address);
    // The bits of a register that no test froze.
    uint32_t free_bits(const std::string& name, uint32_t address);
    // A write by the driver: logged, and kept but for frozen bits.
    void store(const std::string& name, uint32_t address, uint32_t value);
    void log(const std::string& line);
    // A transfer the chip would not send, logged with the reason.
    void refuse(const std::string& why);

    // A frame the driver sent, put on the air at the tuned frequency.
    void transmit(uint8_t rate, std::vector<uint8_t> frame_with_fcs);
    // Acknowledges a frame with its check sequence that was sent to this adapter: an ACK to its
    // transmitter at `rate`.
    void send_ack(const std::vector<uint8_t>& frame, uint8_t rate);
    // What a receiver first makes of a heard frame of 14 bytes or more, given its own address. An
    // acknowledgement to this adapter ends the wait of the frame sent.
    struct hearing {
        bool good;    // the check sequence
        uint8_t type; // the frame control's type bits
        bool to_me;   // the receiver address is `own`
    };
    hearing hear(const std::vector<uint8_t>& frame, const mac_address& own);
    // A receive unit waiting for bulk IN.
    void queue_in(std::vector<uint8_t> transfer);
    // A receive unit added to the last transfer not yet begun while both fit in `limit` bytes, as a chip
    // that aggregates bulk IN data does; else queued as a transfer of its own.
    // True when the unit joined a transfer.
    bool queue_in_aggregated(std::vector<uint8_t> unit, size_t limit, bool last = false);
    // The same, giving the transfer the unit joined (for a header that counts its units), or null. A `last`
    // unit ends its transfer: nothing joins behind it, so a length it claims past itself runs past the
    // transfer too.
    std::vector<uint8_t>* queue_in_joined(std::vector<uint8_t> unit, size_t limit, bool last = false);
    lie take_lie();
    // The length a receive descriptor claims under a length lie: 100 bytes more, `huge` (its field's largest
    // value) or zero; any other lie leaves `length` as it is.
    static size_t lied_length(lie told, size_t length, size_t huge);
    // The bytes a chip that lies long or huge about a unit's length sends beyond the frame: `filler_length`
    // bytes of a pattern no frame here carries, put at `at`. They are fewer than a long lie claims, so the
    // claimed length still runs past the transfer, and a capture shows whether a driver handed any of it up.
    static constexpr char filler_pattern[] = "<filler>";
    static constexpr size_t filler_length = 32;
    // True when it left them.
    static bool leave_filler(lie told, std::vector<uint8_t>& unit, size_t at);
    // The filler put at `at`, whatever the lie.
    static void put_filler(std::vector<uint8_t>& unit, size_t at);
    // `length` bytes of the little-endian registers of `width` bytes from `index` on, as `read` gives them.
    template <class Read>
    static std::vector<uint8_t> register_bytes(uint32_t index, size_t length, unsigned width, Read read)
    {
        std::vector<uint8_t> bytes;
        for (size_t n = 0; n < length; n += width) {
            const uint32_t value = read(uint32_t(index + n));
            for (unsigned k = 0; k < width; k++)
                bytes.push_back(uint8_t(value >> 8 * k));
        }
        bytes.resize(length);
        return bytes;
    }
    // `length` bytes of the ROM from `index`; 0xff past its end, as an unprogrammed part reads.
    std::vector<uint8_t> rom_bytes(size_t index, size_t length) const;
    unsigned long long now_us() const;

    // Frames the driver sent wait here, one on the air at a time. One that wants an acknowledgement goes
    // again, with the retry bit, when none comes within 300 µs, seven times at most.
    void queue_out(std::vector<uint8_t> frame_with_fcs, uint8_t rate, bool wants_ack);
    // An ACK to this adapter was heard: the frame waiting for one, if any, is done and the next goes out.
    void ack_heard();
    // The chip's counters of the outcome: acknowledged after `retries` resends, or given up.
    virtual void acknowledged(unsigned retries) = 0;
    virtual void unacknowledged() = 0;

    virtual void build_rom() = 0;
    virtual void heard(const air_frame&) = 0;
    virtual void bulk_out(std::vector<uint8_t> transfer) = 0;

    timeline& time_;
    std::vector<uint8_t> rom_;
    mac_address mac_ = {};
    uint16_t frequency_ = 0; // 0: not tuned
    int8_t signal_ = -40;    // dBm of what this adapter sends
    unsigned radio_ = 3, power_ = 20;
    uint8_t in_endpoint_ = 0x81;    // the bulk IN endpoint
    uint8_t out_endpoint_ = 0x01;   // the first bulk OUT endpoint
    uint8_t fault_endpoint_ = 0x01; // the bulk OUT endpoint that wifi-fault stalls
    unsigned out_endpoints_ = 1;    // bulk OUT endpoints from out_endpoint_ upwards
    uint8_t last_out_endpoint_ = 1; // the one whose transfer bulk_out() is handed
    std::string version_;           // version=, for a chip with several profiles
    uint16_t release_ = 0x0001;     // the device's release number

    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    // Configuration `index` of an adapter with bulk OUT 0x01 and IN 0x82, then interrupt IN 0x83 and OUT
    // 0x04: `power` in 2 mA units, `code` the vendor interface's subclass and protocol.
    static std::vector<uint8_t> bulk_and_interrupt_configuration(uint8_t index, uint8_t power, uint8_t code);
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    void receive(const ethernet_frame&);
    void send(bool retry);
    void ack_missed();

    const uint16_t vendor_, product_;
    std::shared_ptr<wire> wire_;
    std::map<std::string, space> spaces_;
    std::string log_;
    bulk_in_queue in_;
    bool in_closed_ = false;                      // the last transfer of in_ takes no more units
    std::map<uint8_t, std::vector<uint8_t>> out_; // by endpoint
    lie lie_ = lie::none;
    unsigned lies_ = 0;
    bool silent_in_ = false, silent_out_ = false;
    bool busy_in_ = false, busy_out_ = false; // every packet is answered with NAK
    struct pending {
        std::vector<uint8_t> frame; // with its check sequence
        uint8_t rate;
        bool wants_ack;
        unsigned retries = 0;
    };
    std::deque<pending> outgoing_;
    std::unique_ptr<timer> ack_timer_;
};

// The PLCP header of a Ralink transmit descriptor (SIGNAL, SERVICE, LENGTH low, LENGTH high) checked
// against a frame of `len` bytes: SERVICE 0x04, with 0x80 for the length extension at 11 Mb/s; LENGTH
// in microseconds for DSSS and CCK, and in bytes, in two halves of six bits, for OFDM (the high half
// masked with `ofdm_high_mask`). The rate it names and its LENGTH, or no rate and the reason in `why`.
struct plcp_check {
    const wifi_rate* code;
    unsigned length;
};
plcp_check check_ralink_plcp(const uint8_t* plcp, size_t len, bool ofdm, uint8_t ofdm_high_mask,
                             std::string& why);

// The first section of a register table file in the drivers' format ("ZTB1", the number of sections, then
// each section's rows, columns, value width and values, little-endian), row by row, with the width of its
// values. No rows when there is no file; throws user_error when it does not read as one.
struct wifi_table {
    std::vector<std::vector<uint32_t>> rows;
    unsigned width = 0;
};
wifi_table read_wifi_table(const std::string& path);

} // namespace decsim
