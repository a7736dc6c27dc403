// HOME pointed elsewhere for the life of the owner.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

// Sets HOME to `path`; puts the old value back (or unsets HOME, when it was not set) when the
// owner goes away, whatever the test did to HOME in between.
class scoped_home {
  public:
    explicit scoped_home(const std::string& path)
    {
        if (const char* home = std::getenv("HOME"))
            old_ = home;
        ::setenv("HOME", path.c_str(), 1);
    }
    ~scoped_home()
    {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    scoped_home(const scoped_home&) = delete;
    scoped_home& operator=(const scoped_home&) = delete;

  private:
    std::optional<std::string> old_;
};

} // namespace test_support
