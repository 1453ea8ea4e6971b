// Plays the user of a first run against the program's own bootstrap application: the same entry,
// start decision, commands, page store and desktop backend as the program, with the built-in
// catalog of this build. Only the backend is wrapped, to watch the page and to press its controls
// through the window operations (evaluated clicks), and the restart runs the real program.
//
//   vostrel-first-run-driver --program PATH --report FILE --shots DIR
//
// The page reports each change of what it shows through its title (the wrapper keeps those titles
// from the application); the driver answers by ticking the licence box and pressing the main
// button whenever it offers a download or the install, and the repair button whenever it shows.
// Every report is appended to FILE as one JSON line, with a snapshot of the window in DIR.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bootstrap/bootstrap_app.hpp"
#include "bootstrap/bootstrap_commands.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "entry/entry.hpp"
#include "entry/start_apps.hpp"
#include "platform/app/backend.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "platform/paths.hpp"

namespace {

using vostrel::common::Json;
using vostrel::common::Path;
namespace app = vostrel::platform::app;

// The page script below spells this prefix out by hand in document.title, so the two must change
// together. A title without it passes on to the application as an ordinary one.
constexpr std::string_view kReportPrefix = "e2e-report:";

// Runs before the page's own script, after the page API scripts.
constexpr const char* kPageWatch = R"JS(
(function () {
  if (location.pathname !== '/bootstrap.html') return;
  const violations = [];
  document.addEventListener('securitypolicyviolation',
    (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
  // Per archive, in the order of their first event: [id, events, last received, total, rising].
  // Kept small: the title that carries a report is cut short past some length.
  const progress = [];
  let waiting = 0;
  const $ = (id) => document.getElementById(id);
  let last = '';
  let seq = 0;
  function look() {
    const main = $('setup-install-all');
    const state = {
      status: $('setup-status').textContent,
      progressText: $('setup-progress-text').textContent,
      main: main.textContent,
      mainEnabled: !main.disabled,
      consent: $('setup-accept-licence').checked,
      repairShown: !$('setup-repair').hidden,
      repairEnabled: !$('setup-repair').disabled,
      violations: violations.length,
    };
    const key = JSON.stringify(state);
    if (key !== last) {
      last = key;
      document.title = 'e2e-report:' + JSON.stringify(
        { seq: ++seq, ...state, violationList: violations.slice(0, 3), progress, waiting });
    }
    setTimeout(look, 40);
  }
  document.addEventListener('DOMContentLoaded', () => {
    const events = window.__VOSTREL__ && window.__VOSTREL__.event;
    if (events) {
      events.listen('vostrel:component-progress', (m) => {
        const p = m && m.payload;
        if (!p) return;
        let entry = progress.find((e) => e[0] === p.id);
        if (!entry) progress.push(entry = [p.id, 0, -1, p.total, true]);
        entry[1] += 1;
        if (p.received < entry[2]) entry[4] = false;
        entry[2] = p.received;
        if (p.total !== entry[3]) entry[3] = -1;
      });
      events.listen('vostrel:component-waiting', () => { waiting += 1; });
    }
    look();
  });
})();
)JS";

// One static instance serves the whole process. Titles arrive through RelaySink and enter at
// on_report, which logs the report, takes a picture if the page's state is new, and then lets
// react choose at most one press. That press changes the page, which brings the next report. gtk
// has to be set before the first report, because snapshot and click dereference it unchecked.
struct Driver {
  Path report_file;
  Path shots;
  std::string program;
  std::shared_ptr<app::GtkBackend> gtk;
  // Held by on_report through its whole course. append, snapshot and react are called under it and
  // must not lock it themselves, since a std::mutex cannot be taken twice by one thread.
  std::mutex mutex;
  int shot_count = 0;
  // Both press counters run over the whole process and are never reset: they bound how often react
  // presses, whatever the page goes on offering.
  int main_presses = 0;
  int repair_presses = 0;
  std::string last_shot_key;

  // Each line carries the monotonic time in seconds, comparable with the harness's own clock.
  void append(Json line) {
    line["at"] = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::string text = vostrel::common::write_json_compact(line) + "\n";
    // The file is opened and closed for each line, so a line is already out of the stdio buffers
    // when execv or _Exit later ends this program.
    if (FILE* f = std::fopen(report_file.c_str(), "a")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

  void snapshot(const std::string& name) {
    // The number is taken before the picture is asked for, so the names sort in the order of the
    // page states: the first is "01-page.png" when the label is neither downloading nor
    // installing. A picture that fails leaves a gap in the numbers.
    int n = ++shot_count;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", n);
    Path file = shots / (std::string(prefix) + name + ".png");
    // The callback may run after this method has returned, so it holds its own copy of the file
    // path and nothing of the local state.
    gtk->snapshot_png(std::string(vostrel::bootstrap::kBootstrapLabel), [file](std::optional<std::string> png) {
      if (png) (void)vostrel::common::write_file(file, *png);
    });
  }

  void click(const std::string& script) { gtk->eval_script(std::string(vostrel::bootstrap::kBootstrapLabel), script); }

  // What the user does next, judged from what the page shows.
  void react(const Json& state) {
    // A key missing from the report falls back to an empty label or to false, and neither leads to
    // a press.
    const std::string main = state.value("main", "");
    const bool main_enabled = state.value("mainEnabled", false);
    // Repair comes before the main button and is pressed once per process. The return leaves the
    // main button for a later report; once the counter is 1, a repair button still on show no
    // longer holds the main button back.
    if (state.value("repairShown", false) && state.value("repairEnabled", false) && repair_presses == 0) {
      ++repair_presses;
      append(Json{{"action", "repair"}});
      click("document.getElementById('setup-repair').click();");
      return;
    }
    // These are compared with the page's exact wording, so a reworded button is no longer pressed.
    // "Downloading…" and "Installing…" are left out because a step under way offers nothing to
    // press.
    const bool offers = main == "Download & set up Vostrel" || main == "Resume setup download" ||
                        main == "Finish setup" || main == "Retry setup download";
    // Six presses cover the normal steps and some retries. A page that offers "Retry setup
    // download" without end is pressed until the count reaches 6, after which its reports are only
    // logged.
    if (main_enabled && offers && main_presses < 6) {
      ++main_presses;
      append(Json{{"action", "main"}, {"label", main}});
      // The box is clicked only when clear, since a click on a ticked box would take the consent
      // back. Both clicks run in one script, so the page's timer cannot report a state between
      // them.
      click(
          "(function(){const c=document.getElementById('setup-accept-licence');"
          "if(!c.checked)c.click();document.getElementById('setup-install-all').click();})();");
    }
  }

  void on_report(const std::string& text) {
    auto parsed = vostrel::common::read_json_strict(text);
    std::lock_guard lock(mutex);
    if (!parsed || !parsed->is_object()) {
      // A title that was cut short no longer parses as JSON. Only its length is logged, and
      // nothing is pressed on the strength of half a report.
      append(Json{{"unreadable", text.size()}});
      return;
    }
    // The report is written before react runs, so in the file each action line comes after the
    // report that caused it.
    Json line = *parsed;
    append(line);
    // One picture per state of the page, not per progress step.
    std::string key = line.value("status", "") + "|" + line.value("main", "");
    // progressText is not part of the key: while the status and the label stay the same, a hundred
    // progress reports give one picture.
    if (key != last_shot_key) {
      last_shot_key = key;
      const std::string main = line.value("main", "");
      snapshot(main == "Downloading…" ? "downloading" : main == "Installing…" ? "installing" : "page");
    }
    // Called for each readable report, not just for those with a new picture: the main button may
    // become enabled while status and label stay as they were.
    react(line);
  }
};

// Forwards everything to the application's sink but the page's reports.
class RelaySink final : public app::BackendSink {
 public:
  RelaySink(Driver& driver) : driver_(driver) {}
  // Null until WatchedBackend::attach fills it. The forwarding methods use it unchecked, so no
  // event may arrive before that.
  app::BackendSink* outer = nullptr;
  void page_load(const std::string& l, const std::string& u, app::PageLoadPhase p) override {
    outer->page_load(l, u, p);
  }
  void title_changed(const std::string& label, const std::string& title) override {
    if (title.starts_with(kReportPrefix)) {
      driver_.on_report(title.substr(kReportPrefix.size()));
      return;
    }
    outer->title_changed(label, title);
  }
  bool navigation_requested(const std::string& l, const std::string& u) override {
    return outer->navigation_requested(l, u);
  }
  void new_window_requested(const std::string& l, const std::string& u) override { outer->new_window_requested(l, u); }
  bool close_requested(const std::string& l) override { return outer->close_requested(l); }
  void window_destroyed(const std::string& l) override { outer->window_destroyed(l); }
  void ipc_message(const std::string& l, const std::string& u, std::string m, app::IpcReply r) override {
    outer->ipc_message(l, u, std::move(m), std::move(r));
  }
  void tray_menu_clicked(const std::string& t, const std::string& i) override { outer->tray_menu_clicked(t, i); }
  app::PageResponse serve_page(std::string_view path) override { return outer->serve_page(path); }

 private:
  Driver& driver_;
};

// Passes the backend operations on to the GTK backend and steps in at two points: attach puts the
// relay between backend and application, and create_window adds the watching script. The driver's
// own clicks and pictures go straight to the GTK backend it shares.
class WatchedBackend final : public app::Backend {
 public:
  WatchedBackend(std::shared_ptr<app::GtkBackend> inner, Driver& driver) : inner_(std::move(inner)), relay_(driver) {}
  std::string_view name() const override { return inner_->name(); }
  void attach(app::BackendSink* sink) override {
    // The outer sink is set first, because the inner backend may use the relay as soon as it is
    // attached.
    relay_.outer = sink;
    inner_->attach(&relay_);
  }
  void set_bridge_keys(app::BridgeKeys keys) override { inner_->set_bridge_keys(std::move(keys)); }
  std::expected<void, std::string> begin() override { return inner_->begin(); }
  int run_loop() override { return inner_->run_loop(); }
  void quit(int code) override { inner_->quit(code); }
  bool post(std::function<void()> task) override { return inner_->post(std::move(task)); }
  void drop_posted() override { inner_->drop_posted(); }
  bool on_loop_thread() const override { return inner_->on_loop_thread(); }
  std::string ipc_transport_script() const override { return inner_->ipc_transport_script(); }
  std::vector<app::Monitor> monitors() const override { return inner_->monitors(); }
  std::optional<app::Monitor> primary_monitor() const override { return inner_->primary_monitor(); }
  std::expected<void, std::string> create_window(const app::WindowSpec& desc) override {
    // The description is const, so the script goes into a copy. Appending puts it behind the
    // scripts the application has already listed. Every window gets it, and its path check makes
    // it do nothing on other pages.
    app::WindowSpec watched = desc;
    watched.init_scripts.push_back(kPageWatch);
    return inner_->create_window(watched);
  }
  void destroy_window(const std::string& l) override { inner_->destroy_window(l); }
  void show(const std::string& l) override { inner_->show(l); }
  void hide(const std::string& l) override { inner_->hide(l); }
  void unminimize(const std::string& l) override { inner_->unminimize(l); }
  void set_focus(const std::string& l) override { inner_->set_focus(l); }
  void navigate(const std::string& l, const std::string& u) override { inner_->navigate(l, u); }
  void reload(const std::string& l) override { inner_->reload(l); }
  void eval_script(const std::string& l, const std::string& s) override { inner_->eval_script(l, s); }
  void set_title(const std::string& l, const std::string& t) override { inner_->set_title(l, t); }
  void set_size(const std::string& l, app::LogicalSize s) override { inner_->set_size(l, s); }
  void set_position(const std::string& l, app::LogicalPosition p) override { inner_->set_position(l, p); }
  void set_always_on_top(const std::string& l, bool on) override { inner_->set_always_on_top(l, on); }
  bool is_visible(const std::string& l) const override { return inner_->is_visible(l); }
  bool is_minimized(const std::string& l) const override { return inner_->is_minimized(l); }
  app::PhysicalSize inner_size(const std::string& l) const override { return inner_->inner_size(l); }
  double scale_factor(const std::string& l) const override { return inner_->scale_factor(l); }
  std::string current_url(const std::string& l) const override { return inner_->current_url(l); }
  std::expected<void, std::string> create_tray(const app::TraySpec& s) override { return inner_->create_tray(s); }
  void set_tray_tooltip(const std::string& t, const std::string& x) override { inner_->set_tray_tooltip(t, x); }
  void set_tray_icon(const std::string& t, const std::string& p) override { inner_->set_tray_icon(t, p); }
  void set_menu_item_text(const std::string& t, const std::string& i, const std::string& x) override {
    inner_->set_menu_item_text(t, i, x);
  }
  void set_menu_item_enabled(const std::string& t, const std::string& i, bool on) override {
    inner_->set_menu_item_enabled(t, i, on);
  }

 private:
  std::shared_ptr<app::GtkBackend> inner_;
  RelaySink relay_;
};

// Answers the argument after the first match of name. The loop stops one short of the end, so a
// name given last, without a value, yields an empty string, which main answers with the usage
// text.
std::string option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so the lambdas below can use it without capturing it and it outlives everything that
  // keeps a reference to it.
  static Driver driver;
  driver.program = option(argc, argv, "--program");
  driver.report_file = option(argc, argv, "--report");
  driver.shots = option(argc, argv, "--shots");
  if (driver.program.empty() || driver.report_file.empty() || driver.shots.empty()) {
    std::fprintf(stderr, "usage: %s --program PATH --report FILE --shots DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(driver.shots);

  vostrel::common::install_terminate_handler();
  vostrel::entry::EntryEnvironment env;
  env.find_app_data = [] { return vostrel::platform::app_data_dir(); };
  env.run_application = [] {
    // With a runtime already in place there is no first run to play. Exit code 3 tells this apart
    // from wrong usage, which is 2.
    if (auto root = vostrel::entry::choose_start_runtime()) {
      driver.append(Json{{"action", "runtime-present"}, {"root", root->string()}});
      std::exit(3);
    }
    // Stored in the driver before the application starts, as the first page report already needs
    // it for its picture.
    driver.gtk = std::make_shared<app::GtkBackend>();
    vostrel::bootstrap::BootstrapAppOptions options;
    options.backend = std::make_shared<WatchedBackend>(driver.gtk, driver);
    options.services = vostrel::bootstrap::system_bootstrap_services();
    options.restart_exec = [](const std::vector<std::string>& argv_in) {
      driver.append(Json{{"action", "restart"}, {"argv", argv_in}});
      // The next start is the program itself, as after a real first run.
      std::vector<std::string> args = argv_in;
      // The assignment to args[0] needs an element to exist. Only the program name is replaced:
      // {"a", "--b"} becomes {PATH, "--b"}, where PATH is the value of --program.
      if (args.empty()) args.push_back(driver.program);
      args[0] = driver.program;
      // These pointers lead into the strings of args, which must stay unchanged until execv. The
      // closing null is how execv finds the end of the list.
      std::vector<char*> raw;
      for (auto& a : args) raw.push_back(a.data());
      raw.push_back(nullptr);
      // execv replaces the process without flushing stdio, so whatever is still buffered would be
      // lost.
      std::fflush(nullptr);
      ::execv(driver.program.c_str(), raw.data());
      // Reached only when execv has failed; 127 is the code shells use for a command that could
      // not be run.
      std::_Exit(127);
    };
    vostrel::bootstrap::run_bootstrap_app(std::move(options));
  };
  int code = vostrel::entry::run_entry(env);
  std::fflush(nullptr);
  // _Exit runs no static destructors, so the driver and the GTK backend it holds are not torn down
  // here. It need not flush stdio either, which is why the line above does.
  std::_Exit(code);
}
