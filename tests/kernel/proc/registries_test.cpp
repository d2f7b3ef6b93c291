// What modules may add: event filters and executable formats.

#include "kern/exec/emul.h"
#include "kern/exec/exec.h"
#include "kern/fd/event.h"
#include "kern/proc/proc.h"
#include "kernel_test.h"
#include "uvm/object.h"

// Registers event filters and executable formats, checks the refusals for entries already there,
// and removes what it added, so both registries end as they began.
KERNEL_TEST(filters_get_numbers_that_are_reused)
{
    static constexpr filterops ops = {};
    int first, second, third;
    CHECK_EQ(kfilter_register("EVFILT_READ", &ops, nullptr), EEXIST);
    // A filter of the system's own can be neither registered again nor removed.
    CHECK_EQ(kfilter_unregister("EVFILT_READ"), EINVAL);
    CHECK_EQ(kfilter_register("first", &ops, &first), 0);
    CHECK_EQ(kfilter_register("second", &ops, &second), 0);
    CHECK(first >= int(EVFILT_SYSCOUNT) && second == first + 1);
    CHECK_EQ(kfilter_unregister("first"), 0);
    CHECK_EQ(kfilter_unregister("first"), ENOENT);
    CHECK_EQ(kfilter_register("third", &ops, &third), 0);
    // The number freed by "first" is handed out again, although "second" still holds the one above
    // it.
    CHECK_EQ(third, first);
    CHECK_EQ(kfilter_unregister("second"), 0);
    CHECK_EQ(kfilter_unregister("third"), 0);
}

KERNEL_TEST(formats_share_a_trampoline_and_stay_while_in_use)
{
    CHECK_EQ(exec_add(curproc()->execsw, 1), EEXIST);
    CHECK_EQ(exec_remove(curproc()->execsw, 1), EBUSY);

    static constexpr char code[] = "trampoline";
    uvm_object* trampoline = nullptr;
    // A copy with its own code and object pointer, so that the trampoline counted below belongs to
    // these two formats alone.
    emul foreign = emul_zorvik;
    foreign.sigcode = code;
    foreign.sigcode_end = code + sizeof(code);
    foreign.sigobject = &trampoline;
    execsw formats[2] = {};
    formats[0].emul = formats[1].emul = &foreign;
    formats[0].makecmds = [](lwp*, exec_state*) { return ENOEXEC; };
    formats[1].makecmds = [](lwp*, exec_state*) { return EINVAL; };

    CHECK_EQ(exec_add(formats, countof(formats)), 0);
    // Read before the removal, which clears the pointer; each of the two formats holds one
    // reference.
    const int references = trampoline ? trampoline->refs : 0;
    CHECK_EQ(exec_remove(formats, countof(formats)), 0);
    CHECK_EQ(references, 2);
    CHECK(!trampoline);
}
