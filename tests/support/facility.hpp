// Facilities of the system that a test relies on and that a user-mode emulator may lack (the
// cross-built tests run under qemu-user): the test checks for the facility itself and, where it is
// missing, skips with the facility's name, never passes. Only an emulated run may skip so: the
// cross test presets name the emulator in PORTCALL_EMULATOR. On the machine's own architecture a
// missing facility is a fault, and the test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_support {

// The emulator the tests run under (PORTCALL_EMULATOR), or null when they run natively.
inline const char* emulator()
{
    const char* name = std::getenv("PORTCALL_EMULATOR");
    return name != nullptr && *name != '\0' ? name : nullptr;
}

// Whether an address-space limit holds for this program: a child limited to 64 MiB must fail to
// allocate 80 MiB (qemu-user ignores RLIMIT_AS, which would limit the emulator itself).
bool address_space_limit_holds();

} // namespace test_support

// In a test body: unless `present`, skip naming the missing facility `what` under an emulator,
// fail elsewhere. The lines "missing facility under EMULATOR: what" are what CI lists.
#define SKIP_UNLESS_FACILITY(present, what)                                                        \
    do {                                                                                           \
        if (!(present)) {                                                                          \
            if (const char* emulated_by = test_support::emulator())                                \
                GTEST_SKIP() << "missing facility under " << emulated_by << ": " << (what);        \
            FAIL() << "missing facility: " << (what);                                              \
        }                                                                                          \
    } while (false)
