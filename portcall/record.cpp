// Record lines: the timestamp prefix and the receive loop.
#include "record.hpp"

#include "output.hpp"
#include "publish.hpp"
#include "report.hpp"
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

namespace {

// The clock reading of the last print_date.
timespec last_reading{};

// Writes the milliseconds of `nanoseconds` (truncated) as three digits at `at`.
void write_millis(char* at, long nanoseconds)
{
    const long ms = nanoseconds / 1'000'000;
    at[0] = static_cast<char>('0' + ms / 100);
    at[1] = static_cast<char>('0' + ms / 10 % 10);
    at[2] = static_cast<char>('0' + ms % 10);
}

// Where rfc3339_stamp puts the milliseconds in `stamp`: behind the point after the seconds.
std::size_t millis_in(const std::string& stamp)
{
    return stamp.find('.') + 1;
}

} // namespace

std::string rfc3339_stamp(std::time_t seconds, long nanoseconds, bool in_utc, long utc_offset)
{
    const long offset = in_utc ? 0 : utc_offset / 60 * 60;
    const std::time_t local = seconds + offset;
    std::tm tm{};
    gmtime_r(&local, &tm);
    char zone[32] = "Z";
    if (!in_utc) {
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
    }
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000%s", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
    std::string stamp = text;
    write_millis(&stamp[millis_in(stamp)], nanoseconds);
    return stamp;
}

long local_utc_offset(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

std::string iso_timestamp_prefix(const timespec& at, bool with_utime, bool in_utc)
{
    std::string prefix =
        rfc3339_stamp(at.tv_sec, at.tv_nsec, in_utc, in_utc ? 0 : local_utc_offset(at.tv_sec));
    prefix += ' ';
    if (with_utime)
        prefix += timestamp_prefix(at.tv_sec, false, true, in_utc);
    return prefix;
}

const std::string& stamp_cache::stamp(const timespec& at, bool in_utc)
{
    if (at.tv_sec != second_ || in_utc != utc_) {
        text_ =
            rfc3339_stamp(at.tv_sec, at.tv_nsec, in_utc, in_utc ? 0 : local_utc_offset(at.tv_sec));
        second_ = at.tv_sec;
        utc_ = in_utc;
    } else {
        write_millis(&text_[millis_in(text_)], at.tv_nsec);
    }
    return text_;
}

const std::string& prefix_cache::prefix(const timespec& at, const settings& s)
{
    // With TZ unset the C library may look at /etc/localtime for every conversion: convert
    // once per second, not once per record. An offset changes only on a whole second, so the
    // one found for the second holds for every reading in it.
    if (at.tv_sec != second_ || s.date != date_ || s.utime != utime_ || s.utc != utc_ ||
        s.iso != iso_) {
        const bool iso = s.date && s.iso;
        prefix_ = iso ? iso_timestamp_prefix(at, s.utime, s.utc)
                      : timestamp_prefix(at.tv_sec, s.date, s.utime, s.utc);
        millis_ = iso ? millis_in(prefix_) : std::string::npos;
        second_ = at.tv_sec;
        date_ = s.date;
        utime_ = s.utime;
        utc_ = s.utc;
        iso_ = s.iso;
    } else if (millis_ != std::string::npos) {
        write_millis(&prefix_[millis_], at.tv_nsec);
    }
    return prefix_;
}

const std::string& print_date(const settings& s)
{
    static prefix_cache cache;
    // Only -iso and -j write milliseconds. Whole seconds come from time(), a few nanoseconds,
    // where a reading to the nanosecond can cost tens: several per cent of the logger's own
    // work on a record.
    if (s.iso || s.json)
        ::clock_gettime(CLOCK_REALTIME, &last_reading);
    else
        last_reading = {std::time(nullptr), 0};
    return cache.prefix(last_reading, s);
}

const std::string& print_date()
{
    return print_date(opt);
}

const timespec& print_date_reading()
{
    return last_reading;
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

record_writer::record_writer(int out, const settings& s, bool stop_on_write_error)
    : out_(out), s_(s), stop_on_write_error_(stop_on_write_error), with_prefix_(s.date || s.utime),
      may_block_(!s.loop || may_block(out))
{
    line_.reserve(64 + record_capacity);
}

void record_writer::reopen_if_asked()
{
    if (!take_reopen_request())
        return;
    if (!reopen_output_file())
        report(LOG_ERR, "Failed to open '%s'\n", output_file_name().c_str());
    else if (s_.loop)
        may_block_ = may_block(out_);
}

bool record_writer::not_written(int error)
{
    if (error == EINTR && stop_signal()) {
        end_ = reception_end::stopped;
        return false;
    }
    if (stop_on_write_error_) {
        end_ = reception_end::write_error;
        error_ = error;
        return false;
    }
    if (const std::string m = streak_.failed(error); !m.empty())
        report(LOG_ERR, "%s", m.c_str());
    return true;
}

// Inline in the read loop below, its one caller, as is the first write of the line: the write
// system call is made from the loop's own frame (see write_unless_stopped for why that counts).
[[gnu::always_inline]] inline bool record_writer::write(std::string_view text, held_signals& held)
{
    if (may_block_)
        held.let_in();
    if (stop_signal()) {
        end_ = reception_end::stopped;
        return false;
    }
    reopen_if_asked();
    line_.clear();
    if (with_prefix_)
        line_ += print_date(s_);
    line_ += text;
    std::size_t written = 0;
    const bool whole = write_unless_stopped(out_, line_.data(), line_.size(), written);
    // -m: also when the data file could not take it. -j takes the record text and the clock
    // reading of the prefix apart from the line.
    publish_record(line_, line_.size() - text.size(),
                   with_prefix_ ? &print_date_reading() : nullptr);
    if (!whole) [[unlikely]] {
        cut_back_line(out_, written);
        return not_written(errno);
    }
    // The record line is out, whole: the one place where a finished line is known written.
    ++lines_;
    if (streak_.under_way()) [[unlikely]]
        report(LOG_NOTICE, "%s", streak_.succeeded().c_str());
    return true;
}

reception receive_records(int fd, record_writer& out, const settings& s,
                          std::optional<std::chrono::milliseconds> quiet)
{
    using clock = std::chrono::steady_clock;
    std::array<char, read_size> io;
    record_splitter records;
    const bool timed = s.timeout.count() > 0;
    wait_plan plan{quiet, std::nullopt};
    if (timed)
        plan.deadline = clock::now() + s.timeout;
    const unsigned long lines_before = out.lines();
    // The noted signals are let in only while the line is awaited, and while a record line is
    // written to an output that may block for good.
    held_signals held;
    const auto ended = [&](reception_end end, int error = 0) {
        return reception{end, error, out.lines() - lines_before};
    };
    const auto write_line = [&](std::string_view text) __attribute__((always_inline))
    {
        return out.write(text, held);
    };

    for (;;) {
        out.reopen_if_asked();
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
            return ended(out.end(), out.error());
        }
        if (timed && records.records() != before)
            plan.deadline = clock::now() + s.timeout;
    }
}

} // namespace portcall
