// Differential fuzz target: the compiled matcher against the C library's sscanf. The input is a
// selector, a zero byte and a field; for every selector the compiler accepts, both must agree on
// whether a value is assigned and on the text the assigning conversion consumed, and a line made
// of the field must come out as strtok and sscanf would make it.
#include "sift.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The C library's own sscanf, past the sanitizer's hook: the hook takes a %c or %[ width as the
// size written and warns about conversions it does not know, both of which this target makes.
using sscanf_fn = int (*)(const char*, const char*, ...);
const sscanf_fn libc_sscanf = reinterpret_cast<sscanf_fn>(dlsym(RTLD_NEXT, "__isoc99_sscanf"));

[[noreturn]] void differ(const std::string& sel, const std::string& field, const char* what)
{
    fprintf(stderr, "matcher and sscanf differ (%s)\nselector: '%s'\nfield: '%s'\n", what,
            sel.c_str(), field.c_str());
    abort();
}

// What the C library's sscanf assigns for a selector that the compiler accepted: false when it
// assigns nothing, else true with the text that the assigning conversion consumed in `value`.
// Checks on the way that the assigned text or characters are that same text.
bool libc_match(const std::string& sel, const colsift::selector& cs, const std::string& field,
                std::string& value)
{
    // Room for any destination: a text as long as the field, or a long double.
    std::vector<long double> dest(field.size() / sizeof(long double) + 4);
    char* buf = reinterpret_cast<char*>(dest.data());
    std::memset(buf, 0x55, dest.size() * sizeof(long double));
    const int j = libc_sscanf(field.c_str(), sel.c_str(), buf);
    if (!cs.assigns) {
        if (j >= 1)
            differ(sel, field, "sscanf assigned, the matcher never does");
        return false;
    }
    if (j < 1)
        return false;

    // Where the conversion started and ended, from %n directives around it.
    std::string probe = sel.substr(0, cs.conv_begin) + "%n" +
                        sel.substr(cs.conv_begin, cs.conv_end - cs.conv_begin) + "%n" +
                        sel.substr(cs.conv_end);
    int before = -1, after = -1;
    std::vector<long double> dest2(dest.size());
    if (libc_sscanf(field.c_str(), probe.c_str(), &before, dest2.data(), &after) < 1 || after < 0)
        differ(sel, field, "probe did not assign");
    std::size_t start = static_cast<std::size_t>(before);
    if (cs.conversion != 'c' && cs.conversion != '[')
        while (start < field.size() && is_space(field[start]))
            ++start;
    value = field.substr(start, static_cast<std::size_t>(after) - start);
    if (cs.conversion == 's' || cs.conversion == '[') {
        if (std::string_view(buf) != value)
            differ(sel, field, "assigned text is not the consumed text");
    } else if (cs.conversion == 'c' && std::memcmp(buf, value.data(), value.size()) != 0)
        differ(sel, field, "assigned characters are not the consumed text");
    return true;
}

// A line the plain way: fields from strtok at spaces, the first `cpy` copied, the selector's
// column from the C library, last match winning.
std::string libc_line(const std::string& sel, const colsift::selector& cs, std::string line,
                      int cpy)
{
    std::string out, slot = "Miss", v;
    char* save = nullptr;
    int i = 0;
    for (char* tok = strtok_r(line.data(), " ", &save); tok;
         tok = strtok_r(nullptr, " ", &save), ++i) {
        if (i < cpy)
            out += std::string(tok) + " ";
        if (libc_match(sel, cs, tok, v))
            slot = v;
    }
    return out + slot + " \n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* d = reinterpret_cast<const char*>(data);
    const char* z = static_cast<const char*>(std::memchr(d, '\0', size));
    if (!z)
        return 0;
    const std::string sel(d, z);
    const char* f = z + 1;
    const char* fz = static_cast<const char*>(std::memchr(f, '\0', size - (f - d)));
    const std::string field(f, fz ? fz : d + size);

    colsift::selector cs;
    std::string why;
    if (!colsift::compile_selector(sel, cs, why))
        return 0;
    std::string_view value;
    const bool assigned = colsift::match_field(cs, field, value);
    std::string want;
    if (libc_match(sel, cs, field, want) != assigned)
        differ(sel, field, assigned ? "only the matcher assigned" : "only sscanf assigned");
    if (assigned && value != want)
        differ(sel, field, "consumed text");
    if (assigned &&
        (value.data() < field.data() || value.data() + value.size() > field.data() + field.size()))
        differ(sel, field, "value outside the field");

    // The same selector on the field taken as a whole line, against strtok and sscanf.
    const int cpy = static_cast<int>(sel.size() % 4);
    colsift::sifter sifter(cpy, {cs});
    colsift::out_buffer out;
    sifter.sift_line(field, out);
    if (out.view() != libc_line(sel, cs, field, cpy))
        differ(sel, field, "output line");
    return 0;
}
