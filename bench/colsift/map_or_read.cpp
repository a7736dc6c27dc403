// Reading a regular file through read(2) into one reused buffer, as colsift does, against mapping
// it in sliding windows, as colsift could. Each way touches every byte (an exclusive or of its
// eight-byte words, which costs little beside the reading), and the ways take turns within each
// round, so that their medians are measured side by side. Where the first touch of a freshly mapped
// page costs more than copying it (in some virtual machines several times more), mapping does not
// pay.
//
// usage: colsift_map_or_read FILE [ROUNDS]   (FILE should be in the page cache: cat it first)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t block = 256 * 1024;       // colsift's read size
constexpr std::size_t window = 4 * 1024 * 1024; // a mapping small enough for its memory bound

std::uint64_t touch(const char* p, std::size_t n)
{
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + k, 8);
        sum ^= x;
    }
    return sum;
}

std::uint64_t by_read(int fd, std::size_t)
{
    static std::vector<char> buf(block);
    std::uint64_t sum = 0;
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf.data(), block)) > 0)
        sum ^= touch(buf.data(), static_cast<std::size_t>(n));
    return sum;
}

// Windows of `span` bytes, each unmapped before the next; `flags` adds to MAP_PRIVATE and
// `advice`, when not 0, is given to madvise().
std::uint64_t by_windows(int fd, std::size_t size, std::size_t span, int flags, int advice)
{
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < size; at += span) {
        const std::size_t n = std::min(span, size - at);
        void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | flags, fd, static_cast<off_t>(at));
        if (p == MAP_FAILED) {
            perror("mmap");
            exit(1);
        }
        if (advice != 0)
            madvise(p, n, advice);
        sum ^= touch(static_cast<const char*>(p), n);
        munmap(p, n);
    }
    return sum;
}

} // namespace

int main(int ac, char** av)
{
    if (ac < 2) {
        fprintf(stderr, "usage: colsift_map_or_read FILE [ROUNDS]\n");
        return 2;
    }
    const int fd = open(av[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(av[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const int rounds = ac > 2 ? atoi(av[2]) : 9;
    const struct {
        const char* name;
        std::function<std::uint64_t()> run;
    } ways[] = {
        {"read(2), 256 KiB blocks", [&] { return by_read(fd, size); }},
        {"mmap 4 MiB windows", [&] { return by_windows(fd, size, window, 0, 0); }},
        {"mmap 4 MiB windows, MAP_POPULATE",
         [&] { return by_windows(fd, size, window, MAP_POPULATE, 0); }},
        {"mmap 4 MiB windows, MADV_SEQUENTIAL",
         [&] { return by_windows(fd, size, window, 0, MADV_SEQUENTIAL); }},
        {"mmap 4 MiB windows, MADV_WILLNEED",
         [&] { return by_windows(fd, size, window, 0, MADV_WILLNEED); }},
        // For reference, not bounded in memory: the whole file at once.
        {"mmap whole file, MAP_POPULATE",
         [&] { return by_windows(fd, size, size, MAP_POPULATE, 0); }},
    };
    constexpr std::size_t count = sizeof ways / sizeof ways[0];
    std::vector<std::vector<double>> seconds(count);
    std::uint64_t sums[count] = {};
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t w = (k + static_cast<std::size_t>(r)) % count;
            const auto start = std::chrono::steady_clock::now();
            sums[w] = ways[w].run();
            seconds[w].push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    printf("%.1f MB, %d rounds, median seconds and ratio to read(2):\n",
           static_cast<double>(size) / 1e6, rounds);
    double first = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::sort(seconds[k].begin(), seconds[k].end());
        const double median = seconds[k][seconds[k].size() / 2];
        if (k == 0)
            first = median;
        printf("  %-40s %.4f  %.2fx%s\n", ways[k].name, median, median / first,
               sums[k] == sums[0] ? "" : "  (read other bytes!)");
    }
    return 0;
}
