// Record lines: the timestamp prefix and the receive loop.
#include "record.hpp"

#include "io.hpp"
#include "settings.hpp"

#include <cstdio>
#include <limits>

namespace portcall {

std::string timestamp_prefix(std::time_t t, bool with_date, bool with_utime, bool in_utc)
{
    char part[64];
    std::string prefix;
    if (with_date) {
        std::tm tm{};
        if (in_utc)
            gmtime_r(&t, &tm);
        else
            localtime_r(&t, &tm);
        std::snprintf(part, sizeof part, "%04d-%02d-%02d %2d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        prefix += part;
    }
    if (with_utime) {
        std::snprintf(part, sizeof part, "UT=%ld ", static_cast<long>(t));
        prefix += part;
    }
    return prefix;
}

const std::string& print_date()
{
    // With TZ unset the C library may look at /etc/localtime for every conversion: convert
    // once per second, not once per record.
    static std::time_t last = std::numeric_limits<std::time_t>::min();
    static std::string prefix;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        prefix = timestamp_prefix(now, opt.date, opt.utime, opt.utc);
        last = now;
    }
    return prefix;
}

bool receive_records(int fd, int out, bool stop_on_write_error)
{
    std::array<char, read_size> io;
    record_splitter records;
    std::string line;
    line.reserve(64 + record_capacity);
    const bool with_prefix = opt.date || opt.utime;

    // One record line: prefix and text in one write, continued when it comes out short.
    const auto write_line = [&](std::string_view text) {
        line.clear();
        if (with_prefix)
            line += print_date();
        line += text;
        return common::write_all(out, line.data(), line.size()) || !stop_on_write_error;
    };

    for (;;) {
        const ssize_t res = common::read_retry(fd, io.data(), io.size());
        if (res <= 0)
            return true;
        switch (records.feed({io.data(), static_cast<std::size_t>(res)}, !opt.loop, write_line)) {
        case record_splitter::fed::more:
            break;
        case record_splitter::fed::record_end:
            return true;
        case record_splitter::fed::stopped:
            return false;
        }
    }
}

} // namespace portcall
