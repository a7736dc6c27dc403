// Publishing record lines to an MQTT broker (-m): each line the reception has written goes to
// one topic with QoS 1, in order, kept in a bounded buffer on disk while the broker is away.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace portcall {

// Records kept on disk while the broker cannot be reached (more than a day of one record a
// second); beyond it the oldest are dropped.
constexpr int publish_buffer_records = 100'000;
// Where the buffer lives without -qDIR and without $STATE_DIRECTORY (the service's).
constexpr const char* default_buffer_dir = "/var/lib/meterd";
// The credentials file that systemd's LoadCredential=mqtt-password:... provides.
constexpr const char* credential_name = "mqtt-password";

// mqtt://HOST[:PORT]/TOPIC or mqtts://HOST[:PORT]/TOPIC, taken apart.
struct broker_url {
    bool tls = false;
    std::string host; // as written; an IPv6 address keeps its brackets
    int port = 0;     // 1883, or 8883 with TLS, unless given
    std::string topic;
    bool operator==(const broker_url&) const = default;
};

// None when the text is not such a URL: another scheme, no host, a port that is not 1 to
// 65535, no topic, a topic with the wildcards + or #, or user and password in it (they are
// never taken from a command line).
std::optional<broker_url> parse_broker_url(std::string_view text);

// A user name and a password: the first two lines of a credentials file.
struct credentials {
    std::string user, password;
};
// The first line is the user name, the second (if any) the password; a final carriage return
// of each is dropped. None when the user name is empty.
std::optional<credentials> parse_credentials(std::string_view text);

// An MQTT client id that stays the same from run to run for one host and topic, so that the
// broker and the buffer on disk know the run's predecessor: "meterd-HOST-TOPIC", every byte
// but letters, digits, '-' and '_' made '_'.
std::string client_id(std::string_view host, std::string_view topic);

// What publishing needs, gathered before the detach (the files are read while errors can still
// be seen on standard error, and paths are made absolute before the working directory changes).
struct publish_plan {
    broker_url url;
    std::string url_text; // as given, for messages
    std::optional<credentials> login;
    std::string ca_file;    // empty: the system's trusted certificates
    std::string buffer_dir; // absolute
};

// The plan for -mURL with the options -kFILE, -cFILE and -qDIR; prints what is wrong and
// ends the program with status 255 when a file cannot be read or the buffer directory made.
publish_plan plan_publishing_or_exit(const std::string& url_text,
                                     const std::optional<std::string>& credentials_file,
                                     const std::optional<std::string>& ca_file,
                                     const std::optional<std::string>& buffer_dir);

// Starts the client (after the detach: its threads must belong to the background process).
// The stop signals are blocked in every thread the client library starts, so they still reach
// the reception's wait. Returns false, with a message reported, when the client cannot be made.
bool start_publishing(const publish_plan& plan);

// At the end of a run: while the broker is connected, waits up to `limit` for it to acknowledge
// what was handed over, so that a run that ends (a line that hung up, a stop signal) leaves
// little for the next one. What is still unacknowledged stays in the buffer. Nothing when
// publishing was not started.
void finish_publishing(std::chrono::milliseconds limit);

namespace detail {
inline bool publishing = false;
void publish(std::string_view line);
} // namespace detail

// Hands one record line, as written to the data file, to the broker (a final line feed is not
// sent). Nothing when publishing was not started. errno is left as it was.
inline void publish_record(std::string_view line)
{
    if (detail::publishing) [[unlikely]]
        detail::publish(line);
}

} // namespace portcall
