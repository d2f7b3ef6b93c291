/*
 * Builds name/value lists, packs them to bytes and unpacks them again, comparing the bytes with
 * ones assembled by hand. The small helpers produce the pieces of the packed format, so tests can
 * also make input that the packer would not write. Other tests walk pairs and parent links in a
 * nested list, and check what a list does once an operation has failed. Lists are held in an
 * owning pointer, and raw pointers taken from them are borrowed unless a call hands ownership
 * over.
 */
#include <gtest/gtest.h>

#include <memory>

#include "lib/libnv/nv.h"

using namespace std::string_literals;

namespace {

using owned_list = std::unique_ptr<nvlist, decltype([](nvlist* list) { nvlist_destroy(list); })>;

// The packed buffer belongs to the caller, so it is copied and freed here. The list must be free
// of errors, since packing a failed list returns null.
std::string packed(const owned_list& list)
{
    size_t size;
    auto bytes = static_cast<char*>(nvlist_pack(list.get(), &size));
    std::string copy(bytes, size);
    free(bytes);
    return copy;
}

// The result is null when the bytes are refused, which is what the tests check for.
owned_list unpacked(const std::string& bytes, int flags = 0)
{
    const std::vector<char> exact(bytes.begin(), bytes.end()); // no NUL behind it to hide an overrun
    return owned_list(nvlist_unpack(exact.data(), exact.size(), flags));
}

// The packed numbers are eight bytes, here little-endian with only the low byte set, so no size or
// value above 255 can be written this way.
std::string quad(uint8_t value) { return static_cast<char>(value) + std::string(7, '\0'); }
// A header takes 19 bytes: three single bytes and two numbers. The last number counts the bytes
// that follow the header, so an empty list has 0 there.
std::string list_header(uint8_t left) { return "l\0\0"s + quad(0) + quad(left); }
// One pair takes 29 bytes: a type byte, a two-byte name length that includes the NUL, two
// eight-byte numbers, the two-byte name and the eight-byte value 1.
std::string number_pair(char name) { return "\3\2\0"s + quad(8) + quad(0) + name + '\0' + quad(1); }

// Makes a chain with depth lists below the outermost one: nested(0) is an empty list, nested(2) is
// three lists in all. Each inner list is released into its parent, which then destroys it.
owned_list nested(unsigned depth)
{
    owned_list list(nvlist_create(0));
    if (depth != 0)
        nvlist_move_nvlist(list.get(), "n", nested(depth - 1).release());
    return list;
}

TEST(NameValueList, PacksToTheFormat)
{
    owned_list top(nvlist_create(0)), inner(nvlist_create(0));
    EXPECT_EQ(packed(top), list_header(0));

    nvlist_add_number(inner.get(), "a", 1);
    EXPECT_EQ(packed(inner), list_header(29) + number_pair('a'));

    nvlist_add_nvlist(top.get(), "n", inner.get());
    nvlist_add_number(top.get(), "b", 1);
    // The outer header counts everything after it: 21 bytes for the head and name of pair n, 19
    // for the inner header, 29 for a, 20 for the marker that closes the inner list and 29 for b,
    // 118 in total. The inner header also counts to the end of the buffer and not of its own list:
    // 29 + 20 + 29 = 78.
    EXPECT_EQ(packed(top), list_header(118) + "\5\2\0"s + quad(77) + quad(0) + "n\0"s + list_header(78) +
                               number_pair('a') + "\xff\1\0"s + quad(0) + quad(0) + '\0' + number_pair('b'));
    EXPECT_EQ(packed(nested(1)), list_header(60) + "\5\2\0"s + quad(19) + quad(0) + "n\0"s + list_header(20) +
                                     "\xff\1\0"s + quad(0) + quad(0) + '\0');
}

TEST(NameValueList, EveryTypeSurvivesPackingAndNoDamageCrashes)
{
    owned_list list(nvlist_create(0));
    nvlist_add_null(list.get(), "null");
    nvlist_add_bool(list.get(), "bool", true);
    nvlist_add_string(list.get(), "string", "text");
    nvlist_add_binary(list.get(), "binary", "\0\1", 2);
    for (unsigned i = 0; i < 3; ++i) {
        nvlist_append_bool_array(list.get(), "bools", i % 2);
        nvlist_append_number_array(list.get(), "numbers", uint64_t{i} << 40);
        nvlist_append_string_array(list.get(), "strings", std::string(i, 's').c_str());
        // The temporary list is destroyed at the end of this statement, so the array has to hold
        // its own copy.
        nvlist_append_nvlist_array(list.get(), "lists", nested(i).get());
    }

    const std::string bytes = packed(list);
    owned_list copy = unpacked(bytes);
    ASSERT_TRUE(copy);
    EXPECT_EQ(packed(copy), bytes);
    // The value has no bits in its low 32, so a number cut to 32 bits would come back as 0.
    EXPECT_EQ(nvlist_get_number_array(copy.get(), "numbers", nullptr)[2], uint64_t{2} << 40);
    EXPECT_STREQ(nvlist_get_string_array(copy.get(), "strings", nullptr)[2], "ss");
    // The name exists but holds a bool, and a pair of another type counts as absent for the
    // default.
    EXPECT_STREQ(dnvlist_get_string(copy.get(), "bool", "fallback"), "fallback");
    // Taking removes the pair and gives its string to the caller, who frees it.
    free(nvlist_take_string(copy.get(), "string"));
    EXPECT_FALSE(nvlist_exists(copy.get(), "string"));

    // The list was packed without flags, and unpacking demands the same flags as the caller names.
    EXPECT_FALSE(unpacked(bytes, NV_FLAG_IGNORE_CASE));
    for (size_t at = 0; at < bytes.size(); ++at) {
        // Every proper prefix is refused, the empty one included.
        EXPECT_FALSE(unpacked(bytes.substr(0, at)));
        for (int change : {0x01, 0x80, 0xff}) {
            std::string damaged = bytes;
            damaged[at] ^= change;
            // The result is ignored because some changes, such as one in a stored value, still
            // give a valid list. The point is that unpacking and then destroying the result
            // survive each change.
            unpacked(damaged);
        }
    }
}

TEST(NameValueList, ReadsBigEndianAndRefusesDepthAndDuplicates)
{
    auto big = [](uint8_t value) { return std::string(7, '\0') + static_cast<char>(value); };
    // The 0x80 in the third byte marks big-endian numbers, and the name length is then swapped as
    // well: \0\2 is 2.
    owned_list swapped =
        unpacked("l\0\x80"s + big(0) + big(29) + "\3\0\2"s + big(8) + big(0) + "a\0"s + big(5));
    ASSERT_TRUE(swapped);
    EXPECT_EQ(nvlist_get_number(swapped.get(), "a"), 5u);

    // The limit counts lists below the outermost one, so exactly NVLIST_MAX_DEPTH is still read.
    // Packing has no such limit here, or the next line could not build its input.
    EXPECT_TRUE(unpacked(packed(nested(NVLIST_MAX_DEPTH))));
    EXPECT_FALSE(unpacked(packed(nested(NVLIST_MAX_DEPTH + 1))));
    EXPECT_FALSE(unpacked(list_header(58) + number_pair('x') + number_pair('x')));

    // The version byte is not looked at; unknown flags and a size that overshoots are refused.
    EXPECT_TRUE(unpacked("l\7\0"s + quad(0) + quad(29) + number_pair('a')));
    EXPECT_FALSE(unpacked("l\0\4"s + quad(0) + quad(29) + number_pair('a')));
    EXPECT_FALSE(unpacked(list_header(30) + number_pair('a')));
}

TEST(NameValueList, WalksPairsAndTreesBothWays)
{
    owned_list list(nvlist_create(0));
    nvlist_add_number(list.get(), "first", 1);
    nvlist_add_string(list.get(), "middle", "m");
    for (unsigned i = 0; i < 2; ++i)
        nvlist_append_nvlist_array(list.get(), "last", nested(1).get());

    EXPECT_TRUE(nvlist_exists_number(list.get(), "first") && !nvlist_exists_string(list.get(), "first"));
    EXPECT_TRUE(nvlist_exists_nvlist_array(list.get(), "last") && !nvlist_exists_nvlist(list.get(), "last"));

    nvpair* first = nvlist_first_nvpair(list.get());
    nvpair* middle = nvlist_next_nvpair(list.get(), first);
    EXPECT_STREQ(nvpair_name(middle), "middle");
    EXPECT_EQ(nvpair_prev(middle), first);
    EXPECT_EQ(nvlist_prev_nvpair(list.get(), first), nullptr);
    EXPECT_EQ(nvpair_next(nvpair_next(middle)), nullptr);
    EXPECT_EQ(nvpair_nvlist(middle), list.get());

    // Down to the innermost list of the first element, then back up without recursion.
    const nvlist* const* elements = nvlist_get_nvlist_array(list.get(), "last", nullptr);
    // Starts out non-null so that the null expected after the first call must have been written by
    // it.
    void* cookie = &cookie;
    // From an array element the parent lookup goes to the next element first and sets the cookie
    // to null. Only the last element leads up to the containing list, with the cookie set to the
    // pair that holds the array.
    EXPECT_EQ(nvlist_get_pararr(elements[0], &cookie), elements[1]);
    EXPECT_EQ(cookie, nullptr);
    EXPECT_EQ(nvlist_get_pararr(elements[1], &cookie), list.get());
    EXPECT_EQ(cookie, nvpair_next(middle));
    EXPECT_EQ(nvlist_get_pararr(nvlist_get_nvlist(elements[0], "n"), &cookie), elements[0]);
    EXPECT_EQ(nvlist_get_pararr(list.get(), &cookie), nullptr);

    // The clone is taken before the original array is freed, and belongs to no list until it is
    // moved into one.
    nvpair* copy = nvpair_clone(nvpair_next(middle));
    EXPECT_EQ(nvpair_nvlist(copy), nullptr);
    nvlist_free_nvlist_array(list.get(), "last");
    nvlist_free_string(list.get(), "middle");
    // The list owns the clone from here on. It goes to the end, which gives the order first, last
    // that the expected list is built in.
    EXPECT_TRUE(nvlist_move_nvpair(list.get(), copy));

    owned_list expected(nvlist_create(0));
    nvlist_add_number(expected.get(), "first", 1);
    for (unsigned i = 0; i < 2; ++i)
        nvlist_append_nvlist_array(expected.get(), "last", nested(1).get());
    EXPECT_EQ(packed(list), packed(expected));
}

TEST(NameValueList, KeepsTheFirstErrorAndFreesWhatItIsHanded)
{
    owned_list list(nvlist_create(NV_FLAG_IGNORE_CASE));
    nvlist_add_number(list.get(), "name", 1);
    // Names are compared without case, so Name collides with name and sets EEXIST. The string is
    // handed over even though the call fails, so the test doesn't free it; the same goes for the
    // list moved in below.
    nvlist_move_string(list.get(), "Name", strdup("duplicate"));
    nvlist_add_binary(list.get(), "empty", "", 0);
    nvlist_move_nvlist(list.get(), "late", nvlist_create(0));

    EXPECT_EQ(nvlist_error(list.get()), EEXIST);
    EXPECT_FALSE(nvlist_exists(list.get(), "late"));
    // A list in error can be neither packed nor cloned; both give null.
    EXPECT_EQ(nvlist_pack(list.get(), nullptr), nullptr);
    EXPECT_EQ(nvlist_clone(list.get()), nullptr);
}

} // namespace
