/*
 * Starts child processes with posix_spawn and lets the caller feed, await and kill them, next to
 * helpers for environment lists and for this process's own id and path. spawn_process turns a
 * ProcessCommand into spawn attributes and file actions and returns a ChildProcess holding our
 * pipe ends, the pid and, when the kernel gives one, a pid descriptor. The recorded status_ steers
 * the handle: once try_wait or wait has filled it, the child is reaped, so neither asks the kernel
 * again and kill sends nothing. A handle given up while its child still runs passes the pid to the
 * child reaper.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/child_reaper.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace vostrel::platform {

namespace {

// Called through syscall(): this C library's header declares them without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads the raw status that waitpid fills in: an exit with code 3 gives {true, 3}, an end by
// SIGKILL gives {false, 9}. A status of neither kind becomes {false, 0}, so it never passes for a
// normal exit.
ExitStatus status_from_wait(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{true, WEXITSTATUS(raw)};
  if (WIFSIGNALED(raw)) return ExitStatus{false, WTERMSIG(raw)};
  return ExitStatus{false, 0};
}

// With SIGPIPE ignored, writing to the input pipe of a child that has gone fails with EPIPE; by
// default the signal would end this whole process. The setting holds for the process, not just for
// the calling thread.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnObjects {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init call succeeded, because destroying an object that was
  // never initialised is undefined.
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnObjects() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Plans one standard stream, `target` being its descriptor number in the child. In pipe mode
// `ours` receives the end we keep and `theirs` the child's end; in the other modes both stay
// empty. The file action records only a descriptor number, so the caller must keep `theirs` open
// until the spawn has been made.
common::IoResult<void> add_stream(SpawnObjects& objects, Stdio mode, int target, common::UniqueFd& ours,
                                  common::UniqueFd& theirs) {
  switch (mode) {
    case Stdio::Inherit: return {};
    case Stdio::Null: {
      int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&objects.actions, target, "/dev/null", flags, 0); rc != 0)
        return std::unexpected(common::io_error_from_errno(rc, "spawn"));
      return {};
    }
    case Stdio::Pipe: {
      int fds[2];
      // Close-on-exec keeps the original ends out of programs started meanwhile by other threads;
      // the duplicate placed on `target` does not inherit the flag.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::io_error_from_errno(errno, "pipe"));
      // For standard input the child reads; for the others it writes.
      common::UniqueFd read_end(fds[0]);
      common::UniqueFd write_end(fds[1]);
      if (target == 0) {
        theirs = std::move(read_end);
        ours = std::move(write_end);
      } else {
        theirs = std::move(write_end);
        ours = std::move(read_end);
      }
      if (int rc = posix_spawn_file_actions_adddup2(&objects.actions, theirs.get(), target); rc != 0)
        return std::unexpected(common::io_error_from_errno(rc, "spawn"));
      return {};
    }
  }
  return {};
}

}  // namespace

// Splits at the first '=', so "A=b=c" becomes name "A" with value "b=c". Entries without '=' are
// left out.
std::vector<EnvVar> inherited_environment() {
  std::vector<EnvVar> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.push_back(EnvVar{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
  }
  return out;
}

// Ignores case for ASCII letters only: "Path" equals "PATH", while bytes outside a-z and A-Z must
// match exactly.
bool env_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

void env_remove(std::vector<EnvVar>& env, std::string_view name) {
  std::erase_if(env, [&](const EnvVar& v) { return env_name_equal(v.name, name); });
}

// With Path=1, X=2, PATH=3 in the list, setting PATH to 9 leaves PATH=9, X=2. A name not found in
// any spelling is appended.
void env_set(std::vector<EnvVar>& env, std::string_view name, std::string_view value) {
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (!env_name_equal(it->name, name)) continue;
    // One variable under the name as we spell it (a child here looks names up exactly), in the
    // place of the first spelling; later spellings go.
    it->name = std::string(name);
    it->value = std::string(value);
    env.erase(std::remove_if(it + 1, env.end(), [&](const EnvVar& v) { return env_name_equal(v.name, name); }),
              env.end());
    return;
  }
  env.push_back(EnvVar{std::string(name), std::string(value)});
}

std::optional<std::string> env_get(const std::vector<EnvVar>& env, std::string_view name) {
  for (const auto& v : env)
    if (env_name_equal(v.name, name)) return v.value;
  return std::nullopt;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(o.pid_),
      pidfd_(std::move(o.pidfd_)),
      status_(o.status_) {
  // The emptied handle must forget the pid, or its destructor would wait for, or hand over, a
  // child that now belongs to the new handle.
  o.pid_ = -1;
  o.status_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The target may hold a running child of its own, which has to be reaped or handed over before
    // its pid is overwritten.
    release();
    stdin_pipe = std::move(o.stdin_pipe);
    stdout_pipe = std::move(o.stdout_pipe);
    stderr_pipe = std::move(o.stderr_pipe);
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    status_ = o.status_;
    o.pid_ = -1;
    o.status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Lets go of the child without killing it or waiting for it. The pipes close first, so a child
// reading its input sees the end of it. One waitpid that does not block then collects a child that
// has already ended.
void ChildProcess::release() {
  stdin_pipe = common::UniqueFd();
  stdout_pipe = common::UniqueFd();
  stderr_pipe = common::UniqueFd();
  if (pid_ > 0 && !status_) {
    int raw = 0;
    pid_t got;
    do got = ::waitpid(pid_, &raw, WNOHANG);
    while (got < 0 && errno == EINTR);
    // Still running: someone must reap it when it ends, or it stays a zombie for our lifetime.
    if (got == 0) child_reaper().adopt(pid_, std::move(pidfd_));
  }
  pidfd_ = common::UniqueFd();
  pid_ = -1;
  status_.reset();
}

// Has three answers: an error, an empty optional while the child runs, and the status once it has
// ended. The status is kept because a pid can be reaped only once; a second waitpid would fail
// with ECHILD.
common::IoResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return common::io_fail(common::IoErrorKind::InvalidInput, "no child process");
  int raw = 0;
  pid_t got;
  do got = ::waitpid(pid_, &raw, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(common::io_error_from_errno(errno, "waitpid"));
  if (got == 0) return std::optional<ExitStatus>{};
  status_ = status_from_wait(raw);
  return status_;
}

// Blocks without a limit. A child stuck writing to a full pipe does not end, so piped output has
// to be drained before or during this call.
common::IoResult<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return common::io_fail(common::IoErrorKind::InvalidInput, "no child process");
  int raw = 0;
  pid_t got;
  do got = ::waitpid(pid_, &raw, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(common::io_error_from_errno(errno, "waitpid"));
  status_ = status_from_wait(raw);
  return *status_;
}

// Only sends SIGKILL; try_wait or wait must still collect the status afterwards. Without a running
// child to signal it succeeds and does nothing.
common::IoResult<void> ChildProcess::kill() {
  if (status_ || pid_ <= 0) return {};
  // Through the pid descriptor the signal can never reach a later process that reuses the id.
  int rc = pidfd_ ? pidfd_kill(pidfd_.get(), SIGKILL) : ::kill(pid_, SIGKILL);
  // ESRCH means that there is no process left to signal, which is what the caller wanted.
  if (rc != 0 && errno != ESRCH) return std::unexpected(common::io_error_from_errno(errno, "kill"));
  return {};
}

common::IoResult<ChildProcess> spawn_process(const ProcessCommand& command) {
  ignore_sigpipe_once();

  SpawnObjects objects;
  if (int rc = posix_spawnattr_init(&objects.attr); rc != 0)
    return std::unexpected(common::io_error_from_errno(rc, "spawn"));
  objects.attr_ok = true;
  if (int rc = posix_spawn_file_actions_init(&objects.actions); rc != 0)
    return std::unexpected(common::io_error_from_errno(rc, "spawn"));
  objects.actions_ok = true;

  // Ignored signals and the signal mask both survive exec. The child therefore gets SIGPIPE back
  // at its default action, and an empty mask in place of whatever the calling thread blocks.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&objects.attr, &defaults);
  posix_spawnattr_setsigmask(&objects.attr, &empty);
  // The two signal sets above take effect only through these flags.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&objects.attr, flags);

  ChildProcess child;
  // The child's ends live until this function returns. Closing our copies then matters: a reader
  // of the child's output sees end of file only once no write end is left open.
  common::UniqueFd child_in, child_out, child_err;
  if (auto r = add_stream(objects, command.stdin_mode, 0, child.stdin_pipe, child_in); !r)
    return std::unexpected(r.error());
  if (auto r = add_stream(objects, command.stdout_mode, 1, child.stdout_pipe, child_out); !r)
    return std::unexpected(r.error());
  if (auto r = add_stream(objects, command.stderr_mode, 2, child.stderr_pipe, child_err); !r)
    return std::unexpected(r.error());
  // Nothing of ours beyond the three standard streams reaches the child, whoever opened it.
  posix_spawn_file_actions_addclosefrom_np(&objects.actions, 3);
  // File actions run in the order they were added and before the program is loaded, so a relative
  // program path with a slash is resolved from this folder.
  if (command.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&objects.actions, command.working_dir->c_str()); rc != 0)
      return std::unexpected(common::io_error_from_errno(rc, "spawn"));
  }

  // The pointer arrays below point into these strings, so the text must be complete before data()
  // is taken and must stay unchanged until the spawn call.
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The list is the child's whole environment: nothing of ours is added, and an empty list starts
  // it with no variables.
  std::vector<std::string> env_text;
  for (const auto& v : command.env) env_text.push_back(v.name + "=" + v.value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is looked up on this process's PATH, not on the one in command.env.
  const bool search = command.program.find('/') == std::string::npos;
  int rc = search
               ? posix_spawnp(&pid, command.program.c_str(), &objects.actions, &objects.attr, argv.data(), envp.data())
               : posix_spawn(&pid, command.program.c_str(), &objects.actions, &objects.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(common::io_error_from_errno(rc, "spawn " + command.program));

  child.pid_ = pid;
  // Nobody has waited for the child yet, so the pid still names it even if it has already ended.
  // On failure pidfd_ stays empty and kill() falls back to the pid.
  int pidfd = open_pidfd(pid);
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.pidfd_ = common::UniqueFd(pidfd);
  }
  return child;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<common::Path> current_exe_path() {
  std::error_code ec;
  common::Path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace vostrel::platform
