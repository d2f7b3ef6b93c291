// A USB Bluetooth controller: commands arrive as class requests on the control pipe, events leave on
// interrupt IN 0x81 in packets of 16 bytes, ACL data crosses the bulk pair 0x82 and 0x02. Interface 1 has
// six alternate settings of isochronous endpoints, described only: no SCO data moves.
//
// It answers the commands a host needs to bring it up, to look for devices and to open links, each with
// Command Status or Command Complete granting one credit; anything else is an unknown command. Every HCI
// packet, both ways, is logged for bt-log and written to the capture, if there is one. The controllers of
// one simulator share an air: each answers the others' inquiries and pages, and carries ACL data between
// the links it has with them.
//
// With air=hub:PATH#SEG a controller takes its air from a decsim-hub segment instead, where others may be
// scripted programs. Each air frame is an Ethernet frame of type 0x88b5 carrying a bt_air_header and the
// data; links are named by each end's own link number, which is its handle. A page nobody answers within
// bt_page_timeout_us fails, an inquiry hears the answers of bt_inquiry_window_us, and a packet sent on a link
// holds a buffer until the other end says it has taken it.
#pragma once

#include "core/timeline.h"
#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>

namespace decsim {

// What the controllers of one simulator share: the capture of their HCI traffic.
class bt_capture {
public:
    bt_capture(const std::string& path, const timeline& time); // throws user_error
    ~bt_capture();
    bt_capture(const bt_capture&) = delete;
    bt_capture& operator=(const bt_capture&) = delete;

    // `received`: from the controller to the host. `packet` starts with its HCI type byte.
    void record(bool received, std::span<const uint8_t> packet);

private:
    std::FILE* file_;
    const timeline& time_;
};

class usb_bt;
class wire;
struct ethernet_frame;

inline constexpr uint16_t bt_air_ethertype = 0x88b5;
inline constexpr unsigned bt_page_timeout_us = 200'000, bt_inquiry_window_us = 50'000;

enum class bt_air_kind : uint8_t {
    inquiry = 1,
    inquiry_answer,
    page,
    page_answer,  // data: a status, 0 for accepted
    disconnect,   // data: the reason
    authenticate, // from the one that asks: nothing; the answer: a status
    encrypt,      // data: 1 on, 0 off
    data,
    completed, // data: how many packets of the link were taken, a byte
};

// What follows the Ethernet header on the hub's air; addresses least significant byte first.
struct bt_air_header {
    uint8_t kind;
    uint8_t source[6], destination[6];
    uint8_t link[2]; // little-endian: the sender's link number
    uint8_t boundary;
    uint8_t length[2]; // little-endian: of the data, which padding may follow
};
static_assert(sizeof(bt_air_header) == 18);

// The controllers that can hear each other.
struct bt_air {
    std::vector<usb_bt*> devices;
};

struct bt_settings {
    std::array<uint8_t, 6> addr = {0x01, 0x00, 0x00, 0xcd, 0xce, 0x02}; // least significant first
    uint16_t acl_mtu = 1021, acl_buffers = 8;
    uint8_t sco_mtu = 64;
    uint16_t sco_buffers = 8;
    uint8_t hci_version = 2;
    std::array<uint8_t, 8> features = {0xff, 0xff, 0x8f, 0xfe, 0x9b, 0xf9, 0x00, 0x80};
    uint8_t ext_pages = 0;
    std::array<uint8_t, 64> commands = {};
    uint8_t key_size = 16;
    bool key_size_refused = false;   // Read Encryption Key Size answers "command disallowed"
    bool encryption_refused = false; // Set Connection Encryption's status is "command disallowed"
    bool sco_refused = false;        // and so is Add SCO Connection's
    uint8_t one_way_setting = 0;     // an alternate setting, not 0, described with its IN endpoint only
    enum class auth_mode : uint8_t { automatic, deny, host } auth = auth_mode::automatic;
    bool silent = false;
    std::string air; // "hub:PATH#SEG", or empty for the simulator's own air

    // "addr=A,acl=MTU/N,..." as the command line gives it; throws user_error.
    static bt_settings parse(const std::string& text, unsigned number);
};

class usb_bt : public standard_device {
public:
    // A `cable` replaces the shared air by a hub segment.
    usb_bt(timeline& time, bt_settings settings, bt_capture* const* capture, std::shared_ptr<bt_air> air,
           std::unique_ptr<wire> cable = nullptr);
    // The station address of a controller's port on the hub.
    static std::array<uint8_t, 6> hub_mac(const bt_settings&);
    ~usb_bt() override;

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;
    void configured() override;

private:
    void handle_command(std::span<const uint8_t> command);
    void event(uint8_t code, std::vector<uint8_t> params);
    void complete(uint16_t opcode, std::vector<uint8_t> params);
    void status(uint16_t opcode, uint8_t code);
    void acl_from_host(std::vector<uint8_t> transfer);
    void note_packet(bool received, std::span<const uint8_t> packet);
    void later(unsigned microseconds, std::function<void()> action);

    // The air.
    struct link {
        usb_bt* peer; // null for one on the hub
        uint16_t peer_handle;
        uint8_t type;
        std::array<uint8_t, 6> addr; // the other end's
    };
    usb_bt* find(std::span<const uint8_t> addr) const;
    std::vector<uint8_t> address() const { return {settings_.addr.begin(), settings_.addr.end()}; }
    void paged_by(usb_bt* caller);
    void answer_page(std::span<const uint8_t> addr, bool accept, uint8_t reason);
    void connected(uint16_t handle, uint8_t status, std::span<const uint8_t> addr, uint8_t type);
    void link_gone(uint16_t handle, uint8_t reason);
    void from_air(uint16_t handle, uint16_t boundary, std::span<const uint8_t> data);
    void authenticate(uint16_t handle);
    void authenticated(uint16_t handle, uint8_t status);

    // The hub's air.
    void send_air(bt_air_kind kind, std::span<const uint8_t> to, uint16_t link, uint8_t boundary = 0,
                  std::span<const uint8_t> data = {});
    void air_frame(const ethernet_frame& frame);
    std::optional<uint16_t> link_of(std::span<const uint8_t> addr, uint16_t peer_link) const;
    void hub_inquiry();
    void hub_page(std::span<const uint8_t> addr);

    timeline& time_;
    bt_settings settings_;
    bt_capture* const* capture_;
    bulk_in_queue events_, acl_in_; // transfers waiting for the host
    std::vector<uint8_t> acl_out_;
    unsigned acl_in_flight_ = 0;
    uint16_t next_handle_ = 1;
    std::string log_;
    std::list<timer> pending_;
    std::shared_ptr<bt_air> air_;
    uint8_t scan_ = 0x03; // inquiry and page scan
    std::map<uint16_t, link> links_;
    std::vector<usb_bt*> paging_;        // callers waiting for our host's answer
    std::vector<uint16_t> awaiting_key_; // links whose authentication waits for the host's key
    std::unique_ptr<wire> cable_;
    std::map<std::array<uint8_t, 6>, std::array<uint8_t, 6>> macs_; // the hub ports of addresses heard
    bool inquiring_ = false;
    struct page_out {
        std::array<uint8_t, 6> addr;
        uint16_t handle;
    };
    std::list<page_out> pages_out_;                                     // ours, waiting for an answer
    std::vector<std::pair<std::array<uint8_t, 6>, uint16_t>> pages_in_; // from the hub: address, link
};

} // namespace decsim
