// The simulated board: a pseudo-terminal master that reads words and writes records.
#include "board.hpp"

#include "fd.hpp"
#include "io.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace simboard {
namespace {

using clock = std::chrono::steady_clock;

// Accepts a whole decimal number from 0 up and leaves out untouched on failure. "12x" fails
// because end stops at the x, and "" because end never moves.
bool parse_long(const char* text, long& out)
{
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0)
        return false;
    out = v;
    return true;
}

// The device end starts raw (no echo, no line editing), as a real serial port seen from the
// board's side: the board never reads back what it writes itself.
bool make_line_raw(int master, int vtime)
{
    termios t{};
    if (tcgetattr(master, &t) < 0)
        return false;
    cfmakeraw(&t);
    // Without a vtime a read of the device end waits for at least one byte. With one, VMIN 0 makes
    // VTIME a limit on the whole read: 5 lets it return empty after half a second.
    t.c_cc[VMIN] = vtime >= 0 ? 0 : 1;
    t.c_cc[VTIME] = static_cast<cc_t>(vtime >= 0 ? vtime : 0);
    return tcsetattr(master, TCSANOW, &t) == 0;
}

// Single-threaded loop state for one run. It keeps a reference to the options and borrows the
// three descriptors without closing them, so the caller must keep all of these alive until serve
// returns.
class server {
  public:
    server(const options& o, int master, int log, int opens)
        : o_(o), master_(master), log_(log), opens_(opens), wedged_(o.wedge > 0)
    {
    }

    int serve();
    const stats& counts() const { return counts_; }

  private:
    void take_input(const char* data, std::size_t n);
    void send_due_replies(clock::time_point now);
    void stream_records(clock::time_point now);
    bool flush_output();
    bool finished() const;
    int poll_timeout(clock::time_point now, bool idle) const;

    const options& o_;
    int master_;
    int log_;
    int opens_; // inotify: someone opened the device end
    stats counts_;
    std::deque<clock::time_point> pending_; // due times of replies not yet sent
    std::string out_;                       // bytes waiting for room on the line
    // Starts at construction time, so with a rate and no wedge the first record is due at once.
    clock::time_point next_record_ = clock::now();
    bool hung_up_ = false; // the last poll found nobody with the device end open
    bool wedged_;          // --wedge: silent until the device end is opened (again)
};

void server::take_input(const char* data, std::size_t n)
{
    if (log_ >= 0)
        (void)common::write_all(log_, data, n);
    // Only carriage returns matter, so a word split over several reads needs no buffer: its
    // earlier bytes are just skipped.
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] != '\r')
            continue;
        ++counts_.words;
        // Tested before this word is queued, so a word never overlaps itself. Two words in one
        // read with nothing pending count as words=2, overlaps=1.
        if (!pending_.empty())
            ++counts_.overlaps;
        pending_.push_back(clock::now() + std::chrono::milliseconds(o_.delay_ms));
    }
}

void server::send_due_replies(clock::time_point now)
{
    // The delay is the same for each word and the clock is steady, so the queue is in due order
    // and checking the front is enough.
    while (!pending_.empty() && pending_.front() <= now) {
        pending_.pop_front();
        // Replies and streamed records share one number sequence, which is why both counters are
        // added. A reply set to an empty string sends nothing but still counts as a reply.
        out_ += o_.reply ? *o_.reply : make_record(o_.id, counts_.replies + counts_.records);
        ++counts_.replies;
    }
}

void server::stream_records(clock::time_point now)
{
    if (!o_.rate)
        return;
    // As fast as possible: keep a modest backlog so the line never runs dry.
    const bool flat_out = *o_.rate <= 0;
    if (wedged_) {
        // Awake again, it sends its next record one period later, not the moment it is opened.
        if (!flat_out)
            next_record_ = now + std::chrono::nanoseconds(static_cast<long>(1e9 / *o_.rate));
        return;
    }
    // A late pass catches up, since each record moves the due time by one period from the previous
    // due time, not from now. At 10 per second, a pass 250 ms after the due time queues three
    // records. At rate 0 the size of out_ is the limit instead.
    while (!wedged_ && (o_.records < 0 || counts_.records < o_.records) &&
           (flat_out ? out_.size() < 65536 : next_record_ <= now)) {
        out_ += make_record(o_.id, counts_.replies + counts_.records);
        ++counts_.records;
        // Tested after each record so that a burst stops exactly on a multiple of the wedge: with
        // 3, after records 3, 6 and 9.
        wedged_ = o_.wedge > 0 && counts_.records % o_.wedge == 0;
        if (!flat_out)
            next_record_ += std::chrono::nanoseconds(static_cast<long>(1e9 / *o_.rate));
    }
}

// Writes what the line takes now. False on an error other than a full line.
bool server::flush_output()
{
    while (!out_.empty()) {
        // The line may take only part of out_. What it took is erased, and the rest stays in order
        // for a later pass. EIO is tolerated like a full line, so a closed device end does not
        // stop the server.
        const ssize_t w = ::write(master_, out_.data(), out_.size());
        if (w < 0)
            return errno == EAGAIN || errno == EINTR || errno == EIO;
        out_.erase(0, static_cast<std::size_t>(w));
    }
    return true;
}

bool server::finished() const
{
    // The limit alone is not enough: queued replies and unwritten bytes must go first, or the last
    // answer would be lost. A limit of 0 is met before the first pass.
    return o_.words >= 0 && counts_.words >= o_.words && pending_.empty() && out_.empty();
}

// Milliseconds until the nearest event, at most 200, or 50 when idle. With a reply due in 30 ms
// and a record in 120 ms it gives 30. Overdue events and fractions below one millisecond give 0,
// never a negative value, which poll would take as no limit.
int server::poll_timeout(clock::time_point now, bool idle) const
{
    auto until = now + std::chrono::milliseconds(idle ? 50 : 200);
    if (!pending_.empty() && pending_.front() < until)
        until = pending_.front();
    if (o_.rate && *o_.rate > 0 && next_record_ < until)
        until = next_record_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

int server::serve()
{
    // The stop signals arrive on a descriptor polled beside the line, so none is missed while
    // the line reports a hang-up at every poll.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, s);
    // Must come before the signalfd is used: an unblocked signal would take its default action and
    // end the process without the cleanup in run.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const common::unique_fd signals{signalfd(-1, &stops, SFD_CLOEXEC)};
    if (!signals)
        return 1;

    char buf[4096];
    hung_up_ = false;
    while (!finished()) {
        // One time is used for the whole pass. Replies and records are queued first, then flushed,
        // so that the poll below knows whether bytes are left over.
        const auto now = clock::now();
        send_due_replies(now);
        stream_records(now);
        if (!flush_output())
            return 1;
        // POLLOUT is requested only with bytes left to write, because a line with room would
        // otherwise wake every poll.
        pollfd p[3] = {{master_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
                       {signals.get(), POLLIN, 0},
                       {opens_, POLLIN, 0}};
        // While nobody has the device end open, poll reports a hang-up at once: then wait for
        // an open of the device end instead (or a little while, should that be missed).
        const bool idle = hung_up_;
        // When idle, the line's entry is left out of the poll and its revents stay 0, while the
        // signal and open descriptors are still watched.
        const int n = poll(idle ? p + 1 : p, idle ? 2 : 3, poll_timeout(now, idle));
        if (n < 0 && errno != EINTR)
            return 1;
        // After a timeout or an interrupted poll, the line is polled again on the next pass. If it
        // is still closed, that poll sets hung_up_ anew, so a missed open costs only a short wait.
        if (n <= 0) {
            hung_up_ = false;
            continue;
        }
        // Stops at once with success, dropping replies and bytes still queued. The signal need not
        // be read, as the loop ends here.
        if (p[1].revents & POLLIN)
            return 0;
        // The events must be drained, or the descriptor would stay readable and wake each later
        // poll.
        if (p[2].revents & POLLIN) {
            (void)!::read(opens_, buf, sizeof buf); // only the wake-up matters
            hung_up_ = false;
            wedged_ = false; // an adapter that hung itself up wakes when it is opened again
        }
        // The line was not polled in this pass, so there is nothing to read from it yet.
        if (idle)
            continue;
        // Input is checked before the hang-up, so bytes sent just before a program closed the
        // device are still taken.
        if (p[0].revents & POLLIN) {
            const ssize_t r = ::read(master_, buf, sizeof buf);
            if (r > 0)
                take_input(buf, static_cast<std::size_t>(r));
            else if (r < 0 && errno == EIO)
                hung_up_ = true;
        } else if (p[0].revents & POLLHUP) {
            hung_up_ = true;
        }
    }
    return 0;
}

} // namespace

const char usage_text[] =
    "Usage: simboard [OPTION]...\n"
    "A simulated sensor board on a pseudo-terminal. Prints the device path to use\n"
    "(for example with portcall) on one line, then answers every word that ends with a\n"
    "carriage return with one record such as \"ID=1 T=21.5 V_MCU=3.30\" followed by 0x1A.\n"
    "\n"
    "  --id N          the board's ID (default 1)\n"
    "  --link PATH     also make PATH a symbolic link to the device (removed at exit)\n"
    "  --stream RATE   send records unasked, RATE per second (0: as fast as possible)\n"
    "  --records N     stop streaming after N records\n"
    "  --wedge N       stream N records after each open of the device, then nothing\n"
    "                  until the next (an adapter that hangs and wakes on a reopen)\n"
    "  --start HEX     send these bytes once at start, before anyone opens the device\n"
    "  --reply HEX     answer each word with these bytes instead of a record\n"
    "  --delay MS      wait MS milliseconds before each reply\n"
    "  --log FILE      append every byte received to FILE\n"
    "  --words N       exit once N words have been answered\n"
    "  --vtime DS      set the line to VMIN 0, VTIME DS (a reply timeout of DS tenths\n"
    "                  of a second for programs that keep the driver's values)\n"
    "  --help          show this text\n"
    "\n"
    "HEX is pairs of hex digits, optionally separated by spaces or colons (\"41 0d 0a 1a\").\n"
    "SIGTERM, SIGINT or SIGHUP end it cleanly. At exit it prints one line on standard error:\n"
    "\"simboard: words=W replies=R records=S overlaps=O\", where overlaps counts words that\n"
    "arrived while an earlier word's reply was still pending (with --delay this shows two\n"
    "sessions on the line at once; words sent together in one message count too).\n"
    "The board does not hold the device end open itself: while nobody has it open, reads on\n"
    "the board's side fail, and the board waits for the next open of the device end.\n";

// An empty text gives an empty string, not nullopt. Separators may repeat or stand at either end,
// but may not split a pair.
std::optional<std::string> parse_hex(std::string_view hex)
{
    std::string bytes;
    // Value of a pair's first digit, or -1 between pairs. For "41" it holds 4 until the 1 arrives,
    // giving 4 * 16 + 1 = 65, the letter A.
    int high = -1;
    for (const char c : hex) {
        if (c == ' ' || c == ':') {
            if (high >= 0)
                return std::nullopt;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            bytes += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    // A digit without its partner is left over, so the count was odd.
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

std::string make_record(int id, long n)
{
    // A slow, plausible drift: room temperature and a 3.3 V supply.
    const double t = 21.5 + 0.1 * static_cast<double>(n % 7) - 0.3;
    const double v = 3.30 - 0.01 * static_cast<double>(n % 3);
    char buf[96];
    std::snprintf(buf, sizeof buf, "ID=%d T=%.1f V_MCU=%.2f\r\n\x1a", id, t, v);
    return buf;
}

// Stops at the first problem, with the options before it already stored in o. The text "help" is a
// special result that the caller must test for before treating the text as an error.
std::string parse_options(int argc, char* argv[], options& o)
{
    // These small values stay clear of '?', which getopt_long returns for an unknown option or a
    // missing argument.
    enum {
        o_id = 1,
        o_link,
        o_stream,
        o_records,
        o_wedge,
        o_start,
        o_reply,
        o_delay,
        o_log,
        o_words,
        o_vtime,
        o_help
    };
    static const option longs[] = {
        {"id", required_argument, nullptr, o_id},
        {"link", required_argument, nullptr, o_link},
        {"stream", required_argument, nullptr, o_stream},
        {"records", required_argument, nullptr, o_records},
        {"wedge", required_argument, nullptr, o_wedge},
        {"start", required_argument, nullptr, o_start},
        {"reply", required_argument, nullptr, o_reply},
        {"delay", required_argument, nullptr, o_delay},
        {"log", required_argument, nullptr, o_log},
        {"words", required_argument, nullptr, o_words},
        {"vtime", required_argument, nullptr, o_vtime},
        {"help", no_argument, nullptr, o_help},
        {nullptr, 0, nullptr, 0},
    };
    // getopt keeps its position in globals, so it is reset for each call. Its own messages are
    // turned off because the returned text replaces them.
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        long v = 0;
        const std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        switch (c) {
        case o_id:
            if (!parse_long(optarg, v) || v > 1000000)
                return "bad --id: " + std::string(optarg);
            o.id = static_cast<int>(v);
            break;
        case o_link:
            o.link = optarg;
            break;
        case o_stream: {
            char* end = nullptr;
            const double r = std::strtod(optarg, &end);
            // Written as !(r >= 0) so that NaN, for which every comparison is false, is refused
            // along with negative rates.
            if (end == optarg || *end != '\0' || !(r >= 0) || !std::isfinite(r))
                return "bad --stream: " + std::string(optarg);
            o.rate = r;
            break;
        }
        case o_records:
            // Negative numbers are refused, so the default of -1 (no limit) can only be had by
            // leaving the option out.
            if (!parse_long(optarg, o.records))
                return "bad --records: " + std::string(optarg);
            break;
        case o_wedge:
            if (!parse_long(optarg, o.wedge) || o.wedge < 1)
                return "bad --wedge: " + std::string(optarg);
            break;
        case o_start:
        case o_reply: {
            // Only --reply engages the optional, even with an empty argument, and that is what
            // replaces the normal record.
            auto bytes = parse_hex(optarg);
            if (!bytes)
                return "bad hex bytes: " + std::string(optarg);
            (c == o_start ? o.start_bytes : o.reply.emplace()) = *bytes;
            break;
        }
        case o_delay:
            if (!parse_long(optarg, o.delay_ms))
                return "bad --delay: " + std::string(optarg);
            break;
        case o_log:
            o.log = optarg;
            break;
        case o_words:
            if (!parse_long(optarg, o.words))
                return "bad --words: " + std::string(optarg);
            break;
        case o_vtime:
            // VTIME is stored in one byte, so 255 (25.5 seconds) is the most it can hold.
            if (!parse_long(optarg, v) || v > 255)
                return "bad --vtime: " + std::string(optarg);
            o.vtime = static_cast<int>(v);
            break;
        case o_help:
            return "help";
        default:
            return "unknown option: " + name;
        }
    }
    if (optind < argc)
        return "unexpected argument: " + std::string(argv[optind]);
    return "";
}

int run(const options& o)
{
    // Non-blocking, so that a full line makes a write return EAGAIN instead of stopping the loop
    // that also handles signals and timing.
    common::unique_fd master{posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)};
    if (!master || grantpt(master.get()) < 0 || unlockpt(master.get()) < 0) {
        perror("simboard: pseudo-terminal");
        return 1;
    }
    const char* name = ptsname(master.get());
    if (!name || !make_line_raw(master.get(), o.vtime)) {
        perror("simboard: pseudo-terminal");
        return 1;
    }
    // Copied because ptsname returns a static buffer that a later call may overwrite.
    const std::string path = name;

    common::unique_fd log;
    if (!o.log.empty()) {
        log.reset(::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!log) {
            perror(("simboard: " + o.log).c_str());
            return 1;
        }
    }
    // Comes after the raw setup, since the line would otherwise echo or translate these bytes, and
    // before the path is printed, so they are waiting for the first program.
    if (!o.start_bytes.empty() &&
        !common::write_all(master.get(), o.start_bytes.data(), o.start_bytes.size())) {
        perror("simboard: start bytes");
        return 1;
    }

    signal(SIGPIPE, SIG_IGN);

    if (!o.link.empty()) {
        (void)unlink(o.link.c_str());
        if (symlink(path.c_str(), o.link.c_str()) < 0) {
            perror(("simboard: " + o.link).c_str());
            return 1;
        }
    }
    std::printf("%s\n", path.c_str());
    // Standard output is fully buffered on a pipe, so a program waiting for the path would not see
    // it without the flush. The link already exists by then.
    std::fflush(stdout);

    // Opens of the device end wake the board when it waits for a program to open it.
    const common::unique_fd opens{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    if (!opens || inotify_add_watch(opens.get(), path.c_str(), IN_OPEN) < 0) {
        perror("simboard: inotify");
        return 1;
    }

    server s{o, master.get(), log.get(), opens.get()};
    const int status = s.serve();
    // Reached after a signal, the word limit or a serve error alike, so the link is removed and
    // the counts are printed in each case.
    if (!o.link.empty())
        (void)unlink(o.link.c_str());
    const stats& c = s.counts();
    std::fprintf(stderr, "simboard: words=%ld replies=%ld records=%ld overlaps=%ld\n", c.words,
                 c.replies, c.records, c.overlaps);
    return status;
}

} // namespace simboard
