// Publishing record lines to an MQTT broker. The reception appends each record to the board's
// buffer on disk (record_buffer) and goes on; a sender thread of its own takes records from
// the buffer in order and publishes them with libmosquitto (MQTT 5, QoS 1), a small window of
// them out at a time. The thread may sit in a name lookup, a connection attempt or a TLS
// handshake for as long as the network makes it: the reception never waits for it.
#include "publish.hpp"

#include "buffer.hpp"
#include "fd.hpp"
#include "io.hpp"
#include "payload.hpp"
#include "record.hpp"
#include "report.hpp"
#include "signals.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The client library is loaded by a run that publishes, and only by it: linked in, it and the
// TLS library below it would cost every run of portcall (a query lasts milliseconds) the
// relocation of thousands of symbols at its start.
constexpr char mosquitto_library[] = "libmosquitto.so.1"; // Debian's libmosquitto1

// Records out at a time: mosquitto's default receive maximum, so the broker never holds one
// back; the packet ids in use are those of the window alone.
constexpr std::size_t window = 20;
// The broker's answer to a connection attempt, and the wait between attempts.
constexpr auto connect_timeout = 10s;
constexpr auto first_retry = 1s, last_retry = 30s;
// Files that could not be read, or a library that could not be loaded, are tried again after
// this long (or at once, for a file that has changed).
constexpr auto reread_after = 60s;
constexpr int keepalive_seconds = 30;

struct mosquitto_calls {
    decltype(&mosquitto_lib_init) lib_init = nullptr;
    decltype(&mosquitto_new) create = nullptr;
    decltype(&mosquitto_destroy) destroy = nullptr;
    decltype(&mosquitto_int_option) int_option = nullptr;
    decltype(&mosquitto_username_pw_set) username_pw_set = nullptr;
    decltype(&mosquitto_tls_set) tls_set = nullptr;
    decltype(&mosquitto_will_set_v5) will_set = nullptr;
    decltype(&mosquitto_connect_bind_async) connect_async = nullptr;
    decltype(&mosquitto_disconnect) disconnect = nullptr;
    decltype(&mosquitto_socket) socket = nullptr;
    decltype(&mosquitto_want_write) want_write = nullptr;
    decltype(&mosquitto_loop) loop = nullptr;
    decltype(&mosquitto_loop_read) loop_read = nullptr;
    decltype(&mosquitto_loop_write) loop_write = nullptr;
    decltype(&mosquitto_loop_misc) loop_misc = nullptr;
    decltype(&mosquitto_publish_v5) publish = nullptr;
    decltype(&mosquitto_connect_v5_callback_set) on_connect = nullptr;
    decltype(&mosquitto_disconnect_v5_callback_set) on_disconnect = nullptr;
    decltype(&mosquitto_publish_v5_callback_set) on_publish = nullptr;
    decltype(&mosquitto_strerror) strerror = nullptr;
    decltype(&mosquitto_reason_string) reason_string = nullptr;
    decltype(&mosquitto_connack_string) connack_string = nullptr;
} mq;
std::atomic<bool> library_loaded{false};

// Loads the library and finds its calls; dlerror()'s text when that fails.
std::optional<std::string> load_mosquitto()
{
    if (library_loaded)
        return std::nullopt;
    void* lib = ::dlopen(mosquitto_library, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return std::string(::dlerror());
    bool found = true;
    const auto find = [&](auto& call, const char* name) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(::dlsym(lib, name));
        found = found && call;
    };
    find(mq.lib_init, "mosquitto_lib_init");
    find(mq.create, "mosquitto_new");
    find(mq.destroy, "mosquitto_destroy");
    find(mq.int_option, "mosquitto_int_option");
    find(mq.username_pw_set, "mosquitto_username_pw_set");
    find(mq.tls_set, "mosquitto_tls_set");
    find(mq.will_set, "mosquitto_will_set_v5");
    find(mq.connect_async, "mosquitto_connect_bind_async");
    find(mq.disconnect, "mosquitto_disconnect");
    find(mq.socket, "mosquitto_socket");
    find(mq.want_write, "mosquitto_want_write");
    find(mq.loop, "mosquitto_loop");
    find(mq.loop_read, "mosquitto_loop_read");
    find(mq.loop_write, "mosquitto_loop_write");
    find(mq.loop_misc, "mosquitto_loop_misc");
    find(mq.publish, "mosquitto_publish_v5");
    find(mq.on_connect, "mosquitto_connect_v5_callback_set");
    find(mq.on_disconnect, "mosquitto_disconnect_v5_callback_set");
    find(mq.on_publish, "mosquitto_publish_v5_callback_set");
    find(mq.strerror, "mosquitto_strerror");
    find(mq.reason_string, "mosquitto_reason_string");
    find(mq.connack_string, "mosquitto_connack_string");
    if (!found)
        return std::string(mosquitto_library) + ": a call is missing";
    library_loaded = true;
    return std::nullopt;
}

// A text of the library's as part of a message of ours: lower case, no final full stop.
std::string said(const char* text)
{
    std::string s = text ? text : "unknown";
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    if (s.ends_with('.'))
        s.pop_back();
    return s;
}

// Read with plain calls, not a stream: iostreams would bring their locale set-up into every
// run of the program, queries included.
std::optional<std::string> read_file(const std::string& path)
{
    const common::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    std::string text;
    char part[4096];
    for (;;) {
        const ssize_t n = common::read_retry(fd.get(), part, sizeof part);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(part, static_cast<std::size_t>(n));
    }
}

std::string absolute(const std::string& path)
{
    if (path.empty() || path.starts_with('/'))
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// Whether a file has changed since it was last looked at: the same file, size and times.
struct file_stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const file_stamp& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

file_stamp stamp_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The credentials and the CA file as the sender last read them. Read before the detach (where
// a problem is seen on standard error) and again by the sender when a file changes, or a
// minute after a failure.
struct login_files {
    std::optional<credentials> login;
    bool usable = false;
    std::string problem; // why not, for the report
    file_stamp credentials_stamp, ca_stamp, cert_stamp;
    clock::time_point read_at{};

    void read(const publish_plan& p)
    {
        read_at = clock::now();
        usable = false;
        login.reset();
        // Reads the file whole, as the TLS library will (a directory or an unreadable file shows
        // here), and notes its stamp; says why not in `problem`.
        const auto read_noted = [this](const std::string& path, file_stamp& stamp,
                                       const char* what) {
            stamp = stamp_of(path);
            auto text = read_file(path);
            if (!text)
                problem =
                    message("Couldn't read %s '%s': %s", what, path.c_str(), std::strerror(errno));
            return text;
        };
        if (!p.credentials_file.empty()) {
            const auto text = read_noted(p.credentials_file, credentials_stamp, "credentials");
            if (!text)
                return;
            login = parse_credentials(*text);
            if (!login) {
                problem = message("No user name in credentials '%s'", p.credentials_file.c_str());
                return;
            }
        }
        if (!p.ca_file.empty() && !read_noted(p.ca_file, ca_stamp, "CA file"))
            return;
        if (!p.cert_file.empty()) {
            const auto text = read_noted(p.cert_file, cert_stamp, "client certificate");
            if (!text)
                return;
            // The TLS library takes the certificate and the key from the one file; what is
            // missing is said here rather than as a failed handshake.
            if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
                problem = message("No certificate in client certificate '%s'", p.cert_file.c_str());
                return;
            }
            if (text->find("PRIVATE KEY-----") == std::string::npos) {
                problem = message("No private key in client certificate '%s'", p.cert_file.c_str());
                return;
            }
        }
        problem.clear();
        usable = true;
    }

    // Whether to read the files again before a connection attempt.
    bool due(const publish_plan& p, bool after_failure) const
    {
        if (!p.credentials_file.empty() && !(stamp_of(p.credentials_file) == credentials_stamp))
            return true;
        if (!p.ca_file.empty() && !(stamp_of(p.ca_file) == ca_stamp))
            return true;
        if (!p.cert_file.empty() && !(stamp_of(p.cert_file) == cert_stamp))
            return true;
        return after_failure && clock::now() - read_at >= reread_after;
    }
};

// The thread that takes records from the buffer to the broker, and what it shares with the
// reception (the atomics) and with the end of the run.
class sender {
  public:
    sender(publish_plan plan, std::unique_ptr<record_buffer> buffer, login_files files,
           std::string id)
        : plan_(std::move(plan)), buffer_(std::move(buffer)), files_(std::move(files)),
          id_(std::move(id))
    {
        host_ = plan_.url.host;
        if (host_.starts_with('[') && host_.ends_with(']'))
            host_ = host_.substr(1, host_.size() - 2);
        drops_reported_ = buffer_->dropped();
        // What plan_publishing() said already is not said again.
        library_reported_ = !library_loaded;
        files_reported_ = !files_.usable;
        library_tried_ = clock::now();
    }

    bool start();
    // The reception's: a record line, or with -j its JSON object, into the buffer.
    void append_record(std::string_view line, std::size_t text_at, const timespec* at);
    void set_line_state(bool held);
    int hold_descriptor() const { return buffer_->hold_descriptor(); }
    void finish(std::chrono::milliseconds limit);

  private:
    enum class outcome { lost, refused, finished };

    void run();
    bool library_ready();
    bool files_ready();
    outcome connect_and_send();
    bool set_up(mosquitto* m);
    bool fill_window(mosquitto* m); // whether it took a record
    void append(std::string_view payload);
    void send_control_messages(mosquitto* m);
    void send_line_state(mosquitto* m);
    void say_offline_at_end(mosquitto* m);
    void wait(clock::duration d);
    void report_away(int priority, const std::string& text);
    void report_drops_ended();
    bool tls_session_refused(int rc, int error) const;
    std::string tls_refusal() const;

    static void on_connect(mosquitto*, void* self, int rc, int, const mosquitto_property*);
    static void on_disconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void on_publish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);

    publish_plan plan_;
    std::unique_ptr<record_buffer> buffer_;
    login_files files_;
    std::string id_, host_;
    common::unique_fd wake_; // an eventfd: new records while asleep, or the end of the run

    // Shared with the reception and the end of the run.
    std::atomic<bool> asleep_{false};
    std::atomic<bool> quit_{false}, left_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> drop_streak_{false};
    std::atomic<std::uint64_t> drops_reported_{0};
    std::atomic<bool> line_held_{true};
    bool keep_failure_reported_ = false; // the reception's
    json_record json_;                   // the reception's
    stamp_cache utc_stamps_;             // the reception's

    // The sender's own.
    struct out_record {
        int mid;
        buffer_position ticket;
        std::size_t size;
    };
    std::vector<out_record> out_;
    std::vector<int> control_mids_;
    enum class state { connecting, connected, refused, lost } state_ = state::connecting;
    int refusal_ = 0;
    int lost_reason_ = 0;
    bool was_connected = false; // this connection got as far as the broker's acceptance
    clock::time_point connected_at_{};
    int quick_losses_ = 0;    // connections in a row the broker closed soon after accepting them
    bool taken_over_ = false; // the last one was taken by another client with our id
    bool away_reported_ = false, takeover_reported_ = false, library_reported_ = false,
         files_reported_ = false;
    bool files_failed_ = false;
    // A broker that refused MQTT 5 as a protocol it does not speak (one of MQTT 3.1.1 only): the
    // next attempts speak 3.1.1, at once. Without MQTT 5 the broker names no maximum packet
    // size and no reason for a refusal.
    bool only_v311_ = false, again_at_once_ = false;
    clock::time_point library_tried_{};
    int line_state_sent_ = -1; // on this connection: -1 nothing yet, 0 offline, 1 online
    int line_state_mid_ = 0;   // its packet id, until the broker has it
    int lost_errno_ = 0;       // errno of a lost connection the library gave as MOSQ_ERR_ERRNO
};

sender* the_sender = nullptr; // made once, lives as long as the process

// The sender's thread takes no signal: it starts with all of them blocked, so stop signals
// reach only the reception's thread, which notes them and ends the run as without -m.
bool sender::start()
{
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_ || !buffer_->reopen_files()) {
        report(LOG_ERR, "Couldn't start publishing to %s: %s\n", plan_.url_text.c_str(),
               std::strerror(errno));
        return false;
    }
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        report(LOG_ERR, "Couldn't start publishing to %s: %s\n", plan_.url_text.c_str(), e.what());
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return true;
}

// The reception's side: one write into the buffer; the eventfd only when the sender sleeps.
void sender::append(std::string_view payload)
{
    if (!buffer_->append(payload)) {
        if (!keep_failure_reported_)
            report(LOG_ERR, "Couldn't keep a record for broker %s in %s: %s\n",
                   plan_.url_text.c_str(), buffer_->dir().c_str(), std::strerror(errno));
        keep_failure_reported_ = true;
    } else {
        keep_failure_reported_ = false;
    }
    if (buffer_->dropped() != drops_reported_.load(std::memory_order_relaxed) &&
        !drop_streak_.exchange(true)) {
        if (buffer_->last_drop_for_space())
            report(LOG_WARNING, "Buffer %s: file system full, dropping the oldest records\n",
                   buffer_->dir().c_str());
        else
            report(LOG_WARNING, "Buffer %s full (%" PRIu64 " bytes), dropping the oldest records\n",
                   buffer_->dir().c_str(), default_buffer_bound);
    }
    if (asleep_.exchange(false)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
}

void sender::append_record(std::string_view line, std::size_t text_at, const timespec* at)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (!plan_.json) {
        append(line);
        return;
    }
    timespec now{};
    if (!at) {
        ::clock_gettime(CLOCK_REALTIME, &now);
        at = &now;
    }
    append(
        json_.make(line.substr(std::min(text_at, line.size())), *at, utc_stamps_.stamp(*at, true)));
}

void sender::set_line_state(bool held)
{
    if (line_held_.exchange(held) == held || plan_.status_topic.empty() || !wake_)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// The end of a streak of drops: how many went, counted by the buffer.
void sender::report_drops_ended()
{
    if (!drop_streak_.load())
        return;
    const std::uint64_t now = buffer_->dropped();
    const std::uint64_t n = now - drops_reported_.exchange(now);
    drop_streak_ = false;
    if (n > 0)
        report(LOG_NOTICE, "Buffer %s: %" PRIu64 " oldest records dropped\n",
               buffer_->dir().c_str(), n);
}

void sender::report_away(int priority, const std::string& text)
{
    if (away_reported_)
        return;
    away_reported_ = true;
    report(priority, "%s\n", text.c_str());
}

// Waits for `d`, or until the end of the run.
void sender::wait(clock::duration d)
{
    const auto end = clock::now() + d;
    while (!quit_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{wake_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) {
            std::uint64_t n;
            [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &n, sizeof n);
        }
    }
}

bool sender::library_ready()
{
    if (library_loaded)
        return true;
    if (clock::now() - library_tried_ < reread_after)
        return false;
    library_tried_ = clock::now();
    if (const auto error = load_mosquitto()) {
        if (!library_reported_)
            report(LOG_ERR, "Couldn't load the MQTT client library: %s\n", error->c_str());
        library_reported_ = true;
        return false;
    }
    if (library_reported_)
        report(LOG_NOTICE, "Loaded the MQTT client library %s\n", mosquitto_library);
    mq.lib_init();
    return true;
}

bool sender::files_ready()
{
    if (files_.due(plan_, files_failed_ || !files_.usable))
        files_.read(plan_);
    if (!files_.usable) {
        if (!files_reported_)
            report(LOG_ERR, "%s; records wait in the buffer\n", files_.problem.c_str());
        files_reported_ = true;
        return false;
    }
    files_reported_ = false;
    return true;
}

void sender::run()
{
    auto retry = clock::duration(first_retry);
    while (!quit_) {
        if (!library_ready() || !files_ready()) {
            wait(1s); // files are looked at again each second, read again when changed
            continue;
        }
        const auto began = clock::now();
        const outcome o = connect_and_send();
        if (o == outcome::finished)
            break;
        files_failed_ = o == outcome::refused;
        // A connection that lasted starts the waits over; a takeover waits longest, so that
        // two clients with one id do not take the connection from each other in a loop.
        if (clock::now() - began > last_retry)
            retry = first_retry;
        if (taken_over_)
            retry = last_retry;
        if (std::exchange(again_at_once_, false))
            continue;
        wait(retry);
        retry = std::min<clock::duration>(retry * 2, last_retry);
    }
    left_ = true;
}

// The TLS library's question for the passphrase of a client key: there is none to give.
int no_passphrase(char*, int, int, void*)
{
    return 0;
}

bool sender::set_up(mosquitto* m)
{
    mq.int_option(m, MOSQ_OPT_PROTOCOL_VERSION, only_v311_ ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    mq.on_connect(m, on_connect);
    mq.on_disconnect(m, on_disconnect);
    mq.on_publish(m, on_publish);
    if (files_.login &&
        mq.username_pw_set(m, files_.login->user.c_str(),
                           files_.login->password.empty()
                               ? nullptr
                               : files_.login->password.c_str()) != MOSQ_ERR_SUCCESS)
        return false;
    if (plan_.url.tls) {
        const auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        if (plan_.ca_file.empty())
            mq.int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        // The certificate must name the host of the URL: the library checks it unless told
        // not to, which it never is here. A client key that asks for a passphrase is refused
        // (no_passphrase) rather than asked for on a terminal.
        if (mq.tls_set(m, c(plan_.ca_file), plan_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                       c(plan_.cert_file), c(plan_.key_file), no_passphrase) != MOSQ_ERR_SUCCESS)
            return false;
    }
    if (plan_.will &&
        mq.will_set(m, plan_.will->topic.c_str(), static_cast<int>(plan_.will->payload.size()),
                    plan_.will->payload.data(), 1, plan_.will->retain, nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    return true;
}

sender::outcome sender::connect_and_send()
{
    mosquitto* m = mq.create(id_.c_str(), true, this);
    if (!m) {
        report_away(LOG_ERR, message("Couldn't make an MQTT client: %s", std::strerror(errno)));
        return outcome::lost;
    }
    state_ = state::connecting;
    was_connected = false;
    lost_reason_ = 0;
    line_state_sent_ = -1;
    lost_errno_ = 0;
    out_.clear();
    control_mids_.clear();
    buffer_->rewind();
    outcome result = outcome::lost;
    // The name lookup happens here, in this thread; the connection itself goes on below.
    int rc = set_up(m)
                 ? mq.connect_async(m, host_.c_str(), plan_.url.port, keepalive_seconds, nullptr)
                 : MOSQ_ERR_INVAL;
    if (rc != MOSQ_ERR_SUCCESS) {
        const int error = errno;
        const std::string why = tls_session_refused(rc, error) ? tls_refusal()
                                : rc == MOSQ_ERR_ERRNO         ? std::string(std::strerror(error))
                                                               : said(mq.strerror(rc));
        report_away(LOG_WARNING, message("Couldn't connect to broker %s: %s",
                                         plan_.url_text.c_str(), why.c_str()));
        mq.destroy(m);
        return outcome::lost;
    }
    const auto deadline = clock::now() + connect_timeout;
    while (!quit_) {
        if (state_ == state::refused && refusal_ == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION &&
            !only_v311_) {
            only_v311_ = again_at_once_ = true;
            report(LOG_NOTICE, "Broker %s speaks no MQTT 5: MQTT 3.1.1 from now on\n",
                   plan_.url_text.c_str());
            break;
        }
        if (state_ == state::refused) {
            // An MQTT 3.1.1 broker's refusals are numbered apart from MQTT 5's reason codes.
            const char* why = only_v311_ && refusal_ < 128 ? mq.connack_string(refusal_)
                                                           : mq.reason_string(refusal_);
            report_away(LOG_ERR, message("Broker %s refused the connection: %s",
                                         plan_.url_text.c_str(), said(why).c_str()));
            result = outcome::refused;
            break;
        }
        if (state_ == state::lost)
            break;
        if (state_ == state::connecting && clock::now() > deadline) {
            report_away(LOG_WARNING, message("Couldn't connect to broker %s: no answer in %lld s",
                                             plan_.url_text.c_str(),
                                             static_cast<long long>(connect_timeout.count())));
            break;
        }
        if (state_ == state::connected && !plan_.status_topic.empty() &&
            line_state_sent_ != static_cast<int>(line_held_.load()))
            send_line_state(m);
        const bool took = state_ == state::connected && fill_window(m);
        // Asleep only while there is room in the window and nothing to put in it: then a new
        // record wakes the thread. Otherwise acknowledgements do. A record that could not be
        // taken (a segment that cannot be read) is tried again after the wait, not in a loop.
        const bool room = state_ == state::connected && out_.size() < window;
        if (room) {
            asleep_ = true;
            if (took && buffer_->has_untaken()) {
                asleep_ = false;
                continue;
            }
        }
        const int s = mq.socket(m);
        pollfd p[2] = {{wake_.get(), POLLIN, 0},
                       {s, static_cast<short>(POLLIN | (mq.want_write(m) ? POLLOUT : 0)), 0}};
        const int n = ::poll(p, s >= 0 ? 2 : 1, 1000);
        asleep_ = false;
        if (n > 0 && (p[0].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
        }
        // Connected, the socket is served as poll found it; before that the library's own
        // loop takes the connection through its steps (TCP, TLS, the broker's answer).
        if (state_ == state::connected && n > 0 && s >= 0) {
            rc = MOSQ_ERR_SUCCESS;
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
                rc = mq.loop_read(m, 1);
            if (rc == MOSQ_ERR_SUCCESS && (p[1].revents & POLLOUT))
                rc = mq.loop_write(m, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mq.loop_misc(m);
        } else {
            rc = mq.loop(m, 0, 1);
        }
        if (rc != MOSQ_ERR_SUCCESS && state_ != state::refused) {
            if (state_ == state::connected || state_ == state::connecting)
                state_ = state::lost;
            if (lost_reason_ == 0) {
                lost_reason_ = -rc;
                lost_errno_ = errno;
            }
        }
        if (state_ == state::connected)
            buffer_->save_position();
    }
    if (quit_) {
        // The end of the run: a clean disconnect, so that the broker does not publish a will;
        // with -a the run says "offline" itself first.
        if (state_ == state::connected && !plan_.status_topic.empty())
            say_offline_at_end(m);
        mq.disconnect(m);
        mq.loop(m, 0, 1);
        result = outcome::finished;
    } else if (state_ == state::lost) {
        // A broker closes the connection of a client when another one connects with its id: in
        // MQTT 5 it may say so; mosquitto 2.0 just closes it. A connection closed by the broker
        // soon after it accepted it, twice in a row, is taken for that.
        const bool quick =
            was_connected && clock::now() - connected_at_ < 60s &&
            (lost_reason_ == -MOSQ_ERR_CONN_LOST || lost_reason_ == MQTT_RC_SESSION_TAKEN_OVER);
        quick_losses_ = quick ? quick_losses_ + 1 : 0;
        taken_over_ = lost_reason_ == MQTT_RC_SESSION_TAKEN_OVER || quick_losses_ >= 2;
        if (taken_over_) {
            if (!takeover_reported_)
                report(LOG_ERR,
                       lost_reason_ == MQTT_RC_SESSION_TAKEN_OVER
                           ? "Broker %s: another client with the id %s took the connection over\n"
                           : "Broker %s closed the connection again right after accepting it: "
                             "another client with the id %s takes it over\n",
                       plan_.url_text.c_str(), id_.c_str());
            takeover_reported_ = true;
            away_reported_ = true;
        } else {
            if (lost_reason_ == -MOSQ_ERR_ERRNO)
                errno = lost_errno_;
            std::string why = lost_reason_ > 0   ? said(mq.reason_string(lost_reason_))
                              : lost_reason_ < 0 ? said(mq.strerror(-lost_reason_))
                                                 : "closed";
            if (!was_connected && tls_session_refused(-lost_reason_, lost_errno_))
                why = tls_refusal();
            // Lost before the broker's answer (a TLS handshake it failed, a broker that closed
            // at once): the connection never was.
            if (!was_connected)
                report_away(LOG_WARNING, message("Couldn't connect to broker %s: %s",
                                                 plan_.url_text.c_str(), why.c_str()));
            else
                report_away(LOG_WARNING,
                            message("Lost the connection to broker %s: %s, buffering records",
                                    plan_.url_text.c_str(), why.c_str()));
        }
    }
    connected_ = false;
    buffer_->rewind();
    out_.clear();
    mq.destroy(m);
    // What the broker acknowledged last is not sent again by the next run.
    if (was_connected)
        buffer_->save_position(0ms);
    return result;
}

void sender::send_control_messages(mosquitto* m)
{
    for (const control_message& c : plan_.on_connect) {
        int mid = 0;
        if (mq.publish(m, &mid, c.topic.c_str(), static_cast<int>(c.payload.size()),
                       c.payload.data(), 1, c.retain, nullptr) == MOSQ_ERR_SUCCESS)
            control_mids_.push_back(mid);
    }
    if (!plan_.status_topic.empty())
        send_line_state(m);
}

// A broker that wants a client certificate ends the TLS session of a client without one, or
// with one it does not trust, once the handshake is through: where its answer should come (or,
// on the loopback, already in the connect call) the library finds the session closed, as a lost
// connection or an error whose errno is EPROTO, or even 0.
bool sender::tls_session_refused(int rc, int error) const
{
    return plan_.url.tls &&
           (rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && (error == EPROTO || error == 0)));
}

std::string sender::tls_refusal() const
{
    return "the broker closed the TLS session before its answer; " +
           (plan_.cert_file.empty()
                ? std::string("it may ask for a client certificate (-e)")
                : "it may not take the client certificate '" + plan_.cert_file + "'");
}

// -a: the line's state as it is now, retained, on the status topic.
void sender::send_line_state(mosquitto* m)
{
    const bool held = line_held_;
    const char* say = held ? status_online : status_offline;
    int mid = 0;
    if (mq.publish(m, &mid, plan_.status_topic.c_str(), static_cast<int>(std::strlen(say)), say, 1,
                   true, nullptr) != MOSQ_ERR_SUCCESS)
        return; // not connected any more: said again on the next connection
    line_state_sent_ = held ? 1 : 0;
    line_state_mid_ = mid;
    control_mids_.push_back(mid);
}

// -a at the end of the run: "offline", and a moment for the broker to acknowledge it before
// the connection closes (it has it once it was sent: the disconnect follows it).
void sender::say_offline_at_end(mosquitto* m)
{
    line_held_ = false;
    send_line_state(m);
    const auto end = clock::now() + 300ms;
    while (state_ == state::connected && clock::now() < end &&
           std::find(control_mids_.begin(), control_mids_.end(), line_state_mid_) !=
               control_mids_.end()) {
        if (mq.loop(m, 20, 1) != MOSQ_ERR_SUCCESS)
            break;
    }
}

bool sender::fill_window(mosquitto* m)
{
    bool took = false;
    while (out_.size() < window) {
        std::optional<taken_record> r = buffer_->take();
        if (!r)
            return took;
        took = true;
        int mid = 0;
        const int rc =
            mq.publish(m, &mid, plan_.url.topic.c_str(), static_cast<int>(r->payload.size()),
                       r->payload.data(), 1, false, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            out_.push_back({mid, r->ticket, r->payload.size()});
            continue;
        }
        if (rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE) {
            // Larger than the broker takes: it would refuse it at every attempt, and the
            // records after it would never go.
            report(LOG_ERR, "Record of %zu bytes is larger than broker %s takes, skipped\n",
                   r->payload.size(), plan_.url_text.c_str());
            buffer_->acknowledge(r->ticket);
            continue;
        }
        // Not connected any more: the record is sent again after the reconnection.
        state_ = state::lost;
        lost_reason_ = -rc;
        return took;
    }
    return took;
}

void sender::on_connect(mosquitto* m, void* self, int rc, int, const mosquitto_property*)
{
    sender& s = *static_cast<sender*>(self);
    if (rc != 0) {
        s.state_ = state::refused;
        s.refusal_ = rc;
        return;
    }
    s.state_ = state::connected;
    s.was_connected = true;
    s.connected_at_ = clock::now();
    s.connected_ = true;
    s.files_failed_ = false;
    if (s.away_reported_) {
        s.away_reported_ = false;
        report(LOG_NOTICE, "Connected to broker %s, %" PRIu64 " records waiting\n",
               s.plan_.url_text.c_str(), s.buffer_->waiting());
    }
    s.send_control_messages(m);
}

void sender::on_disconnect(mosquitto*, void* self, int rc, const mosquitto_property*)
{
    sender& s = *static_cast<sender*>(self);
    s.connected_ = false;
    if (s.state_ == state::refused)
        return;
    s.state_ = state::lost;
    // The broker's reason codes are 128 and more; the library's own codes are kept negative.
    s.lost_reason_ = rc >= 128 ? rc : -rc;
}

void sender::on_publish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*)
{
    sender& s = *static_cast<sender*>(self);
    const auto o = std::find_if(s.out_.begin(), s.out_.end(),
                                [&](const out_record& x) { return x.mid == mid; });
    if (o == s.out_.end()) {
        std::erase(s.control_mids_, mid);
        return;
    }
    if (rc == MQTT_RC_PACKET_TOO_LARGE) {
        report(LOG_ERR, "Record of %zu bytes is larger than broker %s takes, skipped\n", o->size,
               s.plan_.url_text.c_str());
    } else if (rc >= 128) {
        // Refused for another reason (not authorized for the topic, a quota): the record stays
        // and goes again after a new connection.
        s.report_away(LOG_ERR, message("Broker %s refused a record: %s", s.plan_.url_text.c_str(),
                                       said(mq.reason_string(rc)).c_str()));
        s.state_ = state::lost;
        s.lost_reason_ = rc;
        return;
    }
    s.buffer_->acknowledge(o->ticket);
    s.out_.erase(o);
    s.report_drops_ended();
}

void sender::finish(std::chrono::milliseconds limit)
{
    // Acknowledgements of what is out and waiting, while the broker is there; after a stop
    // signal half a second at most.
    const auto began = clock::now();
    auto end = began + limit;
    bool stop_seen = false;
    while (clock::now() < end && connected_ && buffer_->waiting() > 0) {
        if (stop_signal() && !stop_seen) {
            stop_seen = true;
            end = std::min(end, clock::now() + 500ms);
        }
        std::this_thread::sleep_for(10ms);
    }
    quit_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    // The thread leaves what it is doing unless it is inside a name lookup or a TLS library
    // call; those are not waited for. With -a it says "offline" first (300 ms at most).
    for (int i = 0; i < 50 && !left_; ++i)
        std::this_thread::sleep_for(10ms);
    buffer_->save_position(0ms);
    if (buffer_->dropped() != drops_reported_)
        drop_streak_ = true;
    report_drops_ended();
}

// The client id's random part, made once for a board's buffer and kept in it.
std::string buffer_tag(const std::string& dir)
{
    const std::string path = dir + "/id";
    if (const auto text = read_file(path); text && text->size() == 17 && text->back() == '\n')
        return text->substr(0, 16);
    unsigned char raw[8] = {};
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        const auto t = clock::now().time_since_epoch().count() ^ ::getpid();
        std::memcpy(raw, &t, std::min(sizeof raw, sizeof t));
    }
    char tag[18];
    for (std::size_t i = 0; i < sizeof raw; ++i)
        std::snprintf(tag + 2 * i, 3, "%02x", raw[i]);
    tag[16] = '\n';
    tag[17] = '\0';
    const std::string temp = path + ".new";
    {
        const common::unique_fd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
        if (fd && common::write_all(fd.get(), tag, 17))
            ::rename(temp.c_str(), path.c_str());
    }
    return std::string(tag, 16);
}

// Makes `path` and the directories above it that are missing (-q$HOME/.local/state/meterd on
// an account that has no ~/.local/state yet). False with errno when one cannot be made.
bool make_directories(const std::string& path)
{
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool valid_topic(std::string_view t)
{
    if (t.empty() || t.size() > longest_topic || t.starts_with('$') ||
        t.find_first_of("+#") != std::string_view::npos)
        return false;
    // UTF-8 as MQTT takes it: well formed, no control characters, no surrogates.
    for (std::size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
        if (more < 0 || c > 0xF4 || i + static_cast<std::size_t>(more) >= t.size())
            return false;
        std::uint32_t cp = c & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            const auto x = static_cast<unsigned char>(t[i + static_cast<std::size_t>(k)]);
            if ((x & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (x & 0x3F);
        }
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            (cp >= 0x80 && cp <= 0x9F))
            return false;
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

} // namespace

std::optional<broker_url> parse_broker_url(std::string_view text)
{
    broker_url u;
    if (text.starts_with("mqtt://")) {
        text.remove_prefix(7);
    } else if (text.starts_with("mqtts://")) {
        text.remove_prefix(8);
        u.tls = true;
    } else {
        return std::nullopt;
    }
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view authority = text.substr(0, slash);
    const std::string_view topic = text.substr(slash + 1);
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return std::nullopt;
        if (!rest.empty())
            port = rest.substr(1);
        if (host.size() == 2 || (!rest.empty() && port.empty()))
            return std::nullopt;
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty())
            return std::nullopt;
    }
    if (host.empty() || !valid_topic(topic))
        return std::nullopt;
    u.port = u.tls ? 8883 : 1883;
    if (!port.empty()) {
        long n = 0;
        for (const char c : port) {
            if (c < '0' || c > '9' || n > 65535)
                return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n < 1 || n > 65535)
            return std::nullopt;
        u.port = static_cast<int>(n);
    }
    u.host = host;
    u.topic = topic;
    return u;
}

std::optional<credentials> parse_credentials(std::string_view text)
{
    const auto next_line = [&text] {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return std::string(line);
    };
    credentials c;
    c.user = next_line();
    c.password = next_line();
    if (c.user.empty())
        return std::nullopt;
    return c;
}

std::string client_id(std::string_view host, std::string_view tag)
{
    std::string id = "meterd-";
    id += host.substr(0, 40);
    for (std::size_t i = 7; i < id.size(); ++i) {
        const char c = id[i];
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!kept)
            id[i] = '_';
    }
    id += '-';
    id += tag;
    return id;
}

std::string board_buffer_name(std::string_view device_argument)
{
    if (device_argument.starts_with("/dev/"))
        device_argument.remove_prefix(5);
    std::string name(device_argument.substr(0, 200));
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty() || name.starts_with('.'))
        name.insert(name.begin(), '_');
    return name;
}

std::optional<publish_plan> plan_publishing(const settings& s, std::string_view device_argument)
{
    const std::string& url_text = *s.broker;
    const std::optional<std::string>& credentials_file = s.credentials_file;
    const std::optional<std::string>& buffer_dir = s.buffer_dir;
    publish_plan p;
    p.url_text = url_text;
    p.url = *parse_broker_url(url_text); // checked by the option scan
    p.json = s.json;
    if (s.availability) {
        p.status_topic = p.url.topic + status_subtopic;
        p.will = control_message{p.status_topic, status_offline, true};
    }
    // The buffer first: without it nothing is published, and the rest need not be said.
    std::string base;
    if (buffer_dir)
        base = *buffer_dir;
    else if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state)
        base = std::string(state).substr(0, std::string(state).find(':'));
    else
        base = default_buffer_dir;
    base = absolute(base);
    p.buffer_dir = base + "/" + board_buffer_name(device_argument);
    if (!make_directories(base)) {
        std::fprintf(stderr, "Couldn't make buffer directory '%s': %s; records are not published\n",
                     base.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::unique_ptr<record_buffer> buffer = record_buffer::open(p.buffer_dir);
    if (!buffer && errno == EBUSY) {
        std::fprintf(stderr,
                     "Buffer directory '%s' is in use by another run; records are not published\n",
                     p.buffer_dir.c_str());
        return std::nullopt;
    }
    if (!buffer) {
        std::fprintf(stderr, "Couldn't use buffer directory '%s': %s; records are not published\n",
                     p.buffer_dir.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    for (const std::string& r : buffer->repairs())
        std::fprintf(stderr, "Buffer %s: %s\n", p.buffer_dir.c_str(), r.c_str());
    if (const std::uint64_t n = buffer->waiting())
        std::fprintf(stderr, "Buffer %s: %" PRIu64 " records from an earlier run for %s\n",
                     p.buffer_dir.c_str(), n, url_text.c_str());
    buffer->close_files(); // the detach keeps no other descriptor; opened again after it

    // Loaded before the detach, so that a missing library is seen where meterd was started.
    if (const auto error = load_mosquitto())
        std::fprintf(stderr,
                     "Couldn't load the MQTT client library: %s; records wait in the buffer "
                     "(install libmosquitto1)\n",
                     error->c_str());
    // The credentials and the client certificate: the file of the option, else the one systemd
    // hands over.
    const auto handed_over = [](const char* name) {
        const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (!dir || !*dir)
            return std::string();
        const std::string candidate = std::string(dir) + "/" + name;
        return ::access(candidate.c_str(), F_OK) == 0 ? candidate : std::string();
    };
    p.credentials_file =
        credentials_file ? absolute(*credentials_file) : handed_over(credential_name);
    if (s.ca_file)
        p.ca_file = absolute(*s.ca_file);
    // One PEM file holds the certificate (with its chain) and the key; the TLS library reads
    // each from it.
    std::string cert = s.client_cert_file ? absolute(*s.client_cert_file)
                                          : handed_over(client_cert_credential_name);
    if (!cert.empty() && !p.url.tls) {
        if (s.client_cert_file)
            std::fprintf(stderr, "Client certificate '%s' is for mqtts:// only; not used\n",
                         cert.c_str());
        cert.clear();
    }
    p.cert_file = p.key_file = cert;
    login_files files;
    files.read(p);
    if (!files.usable)
        std::fprintf(stderr, "%s; records wait in the buffer\n", files.problem.c_str());

    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    const std::string id = client_id(host, buffer_tag(p.buffer_dir));
    the_sender = new sender(p, std::move(buffer), std::move(files), id);
    return p;
}

int publishing_descriptor()
{
    return the_sender ? the_sender->hold_descriptor() : -1;
}

void start_publishing(const publish_plan&)
{
    if (the_sender && the_sender->start())
        detail::publishing = true;
}

void finish_publishing(std::chrono::milliseconds limit)
{
    if (!detail::publishing)
        return;
    detail::publishing = false;
    the_sender->finish(limit);
}

void publish_line_state(bool held)
{
    if (the_sender)
        the_sender->set_line_state(held);
}

void detail::publish(std::string_view line, std::size_t text_at, const timespec* at)
{
    const int saved_errno = errno;
    the_sender->append_record(line, text_at, at);
    errno = saved_errno;
}

} // namespace portcall
