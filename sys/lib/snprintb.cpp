/*
 * Renders an integer followed by the names of its set bits and fields, as directed by a compact
 * description string. The describer walks the entries once, opening an item for each one that
 * applies, and counts every character even when the buffer is full. With a line limit, overflowing
 * items move to a new line that repeats the number, and each line ends in a null byte. Output
 * relies on the buffer having been zeroed first, since single characters are stored without a
 * terminator.
 */
#include "lib/format.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

constexpr char NEW_FORM = '\177';

// Follows one description. An item that overflows its line is withdrawn and described again on a new one.
class flag_describer {
public:
    flag_describer(char* buffer, size_t size, const char* number_format, uint64_t value, size_t line_limit)
        : buffer_(buffer), size_(size), number_format_(number_format), value_(value), line_limit_(line_limit)
    {}

    size_t describe(const char* entries, bool new_form)
    {
        start_line();
        for (entry_ = entries; *entry_;) {
            const char* next = new_form ? follow_directive(entry_) : follow_bit_name(entry_);
            // A withdrawn item is described again from its first entry, which may lie before the
            // current one: a field's value name that overflows goes back to the field itself.
            entry_ = std::exchange(withdrawn_, false) ? last_item_ : next;
        }
        if (line_has_items_)
            store('>');
        if (line_limit_ != 0)
            store('\0');
        return length_;
    }

private:
    // The first byte is a bit number counted from 1, and the name runs up to the next byte not
    // above a space. In base 16, a byte of 3 followed by "UP" turns the value 4 into "0x4<UP>".
    const char* follow_bit_name(const char* entry)
    {
        const unsigned bit = static_cast<uint8_t>(*entry++) - 1;
        const bool set = bit < 32 && (value_ >> bit & 1);
        if (set)
            start_item();
        for (; static_cast<uint8_t>(*entry) > ' '; ++entry) {
            if (set)
                put(*entry);
        }
        return entry;
    }

    // Each entry ends in a null byte and an empty entry ends the list. Field "MODE" from bit 4, 3
    // bits wide, takes 5 from 0x50 and gives "0x50<MODE=0x5>".
    const char* follow_directive(const char* entry)
    {
        const char kind = *entry++;
        const int operand = kind == '*' ? 0 : static_cast<int8_t>(*entry++);

        switch (kind) {
        case 'b':
            if (extract(operand, 1)) {
                start_item();
                put(entry);
            }
            break;
        case 'f':
        case 'F':
            // The field stays current for the '=', ':' and '*' entries that follow. 'F' prints
            // nothing itself and leaves the text to them.
            field_ = extract(operand, *entry++);
            matched_ = false;
            start_item();
            if (kind == 'f')
                put_named_field(entry);
            break;
        case '=':
        case ':':
            if (operand >= 0 && field_ == static_cast<unsigned>(operand)) {
                matched_ = true;
                put(kind == '=' ? "=" : "");
                put(entry);
            }
            break;
        case '*':
            // The default, used only if no value matched. The entry itself is the printf format,
            // so it must take exactly one 64-bit integer.
            if (!std::exchange(matched_, true))
                store_number(entry, field_);
            break;
        }
        return entry + strlen(entry) + 1;
    }

    uint64_t extract(unsigned first, unsigned width) const
    {
        const uint64_t shifted = first < 64 ? value_ >> first : 0;
        // Shifting by 64 or more is undefined, hence both range checks.
        return width < 64 ? shifted & ((uint64_t{1} << width) - 1) : shifted;
    }

    void put_named_field(const char* name)
    {
        put(name);
        put('=');
        store_number(number_format_, field_);
        // store_number() does not check the limit, so this put() runs into it and triggers the
        // line break.
        if (line_limit_ != 0 && column() > line_limit_)
            put('#');
    }

    void start_item()
    {
        // The break may withdraw the previous item; this one must then wait until that has been
        // described again.
        if (line_has_items_ && line_limit_ != 0 && column() >= line_limit_)
            break_line();
        if (withdrawn_)
            return;
        if (line_has_items_) {
            // Points at the comma, so that a withdrawal puts '>' in its place. The first item on a
            // line has none and cannot be withdrawn, which keeps the walk from looping.
            last_comma_ = length_;
            last_item_ = entry_;
        }
        store(line_has_items_ ? ',' : '<');
        line_has_items_ = true;
    }

    void put(char character)
    {
        // Leaves one column for the closing '>'.
        if (!withdrawn_ && line_limit_ != 0 && column() >= line_limit_ - 1)
            break_line();
        if (!withdrawn_)
            store(character);
    }

    void put(const char* text)
    {
        while (*text)
            put(*text++);
    }

    // With limit 10 and value 3, "0x3<ONE,T" has no room for the next letter of "TWO". It is cut
    // back to "0x3<ONE>", and the next line becomes "0x3<TWO>".
    void break_line()
    {
        withdrawn_ = last_comma_ != 0;
        if (withdrawn_) {
            while (length_ > last_comma_) {
                if (--length_ < size_)
                    buffer_[length_] = '\0';
            }
        }
        store('>');
        store('\0');
        start_line();
    }

    void start_line()
    {
        line_start_ = length_;
        last_comma_ = 0;
        line_has_items_ = false;
        length_ += format(number_format_, value_);
    }

    void store(char character)
    {
        // Leaves the last byte zero as the terminator.
        if (length_ + 1 < size_)
            buffer_[length_] = character;
        ++length_;
    }

    void store_number(const char* number_format, uint64_t number)
    {
        if (!withdrawn_)
            length_ += format(number_format, number);
    }

    size_t format(const char* number_format, uint64_t number) const
    {
        // Clamped, because `length_` may have run past the buffer and the remaining size must not
        // wrap.
        const size_t used = min(length_, size_);
        return snprintf(buffer_ + used, size_ - used, number_format, number);
    }

    size_t column() const { return length_ - line_start_; }

    char* const buffer_;
    const size_t size_;
    const char* const number_format_;
    const uint64_t value_;
    const size_t line_limit_;

    const char* entry_ = nullptr;
    uint64_t field_ = 0;
    bool matched_ = false;

    size_t length_ = 0; // of the whole output, stored or not
    size_t line_start_ = 0;
    bool line_has_items_ = false;
    size_t last_comma_ = 0;           // on this line; 0 for none
    const char* last_item_ = nullptr; // the entry that wrote it
    bool withdrawn_ = false;          // that item was cut off: go back to it
};

} // namespace

// Returns the length the whole output needs, or -1 for a base other than 8, 10 or 16, with the
// buffer zeroed.
int snprintb_m(char* buffer, size_t size, const char* description, uint64_t value, size_t line_limit)
{
    memset(buffer, 0, size);

    const bool new_form = *description == NEW_FORM;
    const char base = description[new_form];
    const char* number_format = base == 8 ? "%#jo" : base == 10 ? "%ju" : base == 16 ? "%#jx" : nullptr;
    if (!number_format)
        return -1;

    if (line_limit != 0 && size != 0)
        --size; // the empty line that ends the list
    return flag_describer(buffer, size, number_format, value, line_limit)
        .describe(description + new_form + 1, new_form);
}

int snprintb(char* buffer, size_t size, const char* description, uint64_t value)
{
    return snprintb_m(buffer, size, description, value, 0);
}
