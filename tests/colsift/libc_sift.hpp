// colsift's work done the plain way, with the C library, for the differential tests and the fuzz
// target: lines split at newlines, each line's text up to its first zero byte, fields from
// strtok at spaces, the first `cpy` fields copied, and each selector's column from sscanf, the
// last match winning.
#pragma once

#include "selector.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>

namespace libc_sift {

// The C library's own sscanf, past the sanitizer's hook: the hook takes a %c or %[ width as the
// size written and warns about conversions it does not know, both of which the tests make.
inline int (*const sscanf_fn)(const char*, const char*, ...) = [] {
    void* f = dlsym(RTLD_NEXT, "__isoc99_sscanf");
    return f != nullptr ? reinterpret_cast<int (*)(const char*, const char*, ...)>(f)
                        : &std::sscanf;
}();

inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What sscanf assigns for a selector that the compiler accepted: false when it assigns nothing,
// else true with the text that the assigning conversion consumed in `value`. Sets `problem`
// when sscanf does something that colsift's reading of it cannot explain.
inline bool match(const colsift::selector& cs, const std::string& field, std::string& value,
                  const char*& problem)
{
    const std::string& sel = cs.text;
    // Room for any destination: a text as long as the field, or a long double.
    std::vector<long double> dest(field.size() / sizeof(long double) + 4);
    char* buf = reinterpret_cast<char*>(dest.data());
    std::memset(buf, 0x55, dest.size() * sizeof(long double));
    const int j = sscanf_fn(field.c_str(), sel.c_str(), buf);
    if (!cs.assigns) {
        if (j >= 1)
            problem = "sscanf assigned, the matcher never does";
        return false;
    }
    if (j < 1)
        return false;

    // Where the conversion started and ended, from %n directives around it.
    const std::string probe = sel.substr(0, cs.conv_begin) + "%n" +
                              sel.substr(cs.conv_begin, cs.conv_end - cs.conv_begin) + "%n" +
                              sel.substr(cs.conv_end);
    int before = -1, after = -1;
    std::vector<long double> dest2(dest.size());
    if (sscanf_fn(field.c_str(), probe.c_str(), &before, dest2.data(), &after) < 1 || after < 0) {
        problem = "probe did not assign";
        return false;
    }
    std::size_t start = static_cast<std::size_t>(before);
    if (cs.conversion != 'c' && cs.conversion != '[')
        while (start < field.size() && is_space(field[start]))
            ++start;
    value = field.substr(start, static_cast<std::size_t>(after) - start);
    if ((cs.conversion == 's' || cs.conversion == '[') && std::string_view(buf) != value)
        problem = "assigned text is not the consumed text";
    else if (cs.conversion == 'c' && std::memcmp(buf, value.data(), value.size()) != 0)
        problem = "assigned characters are not the consumed text";
    return true;
}

// The output for `input`, as colsift makes it; `problem` as for match().
inline std::string sift(long long cpy, const std::vector<colsift::selector>& sels,
                        std::string_view input, const char*& problem)
{
    std::string out, v;
    while (!input.empty()) {
        const std::size_t nl = input.find('\n');
        const std::size_t len = nl == std::string_view::npos ? input.size() : nl + 1;
        std::string line(input.substr(0, len));
        input.remove_prefix(len);
        line.resize(std::strlen(line.c_str())); // the text ends at a zero byte
        std::vector<std::string> slots(sels.size(), "Miss");
        char* save = nullptr;
        long long i = 0;
        for (char* tok = strtok_r(line.data(), " ", &save); tok;
             tok = strtok_r(nullptr, " ", &save), ++i) {
            if (i < cpy)
                out += std::string(tok) + " ";
            for (std::size_t k = 0; k < sels.size(); ++k)
                if (match(sels[k], tok, v, problem))
                    slots[k] = v;
        }
        for (const auto& s : slots)
            out += s + " ";
        out += "\n";
    }
    return out;
}

} // namespace libc_sift
