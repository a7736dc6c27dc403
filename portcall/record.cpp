// Record lines: the timestamp prefix and the receive loop.
#include "record.hpp"

#include "output.hpp"
#include "publish.hpp"
#include "settings.hpp"
#include "signals.hpp"
#include "unfortified.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

const std::string& print_date(const settings& s)
{
    // With TZ unset the C library may look at /etc/localtime for every conversion: convert
    // once per second, not once per record.
    static std::time_t last = std::numeric_limits<std::time_t>::min();
    static bool last_date = false, last_utime = false, last_utc = false;
    static std::string prefix;
    const std::time_t now = std::time(nullptr);
    if (now != last || s.date != last_date || s.utime != last_utime || s.utc != last_utc) {
        prefix = timestamp_prefix(now, s.date, s.utime, s.utc);
        last = now;
        last_date = s.date;
        last_utime = s.utime;
        last_utc = s.utc;
    }
    return prefix;
}

const std::string& print_date()
{
    return print_date(opt);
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

// Whether writes to `fd` may block for good (a pipe or terminal nobody reads), unlike those to
// a regular file.
bool may_block(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode);
}

// A wait in milliseconds for poll, rounded up so that a wait never ends before its time.
int wait_ms(std::chrono::nanoseconds d)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// After `written` bytes of a record line went out and the rest could not: a regular file is
// cut back to its length before the line, so that it holds whole lines only and the next line
// starts its own. In append mode the file position is the end of the bytes just written.
void cut_back_line(int fd, std::size_t written)
{
    if (written == 0)
        return;
    const int saved = errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(written)) {
            // A cut that fails leaves the line as far as it got: nothing more can be done.
            [[maybe_unused]] const int cut = ::ftruncate(fd, end - static_cast<off_t>(written));
        }
    }
    errno = saved;
}

} // namespace

wait_result wait_for_line(int fd, const wait_plan& plan, held_signals& held)
{
    using clock = std::chrono::steady_clock;
    held.hold();
    if (stop_signal())
        return wait_result::stopped;
    if (reopen_requested)
        return wait_result::again;
    int limit = plan.quiet ? wait_ms(*plan.quiet) : -1;
    if (plan.deadline) {
        const int left = wait_ms(*plan.deadline - clock::now());
        limit = limit < 0 ? left : std::min(limit, left);
    }
    const timespec ts{limit / 1000, (limit % 1000) * 1'000'000L};
    pollfd p{fd, POLLIN, 0};
    const int n = ppoll_unfortified(&p, 1, limit < 0 ? nullptr : &ts, held.during_wait());
    if (n < 0) {
        if (errno != EINTR)
            return wait_result::error;
        return stop_signal() ? wait_result::stopped : wait_result::again;
    }
    if (n == 0) {
        if (plan.deadline && clock::now() >= *plan.deadline)
            return wait_result::deadline;
        return plan.quiet ? wait_result::quiet_limit : wait_result::again;
    }
    if (p.revents & POLLHUP)
        return wait_result::hung_up;
    if (p.revents & POLLIN)
        return wait_result::data;
    errno = (p.revents & POLLNVAL) ? EBADF : EIO;
    return wait_result::error;
}

reception receive_records(int fd, int out, const settings& s, bool stop_on_write_error,
                          std::optional<std::chrono::milliseconds> quiet)
{
    using clock = std::chrono::steady_clock;
    std::array<char, read_size> io;
    record_splitter records;
    std::string line;
    line.reserve(64 + record_capacity);
    const bool with_prefix = s.date || s.utime;
    const bool timed = s.timeout.count() > 0;
    wait_plan plan{quiet, std::nullopt};
    if (timed)
        plan.deadline = clock::now() + s.timeout;
    write_error_streak streak;
    reception r;
    // The noted signals are let in only while the line is awaited, and while a record line is
    // written to an output that may block for good. A run of one record does not look: its one
    // write lets them in.
    held_signals held;
    bool output_may_block = !s.loop || may_block(out);

    const auto ended = [&](reception_end end, int error = 0) {
        r.end = end;
        r.error = error;
        return r;
    };
    // Between two record lines: a rotated output file is opened again by its name.
    const auto reopen_if_asked = [&] {
        if (!take_reopen_request())
            return;
        if (!reopen_output_file())
            report(LOG_ERR, "Failed to open '%s'\n", output_file_name().c_str());
        else if (s.loop)
            output_may_block = may_block(out);
    };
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
        if (output_may_block)
            held.let_in();
        if (stop_signal()) {
            r.end = reception_end::stopped;
            return false;
        }
        reopen_if_asked();
        line.clear();
        if (with_prefix)
            line += print_date(s);
        line += text;
        std::size_t written = 0;
        const bool whole = write_unless_stopped(out, line.data(), line.size(), written);
        publish_record(line); // -m: also when the data file could not take it
        if (!whole) [[unlikely]] {
            cut_back_line(out, written);
            return not_written(errno);
        }
        // The record line is out, whole: the one place where a finished line is known written.
        ++r.lines;
        if (streak.under_way()) [[unlikely]]
            report(LOG_NOTICE, "%s", streak.succeeded().c_str());
        return true;
    };

    for (;;) {
        reopen_if_asked();
        switch (wait_for_line(fd, plan, held)) {
        case wait_result::data:
            break;
        case wait_result::again:
            continue;
        case wait_result::stopped:
            return ended(reception_end::stopped);
        case wait_result::quiet_limit:
            return ended(reception_end::quiet);
        case wait_result::deadline:
            return ended(reception_end::timed_out);
        case wait_result::hung_up:
            return ended(reception_end::hung_up);
        case wait_result::error:
            return ended(reception_end::read_error, errno);
        }
        const ssize_t res = ::read(fd, io.data(), io.size());
        if (res < 0 && errno == EINTR)
            continue;
        // A hung-up line reads as end of file or fails with EIO; with the run's settings (VMIN
        // 1 or more, or a read after poll found data) a read of 0 means nothing else.
        if (res == 0 || (res < 0 && errno == EIO))
            return ended(reception_end::hung_up);
        if (res < 0)
            return ended(reception_end::read_error, errno);
        const unsigned long before = records.records();
        switch (records.feed({io.data(), static_cast<std::size_t>(res)}, !s.loop, write_line)) {
        case record_splitter::fed::more:
            break;
        case record_splitter::fed::record_end:
            return ended(reception_end::record);
        case record_splitter::fed::stopped:
            return r;
        }
        if (timed && records.records() != before)
            plan.deadline = clock::now() + s.timeout;
    }
}

} // namespace portcall
