// Waiting for a device node to appear or change: inotify on the directories where it will show
// up, with a backstop for what inotify does not see.
#pragma once

#include "fd.hpp"
#include "signals.hpp"

#include <chrono>
#include <string>

namespace portcall {

// How often a run that waits for its device looks again when nothing woke it: links whose
// target changes, bind mounts and file systems without inotify give no event.
constexpr std::chrono::milliseconds device_backstop{1000};

class node_watch {
  public:
    node_watch();

    // Watches the directory that will hold `path` (the nearest one above it that exists, so
    // that /dev/serial/by-id coming back is seen too) and, when `path` is a link, the
    // directory its target lies in: a node created or moved there, or one whose owner or mode
    // changes (udev giving it its group), wakes wait().
    void watch_around(const std::string& path);

    enum class woke {
        change,  // something changed in a watched directory
        timeout, // nothing within the limit
        stopped, // a stop signal came
        again,   // a signal that is no stop (SIGHUP of a rotating run)
    };
    // Waits for a change, `limit`, or a noted signal; the noted signals must be held (`held`):
    // they are let in only during the wait.
    woke wait(std::chrono::milliseconds limit, held_signals& held);

  private:
    void watch_dir(const std::string& dir);
    common::unique_fd fd_;
};

} // namespace portcall
