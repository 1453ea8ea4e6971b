/*
 * Adapts the context's page serving and grant decisions to the callables the framework expects. A
 * page path goes through serve_page_request and its answer is moved field by field into the
 * framework's type; a command caller is repacked as a CommandCall and the decision mapped to a
 * verdict. Each callable holds its own store descriptor and configuration, or grant, so it does
 * not refer back to the ApplicationContext.
 */
#include "context/framework_join.hpp"

#include "common/own_origin.hpp"
#include "context/page_server.hpp"

namespace vostrel::context {

platform::app::PageServer own_origin_page_server(AssetStore store, AppConfig config) {
  return [store, config = std::move(config)](std::string_view path) {
    PageResponse page = serve_page_request(store, config, path, common::kOwnOrigin);
    platform::app::PageResponse out;
    out.status = page.status;
    out.content_type = std::move(page.content_type);
    out.headers = std::move(page.headers);
    out.body = std::move(page.body);
    return out;
  };
}

platform::app::PermissionCheck window_grant_check(WindowGrant grant) {
  return [grant = std::move(grant)](const platform::app::CommandCaller& caller) {
    CommandCall call{caller.command,  caller.window_label,    caller.webview_label,
                     caller.page_url, caller.carries_run_key, caller.carries_remote_key};
    platform::app::PermissionAnswer answer;
    switch (decide_command_call(grant, call)) {
      case CallDecision::drop: answer.verdict = platform::app::CommandVerdict::drop; break;
      // Only a refusal sets a text; for drop and proceed the field keeps its default.
      case CallDecision::refuse:
        answer.verdict = platform::app::CommandVerdict::refuse;
        answer.refusal_text = refusal_text(caller.command);
        break;
      case CallDecision::proceed: answer.verdict = platform::app::CommandVerdict::proceed; break;
    }
    return answer;
  };
}

}  // namespace vostrel::context
