// The packed form: a list header, then the pairs depth first. A nested list starts with a header of its
// own and ends with a marker pair. The kernel writes little-endian and reads either byte order.
#include "lib/endian.h"
#include "lib/heap.h"
#include "lib/libnv/internal.h"
#include "lib/string.h"

namespace {

constexpr uint8_t NVLIST_HEADER_MAGIC = 'l';
constexpr uint8_t NV_FLAG_BIG_ENDIAN = 0x80;

struct list_header {
    uint8_t magic;
    uint8_t version;
    uint8_t flags;
    le64 descriptors;
    le64 size; // from behind this header to the end of the whole buffer
};
static_assert(sizeof(list_header) == 19);

// Followed by the name and the value.
struct pair_header {
    nv_type type;
    le16 name_size;
    le64 data_size;
    le64 items;
};
static_assert(sizeof(pair_header) == 19);

constexpr size_t MARKER_SIZE = sizeof(pair_header) + sizeof("");
constexpr size_t NESTING_SIZE = sizeof(list_header) + MARKER_SIZE;

// For all but lists.
size_t value_size(const nvpair* pair)
{
    if (!pair->holds_strings())
        return pair->count * pair->item_size();

    size_t size = 0;
    for (const char* text : pair->items<char*>())
        size += strlen(text) + 1;
    return size;
}

class packer {
public:
    packer(void* buffer, size_t size) : at_(static_cast<char*>(buffer)), end_(at_ + size) {}

    // `framing` is the size of the headers and markers that the enclosing lists have yet to write.
    void pack_list(const nvlist* list, size_t framing)
    {
        put(list_header{NVLIST_HEADER_MAGIC, 0, static_cast<uint8_t>(list->flags), 0,
                        left() - sizeof(list_header)});
        for (const nvpair* pair : list->pairs) {
            if (pair->holds_lists())
                pack_nested(pair, framing);
            else
                pack_plain(pair);
        }
    }

private:
    void pack_plain(const nvpair* pair)
    {
        put_pair_header(pair->type, pair->name, value_size(pair), pair->is_array() ? pair->count : 0);
        if (pair->holds_strings()) {
            for (const char* text : pair->items<char*>())
                put(text, strlen(text) + 1);
        } else if (pair->block) {
            put(pair->block, value_size(pair));
        }
    }

    void pack_nested(const nvpair* pair, size_t framing)
    {
        const auto lists = pair->items<nvlist*>();
        if (pair->is_array())
            put_pair_header(pair->type, pair->name, 0, pair->count);
        else
            put_pair_header(pair->type, pair->name, nested_data_size(pair, framing), 0);

        for (size_t i = 0; i < lists.size(); ++i) {
            pack_list(lists[i], framing + MARKER_SIZE + (lists.size() - 1 - i) * NESTING_SIZE);
            put_pair_header(pair->is_array() ? NV_TYPE_NVLIST_ARRAY_NEXT : NV_TYPE_NVLIST_UP, "", 0, 0);
        }
    }

    // The format counts a nested list's header and every pair from there to the end of the buffer.
    size_t nested_data_size(const nvpair* pair, size_t framing) const
    {
        if (nvlist_empty(pair->items<nvlist*>()[0]))
            return sizeof(list_header);
        return left() - sizeof(pair_header) - (strlen(pair->name) + 1) - MARKER_SIZE - framing;
    }

    void put_pair_header(nv_type type, const char* name, size_t data_size, size_t items)
    {
        const uint16_t name_size = strlen(name) + 1;
        put(pair_header{type, name_size, data_size, items});
        put(name, name_size);
    }

    void put(const auto& header) { put(&header, sizeof(header)); }
    void put(const void* bytes, size_t size) { at_ = static_cast<char*>(memcpy(at_, bytes, size)) + size; }
    size_t left() const { return end_ - at_; }

    char* at_;
    char* const end_;
};

class unpacker {
public:
    unpacker(const void* buffer, size_t size)
        : at_(static_cast<const char*>(buffer)), left_(size), lists_allowed_(size / sizeof(list_header))
    {}

    // The buffer may end inside a nested list.
    bool unpack(nvlist* top, int flags)
    {
        if (!enter(top, &big_endian_) || nvlist_flags(top) != flags)
            return false;
        while (left_ != 0) {
            if (!read_pair())
                return false;
        }
        return true;
    }

private:
    // Reads the list's header, and makes it the one that pairs go to.
    bool enter(nvlist* list, bool* big_endian)
    {
        auto header = static_cast<const list_header*>(take(sizeof(list_header)));
        if (!header || header->magic != NVLIST_HEADER_MAGIC ||
            (header->flags & ~(NV_FLAG_PUBLIC | NV_FLAG_BIG_ENDIAN)))
            return false;

        const bool swapped = header->flags & NV_FLAG_BIG_ENDIAN;
        if (big_endian)
            *big_endian = swapped;
        list->flags = header->flags & NV_FLAG_PUBLIC;
        current_ = list;
        return header->descriptors == 0 && (swapped ? bswap64(header->size) : +header->size) == left_;
    }

    bool leave()
    {
        if (!current_->parent)
            return false;
        current_ = current_->parent->owner;
        --depth_;
        return true;
    }

    bool read_pair()
    {
        auto header = static_cast<const pair_header*>(take(sizeof(pair_header)));
        if (!header)
            return false;

        const size_t name_size = big_endian_ ? bswap16(header->name_size) : +header->name_size;
        auto name = static_cast<const char*>(take(name_size));
        const uint64_t size = in_host_order(header->data_size);
        const uint32_t items = in_host_order(header->items);
        if (!name || name_size > NV_NAME_MAX || strnlen(name, name_size) + 1 != name_size || size > left_)
            return false;

        switch (header->type) {
        case NV_TYPE_NULL:
            return size == 0 && read_plain(name, header->type, 0, 0);
        case NV_TYPE_BOOL:
            return size == 1 && (*at_ == 0 || *at_ == 1) && read_plain(name, header->type, size, 1);
        case NV_TYPE_NUMBER:
            return size == sizeof(uint64_t) && read_plain(name, header->type, size, 1);
        case NV_TYPE_BINARY:
            return read_plain(name, header->type, size, size);
        case NV_TYPE_BOOL_ARRAY:
            return size == items && read_plain(name, header->type, size, items);
        case NV_TYPE_NUMBER_ARRAY:
            return size == uint64_t{items} * sizeof(uint64_t) && read_plain(name, header->type, size, items);
        case NV_TYPE_STRING:
            return read_strings(name, header->type, size, 1);
        case NV_TYPE_STRING_ARRAY:
            return read_strings(name, header->type, size, items);
        case NV_TYPE_NVLIST:
            return size != 0 && read_lists(name, header->type, 1);
        case NV_TYPE_NVLIST_ARRAY:
            return read_lists(name, header->type, items);
        case NV_TYPE_NVLIST_ARRAY_NEXT:
            return current_->array_next ? enter(current_->array_next, &big_endian_) : leave();
        case NV_TYPE_NVLIST_UP:
            return leave();
        default:
            return false;
        }
    }

    bool read_plain(const char* name, nv_type type, size_t size, size_t count)
    {
        nvpair* pair = nvpair_create(name, type, take(size), count);
        if (pair && pair->holds_numbers()) {
            for (uint64_t& number : pair->items<uint64_t>())
                number = in_host_order(number);
        }
        return nvlist_move_nvpair(current_, pair);
    }

    // The strings must use up the data exactly.
    bool read_strings(const char* name, nv_type type, size_t size, size_t count)
    {
        nvpair* pair = count != 0 && count <= size ? nvpair_allocv(name, type, count) : nullptr;
        if (!nvlist_move_nvpair(current_, pair))
            return false;

        for (char*& text : pair->items<char*>()) {
            const size_t text_size = strnlen(at_, size) + 1;
            if (text_size > size || !(text = nv_strdup(static_cast<const char*>(take(text_size)))))
                return false;
            size -= text_size;
        }
        return size == 0;
    }

    bool read_lists(const char* name, nv_type type, size_t count)
    {
        if (count == 0 || count > min(lists_allowed_, left_ / sizeof(list_header)) ||
            ++depth_ > NVLIST_MAX_DEPTH)
            return false;
        lists_allowed_ -= count;

        nvpair* pair = nvpair_allocv(name, type, count);
        if (!nvlist_move_nvpair(current_, pair))
            return false;
        for (nvlist*& nested : pair->items<nvlist*>()) {
            if (!(nested = nvlist_create(0)))
                return false;
        }
        nvpair_adopt_lists(pair, 0);
        return enter(pair->items<nvlist*>()[0], pair->is_array() ? &big_endian_ : nullptr);
    }

    // Null if fewer bytes remain.
    const void* take(size_t size)
    {
        if (size > left_)
            return nullptr;
        left_ -= size;
        return std::exchange(at_, at_ + size);
    }

    uint64_t in_host_order(uint64_t value) const { return big_endian_ ? bswap64(value) : value; }

    const char* at_;
    size_t left_;
    size_t lists_allowed_; // arrays that are announced and then abandoned must not multiply the memory used
    nvlist* current_ = nullptr;
    unsigned depth_ = 0;
    bool big_endian_ = false;
};

} // namespace

size_t nvlist_size(const nvlist* list)
{
    size_t size = sizeof(list_header);
    for (const nvpair* pair : list->pairs) {
        size += sizeof(pair_header) + strlen(pair->name) + 1;
        if (pair->holds_lists()) {
            for (const nvlist* nested : pair->items<nvlist*>())
                size += nvlist_size(nested) + MARKER_SIZE;
        } else {
            size += value_size(pair);
        }
    }
    return size;
}

void* nvlist_pack(const nvlist* list, size_t* size)
{
    if (nvlist_error(list))
        return nullptr;

    const size_t packed_size = nvlist_size(list);
    void* buffer = kern_malloc(packed_size, M_WAITOK);
    if (!buffer)
        return nullptr;
    packer(buffer, packed_size).pack_list(list, 0);
    if (size)
        *size = packed_size;
    return buffer;
}

nvlist* nvlist_unpack(const void* buffer, size_t size, int flags)
{
    nvlist* top = nvlist_create(0);
    if (top && !unpacker(buffer, size).unpack(top, flags))
        nvlist_destroy(std::exchange(top, nullptr));
    return top;
}
