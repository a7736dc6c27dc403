// colsift: reads lines on standard input and writes, per line, its first fields and one column
// per selector with the value that selector took out of the line, or "Miss".
#include "sift.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

[[noreturn]] void usage()
{
    puts("\ncolsift formats data on stdin by tag to column format on stdout");
    printf("Version %s\n\n", "0.9 120312");
    puts("Example");
    puts("colsift 2 ID=#s T=#s V_MCU=#s < infile > outfile");
    puts("2 first fields copied as-is. Labels w. ID= T= V_MCU= are extracted and copied w/o "
         "label\n");
    exit(-1);
}

} // namespace

int main(int ac, char** av)
{
    if (ac < 2 || strcmp(av[1], "-h") == 0)
        usage();
    const int cpy = atoi(av[1]);

    std::vector<colsift::selector> selectors(static_cast<std::size_t>(ac - 2));
    for (int k = 2; k < ac; ++k) {
        std::string why;
        if (!colsift::compile_selector(av[k], selectors[static_cast<std::size_t>(k - 2)], why)) {
            fprintf(stderr, "colsift: selector '%s' refused: %s\n", av[k], why.c_str());
            return 255;
        }
    }

    colsift::sifter s(cpy, std::move(selectors));
    switch (colsift::sift_stream(s, STDIN_FILENO, STDOUT_FILENO)) {
    case colsift::stream_status::write_error:
        perror("colsift: write error on standard output");
        return 1;
    case colsift::stream_status::read_error:
        perror("colsift: read error on standard input");
        return 1;
    case colsift::stream_status::end_of_input:
        break;
    }
    return 0;
}
