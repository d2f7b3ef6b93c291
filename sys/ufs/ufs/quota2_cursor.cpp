// Listing all quotas of format 2: for each type the defaults and then the chains, two keys for every id.
#include "ufs/ufs/quota2.h"

namespace {

// It lives in the caller's memory between calls, so it is checked each time.
struct quota2_cursor {
    static constexpr uint32_t MAGIC = 0xbeebe111;

    uint32_t magic = MAGIC;
    int32_t hash_size = 0; // as seen by the first read of a type
    uint32_t type_done[QUOTA_TYPES] = {};
    uint32_t defaults_done = 0;
    int32_t chain = 0;
    int32_t consumed = 0;     // entries of that chain
    uint32_t next_object = 0; // of the id at that place

    bool is_valid() const
    {
        return magic == MAGIC && hash_size >= 0 && chain >= 0 && consumed >= 0 &&
               (type_done[0] | type_done[1] | defaults_done | next_object) <= 1;
    }

    void finish(int type)
    {
        type_done[type] = 1;
        *this = {.type_done = {type_done[0], type_done[1]}};
    }
};
static_assert(sizeof(quota2_cursor) == 32 && sizeof(quota2_cursor) <= sizeof(quota_cursor_record));

struct key_collector {
    quota2_cursor cursor;
    quota_key_record* keys;
    unsigned room;
    unsigned count = 0;

    // False if the id's keys did not all fit.
    bool take(int type, int32_t id)
    {
        for (; cursor.next_object < QUOTA_OBJECTS; cursor.next_object++) {
            if (count == room)
                return false;
            keys[count++] = {type, id, int32_t(cursor.next_object)};
        }
        cursor.next_object = 0;
        return true;
    }

    int collect(const quota2_file& file, int type)
    {
        mutex_guard held(dqlock);
        held_header header;
        TRY(file.getq2h(0, &header));
        if (cursor.hash_size != 0 && cursor.hash_size != header->hash_size)
            return EDEADLK;
        cursor.hash_size = header->hash_size;
        if (!cursor.defaults_done && !(cursor.defaults_done = take(type, QUOTA_DEFAULTID)))
            return 0;

        for (; cursor.chain < cursor.hash_size; cursor.chain++, cursor.consumed = 0) {
            int32_t position = 0;
            bool fitted = true;
            TRY(file.quota2_walk_list(
                header, header->chains()[cursor.chain], [&](uint64_t, const auto& entry) {
                    if (position++ == cursor.consumed && (fitted = take(type, entry.id)))
                        cursor.consumed++;
                    return fitted;
                }));
            if (!fitted)
                return 0;
        }
        cursor.finish(type);
        return 0;
    }
};

} // namespace

// The cursor moves only if all goes well. One call gives keys of one type.
static int quota2_handle_cmd_cursorget(ufs_mountdata* ump, quota2_cursor* cursor, quota_key_record* keys,
                                       quota_value_record* values, unsigned room, unsigned* count)
{
    key_collector found = {*cursor, keys, room};
    for (int type = 0; type < QUOTA_TYPES; type++) {
        if (!ump->quotas[type].vp)
            found.cursor.type_done[type] = 1;
        if (!found.cursor.type_done[type] && found.count == 0 && room > 0)
            TRY(found.collect(quota2_file(ump, type), type));
    }
    for (unsigned i = 0; i < found.count; i++)
        if (const int error = quota2_handle_cmd_get(ump, &keys[i], &values[i]))
            return error == ENOENT ? EDEADLK : error;
    *cursor = found.cursor;
    *count = found.count;
    return 0;
}

int quota2_handle_cursor_cmd(ufs_mountdata* ump, quotactl_request* request)
{
    // Every one of these requests begins with the cursor.
    auto* cursor = reinterpret_cast<quota2_cursor*>(request->cursoropen.cursor);
    if (request->op != QUOTACTL_CURSOROPEN && !cursor->is_valid())
        return EINVAL;

    switch (request->op) {
    case QUOTACTL_CURSOROPEN:
    case QUOTACTL_CURSORREWIND:
        *cursor = {};
        return 0;
    case QUOTACTL_CURSORSKIPIDTYPE: {
        const unsigned type = request->cursorskipidtype.idtype;
        if (type >= QUOTA_TYPES)
            return EINVAL;
        if (type == QUOTA_IDTYPE_USER && !cursor->type_done[type])
            cursor->finish(type); // the place reached means nothing among the groups
        cursor->type_done[type] = 1;
        return 0;
    }
    case QUOTACTL_CURSORATEND:
        *request->cursoratend.at_end = cursor->type_done[0] && cursor->type_done[1];
        return 0;
    case QUOTACTL_CURSORGET: {
        const auto& get = request->cursorget;
        return quota2_handle_cmd_cursorget(ump, cursor, get.keys, get.values, get.maxnum, get.count);
    }
    default: // closing
        return 0;
    }
}
