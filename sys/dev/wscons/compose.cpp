// What two keysyms make after the compose key, or a dead accent and the keysym that follows it.
#include <array>

#include "dev/wscons/keymap.h"
#include "lib/base.h"

namespace {

// All that begins with one keysym.
struct compose_family {
    keysym first;
    // Two strings in parallel: first followed by seconds[i] makes results[i]. Only the end of
    // seconds is looked for, so results must be as long.
    const char16_t* seconds;
    const char16_t* results;
};

struct compose_row {
    keysym first, second, result;

    // Orders by first, then second, and ignores the result. The sort and the search must share
    // this order, or the search would miss pairs that are there.
    constexpr bool before(const compose_row& other) const
    {
        return first != other.first ? first < other.first : second < other.second;
    }
};

} // namespace

// clang-format off
static constexpr compose_family families[] = {
    {'+', u"+", u"#"},
    {'a', u"a", u"@"},
    {'(', u"(-", u"[{"},
    {'/', u"/-", u"\\|"},
    {')', u")-", u"]}"},
    {'!', u"!", u"¡"},
    {'c', u"/o", u"¢©"},
    {'l', u"-", u"£"},
    {'y', u"-", u"¥"},
    {'s', u"o", u"§"},
    {'x', u"o", u"¤"},
    {'<', u"<", u"«"},
    {'>', u">", u"»"},
    {'?', u"?", u"¿"},
    {'"', u"AEIOUaeiouy", u"ÄËÏÖÜäëïöüÿ"},
    {u'´', u"AEIOUYaeiouy", u"ÁÉÍÓÚÝáéíóúý"},
    {'^', u"AEIOUaeiou", u"ÂÊÎÔÛâêîôû"},
    {'`', u"AEIOUaeiou", u"ÀÈÌÒÙàèìòù"},
    {'*', u"Aa", u"Åå"},
    {'~', u"ANOano", u"ÃÑÕãñõ"},
    {u'¸', u"Cc", u"Çç"},

    {KSYM_DEAD_GRAVE, u" ", u"`"},
    {KSYM_DEAD_ACUTE, u" ", u"´"},
    {KSYM_DEAD_CIRCUMFLEX, u" ", u"^"},
    {KSYM_DEAD_TILDE, u" ", u"~"},
    {KSYM_DEAD_GRAVE, u"AEIOUaeiou", u"ÀÈÌÒÙàèìòù"},
    {KSYM_DEAD_ACUTE, u"ACEILNORSUYZaceilnorsuyz", u"ÁĆÉÍĹŃÓŔŚÚÝŹáćéíĺńóŕśúýź"},
    {KSYM_DEAD_CIRCUMFLEX, u"AEIOUaeiou", u"ÂÊÎÔÛâêîôû"},
    {KSYM_DEAD_TILDE, u"ANOano", u"ÃÑÕãñõ"},
    {KSYM_DEAD_BREVE, u"Aa", u"Ăă"},
    {KSYM_DEAD_DOT_ABOVE, u"Zz", u"Żż"},
    {KSYM_DEAD_DIAERESIS, u"AEIOUaeiouy", u"ÄËÏÖÜäëïöüÿ"},
    {KSYM_DEAD_RING, u"AUau", u"ÅŮåů"},
    {KSYM_DEAD_DOUBLE_ACUTE, u"OUou", u"ŐŰőű"},
    {KSYM_DEAD_CARON, u"CDELNRSTZcdelnrstz", u"ČĎĚĽŇŘŠŤŽčďěľňřšťž"},
    {KSYM_DEAD_CEDILLA, u"CSTcst", u"ÇŞŢçşţ"},
    {KSYM_DEAD_OGONEK, u"AEae", u"ĄĘąę"},
    {KSYM_DEAD_STROKE, u"Ll", u"Łł"},

    // Greek layouts use the codes of ISO 8859-7.
    {KSYM_DEAD_TONOS, u"\xc1\xc5\xc7\xc9\xcf\xd5\xd9", u"\xb6\xb8\xb9\xba\xbc\xbe\xbf"},
    {KSYM_DEAD_TONOS, u"\xe1\xe5\xe7\xe9\xef\xf5\xf9", u"\xdc\xdd\xde\xdf\xfc\xfd\xfe"},
    {KSYM_DEAD_DIALYTIKA, u"\xc9\xd5\xe9\xf5", u"\xda\xdb\xfa\xfb"},
};
// clang-format on

static consteval size_t count_rows()
{
    // Counted in a pass of its own, because the array in sorted_rows needs its size as a constant.
    size_t count = 0;
    for (const compose_family& family : families)
        for (const char16_t* second = family.seconds; *second; second++)
            count++;
    return count;
}

// An insertion sort, run by the compiler. It lets the families stand in any order and one keysym
// have several, as KSYM_DEAD_GRAVE does.
static consteval auto sorted_rows()
{
    std::array<compose_row, count_rows()> rows = {};
    size_t count = 0;
    for (const compose_family& family : families) {
        for (size_t i = 0; family.seconds[i]; i++) {
            const compose_row row = {family.first, family.seconds[i], family.results[i]};
            size_t place = count++;
            // Moves the later rows up one place until the new row fits. A row equal to it is not
            // moved, so of two alike the earlier listed stays first.
            for (; place > 0 && row.before(rows[place - 1]); place--)
                rows[place] = rows[place - 1];
            rows[place] = row;
        }
    }
    return rows;
}

static constexpr auto compose_tab = sorted_rows();

// A binary search for the pair in the order given: 'c' then '/' makes a cent sign, while '/' then
// 'c' has no row and gives KSYM_VOID.
keysym wskbd_compose_value(const keysym pair[2])
{
    const compose_row wanted = {pair[0], pair[1], KSYM_VOID};
    // What is left to search runs from low up to, but without, high. Each miss leaves the middle
    // row out, so the loop ends.
    for (size_t low = 0, high = compose_tab.size(); low < high;) {
        const size_t middle = (low + high) / 2;
        if (compose_tab[middle].before(wanted))
            low = middle + 1;
        else if (wanted.before(compose_tab[middle]))
            high = middle;
        else
            return compose_tab[middle].result;
    }
    return KSYM_VOID;
}
