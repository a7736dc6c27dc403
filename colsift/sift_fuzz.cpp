// Differential fuzz target: the compiled matcher against the C library's sscanf. The input is a
// selector, a zero byte and a field; for every selector the compiler accepts, both must agree on
// whether a value is assigned and on the text the assigning conversion consumed.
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
using sscanf_fn = int (*)(const char *, const char *, ...);
const sscanf_fn libc_sscanf = reinterpret_cast<sscanf_fn>(dlsym(RTLD_NEXT, "__isoc99_sscanf"));

[[noreturn]] void differ(const std::string &sel, const std::string &field, const char *what)
{
    fprintf(stderr, "matcher and sscanf differ (%s)\nselector: '%s'\nfield: '%s'\n", what,
            sel.c_str(), field.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const char *d = reinterpret_cast<const char *>(data);
    const char *z = static_cast<const char *>(std::memchr(d, '\0', size));
    if (!z)
        return 0;
    const std::string sel(d, z);
    const char *f = z + 1;
    const char *fz = static_cast<const char *>(std::memchr(f, '\0', size - (f - d)));
    const std::string field(f, fz ? fz : d + size);

    colsift::selector cs;
    std::string why;
    if (!colsift::compile_selector(sel, cs, why))
        return 0;
    std::string_view value;
    const bool assigned = colsift::match_field(cs, field, value);

    // Room for any destination: a text as long as the field, or a long double.
    std::vector<long double> dest(field.size() / sizeof(long double) + 4);
    char *buf = reinterpret_cast<char *>(dest.data());
    std::memset(buf, 0x55, dest.size() * sizeof(long double));
    const int j = libc_sscanf(field.c_str(), sel.c_str(), buf);
    if (!cs.assigns) {
        if (j >= 1)
            differ(sel, field, "sscanf assigned, the matcher never does");
        return 0;
    }
    if ((j >= 1) != assigned)
        differ(sel, field, assigned ? "only the matcher assigned" : "only sscanf assigned");
    if (!assigned)
        return 0;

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
    const std::string_view want(field.data() + start, static_cast<std::size_t>(after) - start);
    if (value != want)
        differ(sel, field, "consumed text");
    if (value.data() < field.data() || value.data() + value.size() > field.data() + field.size())
        differ(sel, field, "value outside the field");
    if (cs.conversion == 's' || cs.conversion == '[') {
        if (std::string_view(buf) != value)
            differ(sel, field, "assigned text");
    } else if (cs.conversion == 'c' && std::memcmp(buf, value.data(), value.size()) != 0)
        differ(sel, field, "assigned characters");
    return 0;
}
