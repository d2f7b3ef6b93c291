// A host file, mapped whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace decsim {

class mapped_file {
public:
    enum access {
        private_copy, // changes stay in this process
        shared,       // changes reach the file, which is locked against other simulators
    };

    mapped_file(const std::string& path, access mode); // throws user_error
    ~mapped_file();
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;

    std::span<uint8_t> bytes() const { return bytes_; }

private:
    int descriptor_;
    std::span<uint8_t> bytes_;
};

} // namespace decsim
