// Differential fuzz target against the C library. The input is a selector, a zero byte and a
// text. For every selector the compiler accepts: the matcher and sscanf must agree on the text
// up to its first zero byte taken as one field, on whether a value is assigned and on the text
// the assigning conversion consumed; and the text taken as a stream of lines must come out on
// every scan path, read in pieces of several sizes, as strtok and sscanf make it.
#include "libc_sift.hpp"
#include "sift.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void differ(const std::string& sel, const std::string& text, const char* what)
{
    fprintf(stderr, "colsift and the C library differ (%s)\nselector: '%s'\ntext: '%s'\n", what,
            sel.c_str(), text.c_str());
    abort();
}

void check_field(const colsift::selector& cs, const std::string& field)
{
    std::string_view value;
    const bool assigned = colsift::match_field(cs, field, value);
    std::string want;
    const char* problem = nullptr;
    if (libc_sift::match(cs, field, want, problem) != assigned)
        differ(cs.text, field, assigned ? "only the matcher assigned" : "only sscanf assigned");
    if (problem != nullptr)
        differ(cs.text, field, problem);
    if (assigned && value != want)
        differ(cs.text, field, "consumed text");
    if (assigned &&
        (value.data() < field.data() || value.data() + value.size() > field.data() + field.size()))
        differ(cs.text, field, "value outside the field");
    if (cs.label_string) { // the shortcut for labels, with the room it reads past the field
        const std::string padded = field + std::string(8, '\0');
        std::string_view shortcut;
        if (colsift::match_label(cs.key, cs, padded.data(), padded.data() + field.size(),
                                 shortcut) != assigned ||
            shortcut != value)
            differ(cs.text, field, "label shortcut");
    }
}

void check_stream(const colsift::selector& cs, const std::string& text)
{
    const long long cpy = static_cast<long long>(cs.text.size() % 4);
    colsift::selector label;
    std::string why;
    colsift::compile_selector("T=%s", label, why);
    const std::vector<colsift::selector> sels = {cs, label};
    const char* problem = nullptr;
    const std::string want = libc_sift::sift(cpy, sels, text, problem);
    if (problem != nullptr)
        differ(cs.text, text, problem);
    for (const colsift::scan_path path : colsift::usable_paths())
        for (const std::size_t piece : {text.size(), 1 + text.size() % 13}) {
            colsift::sifter s(cpy, sels, path);
            colsift::out_buffer out;
            std::size_t at = 0;
            // Reads of at most 64 bytes: the buffer is moved and grown as lines go on.
            colsift::sift_stream(
                s,
                [&](char* b, std::size_t n) -> ssize_t {
                    const std::size_t k = std::min({n, piece, text.size() - at});
                    std::memcpy(b, text.data() + at, k);
                    at += k;
                    return static_cast<ssize_t>(k);
                },
                out, 64);
            if (out.view() != want)
                differ(cs.text, text, colsift::path_name(path));
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* d = reinterpret_cast<const char*>(data);
    const char* z = static_cast<const char*>(std::memchr(d, '\0', size));
    if (!z)
        return 0;
    const std::string sel(d, z), text(z + 1, d + size);
    colsift::selector cs;
    std::string why;
    if (!colsift::compile_selector(sel, cs, why))
        return 0;
    check_field(cs, std::string(text.c_str()));
    check_stream(cs, text);
    return 0;
}
