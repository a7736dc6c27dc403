// The run's messages: standard error before the detach, syslog after it.
#include "report.hpp"

#include "io.hpp"

#include <cstdarg>
#include <cstdio>

#include <unistd.h>

namespace portcall {
namespace {

bool to_syslog = false;
std::string syslog_ident; // openlog() keeps the pointer: it must live as long as the process

std::string vformat(const char* format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, ap);
    return text;
}

} // namespace

void report_to_syslog(const std::string& ident)
{
    syslog_ident = ident;
    ::openlog(syslog_ident.c_str(), LOG_PID, LOG_DAEMON);
    to_syslog = true;
}

void report(int priority, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    if (to_syslog) {
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        ::syslog(priority, "%s", text.c_str());
    } else {
        (void)common::write_all(STDERR_FILENO, text.data(), text.size());
    }
}

std::string message(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    return text;
}

} // namespace portcall
