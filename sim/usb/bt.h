// A USB Bluetooth controller: commands arrive as class requests on the control pipe, events leave on
// interrupt IN 0x81 in packets of 16 bytes, ACL data crosses the bulk pair 0x82 and 0x02. Interface 1 has
// six alternate settings of isochronous endpoints, described only: no SCO data moves.
//
// It answers the commands a host needs to bring it up, to look for devices and to open links, each with
// Command Status or Command Complete granting one credit; anything else is an unknown command. Every HCI
// packet, both ways, is logged for bt-log and written to the capture, if there is one. The controllers of
// one simulator share an air: each answers the others' inquiries and pages, and carries ACL data between
// the links it has with them.
#pragma once

#include "core/timeline.h"
#include "usb/standard_device.h"

#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>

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
    enum class auth_mode : uint8_t { automatic, deny, host } auth = auth_mode::automatic;
    bool silent = false;

    // "addr=A,acl=MTU/N,..." as the command line gives it; throws user_error.
    static bt_settings parse(const std::string& text, unsigned number);
};

class usb_bt : public standard_device {
public:
    usb_bt(timeline& time, bt_settings settings, bt_capture* const* capture, std::shared_ptr<bt_air> air);
    ~usb_bt() override;

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint, size_t maximum) override;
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
        usb_bt* peer;
        uint16_t peer_handle;
        uint8_t type;
    };
    usb_bt* find(std::span<const uint8_t> addr) const;
    std::vector<uint8_t> address() const { return {settings_.addr.begin(), settings_.addr.end()}; }
    void paged_by(usb_bt* caller);
    void answer_page(std::span<const uint8_t> addr, bool accept, uint8_t reason);
    void connected(uint16_t handle, uint8_t status, std::span<const uint8_t> addr, uint8_t type);
    void link_gone(uint16_t handle, uint8_t reason);
    void from_air(uint16_t handle, uint16_t boundary, std::span<const uint8_t> data);
    void authenticate(uint16_t handle);

    timeline& time_;
    bt_settings settings_;
    bt_capture* const* capture_;
    std::deque<std::vector<uint8_t>> events_, acl_in_; // transfers waiting for the host
    size_t event_sent_ = 0, acl_sent_ = 0;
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
};

} // namespace decsim
