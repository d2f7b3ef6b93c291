/*
 * Exercises the sysctl tree, the modules, the hooks and the authorization scopes of the running
 * kernel. What a test adds to this shared state it also takes away, so that later tests find the
 * kernel as it was. Where the order of events matters, callbacks and threads add letters to a
 * trace, which is compared with the expected string at the end; settle() gives the other threads
 * time to reach the point the test needs.
 */
#include "kern/alloc/kmem.h"
#include "kern/module/hook.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/security/secmodel.h"
#include "kern/socket/socket.h"
#include "kern/sync/rwlock.h"
#include "kern/sysctl/sysctl.h"
#include "kern/sysctl/tree.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "test_thread.h"

// Goes down the tree by number, as a request would, so a result of 0 also shows that each step of
// the path was found.
static int read_int(const sysctl_path& path, int* value)
{
    size_t size = sizeof(*value);
    return old_sysctl(path.number, path.length, value, &size, nullptr, 0, nullptr);
}

KERNEL_TEST(a_log_removes_its_nodes_and_spares_those_of_others)
{
    sysctllog *first = nullptr, *second = nullptr;
    // Both logs ask for "shared" under the same parent. The second request meets the node that the
    // first one made, so one directory ends up with children from two logs.
    const sysctl_dir shared = sysctl_dir(&first, {CTL_VENDOR}).node("shared", "Shared");
    const sysctl_dir deep = shared.node("inner", nullptr, {100}).constant("deep", nullptr, 7);
    const sysctl_dir other =
        sysctl_dir(&second, {CTL_VENDOR}).node("shared", nullptr).constant("other", nullptr, 8);

    // These move the inner node, more than once, away from where its child points.
    for (char name[] = "a"; name[0] <= 'z'; name[0]++)
        CHECK_EQ(shared.constant(name, nullptr, 0, {'z' - name[0]}).error(), 0);
    // The numbers just given ran from 25 down to 0, each below the one before, and all below the
    // 100 of "inner". The read succeeds only if "inner" was followed to its new place.
    int value;
    CHECK(read_int(deep.path(), &value) == 0 && value == 7);

    // "deep" goes with its log, but "shared" must stay while "other", of the second log, is in it.
    // The second teardown leaves it empty, and only then does it go.
    sysctl_teardown(&first);
    CHECK_EQ(read_int(deep.path(), &value), ENOENT);
    CHECK(read_int(other.path(), &value) == 0 && value == 8);
    sysctl_teardown(&second);
    CHECK_EQ(read_int(shared.path(), &value), ENOENT);
}

// Each node's children in the order of their numbers, and each pointing back at its parent's record.
static bool in_order(const sysctlnode* parent)
{
    // The comparison is strict, so two children with one number fail as well. The recursion ends
    // at nodes whose count of children is 0.
    const sysctl_children children = children_of(parent);
    for (size_t i = 0; i < children.count; i++) {
        const sysctlnode& child = children.first[i];
        if ((i > 0 && children.first[i - 1].sysctl_number >= child.sysctl_number) ||
            child.sysctl_parent != parent || !in_order(&child))
            return false;
    }
    return true;
}

// The boot creates its nodes in no order and puts the tree in order once; so does this, with a node that has
// children of its own among those it must move.
KERNEL_TEST(a_tree_built_out_of_order_is_put_in_order_at_the_end)
{
    // If the tree were out of order already, the same check at the end would say nothing about
    // this test's nodes.
    CHECK(in_order(&sysctl_root));
    sysctllog* log = nullptr;
    const sysctl_dir top = sysctl_dir(&log, {CTL_VENDOR}).node("unordered", nullptr, {78});
    // From here until sysctl_restore_order() the children may lie in the order of their creation,
    // so the test looks nothing up by path in between.
    sysctl_defer_order();
    for (char name[] = "a"; name[0] <= 'j'; name[0]++) {
        // "a" gets 10 and "j" gets 1, so each child belongs in front of those before it; the
        // leaves run from 3 down to 1 likewise.
        const int number = 'j' - name[0] + 1;
        const sysctl_dir child = top.node(name, nullptr, {number});
        for (char leaf[] = "z"; leaf[0] > 'w'; leaf[0]--) {
            const int grandchild = leaf[0] - 'w';
            CHECK_EQ(child.constant(leaf, nullptr, 10 * number + grandchild, {grandchild}).error(), 0);
        }
    }
    sysctl_restore_order();
    CHECK(in_order(&sysctl_root));
    int value;
    // Child 4 is "g" and its leaf 2 is "y", created with 10 * 4 + 2 = 42. Another value would mean
    // that a child was moved without its own children.
    CHECK(read_int({CTL_VENDOR, 78, 4, 2}, &value) == 0 && value == 42);
    sysctl_teardown(&log);
    CHECK_EQ(read_int(top.path(), &value), ENOENT);
}

// A directory remembers the node it stands for; once records have moved, or a node has gone and another
// may lie where it was, the path finds the node again, or finds none.
KERNEL_TEST(a_directory_whose_node_moved_or_went_adds_where_its_path_leads)
{
    sysctllog* log = nullptr;
    const sysctl_dir top = sysctl_dir(&log, {CTL_VENDOR}).node("places", nullptr, {79});
    // Kept while 26 siblings are added below, so that the record it remembers is no longer where
    // it was when the constant is added through it.
    const sysctl_dir first = top.node("first", nullptr, {1});
    for (char name[] = "a"; name[0] <= 'z'; name[0]++)
        CHECK_EQ(top.node(name, nullptr, {name[0]}).error(), 0);
    CHECK_EQ(first.constant("value", nullptr, 5, {1}).error(), 0);
    int value;
    CHECK(read_int({CTL_VENDOR, 79, 1, 1}, &value) == 0 && value == 5);

    // "later" may get the record that "gone" had. An add through the stale directory must then
    // fail with ENOENT, and not put "value" under number 201, which the last read makes sure of.
    const sysctl_dir gone = top.node("gone", nullptr, {200});
    CHECK_EQ(sysctl_destroyv(nullptr, gone.path()), 0);
    CHECK_EQ(top.node("later", nullptr, {201}).error(), 0);
    CHECK_EQ(gone.constant("value", nullptr, 6, {1}).error(), ENOENT);
    CHECK_EQ(read_int({CTL_VENDOR, 79, 201, 1}, &value), ENOENT);

    sysctl_teardown(&log);
    CHECK_EQ(read_int(top.path(), &value), ENOENT);
}

// A caller's record may hold anything behind its name's NUL: the node's name holds nothing there, and a
// second record of the same name, whatever lies behind it, meets the first node.
static int add_named(const sysctlnode* parent, const char* name, char filler, sysctlnode** child)
{
    sysctlnode record;
    clear_record(&record);
    // Fills the whole field first and then lays the name and its NUL over the start: "abc" with
    // the filler 'x' becomes "abc", a NUL and then x to the end. The name must fit the field with
    // its NUL.
    memset(record.sysctl_name, filler, sizeof(record.sysctl_name));
    memcpy(record.sysctl_name, name, strlen(name) + 1);
    record.sysctl_flags = SYSCTL_VERSION | SYSCTL_TYPE_INT | SYSCTL_F_IMMEDIATE;
    // Names no number of its own, so many nodes can be added this way and a twin collides by its
    // name alone.
    record.sysctl_number = SYSCTL_OP_CREATE;
    // Adding changes the tree, so the lock is held for writing until the return. The pointer left
    // in *child outlives the lock and is good only until the tree changes again.
    rw_guard held(sysctl_treelock, RW_WRITER);
    return sysctl_add_child(nullptr, const_cast<sysctlnode*>(parent), &record, false, child);
}

KERNEL_TEST(a_new_nodes_name_is_clear_behind_its_end_and_a_twin_meets_it)
{
    const sysctl_dir top = sysctl_dir(nullptr, {CTL_VENDOR}).node("names", nullptr, {80});
    const sysctlnode* parent = nullptr;
    CHECK_EQ(sysctl_locate(nullptr, top.path().number, top.path().length, &parent, nullptr), 0);
    // Lengths just below, at and just above four bytes, and one of 31 characters, which leaves
    // room for little more than the NUL.
    for (const char* name : {"a", "abc", "abcd", "abcde", "abcdefghijklmnopqrstuvwxyz01234"}) {
        sysctlnode *child = nullptr, *twin = nullptr;
        CHECK_EQ(add_named(parent, name, 'x', &child), 0);
        CHECK_EQ(strcmp(child->sysctl_name, name), 0);
        for (size_t i = strlen(name); i < sizeof(child->sysctl_name); i++)
            CHECK_EQ(child->sysctl_name[i], 0);
        // The filler differs from the first one, so a comparison that went past the NUL would take
        // the twin for a new name.
        CHECK_EQ(add_named(parent, name, 'y', &twin), EEXIST);
        CHECK(twin == child);
    }
    const sysctlnode* node = nullptr;
    CHECK_EQ(sysctl_locate(nullptr, top.path().number, top.path().length, &node, nullptr), 0);
    // No log was given, so no teardown will do this. sysctl_free() takes away what is below the
    // node and leaves the node itself, which the destroy by path then removes.
    sysctl_free(const_cast<sysctlnode*>(node));
    CHECK_EQ(sysctl_destroyv(nullptr, top.path()), 0);
}

KERNEL_TEST(aliases_resolve_up_to_four_deep_and_a_subtree_is_freed_whole)
{
    const sysctl_dir top = sysctl_dir(nullptr, {CTL_VENDOR}).node("aliases", nullptr, {77});
    top.constant("target", nullptr, 42, {0});
    // A text and a description that the node owns, one level further down, so that freeing the
    // subtree has to go through "inner" and release memory there too.
    top.node("inner", nullptr, {9})
        .string("text", "Owned", "text", 0, {.flags = SYSCTL_F_OWNDATA | SYSCTL_F_OWNDESC});
    for (char name[] = "a1"; name[1] <= '5'; name[1]++) {
        const int number = name[1] - '0';
        // Each alias leads to the number one below its own. A read of 4 goes by 3, 2 and 1 to the
        // target at 0, four steps; a read of 5 would need a fifth and gets ENOENT.
        const sysctl_node_spec alias = {SYSCTL_F_ALIAS, SYSCTL_TYPE_NODE, name,
                                        nullptr,        nullptr,          uint64_t(number - 1)};
        CHECK_EQ(sysctl_createv(nullptr, nullptr, nullptr, alias, {CTL_VENDOR, 77, number}), 0);
    }

    int value;
    CHECK(read_int({CTL_VENDOR, 77, 4}, &value) == 0 && value == 42);
    CHECK_EQ(read_int({CTL_VENDOR, 77, 5}, &value), ENOENT);

    const sysctlnode* node = nullptr;
    CHECK_EQ(sysctl_locate(nullptr, top.path().number, top.path().length, &node, nullptr), 0);
    sysctl_free(const_cast<sysctlnode*>(node));
    CHECK_EQ(sysctl_destroyv(nullptr, top.path()), 0);
    CHECK_EQ(read_int(top.path(), &value), ENOENT);
}

// Shared by several tests, each of which clears it before its first event. Being static, it can be
// reached from lambdas that capture nothing.
static event_trace trace;

// A start adds the letter as given and a stop adds it in lower case. The letter is added before
// the result is returned, so a start that fails shows too.
template <char Name, int InitResult = 0>
static int tracing_command(module_cmd command, void*)
{
    trace.add(command == MODULE_CMD_INIT ? Name : tolower(Name));
    return command == MODULE_CMD_INIT ? InitResult : 0;
}

KERNEL_TEST(modules_start_after_what_they_require_and_a_failure_holds_nothing)
{
    // "top" names "middle" before "base", though "base" has to start first: the order must come
    // from what each one requires, not from the order in the list.
    static constexpr modinfo infos[] = {
        {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, tracing_command<'T'>, "top", "middle,base"},
        {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, tracing_command<'M'>, "middle", "base"},
        {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, tracing_command<'B'>, "base"},
        {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, tracing_command<'F', ENXIO>, "failing", "base"},
        {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, tracing_command<'O'>, "orphan", "absent"},
        {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, tracing_command<'C'>, "circle", "circle"},
    };
    trace = {};
    for (const modinfo& info : infos) {
        const modinfo* const one = &info;
        CHECK_EQ(module_builtin_add(&one, 1, false), 0);
        CHECK_EQ(module_builtin_add(&one, 1, false), EEXIST);
    }
    // Nor may one take the name of a module that the boot started.
    static constexpr modinfo twin = {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, tracing_command<'A'>,
                                     "aes"};
    const modinfo* const taken = &twin;
    CHECK_EQ(module_builtin_add(&taken, 1, false), EEXIST);

    // This one call starts all three modules. The load of "failing" after it finds "base" running,
    // so "base" adds no second letter.
    CHECK_EQ(module_load("top", 0, nullptr, MODULE_CLASS_ANY), 0);
    CHECK_EQ(module_load("failing", 0, nullptr, MODULE_CLASS_ANY), ENXIO);
    CHECK_EQ(module_load("orphan", 0, nullptr, MODULE_CLASS_ANY), ENOENT);
    CHECK_EQ(module_load("circle", 0, nullptr, MODULE_CLASS_ANY), EDEADLK);
    // "top" is running and requires "middle", so it cannot be stopped yet.
    CHECK_EQ(module_unload("middle"), EBUSY);
    // Only the first three were started, and only they are to be stopped here. They stand in the
    // order in which they can go, each after those that require it. "base" can go only if the
    // failed load left no hold on it.
    for (const modinfo& info : infos)
        CHECK_EQ(module_builtin_remove(&info, &info - infos < 3), 0);
    // B, M and T start, F tries to, then t, m and b stop. "orphan" and "circle" fail before their
    // code is called, and the twin of "aes" was never taken in, so O, C and A are missing.
    CHECK(trace.is("BMTFtmb"));
}

KERNEL_TEST(removing_a_hook_waits_for_the_thread_inside_it)
{
    // Stays inside the hook long enough for the other thread to begin the removal; the letter
    // marks the hook's end.
    static constexpr auto slow = [](void*) {
        settle(6);
        trace.add('h');
    };
    trace = {};

    static constinit module_hook<void(void*)> lent;
    lent.set(slow);
    {
        test_thread caller([] { lent.call(nullptr); });
        settle();
        // Must not return before the caller has left the hook, which puts 'h' ahead of 'u' in the
        // trace. The call after it finds no hook and returns false.
        lent.unset();
        trace.add(lent.call(nullptr) ? '?' : 'u');
    }

    simplehook* const hooks = simplehook_create(IPL_NONE, "test");
    simplehook_entry* const skipped = simplehook_establish(hooks, slow, nullptr);
    simplehook_entry* const running = simplehook_establish(hooks, slow, nullptr);
    {
        test_thread runner([=] { simplehook_dohooks(hooks); });
        settle();
        // The list is still being walked by the other thread, and a second walk is turned away.
        trace.add(simplehook_dohooks(hooks) == EBUSY ? 'b' : '?');
        // This hook has not begun, so it is taken out and never runs: the trace has one 'h' for
        // the two hooks. The removal of the running one has to wait for that 'h' before 'd' can
        // follow.
        simplehook_disestablish(hooks, skipped, nullptr);
        simplehook_disestablish(hooks, running, nullptr);
        trace.add('d');
    }
    CHECK(trace.is("hubhd"));
    CHECK(!simplehook_has_hooks(hooks));
    simplehook_destroy(hooks);
}

// A hook may take itself away while it runs, and hooks may come meanwhile: the walk goes on from where it
// was, and calls none of the new ones.
KERNEL_TEST(an_exec_hook_taken_away_while_it_runs_leaves_the_walk_on_course)
{
    // Static, so that the hooks can reach them without a capture. The hook established last is
    // called first, which is why "first" is set up after "second".
    static event_hook *first, *second, *third, *fourth;
    trace = {};
    second = exechook_establish([](proc*, void*) { trace.add('s'); }, nullptr);
    first = exechook_establish(
        [](proc*, void*) {
            trace.add('f');
            // One hook comes before the removal and one after it, to try the walk both with the
            // running entry in the list and without it.
            third = exechook_establish([](proc*, void*) { trace.add('t'); }, nullptr);
            exechook_disestablish(first);
            fourth = exechook_establish([](proc*, void*) { trace.add('u'); }, nullptr);
        },
        nullptr);
    doexechooks(curproc());
    // "first" is not among these, as it has already removed itself.
    for (event_hook* hook : {second, third, fourth})
        exechook_disestablish(hook);
    CHECK(trace.is("fs"));
}

KERNEL_TEST(one_denial_outweighs_consent_and_silence_refuses)
{
    constexpr auto ALLOW = KAUTH_RESULT_ALLOW, DENY = KAUTH_RESULT_DENY, DEFER = KAUTH_RESULT_DEFER;
    // The request carries the verdicts: the scope's own listener returns the first argument and
    // the second listener the other, so each case below sets both answers.
    kauth_scope* const scope = kauth_register_scope(
        "test", [](const kauth_request& rq) { return rq.arg0.as<kauth_result>(); }, nullptr);
    kauth_listener* const second =
        kauth_listen_scope("test", [](const kauth_request& rq) { return rq.arg1.as<kauth_result>(); });
    CHECK(!kauth_register_scope("test", nullptr, nullptr));

    static constexpr struct {
        int first, second, result;
    } cases[] = {
        {ALLOW, DEFER, 0}, {DEFER, ALLOW, 0}, {ALLOW, DENY, EPERM}, {DENY, ALLOW, EPERM}, {DEFER, 3, EPERM}};
    // In the last case one listener defers and the other answers 3, which does not count as
    // consent, so the result is EPERM.
    for (const auto& answers : cases)
        CHECK_EQ(kauth_authorize_action(scope, kauth_cred_get(), 1, answers.first, answers.second),
                 answers.result);
    // For this credential the listeners have no say: it passes although both would deny.
    CHECK_EQ(kauth_authorize_action(scope, FSCRED, 1, DENY, DENY), 0);
    kauth_unlisten_scope(second);
    kauth_deregister_scope(scope);
}

static bool listener_may_return;
static event_trace listener_trace;

// A listener that sleeps in its callback is not freed under it by an unlisten meanwhile.
KERNEL_TEST(an_unlisten_waits_for_the_decisions_in_its_listener)
{
    listener_may_return = false;
    listener_trace = {};
    // The scope has no listener of its own, so the consent that the asking thread expects comes
    // from the sleepy one.
    kauth_scope* const scope = kauth_register_scope("test.sleepy", nullptr, nullptr);
    kauth_listener* const sleepy = kauth_listen_scope("test.sleepy", [](const kauth_request&) {
        listener_trace.add('c');
        while (!listener_may_return)
            kpause("sleepy", false, 1, nullptr);
        listener_trace.add('r');
        return KAUTH_RESULT_ALLOW;
    });
    {
        test_thread asking([=] { CHECK_EQ(kauth_authorize_action(scope, kauth_cred_get(), 1, 0, 0), 0); });
        settle();
        {
            test_thread leaving([=] {
                kauth_unlisten_scope(sleepy);
                listener_trace.add('u');
            });
            // Time enough for an unlisten that did not wait to return and add its 'u' ahead of
            // 'w'. The listener is let go only after that.
            settle(5);
            listener_trace.add('w');
            listener_may_return = true;
        }
    }
    CHECK(listener_trace.is("cwru"));
    kauth_deregister_scope(scope);
}

static unsigned vnode_questions_heard;

// A listener that names what it may deny is not asked what it cannot deny when the file system allows; one
// that names nothing is asked everything.
KERNEL_TEST(a_vnode_listener_hears_each_question_it_may_deny)
{
    vnode_questions_heard = 0;
    kauth_listener* const narrow = kauth_listen_scope(
        KAUTH_SCOPE_VNODE,
        [](const kauth_request& rq) {
            vnode_questions_heard++;
            return kauth_deny_if(rq.action & KAUTH_VNODE_WRITE_TIMES);
        },
        KAUTH_VNODE_WRITE_TIMES);
    // A copy, so that the change of id does not touch the credential the test itself runs with.
    kauth_cred* const user = kauth_cred_copy(kauth_cred_get());
    kauth_cred_seteuid(user, 1000);

    // WRITE_TIMES is in the listener's mask, so it is asked and its denial outweighs the file
    // system's consent. READ is not, so it is left out when the file system allows or has no
    // decision. When the file system refuses, a listener could still turn that into consent, so it
    // is asked all the same.
    static constexpr struct {
        kauth_action action;
        int fs_decision, result;
        unsigned heard;
    } cases[] = {
        {KAUTH_VNODE_WRITE_TIMES | KAUTH_VNODE_READ, 0, EACCES, 1},
        {KAUTH_VNODE_WRITE_TIMES, KAUTH_VNODE_NO_DECISION, EACCES, 1},
        {KAUTH_VNODE_READ, 0, 0, 0},
        {KAUTH_VNODE_READ, KAUTH_VNODE_NO_DECISION, 0, 0},
        {KAUTH_VNODE_READ, EPERM, EPERM, 1},
    };
    for (const auto& question : cases) {
        const unsigned before = vnode_questions_heard;
        CHECK_EQ(kauth_authorize_vnode(user, question.action, nullptr, nullptr, question.fs_decision),
                 question.result);
        CHECK_EQ(vnode_questions_heard - before, question.heard);
    }

    // Without a mask it is asked about READ too and denies it. The same question passes again once
    // it is gone.
    kauth_listener* const wide =
        kauth_listen_scope(KAUTH_SCOPE_VNODE, [](const kauth_request&) { return KAUTH_RESULT_DENY; });
    CHECK_EQ(kauth_authorize_vnode(user, KAUTH_VNODE_READ, nullptr, nullptr, 0), EACCES);
    kauth_unlisten_scope(wide);
    CHECK_EQ(kauth_authorize_vnode(user, KAUTH_VNODE_READ, nullptr, nullptr, 0), 0);
    kauth_unlisten_scope(narrow);
    CHECK_EQ(kauth_authorize_vnode(user, KAUTH_VNODE_WRITE_TIMES, nullptr, nullptr, 0), 0);
    kauth_cred_free(user);
}

KERNEL_TEST(only_the_effective_id_makes_a_superuser)
{
    kauth_cred* const root = kauth_cred_alloc();
    // With a second reference the copy cannot reuse the record and must make a new one. It gives
    // up one reference to the old record in doing so, which brings the count back to 1.
    kauth_cred_hold(root);
    kauth_cred* const user = kauth_cred_copy(root);
    kauth_cred_seteuid(user, 1000);
    CHECK(user != root && kauth_cred_getrefcnt(root) == 1);

    CHECK_EQ(kauth_authorize_system(root, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_ADJTIME), 0);
    CHECK_EQ(kauth_authorize_system(user, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_ADJTIME), EPERM);
    // The second argument belongs to another action than the first, so no listener consents, and
    // even root is refused.
    CHECK_EQ(kauth_authorize_system(root, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_FS_QUOTA_GET), EPERM);

    // Starts out true, so that the check passes only if the answer was really written.
    bool is_root = true;
    CHECK(secmodel_eval(SECMODEL_SUSER_ID, "IS-ROOT", user, &is_root) == 0 && !is_root);
    CHECK_EQ(secmodel_eval(SECMODEL_SUSER_ID, "is-kind", user, &is_root), -ENOENT);
    // Has to change whenever a security model is added to this kernel or dropped from it.
    CHECK_EQ(secmodel_nsecmodels(), 4);

    // The count of -1 must end up as NGROUPS and not be taken for a length as it stands.
    const uucred hostile = {.ngroups = -1};
    kauth_uucred_to_cred(user, &hostile);
    CHECK_EQ(kauth_cred_ngroups(user), NGROUPS);
    kauth_cred_free(user);
    kauth_cred_free(root);
}

static int set_curtain(int value)
{
    const int security = CTL_SECURITY;
    const sysctlnode* node = nullptr;
    TRY(sysctl_locate(nullptr, &security, 1, &node, nullptr));
    // Looks the node up by name, as its number is given out by the tree, and then builds the path
    // from the number found.
    for (node = node->sysctl_child; strcmp(node->sysctl_name, "curtain") != 0;)
        node++;
    const int path[] = {security, node->sysctl_number};
    return old_sysctl(path, countof(path), nullptr, nullptr, &value, sizeof(value), nullptr);
}

KERNEL_TEST(the_curtain_hides_the_sockets_of_others_from_all_but_root)
{
    // An empty credential has the effective id 0, which makes it root.
    kauth_cred root = {}, owner = {.uid = 1000, .euid = 1000}, stranger = {.uid = 1001, .euid = 1001};
    const kmem_ptr<socket> so;
    so->cred = &owner;
    const auto view = [&](kauth_cred* cred) {
        return kauth_authorize_network(cred, KAUTH_NETWORK_SOCKET, KAUTH_NETWORK_SOCKET_VIEW, so.get());
    };

    CHECK_EQ(view(&stranger), 0);
    CHECK_EQ(set_curtain(1), 0);
    // The setting holds for the whole kernel, so it is undone when the test's scope ends.
    scope_exit lift([] { set_curtain(0); });
    CHECK_EQ(view(&stranger), EPERM);
    CHECK_EQ(view(&owner), 0);
    CHECK_EQ(view(&root), 0);
}
