// Temporary directories and whole-file helpers shared by the unit and end-to-end tests.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <dirent.h>
#include <stdlib.h>

namespace test_support {

// A new directory under the temporary directory ($TMPDIR, else /tmp), named after `prefix`;
// removed with everything below it (links are removed, not followed) when the owner goes away.
class temp_dir {
  public:
    explicit temp_dir(std::string_view prefix = "portcall")
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~temp_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or replaces the file `path` with `data`, creating its parent directories.
inline void write_file(const std::string& path, std::string_view data)
{
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The names in a directory.
inline std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename());
    return names;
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
