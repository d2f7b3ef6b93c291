// zfw/replace NAME FILE: replaces the active constant table NAME by the database image in FILE, written by
// whatever wrote it, as the table-replace request with the image as the table's data. Prints the error's
// name on failure.
#include "abi/zfw.h"
#include "check.h"
#include "lib/libnv/nv.h"
#include "zfw/transact.h"

namespace {

// The id of the active table NAME, or -1.
int64_t table_id(int fd, const char* name)
{
    nvlist* request = nvlist_create(0);
    nvlist* saved = transact(fd, IOC_ZFW_SAVE, request);
    nvlist_destroy(request);
    CHECK(saved != nullptr);
    int64_t id = -1;
    size_t count = 0;
    const nvlist* const* tables = nvlist_exists_nvlist_array(saved, "tables")
                                      ? nvlist_get_nvlist_array(saved, "tables", &count)
                                      : nullptr;
    for (size_t i = 0; i < count; i++)
        if (strcmp(dnvlist_get_string(tables[i], "name", ""), name) == 0)
            id = int64_t(dnvlist_get_number(tables[i], "id", 0));
    nvlist_destroy(saved);
    return id;
}

} // namespace

int main(int argc, char** argv)
{
    CHECK(argc == 3);
    const int image = CHECK_OK(open(argv[2], O_RDONLY));
    struct stat status;
    CHECK_OK(fstat(image, &status));
    const size_t size = size_t(status.st_size);
    auto data = static_cast<uint8_t*>(malloc(size ? size : 1));
    CHECK(data != nullptr);
    for (size_t done = 0; done < size;) {
        const ssize_t got = CHECK_OK(read(image, data + done, size - done));
        CHECK(got > 0);
        done += size_t(got);
    }
    close(image);

    const int fd = CHECK_OK(open("/dev/zfw", O_RDWR));
    const int64_t id = table_id(fd, argv[1]);
    if (id < 0) {
        printf("no table %s\n", argv[1]);
        return 1;
    }
    nvlist* request = nvlist_create(0);
    nvlist_add_number(request, "version", ZFW_VERSION);
    nvlist_add_string(request, "name", argv[1]);
    nvlist_add_number(request, "id", uint64_t(id));
    nvlist_add_number(request, "type", ZFW_TABLE_CONST);
    nvlist_add_binary(request, "data", data, size);
    free(data);
    nvlist* reply = transact(fd, IOC_ZFW_TABLE_REPLACE, request);
    nvlist_destroy(request);
    const int error = reply ? int(dnvlist_get_number(reply, "errno", 0)) : errno;
    if (reply)
        nvlist_destroy(reply);
    close(fd);
    if (error != 0) {
        printf("%s\n", strerror(error));
        return 1;
    }
    return 0;
}
