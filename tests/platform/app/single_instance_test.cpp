// The single-instance guard: real processes started twice, the hand-over message, refused peers
// and release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "common/io.hpp"
#include "common/json.hpp"
#include "platform/app/headless.hpp"
#include "platform/app/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace vostrel::platform::app {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Second starts seen by a guard, for a test to wait on.
struct Inbox {
  // Guards `starts`, which the callback fills on the guard's listener thread while a test waits on
  // its own thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondStart> starts;

  // The returned callback captures `this`, so an Inbox must outlive the guard it is given to. The
  // tests declare the inbox before the guard, and destruction in reverse order then ends the guard
  // first.
  SecondStartCallback callback() {
    return [this](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard lock(mutex);
      starts.push_back(SecondStart{std::move(argv), std::move(cwd)});
      changed.notify_all();
    };
  }
  // True once at least `n` starts are in, false after 10 seconds without them. The predicate is
  // checked before sleeping, so a start that arrived before this call is not missed.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return starts.size() >= n; });
  }
};

// Takes the guard as the first instance would and moves it out of the result, so the caller owns
// the lock and the socket from here on. A hand-over instead of a guard fails the test.
SingleInstanceGuard take(const std::filesystem::path& dir, Inbox& inbox) {
  auto taken =
      acquire_single_instance({.identifier = "test", .dir = dir, .clock = nullptr}, {"first"}, "/", inbox.callback());
  EXPECT_TRUE(taken) << (taken ? "" : taken.error());
  EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard>(*taken));
  return std::move(std::get<SingleInstanceGuard>(*taken));
}

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so the path stays
  // null-terminated. A longer path would be cut silently, so this helper suits short folders only.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and waits until the guard has closed the connection.
void send_raw(const std::filesystem::path& path, const std::string& bytes) {
  int fd = connect_to(path);
  // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
  ASSERT_GE(fd, 0) << std::strerror(errno);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // the guard may close early
  ::shutdown(fd, SHUT_WR);
  char c;
  // Blocks until the guard closes its end: read then gives 0, or an error on a reset. Whatever the
  // guard sends back is thrown away. On return the guard is done with this connection, which lets
  // callers send messages strictly one after another.
  while (::read(fd, &c, 1) > 0) {
  }
  ::close(fd);
}

// Puts a four-byte length, highest byte first, before the body: 300 becomes 00 00 01 2c. `n` is
// not checked against the body, so a test can declare a false length.
std::string framed(std::uint32_t n, const std::string& body) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + body;
}

TEST(SingleInstanceMessage, EncodesAndReadsBack) {
  // Covers a space inside an argument, an empty argument and a two-byte UTF-8 character, which a
  // format split on spaces or null bytes could lose.
  const std::vector<std::string> argv = {"/opt/vostrel", "--flag", "two words", "", "caf\xc3\xa9"};
  std::string message = encode_handover_message(argv, "/home/u");
  // The parser takes the body without its four-byte length header. This check keeps the
  // `substr(4)` below from throwing on a shorter message.
  ASSERT_GE(message.size(), 4u);
  auto start = parse_handover_message(std::string_view(message).substr(4));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->argv, argv);
  EXPECT_EQ(start->cwd, "/home/u");
  // An argument that is not UTF-8 still goes across, its bad byte replaced.
  auto odd = parse_handover_message(std::string_view(encode_handover_message({"a\xff"}, "/")).substr(4));
  ASSERT_TRUE(odd);
  // The byte ff can't occur in UTF-8. It comes back as ef bf bd, the encoding of the replacement
  // character U+FFFD, while the `a` before it is kept.
  EXPECT_EQ(odd->argv, (std::vector<std::string>{"a\xef\xbf\xbd"}));
}

TEST(SingleInstanceGuardTest, SecondAcquireHandsOverAndReleaseFreesTheLock) {
  TempDir dir;
  Inbox inbox;
  auto guard = take(dir.path(), inbox);
  EXPECT_TRUE(std::filesystem::is_socket(guard.socket_path()));
  // The lock file is not inherited by children.
  int flags = ::fcntl(::open(guard.lock_path().c_str(), O_RDONLY | O_CLOEXEC), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);

  Inbox unused;
  // Both acquires run in this one process, so the guard has to be exclusive between two calls and
  // not just between two processes.
  auto second = acquire_single_instance({.identifier = "test", .dir = dir.path(), .clock = nullptr},
                                        {"second", "--open", "wizard"}, "/tmp", unused.callback());
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(std::get<HandedOver>(*second).delivered);
  // The message arrives on the listener thread, so the test waits before it reads `starts`. No
  // other start is sent afterwards, which is why the reads below take no lock.
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.starts[0].argv, (std::vector<std::string>{"second", "--open", "wizard"}));
  EXPECT_EQ(inbox.starts[0].cwd, "/tmp");

  // Both paths are copied before the release, so the checks after it do not depend on what a
  // released guard still reports.
  auto lock_path = guard.lock_path();
  auto socket_path = guard.socket_path();
  guard.release();
  // The lock file stays on disk and only the lock on it is let go. Deleting a lock file can let
  // two processes each lock a different file under the same name. The socket file does go.
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  Inbox again;
  // Taking the guard again with the old lock file still present shows that the lock itself counts,
  // not the file's existence.
  auto next = take(dir.path(), again);
  EXPECT_TRUE(next.held());
}

// Threads of this process with the name, from their names in /proc.
int threads_named(std::string_view name) {
  // Linux keeps at most 15 characters of a thread name, so a longer `name` would match nothing;
  // `instance-guard` has 14. The kernel ends the text in `comm` with a newline, hence the one
  // added for the comparison. A thread that ends during the walk has no readable file and is
  // skipped.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto comm = common::read_file(task.path() / "comm");
    if (comm && *comm == std::string(name) + "\n") ++count;
  }
  return count;
}

// The callback of a second start lets the guard go: the release runs on the listener, which
// cannot wait for itself; it must still end, not wait on the descriptors the release closed.
TEST(SingleInstanceGuardTest, AGuardLetGoFromItsOwnCallbackEndsItsListener) {
  TempDir dir;
  // The callback must be able to reach the guard before acquire has returned it. It therefore
  // shares this empty guard, which is filled by a move before any second start is made.
  auto box = std::make_shared<SingleInstanceGuard>();
  std::promise<void> released;
  auto taken = acquire_single_instance({.identifier = "test", .dir = dir.path(), .clock = nullptr}, {"first"}, "/",
                                       [box, &released](std::vector<std::string>, std::string) {
                                         box->release();
                                         // Set after `release()` has returned, so the waiting test
                                         // knows the release did not block on its own thread. A
                                         // promise takes one value only, and the test makes just
                                         // one second start.
                                         released.set_value();
                                       });
  ASSERT_TRUE(taken);
  *box = std::move(std::get<SingleInstanceGuard>(*taken));
  // Read before the second start, because from then on the listener may release the guard at any
  // moment.
  const auto socket_path = box->socket_path();

  Inbox unused;
  auto second = acquire_single_instance({.identifier = "test", .dir = dir.path(), .clock = nullptr}, {"second"}, "/",
                                        unused.callback());
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
  released.get_future().wait();
  // The future became ready after the release, so the socket file must already be gone. The
  // listener thread itself may still be running, so its end is checked separately below.
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  // The listener's end has no signal of its own: its name leaves the process's thread list.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threads_named("instance-guard") > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(threads_named("instance-guard"), 0) << "the listener still waits";
}

TEST(SingleInstanceGuardTest, FolderPathLongerThanASocketAddressStillHandsOver) {
  TempDir dir;
  // The two folder names and their separators add 122 characters, more than the 108 bytes that a
  // socket address holds for a path on Linux.
  auto deep = dir.path() / std::string(60, 'a') / std::string(60, 'b');
  std::filesystem::create_directories(deep);
  // Makes sure the test really covers the long case: if the path fitted, the rest would pass
  // without proving anything.
  ASSERT_GT((deep / "test.sock").native().size(), sizeof(sockaddr_un{}.sun_path));
  Inbox inbox;
  auto guard = take(deep, inbox);
  EXPECT_TRUE(std::filesystem::is_socket(guard.socket_path()));
  Inbox unused;
  // The second start goes through the same call as a real one; `connect_to` would cut this path
  // and miss the socket.
  auto second =
      acquire_single_instance({.identifier = "test", .dir = deep, .clock = nullptr}, {"again"}, "/", unused.callback());
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(std::get<HandedOver>(*second).delivered);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.starts[0].argv, (std::vector<std::string>{"again"}));
}

TEST(SingleInstanceGuardTest, StaleSocketOfAnEndedInstanceIsReplaced) {
  TempDir dir;
  // A socket file left by an instance that died without cleaning up.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Has to be the path the guard uses for the identifier `test`, or the stale file would not be in
  // its way. Bind creates the file and closing the descriptor leaves it there, so a later bind to
  // the same path fails until the file is removed.
  auto path = dir.path() / "test.instance.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  Inbox inbox;
  auto guard = take(dir.path(), inbox);
  // An empty callback is enough here, since this call is expected to hand over and never to
  // listen.
  auto second = acquire_single_instance({.identifier = "test", .dir = dir.path(), .clock = nullptr}, {"b"}, "/", {});
  ASSERT_TRUE(second && std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.starts[0].argv, std::vector<std::string>{"b"});
}

TEST(SingleInstanceGuardTest, MalformedMessagesAreDropped) {
  TempDir dir;
  Inbox inbox;
  auto guard = take(dir.path(), inbox);
  // This text is 24 bytes long. Thus `length beyond the data` declares 100 bytes but delivers 24,
  // and `trailing bytes` declares 27, which takes in the three question marks after the JSON. The
  // two-byte header needs its explicit size, since a plain C string would end at the first null.
  const std::string good = R"({"argv":["x"],"cwd":"/"})";
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"short header", std::string("\0\0", 2)},
      {"zero length", framed(0, "")},
      {"over the cap", framed(kHandoverMessageCap + 1, good)},
      {"length beyond the data", framed(100, good)},
      {"not json", framed(5, "hello")},
      {"array", framed(2, "[]")},
      {"argv not a list", framed(22, R"({"argv":"x","cwd":"/"})")},
      {"argument not text", framed(22, R"({"argv":[1],"cwd":"/"})")},
      {"cwd missing", framed(14, R"({"argv":["x"]})")},
      {"extra member", framed(32, R"({"argv":["x"],"cwd":"/","a":1})")},
      {"duplicate member", framed(34, R"({"argv":["x"],"cwd":"/","cwd":"/"})")},
      {"invalid utf-8", framed(24, std::string("{\"argv\":[\"\xff\"],\"cwd\":\"/\"}"))},
      {"trailing bytes", framed(27, good + "???")},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    // Returns only after the guard has closed the connection, so one bad message is dealt with
    // before the next is sent.
    send_raw(guard.socket_path(), bytes);
  }
  // A peer that connects and says nothing does not block the next one for good.
  int silent = connect_to(guard.socket_path());
  ASSERT_GE(silent, 0);
  send_raw(guard.socket_path(), framed(static_cast<std::uint32_t>(good.size()), good));
  ::close(silent);
  ASSERT_TRUE(inbox.wait_for(1));
  // `wait_for(1)` returns at the first start, whichever message caused it. The pause gives a
  // wrongly accepted one time to show up in the count below.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.starts.size(), 1u);
  EXPECT_EQ(inbox.starts[0].argv, std::vector<std::string>{"x"});
}

TEST(SingleInstanceGuardTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  Inbox inbox;
  auto guard = take(dir.path(), inbox);
  // Let the other user reach the socket at all, so that only the peer check can stop it.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(guard.socket_path().c_str(), 0666);
  // Encoded before the fork, so the child needs little more than system calls. The guard's
  // listener is a thread, and a forked child gets only the thread that called fork.
  std::string message = encode_handover_message({"intruder"}, "/");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after `setuid` the process has lost the right to change
    // it. The child leaves through `_exit`, so the guard and the temporary folder it inherited are
    // not destroyed there.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = connect_to(guard.socket_path());
    if (fd < 0) ::_exit(11);
    // The guard may close before the whole message is written.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  // The child ends only after its connection was closed, so the intruder's message has been dealt
  // with before the owner's is sent. Exit code 0 also proves that the child did connect: 10 means
  // the user change failed, 11 the connection.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not send";
  send_raw(guard.socket_path(), encode_handover_message({"owner"}, "/"));
  ASSERT_TRUE(inbox.wait_for(1));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(inbox.mutex);
  // One start, from the owner, shows both that the intruder was dropped and that the guard went on
  // serving after refusing it.
  ASSERT_EQ(inbox.starts.size(), 1u);
  EXPECT_EQ(inbox.starts[0].argv, std::vector<std::string>{"owner"});
}

TEST(SingleInstanceGuardTest, CommandLineGoesToNoListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  // Two pipes join the processes: `ready` tells the parent that the listener is up, `report`
  // carries back whether any bytes reached it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user holds the lock and listens where this user's instance would.
    ::close(report[0]);
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int lock = ::open((dir.path() / "test.instance.lock").c_str(), O_RDWR | O_CREAT, 0666);
    // The lock lasts until the child exits, so the parent's acquire finds it taken and must look
    // for the running instance at the socket.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(11);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir.path() / "test.instance.sock").c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(12);
    ::chmod(address.sun_path, 0666);
    if (::listen(listener, 4) != 0) ::_exit(13);
    // Written only after `listen`, since a connection made before that would be refused and the
    // test would pass for the wrong reason.
    if (::write(ready[1], "r", 1) != 1) ::_exit(14);
    int peer = ::accept(listener, nullptr, nullptr);
    // Limits a read on the accepted connection to two seconds, so the child still reports if its
    // peer neither sends nor closes.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t total = 0, got;
    while ((got = ::read(peer, buf, sizeof buf)) > 0) total += got;
    char count = static_cast<char>(total > 0 ? 1 : 0);
    if (::write(report[1], &count, 1) != 1) ::_exit(15);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char r;
  // The parent has closed its own write ends. If the child fails early, this read therefore
  // returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto taken =
      acquire_single_instance({.identifier = "test", .dir = dir.path(), .clock = nullptr}, {"secret-arg"}, "/", {});
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*taken));
  // The lock is taken, so there is no guard to return; the result is still a hand-over, but one
  // that was not delivered.
  EXPECT_FALSE(std::get<HandedOver>(*taken).delivered);
  // Starts at -1, so a failed read can't pass for the 0 that means no bytes arrived.
  char received = -1;
  EXPECT_EQ(::read(report[0], &received, 1), 1);
  EXPECT_EQ(received, 0) << "the other user's listener received bytes";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(report[0]);
  ::close(ready[0]);
}

// ---- Real processes

pid_t spawn_probe(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    std::vector<char*> argv;
    std::string program = test::built_file(INSTANCE_PROBE);
    argv.push_back(program.data());
    // `execv` wants writable, null-terminated strings. The pointers lead into `program` and this
    // copy, so neither may change after they are collected.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(121);
  }
  return pid;
}

// Waits for a child with a bound; -1 when it did not end in time (it is then killed).
int wait_exit(pid_t pid, std::chrono::seconds bound = 15s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal gives 128 plus its number, so SIGKILL, 9, gives 137. While the
    // child runs, waitpid returns 0 and the loop goes on.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

std::optional<std::string> wait_file(const std::filesystem::path& path) {
  // 1500 rounds of 10 ms give about 15 seconds. An empty file counts as not written yet, since it
  // may be seen between its creation and the first write.
  for (int i = 0; i < 1500; ++i) {
    if (auto text = common::read_file(path); text && !text->empty()) return *text;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

struct ProbeCase {
  const char* name;
  std::vector<std::string> first_extra;
  // The text expected after the pid in the ready file.
  const char* ready_suffix;
};

TEST(SingleInstanceProcesses, SecondStartEndsWithZeroAndTheFirstGetsItsCommandLine) {
  for (const ProbeCase& c :
       {ProbeCase{"plain", {}, ""}, ProbeCase{"after a restart", {"--restart-once"}, " restarted"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The second start runs in a folder of its own, so the recorded `cwd` can't be mistaken for
    // the first instance's.
    TempDir elsewhere;
    auto out = dir / "received.json";
    std::vector<std::string> first_args = {(dir / "run").string(), out.string()};
    for (const auto& a : c.first_extra) first_args.push_back(a);
    pid_t first = spawn_probe(first_args, dir.path());
    ASSERT_GT(first, 0);
    auto ready = wait_file(out.string() + ".ready");
    ASSERT_TRUE(ready) << "the first instance never became ready";
    // A restart is a new process: another pid, and the new program took the guard again.
    const pid_t running = std::stoi(*ready);
    EXPECT_EQ(*ready, std::to_string(running) + c.ready_suffix);
    if (c.first_extra.empty()) EXPECT_EQ(running, first);
    else EXPECT_NE(running, first);

    std::vector<std::string> second_args = {(dir / "run").string(), out.string(), "--open", "two words"};
    pid_t second = spawn_probe(second_args, elsewhere.path());
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(wait_exit(first), 0);
    // After a restart the first process has already ended; the running one writes what it got
    // and then ends.
    ASSERT_TRUE(test::wait_for_process_end(running));
    // After a restart `running` need not be a child of this test, so `wait_exit` can't be used for
    // it.
    auto received = common::read_file(out);
    ASSERT_TRUE(received);
    auto record = common::Json::parse(*received);
    std::vector<std::string> expected_argv = {test::built_file(INSTANCE_PROBE)};
    for (const auto& a : second_args) expected_argv.push_back(a);
    EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), expected_argv);
    // The kernel reports a working folder with symbolic links resolved, so the expected path is
    // resolved too.
    EXPECT_EQ(record["cwd"], std::filesystem::canonical(elsewhere.path()).string());
    EXPECT_EQ(record["pid"], running);
    // The running instance let its socket go when it ended.
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "probe.instance.sock"));
  }
}

TEST(SingleInstancePlugin, RunningInstanceSeesSecondStartsOnTheLoop) {
  TempDir dir;
  auto backend = std::make_shared<HeadlessBackend>();
  // Needs no lock: the callback runs on the main thread, the one that pumps below.
  std::vector<std::string> seen;
  AppBuilder builder;
  builder.plugin(single_instance_plugin(
      [&](App& app, const std::vector<std::string>& argv, const std::string& cwd) {
        EXPECT_TRUE(app.on_main_thread());
        seen.push_back(argv.at(0) + " " + cwd);
      },
      {.identifier = "plugin", .dir = dir.path(), .clock = nullptr}));
  auto app = builder.build(backend);
  ASSERT_TRUE(app) << app.error();
  app->start({});

  // A second application in this process finds the guard taken and ends through exit_process.
  std::optional<int> ended_with;
  AppBuilder second_builder;
  second_builder.plugin(single_instance_plugin({}, {.identifier = "plugin", .dir = dir.path(), .clock = nullptr},
                                               [&](int code) { ended_with = code; }));
  auto second = second_builder.build(std::make_shared<HeadlessBackend>());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(ended_with, 0);

  // Second starts reach the callback through the loop, so it must be pumped here, for at most
  // about five seconds.
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    backend->pump();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(seen.size(), 1u);
  // The second plugin was given no command line, so what arrives is this process's own arguments
  // and folder.
  EXPECT_EQ(seen[0], current_argv().at(0) + " " + current_cwd());

  // Exit lets the guard go: a new instance may start.
  app->exit(0);
  Inbox inbox;
  auto after =
      acquire_single_instance({.identifier = "plugin", .dir = dir.path(), .clock = nullptr}, {}, "/", inbox.callback());
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard>(*after));
}

}  // namespace
}  // namespace vostrel::platform::app
