// Fuzz target over the reading of lock records, whose bytes any local user may write into the
// lock directory. The input is the whole lock file. Its first 127 bytes (what one read takes)
// must give the same process id through lock_record_pid as through a plain reading with the C
// library: exactly four bytes are a binary id, anything else is text read like "%d", with
// numbers beyond an id's range held at its ends. A real lock attempt on the file (which reads
// it the way the program does, cut included) must then come to the decision that the reference
// draws: locked for an empty file, for no number, for 0 or a negative id and for a live process
// (this one). Whether another id is stale depends only on that id, which the first comparison
// covers, and on another process's life: those files are not attempted, so the target stays
// deterministic and never waits out the pause before a stale lock is overridden.
#include "lock.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t record_read = 127;

// What a lock attempt decided: the device is locked, or the run may go on with it.
enum class decision { locked, free };

const char* name(decision d)
{
    return d == decision::locked ? "locked" : "free";
}

// The reference reading: memcpy for the binary form, strtoll for the text (which, like "%d",
// skips white space, takes a sign and stops at the first byte that is no digit, a zero byte
// included).
int reference_pid(const std::string& bytes)
{
    if (bytes.size() == sizeof(std::int32_t)) {
        std::int32_t id;
        std::memcpy(&id, bytes.data(), sizeof id);
        return id;
    }
    const std::string text = bytes.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str())
        return -1;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

[[noreturn]] void differ(const std::string& bytes, const char* what, long long got, long long want)
{
    std::fprintf(stderr, "lock record read differs (%s): got %lld, wanted %lld; %zu bytes:", what,
                 got, want, bytes.size());
    for (const char c : bytes)
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

// A lock directory of the target's own, with the device's lock path set.
const std::string& fuzz_lock_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/lock_fuzz.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        portcall::dial_tty = "/dev/ttyFUZZ";
        return std::string(tmpl);
    }();
    return dir;
}

// One real lock attempt on a lock file holding `bytes`.
decision attempt_on(const std::string& bytes)
{
    const std::string& dir = fuzz_lock_dir();
    const std::string path = portcall::lock_path(dir, portcall::dial_tty);
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror(path.c_str());
        std::abort();
    }
    ::close(fd);
    portcall::retry = portcall::lock_attempts; // no "is locked" message
    const decision d = portcall::get_lock(dir) ? decision::free : decision::locked;
    portcall::lockfile_remove();
    ::unlink(path.c_str());
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file(reinterpret_cast<const char*>(data), size);
    const std::string bytes = file.substr(0, record_read);
    const int want = reference_pid(bytes);
    if (!bytes.empty()) {
        const int got = portcall::lock_record_pid(bytes);
        if (got != want)
            differ(bytes, "process id", got, want);
    }
    // The decision, where no other process's life decides it.
    if (!bytes.empty() && want > 0 && want != ::getpid())
        return 0;
    const decision expected = decision::locked;
    const decision got = attempt_on(file);
    if (got != expected) {
        std::fprintf(stderr, "lock attempt: %s, wanted %s\n", name(got), name(expected));
        differ(bytes, "decision", static_cast<int>(got), static_cast<int>(expected));
    }
    return 0;
}
