# Cross build for arm64 (aarch64-linux-gnu) with Debian's cross compilers
# (crossbuild-essential-arm64); GoogleTest and Google Benchmark are the :arm64 packages, installed
# through multiarch.
# `./run cross-test arm64` and `./run package arm64` install all of it and use this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch directory, where the target's libraries are found. (GNUInstallDirs does not
# put the library there in a cross build: the presets set CMAKE_INSTALL_LIBDIR to lib/aarch64-linux-gnu.)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Programs the build runs (the test discovery, the fixture maker) run under the emulator;
# binfmt_misc would start it too, but this way a build does not depend on it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
