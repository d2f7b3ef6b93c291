// ELF core files: the headers, the notes about the process and its LWPs, and the contents of its memory.

#include "abi/elf.h"
#include "arch/mips/process.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/coredump.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/trace/ptrace.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Notes.

namespace {

// The notes have to be known before anything is written, because the headers give their size.
class note_chain : noncopyable {
public:
    ~note_chain()
    {
        while (piece* next = pieces_.pop_front())
            kmem_delete(next);
    }

    size_t size() const { return size_; }

    void add(uint32_t type, const char* name, const void* data, size_t length)
    {
        const elf32_note note = {strlen(name) + 1, length, type};
        // The name's padding counts here but not in namesz. With 4-byte alignment an 11-byte name
        // takes 12 bytes, so after the 12-byte note header the data begin at 24.
        const size_t description = sizeof(note) + roundup(note.namesz, ELF_NOTE_ALIGN);
        auto* added = kmem_new<piece>();
        added->bytes = kmem_buffer(description + roundup(length, ELF_NOTE_ALIGN));
        memcpy(added->bytes.data(), &note, sizeof(note));
        memcpy(added->bytes.data() + sizeof(note), name, note.namesz);
        memcpy(added->bytes.data() + description, data, length);
        pieces_.push_back(added);
        // Padding is included, so this is exactly what write appends. The offsets of the memory
        // contents depend on it.
        size_ += added->bytes.size();
    }

    int write(coredump_iostate* io) const
    {
        for (const piece* next : pieces_)
            TRY(coredump_write(io, UIO_SYSSPACE, next->bytes.data(), next->bytes.size()));
        return 0;
    }

private:
    struct piece {
        list_link<piece> link;
        kmem_buffer bytes;
    };

    list<piece, &piece::link> pieces_;
    size_t size_ = 0;
};

} // namespace

static void note_process(const proc* p, note_chain* notes)
{
    core_procinfo info{};
    {
        // The parent, the process group and the session are read under one hold of the lock, so
        // that they agree with each other.
        mutex_guard tree(proc_lock);
        info.ppid = p->ppid;
        info.pgid = p->pgrp->id;
        info.sid = p->pgrp->session->id;
    }
    info.version = core_procinfo::current_version;
    info.size = sizeof(info);
    info.signo = p->sigctx.info.si_signo;
    info.sigcode = p->sigctx.info.si_code;
    info.signalled_lwp = p->sigctx.lid;
    info.pending = p->pending.set;
    info.ignored = p->sigctx.ignored;
    info.caught = p->sigctx.caught;
    info.pid = p->pid;
    info.ruid = kauth_cred_getuid(p->cred);
    info.euid = kauth_cred_geteuid(p->cred);
    info.svuid = kauth_cred_getsvuid(p->cred);
    info.rgid = kauth_cred_getgid(p->cred);
    info.egid = kauth_cred_getegid(p->cred);
    info.svgid = kauth_cred_getsvgid(p->cred);
    info.lwp_count = p->lwp_count;
    strlcpy(info.name, p->comm, sizeof(info.name));
    notes->add(CORE_NOTE_PROCINFO, CORE_NOTE_NAME, &info, sizeof(info));
}

static void note_auxv(proc* p, note_chain* notes)
{
    void* vector;
    size_t length;
    // Without the vector the dump goes on and merely lacks this note. With it, the memory is this
    // function's to free.
    if (proc_getauxv(p, &vector, &length) != 0)
        return;
    notes->add(CORE_NOTE_AUXV, CORE_NOTE_NAME, vector, length);
    kmem_free(vector, length);
}

namespace {

// What the notes tell of one LWP, read while nothing may change it.
struct lwp_record {
    lwpid_t lid;
    ptrace_lwpstatus status;
    // Kept for note_lwp to return, since read_lwp has no result and may be running inside the loop
    // over the process's LWPs.
    int regs_error;
    reg regs;
    bool has_fpregs;
    size_t fpregs_size;
    fpreg fpregs;
};

} // namespace

static void read_lwp(lwp* l, lwp_record* record)
{
    *record = {};
    record->lid = l->lid;
    process_read_lwpstatus(l, &record->status);
    record->regs_error = process_read_regs(l, &record->regs);
    // Goes in as the room in fpregs and is afterwards used as the length of the note.
    record->fpregs_size = sizeof(record->fpregs);
    record->has_fpregs = process_read_fpregs(l, &record->fpregs, &record->fpregs_size) == 0;
}

static int note_lwp(const lwp_record& record, note_chain* notes)
{
    // Fits the largest positive LWP number. Each sizeof counts a terminating zero, so one byte is
    // to spare.
    char name[sizeof(CORE_NOTE_NAME) + sizeof("@2147483647")];
    snprintf(name, sizeof(name), "%s@%d", CORE_NOTE_NAME, record.lid);
    notes->add(TRQ_LWP_STATUS, name, &record.status, sizeof(record.status));
    // Failing to read the general registers ends the dump; failing to read the floating-point ones
    // only leaves out their note.
    TRY(record.regs_error);
    notes->add(TRQ_GET_REGS, name, &record.regs, sizeof(record.regs));
    if (record.has_fpregs)
        notes->add(TRQ_GET_FPREGS, name, &record.fpregs, record.fpregs_size);
    return 0;
}

static int coredump_note_elf32(lwp* l, note_chain* notes)
{
    lwp_record record;
    read_lwp(l, &record);
    return note_lwp(record, notes);
}

// The other LWPs are read under the process lock, and their notes made once it is let go: a note takes
// memory, which may have to be waited for.
static int gather_notes(lwp* l, note_chain* notes)
{
    proc* p = l->process;
    note_process(p, notes);
    note_auxv(p, notes);
    TRY(coredump_note_elf32(l, notes));
    kmem_array<lwp_record> others;
    size_t count = 0;
    // The array is allocated between two holds of the lock, so the number of LWPs may have
    // changed. If 3 were counted and there are now 5, the round is repeated with a larger array.
    // If there are fewer, the spare records stay unused, because count covers only those read.
    for (bool read = false; !read;) {
        size_t room;
        {
            mutex_guard held(p->lock);
            room = size_t(p->lwp_count);
        }
        others = kmem_array<lwp_record>(room);
        mutex_guard held(p->lock);
        if (size_t(p->lwp_count) > room)
            continue; // more came meanwhile
        for (lwp* other : p->lwps)
            if (other != l && lwp_alive(other))
                read_lwp(other, &others[count++]);
        read = true;
    }
    for (size_t i = 0; i < count; i++)
        TRY(note_lwp(others[i], notes));
    return 0;
}

// Segments.

namespace {

struct segment_walk {
    proc* p;
    // The headers from next up to end are still to be filled. The notes' header sits at end, out
    // of the walk's reach.
    elf32_program_header* next;
    elf32_program_header* end;
    uint32_t offset; // where the next segment's contents go
    kmem_array<uint32_t> scratch{COREDUMP_SCAN_WORDS};
};

} // namespace

static int coredump_getseghdrs_elf32(uvm_coredump_state* region)
{
    auto* walk = static_cast<segment_walk*>(region->cookie);
    // The table was sized by an earlier count, so a region beyond that count has no header to go
    // into.
    if (walk->next == walk->end)
        return ENOMEM;
    // Trailing zeros are not stored. A region of 0x10000 bytes whose last nonzero word ends at
    // 0x2004 gets a filesz of 0x2004 and a memsz of 0x10000, and the next region's contents follow
    // 0x2004 bytes later. Readers of ELF take the missing tail as zeros.
    const vsize_t file_size =
        coredump_end_of_contents(walk->p, region->start, region->realend, walk->scratch) - region->start;
    *walk->next++ = {
        .type = PT_LOAD,
        .offset = std::exchange(walk->offset, walk->offset + file_size),
        .vaddr = region->start,
        .paddr = 0,
        .filesz = file_size,
        .memsz = region->end - region->start,
        .flags = (region->prot & VM_PROT_READ ? PF_R : 0u) | (region->prot & VM_PROT_WRITE ? PF_W : 0u) |
                 (region->prot & VM_PROT_EXECUTE ? PF_X : 0u),
        .align = PAGE_SIZE,
    };
    return 0;
}

// The file.

static int write_header(lwp* l, coredump_iostate* io, size_t segment_count)
{
    // The header's phnum has 16 bits, and PN_XNUM (0xffff) there means that the real count is in
    // the first section header. For 70000 segments, phnum is 65535 and info is 70000. That section
    // header is written right after the ELF header, which moves the program headers back by its
    // size.
    const bool overflows = segment_count >= PN_XNUM;
    elf32_section_header section{};
    section.info = segment_count;

    elf32_header header{};
    memcpy(header.magic, ELF_MAGIC, sizeof(header.magic));
    header.class_code = ELFCLASS32;
    header.encoding = ELFDATA2LSB;
    header.version = header.ident_version = ELF_VERSION;
    header.type = ET_CORE;
    header.machine = EM_MIPS;
    header.phoff = header.ehsize = sizeof(header);
    header.phentsize = sizeof(elf32_program_header);
    header.phnum = min<size_t>(segment_count, PN_XNUM);
    if (overflows) {
        header.shoff = sizeof(header);
        header.shentsize = sizeof(section);
        header.shnum = 1;
        header.phoff += sizeof(section);
    }
    coredump_elf32_setup(l, &header);
    TRY(coredump_write(io, UIO_SYSSPACE, &header, sizeof(header)));
    return overflows ? coredump_write(io, UIO_SYSSPACE, &section, sizeof(section)) : 0;
}

int real_coredump_elf32(lwp* l, coredump_iostate* io)
{
    proc* p = l->process;
    note_chain notes;
    TRY(gather_notes(l, &notes));

    // One for each region of memory, and the last for the notes.
    const size_t regions = uvm_coredump_count_segs(p);
    kmem_array<elf32_program_header> segments(regions + 1);
    TRY(write_header(l, io, segments.size()));
    // The offset already includes what write_header wrote, with or without the section header.
    // Given a 52-byte header, 32-byte program headers and five regions, the notes start at 52 + 6
    // * 32 = 244, and 1000 bytes of notes put the first contents at 1244.
    const uint32_t notes_offset = io->offset + segments.size_bytes();
    segments[regions] = {.type = PT_NOTE,
                         .offset = notes_offset,
                         .vaddr = 0,
                         .paddr = 0,
                         .filesz = notes.size(),
                         .memsz = 0,
                         .flags = PF_R,
                         .align = ELF_NOTE_ALIGN};

    segment_walk walk = {p, segments.data(), &segments[regions], notes_offset + notes.size()};
    TRY(uvm_coredump_walkmap(p, coredump_getseghdrs_elf32, &walk));
    // Finding fewer regions than were counted would leave headers unfilled, and the ELF header
    // already written gives the full number.
    if (walk.next != walk.end)
        return ENOMEM;

    TRY(coredump_write(io, UIO_SYSSPACE, segments.data(), segments.size_bytes()));
    TRY(notes.write(io));
    // The contents follow in the order in which the walk gave out offsets. Unreadable pages are
    // still written, as zeros, so each region begins where its header says.
    for (const elf32_program_header& segment : segments)
        if (segment.type == PT_LOAD && segment.filesz != 0)
            TRY(coredump_write_memory(io, segment.vaddr, segment.filesz));
    return 0;
}
