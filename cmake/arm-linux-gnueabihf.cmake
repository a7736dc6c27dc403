# Cross build for armhf (arm-linux-gnueabihf) with Debian's cross compilers
# (crossbuild-essential-armhf); GoogleTest and Google Benchmark are the :armhf packages, installed
# through multiarch.
# `./run cross-test armhf` and `./run package armhf` install all of it and use this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's multiarch directory, where the target's libraries are found. (GNUInstallDirs does not
# put the library there in a cross build: the presets set CMAKE_INSTALL_LIBDIR to
# lib/arm-linux-gnueabihf.)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Programs the build runs (the test discovery, the fixture maker) run under the emulator;
# binfmt_misc would start it too, but this way a build does not depend on it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
