// The JSON message of -j for texts the serial line never delivers (its settings clear bit 7):
// bytes that are not UTF-8, control characters, and the edges of the number grammar.
#include "payload.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace portcall;

TEST(JsonString, EscapesWhatJsonMustAndReplacesWhatIsNoUtf8)
{
    const struct {
        std::string text, json;
    } cases[] = {
        {"plain T=21.5", "plain T=21.5"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\t\n\r\b\f\x01\x1f\x7f", "\\t\\n\\r\\b\\f\\u0001\\u001f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xa1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xa1"},
        {"\xff", "\\ufffd"},                                  // never a UTF-8 byte
        {"\x80x", "\\ufffdx"},                                // a continuation byte alone
        {"\xc3", "\\ufffd"},                                  // cut short at the end
        {"\xe2\x82x", "\\ufffdx"},                            // cut short: one replacement for both
        {"\xc0\xaf", "\\ufffd\\ufffd"},                       // overlong '/'
        {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},            // overlong, three bytes
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},            // a surrogate
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"}, // beyond U+10FFFF
        {"T=\xb0"
         "C",
         "T=\\ufffdC"}, // Latin-1 degree sign
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

TEST(JsonNumber, TheGrammarOfJson)
{
    for (const char* yes : {"0", "-0", "7", "21.5", "-0.5", "1e3", "1E+3", "2.5e-10", "10"})
        EXPECT_TRUE(is_json_number(yes)) << yes;
    for (const char* no : {"", "-", "007", "01", "+5", ".5", "5.", "1e", "1e+", "0x1A", "nan",
                           "Infinity", "1,5", "3.28V", " 1", "--1"})
        EXPECT_FALSE(is_json_number(no)) << no;
}

// The object itself, for texts that a board can send as well as for what only another program
// could put into a record; the end-to-end suite checks a table of them as subscribers parse it.
TEST(JsonRecord, TimeLineAndFields)
{
    const timespec at{1797545061, 123'456'789};
    const std::string head = R"({"time":"2026-12-17T22:04:21.123Z","ut":1797545061,"line":)";
    const struct {
        std::string text, rest;
    } cases[] = {
        {"ID=7 T=21.5\n", R"("ID=7 T=21.5","fields":{"ID":7,"T":21.5}})"},
        {"", R"("","fields":{}})"},
        {"T=1 T=2 X=0 T=3", R"("T=1 T=2 X=0 T=3","fields":{"T":3,"X":0}})"},
        {"=5 alone T= a=b=c", R"("=5 alone T= a=b=c","fields":{"T":"","a":"b=c"}})"},
        {"T=\xff\tID=\xc3\xa9\n\n", "\"T=\\ufffd\\tID=\xc3\xa9\\n\",\"fields\":{\"T\":\"\\ufffd\","
                                    "\"ID\":\"\xc3\xa9\"}}"},
    };
    json_record j;
    for (const auto& c : cases)
        EXPECT_EQ(j.make(c.text, at, "2026-12-17T22:04:21.123Z"), head + c.rest) << c.text;

    // Many fields: the last of each label still wins, in the place of its first.
    std::string many, fields;
    for (int i = 0; i < 100; ++i)
        many += "L" + std::to_string(i % 40) + "=" + std::to_string(i) + " ";
    for (int i = 0; i < 40; ++i)
        fields += (i ? "," : "") + std::string("\"L") + std::to_string(i) +
                  "\":" + std::to_string(i < 20 ? 80 + i : 40 + i);
    EXPECT_NE(j.make(many, at, "s").find("\"fields\":{" + fields + "}}"), std::string::npos);
}
