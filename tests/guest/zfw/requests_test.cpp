// The packet filter's control device as a program sees it: who may use it, the words it refuses, and the
// answers of requests that zfwctl never sends; and that its module goes only with its device closed, giving
// back everything it holds.
#include "abi/bpf_insn.h"
#include "abi/module.h"
#include "abi/zfw.h"
#include "check.h"
#include "lib/libnv/nv.h"
#include "net/loopback.h"
#include "zfw/memory.h"
#include "zfw/transact.h"

namespace {

constexpr uid_t OTHER_USER = 1000;

int open_filter() { return CHECK_OK(open("/dev/zfw", O_RDWR)); }

// The reply's own error number to a load of this request.
int load_errno(int fd, nvlist* request)
{
    nvlist* reply = transact(fd, IOC_ZFW_LOAD, request);
    nvlist_destroy(request);
    CHECK(reply != nullptr);
    const int error = int(dnvlist_get_number(reply, "errno", 0));
    nvlist_destroy(reply);
    return error;
}

nvlist* table(const char* name, uint64_t id, uint64_t type)
{
    nvlist* description = nvlist_create(0);
    nvlist_add_string(description, "name", name);
    nvlist_add_number(description, "id", id);
    nvlist_add_number(description, "type", type);
    return description;
}

nvlist* with_tables(std::initializer_list<nvlist*> tables)
{
    nvlist* request = nvlist_create(0);
    for (nvlist* description : tables) {
        nvlist_append_nvlist_array(request, "tables", description);
        nvlist_destroy(description);
    }
    return request;
}

nvlist* with_rule(nvlist* rule)
{
    nvlist* request = nvlist_create(0);
    nvlist_append_nvlist_array(request, "rules", rule);
    nvlist_destroy(rule);
    return request;
}

} // namespace

TEST(only_the_privileged_use_the_filter)
{
    const int fd = open_filter();
    int32_t version = 0;
    CHECK_OK(ioctl(fd, IOC_ZFW_VERSION, &version));
    CHECK_EQ(version, ZFW_VERSION);
    CHECK_ERROR(ioctl(fd, ioctl_encode(IOC_INOUT, ZFW_IOC_GROUP, 106, ZFW_NVLIST_REF_SIZE), &version),
                EINVAL);

    // Even with the node open to all, another user may neither open it nor use an open one.
    CHECK_OK(chmod("/dev/zfw", 0666));
    CHECK_OK(setuid(OTHER_USER));
    CHECK_ERROR(open("/dev/zfw", O_RDWR), EPERM);
    CHECK_ERROR(ioctl(fd, IOC_ZFW_VERSION, &version), EPERM);
}

TEST(requests_zfwctl_never_sends_are_refused)
{
    const int fd = open_filter();
    nvlist* request = nvlist_create(0);
    nvlist_add_number(request, "version", 21);
    CHECK(transact(fd, IOC_ZFW_LOAD, request) == nullptr);
    CHECK_EQ(errno, EPROGMISMATCH);
    nvlist_destroy(request);

    CHECK_EQ(load_errno(fd, with_tables({table("a", 0, ZFW_TABLE_IPSET), table("b", 0, ZFW_TABLE_IPSET)})),
             EEXIST);
    CHECK_EQ(load_errno(fd, with_tables({table("a", 1, ZFW_TABLE_IPSET)})), EINVAL); // id beyond the count
    CHECK_EQ(load_errno(fd, with_tables({table("a", 0, 5)})), EINVAL);
    CHECK_EQ(load_errno(fd, with_tables({table("a", 0, ZFW_TABLE_CONST)})), EINVAL); // no database
    nvlist* bent = table("a", 0, ZFW_TABLE_CONST);
    nvlist_add_binary(bent, "data", "not a database", 14);
    CHECK_EQ(load_errno(fd, with_tables({bent})), ENOMEM);

    static constexpr bpf_insn accept_all[] = {BPF_STMT(BPF_RET | BPF_K, 1)};
    static constexpr bpf_insn wild[] = {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 9, 9),
                                        BPF_STMT(BPF_RET | BPF_K, 1)};
    nvlist* rule = nvlist_create(0);
    nvlist_add_number(rule, "code-type", 2);
    nvlist_add_binary(rule, "code", accept_all, sizeof accept_all);
    CHECK_EQ(load_errno(fd, with_rule(rule)), ENOTSUP);
    rule = nvlist_create(0);
    nvlist_add_number(rule, "code-type", ZFW_CODE_BPF);
    nvlist_add_binary(rule, "code", wild, sizeof wild);
    CHECK_EQ(load_errno(fd, with_rule(rule)), EINVAL); // jumps out of the program

    // A rule command needs a group and a command it knows.
    request = nvlist_create(0);
    nvlist_add_string(request, "ruleset-name", "nosuch");
    nvlist_add_number(request, "command", 2);
    nvlist* reply = transact(fd, IOC_ZFW_RULE, request);
    CHECK(reply != nullptr);
    CHECK_EQ(dnvlist_get_number(reply, "errno", 0), EINVAL);
    nvlist_destroy(reply);
    nvlist_destroy(request);

    // Saved connections cannot be loaded together with a flush.
    request = nvlist_create(0);
    nvlist_add_bool(request, "flush", true);
    nvlist* connection = nvlist_create(0);
    nvlist_append_nvlist_array(request, "conn-list", connection);
    nvlist_destroy(connection);
    CHECK_EQ(load_errno(fd, request), EINVAL);
}

TEST(a_save_without_a_request_holds_everything)
{
    const int fd = open_filter();
    nvlist_ioctl_ref ref = {};
    CHECK_OK(ioctl(fd, IOC_ZFW_SAVE, &ref));
    nvlist* reply = nvlist_unpack(ref.buffer, ref.length, ref.flags);
    CHECK(reply != nullptr);
    CHECK_OK(munmap(ref.buffer, ref.length));
    CHECK_EQ(nvlist_get_number(reply, "version"), ZFW_VERSION);
    CHECK_EQ(nvlist_get_number(reply, "errno"), 0);
    CHECK(nvlist_exists_bool(reply, "active"));
    const nvlist* params = nvlist_get_nvlist(reply, "params");
    const nvlist* defaults = nvlist_get_nvlist(reply, "params-defaults");
    CHECK_EQ(nvlist_get_number(params, "ip4.reassembly"), 1);
    CHECK_EQ(nvlist_get_number(defaults, "ip6.reassembly"), 0);
    nvlist_destroy(reply);
}

namespace {

// A configuration whose one rule passes everything and logs it to an interface that does not exist.
nvlist* logging_everything()
{
    nvlist* call = nvlist_create(0);
    nvlist_add_string(call, "name", "log");
    nvlist_add_number(call, "log-interface", 999);
    nvlist* procedure = nvlist_create(0);
    nvlist_add_string(procedure, "name", "p");
    nvlist_append_nvlist_array(procedure, "extcalls", call);
    nvlist_destroy(call);
    nvlist* rule = nvlist_create(0);
    nvlist_add_number(rule, "attr", ZFW_RULE_PASS | ZFW_RULE_DIMASK);
    nvlist_add_string(rule, "rproc", "p");
    nvlist* request = with_rule(rule);
    nvlist_append_nvlist_array(request, "rprocs", procedure);
    nvlist_destroy(procedure);
    return request;
}

nvlist* flushing()
{
    nvlist* request = nvlist_create(0);
    nvlist_add_bool(request, "flush", true);
    return request;
}

} // namespace

TEST(an_extension_stays_while_procedures_use_it_and_comes_back_when_named)
{
    const int fd = open_filter();
    char module[] = "zfw_ext_log";
    CHECK_EQ(load_errno(fd, logging_everything()), 0);
    CHECK_ERROR(modctl(MODCTL_UNLOAD, module), EBUSY);

    // Packets through the procedure leave no reference behind them.
    int32_t on = 1, off = 0;
    CHECK_OK(ioctl(fd, IOC_ZFW_SWITCH, &on));
    close(loopback_ready());
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in to = inet(INET_LOOPBACK, 9);
    for (int i = 0; i < 200; i++)
        CHECK_OK(sendto(s, "x", 1, 0, sa(to), sizeof to));
    close(s);
    CHECK_OK(ioctl(fd, IOC_ZFW_SWITCH, &off));
    CHECK_EQ(load_errno(fd, flushing()), 0);
    CHECK_OK(modctl(MODCTL_UNLOAD, module));

    // A built-in module unloaded by hand starts again only when forced: until then a configuration naming
    // the extension is refused, and afterwards it loads.
    CHECK_EQ(load_errno(fd, logging_everything()), EINVAL);
    modctl_load forced = {};
    forced.name = module;
    forced.flags = MODCTL_F_FORCE;
    CHECK_OK(modctl(MODCTL_LOAD, &forced));
    CHECK_EQ(load_errno(fd, logging_everything()), 0);
    CHECK_EQ(load_errno(fd, flushing()), 0);
}

namespace {

// The built-in modules that need the filter's own, which must go before it and come back after it.
constexpr const char* EXTENSIONS[] = {"zfw_ext_log", "zfw_ext_normalize", "zfw_ext_rndblock", "zfw_alg_icmp"};

void unload(const char* name) { CHECK_OK(modctl(MODCTL_UNLOAD, const_cast<char*>(name))); }

void force_load(const char* name)
{
    modctl_load forced = {};
    forced.name = name;
    forced.flags = MODCTL_F_FORCE;
    CHECK_OK(modctl(MODCTL_LOAD, &forced));
}

// A stateful rule that passes everything, a dynamic group, tables and a translation policy.
nvlist* configuration_with_everything()
{
    nvlist* request = nvlist_create(0);
    nvlist* set = table("s", 0, ZFW_TABLE_IPSET);
    nvlist* lpm = table("p", 1, ZFW_TABLE_LPM);
    for (uint8_t last = 1; last <= 20; last++) {
        nvlist* entry = nvlist_create(0);
        const uint8_t address[4] = {10, 1, last, 1};
        nvlist_add_binary(entry, "addr", address, sizeof address);
        nvlist_append_nvlist_array(set, "entries", entry);
        nvlist_add_number(entry, "mask", 24);
        nvlist_append_nvlist_array(lpm, "entries", entry);
        nvlist_destroy(entry);
    }
    for (nvlist* description : {set, lpm}) {
        nvlist_append_nvlist_array(request, "tables", description);
        nvlist_destroy(description);
    }
    nvlist* rule = nvlist_create(0);
    nvlist_add_number(rule, "attr", ZFW_RULE_PASS | ZFW_RULE_STATEFUL | ZFW_RULE_FINAL | ZFW_RULE_DIMASK);
    nvlist_append_nvlist_array(request, "rules", rule);
    nvlist_destroy(rule);
    nvlist* group = nvlist_create(0);
    nvlist_add_string(group, "name", "quick");
    nvlist_add_number(group, "attr", ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC | ZFW_RULE_DIMASK);
    nvlist_append_nvlist_array(request, "rules", group);
    nvlist_destroy(group);
    nvlist* nat = nvlist_create(0);
    nvlist_add_number(nat, "attr", ZFW_RULE_DIMASK);
    nvlist_add_string(nat, "ifname", "le0");
    nvlist_add_number(nat, "type", ZFW_NATOUT);
    nvlist_add_number(nat, "flags", ZFW_NAT_PORTS | ZFW_NAT_PORTMAP);
    const uint8_t outside[4] = {192, 0, 2, 1};
    nvlist_add_binary(nat, "nat-addr", outside, sizeof outside);
    nvlist_add_number(nat, "nat-mask", ZFW_NO_NETMASK);
    nvlist_append_nvlist_array(request, "nat", nat);
    nvlist_destroy(nat);
    return request;
}

} // namespace

TEST(unloading_the_filter_frees_what_it_holds_and_waits_for_its_device)
{
    for (const char* name : EXTENSIONS)
        unload(name);
    int fd = open_filter();
    CHECK_ERROR(modctl(MODCTL_UNLOAD, const_cast<char*>("zfw")), EBUSY); // the device is open
    int32_t version = 0;
    CHECK_OK(ioctl(fd, IOC_ZFW_VERSION, &version));
    CHECK_OK(close(fd));
    unload("zfw");
    // Unloaded by hand, it comes back only when forced: until then the device cannot be opened.
    CHECK_ERROR(open("/dev/zfw", O_RDWR), ENXIO);
    const memory_level base = memory_in_use();

    force_load("zfw");
    fd = open_filter();
    CHECK_EQ(load_errno(fd, configuration_with_everything()), 0);
    nvlist* member = nvlist_create(0);
    nvlist_add_string(member, "ruleset-name", "quick");
    nvlist_add_number(member, "command", ZFW_CMD_RULE_ADD);
    nvlist_add_number(member, "attr", ZFW_RULE_PASS | ZFW_RULE_FINAL | ZFW_RULE_DYNAMIC | ZFW_RULE_DIMASK);
    nvlist* reply = transact(fd, IOC_ZFW_RULE, member);
    CHECK(reply != nullptr);
    CHECK_EQ(dnvlist_get_number(reply, "errno", 0), 0);
    nvlist_destroy(reply);
    nvlist_destroy(member);

    // Connections, made by datagrams from twenty ports through the filter switched on.
    int32_t on = 1;
    CHECK_OK(ioctl(fd, IOC_ZFW_SWITCH, &on));
    close(loopback_ready());
    const sockaddr_in to = inet(INET_LOOPBACK, 9);
    for (uint16_t port = 40000; port < 40020; port++) {
        const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in from = inet(INET_LOOPBACK, port);
        CHECK_OK(bind(s, sa(from), sizeof from));
        CHECK_OK(sendto(s, "x", 1, 0, sa(to), sizeof to));
        close(s);
    }
    {
        zfw_stats stats{};
        void* where = &stats;
        CHECK_OK(ioctl(fd, IOC_ZFW_STATS, &where));
        for (int i = 0; i < 8; i++)
            dprintf(STDERR, "DEBUG counter %d %llu\n", i, stats.counters[i]);
    }
    nvlist_ioctl_ref ref = {};
    CHECK_OK(ioctl(fd, IOC_ZFW_SAVE, &ref));
    reply = nvlist_unpack(ref.buffer, ref.length, ref.flags);
    CHECK(reply != nullptr);
    CHECK_OK(munmap(ref.buffer, ref.length));
    size_t connections = 0;
    (void)nvlist_get_nvlist_array(reply, "conn-list", &connections);
    CHECK_BETWEEN(connections, 20, 40);
    nvlist_destroy(reply);

    // Unloaded with the filter on and all that alive, it gives back everything.
    CHECK_OK(close(fd));
    unload("zfw");
    CHECK(memory_back_to(base, "after the filter's module went"));

    force_load("zfw");
    for (const char* name : EXTENSIONS)
        force_load(name);
    fd = open_filter();
    CHECK_EQ(load_errno(fd, logging_everything()), 0); // the extensions work again
    CHECK_EQ(load_errno(fd, flushing()), 0);
}
