// Whatever is unpacked can be cloned and packed, and packs to the same bytes the second time round.
#include <string>

#include "lib/endian.h"
#include "lib/libnv/nv.h"

static std::string repacked(const std::string& bytes)
{
    nvlist* list = nvlist_unpack(bytes.data(), bytes.size(), 0);
    nvlist* clone = nvlist_clone(list);
    size_t size = 0;
    auto packed = static_cast<char*>(nvlist_pack(clone, &size));
    const std::string result(packed, packed + size);
    free(packed);
    nvlist_destroy(clone);
    nvlist_destroy(list);
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const char* input, size_t size)
{
    // A list header holds the length of all that follows, which mutation rarely keeps right: an 'L' in the
    // input becomes a correct one.
    constexpr size_t HEADER_SIZE = 19;
    std::string bytes(input, size);
    for (size_t at = 0; at + HEADER_SIZE <= size; ++at) {
        if (at == 0 ? bytes[0] != 'l' : bytes[at] == 'L') {
            bytes.replace(at, HEADER_SIZE, HEADER_SIZE, '\0');
            bytes[at] = 'l';
            store<le64>(&bytes[at + HEADER_SIZE - sizeof(le64)], size - at - HEADER_SIZE);
            at += HEADER_SIZE - 1;
        }
    }

    const std::string once = repacked(bytes);
    KASSERT(repacked(once) == once);
    return 0;
}
