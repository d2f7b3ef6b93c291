#include "usb/net_model.h"

#include "core/command.h"
#include "net/wire.h"

namespace decsim {

std::optional<std::string> net_model_command(const std::string& name, const std::string& rest,
                                             std::string& log, bulk_in_queue& received, wire& cable)
{
    if (name == "log")
        return std::exchange(log, {});
    if (name != "inject" && name != "frame")
        return std::nullopt;
    arguments args(rest);
    const std::string bytes = args.bytes();
    if (name == "inject")
        received.push({bytes.begin(), bytes.end()});
    else
        cable.deliver({{bytes.begin(), bytes.end()}});
    return "";
}

std::optional<usb_control_answer> byte_register_request(const usb_request& request,
                                                        std::span<const uint8_t> data,
                                                        const std::array<uint8_t, 256>& registers,
                                                        uint8_t read, uint8_t write,
                                                        const std::function<void(uint8_t, uint8_t)>& store)
{
    if (request.type == 0xc0 && request.request == read) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < request.length; i++)
            bytes.push_back(registers[(request.index + i) & 0xff]);
        return usb_control_answer::with(bytes);
    }
    if (request.type == 0x40 && request.request == write) {
        for (size_t i = 0; i < data.size(); i++)
            store(uint8_t(request.index + i), data[i]);
        return usb_control_answer{usb_control_answer::ack};
    }
    return std::nullopt;
}

} // namespace decsim
