// The buffer on disk of one board's records on their way to the broker: a few large segment
// files of framed records (length and checksum each), one write per record, an acknowledged
// position saved now and then, whole segments removed once the broker has them all. It keeps
// opaque payload bytes; what they hold is the caller's business.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"

namespace portcall {

// Bytes of all segment files of a board together: about a week of one 100-byte record a second
// (604,800 records of 100 bytes and their 8-byte frames); beyond it the oldest records go.
constexpr std::uint64_t default_buffer_bound = 64ULL << 20;
// A segment is closed and the next one started once it holds this many bytes (less on a small
// bound or a small file system: a segment is the unit in which the oldest records go).
constexpr std::uint64_t largest_segment = 4ULL << 20;
// A record longer than this is no record of ours (a damaged length).
constexpr std::uint32_t largest_record = 1U << 24;

// Where a record lies: its segment's number, the byte offset of its frame in the segment, and
// the number of records before it in that segment.
struct buffer_position {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t index = 0;
    auto operator<=>(const buffer_position&) const = default;
};

struct buffer_limits {
    std::uint64_t bound = default_buffer_bound;
    std::uint64_t segment_size = 0; // 0: chosen from the bound and the file system
};

// One record taken for sending: its payload and the ticket that acknowledges it.
struct taken_record {
    buffer_position ticket;
    std::string payload;
};

// The buffer of one board in its own directory. One thread appends (the reception); another
// takes, acknowledges and saves (the sender). The lock they share is held only around short
// bookkeeping, never across a read, a write or anything the network does.
class record_buffer {
  public:
    // Opens the buffer in `dir` (made when missing) and holds it for this run alone (a flock
    // on the directory: another run on the same board, one that waits for its line with -r and
    // so holds no lock file, must not write, repair or remove the same segments), checks every
    // segment and the saved position, and repairs what it finds damaged: a torn or zero-filled tail
    // is cut back to the last whole record, an empty segment removed, a damaged position file
    // replaced by the start of the oldest segment (records are sent again rather than lost). Each
    // repair is one line in repairs(). Null, with errno set, when the directory cannot be made or
    // used (EBUSY: another run holds it).
    static std::unique_ptr<record_buffer> open(const std::string& dir, buffer_limits limits = {});
    ~record_buffer();
    record_buffer(const record_buffer&) = delete;
    record_buffer& operator=(const record_buffer&) = delete;

    const std::string& dir() const { return dir_; }
    // What the check at the opening found and mended, one line each.
    const std::vector<std::string>& repairs() const { return repairs_; }

    // The files are closed before the detach (which keeps no descriptor but the line, the
    // output and the buffer's hold) and opened again after it; the bookkeeping stays.
    void close_files();
    bool reopen_files();
    // The descriptor that holds the buffer for this run: the detach keeps it.
    int hold_descriptor() const { return held_.get(); }

    // The appending side. One record in one write; false when it could not be kept (errno
    // says why; a full file system drops the oldest segments first and tries again).
    bool append(std::string_view payload);

    // The sending side. The next record not taken yet, in order.
    std::optional<taken_record> take();
    // The broker has the record (or it is given up): in any order. The acknowledged position
    // moves over every record before the oldest one still out.
    void acknowledge(const buffer_position& ticket);
    // After a lost connection: every record taken and not acknowledged is taken again, in
    // order, from the oldest.
    void rewind();
    // Records taken and not acknowledged.
    std::size_t in_flight() const;
    // Records kept and not acknowledged (taken or not).
    std::uint64_t waiting() const;
    // Whether there are records not taken yet.
    bool has_untaken() const;
    // Records that went because of the bound or a full file system since the opening. Read
    // without the lock: the appending side checks it after every record.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Whether the last drop came from a full file system (rather than the bound).
    bool last_drop_for_space() const;
    // Saves the acknowledged position (new file, then rename) when it moved, and removes the
    // segments before it; at most once per `every` (a zero interval: now). Either side may
    // call it.
    bool save_position(std::chrono::milliseconds every = std::chrono::seconds(1));
    // The acknowledged position (for tests).
    buffer_position acknowledged() const;
    // Segment numbers on disk, oldest first (for tests).
    std::vector<std::uint64_t> segments() const;

  private:
    struct segment {
        std::uint64_t number = 0;
        std::uint64_t size = 0;    // bytes of whole records
        std::uint64_t records = 0; // records in it
    };
    struct out_record {
        buffer_position at, next;
        bool acknowledged = false;
    };

    explicit record_buffer(std::string dir, buffer_limits limits);
    std::string segment_path(std::uint64_t number) const;
    void check_and_repair();
    void read_saved_position();
    bool start_segment_locked(std::uint64_t number);
    void drop_oldest_locked(bool for_space);
    std::uint64_t unacknowledged_in_locked(const segment& s) const;
    void forget_dropped_locked();
    bool open_reader(std::uint64_t number);

    std::string dir_;
    buffer_limits limits_;
    common::unique_fd held_; // the directory, flocked
    std::vector<std::string> repairs_;

    mutable std::mutex m_;
    std::mutex saving_;            // one save at a time (the position file's temporary name)
    std::deque<segment> segments_; // oldest first; the last is the one appended to
    buffer_position acked_;        // every record before it is acknowledged
    buffer_position next_take_;    // the next record to take
    std::deque<out_record> out_;   // taken, oldest first
    std::atomic<std::uint64_t> dropped_{0};
    bool dropped_for_space_ = false;
    buffer_position saved_;
    bool saved_valid_ = false;
    std::chrono::steady_clock::time_point saved_at_{};

    // The appender's: the newest segment, open for writing, and the frame being made.
    common::unique_fd write_fd_;
    std::string frame_;
    // The taker's: the segment it reads and a window of it.
    common::unique_fd read_fd_;
    std::uint64_t read_segment_ = ~0ULL;
    std::string window_;
    std::uint64_t window_offset_ = 0;
};

// CRC-32 (the polynomial of zlib and Ethernet), for the frames and the position file.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

} // namespace portcall
