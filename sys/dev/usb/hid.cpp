// The report-descriptor parser: one record per data field, collection and end
// of collection, and the queries the HID drivers build on it.
#include "dev/usb/hid.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"

namespace {

constexpr int MAXUSAGE = 256;

// Item types and tags.
constexpr uint32_t TYPE_MAIN = 0, TYPE_GLOBAL = 1, TYPE_LOCAL = 2, TYPE_LONG = 255;
// Must be tested before the prefix is split, since as a short item it would read as tag 15, type
// 3, size 2.
constexpr uint8_t LONG_PREFIX = 0xfe;

// These are the top four bits of a short item's prefix. Prefix 0x81, for example, splits into tag
// 8, type 0 and size 1: an Input item with one data byte.
enum main_tag : uint32_t {
    M_INPUT = 8,
    M_OUTPUT = 9,
    M_COLLECTION = 10,
    M_FEATURE = 11,
    M_ENDCOLLECTION = 12
};
enum global_tag : uint32_t {
    G_USAGE_PAGE = 0,
    G_LOGICAL_MIN,
    G_LOGICAL_MAX,
    G_PHYSICAL_MIN,
    G_PHYSICAL_MAX,
    G_UNIT_EXPONENT,
    G_UNIT,
    G_REPORT_SIZE,
    G_REPORT_ID,
    G_REPORT_COUNT,
    G_PUSH,
    G_POP,
};
enum local_tag : uint32_t {
    L_USAGE = 0,
    L_USAGE_MIN,
    L_USAGE_MAX,
    L_DESIGNATOR_INDEX,
    L_DESIGNATOR_MIN,
    L_DESIGNATOR_MAX,
    // Tag 6 is not used, so the numbering has to restart here for the string tags and the
    // delimiter, 10, to come out right.
    L_STRING_INDEX = 7,
    L_STRING_MIN,
    L_STRING_MAX,
    L_DELIMITER,
};

} // namespace

// Everything one pass over a descriptor needs between calls of hid_get_item. It points into the
// caller's descriptor without copying it, so the descriptor must outlive the parse.
struct hid_parse_state {
    const uint8_t* start;
    const uint8_t* end;
    // Next unread item. It moves only past items that fit completely before end.
    const uint8_t* p;
    // The running global and local state, copied out as each record. Its next field heads the
    // stack of states saved by Push.
    hid_parse_item cur;
    // Usages collected for the coming main item; nusage says how many are valid.
    int32_t usages[MAXUSAGE];
    int nusage;
    // Set by a Usage Minimum. The range is expanded only at the main item, when both of its ends
    // are known.
    int minset;
    int multi;    // next Variable field to hand out
    int multimax; // fields of the pending Variable item, 0 when none
    int pushed;   // depth of the Push stack
    bool push_reported;
    bool count_reported;
    hid_item_kind kind;
};

namespace {

// Local state ends with every main item; the usage page and the rest of the
// globals stay.
void clear_local(hid_parse_item* c)
{
    c->usage = 0;
    c->usage_minimum = 0;
    c->usage_maximum = 0;
    c->designator_index = 0;
    c->designator_minimum = 0;
    c->designator_maximum = 0;
    c->string_index = 0;
    c->string_minimum = 0;
    c->string_maximum = 0;
    c->set_delimiter = 0;
}

// Ends the local state of a data item, including the collected usages and the pending range.
// Without it the next item would inherit them.
void end_fields(hid_parse_state* s)
{
    s->minset = 0;
    s->nusage = 0;
    clear_local(&s->cur);
}

bool is_data_kind(uint32_t tag) { return tag == M_INPUT || tag == M_OUTPUT || tag == M_FEATURE; }

// Expects a tag that passed is_data_kind; any tag other than Input or Output comes out as a
// feature.
hid_item_kind data_kind(uint32_t tag)
{
    return tag == M_INPUT ? hid_input : tag == M_OUTPUT ? hid_output : hid_feature;
}

} // namespace

// The zeroed allocation gives all globals, the position and the stack their starting values. It
// may sleep, so call it from thread context, and pair it with hid_end_parse. A negative length
// parses as an empty descriptor.
hid_parse_state* hid_start_parse(const void* desc, int len, hid_item_kind kind)
{
    auto* s = static_cast<hid_parse_state*>(kmem_zalloc(sizeof(hid_parse_state), KM_SLEEP));
    s->start = s->p = static_cast<const uint8_t*>(desc);
    s->end = s->start + (len > 0 ? len : 0);
    s->kind = kind;
    return s;
}

void hid_end_parse(hid_parse_state* s)
{
    // Frees the states left by Push items that no Pop matched.
    while (hid_parse_item* top = s->cur.next) {
        s->cur.next = top->next;
        kmem_free(top, sizeof *top);
    }
    kmem_free(s, sizeof *s);
}

// Returns 1 with the next record in h, or 0 at the end or at a truncated item. Only data items of
// the kind given to hid_start_parse are reported, while collections and their ends always are.
// Items that only change state loop round without returning.
int hid_get_item(hid_parse_state* s, hid_parse_item* h)
{
    hid_parse_item* c = &s->cur;

    for (;;) {
        // Fields of a Variable item go out one per call before anything more is read.
        if (s->multimax != 0) {
            if (s->multi < s->multimax) {
                // When there are fewer usages than fields, the last one repeats: three usages for
                // five fields are handed out as 0, 1, 2, 2, 2.
                const int index = s->multi < s->nusage ? s->multi : s->nusage > 0 ? s->nusage - 1 : s->multi;
                c->usage = s->usages[index < MAXUSAGE ? index : MAXUSAGE - 1];
                s->multi++;
                *h = *c;
                // Advances after the copy, so the record holds its own start. Three 8-bit fields
                // from bit 16 are reported at 16, 24 and 32, and leave the position at 40.
                c->loc.pos += c->loc.size;
                // The link belongs to the parser's stack, whose entries Pop and hid_end_parse
                // free, so the caller's copy must not carry it.
                h->next = nullptr;
                return 1;
            }
            // Report Count is a global item and holds for later main items. It was set to 1 so
            // that each record describes a single field, and is put back here.
            c->loc.count = static_cast<uint32_t>(s->multimax);
            s->multimax = 0;
            end_fields(s);
        }

        const uint8_t* p = s->p;
        if (p >= s->end)
            return 0;
        const uint32_t prefix = *p++;
        uint32_t type, tag, size;
        if (prefix == LONG_PREFIX) {
            // A long item needs two more header bytes, its data size and its tag.
            if (s->end - p < 2)
                return 0;
            size = *p++;
            tag = *p++;
            type = TYPE_LONG;
        } else {
            tag = prefix >> 4;
            type = (prefix >> 2) & 3;
            size = prefix & 3;
            // Two bits encode the sizes 0, 1, 2 and 4, so the code 3 stands for four bytes.
            if (size == 3)
                size = 4;
        }
        // Returns before s->p moves, so an item cut off by the end of the descriptor gives 0 again
        // on every further call.
        if (static_cast<uint32_t>(s->end - p) < size)
            return 0;
        const uint8_t* data = p;
        // Moved on before the item is decoded, so each continue below makes progress even when the
        // item is rejected.
        s->p = p + size;

        uint32_t udata;
        int32_t sdata;
        switch (size) {
        case 0:
            udata = 0;
            sdata = 0;
            break;
        case 1:
            udata = data[0];
            // The signed reading is for the logical and physical limits: one byte 0xff means -1,
            // so a limit of 255 needs the two bytes 0xff 0x00.
            sdata = static_cast<int8_t>(data[0]);
            break;
        case 2:
            udata = data[0] | uint32_t{data[1]} << 8;
            sdata = static_cast<int16_t>(udata);
            break;
        case 4:
            udata = data[0] | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
            sdata = static_cast<int32_t>(udata);
            break;
        default:
            // Only long items get here, as short ones have 0, 1, 2 or 4 bytes. Their data has
            // already been stepped over.
            aprint_normal("BAD LENGTH %d\n", static_cast<int>(size));
            continue;
        }
        // A short local usage takes the current page; a four-byte one is whole.
        const int32_t combined =
            static_cast<int32_t>(size < 4 ? udata | static_cast<uint32_t>(c->usage_page) : udata);

        switch (type) {
        case TYPE_MAIN:
            if (is_data_kind(tag)) {
                const hid_item_kind kind = data_kind(tag);
                // Positions count bits within reports of the wanted kind alone, so an item of
                // another kind drops its local state but does not move the position.
                if (kind != s->kind) {
                    end_fields(s);
                    continue;
                }
                c->kind = kind;
                c->flags = udata;
                if (c->flags & HIO_VARIABLE) {
                    // Only sets up the hand-out; the continue leads back to the top of the loop,
                    // which returns the first field.
                    s->multimax = static_cast<int>(c->loc.count);
                    s->multi = 0;
                    c->loc.count = 1;
                    if (s->minset) {
                        const uint32_t lo = static_cast<uint32_t>(c->usage_minimum);
                        const uint32_t hi = static_cast<uint32_t>(c->usage_maximum);
                        // The range is appended after any single usages. An inverted range adds
                        // nothing, and a huge one stops at the table limit.
                        for (uint32_t u = lo; u <= hi && s->nusage < MAXUSAGE - 1; u++) {
                            s->usages[s->nusage++] = static_cast<int32_t>(u);
                            // With hi at 0xffffffff, u would wrap to 0 and the loop condition
                            // would still hold.
                            if (u == hi)
                                break;
                        }
                        s->minset = 0;
                    }
                    if (s->multimax == 0) {
                        // No fields: nothing is handed out and the position stays.
                        c->loc.count = 0;
                        end_fields(s);
                    }
                    continue;
                }
                // An Array item gives one record for all its fields, with the range's minimum as
                // usage. Six 8-bit fields make one record with count 6 and move the position by 48
                // bits.
                if (s->minset)
                    c->usage = c->usage_minimum;
                *h = *c;
                h->next = nullptr;
                c->loc.pos += c->loc.size * c->loc.count;
                end_fields(s);
                return 1;
            }
            switch (tag) {
            case M_COLLECTION:
                c->kind = hid_collection;
                c->collection = static_cast<int32_t>(udata);
                c->collevel++;
                *h = *c;
                h->next = nullptr;
                clear_local(c);
                s->nusage = 0;
                return 1;
            case M_ENDCOLLECTION:
                c->kind = hid_endcollection;
                c->collevel--;
                *h = *c;
                h->next = nullptr;
                s->nusage = 0;
                return 1;
            default:
                aprint_normal("Main bTag=%d\n", static_cast<int>(tag));
                continue;
            }

        case TYPE_GLOBAL:
            switch (tag) {
            case G_USAGE_PAGE:
                // Kept in the upper half so that a short usage can simply be ORed in: page 0x01 is
                // stored as 0x00010000, and usage 0x30 then becomes 0x00010030.
                c->usage_page = static_cast<int32_t>(udata << 16);
                break;
            case G_LOGICAL_MIN:
                c->logical_minimum = sdata;
                break;
            case G_LOGICAL_MAX:
                c->logical_maximum = sdata;
                break;
            case G_PHYSICAL_MIN:
                c->physical_minimum = sdata;
                break;
            case G_PHYSICAL_MAX:
                c->physical_maximum = sdata;
                break;
            case G_UNIT_EXPONENT:
                c->unit_exponent = static_cast<int32_t>(udata);
                break;
            case G_UNIT:
                c->unit = static_cast<int32_t>(udata);
                break;
            case G_REPORT_SIZE:
                c->loc.size = udata;
                break;
            case G_REPORT_ID:
                c->report_ID = static_cast<int32_t>(udata);
                // Each report has its own layout, so field positions start again from bit 0.
                c->loc.pos = 0;
                break;
            case G_REPORT_COUNT:
                // A count no report could hold would have a Variable item
                // hand out billions of fields: refuse it and keep the last.
                if (udata > HID_MAX_REPORT_COUNT) {
                    if (!s->count_reported)
                        aprint_normal("Global bTag=%d\n", static_cast<int>(tag));
                    s->count_reported = true;
                    break;
                }
                c->loc.count = udata;
                break;
            case G_PUSH: {
                // A bounded stack: a descriptor of nothing but Push items must
                // not hold the parser's memory hostage, nor the console with
                // a message for each of them.
                if (s->pushed >= HID_MAX_PUSH) {
                    if (!s->push_reported)
                        aprint_normal("Global bTag=%d\n", static_cast<int>(tag));
                    s->push_reported = true;
                    break;
                }
                // The copy includes the current next pointer and so already links to the older
                // entries; making it the new head completes the push.
                auto* copy = static_cast<hid_parse_item*>(kmem_zalloc(sizeof(hid_parse_item), KM_SLEEP));
                *copy = *c;
                c->next = copy;
                s->pushed++;
                break;
            }
            case G_POP: {
                hid_parse_item* top = c->next;
                if (!top)
                    break;
                // The position tells how much of the report is already laid out, which a Pop must
                // not undo. The copy from top also restores next, which unlinks the entry before
                // it is freed.
                const uint32_t pos = c->loc.pos;
                *c = *top;
                c->loc.pos = pos;
                kmem_free(top, sizeof *top);
                s->pushed--;
                break;
            }
            default:
                aprint_normal("Global bTag=%d\n", static_cast<int>(tag));
                break;
            }
            continue;

        case TYPE_LOCAL:
            switch (tag) {
            case L_USAGE:
                c->usage = combined;
                if (s->nusage < MAXUSAGE)
                    s->usages[s->nusage++] = combined;
                break;
            case L_USAGE_MIN:
                s->minset = 1;
                c->usage_minimum = combined;
                break;
            case L_USAGE_MAX:
                c->usage_maximum = combined;
                break;
            case L_DESIGNATOR_INDEX:
                c->designator_index = static_cast<int32_t>(udata);
                break;
            case L_DESIGNATOR_MIN:
                c->designator_minimum = static_cast<int32_t>(udata);
                break;
            case L_DESIGNATOR_MAX:
                c->designator_maximum = static_cast<int32_t>(udata);
                break;
            case L_STRING_INDEX:
                c->string_index = static_cast<int32_t>(udata);
                break;
            case L_STRING_MIN:
                c->string_minimum = static_cast<int32_t>(udata);
                break;
            case L_STRING_MAX:
                c->string_maximum = static_cast<int32_t>(udata);
                break;
            case L_DELIMITER:
                c->set_delimiter = static_cast<int32_t>(udata);
                break;
            default:
                aprint_normal("Local bTag=%d\n", static_cast<int>(tag));
                break;
            }
            continue;

        default:
            aprint_normal("default bType=%d\n", static_cast<int>(type));
            continue;
        }
    }
}

// Gives the size in bytes of one report, from the start of its first field to the end of its last,
// rounded up: bits 0 to 20 give (20 + 7) / 8 = 3. Constant padding counts, but a leading report ID
// byte does not. With no matching field both ends stay -1 and the result is 0.
int hid_report_size(const void* desc, int len, hid_item_kind kind, uint32_t id)
{
    hid_parse_state* s = hid_start_parse(desc, len, kind);
    hid_parse_item h;
    int64_t lo = -1, hi = -1;
    while (hid_get_item(s, &h)) {
        if (h.kind != kind || static_cast<uint32_t>(h.report_ID) != id)
            continue;
        if (lo < 0)
            lo = h.loc.pos;
        hi = static_cast<uint32_t>(h.loc.pos + h.loc.size * h.loc.count);
    }
    hid_end_parse(s);
    // Positions wrap at 2^32 bits: fields that end before they start, or a span longer than any transfer
    // carries, describe no report a buffer could be sized for.
    const int64_t bytes = (hi - lo + 7) / 8;
    return bytes < 0 || bytes > HID_MAX_REPORT_SIZE ? 0 : static_cast<int>(bytes);
}

// Finds the first non-constant field with this usage and report ID. The usage must include its
// page in the upper 16 bits. Either output pointer may be null.
int hid_locate(const void* desc, int len, uint32_t usage, uint32_t id, hid_item_kind kind, hid_field_loc* loc,
               uint32_t* flags)
{
    hid_parse_state* s = hid_start_parse(desc, len, kind);
    hid_parse_item h;
    while (hid_get_item(s, &h)) {
        if (h.kind == kind && !(h.flags & HIO_CONST) && static_cast<uint32_t>(h.usage) == usage &&
            static_cast<uint32_t>(h.report_ID) == id) {
            if (loc)
                *loc = h.loc;
            if (flags)
                *flags = h.flags;
            hid_end_parse(s);
            return 1;
        }
    }
    hid_end_parse(s);
    // A size of 0 makes hid_get_udata and hid_get_data return 0, so a caller may read through the
    // location of a missing field. The flags are left untouched.
    if (loc)
        loc->size = 0;
    return 0;
}

// Asks whether an input field with this report ID occurs while an application collection of the
// given usage is current. The collection alone is not enough: one without such a field gives 0.
int hid_is_collection(const void* desc, int len, uint32_t id, uint32_t usage)
{
    hid_parse_state* s = hid_start_parse(desc, len, hid_input);
    hid_parse_item h;
    uint32_t coll = ~uint32_t{0};
    int found = 0;
    while (hid_get_item(s, &h)) {
        if (h.kind == hid_collection && static_cast<uint32_t>(h.collection) == HCOLL_APPLICATION)
            coll = static_cast<uint32_t>(h.usage);
        else if (h.kind == hid_endcollection)
            coll = ~uint32_t{0};
        else if (h.kind == hid_input && static_cast<uint32_t>(h.report_ID) == id && coll == usage) {
            found = 1;
            break;
        }
    }
    hid_end_parse(s);
    return found;
}

// Extracts an unsigned little-endian field of at most 32 bits; of a wider one it returns the low
// 32. Bytes beyond len read as zero.
uint32_t hid_get_udata(const uint8_t* buf, size_t len, const hid_field_loc* loc)
{
    const uint32_t size = loc->size > 32 ? 32 : loc->size;
    if (size == 0)
        return 0;
    // Bit by bit is slow but exact for any position, and reads nothing past
    // the bytes received.
    uint64_t value = 0;
    const uint64_t pos = loc->pos;
    // For 6 bits at position 12 these are bytes 1 and 2. If they hold 0xa0 and 0x02, the value is
    // 0x02a0, shifted right by 4 is 0x2a, and the 6-bit mask leaves 42. A 32-bit field off a byte
    // boundary spans five bytes, hence the 64-bit value.
    const uint64_t first = pos / 8, last = (pos + size - 1) / 8;
    // Runs from the last byte down, as the later byte is the more significant. Comparing before
    // the decrement lets the unsigned index stop correctly when first is 0.
    for (uint64_t i = last + 1; i-- > first;)
        value = value << 8 | (i < len ? buf[i] : 0);
    value >>= pos % 8;
    return static_cast<uint32_t>(size == 32 ? value : value & ((uint64_t{1} << size) - 1));
}

// Reads the field as two's complement whatever its logical limits say, so an 8-bit 255 comes back
// as -1; use hid_get_udata for unsigned fields.
int32_t hid_get_data(const uint8_t* buf, size_t len, const hid_field_loc* loc)
{
    const uint32_t size = loc->size > 32 ? 32 : loc->size;
    if (size == 0)
        return 0;
    const uint32_t v = hid_get_udata(buf, len, loc);
    // The top bit marks a negative value: for 8 bits, 0xfe is 254, at least 128, and becomes 254 -
    // 256 = -2. A 32-bit value needs only the cast.
    if (size < 32 && v >= uint32_t{1} << (size - 1))
        return static_cast<int32_t>(static_cast<int64_t>(v) - (int64_t{1} << size));
    return static_cast<int32_t>(v);
}
