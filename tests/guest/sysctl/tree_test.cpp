/*
 * Tests the sysctl tree from user space, then the module calls and one security setting that is
 * switched through sysctl. A recursive walk lists, describes and reads the nodes that exist. Later
 * tests add nodes under vendor and remove them again before they end, so the next test finds the
 * numbers and names free. The module tests all work from one status block that holds a count, the
 * records and then a string area. Checks that need an unprivileged user run in a spawned process
 * or come last in their test, since the process that changes user does not change back.
 */
#include "nodes.h"

// The value lives in the node itself, so a record with these flags needs no data pointer. An int
// without the immediate flag and without data is refused, as the "empty" row of
// bad_records_make_no_node shows.
static constexpr uint32_t WRITABLE_INT = SYSCTL_TYPE_INT | SYSCTL_F_IMMEDIATE | SYSCTL_F_READWRITE;

// Reads every leaf in a few ways, and returns how many nodes have a description.
static int walk(int* path, unsigned depth)
{
    // One buffer serves all levels of the recursion, which keeps 32 KiB per level off the stack.
    // The descriptions must therefore be used up before the second loop, where reads and deeper
    // calls overwrite them.
    static char buffer[32768];
    size_t count, size = sizeof(buffer);
    sysctlnode* const children = sysctl_children(path, depth, &count);
    // The slot at depth is scratch space: first it holds the describe operation, then the number
    // of one child after another. The caller's array needs room for it below the deepest interior
    // node.
    path[depth] = SYSCTL_OP_DESCRIBE;
    CHECK_OK(sysctl(path, depth + 1, buffer, &size, nullptr, 0));

    int described = 0;
    const char* next = buffer;
    for (size_t i = 0; i < count; i++) {
        const auto* description = reinterpret_cast<const sysctldesc*>(next);
        // Descriptions are matched to children by position alone, so both calls have to return the
        // nodes in the same order.
        CHECK_EQ(description->desc_number, children[i].sysctl_number);
        // Strictly ascending numbers also rule out two siblings with the same number.
        CHECK(i == 0 || children[i - 1].sysctl_number < children[i].sysctl_number);
        // A node without a description still has a record here, with a length of at most 1, so the
        // length decides what is counted.
        described += description->desc_length > 1;
        next += sysctldesc_size(description->desc_length);
    }
    // The records vary in length, so ending exactly at the reported size shows that no step went
    // wrong and that nothing follows the last child.
    CHECK_EQ(next - buffer, size);

    for (const sysctlnode* child = children; child != children + count; child++) {
        check_context("%s", child->sysctl_name);
        path[depth] = child->sysctl_number;
        // A node with a handler is read like a leaf even when its type is NODE, because its
        // handler answers for whatever lies below it.
        if ((child->sysctl_flags & SYSCTL_TYPE_MASK) == SYSCTL_TYPE_NODE && !child->sysctl_handler) {
            described += walk(path, depth + 1);
            continue;
        }
        // The largest room must stay below the buffer's 32768 bytes, since the marker is written
        // at buffer[room], one past what the call may use.
        for (size_t room : {0, 1, 100, 30000}) {
            buffer[room] = '#';
            size = room;
            // A plain leaf may fail just for lack of room, while a node with a handler may give
            // any error. The marker is checked after failures too, as a failing call may already
            // have copied something.
            if (sysctl(path, depth + 1, buffer, &size, nullptr, 0) != 0)
                CHECK(child->sysctl_handler || errno == ENOMEM);
            CHECK_EQ(buffer[room], '#');
        }
    }
    free(children);
    return described;
}

TEST(the_whole_tree_can_be_listed_described_and_read)
{
    int path[SYSCTL_MAX_DEPTH];
    CHECK(walk(path, 0) > 200);
    CHECK_EQ(sysctl_get("hw.pagesize"), 4096);

    char text[16] = {};
    // Three bytes are too few for "Zorvik", so the call copies "Zor" and fails, yet reports the
    // full 7: six letters and the terminating zero. The zeroed array ends the cut text, and the
    // reported size is what the second call passes.
    size_t size = 3;
    CHECK_ERROR(sysctlbyname("kern.ostype", text, &size, nullptr, 0), ENOMEM);
    CHECK_TEXT(text, "Zor");
    CHECK_EQ(size, 7);
    CHECK_OK(sysctlbyname("kern.ostype", text, &size, nullptr, 0));
    CHECK_TEXT(text, "Zorvik");
}

TEST(bad_paths_and_values_are_refused)
{
    // The array is one longer than the deepest legal path, so the row that states SYSCTL_MAX_DEPTH
    // + 1 still points at that many readable numbers. Numbers that a row leaves out are zero.
    static constexpr struct {
        int path[SYSCTL_MAX_DEPTH + 1];
        unsigned length;
        int error;
    } reads[] = {
        {{}, 0, EINVAL},
        {{CTL_KERN}, SYSCTL_MAX_DEPTH + 1, EINVAL},
        {{CTL_KERN}, 1, EINVAL},
        {{CTL_KERN, 999}, 2, ENOENT},
        {{CTL_KERN, KERN_OSTYPE, 1}, 3, ENOTDIR},
        {{CTL_KERN, SYSCTL_OP_QUERY}, 2, EINVAL},
        {{CTL_KERN, -99}, 2, EOPNOTSUPP},
        {{CTL_KERN, KERN_CP_TIME, -1}, 3, ENOENT},
        {{CTL_KERN, KERN_LWP, -1, -1, 1}, 5, EINVAL},
        {{CTL_KERN, KERN_LWP, 29000, 128, 1}, 5, ESRCH},
    };
    for (const auto& row : reads) {
        check_context("read %d", &row - reads);
        size_t size = 0;
        CHECK_ERROR(sysctl(row.path, row.length, nullptr, &size, nullptr, 0), row.error);
    }

    // Each would, read as a number, be vfs.generic's 0.
    for (const char* name : {"vfs..usermount", "vfs.4294967296.usermount"}) {
        // An empty part has no digits and would come out as 0, and 4294967296 is 2 to the power
        // 32, which wraps to 0 in 32 bits. The real number 0 is accepted after the loop, so the
        // refusals come from how the part is written.
        check_context("%s", name);
        int value = 0;
        size_t size = sizeof(value);
        CHECK_ERROR(sysctlbyname(name, &value, &size, nullptr, 0), ENOENT);
    }
    int usermount = 0;
    size_t usermount_size = sizeof(usermount);
    CHECK_OK(sysctlbyname("vfs.0.usermount", &usermount, &usermount_size, nullptr, 0));

    static char unterminated[256];
    memset(unterminated, 'x', sizeof(unterminated));
    CHECK_ERROR(sysctl_set("kern.hostname", unterminated), EINVAL);
    // The same bytes without a terminating zero are accepted here, though kern.hostname refused
    // them: the two names have different rules.
    CHECK_OK(sysctlbyname("kern.domainname", nullptr, nullptr, unterminated, sizeof(unterminated) - 1));
    CHECK_ERROR(sysctl_set("kern.maxproc", int64_t(100)), EINVAL);
    CHECK_ERROR(sysctl_set("kern.maxproc", 30000), EINVAL);
    CHECK_ERROR(sysctl_set("kern.maxvnodes", 0), EINVAL);
    CHECK_ERROR(sysctl_set("kern.defcorename", ""), EINVAL);
    CHECK_ERROR(sysctl_set("kern.messages", 5), EINVAL);
    CHECK_ERROR(sysctl_set("hw.pagesize", 1), EPERM);
    CHECK_OK(sysctl_set("kern.forkfsleep", 1));
    // At 256 ticks a second a tick lasts 3.9 milliseconds, so a setting of 1 that is kept as one
    // whole tick reads back as 3.
    CHECK_EQ(sysctl_get("kern.forkfsleep"), 3);
    CHECK_OK(sysctl_set("kern.forkfsleep", 0));
}

TEST(root_creates_writes_and_destroys_nodes)
{
    constexpr int TOP = 50;
    CHECK_OK(create_vendor_node(node_record(SYSCTL_TYPE_NODE | SYSCTL_F_READWRITE, "top", TOP)));

    char name[32];
    int numbers[20];
    for (int i = 0; i < 20; i++) {
        snprintf(name, sizeof(name), "vendor.top.n%d", i);
        // Odd nodes ask for a fixed number, 100 - i, and even ones for a number of the kernel's
        // choice, so both ways of numbering mix under one parent. The name passed is the part
        // after the last dot.
        sysctlnode record =
            node_record(WRITABLE_INT, strrchr(name, '.') + 1, i % 2 ? 100 - i : SYSCTL_OP_CREATE);
        CHECK_OK(operate({CTL_VENDOR, TOP, SYSCTL_OP_CREATE}, &record));
        // The call writes the finished node back into the record, which is the one way to learn a
        // number that the kernel chose. The numbers are needed again to destroy the nodes.
        numbers[i] = record.sysctl_number;
        CHECK_OK(sysctl_set(name, i * i));
    }

    // Its name is taken but its number is left open, so the name alone causes the refusal. The
    // record then tells which node is in the way: n3 was made with 100 - 3 = 97.
    sysctlnode twin = node_record(WRITABLE_INT, "n3");
    CHECK_ERROR(operate({CTL_VENDOR, TOP, SYSCTL_OP_CREATE}, &twin), EEXIST);
    CHECK_EQ(twin.sysctl_number, 97);
    CHECK_ERROR(destroy_vendor_node(TOP), ENOTEMPTY);
    // The change of user happens in a child, so this process is still root for the removals below.
    CHECK_CHILD(spawn([] {
        become_user(1000);
        CHECK_ERROR(create_vendor_node(node_record(WRITABLE_INT, "mine")), EPERM);
        CHECK_ERROR(destroy_vendor_node(TOP), EPERM);
        CHECK_ERROR(sysctl_set("vendor.top.n3", 0), EPERM);
    }));

    for (int i = 0; i < 20; i++) {
        snprintf(name, sizeof(name), "vendor.top.n%d", i);
        CHECK_EQ(sysctl_get(name), i * i);
        // Nodes are destroyed by number, so flags of 0 and an empty name are enough here. The
        // parent can go once the last of the twenty has gone, as it was refused with ENOTEMPTY
        // above.
        sysctlnode record = node_record(0, "", numbers[i]);
        CHECK_OK(operate({CTL_VENDOR, TOP, SYSCTL_OP_DESTROY}, &record));
    }
    CHECK_OK(destroy_vendor_node(TOP));
}

// A dynamic number passes over one that a sibling was given, whatever lies above it; an any-number node can
// only be an only child.
TEST(dynamic_numbers_pass_over_taken_ones)
{
    constexpr int TOP = 51;
    CHECK_OK(create_vendor_node(node_record(SYSCTL_TYPE_NODE | SYSCTL_F_READWRITE, "top", TOP)));
    sysctlnode records[] = {node_record(WRITABLE_INT, "first"), node_record(WRITABLE_INT, "taken"),
                            node_record(WRITABLE_INT, "above"), node_record(WRITABLE_INT, "second")};
    // These names refer to the array's elements, so the numbers that the calls write back are also
    // seen by the loop that destroys the nodes.
    auto& [first, taken, above, second] = records;
    CHECK_OK(operate({CTL_VENDOR, TOP, SYSCTL_OP_CREATE}, &first));
    taken.sysctl_number = first.sysctl_number + 1;
    above.sysctl_number = first.sysctl_number + 10;
    CHECK_OK(operate({CTL_VENDOR, TOP, SYSCTL_OP_CREATE}, &taken));
    CHECK_OK(operate({CTL_VENDOR, TOP, SYSCTL_OP_CREATE}, &above));
    CHECK_OK(operate({CTL_VENDOR, TOP, SYSCTL_OP_CREATE}, &second));
    // With first at n, n + 1 is taken and n + 10 lies above. The answer must be n + 2: neither a
    // clash with the one nor a jump past the other to n + 11.
    CHECK_EQ(second.sysctl_number, first.sysctl_number + 2);

    sysctlnode any = node_record(WRITABLE_INT | SYSCTL_F_ANYNUMBER, "any");
    CHECK_ERROR(operate({CTL_VENDOR, TOP, SYSCTL_OP_CREATE}, &any), EINVAL);
    for (const sysctlnode& created : records) {
        sysctlnode record = node_record(0, "", created.sysctl_number);
        CHECK_OK(operate({CTL_VENDOR, TOP, SYSCTL_OP_DESTROY}, &record));
    }
    CHECK_OK(destroy_vendor_node(TOP));
}

TEST(bad_records_make_no_node)
{
    // Each row is meant to fail for one reason. The first three have bad names: a leading digit, a
    // dot, nothing. The others have a wrong size for an int, a flag that is not allowed here, a
    // string held inline, an int with no value, data left in user memory, a size 16 bytes short of
    // 4 GiB, and a type that is no type.
    static constexpr struct {
        uint32_t flags;
        const char* name;
        uint32_t size;
        const char* data;
        int error;
    } records[] = {
        {WRITABLE_INT, "1st", 0, nullptr, EINVAL},
        {WRITABLE_INT, "a.b", 0, nullptr, EINVAL},
        {WRITABLE_INT, "", 0, nullptr, EINVAL},
        {WRITABLE_INT, "wide", 8, nullptr, EINVAL},
        {WRITABLE_INT | SYSCTL_F_PERMANENT, "lasting", 0, nullptr, EPERM},
        {SYSCTL_TYPE_STRING | SYSCTL_F_IMMEDIATE, "inline", 8, nullptr, EINVAL},
        {SYSCTL_TYPE_INT, "empty", 0, nullptr, EINVAL},
        {SYSCTL_TYPE_STRING, "borrowed", 0, "in user memory", EFAULT},
        {SYSCTL_TYPE_STRUCT | SYSCTL_F_OWNDATA, "huge", 0xfffffff0, nullptr, ENOMEM},
        {SYSCTL_TYPE_MASK, "typeless", 4, nullptr, EINVAL},
    };
    for (const auto& row : records) {
        check_context("%s", row.name);
        sysctlnode record = node_record(row.flags, row.name);
        record.sysctl_size = row.size;
        record.sysctl_data = const_cast<char*>(row.data);
        CHECK_ERROR(create_vendor_node(record), row.error);
    }
}

TEST(a_node_owns_its_text_and_takes_one_description)
{
    // With OWNDATA the kernel keeps its own copy of the text. Without that flag a pointer into
    // user memory is refused, as the "borrowed" row above shows.
    sysctlnode record = node_record(SYSCTL_TYPE_STRING | SYSCTL_F_OWNDATA, "text", 60);
    record.sysctl_data = const_cast<char*>("greeting");
    CHECK_OK(create_vendor_node(record));

    struct text {
        char bytes[16];
    };
    CHECK_TEXT(sysctl_get<text>("vendor.text").bytes, "greeting");

    record.sysctl_description = "A kind word";
    // The answer, a sysctldesc followed by its text, overwrites the record that was passed in. A
    // copy is sent so that the second attempt starts from the same request, and it is refused
    // although the text is the same.
    sysctlnode answer = record;
    CHECK_OK(operate({CTL_VENDOR, SYSCTL_OP_DESCRIBE}, &answer));
    CHECK_TEXT(reinterpret_cast<char*>(&answer) + sizeof(sysctldesc), "A kind word");
    CHECK_ERROR(operate({CTL_VENDOR, SYSCTL_OP_DESCRIBE}, &record), EPERM);
    CHECK_OK(destroy_vendor_node(60));
}

TEST(a_private_value_stays_private)
{
    sysctlnode record = node_record(WRITABLE_INT | SYSCTL_F_PRIVATE, "secret", 0);
    record.sysctl_int = 1234;
    CHECK_OK(create_vendor_node(record));

    // Takes the first child of vendor. The node was made with number 0 and children are listed in
    // ascending order, so it comes first.
    const auto listed_value = [] {
        const int path[] = {CTL_VENDOR};
        size_t count;
        return sysctl_children(path, 1, &count)[0].sysctl_int;
    };
    CHECK_EQ(listed_value(), 1234);
    // Another user still sees the node in the listing, but with 0 in place of its value, and
    // cannot read it directly.
    CHECK_CHILD(spawn([&] {
        become_user(1000);
        size_t size = sizeof(record);
        CHECK_ERROR(sysctlbyname("vendor.secret", &record, &size, nullptr, 0), EPERM);
        CHECK_EQ(listed_value(), 0);
    }));
    CHECK_OK(destroy_vendor_node(0));
}

TEST(threads_are_listed_with_what_they_wait_for)
{
    // The thread sleeps far longer than the test needs, and the 20 milliseconds after it give it
    // time to get into that sleep before it is looked at.
    start_thread([](void*) { sleep_ms(10000); });
    sleep_ms(20);

    const int path[] = {CTL_KERN, KERN_LWP, getpid(), sizeof(lwp_info_record), 8};
    lwp_info_record records[8];
    size_t size = sizeof(records);
    CHECK_OK(sysctl(path, countof(path), records, &size, nullptr, 0));
    CHECK_EQ(size, 2 * sizeof(lwp_info_record));
    // The comparison serves as an index: if record 0 is the calling thread it yields 1, otherwise
    // 0, so it picks the other of the two threads in either order.
    const lwp_info_record& sleeper = records[records[0].lid == _lwp_self()];
    CHECK_TEXT(sleeper.wmesg, "nanoslp");
    CHECK(sleeper.pid == getpid() && (sleeper.flags & LWP_INFO_SLEEP_INTR));

    const int everyone[] = {CTL_KERN, KERN_LWP, -1, sizeof(lwp_info_record), 1000};
    CHECK(sysctl_fetch(everyone, countof(everyone), &size) && size > 10 * sizeof(lwp_info_record));
}

// The count, the records and the string area, in a malloc() block; the records follow the count.
static char* module_status(uint32_t* count)
{
    // The first call has room for the count alone and leaves the length of the whole status in
    // buffer.length. The second call fills a block of that size, which then belongs to the caller.
    modctl_buffer buffer = {count, sizeof(*count)};
    CHECK_OK(modctl(MODCTL_STAT, &buffer));
    buffer.address = malloc(buffer.length);
    CHECK_OK(modctl(MODCTL_STAT, &buffer));
    return static_cast<char*>(buffer.address);
}

static modstat status_of(const char* name, const char** required = nullptr)
{
    uint32_t count;
    const char* const records = module_status(&count) + sizeof(count);
    // The empty name lets the search begin. Records are copied out because they follow a 4-byte
    // count and may not be aligned. If no name matches, the last record copied fails the check
    // below.
    modstat status = {};
    for (uint32_t i = 0; i < count && strcmp(status.name, name) != 0; i++)
        memcpy(&status, records + i * sizeof(status), sizeof(status));
    CHECK_TEXT(status.name, name);
    if (required)
        *required = records + count * sizeof(status) + status.required_offset;
    return status;
}

TEST(built_in_modules_stop_and_start_again_by_force)
{
    const char* required;
    CHECK_EQ(status_of("secmodel_vrx44", &required).class_code, MODULE_CLASS_SECMODEL);
    CHECK_TEXT(required, "suser,securelevel,extensions");
    CHECK_ERROR(unload_module("secmodel_vrx44"), EPERM);
    CHECK_ERROR(unload_module("suser"), EBUSY);
    CHECK_ERROR(unload_module("absent"), ENOENT);
    CHECK_ERROR(load_module("absent"), ENOSYS);

    // aes_ccm uses aes, so aes cannot stop first. Once aes_ccm has stopped, the count of users of
    // aes falls to 0.
    CHECK_ERROR(unload_module("aes"), EBUSY);
    CHECK_OK(unload_module("aes_ccm"));
    CHECK_EQ(status_of("aes_ccm").refcount, MODSTAT_NOT_STARTED);
    CHECK_EQ(status_of("aes").refcount, 0);
    CHECK_ERROR(load_module("aes_ccm"), EPERM);

    // Only the stated length of the properties counts.
    static constexpr char properties[] = "<plist version=\"1.0\"><dict/></plist>";
    // sizeof counts the terminating zero, so minus 1 is the exact text and minus 2 loses the final
    // '>'. That character is still in memory, so a reader that ignored the length would wrongly
    // accept it.
    CHECK_ERROR(load_module("aes_ccm", MODCTL_F_FORCE, properties, sizeof(properties) - 2), EINVAL);
    CHECK_OK(load_module("aes_ccm", MODCTL_F_FORCE, properties, sizeof(properties) - 1));
    CHECK_ERROR(load_module("aes_ccm"), EEXIST);

    become_user(1000);
    CHECK_ERROR(unload_module("aes_ccm"), EPERM);
}

// Every module that lets itself be stopped is stopped, those it needs after it, and then all are started
// again by force, twice over: whatever a module leaves behind when it stops must not keep it from starting.
TEST(every_module_that_stops_starts_again)
{
    static char stopped[256][MODULE_NAME_SIZE];
    const auto started = [] {
        uint32_t count, running = 0;
        char* status = module_status(&count);
        for (uint32_t i = 0; i < count; i++) {
            modstat record;
            memcpy(&record, status + sizeof(count) + i * sizeof(record), sizeof(record));
            running += record.refcount != MODSTAT_NOT_STARTED;
        }
        free(status);
        return running;
    };
    const uint32_t at_first = started();
    for (int round = 0; round < 2; round++) {
        size_t count = 0;
        // A module that others need refuses to stop until they have stopped, so passes are
        // repeated, each on a fresh status, until one stops nothing more.
        for (bool stopping = true; stopping;) {
            stopping = false;
            uint32_t records;
            char* status = module_status(&records);
            for (uint32_t i = 0; i < records; i++) {
                modstat record;
                memcpy(&record, status + sizeof(records) + i * sizeof(record), sizeof(record));
                if (record.refcount == MODSTAT_NOT_STARTED || unload_module(record.name) != 0)
                    continue;
                CHECK(count < countof(stopped));
                // The name is copied because the status block it came from is freed before the
                // modules are started again.
                strlcpy(stopped[count++], record.name, sizeof(stopped[0]));
                stopping = true;
            }
            free(status);
        }
        CHECK(count > 0);
        while (count > 0) {
            // Taking names from the end starts the modules in the reverse of the order in which
            // they stopped. If aes_ccm stopped before aes, aes is back before aes_ccm needs it.
            const char* name = stopped[--count];
            check_context("%s", name);
            CHECK_OK(load_module(name, MODCTL_F_FORCE));
        }
        CHECK_EQ(started(), at_first);
    }
}

TEST(hard_links_to_the_files_of_others_can_be_forbidden)
{
    write_text("roots", "");
    // Anyone may now make entries in the directory, so a refusal of the link comes from the
    // setting and not from the directory's mode.
    CHECK_OK(chmod(".", 0777));
    // The refusal is tried first because the allowed link creates "mine", and a later attempt
    // would meet that name. This order also leaves the setting at 0.
    for (int forbidden : {1, 0}) {
        CHECK_OK(sysctl_set("security.models.extensions.hardlink_check_uid", forbidden));
        CHECK_CHILD(spawn([=] {
            become_user(1000);
            CHECK_EQ(link("roots", "mine") == 0 ? 0 : errno, forbidden ? EACCES : 0);
        }));
    }
}
