// Device lock files in the UUCP manner: LCK.. files in /var/lock that name the owning process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portcall {

// Where lock files live; shared with every other program that locks serial lines this way.
inline const std::string lock_dir = "/var/lock";

// Lock names and paths are cut to 127 characters, the bound of the 128-byte buffers in which
// other programs of the convention build them, so that a long device path yields the same lock
// path here as there.
inline constexpr std::size_t lock_name_max = 127;

// The device path the lock is for, as resolved from the device argument; it is also the path
// that is opened. Held whole, however long (the lock name derived from it has its own bound).
inline std::string dial_tty;
// The lock path, built anew by every lock attempt; empty until the first.
inline std::string lockfile;
// Attempts at the lock file, one second apart, before a run gives up on a device in use; the
// flock on the opened line is tried as often.
inline constexpr int lock_attempts = 6;
// Lock attempts left; the run gives up when it reaches 0.
inline int retry = lock_attempts;
// The user-name field of the lock record. Nothing fills it: records carry an empty field.
inline std::string username;

// The device name part of a lock path: after "/dev/" with '/' turned into '_', else the last
// path component; at most lock_name_max characters.
std::string mbasename(std::string_view path);
// "<dir>/LCK..<name part of device>", at most lock_name_max characters.
std::string lock_path(std::string_view dir, std::string_view device);
// The lock record this program writes for process id `pid`: "%05d portcall %.20s\n".
std::string lock_record(int pid);
// The process id in the bytes of an existing, non-empty lock file: exactly 4 bytes are a binary
// id in host byte order, anything else is text read like "%d"; -1 when no number is found.
int lock_record_pid(std::string_view bytes);

// Checks that `dir` exists and builds `lockfile` from `dial_tty`; returns 1. When `dir` is
// missing it prints "Lock directory %s does not exist" and ends the program with status 255.
int have_lock_dir(const std::string& dir = lock_dir);
// One lock attempt: 1 when the run may go on with the device (with a lock file of its own, or
// without one when the lock directory refuses the create), 0 when the device counts as locked
// (also when something other than a regular file stands at the lock path). Overrides a stale
// lock after a one-second pause, which a stop signal cuts short (then 0); a stale lock that
// cannot be removed prints "Lock file %s is stale but can't be removed: %s" and ends the
// program with status 255. Prints "Device %s is locked." when `retry` is 1 and the device is
// locked.
int get_lock(const std::string& dir = lock_dir);
// get_lock() without its message: one attempt, for a run that waits for the device to come
// back and tries again and again.
int try_lock(const std::string& dir = lock_dir);
// Creates `lockfile` exclusively (mode 0644) and writes this process's record into it. Returns
// 1 when it was created, 0 when not (errno says why: EEXIST when a file stands at the path).
int lockfile_create();
// Brings the record of the lock file this run created up to date with the calling process's id,
// in place, so the file never disappears and never reads as a dead id. Used by the background
// process after the detach. Returns 1 when rewritten, 0 when this run holds no lock file.
int lockfile_update();
// Removes `lockfile` when it is the file this run created; anything else at the path is left.
void lockfile_remove();
// Whether this run created the lock file that is at `lockfile` now.
bool lock_held();

// The retry loop: up to `retry` attempts one second apart. False when all failed or a stop
// signal came; the caller ends the run.
bool take_lock();

} // namespace portcall
