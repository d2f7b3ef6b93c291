/*
 * Exercises property lists as XML text and as objects in memory. The first tests write and read
 * documents, with tables of what the reader accepts and refuses, and one very deep document. The
 * rest cover number ranges, comparison between kinds, and how dictionaries behave when changed
 * during an iteration or copied. Objects are counted references held by prop_ref, which takes over
 * the reference that a create or internalize call returns.
 */
#include <gtest/gtest.h>

#include "libprop/proplib.h"

namespace {

// SetUp runs before each test, so the initialization has to bear being repeated within one
// process.
class PropertyList : public testing::Test {
    void SetUp() override { prop_kern_init(); }
};

// Returns a new reference, or null if the text is refused, so callers wrap it in prop_ref. The
// elements become the content of an outer array, which lets one table entry hold any kind of
// value.
prop_array* read_array(const std::string& elements)
{
    return prop_array_internalize(("<plist><array>" + elements + "</array></plist>").c_str());
}

// Frees the text it is given. A null becomes "(null)", so a failed write shows up as a mismatch
// and not as a crash.
std::string taken(char* text)
{
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

std::string repeated(const std::string& text, size_t count)
{
    std::string all;
    while (count-- != 0)
        all += text;
    return all;
}

TEST_F(PropertyList, WritesTheDocumentByteForByte)
{
    prop_ref dict(prop_dictionary_create());
    // The keys are set out of order but written sorted. The unsigned 16 is written as 0x10 and the
    // signed 3 in decimal, so the text keeps the signedness of a number.
    prop_dictionary_set_uint32(dict, "flags", 16);
    prop_dictionary_set_int32(dict, "count", 3);
    prop_dictionary_set_string(dict, "name", "a&b");
    prop_dictionary_set_bool(dict, "on", true);

    const std::string text = taken(prop_dictionary_externalize(dict));
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" \"PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "\t<key>count</key>\n\t<integer>3</integer>\n\t<key>flags</key>\n\t<integer>0x10</integer>\n"
              "\t<key>name</key>\n\t<string>a&amp;b</string>\n\t<key>on</key>\n\t<true/>\n"
              "</dict>\n</plist>\n");
    EXPECT_TRUE(prop_object_equals(dict, prop_ref(prop_dictionary_internalize(text.c_str()))));

    // An empty dictionary is written as a single <dict/> tag and must read back as a dictionary,
    // not as a failure.
    const std::string empty = taken(prop_dictionary_externalize(prop_ref(prop_dictionary_create())));
    EXPECT_NE(empty.find("<plist version=\"1.0\">\n<dict/>\n</plist>\n"), std::string::npos);
    prop_ref read(prop_dictionary_internalize(empty.c_str()));
    EXPECT_TRUE(read && prop_dictionary_count(read) == 0);
}

TEST_F(PropertyList, ReadsWhatIsAllowedAndNothingElse)
{
    const std::string longest_key = "<key>" + std::string(PROP_KEY_MAX, 'k') + "</key>";
    // Each pair holds the text to read and a piece that must occur when the result is written
    // again. The number -010 is octal and gives -8. White space may break up data, even between
    // the padding signs, and a size attribute must match: AAEC is 3 bytes. When a key appears
    // twice the later value wins.
    const std::pair<std::string, std::string> accepted[] = {
        {"<integer>0X10</integer>", "<integer>16</integer>"},
        {"<integer>-010 </integer>", "<integer>-8</integer>"},
        {"<data size=\"3\">AA\nEC</data>", "<data>AAEC</data>"},
        {"<data>/w= =</data>", "<data>/w==</data>"},
        {"<data>/+8=</data>", "<data>/+8=</data>"},
        {"<!-- x --><string>&apos;&lt;</string>", "<string>'&lt;</string>"},
        {"<dict><key>a</key><true/><key>a</key><array/></dict>", "<key>a</key>\n\t\t<array/>\n\t</dict>"},
        {"<dict>" + longest_key + "<false/></dict>", longest_key},
        {"<integer></integer>", "<integer>0</integer>"},
        {"<dict><!-- c --><key>a</key><true/><!-- c --></dict><!-- c -->", "<key>a</key>"},
    };
    for (const auto& [read, written] : accepted)
        EXPECT_NE(taken(prop_array_externalize(prop_ref(read_array(read)))).find(written), std::string::npos)
            << read;

    // Refused are data that doesn't fill its groups of four letters or goes on after padding, and
    // a size that disagrees with the content: 4 against the 3 bytes of AAEC. Comments are allowed
    // between elements but not inside a string, key or number. The longest key above is
    // PROP_KEY_MAX letters, and one more is too many.
    const std::string refused[] = {
        "<integer>12abc</integer>",
        "<data>A===</data>",
        "<data>AAE</data>",
        "<data>AA==AAAA</data>",
        "<data size=\"4\">AAEC</data>",
        "<true></true>",
        "<string>&x;</string>",
        "<string>a<!-- --></string>",
        "<string a=\"b\">c</string>",
        "<dict><true/></dict>",
        "<array><array>",
        "<real>1</real>",
        "<dict><key>" + std::string(PROP_KEY_MAX + 1, 'k') + "</key><true/></dict>",
        "<dict><key>a<!-- c --></key><true/></dict>",
        "<integer>1<!-- c --></integer>",
    };
    for (const std::string& text : refused)
        EXPECT_EQ(prop_ref(read_array(text)).get(), nullptr) << text;

    EXPECT_TRUE(prop_ref(prop_dictionary_internalize("<!-- c --><plist version=\"2.0\"><dict/></plist>")));
    // The root has to be a dictionary when one is asked for, and no comment may stand between it
    // and </plist>.
    for (const char* document : {"<plist foo=\"1\"><dict/></plist>", "<plist/>", "<plist><array/></plist>",
                                 "<plist><dict/><!-- c --></plist>"})
        EXPECT_EQ(prop_ref(prop_dictionary_internalize(document)).get(), nullptr) << document;
}

TEST_F(PropertyList, DepthCostsNoStack)
{
    constexpr size_t DEPTH = 100'000;
    // Each repeat opens an array and a dictionary, so the nesting is 200,000 levels. The values on
    // both sides of the inner dictionary make a walk resume in every array after coming back up.
    // The lists differ only in the innermost value.
    const std::string opening = repeated("<array><true/><dict><key>k</key>", DEPTH),
                      closing = repeated("</dict><false/></array>", DEPTH);
    prop_ref a(read_array(opening + "<true/>" + closing)), b(read_array(opening + "<true/>" + closing)),
        c(read_array(opening + "<false/>" + closing));

    EXPECT_TRUE(prop_object_equals(a, b));
    EXPECT_FALSE(prop_object_equals(a, c));
    // Writing gives up at this depth and returns null, although reading and comparing don't.
    EXPECT_EQ(prop_array_externalize(a), nullptr);
    EXPECT_TRUE(prop_array_add(a, c)); // nothing was left locked
}

TEST_F(PropertyList, NumbersKeepTheirRange)
{
    prop_ref minus_one(prop_number_create_signed(-1)), all_ones(prop_number_create_unsigned(UINT64_MAX));
    prop_ref signed_200(prop_number_create_signed(200)), unsigned_200(prop_number_create_unsigned(200));

    // Both have all 64 bits set, so only the signedness tells them apart.
    EXPECT_FALSE(prop_object_equals(minus_one, all_ones));
    EXPECT_TRUE(prop_object_equals(signed_200, unsigned_200));
    // Equal numbers of the same signedness share one object while it is alive; the signed and
    // unsigned 200 are equal but separate.
    EXPECT_EQ(prop_ref(prop_number_create_signed(200)).get(), signed_200.get());
    // As a signed number 200 is above 127 and needs 16 bits; unsigned, it fits in 8.
    EXPECT_EQ(prop_number_size(signed_200), 16);
    EXPECT_EQ(prop_number_size(unsigned_200), 8);

    uint8_t byte;
    int64_t wide;
    EXPECT_TRUE(prop_number_value(signed_200, &byte));
    EXPECT_FALSE(prop_number_value(minus_one, &byte));
    EXPECT_FALSE(prop_number_value(all_ones, &wide));
}

// Each getter takes exactly the values of its type, whatever the signedness the number was made with.
TEST_F(PropertyList, TypedGettersTakeOnlyWhatFits)
{
    prop_ref signed_200(prop_number_create_integer(200)),
        unsigned_200(prop_number_create_unsigned_integer(200));
    prop_ref minus_129(prop_number_create_signed(-129)),
        high_bit(prop_number_create_unsigned(uint64_t{1} << 63));
    prop_ref all_ones(prop_number_create_unsigned(UINT64_MAX));
    signed char schar;
    uint8_t u8;
    int16_t s16;
    unsigned short ushort;
    int32_t s32;
    uint32_t u32;
    long long longlong;
    uint64_t u64;

    EXPECT_TRUE(prop_number_uint8_value(signed_200, &u8) && u8 == 200);
    EXPECT_FALSE(prop_number_int8_value(unsigned_200, &schar));
    // One below the lowest signed char, -128.
    EXPECT_FALSE(prop_number_schar_value(minus_129, &schar));
    EXPECT_TRUE(prop_number_short_value(minus_129, &s16) && s16 == -129);
    EXPECT_FALSE(prop_number_ushort_value(minus_129, &ushort));
    EXPECT_FALSE(prop_number_int_value(all_ones, &s32));
    // The number was made as signed, but its value still fits an unsigned 32-bit integer.
    EXPECT_TRUE(prop_number_uint_value(prop_ref(prop_number_create_signed(UINT32_MAX)), &u32));
    // The value 2^63 is one more than a signed 64-bit integer can hold.
    EXPECT_FALSE(prop_number_longlong_value(high_bit, &longlong));
    EXPECT_TRUE(prop_number_uint64_value(high_bit, &u64) && u64 == uint64_t{1} << 63);
    // The negative value is refused before anything is stored, so the null destination is not
    // written to.
    EXPECT_FALSE(prop_number_ulonglong_value(minus_129, nullptr));
    EXPECT_FALSE(prop_number_int32_value(nullptr, &s32));

    EXPECT_TRUE(prop_number_equals_integer(unsigned_200, 200));
    EXPECT_FALSE(prop_number_equals_unsigned_integer(prop_ref(prop_number_create_signed(-1)), UINT64_MAX));
    // INT64_MIN has the same bits as 2^63, so comparing bits alone would wrongly say equal.
    EXPECT_FALSE(prop_number_equals_integer(high_bit, INT64_MIN));
    EXPECT_TRUE(prop_number_equals(signed_200, unsigned_200));
    // One below the lowest 32-bit value, so the next size up is 64.
    EXPECT_EQ(prop_number_size(prop_ref(prop_number_create_signed(-2147483649))), 64);

    prop_ref dict(prop_dictionary_create());
    // The dictionary keeps a plain number, not the C type it was set with: any getter whose range
    // holds the value can read it.
    EXPECT_TRUE(prop_dictionary_set_schar(dict, "s", -1) && prop_dictionary_set_ulong(dict, "u", 0xffffffff));
    EXPECT_FALSE(prop_dictionary_get_uchar(dict, "s", &u8));
    EXPECT_TRUE(prop_dictionary_get_longlong(dict, "s", &longlong) && longlong == -1);
    EXPECT_FALSE(prop_dictionary_get_int32(dict, "u", &s32));
    uintptr_t pointer;
    EXPECT_TRUE(prop_dictionary_get_uintptr(dict, "u", &pointer) && pointer == 0xffffffff);
    EXPECT_FALSE(prop_dictionary_get_uint64(dict, "missing", &u64));
    EXPECT_TRUE(prop_number_unsigned(prop_cast<prop_number>(prop_dictionary_get(dict, "u"))));
}

// The comparisons by kind say false for another kind or null, and compare values, not objects.
TEST_F(PropertyList, KindComparisonsRefuseOtherKinds)
{
    // A string made with create_copy is shared by later copies of the same text, while
    // create_cstring makes an object of its own.
    prop_ref mutable_text(prop_string_create_cstring("text")), interned(prop_string_create_copy("text"));
    EXPECT_EQ(prop_ref(prop_string_create_copy("text")).get(), interned.get());
    EXPECT_NE(mutable_text.get(), interned.get());
    EXPECT_TRUE(prop_string_equals(mutable_text, interned));
    EXPECT_TRUE(prop_string_equals_cstring(interned, "text"));
    EXPECT_FALSE(prop_string_equals(interned, nullptr));

    // A null source gives empty data whatever length is passed, and a zero length drops the
    // pointer, so both are the same empty value.
    prop_ref empty(prop_data_create_copy(nullptr, 10)), also_empty(prop_data_create_data_nocopy("x", 0));
    EXPECT_EQ(prop_data_size(empty), 0u);
    EXPECT_EQ(prop_data_data_nocopy(also_empty), nullptr);
    EXPECT_FALSE(prop_data_copy_value(empty, nullptr, 0));
    EXPECT_TRUE(prop_data_equals(empty, also_empty));

    prop_ref yes(prop_bool_create(true)), no(prop_bool_create(false));
    EXPECT_EQ(prop_ref(prop_bool_create(true)).get(), yes.get());
    EXPECT_TRUE(prop_bool_value(yes) && !prop_bool_value(no) && !prop_bool_equals(yes, no));

    prop_ref left(prop_array_create()), right(prop_array_create());
    prop_ref dict(prop_dictionary_create());
    // The arrays agree at index 0 and differ in kind at index 1. The add_and_rel calls consume the
    // new reference, so those objects are not wrapped in prop_ref.
    prop_array_add(left, interned);
    prop_array_add_and_rel(left, prop_string_create_copy("a"));
    prop_array_add(right, interned);
    prop_array_add_and_rel(right, prop_number_create_signed(1));
    // Starts out true to show that the comparison clears it: unequal is an answer, not a failure
    // to compare.
    bool gave_up = true;
    EXPECT_FALSE(prop_object_equals_with_error(left, right, &gave_up));
    EXPECT_FALSE(gave_up);
    EXPECT_FALSE(prop_object_equals(left, dict));
    EXPECT_TRUE(prop_array_equals(left, left));
    EXPECT_TRUE(prop_array_set(right, 1, prop_ref(prop_string_create_cstring("a")))); // both were unlocked
    EXPECT_TRUE(prop_array_equals(left, right));
    // Casting an array to a dictionary gives null, and null equals nothing here.
    EXPECT_FALSE(prop_dictionary_equals(prop_cast<prop_dictionary>(left.get()), dict));
}

TEST_F(PropertyList, ChangesEndIterationsAndSpareImmutableCopies)
{
    prop_ref dict(prop_dictionary_create());
    // Inserted from the longest key to the shortest, so the order seen below comes from sorting.
    for (int i = 40; i > 0; --i)
        prop_dictionary_set_int(dict, std::string(i, 'k').c_str(), i);
    prop_dictionary_make_immutable(dict);
    // A plain copy of an immutable dictionary is immutable too; only the mutable copy can be
    // changed.
    prop_ref frozen(prop_dictionary_copy(dict)), open(prop_dictionary_copy_mutable(dict));
    EXPECT_FALSE(prop_dictionary_set_bool(frozen, "k", true));

    prop_object_iterator* keys = prop_dictionary_iterator(open);
    auto next_key = [&] {
        return prop_dictionary_keysym_value(
            prop_cast<prop_dictionary_keysym>(prop_object_iterator_next(keys)));
    };
    EXPECT_STREQ(next_key(), "k");
    // Replacing the value of an existing key leaves the set of keys as it was, so the iteration
    // goes on.
    prop_dictionary_set_string(open, "k", "replaced");
    EXPECT_STREQ(next_key(), "kk");
    // Removing a key ends the iteration: the iterator gives null until it is reset, and the reset
    // one starts at the new first key, kk.
    prop_dictionary_remove(open, "k");
    EXPECT_EQ(next_key(), nullptr);
    prop_object_iterator_reset(keys);
    EXPECT_STREQ(next_key(), "kk");
    prop_object_iterator_release(keys);
    // The removal from the mutable copy has not reached this one, which still has its 40 keys.
    EXPECT_EQ(prop_array_count(prop_ref(prop_dictionary_all_keys(frozen))), 40u);
}

} // namespace
