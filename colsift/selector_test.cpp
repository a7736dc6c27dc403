// Unit tests of the selector compiler and the matchers, checked against sscanf as well as
// against the expected value.
#include "selector.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

colsift::selector compiled(const char* text)
{
    colsift::selector s;
    std::string why;
    EXPECT_TRUE(colsift::compile_selector(text, s, why)) << text << ": " << why;
    return s;
}

TEST(MatchField, AgreesWithSscanfOnTrickyCases)
{
    const struct {
        const char *sel, *field, *want; // want: nullptr when nothing is assigned
    } cases[] = {
        {"ID=%s", "ID=28", "28"},
        {"ID=%s", "XID=28", nullptr},
        {"ID=%s", "ID=", nullptr}, // the field ends before the conversion
        {"ID=%s", "ID", nullptr},
        {"ID=%s", "ID=5\tT=3", "5"}, // %s stops at a tab
        {"ID=%s", "ID=\t5\n", "5"},  // and skips white space before the value
        {"ID=%s", "ID=5\n", "5"},    // the newline of a last field is no part of the value
        {"ID=%3s", "ID=12345", "123"},
        {"ID=%0s", "ID=12345", "12345"}, // a zero width is no width
        {"ID= %s", "ID=\t\t7", "7"},
        {"ID %s", "ID7", "7"}, // white space in the selector also matches none
        {" ID=%s", "\nID=1", "1"},
        {"%[a-c]", "abcd", "abc"},
        {"%[^=]=", "key=v", "key"},
        {"%[]a]", "]a]b", "]a]"}, // ']' first is a member
        {"%[^]]", "ab]c", "ab"},
        {"%[a-]", "a-b", "a-"},      // '-' last is a member
        {"%[c-a]", "-ca", "-ca"},    // descending: three members
        {"%[a-c]", " abc", nullptr}, // %[ does not skip white space
        {" %[a-c]", " abc", "abc"},
        {"%2[0-9]", "12345", "12"},
        {"%c", " x", " "},
        {" %c", " x", "x"},
        {"%3c", "ab", "ab"},     // fewer characters than the width still assign
        {"%%%s", "\t%ab", "ab"}, // %% skips white space first
        {"%*d%s", "12ab", "ab"},
        {"%*s %s", "a", nullptr},
        {"T=%d", "T=21.5", "21"},
        {"T=%d", "T=-", nullptr},
        {"T=%2d", "T=-5", "-5"},
        {"T=%1d", "T=-5", nullptr}, // the width ends after the sign
        {"%x", "0xg", "0x"},        // the prefix is consumed even with no digit after it
        {"%i", "0x1F", "0x1F"},
        {"%i", "0789", "07"}, // octal
        {"%o", "0x7", "0"},
        {"%p", "(NIL)", "(NIL)"},
        {"%4p", "(nil)", nullptr},
        {"%f", "-1.5e+3x", "-1.5e+3"},
        {"%f", "1.2.3", "1.2"},
        {"%f", "1e", "1e"},
        {"%f", ".", nullptr},
        {"%f", "0x", nullptr},
        {"%f", "0x.", "0x."},
        {"%a", "-0x1.8p3", "-0x1.8p3"},
        {"%g", "INFINITY", "INFINITY"},
        {"%g", "infx", "inf"},
        {"%g", "infi", nullptr}, // started "infinity" and broke off
        {"%4f", "infinity", nullptr},
        {"%3f", "infinity", "inf"},
        {"%lf", "nan(1)", "nan"},
        {"%Lf%%", "2%", "2"},
        {"\xc3%s", "\xc3\xa9", "\xa9"}, // bytes above 0x7f are literal text
        {"%s%*d", "abc", "abc"},        // what follows the assignment does not matter
        {"ID=#s", "ID=#s", nullptr},    // no conversion: never assigns
        {"ID=%s", "ID=\x01", "\x01"},   // a control character that is no white space
        {"ID=%s",
         "ID=a\x1f"
         "b\rc",
         "a\x1f"
         "b"},
        {"ID=%s", "ID=\x01\t", "\x01"},
        {"ID=%s", "ID=1234567\v89", "1234567"}, // the value ends past the first eight bytes
        {"ID=%s", "ID=123456789abcdefghij", "123456789abcdefghij"},
        {"LABEL_LONGER_THAN_EIGHT=%s", "LABEL_LONGER_THAN_EIGHT=1", "1"},
        {"LABEL_LONGER_THAN_EIGHT=%s", "LABEL_LONGER_THAN_EIGHX=1", nullptr},
    };
    for (const auto& c : cases) {
        const auto sel = compiled(c.sel);
        std::string_view v;
        const bool got = colsift::match_field(sel, c.field, v);
        long double dest[64] = {};
        const int j = std::sscanf(c.field, c.sel, dest);
        EXPECT_EQ(got, c.want != nullptr) << c.sel << " on " << c.field;
        EXPECT_EQ(j >= 1, got) << c.sel << " on " << c.field << ": sscanf gives " << j;
        if (got && c.want) {
            EXPECT_EQ(v, c.want) << c.sel << " on " << c.field;
        }
        if (sel.label_string) { // the shortcut for labels, on a copy with room after the field
            const std::string padded = std::string(c.field) + std::string(8, '\0');
            const char* f = padded.data();
            std::string_view w;
            EXPECT_EQ(colsift::match_label(sel.key, sel, f, f + std::strlen(c.field), w), got)
                << c.sel << " on " << c.field;
            EXPECT_EQ(w, v) << c.sel << " on " << c.field;
        }
    }
}

TEST(CompileSelector, RefusesWhatItCannotMatchSafely)
{
    const char* refused[] = {
        "%d%s", "ID=%s T=%s", "%n",  "ID=%s%n", "%*n",  "%1$s", "%ms",   "%m[a]",
        "%ls",  "%l[a]",      "%lc", "%Ls",     "%S",   "%C",   "%[abc", "%[]",
        "%[^",  "ID=%",       "%l",  "%y",      "%s%y", "%I5d", "%5*s",  "%b",
    };
    for (const char* t : refused) {
        colsift::selector s;
        std::string why;
        EXPECT_FALSE(colsift::compile_selector(t, s, why)) << t;
        EXPECT_FALSE(why.empty()) << t;
    }
    const char* accepted[] = {"ID=%s", "%*d %[a-z]", "%%%hs", "ID=#s",        "", "%'d", "%5%%s",
                              "%hhc",  "%zd",        "-h",    "%99999999999s"};
    for (const char* t : accepted) {
        colsift::selector s;
        std::string why;
        EXPECT_TRUE(colsift::compile_selector(t, s, why)) << t << ": " << why;
    }
}

} // namespace
