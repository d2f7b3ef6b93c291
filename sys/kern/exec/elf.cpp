// The native executable format: ELF, at a fixed address or position-independent, with or without an
// interpreter.

#include "abi/elf.h"

#include "abi/mount.h"
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "arch/mips/process.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/coredump.h"
#include "kern/exec/exec.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/security/pax.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "uvm/types.h"

// Turns an ELF program for 32-bit MIPS into the commands that will build its address space.
// exec_elf32_makecmds checks the header, reads the segment table, lets the format's probe accept
// or refuse the file, moves a position-independent image, and queues the program's segments and
// then the interpreter's. Order counts, as results gather in exec_state: the interpreter is placed
// with the help of data_addr, which load_program sets, and its entry point replaces the program's.
// What it must know about the program travels in an elf_image_info, which elf32_copyargs later
// writes to the new stack as the auxiliary vector.
static constexpr unsigned MAX_PROGRAM_HEADERS = 128;
static constexpr unsigned MAX_SECTION_HEADERS = 32768;
static constexpr size_t MAX_NOTE_SEGMENT = 1024;
// At most 14 are used: twelve fixed entries, AT_EXECNAME and the closing AT_NULL. Both the array
// in elf32_populate_auxv and the room reserved through arglen are sized by this, so raise it
// before adding entries past 16.
static constexpr size_t AUX_ENTRIES = 16;

using segment = elf32_program_header;
using segment_table = kmem_array<segment>;

// What the auxiliary vector says about the image.
struct elf_image_info {
    vaddr_t entry;
    vaddr_t interp_base;
    vaddr_t phdr_address;
    uint32_t phentsize;
    uint32_t phnum;
};

// Headers.

static int elf32_check_header(const elf32_header* header)
{
    // phnum sizes the allocation in read_segments, so it is bounded before any table is read. The
    // file type is left to the callers: a program may be ET_EXEC or ET_DYN, an interpreter must be
    // ET_DYN.
    const bool valid = memcmp(header->magic, ELF_MAGIC, sizeof(ELF_MAGIC)) == 0 &&
                       header->class_code == ELFCLASS32 && header->machine == EM_MIPS &&
                       header->shnum <= MAX_SECTION_HEADERS && header->phnum != 0 &&
                       header->phnum <= MAX_PROGRAM_HEADERS;
    return valid ? 0 : ENOEXEC;
}

// Reads a piece of a file, from the start of the program that is already at hand when the piece lies there:
// the program headers and notes usually do.
static int read_part(lwp* l, const exec_state* state, vnode* vp, uint32_t offset, void* buffer, size_t size)
{
    // Testing the offset first keeps the subtraction from wrapping. With 4096 valid bytes, 96
    // bytes at offset 4000 come from memory, but 97 bytes are read from the file.
    if (vp == state->vp && offset <= state->header_valid && size <= state->header_valid - offset) {
        memcpy(buffer, static_cast<const char*>(state->header) + offset, size);
        return 0;
    }
    return exec_read(l, vp, offset, buffer, size, 0);
}

static int read_segments(lwp* l, const exec_state* state, vnode* vp, const elf32_header* header,
                         segment_table* segments)
{
    *segments = segment_table(header->phnum);
    return read_part(l, state, vp, header->phoff, segments->data(), segments->size_bytes());
}

// The result points into the table, so it must not outlive it.
static const segment* first_of_type(const segment_table& segments, uint32_t type)
{
    for (const segment& candidate : segments)
        if (candidate.type == type)
            return &candidate;
    return nullptr;
}

// Notes.

template <size_t Size>
static bool is_named(const elf32_note* note, const char (&name)[Size])
{
    // For a name given as a string literal, Size counts the terminating null, and namesz must too:
    // a four-letter name needs a namesz of 5.
    return note->namesz == Size && memcmp(note + 1, name, Size) == 0;
}

// Returns whether the note says that the program is one of ours.
static bool zorvik_elf32_note(exec_state* state, const elf32_note* note, const char* description,
                              uint32_t* pax_request)
{
    const bool is_word = note->descsz == sizeof(uint32_t);
    if (note->type == ELF_NOTE_ZORVIK_VERSION && is_word && is_named(note, ELF_NOTE_ZORVIK_NAME)) {
        memcpy(&state->os_version, description, sizeof(state->os_version));
        return true;
    }
    if (note->type == ELF_NOTE_PAX && is_word && is_named(note, ELF_NOTE_PAX_NAME))
        memcpy(pax_request, description, sizeof(*pax_request));
    // The first null must be the last byte of the description, so strlcpy stops inside the note.
    // Four letters need a descsz of 5; a descsz of 0 fails, as 0 + 1 is not 0.
    if (note->type == ELF_NOTE_ZORVIK_MACHINE && is_named(note, ELF_NOTE_ZORVIK_NAME) &&
        note->descsz <= sizeof(state->machine_arch) && strnlen(description, note->descsz) + 1 == note->descsz)
        strlcpy(state->machine_arch, description, sizeof(state->machine_arch));
    return false;
}

static bool read_notes(exec_state* state, const char* notes, size_t size, uint32_t* pax_request)
{
    bool native = false;
    while (size >= sizeof(elf32_note)) {
        const auto* note = reinterpret_cast<const elf32_note*>(notes);
        // Both sizes are held against what is left before they are rounded up, so that a huge one
        // cannot wrap to a small length and pass the next test.
        if (note->namesz > size || note->descsz > size)
            break;
        // With an alignment of 4, a namesz of 7 and a descsz of 4 put the description at 12 + 8 =
        // 20 and the next note at 24.
        const size_t description = sizeof(*note) + roundup(note->namesz, ELF_NOTE_ALIGN);
        const size_t length = description + roundup(note->descsz, ELF_NOTE_ALIGN);
        if (length > size)
            break;
        native |= zorvik_elf32_note(state, note, notes + description, pax_request);
        notes += length;
        size -= length;
    }
    return native;
}

// Looks through the notes for the one that marks a native program. A note segment that is too
// large or cannot be read is passed over, not treated as an error; if no version note turns up,
// ENOEXEC leaves the file to other formats.
static int zorvik_elf32_signature(lwp* l, exec_state* state, const elf32_header* header)
{
    segment_table segments;
    TRY(read_segments(l, state, state->vp, header, &segments));

    bool native = false;
    uint32_t pax_request = 0;
    for (const segment& candidate : segments) {
        if (candidate.type != PT_NOTE || candidate.filesz == 0 || candidate.filesz > MAX_NOTE_SEGMENT)
            continue;
        kmem_buffer notes(candidate.filesz);
        if (read_part(l, state, state->vp, candidate.offset, notes.data(), notes.size()) == 0)
            native |= read_notes(state, notes.data(), notes.size(), &pax_request);
    }
    if (!native)
        return ENOEXEC;
    pax_setup_elf_flags(state, pax_request);
    return 0;
}

static int zorvik_elf32_probe(lwp* l, exec_state* state, const elf32_header* header, char* interp,
                              vaddr_t* address)
{
    TRY(zorvik_elf32_signature(l, state, header));
    TRY(mips_zorvik_elf32_probe(l, state, header, interp, address));
    // Makes exec_elf32_makecmds keep the image information for a program without an interpreter as
    // well, so that it too gets the full auxiliary vector.
    state->flags |= EXEC_FORCEAUX;
    return 0;
}

// Given "/libexec/ld.elf_so" and the ABI "o32", this tries "/libexec/ld.elf_so-o32". If that
// exists, its vnode stays in state->interp, which spares load_interp a lookup, and the path is
// rewritten in place, so the buffer must hold MAXPATHLEN bytes. If not, path and state stay as
// they were and the result is still 0.
int compat_elf_check_interp(exec_state* state, char* interp, const char* abi)
{
    if (!interp || state->interp ||
        (strcmp(interp, "/usr/libexec/ld.elf_so") != 0 && strcmp(interp, "/libexec/ld.elf_so") != 0))
        return 0;
    path_buffer variant;
    snprintf(variant, MAXPATHLEN, "%s-%s", interp, abi);
    if (vnode * vp; namei_simple_kernel(variant, NSM_FOLLOW_NOEMULROOT, &vp) == 0) {
        state->interp = vp;
        strlcpy(interp, variant, MAXPATHLEN);
    }
    return 0;
}

// Segments.

static vm_prot_t protection_of(const segment& load)
{
    return (load.flags & PF_R ? VM_PROT_READ : 0) | (load.flags & PF_W ? VM_PROT_WRITE : 0) |
           (load.flags & PF_X ? VM_PROT_EXECUTE : 0);
}

// Adds the commands that put a segment at *address, which moves down to where the mapping begins.
static int elf32_load_psection(vmcmd_set* commands, vnode* vp, const segment& load, vaddr_t* address,
                               vsize_t* size)
{
    if (load.filesz > load.memsz || load.memsz >= VM_MAXUSER_ADDRESS)
        return ENOEXEC;
    const vsize_t alignment = max<vsize_t>(load.align, 1);
    // A segment may run away from its linked address by whole multiples of its alignment, nothing
    // less: the low bits of both addresses must agree.
    if (!powerof2(alignment) || ((*address - load.vaddr) & (alignment - 1)) != 0)
        return EINVAL;
    // Kept below a page, so that a large alignment does not pull in pages ahead of the segment.
    // With 4 KB pages, a vaddr of 0x411234 aligned to 0x10000 gives a slack of 0x234, not 0x1234.
    const vsize_t slack = load.vaddr & (alignment - 1) & PAGE_MASK;
    if (load.offset < slack)
        return EINVAL;

    const vaddr_t start = *address -= slack;
    const uint32_t offset = load.offset - slack;
    const vsize_t file_size = load.filesz + slack;
    const vm_prot_t prot = protection_of(load);
    *size = load.memsz + slack;

    const auto add = [&](vmcmd_fn* run, vsize_t from, vsize_t to) {
        if (from < to)
            new_vmcmd(commands, run, to - from, start + from, run == vmcmd_map_zero ? nullptr : vp,
                      offset + from, prot);
    };
    // The last page of a writable segment is read, not mapped: what follows in the file must appear as zeros.
    const vsize_t paged = alignment < PAGE_SIZE  ? 0
                          : prot & VM_PROT_WRITE ? trunc_page(file_size)
                                                 : round_page(file_size);
    // An example with 4 KB pages: a page-aligned, writable segment at 0x10000 has 0x1800 bytes in
    // the file and 0x3000 in memory. The first 0x1000 are mapped, the next 0x800 are read, and
    // zeros cover 0x2000 to 0x3000. If it were read-only, 0x2000 would be mapped and the read
    // would drop out as an empty range.
    add(vmcmd_map_pagedvn, 0, paged);
    add(vmcmd_map_readvn, paged, file_size);
    // The ends are rounded as addresses, not as lengths, because start need not lie on a page
    // boundary when the alignment is smaller than a page.
    add(vmcmd_map_zero, file_size == 0 ? 0 : round_page(start + file_size) - start,
        round_page(start + *size) - start);
    return 0;
}

// Moves a position-independent program to where it is to run.
static int relocate(exec_state* state, segment_table* segments)
{
    // The whole image moves by one offset, to keep the distances between its segments, so that
    // offset must suit the strictest alignment. Starting from 1 covers segments that give 0.
    vaddr_t alignment = 1;
    for (const segment& candidate : *segments)
        if (candidate.type == PT_LOAD)
            alignment = max(alignment, candidate.align);
    if (!powerof2(alignment))
        return EINVAL;

    vaddr_t offset = pax_aslr_exec_offset(state, alignment);
    // With a lowest address of 0x1000 and an alignment of 0x10000, an offset of 0 becomes 0x10000.
    if (offset < state->vm_min_addr)
        offset = roundup2(state->vm_min_addr, alignment);
    if (offset % alignment != 0)
        return EINVAL;
    for (segment& each : *segments)
        each.vaddr += offset;
    state->entry_offset = offset;
    return 0;
}

// Queues the program's segments and notes where text and data lie. Text is the largest executable
// segment, data the last one that is not executable; check_image later holds both sizes against
// their limits.
static int load_program(exec_state* state, const elf32_header* header, const segment_table& segments,
                        elf_image_info* info)
{
    vaddr_t text_end = 0;
    bool has_data = false;
    state->text_addr = state->text_size = 0;

    for (const segment& load : segments) {
        if (load.type != PT_LOAD)
            continue;
        vaddr_t address = load.vaddr;
        vsize_t size;
        TRY(elf32_load_psection(&state->commands, state->vp, load, &address, &size));
        // The segment that begins at the start of the file gives a first value for where the
        // program headers end up in memory. A PT_PHDR entry, if there is one, overrides it below.
        if (load.offset == 0)
            info->phdr_address = load.vaddr + header->phoff;
        if (!(load.flags & PF_X)) {
            has_data = true;
            state->data_addr = address;
            state->data_size = size;
            continue;
        }
        text_end = address + size;
        if (size > state->text_size) {
            state->text_addr = address;
            state->text_size = size;
        }
    }
    if (const segment* table = first_of_type(segments, PT_PHDR))
        info->phdr_address = table->vaddr;
    // place_interp passes data_addr on even when there is no data, so an empty area just past the
    // last executable segment stands in for it.
    if (!has_data) {
        state->data_addr = round_page(text_end);
        state->data_size = 0;
    }
    return state->commands.used == 0 ? ENOEXEC : 0;
}

// The interpreter.

static int read_interp_path(lwp* l, const exec_state* state, const segment* interp, char* path)
{
    if (interp->filesz < 2 || interp->filesz > MAXPATHLEN)
        return ENOEXEC;
    TRY(read_part(l, state, state->vp, interp->offset, path, interp->filesz));
    // The null must be the last byte and the only one. For "/libexec/ld.elf_so", which has 18
    // characters, filesz must be 19.
    return strnlen(path, interp->filesz) == interp->filesz - 1 ? 0 : ENOEXEC;
}

static int admit_interp(lwp* l, exec_state* state, vnode* vp)
{
    vn_lock(vp, VL_SHARED | VL_RETRY);
    scope_exit unlock([&] { VOP_UNLOCK(vp); });
    TRY(exec_check_file(l, vp));
    // The interpreter is what would run with the privilege.
    if (vp->mount->flag & MNT_NOSUID)
        state->attributes.mode &= ~(S_ISUID | S_ISGID);
    return vn_marktext(vp);
}

// Returns the run address of the interpreter's first loadable segment, the base. An address chosen
// by the probe is used after rounding; otherwise the emulation picks a spot with room for
// everything from the base to the highest segment end, and a random offset is added.
static vaddr_t place_interp(lwp* l, exec_state* state, const segment_table& segments, const segment& base,
                            vaddr_t wanted)
{
    // One that was linked in the lowest 64 KB was meant to be moved.
    constexpr vaddr_t LOWEST_LINK_ADDRESS = 0x10000;
    if (wanted == ELF_LINK_ADDRESS && base.vaddr >= LOWEST_LINK_ADDRESS)
        return base.vaddr;

    const bool topdown = state->flags & EXEC_TOPDOWN;
    const vaddr_t alignment = max<vaddr_t>(base.align, PAGE_SIZE);
    if (wanted == ELF_NO_ADDRESS || wanted == ELF_LINK_ADDRESS) {
        vaddr_t end = 0;
        for (const segment& load : segments)
            if (load.type == PT_LOAD)
                end = max(end, load.vaddr + load.memsz);
        const vsize_t size = round_page(end) - rounddown2(base.vaddr, alignment);
        wanted = state->format->emul->default_mapaddr(l->process, state->data_addr, size, topdown) +
                 pax_aslr_rtld_offset(state, alignment, topdown);
    }
    // For an alignment of 0x10000, a wanted address of 0x7dfe8000 becomes 0x7dfe0000 top-down and
    // 0x7dff0000 bottom-up. Adding back the base's low bits satisfies the alignment check in
    // elf32_load_psection.
    return (topdown ? rounddown2(wanted, alignment) : roundup2(wanted, alignment)) +
           (base.vaddr & (alignment - 1));
}

static int load_interp_segments(exec_state* state, vnode* vp, const segment_table& segments,
                                vaddr_t displacement)
{
    // Zero means that nothing has been placed yet, so no gap is filled ahead of the first segment.
    vaddr_t previous_end = 0;
    for (const segment& load : segments) {
        if (load.type != PT_LOAD)
            continue;
        vaddr_t address = load.vaddr + displacement;
        vsize_t size;
        // Nothing else may be mapped in the gaps.
        if (previous_end != 0 && previous_end < trunc_page(address))
            new_vmcmd(&state->commands, vmcmd_map_zero, trunc_page(address) - previous_end, previous_end,
                      nullptr, 0, VM_PROT_NONE);
        TRY(elf32_load_psection(&state->commands, vp, load, &address, &size));
        previous_end = round_page(address + size);
    }
    return 0;
}

static int load_interp(lwp* l, exec_state* state, const char* path, vaddr_t wanted, elf_image_info* info)
{
    if (!state->interp)
        TRY(emul_find_interp(l, state, path));
    // The reference moves out of the state, so that forget_format will not release it a second
    // time if a later step fails.
    vnode_ref vp(std::exchange(state->interp, nullptr));
    TRY(admit_interp(l, state, vp));

    elf32_header header;
    TRY(exec_read(l, vp, 0, &header, sizeof(header), 0));
    TRY(elf32_check_header(&header));
    segment_table segments;
    TRY(read_segments(l, state, vp, &header, &segments));
    const segment* base = first_of_type(segments, PT_LOAD);
    if (header.type != ET_DYN || !base || !powerof2(base->align))
        return ENOEXEC;

    // The program's commands are already in the same set, so this index marks the interpreter's
    // first one, whose address becomes the base reported in AT_BASE.
    const unsigned first_command = state->commands.used;
    // The difference is unsigned and wraps when the interpreter moves below its linked address;
    // adding it to a vaddr wraps back to the right place.
    const vaddr_t displacement = place_interp(l, state, segments, *base, wanted) - base->vaddr;
    TRY(load_interp_segments(state, vp, segments, displacement));
    if (state->commands.used == first_command)
        return ENOEXEC;
    info->interp_base = state->commands.commands[first_command].address;
    state->entry = header.entry + displacement;
    state->entry_offset = state->entry - info->interp_base;
    return 0;
}

// The format.

static void elf32_free_emul_arg(void* info) { kmem_delete(static_cast<elf_image_info*>(info)); }

static int exec_elf32_makecmds(lwp* l, exec_state* state)
{
    const auto* header = static_cast<const elf32_header*>(state->header);
    if (state->header_valid < sizeof(*header) || elf32_check_header(header) != 0 ||
        (header->type != ET_EXEC && header->type != ET_DYN))
        return ENOEXEC;

    // The result is kept until the vnode is unlocked, so that a refusal does not return with the
    // lock held.
    vn_lock(state->vp, VL_EXCLUSIVE | VL_RETRY);
    const int busy = vn_marktext(state->vp);
    VOP_UNLOCK(state->vp);
    TRY(busy);
    segment_table segments;
    TRY(read_segments(l, state, state->vp, header, &segments));

    const segment* interp = first_of_type(segments, PT_INTERP);
    kmem_buffer interp_path(interp ? MAXPATHLEN : 0);
    if (interp)
        TRY(read_interp_path(l, state, interp, interp_path.data()));
    vaddr_t interp_address = ELF_NO_ADDRESS;
    // The probe runs before anything is moved or queued. It may refuse the file, rewrite the
    // interpreter's path and choose its address.
    if (state->format->elf_probe)
        TRY(state->format->elf_probe(l, state, header, interp_path.data(), &interp_address));

    state->entry_offset = 0;
    if (header->type == ET_DYN)
        TRY(relocate(state, &segments));
    kmem_ptr<elf_image_info> info;
    info->entry = state->entry = header->entry + state->entry_offset;
    info->phentsize = header->phentsize;
    info->phnum = header->phnum;
    TRY(load_program(state, header, segments, info.get()));
    if (interp)
        TRY(load_interp(l, state, interp_path.data(), interp_address, info.get()));

    // The state now owns the information, and exec_free_emul_arg frees it through the function set
    // here. Otherwise it goes away on return, and elf32_populate_auxv finds a null emul_arg and
    // writes just AT_NULL.
    if (interp || (state->flags & EXEC_FORCEAUX)) {
        state->emul_arg = info.release();
        state->emul_arg_free = elf32_free_emul_arg;
    }
    return state->format->setup_stack(l, state);
}

// The vector, and after it the program's path.
static int elf32_populate_auxv(lwp* l, const exec_state* state, vaddr_t* stack)
{
    const proc* p = l->process;
    const auto* info = static_cast<const elf_image_info*>(state->emul_arg);
    const bool has_path = info && p->path[0] == '/' && p->path[1] != '\0';
    aux_entry vector[AUX_ENTRIES];
    size_t count = 0;
    const auto add = [&](aux_type type, uint32_t value) { vector[count++] = {type, value}; };

    if (info) {
        add(AT_PHDR, info->phdr_address);
        add(AT_PHENT, info->phentsize);
        add(AT_PHNUM, info->phnum);
        add(AT_PAGESZ, PAGE_SIZE);
        add(AT_BASE, info->interp_base);
        add(AT_FLAGS, 0);
        add(AT_ENTRY, info->entry);
        add(AT_EUID, kauth_cred_geteuid(l->cred));
        add(AT_RUID, kauth_cred_getuid(l->cred));
        add(AT_EGID, kauth_cred_getegid(l->cred));
        add(AT_RGID, kauth_cred_getgid(l->cred));
        add(AT_STACKBASE, p->stack_base);
    }
    // Worked out before the last entries are added, because AT_EXECNAME holds this very address.
    // With a path, twelve entries so far make 12 + 1 + 1 = 14 in all.
    const vaddr_t end = *stack + (count + has_path + 1) * sizeof(aux_entry);
    if (has_path)
        add(AT_EXECNAME, end);
    add(AT_NULL, 0);
    TRY(copyout(vector, user_ptr<void>(*stack), count * sizeof(aux_entry)));

    size_t path_size = 0;
    if (has_path)
        TRY(copyoutstr(p->path, user_ptr<void>(end), MAXPATHLEN, &path_size));
    *stack = end + roundup(path_size, sizeof(aux_entry));
    return 0;
}

// The order matters: copyargs moves *stack past the argument and environment vectors, and the
// auxiliary vector has to follow them.
static int elf32_copyargs(lwp* l, exec_state* state, ps_strings* strings, vaddr_t* stack, const char* buffer)
{
    TRY(copyargs(l, state, strings, stack, buffer));
    return elf32_populate_auxv(l, state, stack);
}

// arglen is the most that elf32_populate_auxv can take up, a full vector and the longest path;
// size_stack adds it to the initial stack.
static constexpr execsw exec_elf32_execsw = {
    .header_size = sizeof(elf32_header),
    .makecmds = exec_elf32_makecmds,
    .elf_probe = zorvik_elf32_probe,
    .emul = &emul_zorvik,
    .priority = EXEC_PRIO_FIRST,
    .arglen = AUX_ENTRIES * sizeof(aux_entry) + MAXPATHLEN,
    .copyargs = elf32_copyargs,
    .coredump = coredump_elf32,
    .setup_stack = exec_setup_stack,
};

MODULE(MODULE_CLASS_EXEC, exec_elf32, nullptr);

static int exec_elf32_modcmd(module_cmd command, void*)
{
    return exec_format_modcmd(command, &exec_elf32_execsw);
}
