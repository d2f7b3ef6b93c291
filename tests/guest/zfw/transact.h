// One request to the packet filter's control device, as zfwctl makes it: the request packed, the reply
// unpacked from the buffer the kernel maps for it.
#pragma once

#include "abi/zfw.h"
#include "check.h"
#include "lib/libnv/nv.h"

// The kernel's reply, or null with errno set by a refused ioctl.
inline nvlist* transact(int fd, ioctl_word command, const nvlist* request)
{
    size_t size;
    void* packed = nvlist_pack(request, &size);
    CHECK(packed != nullptr);
    nvlist_ioctl_ref ref = {packed, size, 0};
    const int result = ioctl(fd, command, &ref);
    free(packed);
    if (result < 0)
        return nullptr;
    nvlist* reply = nvlist_unpack(ref.buffer, ref.length, ref.flags);
    CHECK(reply != nullptr);
    CHECK_OK(munmap(ref.buffer, ref.length));
    return reply;
}
