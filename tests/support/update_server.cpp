/*
 * Runs a Python server as a child process and steers it through two pipes and two files. Its
 * output brings the port and then progress lines, its input takes a line feed for the next piece,
 * the routes file holds the answers and the log holds the requests. A server is handed out only
 * after its port line was read, so port() is then valid. Waits consume the output in order: a line
 * passed over while looking for another is gone, so tests must wait for events in the order they
 * happen.
 */
#include "support/update_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "support/whole_lines.hpp"

namespace vostrel::test {

std::expected<std::unique_ptr<UpdateServer>, std::string> UpdateServer::start(const common::Path& work,
                                                                              const TestCa& ca) {
  std::unique_ptr<UpdateServer> server(new UpdateServer());
  server->routes_ = work / "routes.json";
  server->log_ = work / "requests.log";
  server->set_routes(common::Json::object());
  common::Path script = source_dir() / "tests/support/update_server.py";
  int fds[2];
  // Close-on-exec drops the original descriptors in the server; the copies dup2 makes on standard
  // input and output lack the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("no pipe");
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("no pipe");
  }
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("cannot fork");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    std::vector<std::string> argv = {"python3", script.string(),        "--cert",   ca.server_cert.string(),
                                     "--key",   ca.server_key.string(), "--routes", server->routes_.string(),
                                     "--log",   server->log_.string()};
    // These pointers lead into the strings of argv, which must stay unchanged until the exec.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(in[0]);
  server->in_ = in[1];
  server->pid_ = pid;
  server->out_ = ::fdopen(fds[0], "r");
  std::string first = server->read_line();
  // A failed exec ends the child with 127 and no output, so the line is empty and this check
  // catches it; the destructor then reaps the child. From "port 40123", substr(5) leaves "40123".
  if (!first.starts_with("port ")) return std::unexpected("the update server did not start");
  server->port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  return server;
}

UpdateServer::~UpdateServer() {
  // The check also keeps the initial -1 from kill, where it would signal every process this one
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_) ::fclose(out_);
  if (in_ >= 0) ::close(in_);
}

std::string UpdateServer::read_line() {
  std::string line;
  int c = 0;
  while (out_ && (c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
  return line;
}

void UpdateServer::set_routes(const common::Json& routes) const {
  // Moved into place so that a request never reads half a file.
  (void)common::atomic_write(routes_, routes.dump(), 0644);
}

std::vector<common::Json> UpdateServer::requests() const { return whole_json_lines(log_); }

bool UpdateServer::wait_for_line(const std::string& wanted) {
  for (;;) {
    std::string line = read_line();
    // An empty line alone does not end the wait, only one read at the end of the output.
    if (line.empty() && (!out_ || std::feof(out_))) return false;
    if (line == wanted) return true;
  }
}

bool UpdateServer::wait_for_stall(const std::string& path) { return wait_for_line("stalled " + path); }

bool UpdateServer::wait_for_piece(const std::string& path) { return wait_for_line("piece " + path); }

void UpdateServer::send_next_piece() const {
  // A broken pipe means the server has gone; the waiting test then sees no reply.
  [[maybe_unused]] auto written = ::write(in_, "\n", 1);
}

}  // namespace vostrel::test
