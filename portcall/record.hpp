// Record reception: bytes from the device cut into records at 0x1A, written as record lines
// (timestamp prefix, then the record text) to standard output.
#pragma once

#include "settings.hpp"
#include "signals.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace portcall {

// The byte that ends each record the device sends.
constexpr char record_terminator = '\x1A';
// Bytes of one record held before they are written out. A longer record is written as several
// record lines, each with its own prefix, so memory stays bounded when no terminator comes.
constexpr std::size_t record_capacity = 16383;
// Bytes taken from the device by one read.
constexpr std::size_t read_size = 8192;

// Gathers the bytes of records. Pure: it hands each record text (or each full buffer of a
// long record) to a callback and knows nothing of clocks or descriptors.
class record_splitter {
  public:
    enum class fed {
        more,       // every byte taken; the record under way goes on with the next bytes
        record_end, // a record ended and only one was wanted; the bytes after it are left
        stopped,    // the callback refused a text (it could not be written)
    };

    // Takes bytes; calls emit(text) for every completed record and for every full buffer.
    // With one_record, stops after the first completed record. emit returns false to stop.
    template <class Emit> fed feed(std::string_view bytes, bool one_record, Emit&& emit)
    {
        for (const char c : bytes) {
            if (c == record_terminator) {
                const std::string_view text{buf_.data(), len_};
                len_ = 0;
                cut_ = false;
                ++records_;
                if (!emit(text))
                    return fed::stopped;
                if (one_record)
                    return fed::record_end;
                continue;
            }
            // A zero byte ends the record's text; the rest up to the terminator is dropped.
            if (cut_)
                continue;
            if (c == '\0') {
                cut_ = true;
                continue;
            }
            if (len_ == buf_.size()) {
                len_ = 0;
                if (!emit(std::string_view{buf_.data(), buf_.size()}))
                    return fed::stopped;
            }
            buf_[len_++] = c;
        }
        return fed::more;
    }

    // Bytes of the record under way.
    std::size_t pending() const { return len_; }
    // Records ended by their terminator so far.
    unsigned long records() const { return records_; }

  private:
    std::array<char, record_capacity> buf_{};
    std::size_t len_ = 0;
    bool cut_ = false;
    unsigned long records_ = 0;
};

// Record lines that cannot be written in a detached run are lost, and the run goes on. Of a
// streak of such failures only the first is reported, and then the first success after it.
class write_error_streak {
  public:
    // The message for a failed write (error: its errno), or empty within a streak.
    std::string failed(int error);
    // Whether failures are being counted: then a success ends the streak.
    bool under_way() const { return lost_ > 0; }
    // The message for a write that succeeded, or empty when no streak was under way.
    std::string succeeded();

  private:
    unsigned long lost_ = 0;
};

// The timestamp prefix for time t: "%04d-%02d-%02d %2d:%02d:%02d " when with_date (UTC when
// in_utc, local time otherwise), then "UT=%lld " when with_utime. Empty when neither.
std::string timestamp_prefix(std::time_t t, bool with_date, bool with_utime, bool in_utc);

// The RFC 3339 stamp of the instant `seconds` + `nanoseconds` (0 to 999999999), with
// milliseconds, truncated so that a stamp never names the next second: in UTC when in_utc,
// "2026-12-17T22:04:21.123Z"; otherwise the local time `utc_offset` seconds east of UTC, with
// that offset, "2026-12-17T23:04:21.123+01:00" ("+00:00" for a zone at UTC). Offsets are written
// in whole minutes, and the seconds of an offset that has them (local mean time before 1972) are
// left out of the local time too, so that every stamp names its instant exactly. Pure.
std::string rfc3339_stamp(std::time_t seconds, long nanoseconds, bool in_utc, long utc_offset);

// The offset east of UTC, in seconds, of local time (TZ) at the instant t: the offset in force
// then, so the two instants of a local hour that a change back from summer time repeats get
// two different offsets.
long local_utc_offset(std::time_t t);

// The prefix of -iso for the clock reading `at`: its RFC 3339 stamp (UTC when in_utc, local
// time with the offset in force at `at` otherwise) and a blank, then "UT=%lld " with the
// reading's whole seconds when with_utime.
std::string iso_timestamp_prefix(const timespec& at, bool with_utime, bool in_utc);

// RFC 3339 stamps of clock readings that mostly fall into the same second, as those of a
// stream of records: the date, the time and the offset are worked out once per second, and
// within the second only the milliseconds are written.
class stamp_cache {
  public:
    // The stamp of `at` as rfc3339_stamp writes it, UTC when in_utc, otherwise local time with
    // the offset in force at `at`. Valid until the next call.
    const std::string& stamp(const timespec& at, bool in_utc);

  private:
    std::time_t second_ = std::numeric_limits<std::time_t>::min();
    bool utc_ = false;
    std::string text_;
};

// The prefixes of a stream of clock readings under the settings `date`, `utime`, `utc` and
// `iso`: worked out whole when the second or the settings changed since the last reading,
// otherwise the one of the last reading, with only the milliseconds of -iso written anew.
class prefix_cache {
  public:
    // The prefix for `at`: the date part when s.date (with s.iso in its RFC 3339 form, as
    // iso_timestamp_prefix writes it, otherwise as timestamp_prefix), the UT part when s.utime.
    // Valid until the next call.
    const std::string& prefix(const timespec& at, const settings& s);

  private:
    std::time_t second_ = std::numeric_limits<std::time_t>::min();
    bool date_ = false, utime_ = false, utc_ = false, iso_ = false;
    std::string prefix_;
    std::size_t millis_ = std::string::npos; // where the milliseconds of -iso are in prefix_
};

// The prefix for the current time and the settings `date`, `utime`, `utc` and `iso` of `s` (of
// the run's `opt` without it). The clock (CLOCK_REALTIME) is read once per call, to the
// nanosecond with -iso or -j, else to the second; see prefix_cache for what is worked out when.
const std::string& print_date(const settings& s);
const std::string& print_date();
// The clock reading that the last print_date took: whatever else is made of the same record
// (a message to a broker) can carry the same time as its prefix.
const timespec& print_date_reading();

// How a wait for the line ended.
enum class wait_result {
    data,        // there is something to read (or the read will tell what the line has)
    quiet_limit, // no data within the line's VTIME (VMIN 0)
    deadline,    // the deadline of -t came
    hung_up,     // the line hung up: the device went away
    stopped,     // a stop signal came
    again,       // a signal that is no stop (SIGHUP of a rotating run): look, then wait again
    error,       // poll failed (errno says why)
};

// What a wait is bounded by: the line's quiet limit (VMIN 0: VTIME), the deadline of -t.
struct wait_plan {
    std::optional<std::chrono::milliseconds> quiet;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Waits until the line has data, hangs up, or the plan's limits or a signal end the wait. The
// noted signals must be held (`held`): they are let in only during the wait, so one that came
// since the last look is noticed at once.
wait_result wait_for_line(int fd, const wait_plan& plan, held_signals& held);

// How a reception ended.
enum class reception_end {
    record,      // the one record asked for was written (`loop` clear)
    quiet,       // no data within the line's VTIME (VMIN 0)
    hung_up,     // the line hung up (poll, a read of 0 or EIO): the device went away
    read_error,  // a read from the line failed
    timed_out,   // -t: no record within the time
    write_error, // a record line could not be written, in a run that stops on it
    stopped,     // a stop signal came
};

struct reception {
    reception_end end = reception_end::record;
    int error = 0;           // the errno of read_error and write_error
    unsigned long lines = 0; // record lines written by this reception
};

// The record lines of a run, written to one output: the prefix and the record text in one
// write (continued when it comes out short), handed to publishing, and a rotated output file
// opened again between two lines. A line that cannot be written whole to a regular file is cut
// off again, so that the file holds whole lines only. Such a failure ends the reception when
// stop_on_write_error is set; otherwise the line is lost and the streak is reported. One writer
// serves every reception of a run, so a line that comes back after a hang-up writes into the
// same output, with the same streak.
class record_writer {
  public:
    record_writer(int out, const settings& s, bool stop_on_write_error);

    // Writes the record line of `text`. The noted signals are let in during the write when the
    // output may block for good (a pipe nobody reads), so that a stop signal interrupts it.
    // False when the reception is to end: a stop signal came, or the write failed in a run
    // that stops on it (end() and error() say which). Defined inline in record.cpp, for
    // receive_records alone.
    bool write(std::string_view text, held_signals& held);
    // Between two record lines (and while no line is held): the output file is opened again by
    // its name when SIGHUP asked for it.
    void reopen_if_asked();

    // Record lines written whole so far, by every reception.
    unsigned long lines() const { return lines_; }
    reception_end end() const { return end_; }
    int error() const { return error_; }

  private:
    // A record line that did not go out (errno `error`): whether the reception goes on.
    bool not_written(int error);

    int out_;
    const settings& s_;
    bool stop_on_write_error_;
    bool with_prefix_;
    // Whether writes may block for good: then the noted signals are let in for their time. A
    // run of one record does not look: its one write lets them in.
    bool may_block_;
    std::string line_;
    write_error_streak streak_;
    unsigned long lines_ = 0;
    reception_end end_ = reception_end::record;
    int error_ = 0;
};

// Reads records from fd and hands each to `out`, with the `loop` and the -t time of `s`, until
// the line hangs up, is quiet for its VTIME (`quiet`, see quiet_limit() of the settings in
// force), gives no record for the time of -t, or, with `loop` clear, after the first record. A
// stop signal ends it before the next record line, and gives a line under way about a second
// to finish; SIGHUP of a log-rotating run reopens the output file between two lines. A record
// not ended when the reception ends is dropped.
reception receive_records(int fd, record_writer& out, const settings& s,
                          std::optional<std::chrono::milliseconds> quiet);

} // namespace portcall
