// A camera of the USB Video Class: a control interface with a camera terminal, a processing unit and an
// output terminal, and a streaming interface with one format of two frame sizes. It answers the probe and
// commit controls and, once committed, sends frames from a file (raw frames back to back, looped) on bulk
// IN as payloads of at most 4096 bytes, each a bulk transfer ended by a short packet and led by a 12-byte
// header whose frame-id bit toggles per frame. With `mjpeg` the file holds JPEG images back to back, each
// sent as one frame.
//
//     uvc:WxH[,mjpeg][,frames=FILE][,fps=N][,iso][,getlen=N][,output-header]
//
// With `iso` the streaming interface offers isochronous alternates instead, as descriptors only. The
// command `uvc-fault` damages the next payload ("error", "hdrlen=N", "nohdr"), drops the next N ("drop N"),
// or stops sending ("silent").
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

#include <filesystem>

namespace decsim {

struct uvc_settings {
    unsigned width = 0, height = 0;
    bool mjpeg = false;
    std::filesystem::path frames;
    unsigned fps = 30;
    bool iso = false;
    std::optional<uint16_t> getlen;
    bool output_header = false;

    static uvc_settings parse(const std::string& arguments);
};

class usb_uvc : public standard_device {
public:
    explicit usb_uvc(uvc_settings settings);

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    void bus_reset() override;

private:
    std::vector<uint8_t> probe_record(uint16_t length) const;
    size_t frame_size() const;   // the largest frame of the committed size
    size_t sending_size() const; // the frame being sent
    std::vector<uint8_t> next_payload();

    uvc_settings settings_;
    std::vector<uint8_t> frames_;                  // the file, or empty for a pattern
    std::vector<std::pair<size_t, size_t>> jpegs_; // start and length of each image, with mjpeg
    size_t jpeg_index_ = 0;
    std::vector<uint8_t> probe_; // what the host last set
    bool committed_ = false;
    uint8_t frame_index_ = 1;

    bulk_in_queue payloads_;  // the one being sent
    size_t frame_offset_ = 0; // into the current frame
    size_t frame_start_ = 0;  // of the current frame in the file
    bool frame_id_ = false;

    // Faults for the next payloads.
    bool fault_error_ = false, fault_nohdr_ = false, silent_ = false;
    std::optional<uint8_t> fault_hdrlen_;
    unsigned drop_ = 0;
};

} // namespace decsim
