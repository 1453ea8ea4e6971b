// The shell application's windows, built only on the event-loop thread by tasks that other threads
// post there: the three windows of a normal start, the failed-check page, the memory guides and
// the restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "platform/app/app.hpp"

namespace vostrel::shell {

struct ShellContext;

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWizardLabel = "wizard";
inline constexpr std::string_view kMicIndicatorLabel = "mic-indicator";
inline constexpr std::string_view kChatgptGuideLabel = "memory-guide-chatgpt";
inline constexpr std::string_view kClaudeGuideLabel = "memory-guide-claude";

inline constexpr std::string_view kLoadingPage = "loading.html";
inline constexpr std::string_view kWizardPage = "wizard.html";
inline constexpr std::string_view kMicIndicatorPage = "mic_indicator.html";
inline constexpr std::string_view kCheckFailedPage = "check-failed.html";
inline constexpr std::string_view kChatgptGuidePage = "guides/chatgpt/index.html";
inline constexpr std::string_view kClaudeGuidePage = "guides/claude/index.html";

inline constexpr std::string_view kMainTitle = "Vostrel";
inline constexpr std::string_view kWizardTitle = "Vostrel setup";
inline constexpr std::string_view kMicIndicatorTitle = "Microphone active";
inline constexpr std::string_view kChatgptGuideTitle = "Vostrel · ChatGPT guide";
inline constexpr std::string_view kClaudeGuideTitle = "Vostrel · Claude guide";

inline constexpr platform::app::LogicalSize kMainWant{1280, 800};
inline constexpr platform::app::LogicalSize kWizardWant{720, 560};
inline constexpr platform::app::LogicalSize kMicIndicatorSize{214, 48};
inline constexpr platform::app::LogicalPosition kMicIndicatorPosition{18, 54};
inline constexpr platform::app::LogicalSize kGuideSize{840, 700};

// Handed from the setup step through the status watch to the window task.
struct WindowPlan {
  std::string gate_script{};
  std::string wizard_init_script{};
  bool show_wizard = true;
};

struct GuideWindowSpec {
  std::string label{};
  std::string page{};
  std::string title{};
  friend bool operator==(const GuideWindowSpec&, const GuideWindowSpec&) = default;
};

// Tasks; each runs once on the event-loop thread.
// The windows' guards and new-window handlers hold the shell's context.
void create_shell_windows(ShellContext& context, const platform::app::App& app, const WindowPlan& plan);
void show_check_failed_page(ShellContext& context, const platform::app::App& app);
// Starts the program anew through the framework's restart; in the program it does not return.
void restart_app_task(const platform::app::App& app);
void open_window_task(ShellContext& context, const platform::app::App& app, const std::string& label,
                      const std::string& page, const std::string& title);

// The guide window an address of the shell's own pages asks for; none for every other address.
std::optional<GuideWindowSpec> open_guide_window(const common::Url& url);

}  // namespace vostrel::shell
