// The board's buffer on disk. A segment file is a plain run of frames: 4 bytes of payload
// length, 4 bytes of CRC-32 over that length and the payload, then the payload (little-endian
// numbers). A zero-filled frame never passes its check, so the zeros a power cut leaves behind
// are found like any torn record. The position file is one line of text: segment, offset and
// index of the first record not acknowledged, and a CRC-32 of the three.
#include "buffer.hpp"

#include "io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace portcall {
namespace {

// Keeps records on disk from append until they are acknowledged, as a queue over numbered segment
// files. append frames a payload and writes it to the newest segment, take reads frames in order
// and hands each out with its position as the ticket, acknowledge moves acked_ forward, and
// save_position stores that position and unlinks the segments before it. open must come first: it
// locks the directory and repairs what it finds. m_ guards the segment list and the positions, but
// record bytes are written and read outside it, so append and take each need one caller at a time.
// Records out but not acknowledged are taken again after rewind or a restart.
constexpr std::size_t frame_header = 8;
constexpr std::size_t read_window = 64 * 1024;
constexpr char segment_prefix[] = "segment-";
constexpr std::size_t segment_name_size = sizeof segment_prefix - 1 + 16;
constexpr char position_name[] = "position";
constexpr char position_temp[] = "position.new";

// Table for the reflected CRC-32, one entry per byte value. For 128, seven shifts bring the set
// bit down to 1 and the eighth step yields the polynomial itself, so entry 128 is 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

// Lowest byte first whatever the host's byte order, so the files do not depend on the machine:
// 0x0102 becomes the bytes 02 01 00 00.
void put_u32(char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const char* p)
{
    std::uint32_t v = 0;
    // From the highest byte down. The cast to unsigned char matters: a plain char of 0x80 or more
    // could be sign-extended and set all the higher bits.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The length is part of the check because the CRC-32 of no bytes is 0: over an empty payload
// alone, eight zero bytes would count as a sound empty record.
std::uint32_t frame_crc(const char* length, std::string_view payload)
{
    return crc32(payload, crc32({length, 4}));
}

// The frame at the start of `bytes`: its payload length, or none when no whole, sound frame
// starts there.
std::optional<std::uint32_t> frame_at(std::string_view bytes)
{
    if (bytes.size() < frame_header)
        return std::nullopt;
    const std::uint32_t length = get_u32(bytes.data());
    // The length comes from disk and may be garbage, so it is bounded before the payload is
    // touched. Subtracting the header on the left cannot wrap, as the size was checked above.
    if (length > largest_record || bytes.size() - frame_header < length)
        return std::nullopt;
    if (get_u32(bytes.data() + 4) != frame_crc(bytes.data(), bytes.substr(frame_header, length)))
        return std::nullopt;
    return length;
}

// Accepts just the names segment_path makes, so the position file and strangers in the directory
// are passed over. "segment-000000000000000a" gives 10; upper-case digits are refused, and 16 hex
// digits cannot overflow 64 bits.
std::optional<std::uint64_t> segment_number(const char* name)
{
    if (std::strlen(name) != segment_name_size ||
        std::strncmp(name, segment_prefix, sizeof segment_prefix - 1) != 0)
        return std::nullopt;
    std::uint64_t n = 0;
    for (const char* p = name + sizeof segment_prefix - 1; *p; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            n = n * 16 + static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            n = n * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        else
            return std::nullopt;
    }
    return n;
}

// Three 64-bit numbers of at most 20 digits and two spaces make 62 characters, so both arrays have
// room. Any change to this format also changes what parse_position accepts, since that compares
// against this text.
std::string position_text(const buffer_position& p)
{
    char body[80];
    std::snprintf(body, sizeof body, "%" PRIu64 " %" PRIu64 " %" PRIu64, p.segment, p.offset,
                  p.index);
    char line[100];
    std::snprintf(line, sizeof line, "%s %08" PRIx32 "\n", body, crc32(body));
    return line;
}

std::optional<buffer_position> parse_position(const std::string& text)
{
    buffer_position p;
    std::uint32_t crc = 0;
    int used = 0;
    // %n is not counted in the result, hence 4 and not 5. It tells where the CRC ended, so that
    // exactly one newline may follow; an empty text fails the count before back() is reached.
    if (std::sscanf(text.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64 " %8" SCNx32 "%n", &p.segment,
                    &p.offset, &p.index, &crc, &used) != 4 ||
        static_cast<std::size_t>(used) + 1 != text.size() || text.back() != '\n')
        return std::nullopt;
    // Writing the numbers out again checks the CRC and the spelling together: sscanf would also
    // take leading spaces, signs or extra zeros, which position_text never writes.
    if (position_text(p) != text)
        return std::nullopt;
    return p;
}

// Replaces the contents of `out`. On a read error it returns false with whatever was read before
// the error still in `out`, so callers must look at the result first.
bool read_whole(int fd, std::string& out)
{
    out.clear();
    char part[65536];
    for (;;) {
        const ssize_t n = common::read_retry(fd, part, sizeof part);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(part, static_cast<std::size_t>(n));
    }
}

} // namespace

// Inverting on entry undoes the inversion on return, so a result can be passed back in to go on:
// crc32(b, crc32(a)) is the CRC of a followed by b. frame_crc relies on this.
std::uint32_t crc32(std::string_view data, std::uint32_t crc)
{
    crc = ~crc;
    for (const char c : data)
        crc = crc_table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

record_buffer::record_buffer(std::string dir, buffer_limits limits)
    : dir_(std::move(dir)), limits_(limits)
{
}

record_buffer::~record_buffer() = default;

std::string record_buffer::segment_path(std::uint64_t number) const
{
    char name[segment_name_size + 1];
    std::snprintf(name, sizeof name, "%s%016" PRIx64, segment_prefix, number);
    return dir_ + "/" + name;
}

// Makes the last directory of the path if needed, not its parents. Returns null with errno telling
// why on failure; a directory held by another buffer gives EBUSY.
std::unique_ptr<record_buffer> record_buffer::open(const std::string& dir, buffer_limits limits)
{
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        return nullptr;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return nullptr;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return nullptr;
    if (limits.segment_size == 0) {
        // A segment is what goes at once when the bound or the file system is reached: a
        // sixteenth of the smaller of the two.
        std::uint64_t room = limits.bound;
        struct statvfs fs {};
        if (::statvfs(dir.c_str(), &fs) == 0 && fs.f_blocks > 0)
            room = std::min<std::uint64_t>(room, std::uint64_t{fs.f_blocks} * fs.f_frsize);
        // The lower limit wins for small rooms: 32768 bytes would give 2048 and become 4096. If
        // statvfs fails, the room is the bound alone.
        limits.segment_size = std::clamp<std::uint64_t>(room / 16, 4096, largest_segment);
    }
    std::unique_ptr<record_buffer> b(new record_buffer(dir, limits));
    b->held_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!b->held_)
        return nullptr;
    // The lock belongs to this open descriptor and lasts as long as held_ does. It has to be taken
    // before the check, which truncates and unlinks files that another holder might be using.
    if (::flock(b->held_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            errno = EBUSY;
        return nullptr;
    }
    b->check_and_repair();
    if (!b->reopen_files())
        return nullptr;
    return b;
}

// Leaves saved_valid_ unset when the file is absent, unreadable or damaged. An absent file is the
// normal state of a new buffer and is not reported as a repair.
void record_buffer::read_saved_position()
{
    const std::string path = dir_ + "/" + position_name;
    const common::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno != ENOENT)
            repairs_.push_back("position file unreadable (" + std::string(std::strerror(errno)) +
                               "): records are sent again from the oldest kept");
        return;
    }
    std::string text;
    std::optional<buffer_position> p;
    if (read_whole(fd.get(), text))
        p = parse_position(text);
    if (!p) {
        repairs_.push_back("position file damaged: records are sent again from the oldest kept");
        return;
    }
    saved_ = *p;
    saved_valid_ = true;
}

// Rebuilds segments_ from the files alone by walking every frame, then sets the positions to
// match. Where in doubt it goes back, so a record may be sent twice.
void record_buffer::check_and_repair()
{
    std::vector<std::uint64_t> numbers;
    if (const common::unique_dir d{::opendir(dir_.c_str())}) {
        while (const dirent* e = ::readdir(d.get()))
            if (const auto n = segment_number(e->d_name))
                numbers.push_back(*n);
    }
    // readdir gives names in no useful order, while segments_ must run from oldest to newest.
    std::sort(numbers.begin(), numbers.end());
    read_saved_position();
    acked_ = saved_valid_ ? saved_ : buffer_position{};
    // With no usable position everything still on disk counts as not acknowledged, from the first
    // record of the oldest segment.
    if (!saved_valid_ && !numbers.empty())
        acked_ = {numbers.front(), 0, 0};

    std::string bytes;
    for (const std::uint64_t n : numbers) {
        const std::string path = segment_path(n);
        if (n < acked_.segment) { // acknowledged before the last run could remove it
            ::unlink(path.c_str());
            continue;
        }
        const common::unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || !read_whole(fd.get(), bytes)) {
            repairs_.push_back("segment " + path + " unreadable (" + std::strerror(errno) +
                               "), left out");
            continue;
        }
        segment s{n, 0, 0};
        // Just the segment the position names needs the search below, and offset 0 is a boundary
        // of any segment.
        bool position_found = n != acked_.segment || acked_.offset == 0;
        for (;;) {
            // Offset and index must both fit a frame boundary, the end of the last frame included.
            // Payloads of 10 and 20 bytes give the boundaries (0, 0), (18, 1) and (46, 2); a
            // position of offset 18 and index 2 matches none of them.
            if (n == acked_.segment && s.size == acked_.offset && s.records == acked_.index)
                position_found = true;
            const auto length =
                frame_at(std::string_view(bytes).substr(static_cast<std::size_t>(s.size)));
            if (!length)
                break;
            s.size += frame_header + *length;
            ++s.records;
        }
        if (s.size < bytes.size()) {
            const std::string_view tail =
                std::string_view(bytes).substr(static_cast<std::size_t>(s.size));
            const bool zeros = tail.find_first_not_of('\0') == std::string_view::npos;
            repairs_.push_back("segment " + path + ": " + (zeros ? "a zero-filled" : "a torn") +
                               " tail of " + std::to_string(tail.size()) +
                               " bytes cut after record " + std::to_string(s.records));
            // Cutting matters for the newest segment, which is opened for appending: a new frame
            // behind a torn one would not be reached by the next check, which stops at the first
            // bad frame.
            if (::ftruncate(fd.get(), static_cast<off_t>(s.size)) != 0)
                repairs_.back() += " (not on disk: " + std::string(std::strerror(errno)) + ")";
        }
        if (s.size == 0) {
            // A file that had bytes but no sound frame was already reported above as a cut tail.
            if (bytes.empty())
                repairs_.push_back("segment " + path + ": empty, removed");
            ::unlink(path.c_str());
            continue;
        }
        if (!position_found) {
            repairs_.push_back("segment " + path +
                               ": the saved position is no record's; its records are sent "
                               "again from its start");
            acked_ = {n, 0, 0};
        }
        segments_.push_back(s);
    }
    // A position beyond what survived of its segment: the records from there on are gone.
    if (!segments_.empty() && segments_.front().number == acked_.segment &&
        acked_.offset > segments_.front().size)
        acked_ = {acked_.segment, segments_.front().size, segments_.front().records};
    // A position file that does not say where the check ended up is written anew.
    saved_valid_ = saved_valid_ && saved_ == acked_;
    // Even though the two are now equal, a false saved_valid_ makes save_position treat the
    // position as unsaved. Taking starts at the same place, so records that were out at the last
    // stop come again.
    saved_ = acked_;
    next_take_ = acked_;
}

void record_buffer::close_files()
{
    write_fd_.reset();
    read_fd_.reset();
    read_segment_ = ~0ULL;
    window_.clear();
}

// Opens the newest segment for appending, so it must run after the check has cut any torn tail.
bool record_buffer::reopen_files()
{
    close_files();
    if (segments_.empty())
        return true; // the first append makes one
    const segment& last = segments_.back();
    write_fd_.reset(
        ::open(segment_path(last.number).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    return static_cast<bool>(write_fd_);
}

// The caller holds m_. The list entry is added once the file is open, so a failed open leaves
// segments_ and the old descriptor as they were.
bool record_buffer::start_segment_locked(std::uint64_t number)
{
    common::unique_fd fd(::open(segment_path(number).c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                0640));
    if (!fd)
        return false;
    write_fd_ = std::move(fd);
    segments_.push_back({number, 0, 0});
    return true;
}

std::uint64_t record_buffer::unacknowledged_in_locked(const segment& s) const
{
    if (s.number < acked_.segment)
        return 0;
    // The index counts records within the segment, so with 10 records and an index of 4, 6 are
    // left. The min keeps the unsigned subtraction from wrapping.
    if (s.number == acked_.segment)
        return s.records - std::min(s.records, acked_.index);
    return s.records;
}

void record_buffer::drop_oldest_locked(bool for_space)
{
    const segment s = segments_.front();
    // Records of it that are out may still reach the broker: they are not counted as lost.
    std::uint64_t out = 0;
    for (const out_record& o : out_)
        out += o.at.segment == s.number && !o.acknowledged;
    // A segment of 10 records with 4 acknowledged and 2 out adds 10 - 4 - 2 = 4. This has to be
    // counted before forget_dropped_locked, which moves acked_ and empties out_ of this segment's
    // records.
    dropped_.fetch_add(unacknowledged_in_locked(s) - std::min(out, unacknowledged_in_locked(s)),
                       std::memory_order_relaxed);
    dropped_for_space_ = for_space;
    segments_.pop_front();
    ::unlink(segment_path(s.number).c_str());
    forget_dropped_locked();
}

// Positions inside segments that are gone move to the start of the oldest one kept.
void record_buffer::forget_dropped_locked()
{
    const std::uint64_t first = segments_.empty() ? ~0ULL : segments_.front().number;
    const buffer_position start{first, 0, 0};
    if (acked_.segment < first)
        acked_ = start;
    if (next_take_.segment < first)
        next_take_ = start;
    // Records are taken in order, so those of vanished segments are all at the front of out_.
    while (!out_.empty() && out_.front().at.segment < first)
        out_.pop_front();
}

// Returns true once the whole frame is written, and false with errno set otherwise. To make room
// it may drop older records, including ones not acknowledged.
bool record_buffer::append(std::string_view payload)
{
    if (payload.size() > largest_record) {
        errno = EMSGSIZE;
        return false;
    }
    frame_.resize(frame_header);
    put_u32(frame_.data(), static_cast<std::uint32_t>(payload.size()));
    put_u32(frame_.data() + 4, frame_crc(frame_.data(), payload));
    frame_ += payload;
    const std::uint64_t need = frame_.size();

    for (int attempt = 0;; ++attempt) {
        std::uint64_t at = 0;
        {
            const std::lock_guard lock(m_);
            // An empty segment takes a frame of any size, even one above the segment size;
            // otherwise such a frame would start new segments without end.
            const bool roll =
                !write_fd_ || segments_.empty() ||
                (segments_.back().size > 0 && segments_.back().size + need > limits_.segment_size);
            if (roll) {
                // With no segments left the number must still pass both positions: a file numbered
                // below the saved position would be unlinked as acknowledged at the next start. A
                // saved segment of 7 gives at least 8.
                const std::uint64_t number = segments_.empty()
                                                 ? std::max(acked_.segment, saved_.segment) + 1
                                                 : segments_.back().number + 1;
                if (!start_segment_locked(number))
                    return false;
            }
            // The bound counts every segment; the newest is never dropped for it.
            std::uint64_t total = need;
            for (const segment& s : segments_)
                total += s.size;
            while (total > limits_.bound && segments_.size() > 1) {
                total -= segments_.front().size;
                drop_oldest_locked(false);
            }
            // The size before the write, to which a partly written frame is cut back.
            at = segments_.back().size;
        }
        const ssize_t w = ::write(write_fd_.get(), frame_.data(), frame_.size());
        if (w == static_cast<ssize_t>(need)) {
            // Size and count grow after the write is complete. take reads no further than this
            // size, so it never meets a half-written frame.
            const std::lock_guard lock(m_);
            segments_.back().size += need;
            ++segments_.back().records;
            return true;
        }
        const int error = w < 0 ? errno : ENOSPC; // a short write: the file system is full
        if (w > 0 && ::ftruncate(write_fd_.get(), static_cast<off_t>(at)) != 0) {
            // The torn frame stays; a segment that cannot be cut back takes no more records.
            const std::lock_guard lock(m_);
            // Without a descriptor the next attempt or the next append starts a new segment.
            write_fd_.reset();
        }
        // Just a full disk or quota is worth another try, since dropping a segment can cure it.
        // Attempts 0, 1 and 2 make three writes at most; errno is set again because the calls in
        // between may have changed it.
        if ((error != ENOSPC && error != EDQUOT) || attempt == 2) {
            errno = error;
            return false;
        }
        // Room for the newest records: the oldest segment goes; when the newest is the only
        // one, it goes too and a new one starts.
        const std::lock_guard lock(m_);
        if (segments_.size() == 1) {
            write_fd_.reset();
            const std::uint64_t number = segments_.back().number + 1;
            drop_oldest_locked(true);
            if (!start_segment_locked(number)) {
                errno = error;
                return false;
            }
        } else {
            drop_oldest_locked(true);
        }
    }
}

bool record_buffer::open_reader(std::uint64_t number)
{
    // A failed open also records its number, so the descriptor is tested too and the open is tried
    // again. The window is emptied with each change of file, as its offsets mean nothing in
    // another segment.
    if (read_segment_ == number && read_fd_)
        return true;
    read_fd_.reset(::open(segment_path(number).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    read_segment_ = number;
    window_.clear();
    window_offset_ = 0;
    return static_cast<bool>(read_fd_);
}

// Finds the next position under the lock, reads without it so that append is not held up by the
// disk, then locks again to hand the record out. Returns none when nothing is left to take or the
// segment cannot be opened.
std::optional<taken_record> record_buffer::take()
{
    for (;;) {
        buffer_position p;
        std::uint64_t size = 0;
        {
            const std::lock_guard lock(m_);
            p = next_take_;
            auto s = std::find_if(segments_.begin(), segments_.end(),
                                  [&](const segment& x) { return x.number >= p.segment; });
            for (;;) {
                if (s == segments_.end())
                    return std::nullopt;
                // The segment asked for is gone, so taking goes on at the start of the next one
                // kept.
                if (s->number != p.segment)
                    p = {s->number, 0, 0};
                if (p.offset < s->size)
                    break;
                ++s;
                // next_take_ is left at the end of the newest segment, so a later call finds what
                // was appended there since.
                if (s == segments_.end())
                    return std::nullopt;
                p = {s->number, 0, 0};
            }
            next_take_ = p;
            size = s->size;
        }
        if (!open_reader(p.segment))
            return std::nullopt;
        const auto in_window = [&](std::uint64_t from, std::uint64_t n) {
            return from >= window_offset_ && from + n <= window_offset_ + window_.size();
        };
        const auto load = [&](std::uint64_t n) {
            // Reads ahead to spare a system call per small record, but stops at the size seen
            // under the lock, beyond which an append may be writing.
            n = std::min(std::max<std::uint64_t>(n, read_window), size - p.offset);
            window_.resize(static_cast<std::size_t>(n));
            const ssize_t r = common::pread_retry(read_fd_.get(), window_.data(), window_.size(),
                                                  static_cast<off_t>(p.offset));
            window_.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
            window_offset_ = p.offset;
        };
        if (!in_window(p.offset, frame_header))
            load(frame_header);
        std::optional<std::uint32_t> length;
        if (in_window(p.offset, frame_header)) {
            const std::uint32_t n =
                get_u32(window_.data() + static_cast<std::size_t>(p.offset - window_offset_));
            // A length above the limit is not worth loading; frame_at refuses it below. A short
            // read also ends there, since the frame is then not whole.
            if (n <= largest_record && !in_window(p.offset, frame_header + n))
                load(frame_header + n);
            length = frame_at(std::string_view(window_).substr(
                static_cast<std::size_t>(p.offset - window_offset_)));
        }
        // The file was read without the lock, so a drop or a rewind may have moved next_take_.
        // What was read is then discarded, before its length is even judged.
        const std::lock_guard lock(m_);
        if (next_take_ != p)
            continue; // dropped meanwhile
        if (!length) {
            // Damage after the check at the start (the disk itself): the rest of the segment
            // cannot be framed, so taking goes on with the next one.
            auto s = std::find_if(segments_.begin(), segments_.end(),
                                  [&](const segment& x) { return x.number == p.segment; });
            if (s != segments_.end() && std::next(s) != segments_.end())
                next_take_ = {std::next(s)->number, 0, 0};
            else
                return std::nullopt;
            continue;
        }
        taken_record r;
        r.ticket = p;
        r.payload.assign(
            window_, static_cast<std::size_t>(p.offset - window_offset_) + frame_header, *length);
        const buffer_position next{p.segment, p.offset + frame_header + *length, p.index + 1};
        // The record stays in out_, with the position that follows it, until it and all records
        // before it are acknowledged.
        out_.push_back({p, next, false});
        next_take_ = next;
        return r;
    }
}

// Acknowledgements may come in any order, but acked_ passes only an unbroken run from the front.
// With records 0, 1 and 2 out, acknowledging 1 moves nothing; acknowledging 0 then moves acked_
// past both. A ticket that is not out changes nothing.
void record_buffer::acknowledge(const buffer_position& ticket)
{
    const std::lock_guard lock(m_);
    for (out_record& o : out_)
        if (o.at == ticket)
            o.acknowledged = true;
    while (!out_.empty() && out_.front().acknowledged) {
        acked_ = out_.front().next;
        out_.pop_front();
    }
}

// Goes back to the oldest record out that is not acknowledged. Records behind it are taken again
// too, even those already acknowledged, because out_ forgets them.
void record_buffer::rewind()
{
    const std::lock_guard lock(m_);
    if (!out_.empty())
        next_take_ = out_.front().at;
    out_.clear();
}

// Includes records that are acknowledged but still wait behind an earlier one that is not.
std::size_t record_buffer::in_flight() const
{
    const std::lock_guard lock(m_);
    return out_.size();
}

// Counts from acked_, so records that are out are included.
std::uint64_t record_buffer::waiting() const
{
    const std::lock_guard lock(m_);
    std::uint64_t n = 0;
    for (const segment& s : segments_)
        n += unacknowledged_in_locked(s);
    return n;
}

bool record_buffer::has_untaken() const
{
    const std::lock_guard lock(m_);
    for (const segment& s : segments_) {
        // Taking may rest at the end of an older segment, so any later segment with a record
        // counts; a newly started empty one does not.
        if (s.number > next_take_.segment && s.size > 0)
            return true;
        if (s.number == next_take_.segment && s.size > next_take_.offset)
            return true;
    }
    return false;
}

// Tells whether the latest drop was made because the file system was full, as opposed to the bound
// being reached.
bool record_buffer::last_drop_for_space() const
{
    const std::lock_guard lock(m_);
    return dropped_for_space_;
}

buffer_position record_buffer::acknowledged() const
{
    const std::lock_guard lock(m_);
    return acked_;
}

std::vector<std::uint64_t> record_buffer::segments() const
{
    const std::lock_guard lock(m_);
    std::vector<std::uint64_t> n;
    for (const segment& s : segments_)
        n.push_back(s.number);
    return n;
}

// Writes the position if it changed and `every` has passed since the last try; zero or less means
// at once. Returns true when nothing was due, and false when writing failed.
bool record_buffer::save_position(std::chrono::milliseconds every)
{
    // Held for the whole call, so two savers cannot write the same temporary file at once. It is
    // taken before m_, which is released during the file work so that append and take can go on.
    const std::lock_guard saving(saving_);
    buffer_position p;
    std::vector<std::uint64_t> gone;
    bool due = false;
    {
        const std::lock_guard lock(m_);
        // A position at the end of a segment that is not the newest is the next one's start.
        for (std::size_t i = 0; i + 1 < segments_.size(); ++i)
            if (segments_[i].number == acked_.segment && acked_.offset >= segments_[i].size)
                acked_ = {segments_[i + 1].number, 0, 0};
        // Segments before the position go at once, saved or not: a saved position that names a
        // segment no longer there means the start of the oldest one kept, which is right.
        while (segments_.size() > 1 && segments_.front().number < acked_.segment) {
            gone.push_back(segments_.front().number);
            segments_.pop_front();
        }
        const auto now = std::chrono::steady_clock::now();
        due =
            !(acked_ == saved_ && saved_valid_) && (every.count() <= 0 || now - saved_at_ >= every);
        // Set before the write, so a failed save also waits for `every` before the next try.
        if (due)
            saved_at_ = now;
        p = acked_;
    }
    for (const std::uint64_t n : gone)
        ::unlink(segment_path(n).c_str());
    if (!due)
        return true;
    const std::string text = position_text(p);
    const std::string temp = dir_ + "/" + position_temp;
    {
        const common::unique_fd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
        if (!fd || !common::write_all(fd.get(), text.data(), text.size()) ||
            ::fdatasync(fd.get()) != 0)
            return false;
    }
    // The new file is written and flushed under another name first, so the rename replaces the old
    // position with a complete one and a crash halfway leaves the old file in place.
    if (::rename(temp.c_str(), (dir_ + "/" + position_name).c_str()) != 0)
        return false;
    const std::lock_guard lock(m_);
    // Stored just after the rename, from the copy that was written: acked_ may have moved on, and
    // after a failure the position must still count as unsaved.
    saved_ = p;
    saved_valid_ = true;
    return true;
}

} // namespace portcall
