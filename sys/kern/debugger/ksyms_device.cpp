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
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sync/condvar.h"
#include "kern/sysctl/identity.h"
#include "lib/string.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"

namespace {

// One image of the tables, shared by the opens made while they stay as they are.
struct ksyms_image {
    // One reference belongs to ksyms_snapshot while it points here, and one to each open file. The
    // image is freed when the last of them goes.
    uint64_t refcount; // ksyms_lock
    uint64_t generation;
    uvm_object* object;
    // The exact length in bytes. The object behind it is rounded up to a whole number of UBC
    // windows, so reads have to be clipped to this value.
    size_t size;
    uint64_t dev;
    // The terminating NUL is counted: with 32 here, a request may pass a name of up to 31
    // characters.
    size_t maxlen; // of the names that the requests accept
};
static_assert(sizeof(ksyms_image) == 40);

// Null until an open has built an image, and again after ksyms_drop_snapshot(); the next open then
// builds a new one.
ksyms_image* ksyms_snapshot; // ksyms_lock
uint64_t ksyms_snapshot_gen; // ksyms_lock

void describe_sections(ksyms_header* h)
{
    // The file holds the header, all symbols, all strings and then the CTF data, in the order
    // write_image() appends them. With 1600 bytes of symbols and 900 of strings, the strings start
    // at 452 + 1600 = 2052 and the CTF data at 2952.
    const uint32_t strings_offset = sizeof(*h) + ksyms_symsz, ctf_offset = strings_offset + ksyms_strsz;
    // Offset 0 stays a NUL, which gives the unused section 0 an empty name.
    uint32_t names_used = 1;
    auto section = [&](unsigned index, const char* name, elf32_section_header contents) {
        contents.name = names_used;
        // The first name has 18 characters, so it takes offsets 1 to 19 and the next starts at 20.
        // All six end at 61 of the 64 bytes. Another section name needs a larger array, and with
        // it a new value in the size assertion of ksyms_header.
        names_used += strlcpy(h->section_names + names_used, name, sizeof(h->section_names) - names_used) + 1;
        h->sections[index] = contents;
    };
    section(
        KSYMS_SECTION_NOTE, ".note.zorvik.ident",
        {.type = SHT_NOTE, .offset = offsetof(ksyms_header, note), .size = sizeof(h->note), .addralign = 4});
    // ELF wants `info` to be one past the last local symbol. Each table puts its globals first, so
    // locals can lie anywhere up to the end, and the total count is used.
    section(KSYMS_SECTION_SYMBOLS, ".symtab",
            {.type = SHT_SYMTAB,
             .offset = sizeof(*h),
             .size = ksyms_symsz,
             .link = KSYMS_SECTION_STRINGS,
             .info = ksyms_symsz / sizeof(elf32_symbol),
             .addralign = 4,
             .entsize = sizeof(elf32_symbol)});
    section(KSYMS_SECTION_STRINGS, ".strtab",
            {.type = SHT_STRTAB, .offset = strings_offset, .size = ksyms_strsz, .addralign = 1});
    section(KSYMS_SECTION_NAMES, ".shstrtab",
            {.type = SHT_STRTAB,
             .offset = offsetof(ksyms_header, section_names),
             .size = sizeof(h->section_names),
             .addralign = 1});
    section(
        KSYMS_SECTION_ALL, ".bss",
        {.type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_EXECINSTR, .size = UINT32_MAX, .addralign = PAGE_SIZE});
    section(KSYMS_SECTION_CTF, ".SUNW_ctf",
            {.type = SHT_PROGBITS,
             .offset = ctf_offset,
             .size = ksyms_ctfsz,
             .link = KSYMS_SECTION_SYMBOLS,
             .addralign = 1});
}

// The fixed part of the ELF header came from the kernel's own symbol data.
void fill_header(ksyms_header* h)
{
    h->elf.phoff = offsetof(ksyms_header, segment);
    h->elf.shoff = offsetof(ksyms_header, sections);
    h->elf.phentsize = sizeof(elf32_program_header);
    h->elf.phnum = 1;
    h->elf.shentsize = sizeof(elf32_section_header);
    h->elf.shnum = KSYMS_SECTIONS;
    h->elf.shstrndx = KSYMS_SECTION_NAMES;
    h->segment = {.type = PT_LOAD, .memsz = UINT32_MAX, .flags = PF_R | PF_W | PF_X};
    // ksyms_hdr is filled again for each snapshot, so the old names and sections are cleared
    // first. This also leaves section 0 as the null entry that ELF requires.
    memset(h->sections, 0, sizeof(h->sections));
    memset(h->section_names, 0, sizeof(h->section_names));
    describe_sections(h);
    // The note gives the name's size without its padding, while the array that holds it is rounded
    // up to the note alignment.
    h->note.header = {sizeof(ELF_NOTE_ZORVIK_NAME), sizeof(h->note.release), ELF_NOTE_ZORVIK_VERSION};
    strlcpy(h->note.name, ELF_NOTE_ZORVIK_NAME, sizeof(h->note.name));
    h->note.release = OS_REVISION;
}

int append(uvm_object* object, size_t* position, const void* data, size_t size)
{
    if (size == 0)
        return 0;
    // The cast is harmless: UIO_WRITE moves bytes from this buffer into the object and does not
    // change the buffer.
    single_uio io(UIO_WRITE, const_cast<void*>(data), size, *position);
    *position += size;
    return ubc_uiomove(object, &io, size, UVM_ADV_SEQUENTIAL, UBC_WRITE | UBC_UNMAP);
}

// With ksyms_lock.
void release(ksyms_image* image)
{
    if (--image->refcount > 0)
        return;
    uao_detach(image->object);
    kmem_delete(image);
}

// Builds the image of the tables up to `last` as they are now, without the lock: a table cannot go while a
// snapshot is being taken, and one added meanwhile is past `last`.
int write_image(ksyms_image* image, const ksyms_header* header, const ksyms_table* last)
{
    size_t position = 0;
    TRY(append(image->object, &position, header, sizeof(*header)));
    // The symbols of all tables come before any strings, and both loops must visit the tables in
    // the same order, since name offsets count from the start of the joined strings. The test for
    // `last` follows the append, so that `last` itself is included.
    for (const ksyms_table* table : ksyms_symtabs) {
        TRY(append(image->object, &position, table->symbols, table->symbols_size));
        if (table == last)
            break;
    }
    for (const ksyms_table* table : ksyms_symtabs) {
        TRY(append(image->object, &position, table->strings, table->strings_size));
        if (table == last)
            break;
    }
    const ksyms_table* first = ksyms_symtabs.first();
    return append(image->object, &position, first->ctf_start, first->ctf_size);
}

// With ksyms_lock, which it lets go of while the image is written.
int ksyms_take_snapshot(dev_t dev, ksyms_image** taken)
{
    // Set before the lock is let go, so that other opens wait on ksyms_cv instead of building an
    // image of their own.
    ksyms_snapshotting = curlwp;
    fill_header(&ksyms_hdr);
    // The sizes, the last table and this private copy of the header are all taken under the lock,
    // so they agree with each other while the image is written without it.
    kmem_ptr<ksyms_header> header;
    *header = ksyms_hdr;
    auto* image = kmem_new<ksyms_image>();
    *image = {.refcount = 1,
              .generation = ksyms_snapshot_gen++,
              .size = sizeof(ksyms_header) + ksyms_symsz + ksyms_strsz + ksyms_ctfsz,
              .dev = dev,
              .maxlen = ksyms_longest_name()};
    const ksyms_table* last = ksyms_symtabs.last();
    mutex_exit(&ksyms_lock);

    // A fault in a window fetches all of it.
    image->object = uao_create(roundup(image->size, ubc_winsize), 0);
    const int error = write_image(image, header.get(), last);

    mutex_enter(&ksyms_lock);
    ksyms_snapshotting = nullptr;
    // Waiters are woken on failure too. They then find neither an image nor a builder, and one of
    // them tries for itself.
    cv_broadcast(&ksyms_cv);
    if (error) {
        release(image);
        return error;
    }
    // The first reference is the caller's; this one is for ksyms_snapshot.
    image->refcount++;
    ksyms_snapshot = image;
    *taken = image;
    return 0;
}

// With the file's lock, if the offset is the file's own.
int read_image(const ksyms_image* image, off_t* offset, uio* io, int flags)
{
    if (*offset < 0)
        return EINVAL;
    if (*offset >= off_t(image->size))
        return 0;
    io->offset = *offset;
    // For an image of 3000 bytes, a read of 512 at offset 2900 is cut to 100. Without this the
    // reader would get the padding at the end of the object.
    const size_t length = min<size_t>(image->size - *offset, io->resid);
    const int error = ubc_uiomove(image->object, io, length, UVM_ADV_SEQUENTIAL, UBC_READ | UBC_PARTIALOK);
    // Taken from the uio, which has advanced by what was really moved, so a partial copy is
    // counted correctly even when an error is returned.
    if (flags & FOF_UPDATE_OFFSET)
        *offset = io->offset;
    return error;
}

int ksymsread(file* fp, off_t* offset, uio* io, kauth_cred*, int flags)
{
    // An offset that is not the file's own belongs to the caller and needs no file lock; the
    // image's contents no longer change once it is shared.
    if (offset != &fp->offset)
        return read_image(fp->data_as<ksyms_image>(), offset, io, flags);
    mutex_guard held(fp->lock);
    return read_image(fp->data_as<ksyms_image>(), offset, io, flags);
}

int ksymsseek(file* fp, off_t delta, int whence, off_t* new_offset, int flags)
{
    mutex_guard held(fp->lock);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return EINVAL;
    const off_t size = fp->data_as<ksyms_image>()->size;
    const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? fp->offset : size;
    off_t position;
    // A position past the end is accepted, and reads there return nothing. With a size of 3000,
    // SEEK_END and -100 give 2900, while SEEK_SET and -1 fail.
    if (base < 0 || __builtin_add_overflow(base, delta, &position) || position < 0)
        return EINVAL;
    if (new_offset)
        *new_offset = position;
    if (flags & FOF_UPDATE_OFFSET)
        fp->offset = position;
    return 0;
}

int ksymsmmap(file* fp, off_t* offset, size_t length, int prot, int*, int* advice, uvm_object** object,
              int* max_prot)
{
    const ksyms_image* image = fp->data_as<ksyms_image>();
    const size_t limit = round_page(image->size);
    // The length is checked first so that the unsigned `limit - length` cannot wrap. With
    // 4096-byte pages, an image of 5000 bytes has a limit of 8192: offset 4096 with length 4096
    // passes, with length 8192 it fails.
    if (*offset < 0 || length > limit || *offset > limit - length)
        return EINVAL;
    if (prot & VM_PROT_WRITE)
        return EACCES;
    // The mapping gets its own reference to the object, so it stays valid after the file is closed
    // and the image released. The maximum protection keeps it from being made writable later.
    uao_reference(image->object);
    *object = image->object;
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
    const ksyms_image* image = fp->data_as<ksyms_image>();
    st->st_rdev = image->dev;
    st->st_size = image->size;
    st->st_blksize = MAXPHYS;
    st->st_gen = uint32_t(image->generation);
    return 0;
}

int ksymsclose(file* fp)
{
    // The reference count is guarded by ksyms_lock, not by the file's lock.
    mutex_guard held(ksyms_lock);
    release(fp->data_as<ksyms_image>());
    return 0;
}

// By the live tables; names longer than any the image held cannot be in them.
int look_up(const ksyms_image* image, const char* user_name, int type, elf32_symbol* found)
{
    kmem_buffer name(image->maxlen);
    // Copied in before ksyms_lock is taken, because touching user memory may fault and sleep.
    TRY(copyinstr(user_ptr(user_name), name.data(), image->maxlen, nullptr));
    const elf32_symbol* symbol;
    unsigned long value;
    // The symbol found points into a live table, which may be unloaded once the lock is released,
    // so the record is copied out while it is held.
    mutex_guard held(ksyms_lock);
    TRY(ksyms_getval_unlocked(nullptr, name.data(), &symbol, &value, type));
    *found = *symbol;
    return 0;
}

int ksymsioctl(file* fp, ioctl_word request, void* data)
{
    const ksyms_image* image = fp->data_as<ksyms_image>();
    // This view of `data` is valid for the two old requests alone. They name a user address for
    // the answer, hence the copyout; the newer ones leave the answer in `data` itself.
    const auto* old_form = static_cast<ksyms_ogsymbol*>(data);
    elf32_symbol symbol;
    switch (request) {
    case KIOC_OLD_GET_SYMBOL:
        TRY(look_up(image, old_form->name, KSYMS_ANY, &symbol));
        return copyout(&symbol, user_ptr(old_form->answer), sizeof(symbol));
    case KIOC_OLD_GET_VALUE:
        TRY(look_up(image, old_form->name, KSYMS_EXTERN, &symbol));
        return copyout(&symbol.value, user_ptr(old_form->answer), sizeof(symbol.value));
    case KIOC_GET_SIZE:
        *static_cast<int*>(data) = image->size;
        return 0;
    case KIOC_GET_VALUE: {
        auto* query = static_cast<ksyms_gvalue*>(data);
        TRY(look_up(image, query->name, KSYMS_EXTERN, &symbol));
        query->value = symbol.value;
        return 0;
    }
    case KIOC_GET_SYMBOL: {
        auto* query = static_cast<ksyms_gsymbol*>(data);
        return look_up(image, query->name, KSYMS_ANY, &query->symbol);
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
    .close = ksymsclose,
    .mmap = ksymsmmap,
    .seek = ksymsseek,
};

int ksymsopen(dev_t dev, int flags, int, lwp*)
{
    if (minor(dev) != 0 || !ksyms_available())
        return ENXIO;
    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));

    ksyms_image* image = nullptr;
    int error = 0;
    mutex_enter(&ksyms_lock);
    // The state is examined afresh after each wait, since the builder may have failed or the image
    // may have been dropped meanwhile. A signal during the wait ends the loop with an error.
    while (!image && !error) {
        if (ksyms_snapshot) {
            image = ksyms_snapshot;
            image->refcount++;
        } else if (ksyms_snapshotting) {
            error = cv_wait_sig(&ksyms_cv, &ksyms_lock);
        } else {
            error = ksyms_take_snapshot(dev, &image);
        }
    }
    mutex_exit(&ksyms_lock);
    if (error) {
        fd_abort(curproc(), fp, fd);
        return error;
    }
    // The file takes over the reference obtained above, and ksymsclose() gives it back.
    return fd_clone(fp, fd, flags, &ksyms_fileops, image);
}

} // namespace

lwp* ksyms_snapshotting;

void ksyms_drop_snapshot()
{
    // This gives up the shared reference alone: files already open keep reading the old image
    // until they are closed.
    if (ksyms_snapshot)
        release(std::exchange(ksyms_snapshot, nullptr));
}

// The device itself needs just an open, because fd_clone() gives the caller a file whose
// operations are ksyms_fileops.
extern constinit const cdevsw ksyms_cdevsw = {
    .open = ksymsopen, .close = enodev, .flags = DEVSW_TYPE_OTHER | DEVSW_MPSAFE};
