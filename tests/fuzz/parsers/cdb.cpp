// Every entry of an image that opens lies inside the image.
#include <vector>

#include "lib/cdbr.h"

extern "C" int LLVMFuzzerTestOneInput(const char* bytes, size_t size)
{
    std::vector<char> image(bytes, bytes + size);
    cdbr* reader = cdbr_open_mem(image.data(), size, 0, nullptr, nullptr);
    if (!reader)
        return 0;

    // Goes one index past the last entry, where the reader must fail or still stay inside the
    // image.
    for (uint32_t key = 0; key <= cdbr_entries(reader); ++key) {
        const void* data;
        size_t length;
        auto inside = [&] {
            // length is checked against size first; otherwise size - length could wrap and let a
            // bad pointer pass.
            return data >= image.data() && length <= size && data <= image.data() + size - length;
        };
        KASSERT(cdbr_get(reader, key, &data, &length) != 0 || inside());
        KASSERT(cdbr_find(reader, &key, sizeof(key), &data, &length) != 0 || inside());
    }
    cdbr_close(reader);
    return 0;
}
