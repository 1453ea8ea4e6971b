// Joins the context to the desktop framework (src/platform/app): the page server of the own
// origin and the permission check, in the framework's types. Header types only, so the context
// library needs nothing of the framework at link time.
#pragma once

#include "context/app_config.hpp"
#include "context/asset_store.hpp"
#include "context/window_grant.hpp"
#include "platform/app/app.hpp"

namespace vostrel::context {

// Serves the store as the own origin does; the requesting origin of every answer is that origin.
platform::app::PageServer own_origin_page_server(AssetStore store, AppConfig config);

// Decides every page command call by the grant.
platform::app::PermissionCheck window_grant_check(WindowGrant grant);

}  // namespace vostrel::context
