/*
 * Opens, checks, locks and maps a file in the constructor, and undoes it in the destructor.
 */
#include "core/mapped_file.h"

#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace decsim {

mapped_file::mapped_file(const std::string& path, access mode)
    : descriptor_(open(path.c_str(), (mode == shared ? O_RDWR : O_RDONLY) | O_CLOEXEC))
{
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    const auto refuse = [&](const char* why) {
        if (descriptor_ >= 0)
            close(descriptor_);
        throw user_error(path + ": " + why);
    };
    struct stat status;
    if (descriptor_ < 0 || fstat(descriptor_, &status) != 0)
        refuse(std::strerror(errno));
    // An empty file is refused early because `mmap` rejects a length of zero.
    if (!S_ISREG(status.st_mode) || status.st_size == 0)
        refuse(S_ISREG(status.st_mode) ? "the file is empty" : "not a regular file");
    // Does not wait for the lock, which lasts until the descriptor is closed.
    if (mode == shared && flock(descriptor_, LOCK_EX | LOCK_NB) != 0)
        refuse("in use by another simulator");
    // A private mapping may be writable although the file was opened for reading.
    void* start = mmap(nullptr, status.st_size, PROT_READ | PROT_WRITE,
                       mode == shared ? MAP_SHARED : MAP_PRIVATE | MAP_NORESERVE, descriptor_, 0);
    if (start == MAP_FAILED)
        refuse(std::strerror(errno));
    bytes_ = {static_cast<uint8_t*>(start), size_t(status.st_size)};
}

mapped_file::~mapped_file()
{
    munmap(bytes_.data(), bytes_.size());
    close(descriptor_);
}

} // namespace decsim
