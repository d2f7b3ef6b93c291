#include <gtest/gtest.h>

#include "libprop/proplib.h"

namespace {

class PropertyList : public testing::Test {
    void SetUp() override { prop_kern_init(); }
};

prop_array* read_array(const std::string& elements)
{
    return prop_array_internalize(("<plist><array>" + elements + "</array></plist>").c_str());
}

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
}

TEST_F(PropertyList, ReadsWhatIsAllowedAndNothingElse)
{
    const std::string longest_key = "<key>" + std::string(PROP_KEY_MAX, 'k') + "</key>";
    const std::pair<std::string, std::string> accepted[] = {
        {"<integer>0X10</integer>", "<integer>16</integer>"},
        {"<integer>-010 </integer>", "<integer>-8</integer>"},
        {"<data size=\"3\">AA\nEC</data>", "<data>AAEC</data>"},
        {"<data>/w= =</data>", "<data>/w==</data>"},
        {"<data>/+8=</data>", "<data>/+8=</data>"},
        {"<!-- x --><string>&apos;&lt;</string>", "<string>'&lt;</string>"},
        {"<dict><key>a</key><true/><key>a</key><array/></dict>", "<key>a</key>\n\t\t<array/>\n\t</dict>"},
        {"<dict>" + longest_key + "<false/></dict>", longest_key},
    };
    for (const auto& [read, written] : accepted)
        EXPECT_NE(taken(prop_array_externalize(prop_ref(read_array(read)))).find(written), std::string::npos)
            << read;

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
    };
    for (const std::string& text : refused)
        EXPECT_EQ(prop_ref(read_array(text)).get(), nullptr) << text;
}

TEST_F(PropertyList, DepthCostsNoStack)
{
    constexpr size_t DEPTH = 100'000;
    const std::string opening = repeated("<array><true/><dict><key>k</key>", DEPTH),
                      closing = repeated("</dict><false/></array>", DEPTH);
    prop_ref a(read_array(opening + "<true/>" + closing)), b(read_array(opening + "<true/>" + closing)),
        c(read_array(opening + "<false/>" + closing));

    EXPECT_TRUE(prop_object_equals(a, b));
    EXPECT_FALSE(prop_object_equals(a, c));
    EXPECT_EQ(prop_array_externalize(a), nullptr);
    EXPECT_TRUE(prop_array_add(a, c)); // nothing was left locked
}

TEST_F(PropertyList, NumbersKeepTheirRange)
{
    prop_ref minus_one(prop_number_create_signed(-1)), all_ones(prop_number_create_unsigned(UINT64_MAX));
    prop_ref signed_200(prop_number_create_signed(200)), unsigned_200(prop_number_create_unsigned(200));

    EXPECT_FALSE(prop_object_equals(minus_one, all_ones));
    EXPECT_TRUE(prop_object_equals(signed_200, unsigned_200));
    EXPECT_EQ(prop_ref(prop_number_create_signed(200)).get(), signed_200.get());
    EXPECT_EQ(prop_number_size(signed_200), 16);
    EXPECT_EQ(prop_number_size(unsigned_200), 8);

    uint8_t byte;
    int64_t wide;
    EXPECT_TRUE(prop_number_value(signed_200, &byte));
    EXPECT_FALSE(prop_number_value(minus_one, &byte));
    EXPECT_FALSE(prop_number_value(all_ones, &wide));
}

TEST_F(PropertyList, ChangesEndIterationsAndSpareImmutableCopies)
{
    prop_ref dict(prop_dictionary_create());
    for (int i = 40; i > 0; --i)
        prop_dictionary_set_int(dict, std::string(i, 'k').c_str(), i);
    prop_dictionary_make_immutable(dict);
    prop_ref frozen(prop_dictionary_copy(dict)), open(prop_dictionary_copy_mutable(dict));
    EXPECT_FALSE(prop_dictionary_set_bool(frozen, "k", true));

    prop_object_iterator* keys = prop_dictionary_iterator(open);
    auto next_key = [&] {
        return prop_dictionary_keysym_value(
            prop_cast<prop_dictionary_keysym>(prop_object_iterator_next(keys)));
    };
    EXPECT_STREQ(next_key(), "k");
    prop_dictionary_set_string(open, "k", "replaced");
    EXPECT_STREQ(next_key(), "kk");
    prop_dictionary_remove(open, "k");
    EXPECT_EQ(next_key(), nullptr);
    prop_object_iterator_reset(keys);
    EXPECT_STREQ(next_key(), "kk");
    prop_object_iterator_release(keys);
    EXPECT_EQ(prop_array_count(prop_ref(prop_dictionary_all_keys(frozen))), 40u);
}

} // namespace
