// The tree of devices behind one host controller, and the commands by which a test changes it: ports are
// named "r" for the root, "r.3" for port 3 of the hub on it, and so on, and a device by its port.
#pragma once

#include "core/command.h"
#include "net/frame.h"
#include "usb/bt.h"
#include "usb/sl811hs.h"

#include <filesystem>
#include <list>

namespace decsim {

class screen;
class scsi_disk;
class scsi_target;
class serial_line;
class wire;

class usb_bus {
public:
    usb_bus(timeline& time, sl811hs& chip) : time_(time), chip_(chip) {}
    ~usb_bus();

    // How disk images behind mass-storage models are used.
    bool scratch_disks = false, write_cache = true, forced_unit_access = true;
    // The outside ends of modem functions ("acm0" ...), each used by one device at a time.
    std::vector<serial_line*> serial_lines;
    // Makes the cable of a network adapter from its description ("none", "tap,name=..." ...), named after
    // the port the adapter is plugged into.
    std::function<std::unique_ptr<wire>(const std::string& where, const std::string& description)> make_wire;
    // The machine's pictures, which a display adapter joins while it is plugged in.
    std::vector<screen*>* screens = nullptr;

    usb_port& port(const std::string& path); // throws user_error
    usb_device& device(const std::string& path);
    void plug(const std::string& path, const std::string& kind, const std::string& arguments);
    void unplug(const std::string& path);
    // "PORT:KIND[:ARGS]", as the command line gives it.
    void plug(const std::string& placement);
    void start_capture(const std::string& file);
    void start_bt_capture(const std::string& file); // the HCI traffic of every Bluetooth controller

    // The usb-* commands.
    void add_commands(command_table&);

    // The SCSI units behind mass-storage models and the scanner bridge, numbered in the order in which they
    // were plugged in, a number being used again once its device has gone. Null where there is none.
    scsi_target* storage_target(size_t number) const;
    scsi_disk* storage_disk(size_t number) const;
    size_t storage_count() const { return targets_.size(); }

private:
    std::unique_ptr<usb_device> make(const std::string& kind, const std::string& arguments);
    std::unique_ptr<usb_device> make_storage(const std::string& kind, const std::string& arguments);
    std::unique_ptr<usb_device> make_modem(const std::string& arguments);
    std::unique_ptr<usb_device> make_cdc_ether(const std::string& arguments);
    std::unique_ptr<usb_device> make_smsc95xx(const std::string& arguments);
    std::unique_ptr<usb_device> make_rndis(const std::string& arguments);
    std::unique_ptr<usb_device> make_dm9601(const std::string& arguments);
    void register_target(usb_device*, scsi_target&);
    void later(cycles delay, std::function<void()> action);
    void attempt(const std::string& path, const std::function<void()>& action);
    std::string fault(arguments&);
    std::shared_ptr<wire> air_wire(const std::string& where, const std::string& description, mac_address mac);

    timeline& time_;
    sl811hs& chip_;
    std::unique_ptr<usb_capture> capture_;
    std::unique_ptr<bt_capture> bt_capture_;
    bt_capture* bt_capture_in_use_ = nullptr;
    unsigned bt_units_ = 0;
    std::shared_ptr<bt_air> bt_air_ = std::make_shared<bt_air>();
    std::string ar3k_record_;
    std::list<timer> pending_;
    std::vector<scsi_target*> targets_;
    std::vector<serial_line*> lines_in_use_;
    unsigned adapters_ = 0;
    // The wireless adapters' cables onto hubs' airs, by description, kept when their adapter goes.
    std::vector<std::pair<std::string, std::shared_ptr<wire>>> airs_;
};

} // namespace decsim
