/*
 * Puts System V message queues, semaphore sets and shared memory segments through their paces:
 * choice by type, sleeping and waking, undo, limits, access rights and the sysctl listing. Message
 * texts and segments carry a pattern made from a seed, so another process can check them knowing
 * only the seed; for messages that is the type. Where a call must sleep, a child makes it and the
 * parent pauses before acting, and CHECK_CHILD brings the child's outcome back. The objects
 * outlive the processes that made them, which is why tests end with IPC_RMID.
 */
#include "../sysctl/nodes.h"
#include "abi/ipc.h"
#include "abi/mman.h"
#include "abi/vmstat.h"
#include "check.h"

static constexpr uid_t STRANGER = 100;
static constexpr size_t SEGMENT_SIZE = 20000;

// The layout msgsnd() and msgrcv() expect: the type first, then the text. The sizes passed to them
// count the text alone.
struct message {
    long type;
    char text[100];
};

// Hands back the plain result, with errno set, so that callers can expect a failure as well as a
// success. The size may not pass the 100 bytes of the text, as the pattern is written there first.
static int send(int queue, long type, size_t size, int flags = 0)
{
    message out = {type};
    fill_pattern(out.text, size, type);
    return msgsnd(queue, &out, size, flags);
}

// `wanted` is the selector given to msgrcv(), `type` the message that should come out. IPC_NOWAIT
// turns a missing message into a failure instead of a hang.
static void expect_message(int queue, int wanted, long type, size_t size)
{
    message in;
    CHECK_EQ(msgrcv(queue, &in, sizeof(in.text), wanted, IPC_NOWAIT), size);
    CHECK_EQ(in.type, type);
    CHECK(has_pattern(in.text, size, type));
}

static int operate(int set, uint16_t number, int16_t change, int16_t flags = 0)
{
    const sembuf operation = {number, change, flags};
    return semop(set, &operation, 1);
}

static int value_of(int set, int number) { return semctl(set, number, GETVAL, nullptr); }

// Returns -1 when the segment cannot be looked up, which the tests use as the sign that it is gone
// for good.
static int attachments(int segment)
{
    shmid_ds status;
    return shmctl(segment, IPC_STAT, &status) == 0 ? status.shm_nattch : -1;
}

TEST(messages_are_chosen_by_type)
{
    const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600));
    // The size follows from the type (type 7 has 77 bytes), so a message taken by mistake differs
    // in length as well.
    for (long type : {3, 2, 7, 1})
        CHECK_OK(send(queue, type, 11 * type));
    CHECK_ERROR(send(queue, 0, 1), EINVAL);

    message in;
    // The oldest message has 33 bytes and the buffer takes 5. The refused message has to stay in
    // the queue, since it is received in full further down.
    CHECK_ERROR(msgrcv(queue, &in, 5, 0, 0), E2BIG);
    CHECK_ERROR(msgrcv(queue, &in, sizeof(in.text), 4, IPC_NOWAIT), ENOMSG);
    // A positive selector takes the first message of that type, past older ones. Zero takes the
    // oldest whatever its type, here 3.
    expect_message(queue, 7, 7, 77);
    expect_message(queue, 0, 3, 33);
    expect_message(queue, 1, 1, 11);
    // A negative selector takes the lowest type up to its absolute value. Type 2 is the one left,
    // and MSG_NOERROR cuts its 22 bytes down to 5.
    CHECK_EQ(msgrcv(queue, &in, 5, -2, MSG_NOERROR), 5);
    CHECK_OK(msgctl(queue, IPC_RMID, nullptr));
}

TEST(sender_waits_for_room)
{
    const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600));
    // Fills the queue until a send would have to wait, whatever the limits are.
    while (send(queue, 1, 100, IPC_NOWAIT) == 0)
        continue;
    CHECK_EQ(errno, EAGAIN);
    // Sleeps for want of room. Its own type lets the message be picked out later from the many of
    // type 1 still queued.
    const pid_t sender = spawn([&] { CHECK_OK(send(queue, 2, 100)); });
    sleep_ms(50);
    // Makes room for exactly one message of the same size, which must wake the sender.
    expect_message(queue, 0, 1, 100);
    CHECK_CHILD(sender);
    expect_message(queue, 2, 2, 100);
    CHECK_OK(msgctl(queue, IPC_RMID, nullptr));
}

// A message that needs more segments than there are in all can never be sent: the sender is told so.
TEST(message_larger_than_the_pool_is_refused)
{
    const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600));
    const int segments = sysctl_get("kern.ipc.msgseg");
    CHECK_OK(sysctl_set("kern.ipc.msgseg", 4));
    CHECK_ERROR(send(queue, 1, 100, IPC_NOWAIT), EINVAL);
    // The same without IPC_NOWAIT: the sender must get its error at once and not wait for room
    // that can never come.
    const pid_t sender = spawn([&] { CHECK_ERROR(send(queue, 1, 100), EINVAL); });
    sleep_ms(100);
    int status;
    // WNOHANG, because a sender that had gone to sleep would never exit. The call would then
    // return 0 and fail the check instead of hanging the test.
    CHECK_EQ(waitpid(sender, &status, WNOHANG), sender);
    CHECK_EQ(status, 0);
    CHECK_OK(send(queue, 1, 32));
    expect_message(queue, 0, 1, 32);
    CHECK_OK(sysctl_set("kern.ipc.msgseg", segments));
    CHECK_OK(msgctl(queue, IPC_RMID, nullptr));
}

// A slot given out again and again passes through every sequence number it can carry: the identifiers stay
// non-negative all the same, or a program would take one for a failure.
TEST(reused_queue_slot_keeps_identifiers_non_negative)
{
    constexpr int ROUNDS = 32768; // from any sequence number, enough to pass 32767
    for (int round = 0; round < ROUNDS; round++) {
        const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600));
        CHECK_OK(msgctl(queue, IPC_RMID, nullptr));
        // The sequence number sits above the low 16 bits of an identifier. If it went on from
        // 32767 to 32768, the top bit would be set and the identifier negative.
        CHECK_BETWEEN(queue, 0, INT32_MAX);
    }
}

TEST(removal_wakes_the_sleepers)
{
    const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600)), set = CHECK_OK(semget(IPC_PRIVATE, 1, 0600));
    const pid_t receiver = spawn([&] {
        message in;
        CHECK_ERROR(msgrcv(queue, &in, sizeof(in.text), 0, 0), EIDRM);
    });
    const pid_t waiter = spawn([&] { CHECK_ERROR(operate(set, 0, -1), EIDRM); });
    sleep_ms(50);
    // Makes sure that the child is asleep on the semaphore before the set is removed under it.
    CHECK_EQ(semctl(set, 0, GETNCNT, nullptr), 1);
    CHECK_OK(msgctl(queue, IPC_RMID, nullptr));
    CHECK_OK(semctl(set, 0, IPC_RMID, nullptr));
    CHECK_CHILD(receiver);
    CHECK_CHILD(waiter);
    CHECK_ERROR(send(queue, 1, 1), EINVAL);
}

TEST(operations_are_atomic_and_undone_at_exit)
{
    const int set = CHECK_OK(semget(IPC_PRIVATE, 2, 0600));
    CHECK_OK(operate(set, 0, 5));
    // The first operation alone could go through, 5 to 4, but the second finds a zero and may not
    // wait. Neither may be applied, so semaphore 0 still reads 5.
    const sembuf both[] = {{0, -1, 0}, {1, -1, IPC_NOWAIT}};
    CHECK_ERROR(semop(set, both, 2), EAGAIN);
    // The set has semaphores 0 and 1; number 2 lies outside it.
    CHECK_ERROR(operate(set, 2, 1), EFBIG);
    CHECK_EQ(value_of(set, 0), 5);

    CHECK_CHILD(spawn([&] {
        // The exit takes back what was done with SEM_UNDO and nothing else. Semaphore 0 goes 5, 2
        // and back to 5; semaphore 1 goes 4, 5 and down to 1, keeping the plain increment.
        CHECK_OK(operate(set, 0, -3, SEM_UNDO));
        CHECK_OK(operate(set, 1, 4, SEM_UNDO));
        CHECK_OK(operate(set, 1, 1));
    }));
    CHECK_EQ(value_of(set, 0), 5);
    CHECK_EQ(value_of(set, 1), 1);
    CHECK_OK(semctl(set, 0, IPC_RMID, nullptr));
}

TEST(segment_lasts_until_the_last_detach)
{
    // A real key instead of IPC_PRIVATE, so that the test can look the segment up again after its
    // removal.
    constexpr key_t KEY = 77;
    const int segment = CHECK_OK(shmget(KEY, SEGMENT_SIZE, IPC_CREAT | 0600));
    void* memory = CHECK_OK(shmat(segment, nullptr, 0));
    int detached[2];
    CHECK_OK(pipe(detached));
    const pid_t child = spawn([&] {
        // Told once the parent has removed the segment, filled it and let it go: the child's attachment alone
        // keeps it.
        char told;
        CHECK_EQ(read(detached[0], &told, 1), 1);
        CHECK(has_pattern(memory, SEGMENT_SIZE, 1));
    });
    // The parent's own attachment and the one the child inherited.
    CHECK_EQ(attachments(segment), 2);
    // Attached read-only, so the store must kill the process that makes it; hence a child of its
    // own.
    CHECK_KILLED(spawn([&] { *static_cast<volatile char*>(shmat(segment, nullptr, SHM_RDONLY)) = 1; }),
                 SIGSEGV);

    // With attachments left, the removal takes the key away at once and the memory only later. The
    // pattern is written after this, and the child must still see it.
    CHECK_OK(shmctl(segment, IPC_RMID, nullptr));
    CHECK_ERROR(shmget(KEY, SEGMENT_SIZE, 0), ENOENT);
    fill_pattern(memory, SEGMENT_SIZE, 1);
    CHECK_OK(shmdt(memory));
    CHECK_ERROR(shmdt(memory), EINVAL);
    // Sent only after the parent's detach, so that the child reads while its attachment is the
    // only one.
    CHECK_EQ(write(detached[1], "", 1), 1);
    CHECK_CHILD(child);
    CHECK_OK(close(detached[0]));
    CHECK_OK(close(detached[1]));
    CHECK_EQ(attachments(segment), -1);
}

TEST(a_detach_leaves_what_was_mapped_over_the_attachment)
{
    constexpr size_t PAGE = 4096;
    // MAP_FIXED replaces whatever lies at the address with a private page. Its seed, 4, tells that
    // page from the segment's own contents.
    const auto map_over = [](char* at) {
        CHECK_EQ(mmap(at, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0), at);
        fill_pattern(at, PAGE, 4);
    };
    const int segment = CHECK_OK(shmget(IPC_PRIVATE, 3 * PAGE, 0600));

    // Unmapped whole and mapped over: the detach fails and the new mapping stays, but the segment is let go.
    char* memory = static_cast<char*>(CHECK_OK(shmat(segment, nullptr, 0)));
    CHECK_OK(munmap(memory, 3 * PAGE));
    map_over(memory);
    CHECK_ERROR(shmdt(memory), EINVAL);
    CHECK(has_pattern(memory, PAGE, 4));
    CHECK_EQ(attachments(segment), 0);
    CHECK_OK(munmap(memory, PAGE));

    // Only the first page mapped over: the detach fails and unmaps nothing, and what is still mapped keeps
    // the segment attached until the program lets go of it.
    const int kept = CHECK_OK(shmget(IPC_PRIVATE, 3 * PAGE, 0600));
    // Run in a child, since the failed detach leaves the attachment in place: the exit is what
    // finally lets go of it, and the parent then finds the segment gone.
    CHECK_CHILD(spawn([&] {
        char* kept_memory = static_cast<char*>(CHECK_OK(shmat(kept, nullptr, 0)));
        fill_pattern(kept_memory + PAGE, 2 * PAGE, 5);
        map_over(kept_memory);
        CHECK_ERROR(shmdt(kept_memory), EINVAL);
        CHECK(has_pattern(kept_memory, PAGE, 4) && has_pattern(kept_memory + PAGE, 2 * PAGE, 5));
        CHECK_EQ(attachments(kept), 1);
        CHECK_OK(shmctl(kept, IPC_RMID, nullptr));
        CHECK(has_pattern(kept_memory + PAGE, 2 * PAGE, 5));
    }));
    CHECK_EQ(attachments(kept), -1);

    // A page in the middle mapped over: the rest of the attachment goes, that page stays.
    memory = static_cast<char*>(CHECK_OK(shmat(segment, nullptr, 0)));
    map_over(memory + PAGE);
    CHECK_OK(shmdt(memory));
    CHECK(has_pattern(memory + PAGE, PAGE, 4));
    // The first and the third page must be unmapped. Touching one is fatal, so a child does it for
    // each, and the volatile read keeps the access from being dropped.
    for (char* gone : {memory, memory + 2 * PAGE})
        CHECK_KILLED(spawn([&] { (void)*static_cast<volatile char*>(gone); }), SIGSEGV);
    CHECK_EQ(attachments(segment), 0);
    CHECK_OK(munmap(memory + PAGE, PAGE));
    CHECK_OK(shmctl(segment, IPC_RMID, nullptr));
}

TEST(resizing_keeps_the_contents_and_strangers_stay_out)
{
    const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600)), set = CHECK_OK(semget(IPC_PRIVATE, 3, 0600));
    const int segment = CHECK_OK(shmget(IPC_PRIVATE, SEGMENT_SIZE, 0600));
    CHECK_OK(send(queue, 9, 99));
    CHECK_OK(operate(set, 2, 6));
    // Everything is put in place before the limits change, so that the new tables have to take
    // over living objects. The segment stays attached throughout.
    fill_pattern(CHECK_OK(shmat(segment, nullptr, 0)), SEGMENT_SIZE, 2);

    for (const char* limit : {"kern.ipc.msgmni", "kern.ipc.msgseg", "kern.ipc.semmni", "kern.ipc.semmns",
                              "kern.ipc.semmnu", "kern.ipc.shmmni"}) {
        check_context("%s", limit);
        CHECK_OK(sysctl_set(limit, 2 * sysctl_get(limit)));
        // Zero would leave no place for the objects that exist, and must be refused.
        CHECK_EQ(sysctl_set(limit, 0), -1);
    }
    CHECK_CHILD(spawn([&] {
        become_user(STRANGER);
        // Using an object is a matter of its mode, here 0600, and fails with EACCES. Removing it
        // is a matter of ownership and fails with EPERM.
        CHECK_ERROR(send(queue, 1, 1), EACCES);
        CHECK_ERROR(operate(set, 0, 1), EACCES);
        CHECK_ERROR(shmat(segment, nullptr, SHM_RDONLY), EACCES);
        CHECK_ERROR(msgctl(queue, IPC_RMID, nullptr), EPERM);
    }));
    expect_message(queue, 0, 9, 99);
    CHECK_EQ(value_of(set, 2), 6);
    // Attached a second time, so the contents are reached through a fresh lookup of the segment.
    CHECK(has_pattern(CHECK_OK(shmat(segment, nullptr, SHM_RDONLY)), SEGMENT_SIZE, 2));
}

TEST(locked_segment_gives_its_pages_back)
{
    constexpr int PAGES = 100;
    const auto wired = [] { return sysctl_get<uvmexp_sysctl>("vm.uvmexp2").wired; };
    const int segment = CHECK_OK(shmget(IPC_PRIVATE, PAGES * 4096, 0600));
    const int64_t before = wired();
    CHECK_OK(shmctl(segment, SHM_LOCK, nullptr));
    // Locking wires the 100 pages at once, before anybody has attached the segment. The margin of
    // ten leaves room for what the rest of the system does meanwhile.
    CHECK_BETWEEN(wired() - before, PAGES, PAGES + 10);
    // Removed without SHM_UNLOCK: the removal itself has to unwire the pages.
    CHECK_OK(shmctl(segment, IPC_RMID, nullptr));
    CHECK_BETWEEN(wired() - before, -10, 10);
}

TEST(the_module_stays_while_an_object_lives)
{
    static const char* const companions[] = {"compat_sysv_14", "compat_sysv_50"};
    for (const char* name : companions)
        CHECK_OK(unload_module(name));
    const int set = CHECK_OK(semget(IPC_PRIVATE, 1, 0600));
    CHECK_ERROR(unload_module("sysv_ipc"), EBUSY);

    // What refused to stop goes on working, the other facilities too.
    CHECK_OK(operate(set, 0, 1));
    const int segment = CHECK_OK(shmget(IPC_PRIVATE, SEGMENT_SIZE, 0600));
    fill_pattern(CHECK_OK(shmat(segment, nullptr, 0)), SEGMENT_SIZE, 5);
    const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600));
    CHECK_OK(send(queue, 4, 40));
    expect_message(queue, 0, 4, 40);
    CHECK(msgctl(queue, IPC_RMID, nullptr) == 0 && shmctl(segment, IPC_RMID, nullptr) == 0);
    CHECK_OK(semctl(set, 0, IPC_RMID, nullptr));
    // Put back in the reverse of the order in which they were taken out.
    for (const char* name : {companions[1], companions[0]})
        CHECK_OK(load_module(name, MODCTL_F_FORCE));
}

TEST(the_listing_shows_state_flags_and_fills_what_room_there_is)
{
    const int path[] = {CTL_KERN, KERN_IPC, KERN_SYSVIPC_INFO, KERN_SYSVIPC_SHM_INFO};
    const int segment = CHECK_OK(shmget(IPC_PRIVATE, SEGMENT_SIZE, 0640));
    size_t size = 0;
    // Without a buffer the call only tells the size needed.
    CHECK_OK(sysctl(path, countof(path), nullptr, &size, nullptr, 0));
    // The answer is the limits followed by one record for each slot, used or not, so the number of
    // records equals shmmni.
    const size_t slots = (size - sizeof(shminfo)) / sizeof(shmid_export);
    CHECK_EQ(slots, sysctl_get("kern.ipc.shmmni"));

    static char buffer[sizeof(shminfo) + 1024 * sizeof(shmid_export)];
    CHECK(size <= sizeof(buffer));
    CHECK_OK(sysctl(path, countof(path), buffer, &size, nullptr, 0));
    const auto* records = reinterpret_cast<const shmid_export*>(buffer + sizeof(shminfo));
    // The low 16 bits of an identifier are its slot, the bits above them the sequence number
    // compared below.
    const shmid_export& mine = records[segment & 0xffff];
    shmid_ds status;
    CHECK_OK(shmctl(segment, IPC_STAT, &status));
    CHECK_EQ(mine.perm.sequence, segment >> 16);
    CHECK_EQ(mine.size, SEGMENT_SIZE);
    // The listing shows state flags in the mode beside the permission bits, while IPC_STAT gives
    // the bare 0640.
    CHECK(mine.perm.mode != 0640 && (mine.perm.mode & ACCESSPERMS) == 0640);
    CHECK_EQ(status.perm.mode, 0640);

    // The limits alone are a whole answer; a byte more asks for a record that does not fit.
    size = sizeof(shminfo);
    CHECK_OK(sysctl(path, countof(path), buffer, &size, nullptr, 0));
    CHECK_EQ(size, sizeof(shminfo));
    size = sizeof(shminfo) + 1;
    CHECK_ERROR(sysctl(path, countof(path), buffer, &size, nullptr, 0), ENOMEM);
    // Although the call fails, the limits count as delivered, and the size says so.
    CHECK_EQ(size, sizeof(shminfo));
    CHECK_OK(shmctl(segment, IPC_RMID, nullptr));
}

TEST(rights_go_by_owner_or_creator_then_group_then_others)
{
    constexpr key_t KEY = 0x5eed;
    constexpr uid_t CREATOR = 101, OWNER = 102, MEMBER = 103, OTHER = 104;
    CHECK_CHILD(spawn([] {
        become_user(CREATOR);
        const int queue = CHECK_OK(msgget(KEY, IPC_CREAT | IPC_EXCL | 0600));
        msqid_ds status;
        CHECK_OK(msgctl(queue, IPC_STAT, &status));
        // The queue is given away: the user and group change, while the creator stays on record.
        // That separates the two roles, which the first two cases and the removals at the end tell
        // apart.
        status.perm.uid = OWNER;
        status.perm.gid = MEMBER;
        CHECK_OK(msgctl(queue, IPC_SET, &status));
    }));
    // Asks for no rights, so the mode does not matter here.
    const int queue = CHECK_OK(msgget(KEY, 0));

    static const struct {
        mode_t mode;
        uid_t user;
        int send_error, receive_error;
    } cases[] = {
        {0600, CREATOR, 0, 0},
        {0600, OWNER, 0, 0},
        {0600, MEMBER, EACCES, EACCES},
        {0640, MEMBER, EACCES, 0},
        {0606, MEMBER, EACCES, EACCES}, // a member is judged by the group's bits, however wide the others
        {0606, OTHER, 0, 0},
        {0660, OTHER, EACCES, EACCES},
    };
    for (const auto& each : cases) {
        check_context("mode %o, user %d", each.mode, each.user);
        msqid_ds status;
        CHECK_OK(msgctl(queue, IPC_STAT, &status));
        status.perm.mode = each.mode;
        CHECK_OK(msgctl(queue, IPC_SET, &status));
        // A fresh child for each case, so the parent keeps its own rights and can set the next
        // mode.
        CHECK_CHILD(spawn([&] {
            become_user(each.user);
            if (each.send_error)
                CHECK_ERROR(send(queue, 1, 1, IPC_NOWAIT), each.send_error);
            else
                CHECK_OK(send(queue, 1, 1, IPC_NOWAIT));
            message in;
            const int received = msgrcv(queue, &in, sizeof(in.text), 0, IPC_NOWAIT);
            // Only EACCES counts as a refusal. With mode 0640 the member may read but not send, so
            // the queue is empty and the receive ends in ENOMSG: allowed, with nothing to take.
            CHECK_EQ(received < 0 && errno == EACCES ? EACCES : 0, each.receive_error);
        }));
    }
    // Giving the queue away leaves its creator the right to remove it.
    CHECK_CHILD(spawn([&] {
        become_user(OTHER);
        CHECK_ERROR(msgctl(queue, IPC_RMID, nullptr), EPERM);
    }));
    CHECK_CHILD(spawn([&] {
        // Neither the user nor the group of the queue any more, but still its creator.
        become_user(CREATOR);
        CHECK_OK(msgctl(queue, IPC_RMID, nullptr));
    }));
}
