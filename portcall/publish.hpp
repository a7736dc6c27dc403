// Publishing record lines to an MQTT broker (-m): each line the reception has written goes
// into the board's buffer on disk, and a sender thread of its own takes them from there to one
// topic with QoS 1, in order. Nothing on the broker's side can hold up or end the reception.
#pragma once

#include "settings.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portcall {

// Where the buffers live without -qDIR and without $STATE_DIRECTORY (the service's); each
// board has a directory of its own below it.
constexpr const char* default_buffer_dir = "/var/lib/meterd";
// The credentials file that systemd's LoadCredential=mqtt-password:... provides.
constexpr const char* credential_name = "mqtt-password";
// The client certificate and key that LoadCredential=mqtt-client.pem:... provides.
constexpr const char* client_cert_credential_name = "mqtt-client.pem";
// The topic of -a below the records' topic, and what it says.
constexpr const char* status_subtopic = "/status";
constexpr const char* status_online = "online";
constexpr const char* status_offline = "offline";
// The longest topic MQTT can carry (its length is a 16-bit number).
constexpr std::size_t longest_topic = 65535;

// mqtt://HOST[:PORT]/TOPIC or mqtts://HOST[:PORT]/TOPIC, taken apart.
struct broker_url {
    bool tls = false;
    std::string host; // as written; an IPv6 address keeps its brackets
    int port = 0;     // 1883, or 8883 with TLS, unless given
    std::string topic;
    bool operator==(const broker_url&) const = default;
};

// None when the text is not such a URL: another scheme, no host, a port that is not 1 to
// 65535, user and password in it (they are never taken from a command line), or a topic that
// no broker takes for publishing: empty, not valid UTF-8, holding a control character, a zero
// byte or the wildcards + or #, starting with $ (the broker's own topics), or longer than
// longest_topic.
std::optional<broker_url> parse_broker_url(std::string_view text);

// A user name and a password: the first two lines of a credentials file.
struct credentials {
    std::string user, password;
};
// The first line is the user name, the second (if any) the password; a final carriage return
// of each is dropped. None when the user name is empty.
std::optional<credentials> parse_credentials(std::string_view text);

// The MQTT client id of a board's logger: "meterd-HOST-TAG", every byte of the host name but
// letters, digits, '-' and '_' made '_', TAG the random tag its buffer was given when it was
// made. Two boards on one host, or two hosts cloned from one image with the same host name and
// topic, so never take the connection from each other.
std::string client_id(std::string_view host, std::string_view tag);

// The name of a board's buffer directory for its device argument: "/dev/" left out, every '/'
// made '_', a leading '.' made '_' (ttyUSB0, serial_by-id_usb-..., or the alias itself).
std::string board_buffer_name(std::string_view device_argument);

// A message the sender sends besides the records: the will the broker publishes when the
// connection breaks, or a retained message sent on every connection before any record.
struct control_message {
    std::string topic, payload;
    bool retain = true;
};

// What publishing needs, gathered before the detach (files are looked at while problems can
// still be seen on standard error, paths made absolute before the working directory changes).
struct publish_plan {
    broker_url url;
    std::string url_text;            // as given, for messages
    std::string credentials_file;    // empty: no login
    std::string ca_file;             // empty: the system's trusted certificates
    std::string cert_file, key_file; // a client certificate for TLS, when set
    std::string buffer_dir;          // the board's, absolute
    bool json = false;               // records go out as JSON objects
    std::optional<control_message> will;
    std::vector<control_message> on_connect;
    // -a: the topic on which the line's state goes out, retained ("online" while the line is
    // held, "offline" otherwise and at the end of the run); empty without -a.
    std::string status_topic;
};

// The plan for -mURL of `s` with its options -kFILE, -cFILE, -eFILE, -qDIR, -j and -a, and the
// board's device argument. Never ends the run: what is wrong (a file that cannot be read, a
// client library that is missing, a buffer directory that cannot be used) is said on standard
// error, and the run goes on, publishing as far as it can. Opens and checks the board's
// buffer, and says how many records an earlier run left in it and what it mended. None when
// the buffer cannot be used: records are then not published at all.
std::optional<publish_plan> plan_publishing(const settings& s, std::string_view device_argument);

// The descriptor that holds the board's buffer for this run (the detach keeps it), or -1.
int publishing_descriptor();

// Starts the sender thread (after the detach: it must belong to the background process). Its
// signals are blocked, so stop signals reach the reception's wait only.
void start_publishing(const publish_plan& plan);

// At the end of a run: while the broker is connected, waits up to `limit` for it to acknowledge
// what was handed over, so that a run that ends leaves little for the next one; saves the
// buffer's position and reports records dropped since the last report. A stop signal cuts the
// wait short (within about a second, whatever the sender is doing). What is still
// unacknowledged stays in the buffer. Nothing when publishing was not started.
void finish_publishing(std::chrono::milliseconds limit);

// -a: whether the run holds its line. Said "online" or "offline" on the status topic as soon as
// the broker is connected (at once when it is), and on every connection after. Before the
// sender starts it sets what the first connection says. Nothing without -a.
void publish_line_state(bool held);

namespace detail {
inline bool publishing = false;
void publish(std::string_view line, std::size_t text_at, const timespec* at);
} // namespace detail

// Hands one record line, as written to the data file, to publishing (a final line feed is not
// sent): one write into the buffer, and a wake-up of the sender only when it sleeps. It never
// waits for the network. The record text starts at `text_at`, behind the prefix; `at` is the
// clock reading of the prefix (null when the line has none): -j makes its JSON object of the
// two. Nothing when publishing was not started. errno is left as it was.
inline void publish_record(std::string_view line, std::size_t text_at, const timespec* at)
{
    if (detail::publishing) [[unlikely]]
        detail::publish(line, text_at, at);
}

} // namespace portcall
