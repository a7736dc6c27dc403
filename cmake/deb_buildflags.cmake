# Debian's compiler and linker flags for a package build (PORTCALL_DEB_BUILDFLAGS), as
# dpkg-buildflags gives them for the target's architecture with all hardening on: the stack
# protector, _FORTIFY_SOURCE, format-string checks, RELRO with -z now (PIE is the compiler's own
# default on Debian). They go after CMake's own flags of the build type, CPPFLAGS to both
# compilers (CMake reads no CPPFLAGS). A sanitizer build takes none: _FORTIFY_SOURCE needs an
# optimised build, and the sanitizers check more than it does.
#
# Also sets PORTCALL_DEB_HOST_ARCH, the Debian architecture of the target (amd64, arm64, armhf),
# for these flags and for the package's label.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    find_program(DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
    execute_process(COMMAND ${DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                    OUTPUT_VARIABLE PORTCALL_DEB_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
else()
    find_program(DPKG_ARCHITECTURE dpkg-architecture)
    if(DPKG_ARCHITECTURE)
        execute_process(COMMAND ${DPKG_ARCHITECTURE} -q DEB_HOST_ARCH
                        OUTPUT_VARIABLE PORTCALL_DEB_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET)
    endif()
endif()

if(PORTCALL_DEB_BUILDFLAGS)
    if(PORTCALL_SANITIZE)
        message(FATAL_ERROR "PORTCALL_DEB_BUILDFLAGS and PORTCALL_SANITIZE do not go together")
    endif()
    find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
    # From the source folder, whose path -ffile-prefix-map then keeps out of the binaries.
    foreach(flags CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                                DEB_HOST_ARCH=${PORTCALL_DEB_HOST_ARCH}
                                ${DPKG_BUILDFLAGS} --get ${flags}
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE deb_${flags} OUTPUT_STRIP_TRAILING_WHITESPACE
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    string(APPEND CMAKE_C_FLAGS " ${deb_CPPFLAGS} ${deb_CFLAGS}")
    string(APPEND CMAKE_CXX_FLAGS " ${deb_CPPFLAGS} ${deb_CXXFLAGS}")
    foreach(kind EXE SHARED MODULE)
        string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${deb_LDFLAGS}")
    endforeach()
    message(STATUS "Debian build flags (${PORTCALL_DEB_HOST_ARCH}): ${deb_CPPFLAGS} ${deb_CXXFLAGS}"
                   " / ${deb_LDFLAGS}")
endif()
