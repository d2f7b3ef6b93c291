// Control operations: each request and reply is a name/value list. A load builds a whole new
// configuration and swaps it in; anything that fails leaves the active one as it was and says why in the
// reply's "errno", "error-msg" and, for a rule, "id".
#include <limits>

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr uint64_t ALL_IDS = ~uint64_t{0};

// The value is passed even when the format has only a %s; a surplus argument is ignored.
void error_message(nvlist* reply, const char* format, const char* subject, int value = 0)
{
    nvlist_add_stringf(reply, "error-msg", format, subject, value);
}

void error_source(nvlist* reply, int line)
{
    nvlist_add_string(reply, "source-file", "zfw_ctl.cpp");
    nvlist_add_number(reply, "source-line", uint64_t(line));
}

// A macro, so that __LINE__ is the line of the failing check. The comma expression records the
// place in the reply and then yields the error, which lets it stand directly in a return.
#define ZFW_FAIL(reply, error) (error_source((reply), __LINE__), (error))

// Null means that the key is absent or is not an array of lists, and the count is then 0. Callers
// tell the two apart with nvlist_exists: absent is allowed, a wrong type is an error.
const nvlist* const* list_array(const nvlist* request, const char* key, size_t* count)
{
    *count = 0;
    return nvlist_exists_nvlist_array(request, key) ? nvlist_get_nvlist_array(request, key, count) : nullptr;
}

// A load calls this twice: first with apply false, which only checks and reports, then with apply
// true once the new configuration is in place. A load that fails in between has therefore changed
// no parameter.
int zfw_mk_params(zfw_instance* zfw, const nvlist* request, nvlist* reply, bool apply)
{
    if (!nvlist_exists_nvlist(request, "params"))
        return nvlist_exists(request, "params") ? EINVAL : 0;
    const nvlist* params = nvlist_get_nvlist(request, "params");
    void* cookie = nullptr;
    nv_type type;
    while (const char* name = nvlist_next(params, &type, &cookie)) {
        if (type != NV_TYPE_NUMBER)
            return ZFW_FAIL(reply, EINVAL);
        // Numbers travel in 64 bits, a negative one sign-extended; cut to an int, one out of its range
        // would read as another value.
        const int64_t wide = int64_t(nvlist_get_number(params, name));
        // For example, 4294967301 is 2^32 + 5 and would pass as 5 if it were cut first.
        if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
            // The checking pass has already refused such a value, so this pass has nothing to
            // report.
            if (apply)
                continue;
            error_message(reply, "invalid parameter `%s` value out of range", name);
            return ZFW_FAIL(reply, EINVAL);
        }
        const int value = int(wide);
        if (apply) {
            (void)zfwk_param_set(zfw, name, value);
            continue;
        }
        switch (zfw_param_check(zfw, name, value)) {
        case 0:
            break;
        case ENOENT:
            error_message(reply, "invalid parameter `%s`", name);
            return ZFW_FAIL(reply, ENOENT);
        default:
            error_message(reply, "invalid parameter `%s` value %d", name, value);
            return ZFW_FAIL(reply, EINVAL);
        }
    }
    return 0;
}

int zfw_mk_algs(zfw_instance* zfw, const nvlist* request, nvlist* reply)
{
    size_t count;
    const nvlist* const* algs = list_array(request, "algs", &count);
    if (!algs && nvlist_exists(request, "algs"))
        return ZFW_FAIL(reply, EINVAL);
    for (size_t i = 0; i < count; i++) {
        const char* name = dnvlist_get_string(algs[i], "name", nullptr);
        if (!name || !zfw_alg_construct(zfw, name))
            return ZFW_FAIL(reply, EINVAL);
    }
    return 0;
}

// May stop with some of the entries inserted; the caller then destroys the whole table.
int zfw_mk_table_entries(zfw_table* table, const nvlist* description, nvlist* reply)
{
    size_t count;
    const nvlist* const* entries = list_array(description, "entries", &count);
    if (!entries && nvlist_exists(description, "entries"))
        return ZFW_FAIL(reply, EINVAL); // loaded empty, the table would keep its predecessor's entries
    for (size_t i = 0; i < count; i++) {
        size_t alen = 0;
        const void* addr =
            nvlist_exists_binary(entries[i], "addr") ? nvlist_get_binary(entries[i], "addr", &alen) : nullptr;
        if (!addr || alen == 0)
            return ZFW_FAIL(reply, EINVAL);
        const uint64_t mask = dnvlist_get_number(entries[i], "mask", ZFW_NO_NETMASK);
        // Compared in 64 bits, before the cast to unsigned below could turn a large mask into a
        // small one. An entry without a mask gets ZFW_NO_NETMASK, which passes.
        if (mask > ZFW_NO_NETMASK)
            return ZFW_FAIL(reply, EINVAL);
        const int error = zfw_table_insert(table, unsigned(alen), addr, unsigned(mask));
        if (error == EEXIST)
            error_message(reply, "table `%s' has a duplicate entry", table->name);
        if (error)
            return ZFW_FAIL(reply, error);
    }
    return 0;
}

// Builds one table of the request; with `replacing`, its name may already sit at its id.
int zfw_mk_table(zfw_tableset* set, const nvlist* description, nvlist* reply, bool replacing, zfw_table** out)
{
    *out = nullptr;
    if (!nvlist_exists_string(description, "name") || !nvlist_exists_number(description, "id") ||
        !nvlist_exists_number(description, "type"))
        return ZFW_FAIL(reply, EINVAL);
    const char* name = nvlist_get_string(description, "name");
    const uint64_t id = nvlist_get_number(description, "id");
    const uint64_t type = nvlist_get_number(description, "type");
    // The id and type go in at their full 64 bits; they are narrowed for zfw_table_create only
    // after this check has passed.
    TRY(zfw_table_check(set, name, id, type, replacing));

    const void* data = nullptr;
    size_t size = 0;
    // A constant table is built from one block of data, so a missing or empty block is refused
    // before anything is allocated.
    if (type == ZFW_TABLE_CONST) {
        data = dnvlist_get_binary(description, "data", &size, nullptr, 0);
        if (!data || size == 0)
            return ZFW_FAIL(reply, EINVAL);
    }
    zfw_table* table = zfw_table_create(name, unsigned(id), int(type), data, size);
    if (!table)
        return ZFW_FAIL(reply, ENOMEM);
    // The interface glue alone fills interface-address tables.
    if (type == ZFW_TABLE_IFADDR && nvlist_exists(description, "entries")) {
        zfw_table_destroy(table);
        return ZFW_FAIL(reply, EINVAL);
    }
    if (const int error = zfw_mk_table_entries(table, description, reply)) {
        zfw_table_destroy(table);
        return error;
    }
    *out = table;
    return 0;
}

int zfw_mk_tables(zfw_config* config, const nvlist* request, nvlist* reply)
{
    size_t count;
    const nvlist* const* tables = list_array(request, "tables", &count);
    if (!tables && nvlist_exists(request, "tables"))
        return ZFW_FAIL(reply, EINVAL);
    if (count > ZFW_MAX_TABLES)
        return ZFW_FAIL(reply, E2BIG);
    // The set that came with the configuration is replaced by one sized for this request. From
    // here the configuration owns each table inserted, so an early return leaves them to
    // zfw_config_destroy.
    zfw_tableset_destroy(config->tableset);
    config->tableset = zfw_tableset_create(count);
    for (size_t i = 0; i < count; i++) {
        zfw_table* table;
        TRY(zfw_mk_table(config->tableset, tables[i], reply, false, &table));
        // A table the set has refused still belongs to this function and must be freed here.
        if (const int error = zfw_tableset_insert(config->tableset, table)) {
            zfw_table_destroy(table);
            return ZFW_FAIL(reply, error);
        }
    }
    return 0;
}

int zfw_mk_rprocs(zfw_instance* zfw, zfw_config* config, const nvlist* request, nvlist* reply)
{
    size_t count;
    const nvlist* const* procs = list_array(request, "rprocs", &count);
    if (!procs && nvlist_exists(request, "rprocs"))
        return ZFW_FAIL(reply, EINVAL);
    if (count > ZFW_MAX_RPROCS)
        return ZFW_FAIL(reply, E2BIG);
    for (size_t i = 0; i < count; i++) {
        const char* name = dnvlist_get_string(procs[i], "name", nullptr);
        // The limit counts the terminating NUL, so a name may have at most ZFW_RPROC_NAME_MAX - 1
        // characters.
        if (!name || strlen(name) >= ZFW_RPROC_NAME_MAX)
            return ZFW_FAIL(reply, EINVAL);
        zfw_rproc* rp = zfw_rproc_create(name, uint32_t(dnvlist_get_number(procs[i], "flags", 0)));
        // Inserted before its calls are built, so that a failure below leaves the procedure to the
        // configuration, which the load destroys.
        zfw_rprocset_insert(config->rule_procs, rp);
        size_t calls;
        const nvlist* const* extcalls = list_array(procs[i], "extcalls", &calls);
        if (!extcalls && nvlist_exists(procs[i], "extcalls"))
            return ZFW_FAIL(reply, EINVAL);
        for (size_t call = 0; call < calls; call++) {
            // An extension that cannot be found or loaded, or a seventeenth call, fails the load.
            const char* extension = dnvlist_get_string(extcalls[call], "name", nullptr);
            if (!extension || zfw_ext_construct(zfw, extension, rp, extcalls[call]) != 0) {
                if (extension)
                    error_message(reply, "extension `%s' cannot be called", extension);
                return ZFW_FAIL(reply, EINVAL);
            }
        }
    }
    return 0;
}

// A rule of a load or of a rule command; with `procs` null no procedure may be named.
int zfw_mk_singlerule(zfw_instance* zfw, const nvlist* description, zfw_rprocset* procs, zfw_rule** out,
                      nvlist* reply)
{
    *out = nullptr;
    // The line is a parameter because __LINE__ inside the lambda would give the same place for
    // every failure.
    const auto fail = [&](zfw_rule* rule, int error, int line) {
        if (rule)
            zfw_rule_free(rule);
        nvlist_add_number(reply, "id", dnvlist_get_number(description, "prio", 0));
        error_source(reply, line);
        return error;
    };
    zfw_rule* rule = zfw_rule_alloc(zfw, description);
    if (!rule)
        return fail(nullptr, EINVAL, __LINE__);
    if (nvlist_exists(description, "rproc")) {
        const char* name = dnvlist_get_string(description, "rproc", nullptr);
        // A null result covers three cases at once: no procedures allowed, a "rproc" that is not a
        // string, and a name the set does not hold.
        zfw_rproc* rp = procs && name ? zfw_rprocset_lookup(procs, name) : nullptr;
        if (!rp)
            return fail(rule, EINVAL, __LINE__);
        zfw_rule_setrproc(rule, rp);
    }
    if (nvlist_exists(description, "code")) {
        // A missing "code-type" reads as 0 and is checked like any other, so code is not taken
        // without a matching type.
        if (dnvlist_get_number(description, "code-type", 0) != ZFW_CODE_BPF)
            return fail(rule, ENOTSUP, __LINE__);
        size_t size = 0;
        const void* code = dnvlist_get_binary(description, "code", &size, nullptr, 0);
        // The size is bounded before the validator runs and before it is used for the allocation
        // below.
        if (!code || size == 0 || size > ZFW_MAX_REQUEST || !zfw_bpf_validate(code, size))
            return fail(rule, EINVAL, __LINE__);
        // The rule gets its own copy, since the bytes belong to the request. KM_SLEEP waits for
        // memory, so the result is not tested.
        void* copy = kmem_alloc(size, KM_SLEEP);
        memcpy(copy, code, size);
        zfw_rule_setcode(rule, ZFW_CODE_BPF, copy, size);
    }
    *out = rule;
    return 0;
}

int zfw_mk_rules(zfw_instance* zfw, zfw_config* config, const nvlist* request, nvlist* reply)
{
    size_t count;
    const nvlist* const* rules = list_array(request, "rules", &count);
    if (!rules && nvlist_exists(request, "rules"))
        return ZFW_FAIL(reply, EINVAL);
    if (count > size_t(ZFW_MAX_RULES))
        return ZFW_FAIL(reply, E2BIG);
    // Replaced by a set with room for exactly the rules of the request; the count was checked
    // first, so it is bounded.
    zfw_ruleset_destroy(config->ruleset);
    config->ruleset = zfw_ruleset_create(count);
    for (size_t i = 0; i < count; i++) {
        zfw_rule* rule;
        TRY(zfw_mk_singlerule(zfw, rules[i], config->rule_procs, &rule, reply));
        // Unnamed rules have an empty name and may repeat. For named ones, the first is kept and
        // the second fails the load with EEXIST.
        if (rule->name[0] && zfw_ruleset_lookup(config->ruleset, rule->name)) {
            nvlist_add_number(reply, "id", dnvlist_get_number(rules[i], "prio", 0));
            // The rule is not in the set yet, so destroying the configuration would not free it.
            zfw_rule_free(rule);
            return ZFW_FAIL(reply, EEXIST);
        }
        zfw_ruleset_insert(config->ruleset, rule);
    }
    return 0;
}

// A NAT rule: a rule without procedures, and unless it is named (a group), a policy.
int zfw_mk_singlenat(zfw_instance* zfw, const nvlist* description, zfw_tableset* tables, zfw_rule** out,
                     nvlist* reply)
{
    TRY(zfw_mk_singlerule(zfw, description, nullptr, out, reply));
    zfw_rule* rule = *out;
    // A named rule is finished here, so a "nat-table-id" given with it is not looked at.
    if (nvlist_exists(description, "name"))
        return 0;
    // The rule was already handed out through *out, so it is cleared as well as freed; otherwise
    // the caller would hold a dangling pointer.
    const auto fail = [&](int error) {
        zfw_rule_free(rule);
        *out = nullptr;
        return ZFW_FAIL(reply, error);
    };
    if (nvlist_exists(description, "nat-table-id")) {
        const uint64_t id = dnvlist_get_number(description, "nat-table-id", 0);
        // The type test is needed because a value that is not a number reads as the default 0,
        // which could be a real table. The range is tested in 64 bits, as 4294967297 would be cut
        // to table 1.
        if (!nvlist_exists_number(description, "nat-table-id") || id >= ZFW_MAX_TABLES ||
            !zfw_tableset_getbyid(tables, unsigned(id)))
            return fail(EINVAL);
    }
    zfw_natpolicy* policy = zfw_natpolicy_create(zfw, description);
    if (!policy)
        return fail(ENOMEM);
    zfw_rule_setnat(rule, policy);
    return 0;
}

int zfw_mk_natlist(zfw_instance* zfw, zfw_config* config, const nvlist* request, nvlist* reply)
{
    size_t count;
    const nvlist* const* rules = list_array(request, "nat", &count);
    if (!rules && nvlist_exists(request, "nat"))
        return ZFW_FAIL(reply, EINVAL);
    if (count > size_t(ZFW_MAX_RULES))
        return ZFW_FAIL(reply, E2BIG);
    zfw_ruleset_destroy(config->nat_ruleset);
    config->nat_ruleset = zfw_ruleset_create(count);
    for (size_t i = 0; i < count; i++) {
        zfw_rule* rule;
        // Table ids are looked up in the new configuration's set, so zfw_mk_tables must have run
        // before.
        TRY(zfw_mk_singlenat(zfw, rules[i], config->tableset, &rule, reply));
        zfw_ruleset_insert(config->nat_ruleset, rule);
    }
    return 0;
}

// *out stays null when the request has no "conn-list". Otherwise it receives a new database that
// the caller owns, filled against the new NAT rules, which must already be built.
int zfw_mk_connlist(zfw_instance* zfw, zfw_config* config, const nvlist* request, nvlist* reply,
                    zfw_conndb** out)
{
    *out = nullptr;
    if (!nvlist_exists(request, "conn-list"))
        return 0;
    size_t count;
    const nvlist* const* saved = list_array(request, "conn-list", &count);
    if (!saved)
        return ZFW_FAIL(reply, EINVAL);
    zfw_conndb* db = zfw_conndb_create();
    for (size_t i = 0; i < count; i++)
        if (const int error = zfw_conn_import(zfw, db, saved[i], config->nat_ruleset)) {
            // Frees the connections imported so far. No sync is needed, as this database was never
            // published and no packet can be reading it.
            zfw_conndb_gc(zfw, db, true, false);
            zfw_conndb_destroy(db);
            return ZFW_FAIL(reply, error);
        }
    *out = db;
    return 0;
}

int zfwctl_load(zfw_instance* zfw, const nvlist* request, nvlist* reply)
{
    if (nvlist_exists(request, "conn-list") && dnvlist_get_bool(request, "flush", false))
        return ZFW_FAIL(reply, EINVAL); // a flush would drop what the import restores
    // Everything is built off to the side, in order: tables before the NAT rules that refer to
    // them, procedures before the rules that name them, and NAT rules before the connections. The
    // first error skips the remaining steps.
    zfw_config* config = zfw_config_create();
    zfw_conndb* db = nullptr;
    int error = zfw_mk_params(zfw, request, reply, false);
    if (!error)
        error = zfw_mk_algs(zfw, request, reply);
    if (!error)
        error = zfw_mk_tables(config, request, reply);
    if (!error)
        error = zfw_mk_rprocs(zfw, config, request, reply);
    if (!error)
        error = zfw_mk_natlist(zfw, config, request, reply);
    if (!error)
        error = zfw_mk_rules(zfw, config, request, reply);
    if (!error)
        error = zfw_mk_connlist(zfw, config, request, reply, &db);
    if (error) {
        // There is no database to free here: zfw_mk_connlist is the last step and disposes of its
        // own when it fails.
        zfw_config_destroy(config);
        return error;
    }
    // A null db means that the request brought no connections. The new configuration and database
    // are handed over here and not used again.
    zfw_config_load(zfw, config, db, dnvlist_get_bool(request, "flush", false));
    (void)zfw_mk_params(zfw, request, reply, true);
    return 0;
}

int zfwctl_save(zfw_instance* zfw, nvlist* reply)
{
    zfw_config* config = zfw_config_enter(zfw);
    // Runs on each return below, including those hidden in TRY, so the whole export sees one
    // configuration.
    scope_exit unlock([&] { zfw_config_exit(zfw); });
    nvlist_add_number(reply, "version", ZFW_VERSION);
    TRY(zfw_params_export(zfw, reply));
    TRY(zfw_conndb_export(zfw, reply));
    TRY(zfw_ruleset_export(zfw, config->ruleset, "rules", reply));
    TRY(zfw_ruleset_export(zfw, config->nat_ruleset, "nat", reply));
    TRY(zfw_tableset_export(config->tableset, reply));
    TRY(zfw_rprocset_export(config->rule_procs, reply));
    TRY(zfw_alg_export(zfw, reply));
    nvlist_add_bool(reply, "active", zfw_active_p());
    // libnv remembers the first failed add in the list itself, so this one test covers the adds
    // above.
    return nvlist_error(reply);
}

// Works on the active configuration under its lock from start to end. Only an add builds a rule;
// the other commands leave made null.
int zfwctl_rule(zfw_instance* zfw, const nvlist* request, nvlist* reply)
{
    const char* group = dnvlist_get_string(request, "ruleset-name", nullptr);
    if (!group)
        return ZFW_FAIL(reply, EINVAL);
    const bool nat = dnvlist_get_bool(request, "nat-ruleset", false);
    const uint64_t command = dnvlist_get_number(request, "command", 0);

    zfw_rule* made = nullptr;
    int error = 0;
    zfw_config* config = zfw_config_enter(zfw);
    if (command == ZFW_CMD_RULE_ADD) {
        // A NAT rule's table must be one of the active configuration's, so it is made under the lock.
        error = nat ? zfw_mk_singlenat(zfw, request, config->tableset, &made, reply)
                    : zfw_mk_singlerule(zfw, request, nullptr, &made, reply);
        if (error) {
            // Nothing has to be freed here, since both makers free their rule when they fail.
            zfw_config_exit(zfw);
            return error;
        }
    }
    // Chosen once for all commands, so the collection at the end works on the same set that was
    // changed.
    zfw_ruleset* set = nat ? config->nat_ruleset : config->ruleset;
    bool collect = false;
    switch (command) {
    case ZFW_CMD_RULE_ADD:
        error = zfw_ruleset_add(set, group, made);
        if (!error) {
            nvlist_add_number(reply, "id", made->id);
            // The set owns the rule now. Clearing the pointer keeps the cleanup after the switch
            // from freeing a rule that is in use; if the add failed, that cleanup frees it.
            made = nullptr;
        }
        break;
    case ZFW_CMD_RULE_REMOVE:
        error = zfw_ruleset_remove(set, group, dnvlist_get_number(request, "id", ALL_IDS));
        collect = !error;
        break;
    case ZFW_CMD_RULE_REMKEY: {
        size_t length = 0;
        const void* key = dnvlist_get_binary(request, "key", &length, nullptr, 0);
        // The length is checked here, so a missing, empty or too long key gives EINVAL without
        // touching the set.
        error = key && length >= 1 && length <= ZFW_RULE_KEY_MAX ? zfw_ruleset_remkey(set, group, key, length)
                                                                 : EINVAL;
        collect = !error;
        break;
    }
    case ZFW_CMD_RULE_LIST:
        error = zfw_ruleset_list(zfw, set, group, reply);
        break;
    case ZFW_CMD_RULE_FLUSH:
        error = zfw_ruleset_flush(set, group);
        collect = !error;
        break;
    default:
        error = EINVAL;
    }
    if (collect) {
        // Packets may still be reading the rules just taken out, so the sync has to come before
        // the collection that frees them.
        zfw_config_sync(zfw);
        zfw_ruleset_gc(set);
    }
    zfw_config_exit(zfw);
    if (made)
        zfw_rule_free(made);
    return error ? ZFW_FAIL(reply, error) : 0;
}

// The new table is built completely before the swap, so a bad request leaves the old one in place.
int zfwctl_table_replace(zfw_instance* zfw, const nvlist* request, nvlist* reply)
{
    zfw_config* config = zfw_config_enter(zfw);
    zfw_table* table;
    int error = zfw_mk_table(config->tableset, request, reply, true, &table);
    zfw_table* old = nullptr;
    if (!error && !zfw_tableset_getbyid(config->tableset, table->id))
        error = ZFW_FAIL(reply, EINVAL); // nothing is there to replace
    // An interface-address table comes in empty: it is filled from its interface, as after a load.
    const bool interface_table = !error && table->type == ZFW_TABLE_IFADDR;
    if (!error) {
        old = zfw_tableset_swap(config->tableset, table);
        // After this no packet can still be using the old table, so it can be destroyed once the
        // lock is released.
        zfw_config_sync(zfw);
    }
    zfw_config_exit(zfw);
    // A failed zfw_mk_table left table null. It is set here only when the table was built but its
    // id had nothing to replace.
    if (error && table)
        zfw_table_destroy(table);
    if (old)
        zfw_table_destroy(old);
    if (interface_table)
        zfw_ifaddr_syncall(zfw);
    return error;
}

} // namespace

int zfwctl_run_op(zfw_instance* zfw, unsigned long op, const nvlist* request, nvlist* reply)
{
    // A request without a version is accepted; one that is not a number, or differs from
    // ZFW_VERSION, is refused before any operation runs.
    if (nvlist_exists(request, "version") &&
        (!nvlist_exists_number(request, "version") || nvlist_get_number(request, "version") != ZFW_VERSION))
        return EPROGMISMATCH;

    int error;
    switch (op) {
    case IOC_ZFW_LOAD:
        error = zfwctl_load(zfw, request, reply);
        break;
    case IOC_ZFW_SAVE:
        error = zfwctl_save(zfw, reply);
        break;
    case IOC_ZFW_RULE:
        error = zfwctl_rule(zfw, request, reply);
        break;
    case IOC_ZFW_CONN_LOOKUP:
        error = zfw_conn_find(zfw, request, reply);
        break;
    case IOC_ZFW_TABLE_REPLACE:
        error = zfwctl_table_replace(zfw, request, reply);
        break;
    default:
        // Returned directly, as is the version mismatch above, so in these two cases the reply
        // carries no "errno". After a known operation it has one, 0 for success.
        return ENOTTY;
    }
    nvlist_add_number(reply, "errno", uint64_t(error));
    // The result travels in the reply, so that its details reach the caller.
    return nvlist_error(reply);
}

int zfwctl_table(zfw_instance* zfw, const zfw_table_request* request)
{
    char name[ZFW_TABLE_NAME_MAX];
    size_t copied;
    // Done before the lock is taken, so a bad pointer or an overlong name returns with nothing to
    // release.
    TRY(copyinstr(user_ptr<const char>(request->name), name, sizeof name, &copied));

    zfw_config* config = zfw_config_enter(zfw);
    scope_exit unlock([&] { zfw_config_exit(zfw); });
    zfw_table* table = zfw_tableset_getbyname(config->tableset, name);
    if (!table)
        return EINVAL;
    // Interface-address tables belong to the interface glue, and constant ones never change.
    const bool fixed = table->type == ZFW_TABLE_IFADDR || table->type == ZFW_TABLE_CONST;
    const zfw_table_entry& entry = request->entry;
    int error;
    switch (request->command) {
    case ZFW_TABLE_LOOKUP:
        error = zfw_table_lookup(table, unsigned(entry.alen), entry.addr);
        break;
    case ZFW_TABLE_ADD:
        error = fixed ? EINVAL : zfw_table_insert(table, unsigned(entry.alen), entry.addr, entry.mask);
        break;
    case ZFW_TABLE_REMOVE:
        error = fixed ? EINVAL : zfw_table_remove(table, unsigned(entry.alen), entry.addr, entry.mask);
        break;
    case ZFW_TABLE_LIST:
        error = zfw_table_list(table, request->listing.buffer, request->listing.length);
        break;
    case ZFW_TABLE_FLUSH:
        error = fixed ? EINVAL : zfw_table_flush(table);
        break;
    default:
        error = EINVAL;
    }
    // Reached after every command, failed ones included, and still under the lock, which
    // scope_exit releases only on return.
    zfw_table_gc(zfw, table);
    return error;
}
