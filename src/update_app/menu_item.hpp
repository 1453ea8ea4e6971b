// The tray's menu item `update-check` as the update road's check item: changes made off the loop
// thread are posted to it and waited for; errors are ignored.
#pragma once

#include <memory>

#include "platform/app/app.hpp"
#include "update/update_road.hpp"

namespace vostrel::update_app {

std::shared_ptr<update::UpdateCheckItem> menu_update_check_item(platform::app::App app,
                                                                platform::app::MenuItemHandle item);

}  // namespace vostrel::update_app
