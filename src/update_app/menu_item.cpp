/*
 * Lets update code on any thread change a menu item, although the changes themselves run only on
 * the application's main thread. Both setters pack a copy of the handle and the new value into a
 * closure, and on_loop decides whether to run it directly or post it.
 */
#include "update_app/menu_item.hpp"

#include <functional>
#include <future>
#include <utility>

namespace vostrel::update_app {

namespace {

class MenuItem final : public update::UpdateCheckItem {
 public:
  MenuItem(platform::app::App app, platform::app::MenuItemHandle item) : app_(std::move(app)), item_(std::move(item)) {}
  void set_text(const std::string& text) override {
    on_loop([item = item_, text] { (void)item.set_text(text); });
  }
  void set_enabled(bool enabled) override {
    on_loop([item = item_, enabled] { (void)item.set_enabled(enabled); });
  }

 private:
  void on_loop(std::function<void()> change) {
    // Posting and then waiting on the main thread would block the very thread that has to run the
    // change.
    if (app_.on_main_thread()) {
      change();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    bool posted = app_.post_to_main_thread([change = std::move(change), done] {
      change();
      done->set_value();
    });
    // A loop that has ended runs nothing; the change is dropped.
    if (posted) finished.wait();
  }
  platform::app::App app_;
  platform::app::MenuItemHandle item_;
};

}  // namespace

std::shared_ptr<update::UpdateCheckItem> menu_update_check_item(platform::app::App app,
                                                                platform::app::MenuItemHandle item) {
  return std::make_shared<MenuItem>(std::move(app), std::move(item));
}

}  // namespace vostrel::update_app
