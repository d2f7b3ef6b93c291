// Process 1, from its birth in the kernel to the first user program.

#include "abi/reboot.h"
#include "arch/mips/copy.h"
#include "kern/debugger/ddb.h"
#include "kern/device/root.h"
#include "kern/exec/exec.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/tty/cons.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Turns process 1 into the first user program. start_init() waits for start_init_release(), maps a
// page at the top of the user stack, and then tries paths until an exec succeeds. The default
// paths go first, in this order; when they run out, or if RB_ASKNAME is set, the console is asked.
// Returning from start_init() is what enters the program.
static constexpr const char* initpaths[] = {"/sbin/init", "/sbin/oinit", "/sbin/init.bak", "/rescue/init"};
static constexpr size_t ANSWER_SIZE = 129;

// Set once the root is mounted and the daemons run; guarded by proc_lock.
static bool start_init_exec;

void start_init_release()
{
    mutex_guard held(proc_lock);
    start_init_exec = true;
    // The waiter tests the flag under the same lock, so this wakeup cannot fall between its test
    // and its sleep.
    cv_broadcast(&lbolt);
}

static void check_console()
{
    vnode_ref console;
    const int error = namei_simple_kernel("/dev/console", NSM_FOLLOW_NOEMULROOT, console.out());
    // A missing console is mentioned only in verbose or debug boots, other lookup errors always.
    // Neither stops the start-up.
    if (error == ENOENT && (boothowto & (RB_VERBOSE | RB_DEBUG)))
        printf("warning: no /dev/console\n");
    else if (error != 0 && error != ENOENT)
        printf("warning: lookup /dev/console: error %d\n", error);
}

// Exec takes its arguments from user space, so there has to be some.
static void map_argument_page(vmspace* vm)
{
    // The topmost page of the stack, because try_program() pushes downwards from USRSTACK.
    vaddr_t address = USRSTACK - PAGE_SIZE;
    if (uvm_map(&vm->map, &address, PAGE_SIZE, nullptr, UVM_UNKNOWN_OFFSET, 0,
                uvm_mapflag(VM_PROT_RW, VM_PROT_RW, UVM_INH_COPY, UVM_ADV_NORMAL,
                            UVM_FLAG_FIXED | UVM_FLAG_OVERLAY | UVM_FLAG_COPYONW)) != 0)
        panic("init: couldn't allocate argument space");
    vm->maxsaddr = address;
}

// `next` counts the default paths that have been used.
static const char* ask_for_path(size_t* next, char* answer)
{
    for (;;) {
        const char* suggestion = *next < countof(initpaths) ? initpaths[*next] : nullptr;
        printf("init path");
        if (suggestion)
            printf(" (default %s)", suggestion);
        printf(": ");
        // A negative count from the console is taken as an empty answer, and the terminator lands
        // at index 128 at the most.
        answer[clamp(cngetsn(answer, ANSWER_SIZE - 1), 0, ANSWER_SIZE - 1)] = '\0';

        if (answer[0] == '/')
            return answer;
        // Accepting the default uses it up, so if it fails the next question suggests the path
        // after it. Once all four are used, an empty answer only brings the hint below.
        if (answer[0] == '\0' && suggestion)
            return initpaths[(*next)++];
        if (strcmp(answer, "halt") == 0)
            kern_reboot(RB_HALT, nullptr);
        if (strcmp(answer, "reboot") == 0)
            kern_reboot(RB_AUTOBOOT, nullptr);
        if (strcmp(answer, "ddb") == 0)
            console_debugger();
        else
            printf("use absolute path, \"ddb\", \"halt\", or \"reboot\"\n");
    }
}

static const char* choose_path(size_t* next, char* answer)
{
    if (!(boothowto & RB_ASKNAME)) {
        // Without RB_ASKNAME the first four calls return the four defaults. The fifth turns asking
        // on and begins again with the first path as the suggestion.
        if (*next < countof(initpaths))
            return initpaths[(*next)++];
        boothowto |= RB_ASKNAME;
        *next = 0;
    }
    return ask_for_path(next, answer);
}

// Copies data to just below *top, and moves that down.
static vaddr_t push(vaddr_t* top, const void* data, size_t size)
{
    *top -= size;
    if (int error = copyout(data, user_ptr<void>(*top), size))
        panic("copyout %d", error);
    return *top;
}

static int try_program(const char* path)
{
    static constexpr char SINGLE_USER[] = "-s";
    vaddr_t top = USRSTACK;
    // Outside single-user mode this is 0, which then ends the argument vector right after the
    // program's name.
    const vaddr_t flags = boothowto & RB_SINGLE ? push(&top, SINGLE_USER, sizeof(SINGLE_USER)) : 0;
    const vaddr_t user_path = push(&top, path, strlen(path) + 1);
    // The first argument is the last part of the path, inside the string already pushed: for
    // "/sbin/init" the last slash is at 5, so it points 6 bytes in, at "init". Every path that
    // gets here starts with a slash, so strrchr() finds one.
    const vaddr_t vector[] = {user_path + (strrchr(path, '/') + 1 - path), flags, 0};
    // The strings may have any length, so the top is rounded down before the pointers go below
    // them.
    top &= ~STACK_ALIGNBYTES;
    const exec_vector args(push(&top, vector, sizeof(vector)));
    return execve1(curlwp, true, user_ptr<const char>(user_path), -1, args, nullptr);
}

void start_init(void*)
{
    proc* p = curproc();
    strncpy(p->comm, "init", MAXCOMLEN);
    {
        mutex_guard held(proc_lock);
        // Other threads may sleep on lbolt and other events may wake it, so only the flag ends the
        // wait.
        while (!start_init_exec)
            cv_wait(&lbolt, &proc_lock);
    }
    check_console();
    map_argument_page(p->vmspace);

    char answer[ANSWER_SIZE];
    for (size_t next = 0;;) {
        const char* path = choose_path(&next, answer);
        if (path != initpaths[0] || (boothowto & RB_ASKNAME))
            printf("init: trying %s\n", path);
        const int error = try_program(path);
        // The exec succeeded and has set up the new program's registers; returning from here goes
        // to user mode.
        if (error == EJUSTRETURN)
            return;
        printf("exec %s: error %d\n", path, error);
    }
}
