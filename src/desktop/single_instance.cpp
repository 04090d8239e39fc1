// Single instance. With a D-Bus session, GApplication forwards a second
// launch's arguments and working folder to the running copy. Without one,
// a lock file decides which copy runs and a Unix socket beside it carries
// the second launch's message.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gio/gunixsocketaddress.h>

#include "desktop/internal.hpp"

namespace zefo::desktop::detail {
namespace {

// State shared by the GApplication and fallback paths, allocated in single_instance_start and
// passed as callback data; app is weak, so callbacks do nothing once the app is gone. Only
// single_instance_stop frees it.
struct SingleInstance {
    std::weak_ptr<AppState> app;
    GApplication* gapp = nullptr;
    int lock_fd = -1;
    GSocketService* service = nullptr;
    std::string socket_path;
};

// Upper bound in bytes on a fallback message; on_incoming drops a connection once it has read more
// than this.
constexpr size_t kMaxMessage = 1 << 20;

// Catches exceptions from the handler so they never unwind through GLib's C callbacks; a missing
// handler drops the launch silently.
void deliver(const std::shared_ptr<AppState>& app, const std::vector<std::string>& args, const std::string& cwd) {
    if (!app->second_instance) return;
    try {
        app->second_instance(AppHandle(app), args, cwd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[desktop] second-instance handler failed: %s\n", e.what());
    }
}

// Runs in the primary copy for each forwarded launch; the returned 0 is the exit status reported
// back to the launching copy.
gint on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto app = static_cast<SingleInstance*>(data)->app.lock();
    if (!app) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    // The arguments are copied into strings before g_strfreev frees the array.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    deliver(app, args, cwd ? cwd : "");
    return 0;
}

// Message: cwd then every argument, each as a 4-byte little-endian length
// followed by its bytes.
void put(std::string& out, const std::string& text) {
    uint32_t n = uint32_t(text.size());
    // Example: a length of 258 is written as the bytes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xff));
    out += text;
}

std::optional<std::vector<std::string>> parse(const std::string& message) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < message.size()) {
        // Fewer than four bytes left for a length prefix means a truncated message, and the whole
        // message is rejected.
        if (message.size() - at < 4) return std::nullopt;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(message[at + i])) << (8 * i);
        at += 4;
        // Compares with the remaining size instead of computing at + n, so a huge length cannot
        // wrap around.
        if (message.size() - at < n) return std::nullopt;
        parts.push_back(message.substr(at, n));
        at += n;
    }
    // An empty message has no cwd part and is rejected; otherwise the first part is the cwd and
    // the rest are the arguments.
    if (parts.empty()) return std::nullopt;
    return parts;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto app = static_cast<SingleInstance*>(data)->app.lock();
    GSocket* socket = g_socket_connection_get_socket(connection);
    g_socket_set_timeout(socket, 2);  // a stuck peer cannot hold the event loop
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    std::string message;
    char buffer[4096];
    for (;;) {
        gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
        // Reads until the peer shuts its writing side (0) or a read fails or times out (negative).
        if (n <= 0) break;
        message.append(buffer, size_t(n));
        // An oversized message returns without the acknowledgement, so the sender's wait for '0'
        // fails.
        if (message.size() > kMaxMessage) return TRUE;
    }
    auto parts = parse(message);
    if (!parts) return TRUE;
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    // The one-byte '0' acknowledgement goes out and the connection is closed before the handler
    // runs, so the second copy can exit without waiting for the handler.
    g_output_stream_write_all(out, "0", 1, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    if (app) deliver(app, std::vector<std::string>(parts->begin() + 1, parts->end()), parts->front());
    return TRUE;
}

// Builds the message, connects to the primary's socket, sends all of it, half-closes and waits up
// to 5 s for the '0' acknowledgement; any failure returns false.
bool send_to_primary(const std::string& path, int argc, char** argv) {
    std::string message;
    gchar* cwd = g_get_current_dir();
    put(message, cwd);
    g_free(cwd);
    for (int i = 0; i < argc; ++i) put(message, argv[i]);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path that fills it exactly is refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The running copy may still be starting: try for up to 2 s.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int fd = -1;
    for (;;) {
        // A new socket each attempt; attempts repeat every 50 ms until the 2 s deadline passes.
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        close(fd);
        fd = -1;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_t sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error return instead of raising SIGPIPE.
        ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return false;
        }
        sent += size_t(n);
    }
    // Half-closing ends the primary's read loop, which must see the end of the message before it
    // parses and acknowledges.
    shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char ack = 0;
    bool ok = poll(&p, 1, 5000) == 1 && read(fd, &ack, 1) == 1 && ack == '0';
    close(fd);
    return ok;
}

// Returns true when this copy is the first (or when single instance cannot
// be arranged at all, in which case it runs alone).
bool start_fallback(SingleInstance& si, const std::string& id, int argc, char** argv) {
    // The lock and socket files sit in the user runtime directory, named after the application id.
    std::filesystem::path dir = g_get_user_runtime_dir();
    auto lock_path = (dir / (id + ".lock")).string();
    si.socket_path = (dir / (id + ".sock")).string();
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "[desktop] single instance is off: cannot open %s: %s\n", lock_path.c_str(),
                     std::strerror(errno));
        si.socket_path.clear();
        return true;
    }
    // Non-blocking exclusive lock: the copy that gets it is primary and keeps it as long as
    // lock_fd stays open; EWOULDBLOCK means another copy holds it, and any other error turns
    // single instance off.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err != EWOULDBLOCK) {
            std::fprintf(stderr, "[desktop] single instance is off: cannot lock %s: %s\n", lock_path.c_str(),
                         std::strerror(err));
            si.socket_path.clear();
            return true;
        }
        if (!send_to_primary(si.socket_path, argc, argv))
            std::fprintf(stderr, "[desktop] the running copy did not take the arguments of this launch\n");
        si.socket_path.clear();
        return false;
    }
    si.lock_fd = fd;
    // A socket file left by an earlier primary would make binding fail; holding the lock means no
    // running copy still listens on it, so it is removed.
    unlink(si.socket_path.c_str());
    si.service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(si.socket_path.c_str());
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(si.service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
        // A failed bind leaves this copy primary but unreachable by second launches.
        std::fprintf(stderr, "[desktop] second launches cannot reach this copy: %s\n", error->message);
        g_error_free(error);
        g_object_unref(si.service);
        si.service = nullptr;
    } else {
        // &si points into the object allocated by single_instance_start, which stays alive until
        // single_instance_stop.
        g_signal_connect(si.service, "incoming", G_CALLBACK(on_incoming), &si);
        g_socket_service_start(si.service);
    }
    g_object_unref(address);
    return true;
}

}  // namespace

// Prefers GApplication when the id is valid and registration yields a D-Bus connection, otherwise
// the lock file and socket. Returns false when this launch was handed to a running copy, after
// freeing its state.
bool single_instance_start(const std::shared_ptr<AppState>& app, int argc, char** argv) {
    auto* si = new SingleInstance;
    si->app = app;
    // Stored before either path runs, so single_instance_stop finds and frees it on every outcome.
    app->single_instance = si;
    const std::string& id = app->config.id;
    if (g_application_id_is_valid(id.c_str())) {
        si->gapp = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        GError* error = nullptr;
        // Registration that succeeds without a D-Bus connection also falls through to the
        // lock-file path.
        if (g_application_register(si->gapp, nullptr, &error) && g_application_get_dbus_connection(si->gapp)) {
            if (g_application_get_is_remote(si->gapp)) {
                // Hands argv and the working folder to the running copy and
                // waits for it to take them.
                g_application_run(si->gapp, argc, argv);
                single_instance_stop(*app);
                return false;
            }
            g_signal_connect(si->gapp, "command-line", G_CALLBACK(on_command_line), si);
            return true;
        }
        if (error) g_error_free(error);
        g_object_unref(si->gapp);
        si->gapp = nullptr;
    }
    bool first = start_fallback(*si, id, argc, argv);
    if (!first) single_instance_stop(*app);
    return first;
}

// The pointer is cleared before anything is released, so a second call returns at once.
void single_instance_stop(AppState& app) {
    auto* si = static_cast<SingleInstance*>(app.single_instance);
    if (!si) return;
    app.single_instance = nullptr;
    if (si->service) {
        g_socket_service_stop(si->service);
        g_socket_listener_close(G_SOCKET_LISTENER(si->service));
        g_object_unref(si->service);
        // The socket file is removed only by the copy that created the service listening on it.
        unlink(si->socket_path.c_str());
    }
    if (si->lock_fd >= 0) close(si->lock_fd);
    if (si->gapp) g_object_unref(si->gapp);
    delete si;
}

}  // namespace zefo::desktop::detail
