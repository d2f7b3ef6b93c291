#include "dev/wscons/keymap.h"

#include <span>

#include "kern/alloc/kmem.h"

static constexpr keymap_entry VOID_ENTRY = {KSYM_VOID, {KSYM_VOID, KSYM_VOID}, {KSYM_VOID, KSYM_VOID}};
static constexpr int MAX_RUN = 4, MAX_INHERITANCE = 10;

keysym ksym_upcase(keysym k)
{
    if (k >= KSYM_F1 && k < KSYM_F1 + KSYM_FUNCTION_KEYS)
        return k - KSYM_F1 + KSYM_UPPER_F1;
    const bool small = (k >= 'a' && k <= 'z') || (k >= u'à' && k <= u'þ' && k != u'÷');
    return small ? k - ('a' - 'A') : k;
}

static keysym_pair make_pair(const keysym* k, int count)
{
    return {k[0], count > 1 ? k[1] : ksym_upcase(k[0])};
}

static void fillmapentry(const keysym* k, int count, keymap_entry* entry)
{
    entry->first = count > 0 ? make_pair(k, count) : VOID_ENTRY.first;
    entry->second = count > 2 ? make_pair(k + 2, count - 2) : entry->first;
}

namespace {

// Walks the runs of a description.
class run_reader {
public:
    run_reader(const keymap_desc* desc, const char* caller)
        : desc_(desc), caller_(caller), next_(desc->list), end_(desc->list + desc->size)
    {}

    bool advance()
    {
        if (next_ == end_)
            return false;
        marker_ = next_++;
        while (next_ < end_ && ksym_group(*next_) != KSYM_GROUP_KEYCODE)
            next_++;
        if (ksym_group(*marker_) != KSYM_GROUP_KEYCODE)
            malformed();
        return true;
    }

    int code() const { return *marker_ - ksym_keycode(0); }

    // A run without a command leaves the entry's alone.
    void expand(keymap_entry* entry) const
    {
        const keysym* k = marker_ + 1;
        if (k < next_ && (ksym_group(*k) == KSYM_GROUP_COMMAND || (*k >= KSYM_CMD && *k <= KSYM_CMD2)))
            entry->command = *k++;
        if (next_ - k > MAX_RUN)
            malformed();
        fillmapentry(k, next_ - k, entry);
    }

private:
    [[noreturn]] void malformed() const { panic("%s: %d(%d): bad entry", caller_, desc_->name, *marker_); }

    const keymap_desc* desc_;
    const char* caller_;
    const keysym *marker_ = nullptr, *next_, *end_;
};

} // namespace

static const keymap_desc* find_layout(const keymap_source* source, uint32_t name)
{
    for (const keymap_desc* desc = source->descs; name != 0 && desc->size > 0; desc++)
        if (desc->name == name)
            return desc;
    return nullptr;
}

void wskbd_get_mapentry(const keymap_source* source, int code, keymap_entry* entry)
{
    *entry = VOID_ENTRY;
    for (auto* desc = find_layout(source, source->layout & ~LAYOUT_METAESC); desc;
         desc = find_layout(source, desc->base))
        for (run_reader run(desc, __func__); run.advance();)
            if (run.code() == code)
                return run.expand(entry);
}

void wskbd_init_keymap(int count, keymap_entry** map, int* length)
{
    if (count != *length) {
        kmem_delete_array(*map, *length);
        *map = kmem_new_array<keymap_entry>(count);
        *length = count;
    }
    for (keymap_entry& entry : std::span(*map, count))
        entry = VOID_ENTRY;
}

int wskbd_load_keymap(const keymap_source* source, keymap_entry** map, int* length)
{
    const keymap_desc* chain[MAX_INHERITANCE];
    int depth = 0, highest = 0;
    for (uint32_t name = source->layout & ~LAYOUT_METAESC; name != 0; name = chain[depth++]->base) {
        if (depth == MAX_INHERITANCE)
            panic("wskbd_load_keymap: %d: recursion too deep", source->layout);
        chain[depth] = find_layout(source, name);
        if (!chain[depth])
            return EINVAL;
        for (run_reader run(chain[depth], __func__); run.advance();)
            highest = max(highest, run.code());
    }

    wskbd_init_keymap(highest + 1, map, length);
    while (depth-- > 0)
        for (run_reader run(chain[depth], __func__); run.advance();)
            run.expand(&(*map)[run.code()]);
    return 0;
}
