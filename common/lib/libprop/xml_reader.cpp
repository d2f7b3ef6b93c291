// The reader of the XML form: a scanner for exactly what property lists use, not a general XML parser.
// The text comes from user programs and ends at a NUL.
#include "libprop/internal.h"
#include "libprop/xml.h"

namespace {

constexpr ssize_t MALFORMED = -1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A stretch of the text.
struct token {
    const char* start = nullptr;
    size_t length = 0;

    // A null start marks a part that the tag did not have, and it matches no word. Comparing the
    // lengths first keeps a mere prefix from matching.
    bool is(const char* word) const
    {
        return start && length == strlen(word) && memcmp(start, word, length) == 0;
    }
};

struct xml_tag {
    token name, attribute, value;
    bool closes = false; // </name>
    bool empty = false;  // <name/>
};

// Everything works on one position, at_, and on tag_, the last tag read. Each read_tag()
// overwrites tag_, so what a tag said must be used before the next one is looked for. Tokens point
// into the text, which must outlive the reader. Open containers wait on a stack instead of in
// recursive calls, so nesting depth costs no call stack.
class xml_reader : noncopyable {
public:
    explicit xml_reader(const char* text) : at_(text) {}

    prop_object* read_document(const char* root_tag)
    {
        if (!skip_preamble() || !find_start_tag("plist") || tag_.empty)
            return nullptr;
        if (tag_.attribute.start && !tag_.attribute.is("version"))
            return nullptr;
        if (!find_start_tag(root_tag))
            return nullptr;

        // Owns the whole tree until the closing plist tag has been seen, so each early return
        // below releases it. An empty-element root is never pushed, and the loop is then skipped.
        prop_ref root(read_object());
        if (!root)
            return nullptr;
        while (!open_.empty()) {
            if (!continue_container(open_.top()))
                return nullptr;
        }
        return find_end_tag("plist") ? root.release() : nullptr;
    }

private:
    // Reads one more entry, or the end tag. A nested container joins its parent before it is filled, so
    // releasing the root undoes everything.
    bool continue_container(prop_object* container)
    {
        if (!find_tag())
            return false;

        auto dict = prop_cast<prop_dictionary>(container);
        // An end tag closes a container only if it fits the one on top of the stack, so containers
        // close in the reverse of their opening order.
        if (tag_.closes && tag_.name.is(dict ? "dict" : "array")) {
            open_.pop();
            return true;
        }
        // read_object() may already have pushed a nested container when it is added here. If
        // adding fails, the whole document is given up and the stack is not read again.
        if (!dict)
            return prop_array_add_and_rel(prop_cast<prop_array>(container), read_object());

        if (tag_.closes || tag_.empty || !tag_.name.is("key"))
            return false;
        // A key longer than PROP_KEY_MAX does not fit the buffer and fails the document. The last
        // call accepts a start tag of whatever name and leaves it in tag_ for read_object().
        if (decode_text(key_, sizeof(key_)) == MALFORMED || !find_end_tag("key") || !find_start_tag(nullptr))
            return false;
        return prop_dictionary_set_and_rel(dict, key_, read_object());
    }

    // The object that the current tag starts. A container is left open.
    prop_object* read_object()
    {
        // Data comes before the attribute test because it alone may carry one; the test refuses an
        // attribute on every other element.
        if (tag_.name.is("data"))
            return read_data();
        if (tag_.attribute.start)
            return nullptr;
        if (tag_.name.is("array"))
            return open(prop_array_create());
        if (tag_.name.is("dict"))
            return open(prop_dictionary_create());
        if (tag_.name.is("string"))
            return read_string();
        if (tag_.name.is("integer"))
            return read_number();
        // Booleans exist only as empty elements; a start and end tag pair is refused.
        if (tag_.empty && (tag_.name.is("true") || tag_.name.is("false")))
            return prop_bool_create(tag_.name.is("true"));
        return nullptr;
    }

    prop_object* open(prop_object* container)
    {
        // An empty element has no end tag to wait for. If it were pushed, the entries that follow
        // it in the parent would be taken for its own.
        if (!tag_.empty)
            open_.push(container);
        return container;
    }

    prop_object* read_string()
    {
        if (tag_.empty)
            return prop_string_create();

        // The first pass measures and the second fills a buffer of exactly that size. An entity
        // counts as the one character it stands for, so a&lt;b measures 3 and takes 4 bytes with
        // the NUL.
        const ssize_t length = measure(&xml_reader::decode_text);
        auto text = length == MALFORMED ? nullptr : static_cast<char*>(kern_malloc(length + 1, M_WAITOK));
        if (!text)
            return nullptr;
        decode_text(text, length + 1);
        return close("string", prop_string_adopt(text));
    }

    prop_object* read_number()
    {
        if (tag_.empty)
            return nullptr;

        char* end;
        // The prefix decides the signedness, which matches the writer: it prints unsigned numbers
        // in hexadecimal. Base 0 also gives a leading 0 its octal meaning, so 010 reads as 8.
        prop_number* number = looking_at("0x") ? prop_number_create_unsigned(strtoull(at_, &end, 0))
                                               : prop_number_create_signed(strtoll(at_, &end, 0));
        // Going on from the first unread character lets close() catch trailing text: 12x leaves
        // the x where the end tag has to start.
        at_ = end;
        return close("integer", number);
    }

    prop_object* read_data()
    {
        if (tag_.empty)
            return prop_data_create_copy(nullptr, 0);

        const ssize_t size = measure(&xml_reader::decode_base64);
        // The size attribute is optional, but one that is present must agree with the counted
        // size.
        if (size == MALFORMED || (tag_.attribute.start && !declares_size(size)))
            return nullptr;

        // The extra byte keeps the request from being zero bytes long when the element holds no
        // digits.
        auto bytes = static_cast<char*>(kern_malloc(size + 1, M_WAITOK));
        if (!bytes)
            return nullptr;
        decode_base64(bytes, size);
        return close("data", prop_data_adopt(bytes, size));
    }

    bool declares_size(size_t size) const
    {
        char* end;
        // Without the length test an empty value would parse as 0 and agree with empty data. The
        // number must end at the closing quote, so 12k is refused.
        return tag_.attribute.is("size") && tag_.value.length != 0 &&
               strtoul(tag_.value.start, &end, 0) == size && end == tag_.value.start + tag_.value.length;
    }

    prop_object* close(const char* name, prop_object* scalar)
    {
        // Takes over the scalar before looking for the end tag, so that a missing or wrong one
        // releases it.
        prop_ref owned(scalar);
        return find_end_tag(name) ? owned.release() : nullptr;
    }

    // The decoders read up to the next '<' and return the decoded length. Without a buffer they only count.
    ssize_t measure(ssize_t (xml_reader::*decode)(char*, size_t))
    {
        const char* start = at_;
        // SIZE_MAX lifts the limit for the counting pass. The position is then put back so that
        // the same text can be decoded again.
        const ssize_t length = (this->*decode)(nullptr, SIZE_MAX);
        at_ = start;
        return length;
    }

    // Terminates the text, which must leave room for that.
    ssize_t decode_text(char* buffer, size_t size)
    {
        size_t length = 0;
        for (; *at_ != '<'; ++length) {
            const char character = decode_character();
            // The end of the text shows up here as a NUL, which stops the loop when no '<'
            // follows. One place is held back for the terminator: a size of 4 admits three
            // characters.
            if (!character || length + 1 >= size)
                return MALFORMED;
            if (buffer)
                buffer[length] = character;
        }
        if (buffer)
            buffer[length] = '\0';
        return length;
    }

    // NUL at the end of the text and for an unknown entity.
    char decode_character()
    {
        // The NUL is not stepped over, so at_ stays within the text.
        if (*at_ != '&')
            return *at_ ? *at_++ : '\0';
        for (const xml_entity& entity : XML_ENTITIES) {
            if (consume(entity.text))
                return entity.character;
        }
        return '\0';
    }

    // Bits enter at the low end, and a byte is taken as soon as eight are pending. For TWE= the
    // digits 19 and 22 give the byte 77 with 4 bits left over, the digit 4 gives 97 with 2 left
    // over, and the pad completes the group: two bytes.
    ssize_t decode_base64(char* buffer, size_t size)
    {
        size_t length = 0;
        unsigned digits = 0, pads = 0, pending_bits = 0;
        uint32_t bits = 0;

        for (skip_blanks(); *at_ != '<'; ++at_, ++digits, skip_blanks()) {
            // A pad may stand only in the third or fourth place of a group. Elsewhere it falls
            // through to the alphabet search, which refuses it, as is any digit after a pad.
            if (*at_ == BASE64_PAD && digits % BASE64_GROUP_DIGITS >= 2) {
                ++pads;
                continue;
            }
            // strchr() would find the alphabet's own terminator when asked for NUL, so the end of
            // the text is sorted out first.
            const char* digit = *at_ ? strchr(BASE64_ALPHABET, *at_) : nullptr;
            if (!digit || pads != 0)
                return MALFORMED;
            bits = bits << BASE64_DIGIT_BITS | (digit - BASE64_ALPHABET);
            pending_bits += BASE64_DIGIT_BITS;
            if (pending_bits >= 8) {
                pending_bits -= 8;
                if (buffer && length < size)
                    buffer[length] = bits >> pending_bits;
                ++length;
            }
        }
        // Pads were counted as digits too, so a group that is cut short is refused.
        return digits % BASE64_GROUP_DIGITS == 0 ? length : MALFORMED;
    }

    bool skip_preamble()
    {
        for (;;) {
            if (!skip_comments())
                return false;
            if (!looking_at("<?xml ") && !looking_at("<!DOCTYPE plist"))
                return true;
            if (!skip_past(">"))
                return false;
        }
    }

    bool skip_comments()
    {
        for (skip_blanks(); consume("<!--"); skip_blanks()) {
            if (!skip_past("-->"))
                return false;
        }
        return true;
    }

    bool find_tag() { return skip_comments() && read_tag(); }
    bool find_start_tag(const char* name)
    {
        return find_tag() && !tag_.closes && (!name || tag_.name.is(name));
    }

    bool find_end_tag(const char* name)
    {
        // Comments are not skipped here, and read_tag() refuses a '!' after the bracket. A comment
        // is therefore accepted between entries but not directly before an end tag that is looked
        // for by name.
        skip_blanks();
        return read_tag() && tag_.closes && tag_.name.is(name);
    }

    // A tag has at most one attribute, and an empty element none.
    bool read_tag()
    {
        tag_ = {};
        if (!consume("<") || *at_ == '!')
            return false;
        tag_.closes = consume("/");
        tag_.name = read_token(" \t\n\r/>");
        if (consume(">"))
            return true;
        if (*at_ == '/')
            return tag_.empty = !tag_.closes && consume("/>");

        skip_blanks();
        tag_.attribute = read_token(" \t\n\r=");
        // Testing for the end before stepping on keeps at_ from passing the NUL.
        if (!*at_ || *++at_ != '"')
            return false;
        ++at_;
        tag_.value = read_token("\"");
        // The quote and the bracket must be adjacent, which leaves no room for a second attribute
        // or a slash.
        return consume("\">");
    }

    token read_token(const char* delimiters)
    {
        const char* start = at_;
        // strchr() also matches the terminator of the delimiter list, so the end of the text stops
        // this loop as well.
        while (!strchr(delimiters, *at_))
            ++at_;
        return {start, static_cast<size_t>(at_ - start)};
    }

    void skip_blanks()
    {
        while (is_blank(*at_))
            ++at_;
    }

    bool skip_past(const char* word)
    {
        const char* found = strstr(at_, word);
        if (found)
            at_ = found + strlen(word);
        return found != nullptr;
    }

    bool looking_at(const char* word) const { return strncmp(at_, word, strlen(word)) == 0; }

    bool consume(const char* word)
    {
        const bool found = looking_at(word);
        if (found)
            at_ += strlen(word);
        return found;
    }

    const char* at_;
    xml_tag tag_;
    // These pointers own nothing: the root is held by read_document(), and a nested container by
    // its parent.
    prop_stack<prop_object*> open_;
    char key_[PROP_KEY_MAX + 1];
};

} // namespace

prop_array* prop_array_internalize(const char* text)
{
    return prop_cast<prop_array>(xml_reader(text).read_document("array"));
}

prop_dictionary* prop_dictionary_internalize(const char* text)
{
    return prop_cast<prop_dictionary>(xml_reader(text).read_document("dict"));
}
