// Built without _FORTIFY_SOURCE (portcall/CMakeLists.txt): see unfortified.hpp.
#include "unfortified.hpp"

namespace portcall {

int ppoll_unfortified(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    return ::ppoll(fds, count, timeout, mask);
}

} // namespace portcall
