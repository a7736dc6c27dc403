// The JSON message of a record: escaping, the number test and the object itself.
#include "payload.hpp"

#include <cstdint>
#include <cstdio>
#include <unordered_map>

namespace portcall {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_white(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the valid UTF-8 sequence at the start of `s`, or, when there is none, the
// negative length of the bytes that one U+FFFD stands for: the longest start of a sequence that
// could still have been valid (at least one byte). The ranges are those of RFC 3629: no
// overlong forms, no surrogates, nothing beyond U+10FFFF.
int utf8_sequence(std::string_view s)
{
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80)
        return 1;
    int more = 0;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= more; ++k) {
        if (static_cast<std::size_t>(k) >= s.size())
            return -k;
        const auto x = static_cast<unsigned char>(s[static_cast<std::size_t>(k)]);
        if (x < (k == 1 ? low : 0x80) || x > (k == 1 ? high : 0xBF))
            return -k;
    }
    return more + 1;
}

void append_number(std::string& out, long long n)
{
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%lld", n);
    out.append(text, static_cast<std::size_t>(len));
}

// Past this many fields the last of each label is found with a table instead of a look back.
constexpr std::size_t few_fields = 32;

} // namespace

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t plain = 0; // the start of bytes that go out as they are
    const auto flush = [&](std::size_t to) { out.append(text.data() + plain, to - plain); };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && c != '"' && c != '\\' && u < 0x80) {
            ++i;
            continue;
        }
        if (u >= 0x80) {
            const int n = utf8_sequence(text.substr(i));
            if (n > 0) {
                i += static_cast<std::size_t>(n);
                continue;
            }
            flush(i);
            out += "\\ufffd";
            i += static_cast<std::size_t>(-n);
            plain = i;
            continue;
        }
        flush(i);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
        plain = ++i;
    }
    flush(text.size());
}

bool is_json_number(std::string_view t)
{
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && is_digit(t[i]))
            ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

const std::string& json_record::make(std::string_view text, const timespec& at,
                                     std::string_view stamp)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    fields_.clear();
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && is_white(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_white(text[i]))
            ++i;
        const std::string_view token = text.substr(start, i - start);
        const std::size_t eq = token.find('=');
        if (eq != std::string_view::npos && eq > 0)
            fields_.push_back({token.substr(0, eq), token.substr(eq + 1)});
    }
    // The last value of each label, in the place of its first.
    if (fields_.size() <= few_fields) {
        for (std::size_t i = 1; i < fields_.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (fields_[j].label == fields_[i].label) {
                    fields_[j].value = fields_[i].value;
                    fields_[i].label = {};
                    break;
                }
            }
        }
    } else {
        std::unordered_map<std::string_view, std::size_t> first;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto [at_first, is_new] = first.emplace(fields_[i].label, i);
            if (!is_new) {
                fields_[at_first->second].value = fields_[i].value;
                fields_[i].label = {};
            }
        }
    }

    out_.clear();
    out_ += "{\"time\":\"";
    out_ += stamp;
    out_ += "\",\"ut\":";
    append_number(out_, static_cast<long long>(at.tv_sec));
    out_ += ",\"line\":\"";
    append_json_string(out_, text);
    out_ += "\",\"fields\":{";
    bool first_field = true;
    for (const field& f : fields_) {
        if (f.label.empty())
            continue;
        if (!first_field)
            out_ += ',';
        first_field = false;
        out_ += '"';
        append_json_string(out_, f.label);
        out_ += "\":";
        if (is_json_number(f.value)) {
            out_ += f.value;
        } else {
            out_ += '"';
            append_json_string(out_, f.value);
            out_ += '"';
        }
    }
    out_ += "}}";
    return out_;
}

} // namespace portcall
