// The single-instance guard on POSIX: flock on a lock file and a Unix stream socket beside it.
#include "platform/app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/worker_set.hpp"
#include "platform/paths.hpp"

namespace vostrel::platform::app {

namespace {

constexpr std::string_view kNoDir = "no folder for the single-instance lock";
constexpr std::string_view kListenerNote = "vostrel: second starts cannot reach this instance: ";
constexpr std::string_view kRefusedPeerNote = "vostrel: refused a second-start message from another user";
constexpr std::string_view kRefusedListenerNote = "vostrel: the running instance's socket belongs to another user";
constexpr auto kConnectPatience = std::chrono::seconds(3);
constexpr auto kConnectPause = std::chrono::milliseconds(50);
constexpr int kPeerTimeoutMs = 2000;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void note(std::string_view text, std::string_view detail = "") {
  std::string line = std::string(text) + std::string(detail) + "\n";
  std::fputs(line.c_str(), stderr);
}

void set_timeouts(int fd) {
  timeval tv{.tv_sec = kPeerTimeoutMs / 1000, .tv_usec = (kPeerTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads exactly n bytes; false on end, error or time-out.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A peer that closes early must not end this process with SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A socket address for the path. Unix socket paths are limited to 107 bytes; a longer one is
// reached through the folder held open, as "/proc/self/fd/N/NAME", for as long as `folder` lives.
struct SocketAddress {
  sockaddr_un address{};
  common::UniqueFd folder;
};

bool fill_address(const std::string& text, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

std::optional<SocketAddress> socket_address(const std::filesystem::path& path) {
  SocketAddress out;
  if (fill_address(path.native(), out.address)) return out;
  out.folder = common::UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.folder) return std::nullopt;
  std::string through = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + path.filename().string();
  if (!fill_address(through, out.address)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::filesystem::path> single_instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::filesystem::path(runtime);
  return app_data_dir();
}

std::string encode_handover_message(const std::vector<std::string>& argv, const std::string& cwd) {
  Json message = Json::object();
  message["argv"] = argv;
  message["cwd"] = cwd;
  // Arguments need not be UTF-8; a byte that is not becomes U+FFFD rather than failing the start.
  std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string framed;
  framed.push_back(static_cast<char>((n >> 24) & 0xff));
  framed.push_back(static_cast<char>((n >> 16) & 0xff));
  framed.push_back(static_cast<char>((n >> 8) & 0xff));
  framed.push_back(static_cast<char>(n & 0xff));
  return framed + body;
}

std::optional<SecondStart> parse_handover_message(std::string_view body) {
  auto parsed = common::read_json_strict(body, {.max_depth = 4, .reject_duplicate_keys = true});
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return std::nullopt;
  auto argv = parsed->find("argv");
  auto cwd = parsed->find("cwd");
  if (argv == parsed->end() || !argv->is_array() || cwd == parsed->end() || !cwd->is_string()) return std::nullopt;
  SecondStart start;
  for (const auto& arg : *argv) {
    if (!arg.is_string()) return std::nullopt;
    start.argv.push_back(arg.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
  return start;
}

std::vector<std::string> current_argv() {
  std::vector<std::string> argv;
  auto text = common::read_file("/proc/self/cmdline");
  if (!text) return argv;
  std::string current;
  for (char c : *text) {
    if (c == '\0') {
      argv.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) argv.push_back(std::move(current));
  return argv;
}

std::string current_cwd() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// ---------------------------------------------------------------------------------------------

struct SingleInstanceGuard::State {
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  common::UniqueFd lock_fd;
  common::UniqueFd listen_fd;
  common::UniqueFd stop_read;
  common::UniqueFd stop_write;
  SecondStartCallback on_second_start;
  // The listener; its release joins it.
  common::WorkerSet listener;
  std::atomic<bool> released{false};

  void serve();
  void handle(int fd);
  void release();
  ~State() { release(); }
};

void SingleInstanceGuard::State::serve() {
  while (true) {
    pollfd fds[2] = {{.fd = listen_fd.get(), .events = POLLIN, .revents = 0},
                     {.fd = stop_read.get(), .events = POLLIN, .revents = 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const common::UniqueFd peer(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer) handle(peer.get());
    // The callback let the guard go: its descriptors are closed, nothing is left to wait on.
    if (released.load()) return;
  }
}

void SingleInstanceGuard::State::handle(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return;
  if (peer.uid != ::geteuid()) {
    note(kRefusedPeerNote);
    return;
  }
  set_timeouts(fd);
  unsigned char header[4];
  if (!read_exact(fd, reinterpret_cast<char*>(header), 4)) return;
  std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > kHandoverMessageCap) return;
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return;
  auto start = parse_handover_message(body);
  if (!start) return;
  if (on_second_start) on_second_start(std::move(start->argv), std::move(start->cwd));
}

void SingleInstanceGuard::State::release() {
  if (released.exchange(true)) return;
  if (stop_write) {
    char byte = 1;
    while (::write(stop_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // The stop byte ends its wait. The last handle may go on the listener itself (from inside a
  // callback): it is past its wait then and returns once this release does.
  listener.stop_and_join();
  if (listen_fd) {
    listen_fd.reset();
    // Only our own socket goes: a later instance may already have bound its own there after a
    // restart, but that happens only after this release.
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());
  }
  stop_read.reset();
  stop_write.reset();
  lock_fd.reset();
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
SingleInstanceGuard::~SingleInstanceGuard() { release(); }

void SingleInstanceGuard::release() {
  if (state_) state_->release();
  state_.reset();
}

std::filesystem::path SingleInstanceGuard::lock_path() const {
  return state_ ? state_->lock_path : std::filesystem::path();
}
std::filesystem::path SingleInstanceGuard::socket_path() const {
  return state_ ? state_->socket_path : std::filesystem::path();
}

namespace {

// Opens the listening socket beside the lock; the lock is ours, so a socket file left there is
// stale. Anything but a socket is left alone.
std::expected<common::UniqueFd, std::string> listen_on(const std::filesystem::path& path) {
  auto place = socket_address(path);
  if (!place) return std::unexpected("socket path too long: " + path.string());
  const sockaddr_un& address = place->address;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected("not a socket: " + path.string());
    ::unlink(path.c_str());
  }
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno_text("bind " + path.string()));
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return std::unexpected(errno_text("listen"));
  return fd;
}

HandedOver hand_over(const std::filesystem::path& path, const std::vector<std::string>& argv, const std::string& cwd,
                     common::Clock& clock) {
  auto place = socket_address(path);
  if (!place) return HandedOver{.delivered = false};
  const sockaddr_un& address = place->address;
  auto deadline = clock.monotonic_now() + kConnectPatience;
  while (true) {
    common::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return HandedOver{.delivered = false};
    const int fd = connection.get();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // The command line goes only to an instance of the same user.
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer ||
          peer.uid != ::geteuid()) {
        note(kRefusedListenerNote);
        return HandedOver{.delivered = false};
      }
      set_timeouts(fd);
      std::string message = encode_handover_message(argv, cwd);
      bool sent = send_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      // The running instance closes once it has read the message; wait for that, briefly.
      char byte;
      while (sent && ::read(fd, &byte, 1) > 0) {
      }
      return HandedOver{.delivered = sent};
    }
    int error = errno;
    connection.reset();
    // The holder of the lock may not be listening yet.
    if ((error != ENOENT && error != ECONNREFUSED) || clock.monotonic_now() >= deadline)
      return HandedOver{.delivered = false};
    clock.sleep_for(kConnectPause);
  }
}

}  // namespace

std::expected<std::variant<SingleInstanceGuard, HandedOver>, std::string> acquire_single_instance(
    const SingleInstanceOptions& options, const std::vector<std::string>& argv, const std::string& cwd,
    SecondStartCallback on_second_start) {
  std::filesystem::path dir = options.dir;
  if (dir.empty()) {
    auto found = single_instance_dir();
    if (!found) return std::unexpected(std::string(kNoDir));
    dir = *found;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir " + dir.string()));
  }
  auto state = std::make_shared<SingleInstanceGuard::State>();
  state->lock_path = dir / (options.identifier + std::string(kLockFileSuffix));
  state->socket_path = dir / (options.identifier + std::string(kSocketFileSuffix));

  state->lock_fd.reset(::open(state->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lock_fd) return std::unexpected(errno_text("open " + state->lock_path.string()));
  if (::flock(state->lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    state->lock_fd.reset();
    state->released = true;
    if (error != EWOULDBLOCK) {
      errno = error;
      return std::unexpected(errno_text("flock " + state->lock_path.string()));
    }
    common::Clock& clock = options.clock ? *options.clock : common::system_clock();
    return hand_over(state->socket_path, argv, cwd, clock);
  }

  SingleInstanceGuard guard;
  guard.state_ = state;
  auto listening = listen_on(state->socket_path);
  if (!listening) {
    // The lock alone still keeps a second instance out; only the hand-over is lost.
    note(kListenerNote, listening.error());
    return guard;
  }
  state->listen_fd = std::move(*listening);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  state->stop_read.reset(pipe_fds[0]);
  state->stop_write.reset(pipe_fds[1]);
  state->on_second_start = std::move(on_second_start);
  // The thread holds the state itself, not the guard, so a moved guard keeps working, and a
  // guard let go from inside the callback leaves the thread a state to return through.
  auto started = state->listener.start("instance-guard", [state](std::stop_token) { state->serve(); });
  if (!started) return std::unexpected("listener thread: " + started.error());
  return guard;
}

// ---------------------------------------------------------------------------------------------

Plugin single_instance_plugin(SecondStartHandler on_second_start, SingleInstanceOptions options,
                              std::function<void(int)> exit_process) {
  auto guard = std::make_shared<SingleInstanceGuard>();
  if (!exit_process) {
    exit_process = [](int code) {
      std::fflush(nullptr);
      ::_exit(code);
    };
  }
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [guard, options, exit_process](App& app) -> std::expected<void, std::string> {
    auto taken = acquire_single_instance(options, current_argv(), current_cwd(), app.second_start_forwarder());
    if (!taken) return std::unexpected(taken.error());
    if (std::holds_alternative<HandedOver>(*taken)) {
      exit_process(0);
      return std::unexpected(std::string("another instance is running"));
    }
    *guard = std::move(std::get<SingleInstanceGuard>(*taken));
    app.on_release([guard] { guard->release(); });
    return {};
  };
  plugin.on_event = [on_second_start](App& app, RunEvent& event) {
    if (auto* start = std::get_if<SecondStart>(&event); start && on_second_start)
      on_second_start(app, start->argv, start->cwd);
  };
  return plugin;
}

}  // namespace vostrel::platform::app
