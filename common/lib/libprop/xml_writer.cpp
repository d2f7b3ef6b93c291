/*
 * Turns a property list into one allocated, NUL-terminated XML text. The tree is walked with an
 * explicit stack of open containers: each turn writes the next entry of the innermost one, or
 * closes it when none is left. All output passes through a single routine that appends one
 * character and doubles the buffer when it is full, up to a cap. A failure to grow is remembered
 * and turns later output into nothing, while the walk still unwinds so that each container lock is
 * released. The finished text belongs to the caller, who frees it with kern_free().
 */
#include "kern/log/printf.h"
#include "libprop/internal.h"
#include "libprop/xml.h"

namespace {

constexpr char PREAMBLE[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" \"PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Doubling from 256 reaches the cap below exactly, after 12 steps.
constexpr size_t FIRST_CAPACITY = 256;

// Indentation makes the text grow with the square of the depth, which a program can choose.
constexpr size_t MAX_CAPACITY = 1024 * 1024;

class xml_writer : noncopyable {
public:
    // Null if the text did not fit.
    char* write_document(prop_object* root)
    {
        put(PREAMBLE);
        write_object(root);
        while (!open_.empty()) {
            level& current = open_.top();
            const prop_collection* items = prop_collection_of(current.container);
            // The lock taken when the container was opened keeps the count and the entries steady
            // here. After a failure the levels are still closed one by one, because closing is
            // what gives up the lock.
            if (failed_ || current.next_entry == items->count) {
                close_container();
                continue;
            }
            // The index moves on before write_object() may push a level, so current is not used
            // after the stack has changed.
            prop_object** entry = items->entry(current.next_entry++);
            // A dictionary entry is a pair, key first; the increment then steps to the value.
            if (prop_object_type(current.container) == PROP_TYPE_DICTIONARY)
                write_text("key", prop_dictionary_keysym_value(prop_cast<prop_dictionary_keysym>(*entry++)));
            write_object(*entry);
        }
        end_tag("plist");
        // The terminator takes the same path as the text, so it can trigger growth and counts
        // towards the cap.
        put('\0');

        if (failed_ && text_)
            kern_free(text_);
        return failed_ ? nullptr : text_;
    }

private:
    // A container whose end tag is still to come. It is locked as reader.
    struct level {
        prop_object* container;
        unsigned next_entry;
    };

    static const char* tag_of(const prop_object* container)
    {
        return prop_object_type(container) == PROP_TYPE_ARRAY ? "array" : "dict";
    }

    // Scalars are finished here, but a container is only opened, and the loop in write_document()
    // writes its entries. A key object used as a value is written as a plain string, so it reads
    // back as one.
    void write_object(prop_object* object)
    {
        if (prop_collection_of(object))
            open_container(object);
        else if (auto keysym = prop_cast<prop_dictionary_keysym>(object))
            write_text("string", prop_dictionary_keysym_value(keysym));
        else if (auto string = prop_cast<prop_string>(object))
            prop_string_size(string) == 0 ? empty_tag("string")
                                          : write_text("string", prop_string_value(string));
        else if (auto number = prop_cast<prop_number>(object))
            write_number(number);
        else if (auto data = prop_cast<prop_data>(object))
            prop_data_size(data) == 0 ? empty_tag("data") : write_data(data);
        else
            empty_tag(prop_bool_true(prop_cast<prop_bool>(object)) ? "true" : "false");
    }

    void open_container(prop_object* container)
    {
        if (prop_container_count(container) == 0)
            return empty_tag(tag_of(container));
        // The tag is written before the push, so it is indented like its siblings and its entries
        // one step deeper. close_container() pops before it indents, which lines the end tag up
        // with this one.
        start_tag(tag_of(container));
        put('\n');
        rw_enter(&prop_collection_of(container)->lock, RW_READER);
        open_.push({container, 0});
    }

    void close_container()
    {
        prop_object* container = open_.pop().container;
        rw_exit(&prop_collection_of(container)->lock);
        indent();
        end_tag(tag_of(container));
    }

    void write_number(const prop_number* number)
    {
        // The longest signed number takes 20 characters and the NUL. The longest hexadecimal one,
        // 0x and 16 digits, needs 18.
        char digits[sizeof("-9223372036854775808")];
        // Both kinds pass the same 64 bits, and the format decides how they are read: all ones
        // print as -1 when signed.
        snprintf(digits, sizeof(digits), prop_number_unsigned(number) ? "0x%llx" : "%lli",
                 prop_number_unsigned_value(number));
        write_text("integer", digits);
    }

    void write_data(const prop_data* data)
    {
        auto bytes = static_cast<const uint8_t*>(prop_data_value(data));

        start_tag("data");
        for (size_t offset = 0; offset < prop_data_size(data); offset += BASE64_GROUP_BYTES) {
            const size_t count = min<size_t>(BASE64_GROUP_BYTES, prop_data_size(data) - offset);
            uint32_t group = 0;
            // Bytes fill the group from the top, and digits are then taken from the top six bits.
            // The single byte 0x4D gives the digits 19 and 16, T and Q. Since count bytes need
            // count + 1 digits, the other two places become pads: TQ==.
            for (size_t i = 0; i < count; ++i)
                group |= uint32_t{bytes[offset + i]} << (24 - 8 * i);
            for (size_t i = 0; i < BASE64_GROUP_DIGITS; ++i, group <<= BASE64_DIGIT_BITS)
                put(i <= count ? BASE64_ALPHABET[group >> (32 - BASE64_DIGIT_BITS)] : BASE64_PAD);
        }
        end_tag("data");
    }

    void write_text(const char* tag, const char* text)
    {
        start_tag(tag);
        for (; *text; ++text)
            put_encoded(*text);
        end_tag(tag);
    }

    void put_encoded(char character)
    {
        for (const xml_entity& entity : XML_ENTITIES) {
            // Quotes stay as they are, because this text stands between tags and not inside an
            // attribute.
            if (entity.written && entity.character == character)
                return put(entity.text);
        }
        put(character);
    }

    void start_tag(const char* name) { indent(), put('<'), put(name), put('>'); }
    void empty_tag(const char* name) { indent(), put('<'), put(name), put("/>\n"); }
    void end_tag(const char* name) { put("</"), put(name), put(">\n"); }

    void indent()
    {
        // Stopping at a failure spares deep nesting from looping over tabs that would be dropped.
        for (unsigned i = 0; i < open_.depth() && !failed_; ++i)
            put('\t');
    }

    void put(const char* text)
    {
        while (*text)
            put(*text++);
    }

    void put(char character)
    {
        if (length_ == capacity_ && !failed_)
            grow();
        if (!failed_)
            text_[length_++] = character;
    }

    void grow()
    {
        capacity_ = max(FIRST_CAPACITY, 2 * capacity_);
        // A capacity of 1048576 is still granted; the next doubling is refused. When growing
        // fails, text_ keeps the old block so that write_document() can free it.
        void* grown = capacity_ <= MAX_CAPACITY ? kern_realloc(text_, capacity_, M_WAITOK) : nullptr;
        if (grown)
            text_ = static_cast<char*>(grown);
        else
            failed_ = true;
    }

    prop_stack<level> open_;
    char* text_ = nullptr;
    size_t length_ = 0, capacity_ = 0;
    // Once set it stays set, and put() then stores nothing, even though capacity_ may already
    // exceed the block.
    bool failed_ = false;
};

} // namespace

char* prop_array_externalize(prop_array* array)
{
    return array ? xml_writer().write_document(array) : nullptr;
}

char* prop_dictionary_externalize(prop_dictionary* dict)
{
    return dict ? xml_writer().write_document(dict) : nullptr;
}
