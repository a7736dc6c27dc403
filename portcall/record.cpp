// Record lines: the timestamp prefix and the receive loop.
#include "record.hpp"

#include "io.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "signals.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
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
        std::snprintf(part, sizeof part, "UT=%lld ", static_cast<long long>(t));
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

std::string write_error_streak::failed(int error)
{
    if (lost_++ > 0)
        return {};
    return message("Couldn't write record line: %s\n", std::strerror(error));
}

std::string write_error_streak::succeeded()
{
    if (lost_ == 0)
        return {};
    const unsigned long lost = lost_;
    lost_ = 0;
    return message("Record lines written again, %lu lost\n", lost);
}

namespace {

// Between two record lines: a rotated output file is opened again by its name.
void reopen_if_asked()
{
    if (take_reopen_request() && !reopen_output_file())
        report(LOG_ERR, "Failed to open '%s'\n", output_file_name().c_str());
}

// A wait in milliseconds for poll, rounded up so that a wait never ends before its time.
int wait_ms(std::chrono::nanoseconds d)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

} // namespace

reception receive_records(int fd, int out, bool stop_on_write_error,
                          std::optional<std::chrono::milliseconds> quiet)
{
    using clock = std::chrono::steady_clock;
    std::array<char, read_size> io;
    record_splitter records;
    std::string line;
    line.reserve(64 + record_capacity);
    const bool with_prefix = opt.date || opt.utime;
    const bool timed = opt.timeout.count() > 0;
    // With VMIN 0 and VTIME 0 a read returns at once, with or without data: nothing to wait for.
    const bool reads_wait = !quiet || quiet->count() > 0;
    clock::time_point deadline = clock::now() + opt.timeout;
    write_error_streak streak;
    reception r;

    // A record line that did not go out (errno `error`): whether the reception goes on.
    const auto not_written = [&](int error) {
        if (error == EINTR && stop_signal()) {
            r.end = reception_end::stopped;
            return false;
        }
        if (stop_on_write_error) {
            r.end = reception_end::write_error;
            r.error = error;
            return false;
        }
        if (const std::string m = streak.failed(error); !m.empty())
            report(LOG_ERR, "%s", m.c_str());
        return true;
    };
    // One record line: prefix and text in one write, continued when it comes out short. It runs
    // once per record, so it is inlined into the splitter's loop.
    const auto write_line = [&](std::string_view text) __attribute__((always_inline))
    {
        if (stop_signal()) {
            r.end = reception_end::stopped;
            return false;
        }
        reopen_if_asked();
        line.clear();
        if (with_prefix)
            line += print_date();
        line += text;
        if (!common::write_all(out, line.data(), line.size(), stop_flag())) [[unlikely]]
            return not_written(errno);
        ++r.lines;
        if (streak.under_way()) [[unlikely]]
            report(LOG_NOTICE, "%s", streak.succeeded().c_str());
        return true;
    };

    for (;;) {
        if (stop_signal()) {
            r.end = reception_end::stopped;
            return r;
        }
        reopen_if_asked();
        if (reads_wait) {
            int limit = quiet ? wait_ms(*quiet) : -1;
            if (timed) {
                const int left = wait_ms(deadline - clock::now());
                limit = limit < 0 ? left : std::min(limit, left);
            }
            const int ready = wait_unless_signalled(fd, limit, true);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                r.end = reception_end::read_error;
                r.error = errno;
                return r;
            }
            if (ready == 0) {
                if (timed && clock::now() >= deadline) {
                    r.end = reception_end::timed_out;
                    return r;
                }
                if (quiet) {
                    r.end = reception_end::quiet;
                    return r;
                }
                continue;
            }
        } else if (timed && clock::now() >= deadline) {
            r.end = reception_end::timed_out;
            return r;
        }
        const ssize_t res = ::read(fd, io.data(), io.size());
        if (res < 0 && errno == EINTR)
            continue;
        if (res < 0) {
            r.end = reception_end::read_error;
            r.error = errno;
            return r;
        }
        if (res == 0) {
            r.end = reads_wait ? reception_end::hung_up : reception_end::quiet;
            return r;
        }
        const unsigned long before = records.records();
        switch (records.feed({io.data(), static_cast<std::size_t>(res)}, !opt.loop, write_line)) {
        case record_splitter::fed::more:
            break;
        case record_splitter::fed::record_end:
            r.end = reception_end::record;
            return r;
        case record_splitter::fed::stopped:
            return r;
        }
        if (timed && records.records() != before)
            deadline = clock::now() + opt.timeout;
    }
}

} // namespace portcall
