// colsift: reads lines on standard input and writes, per line, its first fields and one column
// per selector with the value that selector took out of the line, or "Miss".
#include "sift.hpp"

#include "exit_status.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using common::colsift_exit::exit_io_failure;
using common::colsift_exit::exit_ok;
using common::colsift_exit::exit_usage_or_refused;

// The usage text, byte for byte as scripts and the documentation quote it, with its own version
// line; --help prints the same text with the program's version.
void print_help(const char* version)
{
    puts("\ncolsift formats data on stdin by tag to column format on stdout");
    printf("Version %s\n\n", version);
    puts("Example");
    puts("colsift 2 ID=%s T=%s V_MCU=%s < infile > outfile");
    puts("2 first fields copied as-is. Labels w. ID= T= V_MCU= are extracted and copied w/o "
         "label\n");
}

[[noreturn]] void usage()
{
    print_help("0.9 120312");
    exit(exit_usage_or_refused);
}

// Ends a run that only printed text: status 0 once the text is out, 1 when it could not be
// written.
int finish_text_output()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("colsift: write error on standard output");
        return exit_io_failure;
    }
    return exit_ok;
}

// An argument as it may appear inside a one-line message: control characters are escaped.
std::string printable(const char* arg)
{
    std::string s;
    for (const char* p = arg; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\n')
            s += "\\n";
        else if (c == '\t')
            s += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        } else
            s += static_cast<char>(c);
    }
    return s;
}

// Reads the copy count: optional white space and sign, then decimal digits and nothing after
// them. A count beyond the range of long long is held at its end; it copies all fields or none.
bool parse_count(const char* t, long long& cpy)
{
    while (*t == ' ' || (*t >= '\t' && *t <= '\r'))
        ++t;
    const bool negative = *t == '-';
    if (*t == '-' || *t == '+')
        ++t;
    if (*t < '0' || *t > '9')
        return false;
    long long v = 0;
    for (; *t >= '0' && *t <= '9'; ++t) {
        const int d = *t - '0';
        if (v > (LLONG_MAX - d) / 10)
            v = LLONG_MAX;
        else
            v = v * 10 + d;
    }
    if (*t != '\0')
        return false;
    cpy = negative ? -v : v;
    return true;
}

} // namespace

int main(int ac, char** av)
{
    if (ac < 2 || strcmp(av[1], "-h") == 0)
        usage();
    if (strcmp(av[1], "--help") == 0) {
        print_help(COLSIFT_VERSION);
        return finish_text_output();
    }
    if (strcmp(av[1], "--version") == 0) {
        puts("colsift " COLSIFT_VERSION);
        return finish_text_output();
    }
    long long cpy = 0;
    if (!parse_count(av[1], cpy)) {
        fprintf(stderr, "colsift: count '%s' refused: not a decimal integer\n",
                printable(av[1]).c_str());
        return exit_usage_or_refused;
    }

    std::vector<colsift::selector> selectors(static_cast<std::size_t>(ac - 2));
    for (int k = 2; k < ac; ++k) {
        std::string why;
        if (!colsift::compile_selector(av[k], selectors[static_cast<std::size_t>(k - 2)], why)) {
            fprintf(stderr, "colsift: selector '%s' refused: %s\n", printable(av[k]).c_str(),
                    why.c_str());
            return exit_usage_or_refused;
        }
    }

    // A diagnostic (colsift(1)): COLSIFT_SCAN_PATH takes that scan path instead of the fastest.
    colsift::scan_path path = colsift::fastest_path();
    if (const char* name = getenv("COLSIFT_SCAN_PATH");
        name != nullptr && *name != '\0' && !colsift::usable_path_named(name, path)) {
        fprintf(stderr, "colsift: scan path '%s' refused: not one this processor runs\n",
                printable(name).c_str());
        return exit_usage_or_refused;
    }

    colsift::sifter s(cpy, std::move(selectors), path);
    switch (colsift::sift_stream(s, STDIN_FILENO, STDOUT_FILENO)) {
    case colsift::stream_status::write_error:
        perror("colsift: write error on standard output");
        return exit_io_failure;
    case colsift::stream_status::read_error:
        perror("colsift: read error on standard input");
        return exit_io_failure;
    case colsift::stream_status::no_memory:
        perror("colsift: no memory left for a line this long");
        return exit_io_failure;
    case colsift::stream_status::end_of_input:
        break;
    }
    return exit_ok;
}
