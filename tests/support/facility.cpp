// Checks for the facilities that facility.hpp names.
#include "facility.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

bool address_space_limit_holds()
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const rlim_t limit_bytes = rlim_t{64} << 20;
        const rlimit limit{limit_bytes, limit_bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        // volatile: the allocation must happen, not be folded into a known result.
        void* volatile block = std::malloc(std::size_t{80} << 20);
        _exit(block == nullptr ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace test_support
