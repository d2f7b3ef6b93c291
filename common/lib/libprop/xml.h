// What the writer and the reader of the XML form agree on.
#pragma once

inline constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char BASE64_PAD = '=';
inline constexpr unsigned BASE64_DIGIT_BITS = 6;
inline constexpr unsigned BASE64_GROUP_DIGITS = 4;
inline constexpr unsigned BASE64_GROUP_BYTES = 3;

struct xml_entity {
    char character;
    const char* text;
    bool written; // the others are only understood
};

inline constexpr xml_entity XML_ENTITIES[] = {
    {'<', "&lt;", true},     {'>', "&gt;", true},    {'&', "&amp;", true},
    {'\'', "&apos;", false}, {'"', "&quot;", false},
};
