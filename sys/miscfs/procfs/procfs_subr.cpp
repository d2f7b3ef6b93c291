// The contents of the process file system's files. Each is made when it is read, from the records of the
// process or of the system, and served from the transfer's offset.
#include "abi/procinfo.h"
#include "abi/resource.h"
#include "abi/statvfs.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/exec/emul.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/proc_info.h"
#include "kern/proc/resource.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/identity.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/trace/ptrace.h"
#include "kern/tty/tty.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "miscfs/procfs/procfs.h"
#include "uvm/map.h"
#include "uvm/page.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

namespace {

// Generators that turn the records of a process or of the system into text, largely through
// text_buffer, which collects appended pieces and is then served from the transfer's offset. Such
// text is built whole again on each call, so a file read in several pieces may join states of
// different moments. Where both are needed, proc_lock is taken before the process's own lock, and
// the copy to the caller follows their release. Memory, registers and descriptors are passed on to
// other code with the transfer, and the note file takes only writes.
constexpr size_t LINUX_BUFFER = 8192, STATUS_BUFFER = 512, LIMIT_BUFFER = 2304;
constexpr size_t MAP_BUFFER = 65536, MAP_BUFFER_MAX = 262144;
constexpr size_t NOTE_MAX = 64;
constexpr int LOAD_SHIFT = 11;
constexpr int32_t LOAD_SCALE = 1 << LOAD_SHIFT;
constexpr int LINUX_MAX_PID = 30000;
constexpr char HOST_WORD[] = "builder";
constexpr char COMPILER_VERSION[] = "10.5.0";

// A text being built; appends stop quietly at its end, which `full` reports, unless it grows to take them.
class text_buffer {
public:
    enum growth { FIXED, GROWS };

    explicit text_buffer(size_t size, growth how = FIXED)
        : size_(size), grows_(how == GROWS), data_(static_cast<char*>(kmem_alloc(size, KM_SLEEP)))
    {}
    // The destructor frees the storage, so a copied object would free it a second time.
    text_buffer(const text_buffer&) = delete;
    ~text_buffer() { kmem_free(data_, size_); }

    // Formats straight into the free part, then compares the length vsnprintf wanted with the
    // room. With a size of 8 and 5 characters held the room is 3: two more characters fit, as the
    // terminator needs a byte, while a piece of three is cut to two and sets full_ in a fixed
    // buffer.
    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...)
    {
        for (;;) {
            va_list ap;
            // Started anew in each round: vsnprintf uses the list up, and the round after a growth
            // has to read the arguments from the first again.
            va_start(ap, format);
            const size_t room = size_ - length_;
            const int n = vsnprintf(data_ + length_, room, format, ap);
            va_end(ap);
            if (n >= 0 && size_t(n) < room) {
                length_ += n;
                return;
            }
            if (n < 0 || !grows_) {
                // This leaves a room of one byte, so a later append that is not empty ends here
                // too and the text stays as it was cut.
                length_ = size_ - 1;
                full_ = true;
                return;
            }
            // Doubling alone may not be enough: with a size of 8192, 8000 characters held and a
            // piece of 10000, the second figure, 18001, wins over 16384. The next round then fits.
            grow(max(size_ * 2, length_ + size_t(n) + 1));
        }
    }

    bool full() const { return full_; }
    size_t length() const { return length_; }
    char* data() { return data_; }
    // Serves the characters only; the terminator is not part of the file.
    int serve(uio* io) { return uiomove_frombuf(data_, length_, io); }

private:
    void grow(size_t size)
    {
        char* const larger = static_cast<char*>(kmem_alloc(size, KM_SLEEP));
        // Only the finished pieces are carried over. The one that was cut lies beyond length_ and
        // is formatted again by add().
        memcpy(larger, data_, length_);
        kmem_free(data_, size_);
        data_ = larger;
        size_ = size;
    }

    size_t size_;
    size_t length_ = 0;
    bool full_ = false;
    bool grows_;
    char* data_;
};

const char* emulation_name(const proc* p) { return p->emul && p->emul->name ? p->emul->name : "zorvik"; }

// A device number split as the Linux files show it.
uint64_t major_of(uint64_t dev) { return (dev >> 8) & 0xfff; }
// The minor number lies on both sides of the major's twelve bits: its low 8 bits at the bottom,
// the rest from bit 20 up. For 0x12345678 the major is 0x456 and the minor 0x12300 | 0x78 =
// 0x12378.
uint64_t minor_of(uint64_t dev) { return ((dev >> 12) & 0xfff00) | (dev & 0xff); }

} // namespace

int procfs_doauxv(lwp*, proc* p, procfs_node*, uio* io)
{
    if (io->rw != UIO_READ)
        return EOPNOTSUPP;
    void* vector;
    size_t length;
    TRY(proc_getauxv(p, &vector, &length));
    const int error = uiomove_frombuf(vector, length, io);
    // The vector was allocated for this call, so it is freed whether or not the copy worked, with
    // the length it came with.
    kmem_free(vector, length);
    return error;
}

namespace {

struct args_copy {
    uio* io;
};

// Called by copy_procargs for a piece of the strings that begins at `offset` in the file. Only the
// piece that holds the transfer's current offset is copied, from that byte on. For a piece at 100
// of length 50 and a transfer at 120, 20 bytes are skipped and up to 30 moved. uiomove advances
// the offset, here to 150, so the piece that follows carries on from there; others are passed over
// with 0.
int procfs_doprocargs_helper(void* cookie, const void* piece, size_t offset, size_t length)
{
    uio* io = static_cast<args_copy*>(cookie)->io;
    if (io->offset < 0 || uint64_t(io->offset) > UINT32_MAX)
        return 0;
    const uint64_t at = uint64_t(io->offset);
    if (at >= offset + length || at < offset)
        return 0;
    const size_t skip = size_t(at - offset);
    return uiomove(static_cast<const char*>(piece) + skip, length - skip, io);
}

} // namespace

int procfs_doprocargs(lwp*, proc* p, procfs_node*, uio* io, int which)
{
    if (io->rw != UIO_READ)
        return EOPNOTSUPP;
    // These are answered from the record alone, without copy_procargs. The terminator counts as
    // content, as it does between argument strings: a command named init gives the 7 bytes of
    // "(init)" and its zero.
    if (p->is_defunct() || (p->flags & PF_SYSTEM)) {
        char text[MAXCOMLEN + 4];
        const int length = snprintf(text, sizeof text, "(%s)", p->comm);
        return uiomove_frombuf(text, size_t(length) + 1, io);
    }
    // An offset outside 32 bits reads as the end of the file and not as an error; the helper keeps
    // to the same range.
    if (io->offset < 0 || uint64_t(io->offset) > UINT32_MAX)
        return 0;
    // The end of the wanted range, counted from the start of the strings: an offset of 4096 with
    // 1024 bytes to go gives 5120.
    size_t limit = size_t(io->offset) + io->resid;
    args_copy copy = {io};
    return copy_procargs(p, which, &limit, procfs_doprocargs_helper, &copy);
}

int procfs_doemul(lwp*, proc* p, procfs_node*, uio* io)
{
    if (io->rw != UIO_READ)
        return EOPNOTSUPP;
    const char* name = emulation_name(p);
    return uiomove_frombuf(const_cast<char*>(name), strlen(name), io);
}

int procfs_dofd(lwp* caller, file* fp, uio* io)
{
    // The transfer runs from the file's own position, not from the offset in io. It advances this
    // copy, which is not written back here.
    off_t offset = fp->offset;
    int error;
    switch (io->rw) {
    case UIO_READ:
        error = fp->ops->read(fp, &offset, io, caller->cred, 0);
        break;
    case UIO_WRITE:
        error = fp->ops->write(fp, &offset, io, caller->cred, 0);
        break;
    default:
        panic("bad uio op");
    }
    // Reached after a failed transfer too, as the reference has to be dropped either way.
    closef(fp);
    return error;
}

int procfs_doregs(lwp* caller, lwp* target, procfs_node*, uio* io)
{
    // The direction is not looked at here: reads and writes alike go on to native_ptm, which finds
    // it in io.
    return native_ptm.process_doregs(caller, target, io);
}

int procfs_dofpregs(lwp* caller, lwp* target, procfs_node*, uio* io)
{
    return native_ptm.process_dofpregs(caller, target, io);
}

int procfs_domem(lwp*, lwp* target, procfs_node*, uio* io) { return process_domem(target, io); }

// On entry *length is the most characters accepted, so the buffer must have one byte more for the
// terminator; on success it is the length of the text left. Writing "stop" and a newline, 5 bytes,
// gives a length of 4. A text that is too long fails before anything is copied.
int vfs_getuserstr(uio* io, char* buffer, int* length)
{
    if (io->offset != 0)
        return EINVAL;
    const size_t wanted = io->resid;
    if (wanted > size_t(*length))
        return EMSGSIZE;
    TRY(uiomove(buffer, wanted, io));
    // uiomove has moved the offset on. It goes back to 0, the only offset accepted above.
    io->offset = 0;
    buffer[wanted] = '\0';
    size_t used = wanted;
    if (used > 0 && buffer[used - 1] == '\n')
        buffer[--used] = '\0';
    *length = int(used);
    return 0;
}

const vfs_namemap* vfs_findname(const vfs_namemap* table, const char* name, size_t length)
{
    for (; table->name; table++)
        if (memcmp(table->name, name, length + 1) == 0)
            return table;
    return nullptr;
}

int procfs_donote(lwp*, proc*, procfs_node*, uio* io)
{
    if (io->rw != UIO_WRITE)
        return EINVAL;
    char note[NOTE_MAX + 1];
    int length = NOTE_MAX;
    // The text is taken in before the refusal below, so a note of more than 64 bytes fails with
    // EMSGSIZE and one written at another offset than 0 with EINVAL.
    TRY(vfs_getuserstr(io, note, &length));
    return EOPNOTSUPP; // no note is delivered
}

int procfs_dolimit(lwp*, proc* p, procfs_node*, uio* io)
{
    // Indexed by resource number, so the order has to follow the RLIMIT constants. A resource
    // added without a name here would hand a null pointer to the format below.
    static constexpr const char* names[RLIM_NLIMITS] = {
        "cpu-time",           "file-size",           "data-size",
        "stack-size",         "core-dump-size",      "resident-memory-size",
        "locked-memory-size", "processes-number",    "files-number",
        "socket-buffer-size", "virtual-memory-size", "threads-number",
    };
    if (io->rw != UIO_READ)
        return EOPNOTSUPP;
    auto* limits = static_cast<rlimit*>(kmem_alloc(sizeof(rlimit) * RLIM_NLIMITS, KM_SLEEP));
    scope_exit free_limits([limits] { kmem_free(limits, sizeof(rlimit) * RLIM_NLIMITS); });
    {
        // The limits are copied out under the locks so that soft and hard values belong together,
        // and so that the buffer's allocation and the copy to the caller happen with no lock held.
        mutex_guard all(proc_lock);
        mutex_guard held(*p->lock);
        memcpy(limits, p->limit->limits, sizeof(rlimit) * RLIM_NLIMITS);
    }
    text_buffer text(LIMIT_BUFFER);
    // Both forms are 20 characters wide, which keeps the columns in line; an unlimited value is
    // shown in hexadecimal. `after` separates the soft limit from the hard one or ends the line.
    auto value = [&](rlim_t v, char after) {
        if (v == RLIM_INFINITY)
            text.add("%#20jx%c", intmax_t(v), after);
        else
            text.add("%20jd%c", intmax_t(v), after);
    };
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        text.add("%20.20s ", names[i]);
        value(limits[i].rlim_cur, ' ');
        value(limits[i].rlim_max, '\n');
    }
    return text.serve(io);
}

// Memory maps.

static char protection_letter(vm_prot_t prot, vm_prot_t bit, char letter)
{
    return (prot & bit) ? letter : '-';
}

// One entry's line; false when it did not fit.
static bool map_line(lwp* caller, procfs_node* node, const vm_map_entry* entry, char* at, size_t room,
                     bool linux_format, char* path, size_t* used)
{
    const vm_prot_t prot = entry->protection, max = entry->max_protection;
    int n;
    if (!linux_format) {
        n = snprintf(at, room, "%#x %#x %c%c%c %c%c%c %s %s %d %d %d\n", unsigned(entry->start),
                     unsigned(entry->end), protection_letter(prot, VM_PROT_READ, 'r'),
                     protection_letter(prot, VM_PROT_WRITE, 'w'),
                     protection_letter(prot, VM_PROT_EXECUTE, 'x'), protection_letter(max, VM_PROT_READ, 'r'),
                     protection_letter(max, VM_PROT_WRITE, 'w'), protection_letter(max, VM_PROT_EXECUTE, 'x'),
                     entry->copy_on_write() ? "COW" : "NCOW", entry->needs_copy() ? "NC" : "NNC",
                     int(entry->inheritance), entry->wired_count, int(entry->advice));
    } else {
        uint64_t major = 0, minor = 0;
        long fileid = 0;
        // The path buffer is shared by all entries of the map. Without this an entry that has no
        // file would show the path of the one before it.
        path[0] = '\0';
        if (entry->is_object() && uvm_obj_is_vnode(entry->object)) {
            vnode* vp = uobj_to_vnode(entry->object);
            vattr va;
            int error;
            {
                vnode_lock_guard locked(vp, VL_SHARED);
                error = VOP_GETATTR(vp, &va, caller->cred);
            }
            // An entry that maps this very file, or whose attributes cannot be had, keeps zeros
            // and an empty path. When only the path cannot be found, the device and file numbers
            // are still shown.
            if (error == 0 && vp != node->vp) {
                major = major_of(uint64_t(va.fsid));
                minor = minor_of(uint64_t(va.fsid));
                fileid = long(va.fileid);
                if (vnode_to_path(path, MAXPATHLEN, vp, caller, caller->process) != 0)
                    path[0] = '\0';
            }
        }
        // The precision of 8 pads addresses and offsets with zeros, so 0x400000 appears as
        // 00400000. The empty string printed at width 25 is just blank space before the path.
        n = snprintf(at, room, "%.*x-%.*x %c%c%c%c %.*lx %.2llx:%.2llx %-8ld %25.s %s\n", 8,
                     unsigned(entry->start), 8, unsigned(entry->end),
                     protection_letter(prot, VM_PROT_READ, 'r'), protection_letter(prot, VM_PROT_WRITE, 'w'),
                     protection_letter(prot, VM_PROT_EXECUTE, 'x'), entry->copy_on_write() ? 'p' : 's', 8,
                     static_cast<unsigned long>(entry->offset), static_cast<unsigned long long>(major),
                     static_cast<unsigned long long>(minor), fileid, "", path);
    }
    // snprintf returns the length the line would have had. A line of exactly `room` characters has
    // lost its last one to the terminator, so equality counts as not fitting.
    if (n < 0 || size_t(n) >= room)
        return false;
    *used = size_t(n);
    return true;
}

int procfs_domap(lwp* caller, proc* p, procfs_node* node, uio* io, bool linux_format)
{
    if (io->rw != UIO_READ)
        return EOPNOTSUPP;
    vmspace* vm;
    // The reference keeps the address space in place during the walk, even if the process exits
    // meanwhile.
    TRY(proc_vmspace_getref(p, &vm));
    scope_exit release_space([vm] { uvmspace_free(vm); });
    char* path = linux_format ? static_cast<char*>(kmem_alloc(MAXPATHLEN, KM_SLEEP)) : nullptr;
    scope_exit free_path([path] {
        if (path)
            kmem_free(path, MAXPATHLEN);
    });

    vm_map* map = &vm->map;
    // Tries buffers of 65536, 131072 and 262144 bytes. Each try begins again at the first entry,
    // as the map is unlocked in between and may have changed.
    for (size_t size = MAP_BUFFER; size <= MAP_BUFFER_MAX; size *= 2) {
        char* buffer = static_cast<char*>(kmem_alloc(size, KM_SLEEP));
        size_t length = 0;
        bool fits = true;
        vm_map_lock_read(map);
        // The entries form a ring through the header, so the walk ends when it comes back there; a
        // map without entries gives an empty file.
        for (const vm_map_entry* entry = map->header.next; entry != &map->header; entry = entry->next) {
            if (entry->is_submap())
                continue;
            size_t used;
            if (!map_line(caller, node, entry, buffer + length, size - length, linux_format, path, &used)) {
                fits = false;
                break;
            }
            length += used;
        }
        vm_map_unlock_read(map);
        if (fits) {
            // The map must be unlocked by now. The copy may fault on the caller's memory, and a
            // process reading its own map would need that same map to resolve the fault.
            const int error = uiomove_frombuf(buffer, length, io);
            kmem_free(buffer, size);
            return error;
        }
        kmem_free(buffer, size);
    }
    // Even the largest buffer was too small; nothing has been copied to the caller by then.
    return ENOMEM;
}

// Status.

static void procfs_status_zorvik(proc* p, lwp* l, text_buffer& text)
{
    const session* s = p->pgrp->session;
    text.add("%s", p->comm);
    text.add(" %d %d %d %d ", p->pid, p->parent ? p->parent->pid : 0, p->pgrp->id, s->id);
    // A process without a controlling terminal shows -1,-1 in this column, so the number of
    // columns stays the same.
    if ((p->tree_flags & PTF_CONTROLT) && s->tty) {
        const uint64_t dev = uint64_t(s->tty->dev);
        text.add("%llu,%llu ", static_cast<unsigned long long>(major(dev)),
                 static_cast<unsigned long long>(minor(dev)));
    } else {
        text.add("%d,%d ", -1, -1);
    }
    // Empty until the first flag is written, so it also tells below whether there was one. The
    // column reads "ctty", "sldr", "ctty,sldr" or "noflags".
    const char* separator = "";
    if (s->tty_vnode) {
        text.add("%sctty", separator);
        separator = ",";
    }
    if (s->leader == p) {
        text.add("%ssldr", separator);
        separator = ",";
    }
    if (!*separator)
        text.add("noflags");
    text.add(" %lld,%ld", static_cast<long long>(p->stats->start.tv_sec), long(p->stats->start.tv_usec));
    timeval user, system;
    calcru(p, &user, &system, nullptr, nullptr);
    text.add(" %lld,%ld %lld,%ld", static_cast<long long>(user.tv_sec), long(user.tv_usec),
             static_cast<long long>(system.tv_sec), long(system.tv_usec));
    const char* wait = "nochan";
    {
        // The thread's lock covers the test of the wait channel and the reading of its message,
        // which belong together.
        lwp_guard locked(l);
        if (l->wchan && l->wmesg)
            wait = l->wmesg;
    }
    text.add(" %s", wait);
    kauth_cred* cred = p->cred;
    text.add(" %d", kauth_cred_geteuid(cred));
    // The effective group opens the last column and the other groups follow after commas, as in
    // "100,100,5".
    text.add(" %d", kauth_cred_getegid(cred));
    for (unsigned i = 0; i < kauth_cred_ngroups(cred); i++)
        text.add(",%d", kauth_cred_group(cred, i));
    text.add("\n");
}

static void procfs_status_linux(proc* p, text_buffer& text)
{
    text.add("Name:\t%s\n", p->comm);
    text.add("Pid:\t%d\n", p->pid);
    text.add("PPid:\t%d\n", p->parent ? p->parent->pid : 0);
    text.add("TracerPid:\t%d\n", 0);
    text.add("Groups:\t");
    for (unsigned i = 0; i < kauth_cred_ngroups(p->cred); i++)
        text.add("%d ", kauth_cred_group(p->cred, i));
    text.add("\n");
    // These figures are the process's soft limits in units of 1024 bytes, not measured use: a data
    // limit of 134217728 is shown as 131072 kB, in both lines.
    const uint64_t data = uint64_t(p->limit->limits[RLIMIT_DATA].rlim_cur) / 1024;
    text.add("VmPeak:\t%8llu kB\n", static_cast<unsigned long long>(data));
    text.add("VmSize:\t%8llu kB\n", static_cast<unsigned long long>(data));
    text.add("VmRSS:\t%8llu kB\n",
             static_cast<unsigned long long>(uint64_t(p->limit->limits[RLIMIT_RSS].rlim_cur) / 1024));
}

int procfs_dostatus(lwp* caller, lwp* target, procfs_node*, uio* io)
{
    if (io->rw != UIO_READ)
        return EOPNOTSUPP;
    proc* p = target->process;
    // Made before the locks are taken and of fixed size, so no append allocates memory while they
    // are held. Text beyond 511 characters is dropped.
    text_buffer text(STATUS_BUFFER);
    {
        mutex_guard all(proc_lock);
        mutex_guard held(*p->lock);
        if (procfs_caller_is_linux(caller))
            procfs_status_linux(p, text);
        else
            procfs_status_zorvik(p, target, text);
    }
    return text.serve(io);
}

// A process's statistics in the Linux layout.

namespace {

// What the stat and statm files both draw on. It is kept on the heap by its users, who free it
// through a scope guard.
struct process_figures {
    proc2_info info;
    timeval total;
    vaddr_t first_start, first_end;
    uint64_t vsize_pages;
    rlim_t rss_limit;
};

// Takes the figures of the address space first, under the map's lock, and lets go of the space
// before the process's locks are taken for the rest. When the space cannot be referenced the error
// comes back before anything is filled in, and stat and statm both fail with it.
int gather(proc* p, process_figures* figures)
{
    vmspace* vm;
    TRY(proc_vmspace_getref(p, &vm));
    {
        vm_map_lock_read(&vm->map);
        // Only the first entry that is not a submap counts; it supplies the pair of addresses in
        // the stat line.
        for (const vm_map_entry* entry = vm->map.header.next; entry != &vm->map.header; entry = entry->next)
            if (!entry->is_submap()) {
                figures->first_start = entry->start;
                figures->first_end = entry->end;
                break;
            }
        figures->vsize_pages = atop(vm->map.size);
        vm_map_unlock_read(&vm->map);
    }
    uvmspace_free(vm);
    mutex_guard all(proc_lock);
    mutex_guard held(*p->lock);
    fill_kproc2(p, &figures->info, false);
    calcru(p, nullptr, nullptr, nullptr, &figures->total);
    figures->rss_limit = p->limit->limits[RLIMIT_RSS].rlim_cur;
    return 0;
}

// Converts a time to hundredths of a second and drops the remainder: 3 seconds and 250000
// microseconds give 325, and 9999 microseconds alone give 0.
unsigned long long hundredths(int64_t seconds, int64_t microseconds)
{
    return static_cast<unsigned long long>((seconds * 1000000 + microseconds) / 10000);
}

} // namespace

int procfs_do_pid_stat(lwp*, lwp* target, procfs_node*, uio* io)
{
    static constexpr char STATES[] = "0RRSTZXR8";
    auto* figures = kmem_new<process_figures>();
    scope_exit free_figures([figures] { kmem_delete(figures); });
    TRY(gather(target->process, figures));
    const proc2_info& k = figures->info;
    // The state number picks a letter, so 3 gives S and 5 gives Z. The bound leaves out the
    // string's terminator, and a number outside the table is shown as 0.
    const char state = k.state >= 0 && size_t(k.state) < sizeof STATES - 1 ? STATES[k.state] : '0';
    // The field is printed unsigned, where -1 would come out as 4294967295; a process without a
    // terminal shows 0 instead.
    const int32_t terminal = k.terminal == -1 ? 0 : k.terminal;
    uint64_t voluntary = 0, involuntary = 0;
    {
        proc* p = target->process;
        // gather() has released this lock, so it is taken again to keep the list of threads still
        // during the sum. The switch counts may therefore be a little newer than the other
        // figures.
        mutex_guard held(*p->lock);
        for (lwp* l : p->lwps) {
            voluntary += l->rusage.ru_nvcsw;
            involuntary += l->rusage.ru_nivcsw;
        }
    }
    text_buffer text(LINUX_BUFFER);
    // Readers of this layout find the fields by position, so a figure with no source here is
    // printed as a fixed number and not left out, and a new field may not be put in the middle.
    // The parentheses mark off the command name, which may itself hold spaces.
    text.add("%d (%s) %c %d %d %d %u %d %u ", k.pid, k.comm, state, k.ppid, k.pgid, k.sid, unsigned(terminal),
             k.terminal_pgid, k.flags);
    text.add("%llu %lu %llu %lu ", static_cast<unsigned long long>(k.minflt),
             static_cast<unsigned long>(target->process->stats->children.ru_minflt),
             static_cast<unsigned long long>(k.majflt),
             static_cast<unsigned long>(target->process->stats->children.ru_majflt));
    const auto& children = target->process->stats->children;
    text.add("%llu %llu %llu %llu ", hundredths(k.user_time.seconds, k.user_time.microseconds),
             hundredths(k.system_time.seconds, k.system_time.microseconds),
             hundredths(children.ru_utime.tv_sec, children.ru_utime.tv_usec),
             hundredths(children.ru_stime.tv_sec, children.ru_stime.tv_usec));
    // The stored nice value is centred on 20: 20 is shown as 0 and 30 as 10.
    text.add("%d %d %llu %lld ", int(k.priority), int(k.nice) - 20,
             static_cast<unsigned long long>(k.lwp_count), static_cast<long long>(figures->total.tv_sec));
    text.add("%llu %lld %llu %lld ", hundredths(k.start_time.seconds, k.start_time.microseconds),
             static_cast<long long>(figures->vsize_pages),
             static_cast<unsigned long long>(k.resident_pages) * 4,
             static_cast<long long>(figures->rss_limit));
    text.add("%lu %llu %lu %lu %lu ", static_cast<unsigned long>(figures->first_start),
             static_cast<unsigned long long>(figures->first_end), 0x7fff7000ul, 0ul, 0ul);
    // Only the first word of each signal set is shown; the second of the four fields is a fixed 0.
    text.add("%u %u %u %u ", k.pending.bits[0], 0u, k.ignored.bits[0], k.caught.bits[0]);
    text.add("%llu %llu %llu %d %llu\n", static_cast<unsigned long long>(k.wchan),
             static_cast<unsigned long long>(voluntary), static_cast<unsigned long long>(involuntary),
             k.exit_signal, static_cast<unsigned long long>(k.cpu));
    return text.serve(io);
}

int procfs_do_pid_statm(lwp*, lwp* target, procfs_node*, uio* io)
{
    auto* figures = kmem_new<process_figures>();
    scope_exit free_figures([figures] { kmem_delete(figures); });
    TRY(gather(target->process, figures));
    const proc2_info& k = figures->info;
    text_buffer text(LINUX_BUFFER);
    // Seven counts in pages, again found by position: the fifth and the last are fixed zeros, and
    // the sixth is data and stack together.
    text.add("%lu %lu %lu %lu %lu %lu %lu\n", static_cast<unsigned long>(figures->vsize_pages),
             static_cast<unsigned long>(k.resident_pages), static_cast<unsigned long>(k.isrss),
             static_cast<unsigned long>(k.text_pages), 0ul,
             static_cast<unsigned long>(k.data_pages + k.stack_pages), 0ul);
    return text.serve(io);
}

// The system's files in the Linux layouts.

// The processor's description in the Linux layout, or the size it needs as a negative number. The
// DECstation's processors have nothing to say here.
static int procfs_getcpuinfstr(char* buffer, size_t* length)
{
    // With no room at all, not even the terminator may be written.
    if (*length > 0)
        buffer[0] = '\0';
    *length = 0;
    return 0;
}

int procfs_docpuinfo(lwp*, proc*, procfs_node*, uio* io)
{
    size_t size = LINUX_BUFFER;
    for (;;) {
        char* buffer = static_cast<char*>(kmem_alloc(size, KM_SLEEP));
        size_t length = size;
        const int needed = procfs_getcpuinfstr(buffer, &length);
        // A negative result asks for a larger buffer: -20000 makes the next round allocate 20000
        // bytes. The description above returns 0 and sets the length to 0, so the loop ends in its
        // first round and the file is empty.
        if (needed < 0) {
            kmem_free(buffer, size);
            size = size_t(-needed);
            continue;
        }
        const int error = uiomove_frombuf(buffer, length, io);
        kmem_free(buffer, size);
        return error;
    }
}

int procfs_docpustat(lwp*, proc*, procfs_node*, uio* io)
{
    // The first processor's ticks serve both the line of totals and its own line.
    const cpu_info* ci = cpu_infos[0];
    const uint64_t* ticks = ci->data.sched.state_ticks;
    auto tick = [&](cpu_time_state state) { return static_cast<unsigned long long>(ticks[state]); };
    text_buffer text(LINUX_BUFFER);
    text.add("cpu %llu %llu %llu %llu\n", tick(CP_USER), tick(CP_NICE), tick(CP_SYS), tick(CP_IDLE));
    text.add("cpu%d %llu %llu %llu %llu\n", 0, tick(CP_USER), tick(CP_NICE), tick(CP_SYS), tick(CP_IDLE));
    // Has to come before cpu_counts is read, as it brings those totals up to date from the
    // processors' own counts.
    cpu_count_sync(true);
    timeval boot;
    getmicroboottime(&boot);
    // No count of pages swapped in is kept.
    text.add("disk 0 0 0 0\npage %u %u\nswap %u %u\nintr %lld\nctxt %lld\nbtime %lld\n",
             unsigned(uvmexp.pageins), unsigned(uvmexp.pd_pageouts), 0u, unsigned(uvmexp.pgswapout),
             static_cast<long long>(cpu_counts[CPU_COUNT_INTERRUPTS]),
             static_cast<long long>(cpu_counts[CPU_COUNT_SWITCHES]), static_cast<long long>(boot.tv_sec));
    // A cut text is refused here and not served in part.
    if (text.full())
        return ENAMETOOLONG;
    return text.serve(io);
}

int procfs_domeminfo(lwp*, proc*, procfs_node*, uio* io)
{
    cpu_count_sync(true);
    const uint64_t free = uint64_t(uvm_availmem(false));
    const uint64_t total = uint64_t(uvmexp.npages);
    const uint64_t anon = uint64_t(cpu_counts[CPU_COUNT_ANON_UNKNOWN] + cpu_counts[CPU_COUNT_ANON_CLEAN] +
                                   cpu_counts[CPU_COUNT_ANON_DIRTY]);
    const uint64_t exec = uint64_t(cpu_counts[CPU_COUNT_EXEC_PAGES]);
    // Program pages are counted among the file pages as well, so they are taken out here and added
    // again for the cached figure. With 160 file pages of which 40 are programs, Buffers stands
    // for 120 pages and Cached for the anonymous pages plus 160.
    const uint64_t file = uint64_t(cpu_counts[CPU_COUNT_FILE_UNKNOWN] + cpu_counts[CPU_COUNT_FILE_CLEAN] +
                                   cpu_counts[CPU_COUNT_FILE_DIRTY]) -
                          exec;
    const uint64_t swap_total = uint64_t(uvmexp.swpages), swap_used = uint64_t(uvmexp.swpginuse);
    auto bytes = [](uint64_t pages) { return static_cast<unsigned long>(ptoa(pages)); };
    // The page size is divided first: with pages of 4096 bytes each page counts as 4 kB, so 10
    // pages give 40.
    auto kb = [](uint64_t pages) { return static_cast<unsigned long>(pages * (PAGE_SIZE / 1024)); };
    text_buffer text(LINUX_BUFFER);
    text.add("        total:    used:    free:  shared: buffers: cached:\n"
             "Mem:  %8lu %8lu %8lu %8lu %8lu %8lu\n"
             "Swap: %8lu %8lu %8lu\n"
             "MemTotal:  %8lu kB\nMemFree:   %8lu kB\nMemShared: %8lu kB\nBuffers:   %8lu kB\n"
             "Cached:    %8lu kB\nSwapTotal: %8lu kB\nSwapFree:  %8lu kB\n",
             bytes(total), bytes(total - free), bytes(free), 0ul, bytes(file), bytes(anon + file + exec),
             bytes(swap_total), bytes(swap_used), bytes(swap_total - swap_used), kb(total), kb(free), 0ul,
             kb(file), kb(anon + file + exec), kb(swap_total), kb(swap_total - swap_used));
    return text.serve(io);
}

int procfs_dodevices(lwp*, proc*, procfs_node*, uio* io)
{
    text_buffer text(LINUX_BUFFER);
    {
        // Keeps the table of drivers unchanged across both lists. The buffer is allocated
        // beforehand, so the lock is not held while memory is waited for.
        mutex_guard held(device_lock);
        text.add("Character devices:\n");
        // A major number of -1 means that the driver has no device of that kind, so a driver may
        // stand in one list or in both.
        for (int i = 0; i < max_devsw_convs; i++)
            if (devsw_conv[i].name && devsw_conv[i].char_major != -1)
                text.add("%3d %s\n", devsw_conv[i].char_major, devsw_conv[i].name);
        text.add("\nBlock devices:\n");
        for (int i = 0; i < max_devsw_convs; i++)
            if (devsw_conv[i].name && devsw_conv[i].block_major != -1)
                text.add("%3d %s\n", devsw_conv[i].block_major, devsw_conv[i].name);
    }
    if (text.full())
        return ENAMETOOLONG;
    return text.serve(io);
}

int procfs_doloadavg(lwp*, proc*, procfs_node*, uio* io)
{
    averunnable.fscale = LOAD_SCALE;
    auto whole = [](uint32_t v) { return int(v >> LOAD_SHIFT); };
    // The averages are fixed-point numbers with 11 bits of fraction, so 2048 is a load of 1. For
    // 3072 the whole part is 1, and 307200 >> 11 = 150 leaves 50: "1.50". The product is made in
    // 64 bits because in 32 it would overflow from a load of about 20971.
    auto part = [](uint32_t v) { return int(((uint64_t(v) * 100) >> LOAD_SHIFT) % 100); };
    char text[128];
    const uint32_t* a = averunnable.ldavg;
    const int length =
        snprintf(text, sizeof text, "%d.%02d %d.%02d %d.%02d %d/%d %d\n", whole(a[0]), part(a[0]),
                 whole(a[1]), part(a[1]), whole(a[2]), part(a[2]), 1, nprocs, LINUX_MAX_PID);
    return uiomove_frombuf(text, size_t(length), io);
}

int procfs_douptime(lwp*, proc*, procfs_node*, uio* io)
{
    timeval up;
    microuptime(&up);
    // Idle time is the first processor's alone, in ticks of hz to the second. With 12345 ticks at
    // 256 a second, 48 seconds and 57 ticks remain, and 5700 / 256 gives 22: "48.22".
    const uint64_t idle = cpu_infos[0]->data.sched.state_ticks[CP_IDLE];
    const uint64_t rate = uint64_t(hz);
    char text[96];
    const int length =
        snprintf(text, sizeof text, "%lld.%02lu %llu.%02llu\n", static_cast<long long>(up.tv_sec),
                 static_cast<unsigned long>(up.tv_usec / 10000), static_cast<unsigned long long>(idle / rate),
                 static_cast<unsigned long long>(((idle % rate) * 100 / rate) % 100));
    return uiomove_frombuf(text, size_t(length), io);
}

// One mount's line.
static void procfs_format_sfs(const struct statvfs* sfs, text_buffer& text)
{
    // The names of two file system types are changed to the ones Linux programs look for; others
    // are shown as they are.
    const char* type = sfs->f_fstypename;
    if (strcmp(type, "procfs") == 0)
        type = "proc";
    else if (strcmp(type, "ext2fs") == 0)
        type = "ext2";
    const uint64_t flags = sfs->f_flag;
    // The first option is always present and has no comma, so each later one brings its own:
    // "rw,nosuid,nodev". The two zeros fill the last columns of the Linux layout.
    text.add("%s %s %s %s%s%s%s%s%s 0 0\n", sfs->f_mntfromname, sfs->f_mntonname, type,
             (flags & MNT_RDONLY) ? "ro" : "rw", (flags & MNT_NOSUID) ? ",nosuid" : "",
             (flags & MNT_NOEXEC) ? ",noexec" : "", (flags & MNT_NODEV) ? ",nodev" : "",
             (flags & MNT_SYNCHRONOUS) ? ",sync" : "", (flags & MNT_NOATIME) ? ",noatime" : "");
}

int procfs_domounts(lwp* caller, proc*, procfs_node*, uio* io)
{
    auto* sfs = kmem_new<struct statvfs>();
    scope_exit free_sfs([sfs] { kmem_delete(sfs); });
    // The number of mounts has no fixed bound, so this buffer grows where the others would cut the
    // text.
    text_buffer text(LINUX_BUFFER, text_buffer::GROWS);
    bool root_listed = false;
    {
        mount_iterator mounts;
        while (mount* mp = mounts.next()) {
            // A mount that cannot give its statistics is left out, and the rest are still listed.
            if (dostatvfs(mp, sfs, caller, MNT_WAIT, false) != 0)
                continue;
            if (strcmp(sfs->f_mntonname, "/") == 0)
                root_listed = true;
            procfs_format_sfs(sfs, text);
        }
    }
    // When no line names "/", as can happen to a caller with a changed root, the mount that its
    // root directory lies on is added at the end. That line comes from the statistics kept in the
    // mount, without asking the file system.
    vnode* own_root = caller->process->cwdi->rdir;
    if (!root_listed && own_root)
        procfs_format_sfs(&own_root->mount->stat, text);
    return text.serve(io);
}

int procfs_doversion(lwp* caller, proc* p, procfs_node*, uio* io)
{
    static constexpr size_t VERSION_LINE = 80;
    char line[VERSION_LINE + 1];
    {
        sysctl_lock(false);
        const char* banner = kernel_version();
        const char* end = strchr(banner, '\n');
        // Takes the banner's first line without its newline, or all of it when it has none, and at
        // most 80 characters; the array has one byte more for the terminator.
        const size_t length = min(end ? size_t(end - banner) : strlen(banner), VERSION_LINE);
        memcpy(line, banner, length);
        line[length] = '\0';
        sysctl_unlock();
    }
    text_buffer text(LINUX_BUFFER);
    // The name before the @ is the emulation of the caller, not of the process whose directory is
    // read; the host word and the compiler version are constants of this code.
    text.add("%s version %s (%s@%s) (gcc version %s) %s\n", ostype, osrelease,
             emulation_name(caller->process), HOST_WORD, COMPILER_VERSION, line);
    (void)p;
    return text.serve(io);
}
