/*
 * Chooses at exec which of three protections a program gets, then applies them: address
 * randomisation, a ban on memory both writable and executable, and a limit on repeated crashes.
 * The choice is made from the switches and the program's note by pax_setup_elf_flags(), held in
 * the exec state, and copied to the process by pax_set_flags(), which must come before anything
 * that asks has_policy(). Offsets for the image, linker and stack go by the exec state; later
 * mappings and protection checks go by the process. Crash records hang from the program's vnode
 * instead, so they outlive the process that crashed.
 */
#include "kern/security/pax.h"

#include "abi/mman.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/exec/exec.h"
#include "kern/log/printf.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/bits.h"
#include "lib/format.h"
#include "uvm/uvm.h"

// The switches are plain words, read without a lock. A global policy applies unless a program refuses it;
// any other only if the program asks for it.
static int pax_mprotect_enabled = 1, pax_mprotect_global = 1, pax_mprotect_debug;
// At 0 tracing changes nothing: the policy stays on traced programs, and pax_mprotect_prot()
// grants nothing.
static int pax_mprotect_ptrace = 1; // 1: traced programs are exempt; 2: a debugger may also write any text
static int pax_aslr_enabled = 1, pax_aslr_global = 1, pax_aslr_debug;
static int pax_aslr_flags, pax_aslr_rand;
static int pax_segvguard_enabled = 1, pax_segvguard_global;
static int pax_segvguard_expiry = 120, pax_segvguard_suspension = 600, pax_segvguard_maxcrashes = 5;

// pax_aslr_flags: what is not to be randomised,
enum : int { ASLR_STACK = 0x1, ASLR_STACK_GAP = 0x2, ASLR_MMAP = 0x4, ASLR_EXEC = 0x8, ASLR_RTLD = 0x10 };
// and whether pax_aslr_rand takes the place of every random number.
static constexpr int ASLR_FIXED = 0x20;

// Random bits of each address.
static constexpr int MMAP_BITS = 16, STACK_BITS = 8, EXEC_BITS = 12;

// The stack's reserved range, less an eighth for it to move in.
static constexpr size_t LARGEST_STACK = 28 << 20;

// 28 MiB is 32 MiB less its eighth, 4 MiB; pax_aslr_stack() keeps its shift below an eighth of the
// size it is given.
void pax_init() { maxsmap = LARGEST_STACK; }

void pax_setup_elf_flags(exec_state* state, uint32_t note)
{
    // The global switch decides which note bit is read; the other is ignored. With the defaults
    // and an empty note, a program gets PAX_ASLR and PAX_MPROTECT but not PAX_SEGVGUARD, whose
    // global switch is off.
    auto choose = [note](uint32_t policy, int enabled, int global, uint32_t wanted, uint32_t refused) {
        return enabled && (global ? !(note & refused) : (note & wanted) != 0) ? policy : 0;
    };
    state->pax_flags = choose(PAX_ASLR, pax_aslr_enabled, pax_aslr_global, PAX_NOTE_ASLR, PAX_NOTE_NOASLR) |
                       choose(PAX_MPROTECT, pax_mprotect_enabled, pax_mprotect_global, PAX_NOTE_MPROTECT,
                              PAX_NOTE_NOMPROTECT) |
                       choose(PAX_SEGVGUARD, pax_segvguard_enabled, pax_segvguard_global, PAX_NOTE_SEGVGUARD,
                              PAX_NOTE_NOSEGVGUARD);
}

// From here on the process keeps its own copy, so a later change to an enabled or global switch
// does not alter the policies of a running program.
void pax_set_flags(exec_state* state, proc* p)
{
    p->pax_flags = state->pax_flags;
    if (pax_mprotect_ptrace && p->is_traced())
        p->pax_flags &= ~PAX_MPROTECT;
}

static bool has_policy(const lwp* l, uint32_t policy) { return l->process->pax_flags & policy; }

// Under the policy a mapping can never gain a right it was not made with, save those in `extra`.
// With active read (1), extra execute (4) and a maximum of 7, the result is 5, so write cannot be
// added later. `extra` cannot exceed `maxprot` either.
int pax_mprotect_maxprotect(const char*, size_t, lwp* l, int active, int extra, int maxprot)
{
    return has_policy(l, PAX_MPROTECT) ? (active | extra) & maxprot : maxprot;
}

// Only write and execute together are refused; either alone passes. The file and line serve the
// debug message only.
int pax_mprotect_validate(const char* file, size_t line, lwp* l, int prot)
{
    if (!(prot & PROT_WRITE) || !(prot & PROT_EXEC) || !has_policy(l, PAX_MPROTECT))
        return 0;
    if (pax_mprotect_debug)
        printf("%s: %s,%zu: %d.%d (%s): WX rejected\n", __func__, file, line, l->process->pid, l->lid,
               l->process->comm);
    return EACCES;
}

// Grants nothing unless the switch is 2 or more and the thread's process is under the policy.
int pax_mprotect_prot(lwp* l)
{
    return has_policy(l, PAX_MPROTECT) && pax_mprotect_ptrace >= 2 ? UVM_EXTRACT_PROT_ALL : 0;
}

// For use during exec. A set bit in pax_aslr_flags turns its kind off, so 0 randomises everything.
static bool randomises(const exec_state* state, int what)
{
    return (state->pax_flags & PAX_ASLR) && !(pax_aslr_flags & what);
}

// The result lies between 0 and 2^count - 1. A fixed value is cut to size as well: 0x12345 asked
// for 8 bits gives 0x45.
static uint32_t random_bits(int count)
{
    return (pax_aslr_flags & ASLR_FIXED ? pax_aslr_rand : cprng_fast32()) & (bit(count) - 1);
}

void pax_aslr_init_vm(lwp* l, vmspace* vm, exec_state* state)
{
    // Cleared first, so that an address space whose mappings are not to be randomised has no shift
    // at all.
    vm->aslr_delta_mmap = 0;
    if (!has_policy(l, PAX_ASLR) || !randomises(state, ASLR_MMAP))
        return;
    // In whole pages, so that adding it keeps an address page-aligned. With 4 KiB pages, 16 bits
    // reach just short of 256 MiB.
    vm->aslr_delta_mmap = ptoa(random_bits(MMAP_BITS));
    if (pax_aslr_debug)
        uprintf("%s: delta_mmap=%#jx/%u\n", __func__, uintmax_t{vm->aslr_delta_mmap}, MMAP_BITS);
}

// Kept out of line so that its text buffer takes no stack in pax_aslr_mmap() when debugging is
// off.
[[gnu::noinline]] static void describe_mmap(bool applying, vaddr_t address, vaddr_t hint, int flags)
{
    char text[64];
    snprintb(text, sizeof text, "\20\1SHARED\2PRIVATE\5FIXED\15ANON", flags);
    uprintf(applying ? "%s: applying to %#jx orig_addr=%#jx f=%s\n"
                     : "%s: not applying to %#jx orig_addr=%#jx f=%s\n",
            "pax_aslr_mmap", uintmax_t{address}, uintmax_t{hint}, text);
}

void pax_aslr_mmap(lwp* l, vaddr_t* address, vaddr_t hint, int flags)
{
    if (!has_policy(l, PAX_ASLR) || (pax_aslr_flags & ASLR_MMAP))
        return;
    // A fixed address is never moved, nor is an anonymous mapping for which the caller gave a
    // hint. A file mapping moves even with a hint.
    const bool applying = !(flags & MAP_FIXED) && (hint == 0 || !(flags & MAP_ANON));
    if (pax_aslr_debug)
        describe_mmap(applying, *address, hint, flags);
    if (!applying)
        return;
    // The shift was drawn once by pax_aslr_init_vm(), so all mappings of a process move by the
    // same amount. A map filled from the top moves down, and one filled from the bottom moves up.
    const vmspace* vm = l->process->vmspace;
    *address += vm->map.flags & VM_MAP_TOPDOWN ? -vm->aslr_delta_mmap : vm->aslr_delta_mmap;
    if (pax_aslr_debug)
        uprintf("%s: result %#jx\n", __func__, uintmax_t{*address});
}

// The alignment must be zero or a power of two, since both the shift and the mask rely on it. Zero
// stands for a page.
vaddr_t pax_aslr_offset(vaddr_t alignment)
{
    const vaddr_t unit = alignment != 0 ? alignment : PAGE_SIZE;
    const size_t log = ilog2(unit);
    const uint32_t random = random_bits(EXEC_BITS);
    // The lower limit of one unit means that the offset is never zero. With a unit of 0x1000, a
    // random 0x123 gives 0x123000, and 0 gives 0x1000.
    const vaddr_t delta = random << log, offset = max(delta & ~(unit - 1), unit);
    if (pax_aslr_debug)
        uprintf("%s: rand=%#x l2=%#zx pax_align=%#zx delta=%#zx offset=%#jx\n", __func__, random, log, unit,
                delta, uintmax_t{offset});
    return offset;
}

// Without randomisation there is still an offset of at least a page, or of the alignment if that
// is larger.
vaddr_t pax_aslr_exec_offset(exec_state* state, vaddr_t alignment)
{
    return randomises(state, ASLR_EXEC) ? pax_aslr_offset(alignment) : max(alignment, PAGE_SIZE);
}

// Signed, because a top-down layout moves the linker towards lower addresses: 0x5000 becomes
// -0x5000. Unlike the exec offset, this is zero when randomisation is off.
int64_t pax_aslr_rtld_offset(exec_state* state, vaddr_t alignment, bool topdown)
{
    const int64_t offset = randomises(state, ASLR_RTLD) ? pax_aslr_offset(alignment) : 0;
    return topdown ? -offset : offset;
}

void pax_aslr_stack(exec_state* state, size_t* max_stack_size)
{
    if (!randomises(state, ASLR_STACK))
        return;
    // The mask keeps the shift below an eighth of the stack, and the low bits stay clear, so it is
    // a whole number of pages. For 32 MiB the mask is 0x3fffff, which passes the largest draw,
    // 0xff pages. The floor of 1 makes the mask 0 for a size under 8, where 0 - 1 would wrap round
    // and limit nothing.
    const unsigned long delta = ptoa(random_bits(STACK_BITS)) & (max<size_t>(*max_stack_size / 8, 1) - 1);
    if (pax_aslr_debug)
        uprintf("%s: old minsaddr=%#jx delta=%#lx new minsaddr=%#lx\n", __func__,
                uintmax_t{state->stack_min_addr}, delta, state->stack_min_addr - delta);
    // Both drop by the same amount, so their difference, the far end of the stack's range, stays
    // where it was.
    state->stack_min_addr -= delta;
    *max_stack_size -= delta;
}

size_t pax_aslr_stack_gap(exec_state* state)
{
    if (!randomises(state, ASLR_STACK_GAP))
        return 0;
    // Bytes, not pages: anything from 0 to one less than the page size, and not aligned.
    const size_t gap = random_bits(PAGE_SHIFT);
    if (pax_aslr_debug)
        uprintf("%s: stack gap=%#x\n\n", __func__, gap);
    return gap;
}

// One user's crashes of one program. Records are only ever added, at the head, until the vnode is reclaimed.
struct pax_segvguard_record {
    // The head of the list is the vnode's `segvguard`, with one record for each real user id.
    pax_segvguard_record* next;
    uid_t uid;
    // Since the current count began; back to 0 when a suspension starts.
    size_t crashes;
    time_t expiry;    // of the count
    time_t suspended; // until then
};

static void count_crash(pax_segvguard_record* record, const char* name, time_t now)
{
    // The time runs from the first crash of a count and is not extended by later ones. A crash
    // after it restarts the count at 1, since this crash is the first of the new one. A suspension
    // leaves the expiry at 0, so the first crash counted after it also comes here.
    if (record->expiry < now) {
        log(LOG_INFO, "PaX Segvguard: [%s] Suspension expired.\n", name);
        *record = {record->next, record->uid, 1, now + pax_segvguard_expiry, 0};
    } else if (++record->crashes >= size_t(pax_segvguard_maxcrashes)) {
        // With the defaults, the fifth crash within 120 seconds suspends the program for 600. The
        // first of them was counted by pax_segvguard() when it made the record.
        log(LOG_ALERT, "PaX Segvguard: [%s] Suspending execution for %d seconds after %zu crashes.\n", name,
            pax_segvguard_suspension, record->crashes);
        *record = {record->next, record->uid, 0, 0, now + pax_segvguard_suspension};
    }
}

// Serves two moments: with `crashed` set it records a crash, otherwise it asks whether the program
// may be run, and EPERM says no. Records are matched by real user id, so one user's crashes do not
// shut out another.
int pax_segvguard(lwp* l, vnode* vp, const char* name, bool crashed)
{
    if (crashed && !has_policy(l, PAX_SEGVGUARD))
        return 0;
    if (!vp)
        return EFAULT;
    // Only a guarded program has records, whatever the process that now wants to run it is.
    const uid_t uid = kauth_cred_getuid(l->cred);
    pax_segvguard_record* record = vp->segvguard;
    while (record && record->uid != uid)
        record = record->next;
    // The usual way out for a program without crashes. Turning the switch off lifts suspensions at
    // once, though the records remain.
    if (!crashed && (!record || !pax_segvguard_enabled))
        return 0;

    const time_t now = time_second;
    name = name ? name : "unknown";
    // Only a crash gets here without a record, because the check above has already let the other
    // case go.
    if (!record) {
        record = kmem_new<pax_segvguard_record>();
        *record = {vp->segvguard, uid, 1, now + pax_segvguard_expiry, 0};
        // Linked only once it is filled in, so the list never leads to a half-made record.
        vp->segvguard = record;
    } else if (crashed) {
        count_crash(record, name, now);
    } else if (now < record->suspended) {
        // A program suspended at second 1000 for 600 seconds is refused through 1599 and may run
        // again at 1600. A record that is only counting has 0 here and never refuses.
        log(LOG_ALERT, "PaX Segvguard: [%s] Preventing execution due to repeated segfaults.\n", name);
        return EPERM;
    }
    return 0;
}

void pax_segvguard_cleanup(vnode* vp)
{
    // The head moves to the next record before the old one is freed, and ends as null, so a second
    // call does nothing.
    while (vp->segvguard)
        kmem_delete(std::exchange(vp->segvguard, vp->segvguard->next));
}

// Each value is bound directly to its variable above, so a write is seen by the next code that
// reads it.
SYSCTL_SETUP(sysctl_security_pax_setup)
{
    constexpr sysctl_options writable = {.flags = SYSCTL_F_READWRITE};
    const sysctl_dir pax = sysctl_dir(log, {CTL_SECURITY}).node("pax", "PaX (exploit mitigation) features.");

    const sysctl_dir mprotect = pax.node("mprotect", "mprotect(2) W^X restrictions.");
    mprotect.value("enabled", "Restrictions enabled.", &pax_mprotect_enabled, writable);
    mprotect.value("global",
                   "When enabled, unless explicitly specified, apply restrictions to all processes.",
                   &pax_mprotect_global, writable);
    mprotect.value("ptrace",
                   "When enabled, allow ptrace(2) to override mprotect permissions on traced processes",
                   &pax_mprotect_ptrace, writable);
    mprotect.value("debug", "print mprotect changes.", &pax_mprotect_debug, writable);

    const sysctl_dir segvguard = pax.node("segvguard", "PaX segvguard.");
    segvguard.value("enabled", "segvguard enabled.", &pax_segvguard_enabled, writable);
    segvguard.value("global", "segvguard all programs.", &pax_segvguard_global, writable);
    segvguard.value("expiry_timeout", "Entry expiry timeout (in seconds).", &pax_segvguard_expiry, writable);
    segvguard.value("suspend_timeout", "Entry suspension timeout (in seconds).", &pax_segvguard_suspension,
                    writable);
    segvguard.value("max_crashes", "Max number of crashes before expiry.", &pax_segvguard_maxcrashes,
                    writable);

    const sysctl_dir aslr = pax.node("aslr", "Address Space Layout Randomization.");
    aslr.value("enabled", "Restrictions enabled.", &pax_aslr_enabled, writable);
    aslr.value("global", "When enabled, unless explicitly specified, apply to all processes.",
               &pax_aslr_global, writable);
    aslr.value("debug", "Print ASLR selected addresses.", &pax_aslr_debug, writable);
    aslr.value("flags", "Disable/Enable select ASLR features.", &pax_aslr_flags, writable);
    aslr.value("rand", "Use the given fixed random value", &pax_aslr_rand, writable);
    // Fixed when the kernel is built, hence published as constants rather than switches.
    aslr.constant("mmap_len", "Number of bits randomized for mmap(2) calls.", MMAP_BITS);
    aslr.constant("stack_len", "Number of bits randomized for the stack.", STACK_BITS);
    aslr.constant("exec_len", "Number of bits randomized for the PIE exec base.", EXEC_BITS);
}
