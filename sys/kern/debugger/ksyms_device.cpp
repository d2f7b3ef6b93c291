// /dev/ksyms. Each open gives a file of its own over one image, which the first open builds in pageable
// memory.
#include "abi/ksyms.h"
#include "abi/stat.h"
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/ksyms.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/identity.h"
#include "lib/string.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"

namespace {

// One section spans the whole address space, so that every symbol can belong to it and keep its value.
enum : uint16_t {
    SECTION_NOTE = 1,
    SECTION_SYMBOLS,
    SECTION_STRINGS,
    SECTION_NAMES,
    SECTION_ALL,
    SECTION_CTF,
    SECTIONS
};

// The symbols follow, and then their names.
struct image_header {
    elf32_header elf;
    elf32_program_header segment;
    elf32_section_header sections[SECTIONS];
    char section_names[64];
    struct {
        elf32_note header;
        char name[roundup(sizeof(ELF_NOTE_ZORVIK_NAME), ELF_NOTE_ALIGN)];
        uint32_t release;
    } note;
};
static_assert(sizeof(image_header) == 452);

mutex ksyms_lock; // guards the building of the image
struct {
    uvm_object* object;
    size_t size;
    dev_t dev;
} ksyms_snapshot;

void describe_sections(image_header* h, uint32_t symbols_size)
{
    const uint32_t strings_offset = sizeof(*h) + symbols_size, strings_size = kernel_symtab.strings_size;
    uint32_t names_used = 1;
    auto section = [&](unsigned index, const char* name, elf32_section_header contents) {
        contents.name = names_used;
        names_used += strlcpy(h->section_names + names_used, name, sizeof(h->section_names) - names_used) + 1;
        h->sections[index] = contents;
    };
    section(
        SECTION_NOTE, ".note.zorvik.ident",
        {.type = SHT_NOTE, .offset = offsetof(image_header, note), .size = sizeof(h->note), .addralign = 4});
    section(SECTION_SYMBOLS, ".symtab",
            {.type = SHT_SYMTAB,
             .offset = sizeof(*h),
             .size = symbols_size,
             .link = SECTION_STRINGS,
             .info = kernel_symtab.count,
             .addralign = 4,
             .entsize = sizeof(elf32_symbol)});
    section(SECTION_STRINGS, ".strtab",
            {.type = SHT_STRTAB, .offset = strings_offset, .size = strings_size, .addralign = 1});
    section(SECTION_NAMES, ".shstrtab",
            {.type = SHT_STRTAB,
             .offset = offsetof(image_header, section_names),
             .size = sizeof(h->section_names),
             .addralign = 1});
    section(
        SECTION_ALL, ".bss",
        {.type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_EXECINSTR, .size = UINT32_MAX, .addralign = PAGE_SIZE});
    section(SECTION_CTF, ".SUNW_ctf",
            {.type = SHT_PROGBITS,
             .offset = strings_offset + strings_size,
             .link = SECTION_SYMBOLS,
             .addralign = 1});
}

void fill_header(image_header* h, uint32_t symbols_size)
{
    h->elf = *kernel_symtab.header;
    h->elf.phoff = offsetof(image_header, segment);
    h->elf.shoff = offsetof(image_header, sections);
    h->elf.phentsize = sizeof(elf32_program_header);
    h->elf.phnum = 1;
    h->elf.shentsize = sizeof(elf32_section_header);
    h->elf.shnum = SECTIONS;
    h->elf.shstrndx = SECTION_NAMES;
    h->segment = {.type = PT_LOAD, .memsz = UINT32_MAX, .flags = PF_R | PF_W | PF_X};
    describe_sections(h, symbols_size);
    h->note.header = {sizeof(ELF_NOTE_ZORVIK_NAME), sizeof(h->note.release), ELF_NOTE_ZORVIK_VERSION};
    strcpy(h->note.name, ELF_NOTE_ZORVIK_NAME);
    h->note.release = OS_REVISION;
}

elf32_symbol exported(elf32_symbol symbol)
{
    if (symbol.shndx != SHN_ABS)
        symbol.shndx = SECTION_ALL;
    return symbol;
}

int append(uvm_object* object, size_t* position, const void* data, size_t size)
{
    single_uio io(UIO_WRITE, const_cast<void*>(data), size, *position);
    *position += size;
    return ubc_uiomove(object, &io, size, UVM_ADV_SEQUENTIAL, UBC_WRITE | UBC_UNMAP);
}

int ksyms_take_snapshot(dev_t dev)
{
    const size_t count = kernel_symtab.count, symbols_size = count * sizeof(elf32_symbol);
    kmem_array<elf32_symbol> symbols(count);
    for (size_t i = 0; i < count; i++)
        symbols[i] = exported(kernel_symtab.symbols[i]);
    elf32_symbol scratch;
    kheapsort(symbols.data(), count, sizeof(elf32_symbol), ksyms_compare, &scratch);
    kmem_ptr<image_header> header;
    fill_header(header.get(), symbols_size);

    // A fault in a window fetches all of it.
    const size_t total = sizeof(image_header) + symbols_size + kernel_symtab.strings_size;
    uvm_object* object = uao_create(roundup(total, ubc_winsize), 0);
    scope_exit discard([object] { uao_detach(object); });
    size_t size = 0;
    TRY(append(object, &size, header.get(), sizeof(image_header)));
    TRY(append(object, &size, symbols.data(), symbols_size));
    TRY(append(object, &size, kernel_symtab.strings, kernel_symtab.strings_size));
    discard.dismiss();
    ksyms_snapshot = {object, size, dev};
    return 0;
}

// With the file's lock, if the offset is the file's own.
int read_image(off_t* offset, uio* io, int flags)
{
    if (*offset < 0)
        return EINVAL;
    if (*offset >= ksyms_snapshot.size)
        return 0;
    io->offset = *offset;
    const size_t length = min<size_t>(ksyms_snapshot.size - *offset, io->resid);
    const int error =
        ubc_uiomove(ksyms_snapshot.object, io, length, UVM_ADV_SEQUENTIAL, UBC_READ | UBC_PARTIALOK);
    if (flags & FOF_UPDATE_OFFSET)
        *offset = io->offset;
    return error;
}

int ksymsread(file* fp, off_t* offset, uio* io, kauth_cred*, int flags)
{
    if (offset != &fp->offset)
        return read_image(offset, io, flags);
    mutex_guard held(fp->lock);
    return read_image(offset, io, flags);
}

int ksymsseek(file* fp, off_t delta, int whence, off_t* new_offset, int flags)
{
    mutex_guard held(fp->lock);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return EINVAL;
    const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? fp->offset : ksyms_snapshot.size;
    off_t position;
    if (base < 0 || __builtin_add_overflow(base, delta, &position) || position < 0)
        return EINVAL;
    if (new_offset)
        *new_offset = position;
    if (flags & FOF_UPDATE_OFFSET)
        fp->offset = position;
    return 0;
}

int ksymsmmap(file*, off_t* offset, size_t length, int prot, int*, int* advice, uvm_object** object,
              int* max_prot)
{
    const size_t limit = round_page(ksyms_snapshot.size);
    if (*offset < 0 || length > limit || *offset > limit - length)
        return EINVAL;
    if (prot & VM_PROT_WRITE)
        return EACCES;
    uao_reference(ksyms_snapshot.object);
    *object = ksyms_snapshot.object;
    *advice = UVM_ADV_SEQUENTIAL;
    *max_prot = prot & VM_PROT_READ;
    return 0;
}

int ksymsstat(file* fp, struct stat* st)
{
    zero(*st);
    st->st_dev = DEV_NONE;
    st->st_mode = S_IFCHR;
    st->st_nlink = 1;
    st->st_uid = kauth_cred_geteuid(fp->cred);
    st->st_gid = kauth_cred_getegid(fp->cred);
    st->st_rdev = ksyms_snapshot.dev;
    st->st_size = ksyms_snapshot.size;
    st->st_blksize = MAXPHYS;
    return 0;
}

int look_up(const char* user_name, int type, elf32_symbol* found)
{
    constexpr size_t LONGEST_NAME = 1024;
    kmem_buffer name(LONGEST_NAME);
    TRY(copyinstr(user_ptr(user_name), name.data(), LONGEST_NAME, nullptr));
    const elf32_symbol* symbol = ksyms_find(name.data(), type);
    if (!symbol)
        return ENOENT;
    *found = exported(*symbol);
    return 0;
}

int ksymsioctl(file*, ioctl_word request, void* data)
{
    const auto* old_form = static_cast<ksyms_ogsymbol*>(data);
    elf32_symbol symbol;
    switch (request) {
    case KIOC_OLD_GET_SYMBOL:
        TRY(look_up(old_form->name, KSYMS_ANY, &symbol));
        return copyout(&symbol, user_ptr(old_form->answer), sizeof(symbol));
    case KIOC_OLD_GET_VALUE:
        TRY(look_up(old_form->name, KSYMS_EXTERN, &symbol));
        return copyout(&symbol.value, user_ptr(old_form->answer), sizeof(symbol.value));
    case KIOC_GET_SIZE:
        *static_cast<int*>(data) = ksyms_snapshot.size;
        return 0;
    case KIOC_GET_VALUE: {
        auto* query = static_cast<ksyms_gvalue*>(data);
        TRY(look_up(query->name, KSYMS_EXTERN, &symbol));
        query->value = symbol.value;
        return 0;
    }
    case KIOC_GET_SYMBOL: {
        auto* query = static_cast<ksyms_gsymbol*>(data);
        return look_up(query->name, KSYMS_ANY, &query->symbol);
    }
    default:
        return ENOTTY;
    }
}

constexpr fileops ksyms_fileops = {
    .name = "ksyms",
    .read = ksymsread,
    .ioctl = ksymsioctl,
    .stat = ksymsstat,
    .close = nullop,
    .mmap = ksymsmmap,
    .seek = ksymsseek,
};

int ksymsopen(dev_t dev, int flags, int, lwp*)
{
    if (minor(dev) != 0 || !ksyms_available())
        return ENXIO;
    {
        mutex_guard held(ksyms_lock);
        if (!ksyms_snapshot.object)
            TRY(ksyms_take_snapshot(dev));
    }
    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));
    return fd_clone(fp, fd, flags, &ksyms_fileops, nullptr);
}

} // namespace

void ksyms_init() { mutex_init(&ksyms_lock, MUTEX_DEFAULT, IPL_NONE); }

extern constinit const cdevsw ksyms_cdevsw = {
    .open = ksymsopen, .close = enodev, .flags = DEVSW_TYPE_OTHER | DEVSW_MPSAFE};
