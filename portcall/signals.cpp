// Noting the signals that end a run, waiting so that none is missed, and ending by one.
#include "signals.hpp"
#include "unfortified.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace portcall {
namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t hup_reopens_file = 0;

extern "C" void note_signal(int sig)
{
    if (sig == SIGHUP && hup_reopens_file)
        reopen_requested = 1;
    else if (!stop_requested)
        stop_requested = sig;
}

sigset_t noted_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals)
        sigaddset(&set, sig);
    return set;
}

} // namespace

void install_signal_handlers(bool hup_reopens)
{
    std::signal(SIGPIPE, SIG_IGN);
    hup_reopens_file = hup_reopens;
    struct sigaction note {};
    note.sa_handler = note_signal;
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0; // no SA_RESTART: blocked reads, writes and waits return EINTR
    for (const int sig : stop_signals) {
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN &&
            !(sig == SIGHUP && hup_reopens))
            continue; // ignored by the caller: so it stays
        sigaction(sig, &note, nullptr);
    }
}

held_signals::held_signals()
{
    const sigset_t noted = noted_signals();
    sigprocmask(SIG_BLOCK, &noted, &open_);
    held_ = true;
}

held_signals::~held_signals()
{
    let_in();
}

void held_signals::hold()
{
    if (held_)
        return;
    const sigset_t noted = noted_signals();
    sigprocmask(SIG_BLOCK, &noted, nullptr);
    held_ = true;
}

void held_signals::let_in()
{
    if (!held_)
        return;
    sigprocmask(SIG_SETMASK, &open_, nullptr);
    held_ = false;
}

namespace {

// The second a record line that a stop signal cut short gets to finish: a timer whose signal
// interrupts a write that blocks, again every tenth of a second should one come just before
// the write began.
volatile std::sig_atomic_t grace_over = 0;

extern "C" void note_grace_over(int)
{
    grace_over = 1;
}

void start_grace()
{
    grace_over = 0;
    struct sigaction note {};
    note.sa_handler = note_grace_over;
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0; // no SA_RESTART: the blocked write returns
    sigaction(SIGALRM, &note, nullptr);
    const itimerval grace{{0, 100'000}, {1, 0}};
    setitimer(ITIMER_REAL, &grace, nullptr);
}

void end_grace()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    std::signal(SIGALRM, SIG_DFL);
}

} // namespace

bool detail::write_rest_unless_stopped(int fd, const char* data, std::size_t n,
                                       std::size_t& written)
{
    bool in_grace = false;
    bool out = true;
    while (written < n) {
        if (stop_requested && !in_grace) {
            if (written == 0) {
                errno = EINTR;
                return false;
            }
            start_grace();
            in_grace = true;
        }
        if (in_grace && grace_over) {
            errno = EINTR;
            out = false;
            break;
        }
        const ssize_t w = ::write(fd, data + written, n - written);
        if (w >= 0) {
            written += static_cast<std::size_t>(w);
        } else if (errno != EINTR) {
            out = false;
            break;
        }
    }
    if (in_grace) {
        const int saved = errno;
        end_grace();
        errno = saved;
    }
    return out;
}

bool pause_unless_stopped(std::chrono::milliseconds d)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + d;
    const held_signals held;
    for (;;) {
        if (stop_requested)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0)
            return true;
        const long long ms = std::min<long long>(left.count(), INT_MAX);
        const timespec limit{static_cast<time_t>(ms / 1000),
                             static_cast<long>(ms % 1000) * 1'000'000L};
        ppoll_unfortified(nullptr, 0, &limit, held.during_wait());
    }
}

void end_by_signal(int sig)
{
    std::signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    // Only when the default action does not end the process (it does for all four).
    _exit(128 + sig);
}

} // namespace portcall
