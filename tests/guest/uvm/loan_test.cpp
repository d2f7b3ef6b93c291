// A large send lends the sender's pages to the socket instead of copying them. Whatever the sender does with
// its memory once the call has returned (stores, unmaps, or cuts the file below) the receiver must get what
// the memory held during the call.
#include "abi/socket.h"
#include "memory.h"

// That is 65536 bytes, sent by a single write.
constexpr size_t SIZE = 16 * PAGE;

enum class after_send { STORE, UNMAP, REMAP_OTHER, CUT_FILE, STORE_FROM_CHILD };

static void send_then(bool file_backed, after_send what, uint32_t seed)
{
    // Indexed by the value of the enum, so the order must follow after_send.
    const char* const names[] = {"store", "unmap", "remap", "cut", "child store"};
    check_context("%s memory, %s", file_backed ? "file" : "anonymous", names[int(what)]);
    int ends[2];
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, ends));
    // One process writes everything before it reads anything, so both buffers get room for 32
    // pages: a write that did not fit would block for good.
    const int room = 2 * SIZE;
    CHECK_OK(setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)));
    CHECK_OK(setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)));

    int fd = -1;
    char* memory;
    if (file_backed) {
        fd = CHECK_OK(open("lent", O_CREAT | O_TRUNC | O_RDWR, 0644));
        CHECK_OK(ftruncate(fd, SIZE));
        memory = map_file(fd, SIZE, MAP_SHARED);
    } else {
        memory = map_memory(SIZE);
    }
    fill_pattern(memory, SIZE, seed);
    CHECK_EQ(write(ends[0], memory, SIZE), SIZE);

    switch (what) {
    case after_send::STORE:
        fill_pattern(memory, SIZE, seed + 1);
        break;
    case after_send::UNMAP:
        CHECK_OK(munmap(memory, SIZE));
        break;
    case after_send::REMAP_OTHER:
        fill_pattern(map_memory(SIZE, MAP_PRIVATE | MAP_FIXED, memory), SIZE, seed + 1);
        break;
    case after_send::CUT_FILE:
        CHECK(file_backed);
        // Cutting to nothing takes the file's pages away; the second call restores the length
        // only, and the range would now read as zeros.
        CHECK_OK(ftruncate(fd, 0));
        CHECK_OK(ftruncate(fd, SIZE));
        break;
    case after_send::STORE_FROM_CHILD:
        // Through the shared file mapping the child changes the very pages that were sent; in
        // private memory it gets copies of its own.
        CHECK_CHILD(spawn([=] { fill_pattern(memory, SIZE, seed + 1); }));
        break;
    }

    static char received[SIZE];
    size_t total = 0;
    // A stream may hand over the data in pieces; an end or an error stops the loop early and shows
    // as a short total.
    for (ssize_t got; total < SIZE && (got = read(ends[1], received + total, SIZE - total)) > 0;)
        total += got;
    CHECK_EQ(total, SIZE);
    CHECK(has_pattern(received, SIZE, seed));
    if (what == after_send::STORE && file_backed)
        CHECK(has_pattern(read_file("lent"), SIZE, seed + 1));
    CHECK_OK(close(ends[0]));
    CHECK_OK(close(ends[1]));
    if (fd >= 0)
        CHECK_OK(close(fd));
    if (what != after_send::UNMAP)
        CHECK_OK(munmap(memory, SIZE));
}

TEST(lent_pages_keep_what_was_sent)
{
    // Steps of two, since seed + 1 marks the later stores: 3 and 4, then 5 and 6. Bytes left in
    // the static buffer by an earlier case thus cannot match.
    uint32_t seed = 1;
    for (const bool file_backed : {false, true})
        for (const after_send what : {after_send::STORE, after_send::UNMAP, after_send::REMAP_OTHER,
                                      after_send::CUT_FILE, after_send::STORE_FROM_CHILD})
            if (file_backed || what != after_send::CUT_FILE)
                send_then(file_backed, what, seed += 2);
}
