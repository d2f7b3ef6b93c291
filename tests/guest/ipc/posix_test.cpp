// Message queues, semaphores and asynchronous I/O.
#include "abi/aio.h"
#include "abi/mman.h"
#include "abi/mqueue.h"
#include "abi/poll.h"
#include "abi/time.h"
#include "check.h"

static constexpr int MESSAGE_SIZE = 32;
static constexpr uid_t STRANGER = 100;

// Makes a queue of four messages of at most 32 bytes, open to its owner alone. O_EXCL makes the
// call fail if the name is still there, so a test must not make the same name twice without
// unlinking it.
static mqd_t new_queue(const char* name, int flags = 0)
{
    const mq_attr attributes = {.mq_maxmsg = 4, .mq_msgsize = MESSAGE_SIZE};
    return CHECK_OK(mq_open(name, O_RDWR | O_CREAT | O_EXCL | flags, 0600, &attributes));
}

// The timed calls take an absolute time on the realtime clock, not a length of time, so this is
// now plus one second.
static timespec soon()
{
    timespec deadline;
    CHECK_OK(clock_gettime(CLOCK_REALTIME, &deadline));
    ++deadline.tv_sec;
    return deadline;
}

// Counted in the handler, hence volatile. Nothing sets it back to zero, and both tests that read
// it expect exactly 1, so each relies on starting with a fresh count. A spawned child goes on from
// its own copy.
static volatile int signals;
static void count_signals()
{
    CHECK_OK(signal(
        SIGUSR1, +[](int) { signals = signals + 1; }));
}

TEST(messages_arrive_by_priority_and_then_in_order)
{
    const mqd_t queue = new_queue("/order", O_NONBLOCK);
    const unsigned priorities[] = {5, 1, 5, 31};
    // The one byte sent is the message's index, so what is received leads back to its priority.
    // The unary plus turns the char into an int for the subscript.
    for (char i = 0; i < 4; ++i)
        CHECK_OK(mq_send(queue, &i, 1, priorities[+i]));
    // The fifth message finds four queued, which is mq_maxmsg.
    CHECK_ERROR(mq_send(queue, "", 1, 0), EAGAIN);

    char text[MESSAGE_SIZE + 1];
    unsigned priority;
    // 33 bytes against a limit of 32. The queue is still full here, so the size has to be judged
    // before the room, or this would be EAGAIN.
    CHECK_ERROR(mq_send(queue, text, sizeof(text), 0), EMSGSIZE);
    // The buffer must hold the largest message the queue allows, not just the one waiting: 31
    // bytes are too few even for a message of one.
    CHECK_ERROR(mq_receive(queue, text, MESSAGE_SIZE - 1, &priority), EMSGSIZE);
    // Priority 31 (index 3) comes first, then the two of priority 5 in the order they were sent
    // (0, 2), then priority 1 (index 1).
    for (int expected : {3, 0, 2, 1}) {
        CHECK_EQ(mq_receive(queue, text, sizeof(text), &priority), 1);
        CHECK_EQ(text[0], expected);
        CHECK_EQ(priority, priorities[expected]);
    }
    CHECK_ERROR(mq_receive(queue, text, sizeof(text), nullptr), EAGAIN);
}

TEST(queue_is_private_and_outlives_its_name)
{
    const mqd_t queue = new_queue("/private");
    CHECK_CHILD(spawn([] {
        become_user(STRANGER);
        CHECK_ERROR(mq_open("/private", O_RDONLY, 0, nullptr), EACCES);
        CHECK_ERROR(mq_unlink("/private"), EACCES);
    }));
    // Only the name goes. The open descriptor keeps the queue alive, and the rest of the test
    // works through it.
    CHECK_OK(mq_unlink("/private"));
    CHECK_ERROR(mq_open("/private", O_RDONLY, 0, nullptr), ENOENT);

    char text[MESSAGE_SIZE];
    const timespec deadline = soon();
    CHECK_ERROR(mq_timedreceive(queue, text, sizeof(text), nullptr, &deadline), ETIMEDOUT);
    // The child uses the descriptor it inherited; with the name gone there is no other way to the
    // queue.
    const pid_t receiver = spawn([&] { CHECK_EQ(mq_receive(queue, text, sizeof(text), nullptr), 3); });
    sleep_ms(50);
    CHECK_OK(mq_send(queue, "abc", 3, 0));
    CHECK_CHILD(receiver);
}

TEST(notification_fires_once_and_survives_its_owner)
{
    const mqd_t queue = new_queue("/notify");
    const sigevent request = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR1};
    char text[MESSAGE_SIZE];
    count_signals();

    CHECK_OK(mq_notify(queue, &request));
    // A queue has room for one registration, and even the process that holds it may not register
    // again.
    CHECK_ERROR(mq_notify(queue, &request), EBUSY);
    // The queue goes from empty to filled twice, but the first message uses the registration up,
    // so the count stays at 1.
    for (int round = 0; round < 2; ++round) {
        CHECK_OK(mq_send(queue, "", 1, 0));
        CHECK_OK(mq_receive(queue, text, sizeof(text), nullptr));
    }
    CHECK_EQ(signals, 1);

    // This child registers and exits at once, which must take its registration along. The next
    // message then signals nobody: the bystander, which inherited the handler and a count of 1,
    // still sees 1 afterwards.
    CHECK_CHILD(spawn([&] { CHECK_OK(mq_notify(queue, &request)); }));
    const pid_t bystander = spawn([] {
        sleep_ms(100);
        CHECK_EQ(signals, 1);
    });
    CHECK_OK(mq_send(queue, "", 1, 0));
    CHECK_CHILD(bystander);
}

TEST(close_does_not_hang_behind_a_sleeping_receiver)
{
    // Static, because the thread's function captures nothing and could not reach a local.
    static mqd_t queue;
    queue = new_queue("/closing");
    const lwpid_t receiver = start_thread([](void*) {
        char text[MESSAGE_SIZE];
        // The thread is asleep on the empty queue when the descriptor is closed under it. The
        // close has to wake it with EBADF; if it waited for the receiver instead, neither would
        // ever move.
        CHECK_ERROR(mq_receive(queue, text, sizeof(text), nullptr), EBADF);
    });
    sleep_ms(50);
    CHECK_OK(mq_close(queue));
    join_thread(receiver);
}

TEST(two_processes_count_under_a_semaphore)
{
    constexpr int EACH = 5000;
    // Shared and anonymous, so the children add to the same integer that the parent reads at the
    // end.
    auto counter = static_cast<volatile int*>(
        CHECK_OK(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0)));
    const int before = sysctl_get("kern.posix.semcnt");
    auto count = [&] {
        int id;
        // Without O_EXCL, whichever child comes first creates the semaphore and the other opens
        // the same one. The starting value of 1 makes it a lock.
        CHECK_OK(_ksem_open("/count", O_CREAT, 0600, 1, &id));
        for (int i = 0; i < EACH; ++i) {
            CHECK_OK(_ksem_wait(id));
            const int seen = *counter;
            // Gives the processor away between reading the counter and writing it back. If the
            // semaphore let the other child in here, one of the two increments would be lost and
            // the sum would fall short of 10000.
            if (i % 64 == 0)
                sched_yield();
            *counter = seen + 1;
            CHECK_OK(_ksem_post(id));
        }
    };
    const pid_t first = spawn(count), second = spawn(count);
    CHECK_CHILD(first);
    CHECK_CHILD(second);
    CHECK_EQ(*counter, 2 * EACH);
    CHECK_OK(_ksem_unlink("/count"));
    // The children never close the semaphore; their exits do. Once the name is unlinked too,
    // nothing may be left in the system's count.
    CHECK_EQ(sysctl_get("kern.posix.semcnt"), before);
}

TEST(unnamed_semaphore_is_shared_only_on_request)
{
    const int before = sysctl_get("kern.posix.semcnt");
    // Goes in as the request for a semaphore that processes can share and comes back as the
    // identifier. The child below depends on that, as it waits on the same number.
    int id = KSEM_PSHARED;
    CHECK_OK(_ksem_init(0, &id));
    const timespec deadline = soon();
    // The value is 0, so the try fails at once and the timed wait fails after its second.
    CHECK_ERROR(_ksem_trywait(id), EAGAIN);
    CHECK_ERROR(_ksem_timedwait(id, &deadline), ETIMEDOUT);

    const pid_t waiter = spawn([&] { CHECK_OK(_ksem_wait(id)); });
    sleep_ms(50);
    // Refused while the child sleeps on the semaphore. After the post has let the child go, the
    // same call succeeds.
    CHECK_ERROR(_ksem_destroy(id), EBUSY);
    CHECK_OK(_ksem_post(id));
    CHECK_CHILD(waiter);
    CHECK_OK(_ksem_destroy(id));
    CHECK_EQ(sysctl_get("kern.posix.semcnt"), before);
}

// Writes 20000 bytes as four jobs in one list, then reads them back the same way and compares. The
// file is made in the current directory and cut to nothing first, so the function can run again,
// also after an exec.
static void write_and_read_back_a_list()
{
    constexpr int BLOCKS = 4, SIZE = 5000;
    static char data[BLOCKS * SIZE];
    const int fd = CHECK_OK(open("list", O_RDWR | O_CREAT | O_TRUNC, 0644));

    aiocb blocks[BLOCKS];
    aiocb* list[BLOCKS];
    fill_pattern(data, sizeof(data), getpid());
    for (int opcode : {LIO_WRITE, LIO_READ}) {
        for (int i = 0; i < BLOCKS; ++i) {
            // A block has the same offset in the file as in the buffer: block 2 covers bytes 10000
            // to 14999 of both.
            blocks[i] = {i * SIZE, data + i * SIZE, SIZE, fd, opcode};
            // The list runs backwards, block 3 first, so the data only comes out right if the jobs
            // go by their offsets and not by their order.
            list[BLOCKS - 1 - i] = &blocks[i];
        }
        CHECK_OK(lio_listio(LIO_WAIT, list, BLOCKS, nullptr));
        // Collecting the results ends the jobs, which leaves the same control blocks free for the
        // reading round.
        for (aiocb& block : blocks)
            CHECK_EQ(aio_return(&block), SIZE);
        // Without this the final comparison would find the pattern still in memory, whatever was
        // read.
        if (opcode == LIO_WRITE)
            zero(data);
    }
    CHECK(has_pattern(data, sizeof(data), getpid()));
}

TEST(list_is_written_and_read_back) { write_and_read_back_a_list(); }

TEST(worker_is_replaced_after_exec)
{
    write_and_read_back_a_list();
    static constexpr const char* argv[] = {"/tests/ipc/posix_test", "list_is_written_and_read_back", nullptr};
    // The list before this has already put the process's asynchronous I/O to work. The new program
    // runs the same list in the same process and has to find it working; the call returns only if
    // the exec fails.
    CHECK_OK(execvp(argv[0], argv));
}

TEST(waited_list_with_a_refused_entry_still_waits_for_the_others)
{
    int ends[2];
    CHECK_OK(pipe(ends));
    char text[4] = {};
    // LIO_READ + 1 is no valid opcode, so the second entry is refused while the first is a proper
    // read from a pipe that is still empty.
    aiocb reading = {0, text, sizeof(text), ends[0], LIO_READ}, refused = {0, text, 1, ends[0], LIO_READ + 1};
    aiocb* list[] = {&reading, &refused};
    const pid_t writer = spawn([&] {
        sleep_ms(50);
        CHECK_EQ(write(ends[1], "data", 4), 4);
    });
    // The call reports the refused entry with EIO, but only after the read has finished. The data
    // comes 50 ms later, so returning early would leave the read at EINPROGRESS on the next line.
    CHECK_ERROR(lio_listio(LIO_WAIT, list, 2, nullptr), EIO);
    CHECK_EQ(aio_error(&reading), 0);
    CHECK_EQ(aio_return(&reading), 4);
    CHECK_CHILD(writer);
}

TEST(block_in_progress_is_not_queued_again)
{
    int ends[2];
    CHECK_OK(pipe(ends));
    char text[5] = {};
    aiocb block = {0, text, 4, ends[0], LIO_READ};
    aiocb* const list[] = {&block};
    CHECK_OK(aio_read(&block));
    sleep_ms(50); // the worker has taken it up and waits for the data
    // A control block stands for one job at a time. While the read is waiting, the same block is
    // refused in either direction, and the refusal must not disturb the status of the job under
    // way.
    CHECK_ERROR(aio_read(&block), EINVAL);
    CHECK_ERROR(aio_write(&block), EINVAL);
    CHECK_EQ(aio_error(&block), EINPROGRESS);
    CHECK_EQ(write(ends[1], "data", 4), 4);
    // The suspend may come back early, for a signal for instance, so the status decides when to
    // stop.
    while (aio_error(&block) == EINPROGRESS)
        aio_suspend(list, 1, nullptr);
    CHECK_EQ(aio_return(&block), 4);
    CHECK_TEXT(text, "data");
    // Done, it may go again.
    CHECK_OK(aio_read(&block));
    CHECK_EQ(write(ends[1], "more", 4), 4);
    while (aio_error(&block) == EINPROGRESS)
        aio_suspend(list, 1, nullptr);
    CHECK_EQ(aio_return(&block), 4);
}

TEST(list_passes_over_its_empty_entries)
{
    const int fd = CHECK_OK(open("file", O_RDWR | O_CREAT | O_TRUNC, 0644));
    aiocb writing = {0, const_cast<char*>("text"), 4, fd, LIO_WRITE};
    aiocb* const list[] = {nullptr, &writing, nullptr};
    CHECK_OK(lio_listio(LIO_WAIT, list, 3, nullptr));
    CHECK_EQ(aio_return(&writing), 4);
}

TEST(single_job_reports_its_outcome)
{
    count_signals();
    write_text("file", "hello");
    char text[8] = {};
    aiocb block = {.aio_offset = 1,
                   .aio_buf = text,
                   .aio_nbytes = sizeof(text),
                   .aio_fildes = open("file", O_RDONLY),
                   .aio_sigevent = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR1}};
    aiocb* const list[] = {&block};

    CHECK_OK(aio_read(&block));
    while (aio_error(&block) == EINPROGRESS)
        aio_suspend(list, 1, nullptr);
    // The file has five bytes and the read starts at offset 1, so four of the eight asked for
    // arrive: "ello". The zeroed buffer ends the string.
    CHECK_EQ(aio_return(&block), 4);
    CHECK_TEXT(text, "ello");
    // The signal may come slightly after the status has changed.
    sleep_ms(20);
    CHECK_EQ(signals, 1);

    block.aio_sigevent = {};
    // The descriptor is open for reading only. The request itself is accepted, and the failure
    // shows up as the outcome of the job.
    CHECK_OK(aio_write(&block));
    CHECK_OK(aio_suspend(list, 1, nullptr));
    CHECK_EQ(aio_error(&block), EBADF);
    CHECK_EQ(aio_cancel(block.aio_fildes, nullptr), AIO_ALLDONE);
}

TEST(queue_attributes_and_readiness)
{
    const mqd_t queue = new_queue("/ready");
    const mq_attr nonblocking = {.mq_flags = O_NONBLOCK};
    const timespec past = {1};
    mq_attr before, after;
    pollfd watched = {queue, POLLIN | POLLOUT};
    CHECK(poll(&watched, 1, 0) == 1 && watched.revents == POLLOUT);
    // The deadline lies one second after the epoch. It does not matter while there is room, so
    // four sends succeed; the fifth would have to wait and times out at once. The errno of that
    // call is checked next, before anything can change it.
    while (mq_timedsend(queue, "", 1, 0, &past) == 0)
        continue;
    CHECK(errno == ETIMEDOUT && poll(&watched, 1, 0) == 1 && watched.revents == POLLIN);
    CHECK(mq_setattr(queue, &nonblocking, &before) == 0 && mq_getattr(queue, &after) == 0);
    // Only the flags were changed. The zero mq_maxmsg in the attributes passed in has not touched
    // the queue's own limit of 4.
    CHECK(before.mq_flags == 0 && after.mq_flags == O_NONBLOCK && after.mq_curmsgs == 4 &&
          after.mq_maxmsg == 4);
}

TEST(named_semaphore_keeps_its_value_while_closed)
{
    int id;
    unsigned value;
    // Starts at 2 and is posted once, so the name must hold 3 after the close, with no process
    // having it open.
    CHECK(_ksem_open("/kept", O_CREAT, 0600, 2, &id) == 0 && _ksem_post(id) == 0 && _ksem_close(id) == 0);
    CHECK_ERROR(_ksem_post(id), EINVAL);
    CHECK_ERROR(_ksem_open("/kept", O_CREAT | O_EXCL, 0600, 0, &id), EEXIST);
    CHECK(_ksem_open("/kept", 0, 0, 0, &id) == 0 && _ksem_getvalue(id, &value) == 0 && value == 3);
    become_user(STRANGER);
    CHECK_ERROR(_ksem_open("/kept", 0, 0, 0, &id), EACCES);
}

TEST(synchronisation_follows_the_writes_before_it)
{
    const int fd = CHECK_OK(open("file", O_CREAT | O_WRONLY, 0644));
    aiocb writing = {0, const_cast<char*>("text"), 4, fd}, flushing = {.aio_fildes = fd};
    aiocb* const list[] = {&flushing};
    CHECK(aio_write(&writing) == 0 && aio_fsync(O_SYNC, &flushing) == 0 &&
          aio_suspend(list, 1, nullptr) == 0);
    // Only the flush was waited for. The write has its result all the same, because the flush may
    // not finish before the writes queued ahead of it.
    CHECK(aio_error(&flushing) == 0 && aio_return(&writing) == 4);
}

TEST(one_user_may_queue_only_so_many_bytes)
{
    constexpr int PER_MESSAGE = 20 + MESSAGE_SIZE; // the text and what the kernel keeps beside it
    const int before = sysctl_get<int>("kern.mqueue.mq_user_bytes");
    // Room for five full messages of 52 bytes, 260 in all. The limit holds for the whole system,
    // so the old one is put back at the end.
    CHECK_OK(sysctl_set("kern.mqueue.mq_user_bytes", 5 * PER_MESSAGE));
    static char text[MESSAGE_SIZE];
    CHECK_CHILD(spawn([] {
        become_user(STRANGER);
        // The limit is the user's, across queues.
        const mqd_t first = new_queue("/first", O_NONBLOCK), second = new_queue("/second", O_NONBLOCK);
        for (int i = 0; i < 3; i++)
            CHECK_OK(mq_send(first, text, sizeof(text), 0));
        for (int i = 0; i < 2; i++)
            CHECK_OK(mq_send(second, text, sizeof(text), 0));
        // Three messages in one queue and two in the other reach the limit. The second queue still
        // has free slots, so it is the user's bytes that refuse this one.
        CHECK_ERROR(mq_send(second, text, sizeof(text), 0), EAGAIN);
        CHECK_EQ(mq_receive(first, text, sizeof(text), nullptr), MESSAGE_SIZE);
        CHECK_OK(mq_send(second, text, sizeof(text), 0));
        // Messages that go with their queue give their bytes back.
        CHECK_OK(mq_unlink("/first"));
        // With the name gone, this is the last hold on the queue. The two messages left in it free
        // 104 bytes, enough for the send that follows.
        CHECK_OK(mq_close(first));
        CHECK_OK(mq_send(second, text, sizeof(text), 0));
        CHECK_OK(mq_unlink("/second"));
    }));
    // The privileged may pass it.
    const mqd_t queues[] = {new_queue("/root", O_NONBLOCK), new_queue("/root2", O_NONBLOCK)};
    // Four messages in each queue, 416 bytes against a limit of 260.
    for (int i = 0; i < 8; i++)
        CHECK_OK(mq_send(queues[i % 2], text, sizeof(text), 0));
    CHECK_OK(mq_unlink("/root"));
    CHECK_OK(mq_unlink("/root2"));
    for (mqd_t queue : queues)
        CHECK_OK(mq_close(queue));
    CHECK_OK(sysctl_set("kern.mqueue.mq_user_bytes", before));
}

TEST(queue_descriptors_count_against_their_opener)
{
    const int before = sysctl_get<int>("kern.mqueue.mq_open_max");
    // With a limit of one, a descriptor that is not given back makes the next new_queue() fail,
    // which is how the rounds below would notice.
    CHECK_OK(sysctl_set("kern.mqueue.mq_open_max", 1));
    for (int round = 0; round < 3; ++round) {
        // The child's close of the inherited file is the last one, and gives the opener its descriptor back.
        const mqd_t queue = new_queue("/handed");
        CHECK_OK(mq_unlink("/handed"));
        const pid_t holder = spawn([&] {
            sleep_ms(50);
            CHECK_OK(mq_close(queue));
        });
        CHECK_OK(mq_close(queue));
        CHECK_CHILD(holder);
    }
    const mqd_t queue = new_queue("/handed");
    CHECK_CHILD(spawn([&] {
        // What it inherited counts against the parent, whichever closes last.
        CHECK_OK(mq_close(queue));
        CHECK_OK(mq_close(new_queue("/own")));
        CHECK_OK(mq_unlink("/own"));
        // An opener that is gone before the last close.
        CHECK_CHILD(spawn([] {
            const mqd_t kept = new_queue("/orphan");
            // Nobody waits for this process. It keeps the descriptor open until after its parent,
            // the opener, has exited, so the last close finds no opener to give it back to.
            spawn([&] {
                sleep_ms(50);
                CHECK_OK(mq_close(kept));
            });
        }));
        // Long enough for that last close, 50 ms after the spawn, to have happened.
        sleep_ms(100);
        CHECK_OK(mq_unlink("/orphan"));
    }));
    CHECK_OK(mq_close(queue));
    CHECK_OK(mq_unlink("/handed"));
    CHECK_OK(sysctl_set("kern.mqueue.mq_open_max", before));
}
