// The desktop notice on a private session bus (dbus-run-session) with a stand-in notification
// service: what the service receives, the body escaped only for a service that reads markup, a bus
// without the service, and a session without any bus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

#include "common/io.hpp"
#include "platform/desktop_notice.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform {
namespace {

struct NoticeRun {
  int exit = -1;
  std::optional<nlohmann::json> report;  // none: no service was started
};

// The probe on a bus of its own, with the stand-in service when `capabilities` is given.
NoticeRun notice_on_private_bus(const test::TempDir& dir, std::optional<std::string> capabilities,
                                const std::string& title, const std::string& text) {
  ProcessCommand c;
  c.program = "/usr/bin/dbus-run-session";
  c.args = {"--"};
  const common::Path report = dir / "notices.json";
  if (capabilities)
    c.args.insert(c.args.end(), {"/usr/bin/python3", NOTIFICATION_SERVICE, report.string(), *capabilities, "--"});
  c.args.insert(c.args.end(), {test::built_file(NOTICE_PROBE), title, text});
  c.env = inherited_environment();
  env_remove(c.env, "DBUS_SESSION_BUS_ADDRESS");
  c.stderr_mode = Stdio::Inherit;
  NoticeRun run;
  auto child = spawn_process(c);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return run;
  }
  auto status = child->wait();
  if (status && status->exited) run.exit = status->code;
  if (capabilities) {
    auto text_read = common::read_file(report);
    if (text_read) run.report = nlohmann::json::parse(*text_read, nullptr, false);
  }
  return run;
}

TEST(DesktopNotice, TheServiceGetsACriticalLastingNoticeEscapedOnlyWhereItReadsMarkup) {
  const std::string text = "Vostrel 0.2.0 <b>did not</b> start & \"so\" on";
  const struct {
    const char* capabilities;
    std::string body;
  } cases[] = {
      {"body,body-markup,actions", "Vostrel 0.2.0 &lt;b&gt;did not&lt;/b&gt; start &amp; &quot;so&quot; on"},
      {"body,actions", text},
      {"", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    test::TempDir dir;
    const NoticeRun run = notice_on_private_bus(dir, std::string(c.capabilities), "Vostrel", text);
    EXPECT_EQ(run.exit, 0);
    ASSERT_TRUE(run.report && run.report->is_object());
    EXPECT_EQ((*run.report)["exit"], 0);
    const auto& notices = (*run.report)["notices"];
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    const auto& n = notices[0];
    EXPECT_EQ(n["app_name"], "Vostrel");
    EXPECT_EQ(n["summary"], "Vostrel");
    EXPECT_EQ(n["body"], c.body);
    EXPECT_EQ(n["replaces_id"], 0);
    EXPECT_EQ(n["app_icon"], kAppIdentifier);
    EXPECT_EQ(n["actions"], nlohmann::json::array());
    EXPECT_EQ(n["hints"]["urgency"], 2);
    EXPECT_EQ(n["hints"]["desktop-entry"], kAppIdentifier);
    EXPECT_EQ(n["expire_timeout"], 0);
  }
}

TEST(DesktopNotice, ABusWithoutTheServiceIsAnError) {
  test::TempDir dir;
  EXPECT_EQ(notice_on_private_bus(dir, std::nullopt, "Vostrel", "text").exit, 1);
}

// Sets the variables for the scope of a case and puts the old values back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DesktopNotice, NoBusIsAnErrorAndNoneIsStarted) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::optional<std::string> address;
    std::string error_start;
  } cases[] = {
      {"named bus that is not there", "unix:path=" + (dir / "no-bus").string(), "the session bus did not answer"},
      {"no bus named, none in the runtime folder", std::nullopt, "the session has no message bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", c.address);
    ScopedVariable runtime("XDG_RUNTIME_DIR", dir.path().string());
    auto shown = show_desktop_notice("Vostrel", "text");
    ASSERT_FALSE(shown);
    EXPECT_TRUE(shown.error().starts_with(c.error_start)) << shown.error();
  }
  // Text a bus cannot carry never leaves the process.
  auto shown = show_desktop_notice("Vostrel", std::string("\xff\xfe", 2));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "the text is not UTF-8");
}

}  // namespace
}  // namespace vostrel::platform
