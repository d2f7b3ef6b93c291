#include "abi/ksyms.h"
#include "abi/mman.h"
#include "abi/stat.h"
#include "check.h"

static constexpr size_t HEADER_SIZE = 452;

TEST(opens_share_one_image_that_reads_as_an_elf_file)
{
    const int first = CHECK_OK(open("/dev/ksyms", O_RDONLY)), second = CHECK_OK(open("/dev/ksyms", O_RDONLY));
    struct stat one, two;
    CHECK_OK(fstat(first, &one));
    CHECK_OK(fstat(second, &two));
    CHECK(one.st_gen == two.st_gen && one.st_size == two.st_size && one.st_size > off_t(HEADER_SIZE));
    int size;
    CHECK_OK(ioctl(first, KIOC_GET_SIZE, &size));
    CHECK_EQ(size, one.st_size);

    static char image[HEADER_SIZE];
    CHECK_EQ(pread(first, image, sizeof(image), 0), sizeof(image));
    const auto* header = reinterpret_cast<const elf32_header*>(image);
    CHECK(memcmp(header->magic, ELF_MAGIC, sizeof(ELF_MAGIC)) == 0 && header->shnum == 7);
    const auto* sections = reinterpret_cast<const elf32_section_header*>(image + header->shoff);
    const elf32_section_header& symbols = sections[2];
    CHECK(symbols.type == SHT_SYMTAB && symbols.size % sizeof(elf32_symbol) == 0);
    CHECK_EQ(symbols.info, symbols.size / sizeof(elf32_symbol));
    CHECK_EQ(sections[3].offset + sections[3].size, off_t(size));

    // The same bytes through a mapping; it cannot be written.
    const auto* mapped =
        static_cast<const char*>(CHECK_OK(mmap(nullptr, size, PROT_READ, MAP_SHARED, second, 0)));
    CHECK(memcmp(mapped, image, sizeof(image)) == 0);
    CHECK_ERROR(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, second, 0), EACCES);

    CHECK_EQ(pread(first, image, 1, size), 0);
    CHECK_ERROR(lseek(first, -(size + 1), SEEK_END), EINVAL);
    CHECK_EQ(lseek(first, -1, SEEK_END), size - 1);
    CHECK_OK(close(first));
    CHECK_EQ(pread(second, image, 4, 0), 4); // the image outlives the other open
    CHECK_OK(close(second));
}

TEST(names_are_looked_up_among_the_live_symbols)
{
    const int fd = CHECK_OK(open("/dev/ksyms", O_RDONLY));
    ksyms_gvalue value = {.name = "ksyms_modload"};
    CHECK_OK(ioctl(fd, KIOC_GET_VALUE, &value));
    ksyms_gsymbol symbol = {.name = "ksyms_modload"};
    CHECK_OK(ioctl(fd, KIOC_GET_SYMBOL, &symbol));
    CHECK(value.value >= 0x80000000 && symbol.symbol.value == value.value);

    value.name = "no_such_symbol_anywhere";
    CHECK_ERROR(ioctl(fd, KIOC_GET_VALUE, &value), ENOENT);
    static char long_name[4096];
    memset(long_name, 'a', sizeof(long_name) - 1);
    value.name = long_name;
    CHECK_ERROR(ioctl(fd, KIOC_GET_VALUE, &value), ENAMETOOLONG);
    CHECK_OK(close(fd));
}
