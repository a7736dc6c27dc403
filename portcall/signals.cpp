// Noting the signals that end a run, waiting so that none is missed, and ending by one.
#include "signals.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <poll.h>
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

int wait_unless_signalled(int fd, int timeout_ms, bool reopen_too)
{
    // The noted signals are held back from the check until ppoll, which lets them in
    // atomically with the start of the wait.
    const sigset_t noted = noted_signals();
    sigset_t during;
    sigprocmask(SIG_BLOCK, &noted, &during);
    int r;
    if (stop_requested || (reopen_too && reopen_requested)) {
        r = -1;
        errno = EINTR;
    } else {
        timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
        pollfd p{fd, POLLIN, 0};
        r = ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeout_ms < 0 ? nullptr : &limit,
                  &during);
    }
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &during, nullptr);
    errno = saved;
    return r;
}

bool pause_unless_stopped(std::chrono::milliseconds d)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + d;
    for (;;) {
        if (stop_requested)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0)
            return true;
        wait_unless_signalled(-1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)),
                              false);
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
