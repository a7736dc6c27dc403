// Small file, directory and process helpers shared by the unit and end-to-end tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// Reads a whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a whole file, replacing it.
inline void write_file(const std::string& path, const std::string& data)
{
    std::ofstream{path, std::ios::binary | std::ios::trunc} << data;
}

// The names in a directory.
inline std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename());
    return names;
}

// The id of a process that has ended and been reaped: a lock naming it is stale.
inline pid_t dead_pid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A directory listing that reports no entry types, as some filesystems give it: a stand-in
// for readdir().
inline dirent* without_types(DIR* d)
{
    dirent* e = ::readdir(d);
    if (e != nullptr)
        e->d_type = DT_UNKNOWN;
    return e;
}

} // namespace test_support
