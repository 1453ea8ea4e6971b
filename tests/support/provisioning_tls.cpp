/*
 * Makes certificates with openssl, then runs nginx or a Python script as a child process that
 * serves with them. Both servers start the same way: pick a free port, spawn the process, and poll
 * the port until a connection succeeds. After a failed wait the child is ended and a new port is
 * tried, five times at most. The pid goes into the object only once the port answers, so until
 * then the start function must end the child itself; from then on the destructor does.
 */
#include "support/provisioning_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/whole_lines.hpp"

namespace vostrel::test {
namespace {

// For the shell command in make_test_ca: spaces and dollar signs stay literal, but the path must
// hold no single quote itself.
std::string quote(const common::Path& p) { return "'" + p.string() + "'"; }

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
    // another. Success means a TCP connection only; no TLS handshake is made.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// When the program cannot be run, the child exits with 127 and the caller still gets a positive
// pid. Such a failure shows only as a port that never answers.
pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // kill would read 0 or a negative pid as a group of processes, so the -1 of a server that never
  // started must end here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // 200 waits of 10 ms give the process about 2 s to end after SIGTERM. After that it is killed,
  // and the last, blocking wait reaps it.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::expected<TestCa, std::string> make_test_ca(const common::Path& dir, const std::vector<std::string>& dns_names) {
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  common::Path ext = dir / "server.ext";
  if (!common::write_file(ext, "subjectAltName=" + san +
                                   "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,"
                                   "keyEncipherment\nextendedKeyUsage=serverAuth\n")) {
    return std::unexpected("cannot write the extension file");
  }
  // The order matters: the last command signs the request of the second with the CA key of the
  // first. `set -e` makes a failure in any step the result of the whole command. The alternative
  // names enter the certificate through -extfile at signing, not through the request.
  std::string cmd =
      "set -e; cd " + quote(dir) +
      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj '/CN=Vostrel Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
      "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
      " -subj '/CN=test server' 2>/dev/null"
      "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile server.ext 2>/dev/null";
  if (run_shell(cmd) != 0) return std::unexpected("openssl failed to make the test CA");
  return ca;
}

std::uint16_t pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took, and closing the
  // socket frees it for the server.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::expected<std::unique_ptr<NginxServer>, std::string> NginxServer::start(const common::Path& work, const TestCa& ca,
                                                                            const common::Path& docroot,
                                                                            NginxOptions options) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  server->work_ = work;
  // nginx opens its log files at startup and does not create a missing folder for them.
  std::filesystem::create_directories(work / "logs");
  std::filesystem::create_directories(work / "tmp");
  for (int tries = 0; tries < 5; ++tries) {
    server->port_ = pick_free_port();
    // With the daemon and the master process off, nginx stays one foreground process, so the
    // spawned pid is the server itself and ending it leaves no worker behind. The temp paths point
    // into the work folder because the built-in defaults may not be writable for the user running
    // the tests.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (work / "nginx.pid").string() +
                       ";\nerror_log " + (work / "logs/error.log").string() +
                       " warn;\nevents { worker_connections 64; }\nhttp {\n"
                       "  access_log " +
                       (work / "logs/access.log").string() +
                       ";\n"
                       "  client_body_temp_path " +
                       (work / "tmp").string() +
                       ";\n"
                       "  proxy_temp_path " +
                       (work / "tmp").string() +
                       ";\n"
                       "  fastcgi_temp_path " +
                       (work / "tmp").string() +
                       ";\n"
                       "  uwsgi_temp_path " +
                       (work / "tmp").string() +
                       ";\n"
                       "  scgi_temp_path " +
                       (work / "tmp").string() +
                       ";\n"
                       "  default_type application/octet-stream;\n  sendfile on;\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(server->port_) +
                       " ssl;\n"
                       "    server_name " +
                       kTestDownloadHost +
                       ";\n"
                       "    ssl_certificate " +
                       ca.server_cert.string() +
                       ";\n"
                       "    ssl_certificate_key " +
                       ca.server_key.string() +
                       ";\n"
                       "    root " +
                       docroot.string() + ";\n" + (options.ignore_ranges ? "    max_ranges 0;\n" : "") +
                       (options.limit_rate.empty() ? "" : "    limit_rate " + options.limit_rate + ";\n") + "  }\n}\n";
    if (!common::write_file(work / "nginx.conf", conf)) return std::unexpected("cannot write nginx.conf");
    // Removes the pid file of an earlier try or run, so that what is read below comes from this
    // process.
    std::filesystem::remove(work / "nginx.pid");
    pid_t pid = spawn(
        {"nginx", "-e", (work / "logs/error.log").string(), "-p", work.string(), "-c", (work / "nginx.conf").string()});
    if (pid <= 0) return std::unexpected("cannot start nginx");
    if (wait_for_port(server->port_, std::chrono::seconds(5))) {
      // nginx runs in the foreground; its pid file names the same process.
      auto text = common::read_file(work / "nginx.pid", 64);
      server->pid_ = text && !text->empty() ? static_cast<pid_t>(std::atoi(text->c_str())) : pid;
      // The spawned pid wins over the file's, as waitpid works only on a child of this process.
      if (server->pid_ != pid) server->pid_ = pid;
      return server;
    }
    stop(pid);
  }
  auto log = common::read_file(work / "logs/error.log", 4096);
  return std::unexpected("nginx did not start: " + (log ? *log : std::string()));
}

NginxServer::~NginxServer() { stop(pid_); }

std::string NginxServer::url_base() const {
  return std::string("https://") + kTestDownloadHost + ":" + std::to_string(port_);
}

std::expected<std::unique_ptr<FaultServer>, std::string> FaultServer::start(const common::Path& work, const TestCa& ca,
                                                                            const common::Path& payload) {
  std::unique_ptr<FaultServer> server(new FaultServer());
  server->log_ = work / "fault-requests.log";
  common::Path script = source_dir() / "tests/support/provisioning_fault_server.py";
  for (int tries = 0; tries < 5; ++tries) {
    server->port_ = pick_free_port();
    pid_t pid =
        spawn({"python3", script.string(), "--port", std::to_string(server->port_), "--cert", ca.server_cert.string(),
               "--key", ca.server_key.string(), "--payload", payload.string(), "--log", server->log_.string()});
    if (pid <= 0) return std::unexpected("cannot start python3");
    // The wait looks only at the port, so a script that exits at once still uses up its 10 s; five
    // such tries take about 50 s.
    if (wait_for_port(server->port_, std::chrono::seconds(10))) {
      server->pid_ = pid;
      return server;
    }
    stop(pid);
  }
  return std::unexpected("the fault server did not start");
}

FaultServer::~FaultServer() { stop(pid_); }

std::string FaultServer::url_base() const {
  return std::string("https://") + kTestDownloadHost + ":" + std::to_string(port_);
}

std::vector<std::string> FaultServer::requests() const { return whole_file_lines(log_); }

}  // namespace vostrel::test
