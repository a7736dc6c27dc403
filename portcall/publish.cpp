// Publishing record lines to an MQTT broker with the Paho asynchronous client: it keeps every
// message in its file persistence until the broker has acknowledged it (QoS 1), buffers while
// disconnected, drops the oldest beyond the bound, reconnects by itself, and on the next run
// sends what an earlier run left.
#include "publish.hpp"

#include "exit_status.hpp"
#include "fd.hpp"
#include "io.hpp"
#include "report.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include <MQTTAsync.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {
namespace {

// The client library is loaded by a run that publishes, and only by it: linked in, it and the
// TLS library below it would cost every run of portcall (a query lasts milliseconds) the
// relocation of thousands of symbols at its start.
constexpr char paho_library[] = "libpaho-mqtt3as.so.1"; // Debian's libpaho-mqtt1.3

struct paho_calls {
    decltype(&MQTTAsync_createWithOptions) createWithOptions = nullptr;
    decltype(&MQTTAsync_setCallbacks) setCallbacks = nullptr;
    decltype(&MQTTAsync_setConnected) setConnected = nullptr;
    decltype(&MQTTAsync_getPendingTokens) getPendingTokens = nullptr;
    decltype(&MQTTAsync_connect) connect = nullptr;
    decltype(&MQTTAsync_send) send = nullptr;
    decltype(&MQTTAsync_free) free = nullptr;
    decltype(&MQTTAsync_freeMessage) freeMessage = nullptr;
    decltype(&MQTTAsync_strerror) strerror = nullptr;
} paho;

// Loads the library and finds its calls; dlerror()'s text when that fails.
std::optional<std::string> load_paho()
{
    void* lib = ::dlopen(paho_library, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return std::string(::dlerror());
    bool found = true;
    const auto find = [&](auto& call, const char* name) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(::dlsym(lib, name));
        found = found && call;
    };
    find(paho.createWithOptions, "MQTTAsync_createWithOptions");
    find(paho.setCallbacks, "MQTTAsync_setCallbacks");
    find(paho.setConnected, "MQTTAsync_setConnected");
    find(paho.getPendingTokens, "MQTTAsync_getPendingTokens");
    find(paho.connect, "MQTTAsync_connect");
    find(paho.send, "MQTTAsync_send");
    find(paho.free, "MQTTAsync_free");
    find(paho.freeMessage, "MQTTAsync_freeMessage");
    find(paho.strerror, "MQTTAsync_strerror");
    if (!found)
        return std::string(paho_library) + ": a call is missing";
    return std::nullopt;
}

// The client's threads take no signal: each one starts with the mask of the thread that made
// it, so every call into the library runs with all signals blocked. Stop signals then reach
// only the reception's thread, which notes them and ends the run as without -m.
class signals_blocked {
  public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &was_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &was_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

  private:
    sigset_t was_;
};

// The client and what its callbacks (on the library's threads) share with the reception.
struct publisher {
    publish_plan plan; // the library keeps pointers into it
    std::string server_uri, id;
    MQTTAsync client = nullptr;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    // Messages handed over and not yet acknowledged: the buffer's fill.
    std::atomic<long> pending{0};
    // Oldest records dropped since the buffer filled up; reported when it ends.
    std::atomic<unsigned long> dropped{0};
    // Whether a failure to reach the broker, or its refusal, has been reported and the
    // reconnect not yet.
    std::atomic<bool> away_reported{false};
    std::atomic<bool> connected{false};
    // Whether a failed hand-over to the library has been reported (one per streak).
    bool send_failure_reported = false;
};

publisher* pub = nullptr; // made once, lives as long as the process

const char* connack_text(int code)
{
    switch (code) {
    case 1:
        return "unacceptable protocol version";
    case 2:
        return "client identifier rejected";
    case 3:
        return "server unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorized";
    default:
        return nullptr;
    }
}

// A failed connection attempt: reported once until the next connection.
void on_connect_failure(void*, MQTTAsync_failureData* response)
{
    if (pub->away_reported.exchange(true))
        return;
    const int code = response ? response->code : MQTTASYNC_FAILURE;
    if (const char* refusal = connack_text(code)) {
        report(LOG_ERR, "Broker %s refused the connection: %s\n", pub->plan.url_text.c_str(),
               refusal);
        return;
    }
    const char* why = response && response->message ? response->message : paho.strerror(code);
    report(LOG_WARNING, "Couldn't connect to broker %s: %s\n", pub->plan.url_text.c_str(),
           why ? why : "failed");
}

void on_connected(void*, char*)
{
    pub->connected = true;
    if (pub->away_reported.exchange(false))
        report(LOG_NOTICE, "Connected to broker %s\n", pub->plan.url_text.c_str());
}

// The first connection (on_connected may come for reconnections only).
void on_connect_success(void*, MQTTAsync_successData*)
{
    on_connected(nullptr, nullptr);
}

void on_connection_lost(void*, char* cause)
{
    pub->connected = false;
    if (pub->away_reported.exchange(true))
        return;
    report(LOG_WARNING, "Lost the connection to broker %s%s%s, buffering records\n",
           pub->plan.url_text.c_str(), cause ? ": " : "", cause ? cause : "");
}

void on_delivered(void*, MQTTAsync_token)
{
    --pub->pending;
    if (const unsigned long n = pub->dropped.exchange(0))
        report(LOG_NOTICE, "Records reach broker %s again, %lu oldest dropped\n",
               pub->plan.url_text.c_str(), n);
}

// The client subscribes to nothing; the library asks for this callback all the same.
int on_message(void*, char* topic, int, MQTTAsync_message* m)
{
    paho.freeMessage(&m);
    paho.free(topic);
    return 1;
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
    if (path.starts_with('/'))
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

[[noreturn]] void fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s '%s': %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(common::exit_usage_or_failure);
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
    if (host.empty() || topic.empty() || topic.find_first_of("+#") != std::string_view::npos)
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

std::string client_id(std::string_view host, std::string_view topic)
{
    std::string id = "meterd-";
    id += host;
    id += '-';
    id += topic;
    for (std::size_t i = 7; i < id.size(); ++i) {
        const char c = id[i];
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!kept)
            id[i] = '_';
    }
    return id;
}

publish_plan plan_publishing_or_exit(const std::string& url_text,
                                     const std::optional<std::string>& credentials_file,
                                     const std::optional<std::string>& ca_file,
                                     const std::optional<std::string>& buffer_dir)
{
    publish_plan p;
    p.url_text = url_text;
    p.url = *parse_broker_url(url_text); // checked by the option scan
    // Loaded before the detach, so that a missing library is seen where meterd was started.
    if (const auto error = load_paho()) {
        std::fprintf(stderr, "Couldn't load the MQTT client library: %s\n", error->c_str());
        std::exit(common::exit_usage_or_failure);
    }
    // The credentials: the file of -k, else the one systemd hands over.
    std::string login_file;
    if (credentials_file) {
        login_file = *credentials_file;
    } else if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY"); dir && *dir) {
        const std::string candidate = std::string(dir) + "/" + credential_name;
        if (::access(candidate.c_str(), F_OK) == 0)
            login_file = candidate;
    }
    if (!login_file.empty()) {
        const auto text = read_file(login_file);
        if (!text)
            fail("Couldn't read credentials", login_file);
        p.login = parse_credentials(*text);
        if (!p.login) {
            errno = EINVAL;
            fail("No user name in credentials", login_file);
        }
    }
    if (ca_file) {
        if (::access(ca_file->c_str(), R_OK) != 0)
            fail("Couldn't read CA file", *ca_file);
        p.ca_file = absolute(*ca_file);
    }
    std::string dir;
    if (buffer_dir)
        dir = *buffer_dir;
    else if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state)
        dir = std::string(state).substr(0, std::string(state).find(':'));
    else
        dir = default_buffer_dir;
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        fail("Couldn't make buffer directory", dir);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        fail("Couldn't use buffer directory", dir);
    p.buffer_dir = absolute(dir);
    return p;
}

bool start_publishing(const publish_plan& plan)
{
    const signals_blocked blocked;
    pub = new publisher;
    pub->plan = plan;
    const broker_url& u = pub->plan.url;
    pub->server_uri = (u.tls ? "ssl://" : "tcp://") + u.host + ":" + std::to_string(u.port);
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    pub->id = client_id(host, u.topic);

    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.sendWhileDisconnected = 1;
    create.allowDisconnectedSendAtAnyTime = 1; // also before the first connection
    create.maxBufferedMessages = publish_buffer_records;
    create.deleteOldestMessages = 1;
    create.restoreMessages = 1; // what the run before left
    create.MQTTVersion = MQTTVERSION_3_1_1;
    int rc = paho.createWithOptions(&pub->client, pub->server_uri.c_str(), pub->id.c_str(),
                                    MQTTCLIENT_PERSISTENCE_DEFAULT,
                                    const_cast<char*>(pub->plan.buffer_dir.c_str()), &create);
    if (rc == MQTTASYNC_SUCCESS)
        rc = paho.setCallbacks(pub->client, nullptr, on_connection_lost, on_message, on_delivered);
    if (rc == MQTTASYNC_SUCCESS)
        rc = paho.setConnected(pub->client, nullptr, on_connected);
    if (rc != MQTTASYNC_SUCCESS) {
        report(LOG_ERR, "Couldn't start the client for broker %s: %s\n", plan.url_text.c_str(),
               paho.strerror(rc));
        return false;
    }
    // Messages restored from the buffer count towards its bound.
    MQTTAsync_token* tokens = nullptr;
    if (paho.getPendingTokens(pub->client, &tokens) == MQTTASYNC_SUCCESS && tokens) {
        long n = 0;
        while (tokens[n] != -1)
            ++n;
        pub->pending = n;
        paho.free(tokens);
    }

    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = 30;
    // The broker keeps the session, and the client sends again what was not acknowledged.
    conn.cleansession = 0;
    conn.automaticReconnect = 1;
    conn.minRetryInterval = 1;
    conn.maxRetryInterval = 30;
    conn.connectTimeout = 10;
    conn.onSuccess = on_connect_success;
    conn.onFailure = on_connect_failure;
    if (pub->plan.login) {
        conn.username = pub->plan.login->user.c_str();
        conn.password = pub->plan.login->password.c_str();
    }
    if (u.tls) {
        pub->ssl.trustStore = pub->plan.ca_file.empty() ? nullptr : pub->plan.ca_file.c_str();
        pub->ssl.enableServerCertAuth = 1;
        pub->ssl.verify = 1; // the certificate must name the host of the URL
        conn.ssl = &pub->ssl;
    }
    rc = paho.connect(pub->client, &conn);
    if (rc != MQTTASYNC_SUCCESS) {
        report(LOG_ERR, "Couldn't start the client for broker %s: %s\n", plan.url_text.c_str(),
               paho.strerror(rc));
        return false;
    }
    detail::publishing = true;
    return true;
}

void finish_publishing(std::chrono::milliseconds limit)
{
    if (!detail::publishing)
        return;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pub->connected && pub->pending > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void detail::publish(std::string_view line)
{
    const int saved_errno = errno;
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    {
        const signals_blocked blocked;
        // The library drops the oldest message when the buffer is full: report the first of a
        // streak.
        if (pub->pending >= publish_buffer_records) {
            if (pub->dropped++ == 0)
                report(LOG_WARNING, "Buffer for broker %s full (%d records), dropping the oldest\n",
                       pub->plan.url_text.c_str(), publish_buffer_records);
        } else {
            ++pub->pending;
        }
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        const int rc = paho.send(pub->client, pub->plan.url.topic.c_str(),
                                 static_cast<int>(line.size()), line.data(), 1, 0, &ro);
        if (rc != MQTTASYNC_SUCCESS) {
            --pub->pending;
            if (!pub->send_failure_reported)
                report(LOG_ERR, "Couldn't publish a record line to %s: %s\n",
                       pub->plan.url_text.c_str(), paho.strerror(rc));
            pub->send_failure_reported = true;
        } else {
            pub->send_failure_reported = false;
        }
    }
    errno = saved_errno;
}

} // namespace portcall
