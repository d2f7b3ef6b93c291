// Rule sets: rules in load order, groups skipped in one step when they do not match, and dynamic groups
// whose members change while packets walk them. Members are published with a release store after they are
// complete; removed ones wait on the garbage list until the control path has synchronised the epoch.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/atomic.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/bpf_engine.h"
#include "net/zfw/zfw_impl.h"

namespace {

// Builds rule sets, edits their dynamic groups and picks the rule that decides a packet. Array
// rules are reached by index; members hang off their group in a linked list sorted by priority.
// Both kinds are also on the set's list of all rules, through which they are freed with the set,
// and a removed member moves from there to the garbage list. A reload hands members and unchanged
// NAT policies from the old set to the new one. Inspection takes no reference on the rule it
// returns.
bool is_plain_group(uint32_t attr) { return (attr & (ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC)) == ZFW_RULE_GROUP; }
bool is_dynamic_group(uint32_t attr)
{
    return (attr & (ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC)) == (ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC);
}
bool is_member(uint32_t attr) { return (attr & (ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC)) == ZFW_RULE_DYNAMIC; }

bool names_match(const char* a, const char* b) { return strncmp(a, b, ZFW_RULE_NAME_MAX) == 0; }

size_t ruleset_size(size_t capacity) { return sizeof(zfw_ruleset) + capacity * sizeof(zfw_rule*); }

} // namespace

zfw_ruleset* zfw_ruleset_create(size_t capacity)
{
    zfw_ruleset* set = static_cast<zfw_ruleset*>(kmem_zalloc(ruleset_size(capacity), KM_SLEEP));
    set->capacity = unsigned(capacity);
    return set;
}

// The caller inserts no more rules than the capacity given at creation, since the array does not
// grow.
void zfw_ruleset_insert(zfw_ruleset* set, zfw_rule* rule)
{
    set->all.push_front(rule);
    if (is_dynamic_group(rule->attr))
        set->dynamic.push_front(rule);
    else
        rule->attr &= ~ZFW_RULE_DYNAMIC; // a member cannot stand in the array
    const unsigned n = set->count++;
    set->rules[n] = rule;
    rule->id = ++set->last_id;
    // A rule whose skip would not lead forward gets the next index, marked as filled in. At index
    // 4 a skip of 0 or 3 becomes 5 with the mark, while a skip of 9 stays as given.
    if ((rule->skip_to & ~ZFW_RULE_SKIPTO_FILLED) < n + 1)
        rule->skip_to = (n + 1) | ZFW_RULE_SKIPTO_FILLED;
}

zfw_rule* zfw_ruleset_lookup(zfw_ruleset* set, const char* name)
{
    for (zfw_rule* group : set->dynamic)
        if (names_match(group->name, name))
            return group;
    return nullptr;
}

int zfw_ruleset_add(zfw_ruleset* set, const char* name, zfw_rule* rule)
{
    if (!is_member(rule->attr))
        return EINVAL;
    zfw_rule* group = zfw_ruleset_lookup(set, name);
    if (!group)
        return ESRCH;
    rule->id = ++set->last_id;
    rule->parent = group;

    zfw_rule** link = &group->members;
    // ZFW_PRIO_FIRST puts the member at the head with priority 0, the lowest there is, so the list
    // stays sorted; other priorities below 0 count as 0.
    if (rule->priority == ZFW_PRIO_FIRST) {
        rule->priority = 0;
    } else {
        if (rule->priority < 0)
            rule->priority = 0;
        // Equal priorities keep the order of adding: with 0, 5, 5, 9 in the list, a new 5 goes in
        // just before the 9.
        while (*link && (*link)->priority <= rule->priority)
            link = &(*link)->next_member;
    }
    rule->next_member = *link;
    atomic_store_release(link, rule); // readers may be walking the members
    set->all.push_front(rule);
    return 0;
}

static int unlink_member(zfw_ruleset* set, zfw_rule* group, zfw_rule* victim)
{
    for (zfw_rule** link = &group->members; *link; link = &(*link)->next_member)
        if (*link == victim) {
            // The victim's own next_member is left alone, so that a packet standing on it still
            // reaches the rest of the group; for the same reason it is not freed here.
            atomic_store_release(link, victim->next_member);
            set->all.remove(victim);
            set->garbage.push_front(victim);
            return 0;
        }
    return ENOENT;
}

int zfw_ruleset_remove(zfw_ruleset* set, const char* name, uint64_t id)
{
    zfw_rule* group = zfw_ruleset_lookup(set, name);
    if (!group)
        return ESRCH;
    for (zfw_rule* member = group->members; member; member = member->next_member)
        if (member->id == id)
            return unlink_member(set, group, member);
    return ENOENT;
}

int zfw_ruleset_remkey(zfw_ruleset* set, const char* name, const void* key, size_t length)
{
    zfw_rule* group = zfw_ruleset_lookup(set, name);
    if (!group)
        return ESRCH;
    if (length == 0 || length > ZFW_RULE_KEY_MAX)
        return EINVAL;
    // With several members under one key, the last in list order goes. Only the given length is
    // compared, so a 4-byte key also matches members whose longer key begins with those bytes.
    zfw_rule* last = nullptr;
    for (zfw_rule* member = group->members; member; member = member->next_member)
        if (memcmp(member->key, key, length) == 0)
            last = member;
    return last ? unlink_member(set, group, last) : ENOENT;
}

int zfw_ruleset_list(zfw_instance* zfw, zfw_ruleset* set, const char* name, nvlist* reply)
{
    zfw_rule* group = zfw_ruleset_lookup(set, name);
    if (!group)
        return ESRCH;
    for (zfw_rule* member = group->members; member; member = member->next_member) {
        nvlist* exported = zfw_rule_export(zfw, member);
        if (!exported)
            return ENOMEM;
        nvlist_append_nvlist_array(reply, "rules", exported);
        nvlist_destroy(exported);
    }
    return nvlist_error(reply);
}

int zfw_ruleset_flush(zfw_ruleset* set, const char* name)
{
    zfw_rule* group = zfw_ruleset_lookup(set, name);
    if (!group)
        return ESRCH;
    // One swap empties the group for packets that arrive from now on; the detached chain is then
    // retired member by member.
    zfw_rule* member = atomic_swap(&group->members, static_cast<zfw_rule*>(nullptr));
    while (member) {
        zfw_rule* next = member->next_member;
        set->all.remove(member);
        set->garbage.push_front(member);
        member = next;
    }
    set->last_id = 0;
    return 0;
}

void zfw_ruleset_gc(zfw_ruleset* set)
{
    while (zfw_rule* rule = set->garbage.pop_front())
        zfw_rule_free(rule);
}

void zfw_ruleset_destroy(zfw_ruleset* set)
{
    // The groups are on the list of all rules too, so they are only unlinked here and freed by the
    // next loop.
    while (zfw_rule* group = set->dynamic.pop_front())
        (void)group;
    while (zfw_rule* rule = set->all.pop_front())
        zfw_rule_free(rule);
    zfw_ruleset_gc(set);
    kmem_free(set, ruleset_size(set->capacity));
}

int zfw_ruleset_export(zfw_instance* zfw, const zfw_ruleset* set, const char* key, nvlist* reply)
{
    for (unsigned i = 0; i < set->count; i++) {
        nvlist* exported = zfw_rule_export(zfw, set->rules[i]);
        if (!exported)
            return ENOMEM;
        nvlist_append_nvlist_array(reply, key, exported);
        nvlist_destroy(exported);
    }
    return nvlist_error(reply);
}

void zfw_ruleset_reload(zfw_instance*, zfw_ruleset* new_set, zfw_ruleset* old_set, bool load)
{
    // Dynamic groups keep their members across a load, each list going to the first new group of its
    // name. The old group keeps its list too: packets inspect the old set until the new one is in place,
    // and its destruction frees no member.
    for (zfw_rule* group : new_set->dynamic) {
        zfw_rule* old_group = zfw_ruleset_lookup(old_set, group->name);
        if (!old_group || zfw_ruleset_lookup(new_set, group->name) != group)
            continue;
        group->members = old_group->members;
        for (zfw_rule* member = group->members; member; member = member->next_member) {
            // Ownership moves with the member: left on the old list, it would be freed with the
            // old set while the new group still points to it.
            old_set->all.remove(member);
            new_set->all.push_front(member);
            member->parent = group;
        }
    }
    // Unchanged NAT policies stay in use, so that existing translations go on; a load of saved
    // connections keeps the ids they name.
    if (!load) {
        uint64_t number = 0;
        for (zfw_rule* rule : new_set->all) {
            zfw_natpolicy* policy = rule->nat;
            if (!policy)
                continue;
            // Policies are numbered from 1 in list order, whether kept or fresh, and rules without
            // one use up no number.
            number++;
            zfw_rule* keeper = nullptr;
            // The mark set below lets an old policy be taken only once: if two new rules equal a
            // single old policy, the first takes it over and the second keeps its own.
            for (zfw_rule* old_rule : old_set->all)
                if (old_rule->nat && !(old_rule->attr & ZFW_RULE_NATOVERRIDE) &&
                    zfw_natpolicy_cmp(old_rule->nat, policy)) {
                    keeper = old_rule;
                    break;
                }
            if (keeper) {
                // The old rule still points to the policy as well, for packets in the old set; the
                // mark keeps zfw_rule_free from destroying it with that rule.
                rule->nat = keeper->nat;
                keeper->attr |= ZFW_RULE_NATOVERRIDE;
                zfw_natpolicy_destroy(policy);
            }
            zfw_nat_setid(rule->nat, number);
        }
        new_set->last_id = old_set->last_id;
    }
}

zfw_natpolicy* zfw_rule_getnat(const zfw_rule* rule) { return rule->nat; }
void zfw_rule_setnat(zfw_rule* rule, zfw_natpolicy* policy) { rule->nat = policy; }

zfw_natpolicy* zfw_ruleset_findnat(zfw_ruleset* set, uint64_t id)
{
    for (zfw_rule* rule : set->all)
        if (rule->nat && zfw_nat_getid(rule->nat) == id)
            return rule->nat;
    return nullptr;
}

void zfw_ruleset_freealg(zfw_ruleset* set, zfw_alg* alg)
{
    for (zfw_rule* rule : set->all)
        if (rule->nat)
            zfw_nat_freealg(rule->nat, alg);
}

// The last matching rule decides, unless one marked final ends the walk earlier; null means that
// nothing matched. A dynamic group is never the result itself, only one of its members can be.
zfw_rule* zfw_ruleset_inspect(zfw_cache* cache, const zfw_ruleset* set, int di, int)
{
    const uint32_t di_mask = di == ZFW_DIR_IN ? ZFW_RULE_IN : ZFW_RULE_OUT;
    const uint32_t ifid = cache->nb->ifid;
    bpf_args args;
    uint32_t memwords[ZFW_BPF_MEMWORDS];
    nbuf_reset(cache->nb);
    zfw_bpf_prepare(cache, &args, memwords);

    const auto matches = [&](const zfw_rule* rule) {
        // An interface id of 0 stands for any interface.
        if (rule->ifid && rule->ifid != ifid)
            return false;
        // With both direction bits the rule applies either way; with neither it matches no packet.
        if ((rule->attr & ZFW_RULE_DIMASK) != ZFW_RULE_DIMASK && !(rule->attr & di_mask))
            return false;
        return !rule->code || zfw_bpf_filter(&args, rule->code, rule->jcode) != 0;
    };

    zfw_rule* final_rule = nullptr;
    const unsigned count = set->count;
    for (unsigned n = 0; n < count;) {
        zfw_rule* rule = set->rules[n];
        const uint32_t attr = rule->attr;
        // A match found so far stands once another plain group begins: with rule 0 matched and a
        // group at index 1, rule 0 is the result.
        if (is_plain_group(attr) && final_rule)
            break; // a later group is a barrier
        if (!matches(rule)) {
            // The loader's own bit is masked off, so a skip can never go backwards.
            const unsigned skip = rule->skip_to & ~ZFW_RULE_SKIPTO_FILLED;
            // A group at index 2 with a skip of 6 sends the walk to 6, past its rules; a filled-in
            // skip there gives 3. A skip beyond the count ends the walk.
            n = skip > n ? skip : n + 1;
            continue;
        }
        if (is_dynamic_group(attr)) {
            zfw_rule* chosen = nullptr;
            // Pairs with the release stores that link members, so a member reached here is seen
            // complete.
            for (zfw_rule* member = atomic_load_consume(&rule->members); member;
                 member = atomic_load_consume(&member->next_member)) {
                if (!matches(member))
                    continue;
                // Within the group too the last match wins, so a member with a higher priority
                // number overrides an earlier one, unless that one is final.
                chosen = member;
                if (member->attr & ZFW_RULE_FINAL)
                    break;
            }
            if (chosen) {
                final_rule = chosen;
                break;
            }
        } else if (!(attr & ZFW_RULE_GROUP)) {
            final_rule = rule;
        }
        if (attr & ZFW_RULE_FINAL)
            break;
        n++;
    }
    return final_rule;
}

zfw_rule* zfw_rule_alloc(zfw_instance* zfw, const nvlist* description)
{
    zfw_rule* rule = kmem_new<zfw_rule>(KM_SLEEP);
    if (nvlist_exists_binary(description, "info")) {
        size_t size;
        const void* info = nvlist_get_binary(description, "info", &size);
        if (size) {
            rule->info = kmem_alloc(size, KM_SLEEP);
            rule->info_len = size;
            memcpy(rule->info, info, size);
        }
    }
    strlcpy(rule->name, dnvlist_get_string(description, "name", ""), sizeof rule->name);
    // Bits in ZFW_RULE_PRIVMASK are dropped, so that a description cannot set what the filter
    // keeps for itself.
    rule->attr = uint32_t(dnvlist_get_number(description, "attr", 0)) & ~ZFW_RULE_PRIVMASK;
    if (is_member(rule->attr))
        rule->priority = int(dnvlist_get_number(description, "prio", 0));
    else
        rule->skip_to = uint32_t(dnvlist_get_number(description, "skip-to", 0));

    if (nvlist_exists_string(description, "ifname")) {
        rule->ifid = zfw_ifmap_register(zfw, nvlist_get_string(description, "ifname"));
        // An id of 0 would mean any interface in zfw_ruleset_inspect, so a failed registration
        // must fail the rule rather than widen it.
        if (!rule->ifid) {
            zfw_rule_free(rule);
            return nullptr;
        }
    }
    if (nvlist_exists_binary(description, "key")) {
        size_t size;
        const void* key = nvlist_get_binary(description, "key", &size);
        if (size > ZFW_RULE_KEY_MAX) {
            zfw_rule_free(rule);
            return nullptr;
        }
        memcpy(rule->key, key, size);
    }
    return rule;
}

// The rule takes over the code buffer, and zfw_rule_free frees it with this size, so it must be a
// kmem allocation of exactly that many bytes.
void zfw_rule_setcode(zfw_rule* rule, int type, void* code, size_t size)
{
    rule->code_type = type;
    rule->code = code;
    rule->clen = size;
    rule->jcode = zfw_bpf_compile(code, size);
}

void zfw_rule_setrproc(zfw_rule* rule, zfw_rproc* rp)
{
    zfw_rproc_acquire(rp);
    rule->rproc = rp;
}

void zfw_rule_free(zfw_rule* rule)
{
    // A policy taken over by a newer configuration belongs to that one's rule now.
    if (rule->nat && !(rule->attr & ZFW_RULE_NATOVERRIDE))
        zfw_natpolicy_destroy(rule->nat);
    if (rule->rproc)
        zfw_rproc_release(rule->rproc);
    if (rule->jcode)
        bpf_jit_freecode(reinterpret_cast<bpfjit_func_t>(rule->jcode));
    if (rule->code)
        kmem_free(rule->code, rule->clen);
    if (rule->info)
        kmem_free(rule->info, rule->info_len);
    kmem_delete(rule);
}

// The result is 0 to pass and ENETUNREACH to block. The match information gets the whole attribute
// word, so bits such as ZFW_RULE_RETRST can be tested later without the rule.
int zfw_rule_conclude(const zfw_rule* rule, zfw_match_info* mi)
{
    mi->rid = rule->id;
    mi->retfl = rule->attr;
    return rule->attr & ZFW_RULE_PASS ? 0 : ENETUNREACH;
}

uint64_t zfw_rule_getid(const zfw_rule* rule) { return rule->id; }

void zfw_ruleset_dump(zfw_instance* zfw)
{
    zfw_ruleset* set = zfw_config_ruleset(zfw);
    for (const zfw_rule* group : set->dynamic) {
        printf("ruleset '%s':\n", group->name);
        for (const zfw_rule* member = group->members; member; member = member->next_member) {
            printf("\tid %llu, key: ", static_cast<unsigned long long>(member->id));
            for (uint8_t byte : member->key)
                printf("%x", byte);
            printf("\n");
        }
    }
}

// The reference taken here is the caller's to release, and it lets the procedure outlive the rule;
// null means the rule has none.
zfw_rproc* zfw_rule_getrproc(const zfw_rule* rule)
{
    if (rule->rproc)
        zfw_rproc_acquire(rule->rproc);
    return rule->rproc;
}

nvlist* zfw_rule_export(zfw_instance* zfw, const zfw_rule* rule)
{
    nvlist* exported = nvlist_create(0);
    nvlist_add_number(exported, "attr", rule->attr);
    nvlist_add_number(exported, "prio", is_member(rule->attr) ? uint64_t(int64_t(rule->priority)) : 0);
    // A skip that zfw_ruleset_insert filled in goes out as 0, so that loading the export computes
    // it afresh for the rule's position.
    nvlist_add_number(exported, "skip-to", rule->skip_to & ZFW_RULE_SKIPTO_FILLED ? 0 : rule->skip_to);
    nvlist_add_number(exported, "code-type", uint64_t(rule->code_type));
    if (rule->code)
        nvlist_add_binary(exported, "code", rule->code, rule->clen);
    if (rule->ifid) {
        char name[ZFW_IFNAME_SLOT];
        zfw_ifmap_copyname(zfw, rule->ifid, name, sizeof name);
        nvlist_add_string(exported, "ifname", name);
    }
    nvlist_add_number(exported, "id", rule->id);
    if (rule->name[0])
        nvlist_add_string(exported, "name", rule->name);
    if (is_member(rule->attr))
        nvlist_add_binary(exported, "key", rule->key, sizeof rule->key);
    if (rule->info)
        nvlist_add_binary(exported, "info", rule->info, rule->info_len);
    if (rule->rproc)
        nvlist_add_string(exported, "rproc", rule->rproc->name);
    if (rule->nat)
        (void)zfw_natpolicy_export(rule->nat, exported);
    // Failures of the adds above gather in the list, so one check here covers them.
    if (nvlist_error(exported)) {
        nvlist_destroy(exported);
        return nullptr;
    }
    return exported;
}
