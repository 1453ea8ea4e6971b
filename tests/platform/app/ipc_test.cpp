// Command calls from pages, events, channels and resource tables on the headless backend.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/json.hpp"
#include "platform/app/app.hpp"
#include "platform/app/headless.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform::app {
namespace {

using namespace std::chrono_literals;

// Drives the command bridge in-process on a headless backend: a call goes in through invoke or
// ipc_raw under a window label, passes the key and permission checks, reaches an application
// handler, a plugin or a built-in command, and comes back through a future. What goes the other
// way, events and channel messages, is read from the scripts the backend recorded for a window.
// Answers and messages produced on a worker thread become visible only after the test joins the
// thread and pumps the loop. Most tests share one fixture that records callers and opens two
// windows, while the last one runs the generated page script in Node.
Json reply_of(std::future<std::string> future) {
  // Ten seconds bounds a call that is never answered, so the test fails on a mismatch instead of
  // hanging. The future is taken by value, so a caller with a named future has to move it in and
  // can read the reply once.
  if (future.wait_for(10s) != std::future_status::ready) return Json("timed out");
  std::string text = future.get();
  // An empty text is how a dropped call shows up. The two marker strings cannot be mistaken for a
  // real answer, because real answers are objects with an "ok" field.
  if (text.empty()) return Json("dropped");
  return Json::parse(text);
}

// Together with err() this spells out the complete reply object. Tests compare whole objects, so
// an extra or missing field in a reply also fails them.
Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json err(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// The permission check captures this object's address, so a fixture must not be copied or moved
// after start(). The app is declared last and therefore destroyed first, while the caller list
// that the check writes to still exists.
struct IpcFixture {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::vector<CommandCaller> asked;
  std::optional<App> app;

  // A check shaped like the shell's grant: the window "bootstrap" on an own page (the run key and
  // an own address) may use the event commands; other plugin commands are refused; calls with
  // neither key are dropped.
  PermissionCheck check() {
    return [this](const CommandCaller& caller) -> PermissionAnswer {
      // Recorded before any verdict, so refused and dropped calls that reach the check are in the
      // list too.
      asked.push_back(caller);
      if (!caller.carries_run_key && !caller.carries_remote_key)
        return {.verdict = CommandVerdict::drop, .refusal_text = {}};
      // A default answer means the call may go on. Commands without the plugin prefix leave here,
      // whichever window or page sent them.
      if (!caller.command.starts_with("plugin:")) return {};
      bool event = caller.command.starts_with("plugin:event|") || caller.command == "plugin:resources|close";
      bool local = caller.carries_run_key && caller.page_url.starts_with("vostr://localhost/");
      if (event && caller.window_label == "bootstrap" && local) return {};
      // The refusal text becomes the "error" of the reply. For example, "plugin:event|listen" from
      // "wizard" is an event command but fails the label test, and the page gets "Command
      // plugin:event|listen not allowed by ACL".
      return {.verdict = CommandVerdict::refuse, .refusal_text = "Command " + caller.command + " not allowed by ACL"};
    };
  }

  // Handlers and plugins must be added to the builder before it is passed in, since the app is
  // built here. The function returns void because the ASSERT macros need that; the result is left
  // in the app member.
  void start(AppBuilder builder = {}) {
    builder.permission_check(check());
    auto built = builder.build(backend);
    ASSERT_TRUE(built) << built.error();
    app = *built;
    app->start({});
    ASSERT_TRUE(app->create_window({.label = "bootstrap", .url = own_page_url("bootstrap.html")}));
    ASSERT_TRUE(app->create_window({.label = "wizard", .url = own_page_url("wizard.html")}));
  }
};

// Answers with the label and address the framework put into the call, so a test can see which view
// it was attributed to. Returning false for other commands is what leads to the "not found" reply.
CommandHandler echo_handler() {
  return [](App&, Invoke& invoke) {
    if (invoke.command != "component_catalog") return false;
    invoke.responder.resolve(Json{{"label", invoke.window_label}, {"url", invoke.page_url}, {"args", invoke.args}});
    return true;
  };
}

// Runs a table of calls from an own page and a loopback page, then sends one message that claims
// to come from the other window. The label and address have to come from the view that delivered
// the message, not from its text.
TEST(IpcDecisions, PermissionCheckDecidesWithTheDeliveringView) {
  IpcFixture f;
  AppBuilder builder;
  builder.invoke_handler(echo_handler());
  builder.plugin(Plugin{.name = "updater",
                        .setup = {},
                        .on_navigation = {},
                        .on_command =
                            [](App&, Invoke& invoke) {
                              // If the refused call got as far as the plugin, the reply would be
                              // ok("checked check"). The refusal expected in the table therefore
                              // also shows that the permission check runs before plugin routing.
                              invoke.responder.resolve(Json("checked " + invoke.command));
                              return invoke.command == "check";
                            },
                        .on_event = {}});
  f.start(std::move(builder));
  // Moves "wizard" off its own page. From here on its calls through invoke() carry the remote key
  // instead of the run key, which the loop over the recorded callers relies on.
  ASSERT_TRUE(f.backend->load_page("wizard", "http://127.0.0.1:5173/"));

  struct Case {
    const char* label;
    const char* command;
    Json args;
    Json expected;
  };
  // The granted listen expects the value 1 because it is the first subscription in this app. A row
  // that adds a granted listen before it would change that number.
  const std::vector<Case> cases = {
      // Application commands are outside the grant: any window may call them.
      {"bootstrap", "component_catalog", Json{{"x", 1}},
       ok(Json{{"label", "bootstrap"}, {"url", "vostr://localhost/bootstrap.html"}, {"args", {{"x", 1}}}})},
      {"wizard", "component_catalog", Json::object(),
       ok(Json{{"label", "wizard"}, {"url", "http://127.0.0.1:5173/"}, {"args", Json::object()}})},
      {"wizard", "unknown_command", Json::object(), err("Command unknown_command not found")},
      {"bootstrap", "plugin:event|listen", Json{{"event", "vostrel:component-progress"}, {"handler", 4}}, ok(Json(1))},
      {"wizard", "plugin:event|listen", Json{{"event", "vostrel:component-progress"}, {"handler", 4}},
       err("Command plugin:event|listen not allowed by ACL")},
      {"bootstrap", "plugin:updater|check", Json::object(), err("Command plugin:updater|check not allowed by ACL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    EXPECT_EQ(reply_of(f.backend->invoke(c.label, c.command, c.args)), c.expected);
  }
  // The own page's calls carried the run key, the loopback page's the remote key.
  for (const auto& caller : f.asked) {
    // The label is enough to tell the pages apart only because "wizard" was moved to the loopback
    // address before the first call. The two checks together demand exactly one of the keys per
    // call.
    const bool own = caller.window_label == "bootstrap";
    EXPECT_EQ(caller.carries_run_key, own) << caller.window_label << " " << caller.command;
    EXPECT_EQ(caller.carries_remote_key, !own) << caller.window_label << " " << caller.command;
  }

  // Labels and addresses named inside the message change nothing.
  f.asked.clear();
  // Unlike invoke(), ipc_raw() takes the complete message text, so the test chooses the key
  // itself. It uses the run key here although the loopback page's calls otherwise carry the remote
  // key.
  Json forged{{"cmd", "component_catalog"},   {"args", Json::object()},
              {"key", f.app->run_key()},      {"window_label", "bootstrap"},
              {"webview_label", "bootstrap"}, {"page_url", "vostr://localhost/bootstrap.html"}};
  EXPECT_EQ(reply_of(f.backend->ipc_raw("wizard", forged.dump())),
            ok(Json{{"label", "wizard"}, {"url", "http://127.0.0.1:5173/"}, {"args", Json::object()}}));
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0].window_label, "wizard");
  EXPECT_EQ(f.asked[0].webview_label, "wizard");
  EXPECT_EQ(f.asked[0].page_url, "http://127.0.0.1:5173/");
  // The key is the one thing taken from the message, so the run key is reported for a loopback
  // page. This is why check() looks at the page address as well as at the key.
  EXPECT_TRUE(f.asked[0].carries_run_key);
}

// Builds its own app with a check that allows everything, so that a "not found" reply can only
// come from routing and not from a refusal.
TEST(IpcDecisions, PluginRoutingAndNotFound) {
  IpcFixture f;
  AppBuilder builder;
  std::vector<std::string> plugin_saw;
  builder.plugin(Plugin{.name = "updater",
                        .setup = {},
                        .on_navigation = {},
                        .on_command =
                            [&](App&, Invoke& invoke) {
                              // The plugin sees the part after the bar as command and the whole
                              // text as full_command: "plugin:updater|check" arrives as "check"
                              // with the full name beside it.
                              plugin_saw.push_back(invoke.command + " " + invoke.full_command);
                              if (invoke.command != "check") return false;
                              // A null value is still a successful answer, so the reply is ok with
                              // "value" null and differs from an error.
                              invoke.responder.resolve(Json(nullptr));
                              return true;
                            },
                        .on_event = {}});
  builder.permission_check([](const CommandCaller&) { return PermissionAnswer{}; });
  auto app = builder.build(f.backend);
  ASSERT_TRUE(app);
  app->start({});
  ASSERT_TRUE(app->create_window({.label = "bootstrap", .url = own_page_url("bootstrap.html")}));
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:updater|check", {})), ok(Json(nullptr)));
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:updater|other", {})),
            err("Command plugin:updater|other not found"));
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:missing|check", {})),
            err("Command plugin:missing|check not found"));
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:updater", {})), err("Command plugin:updater not found"));
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "install_runtime", {})), err("Command install_runtime not found"));
  // Five calls were made but two reached the plugin. "plugin:missing|check" names another plugin,
  // "plugin:updater" has no bar and "install_runtime" has no prefix. The plugin's false for
  // "other" turns into the same "not found" text, with the full command name.
  EXPECT_EQ(plugin_saw, (std::vector<std::string>{"check plugin:updater|check", "other plugin:updater|other"}));
}

// Separates calls that are dropped without an answer from calls that are answered with an argument
// error, and counts how often the handler runs.
TEST(IpcDecisions, MalformedOrKeylessCallsAreDropped) {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  int handled = 0;
  AppBuilder builder;
  builder.invoke_handler([&](App&, Invoke& invoke) {
    ++handled;
    invoke.responder.resolve(Json(true));
    return true;
  });
  // No permission check: the framework still drops calls without a bridge key.
  auto app = builder.build(backend);
  ASSERT_TRUE(app);
  app->start({});
  ASSERT_TRUE(app->create_window({.label = "main", .url = own_page_url("loading.html")}));
  const std::string key = app->run_key();
  // Where a message holds the right key, its other defect must be the reason for the drop: a
  // numeric, empty or absent "cmd", text after the object, or a byte that is not valid UTF-8. Two
  // others have a good command but no key or a wrong one.
  const std::vector<std::string> messages = {
      "",
      "not json",
      "[]",
      "{\"cmd\":7,\"key\":\"" + key + "\"}",
      "{\"cmd\":\"\",\"key\":\"" + key + "\"}",
      "{\"args\":{},\"key\":\"" + key + "\"}",
      "{\"cmd\":\"x\"}",
      "{\"cmd\":\"x\",\"key\":\"wrong\"}",
      "{\"cmd\":\"x\",\"key\":\"" + key + "\"} trailing",
      std::string("{\"cmd\":\"x\",\"key\":\"") + key + "\",\"args\":\"\xff\"}",
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.substr(0, 60));
    EXPECT_EQ(reply_of(backend->ipc_raw("main", message)), Json("dropped"));
  }
  // A well-formed message with the right key is dropped as well when no window has the label it is
  // delivered under.
  EXPECT_EQ(reply_of(backend->ipc_raw("gone", "{\"cmd\":\"x\",\"key\":\"" + key + "\"}")), Json("dropped"));
  // Arguments that are not an object never reach a handler that reads them by key.
  for (const char* args : {"[]", "1", "\"text\""}) {
    SCOPED_TRACE(args);
    // Key and command are valid here, so the page gets an error that names "args" rather than no
    // answer.
    EXPECT_EQ(reply_of(backend->ipc_raw("main",
                                        "{\"cmd\":\"x\",\"args\":" + std::string(args) + ",\"key\":\"" + key + "\"}")),
              err(invalid_argument_text("x", "args")));
  }
  // Has to stand before the two calls below, which do reach the handler and raise the count.
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(reply_of(backend->ipc_raw("main", "{\"cmd\":\"x\",\"key\":\"" + key + "\"}")), ok(Json(true)));
  // An explicit null for "args" is accepted in the same way as leaving "args" out.
  EXPECT_EQ(reply_of(backend->ipc_raw("main", "{\"cmd\":\"x\",\"args\":null,\"key\":\"" + key + "\"}")),
            ok(Json(true)));
}

// Covers an answer given twice from another thread and a handler that claims a command without
// answering it.
TEST(IpcAnswers, AnsweredOnceFromAnyThread) {
  IpcFixture f;
  std::vector<std::thread> workers;
  AppBuilder builder;
  builder.invoke_handler([&](App&, Invoke& invoke) {
    if (invoke.command == "later") {
      // The responder is copied into the thread because the handler returns, and its Invoke
      // reference ends, before the thread is sure to have run. The vector must not be touched by
      // the handler again until the threads are joined.
      workers.emplace_back([responder = invoke.responder] {
        responder.resolve(Json("first"));
        // The first answer wins: this rejection has no effect, and the reply checked below is
        // still "first".
        responder.reject("second");
      });
      return true;
    }
    if (invoke.command == "forgotten") return true;  // handled, never answered
    return false;
  });
  f.start(std::move(builder));
  auto later = f.backend->invoke("wizard", "later", {});
  // Joining first means both answers were already given when the future is polled. The timeout
  // then shows that the reply is waiting for the loop, not for the worker.
  for (auto& w : workers) w.join();
  // The answer reaches the page on the loop thread.
  EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
  f.backend->pump();
  EXPECT_EQ(reply_of(std::move(later)), ok(Json("first")));
  // Returning true without an answer does not leave the page waiting; it gets the kNoAnswer error,
  // and no pump is needed on this thread.
  EXPECT_EQ(reply_of(f.backend->invoke("wizard", "forgotten", {})), err(std::string(kNoAnswer)));
}

// ---- Events

std::vector<Json> dispatched(const HeadlessBackend& backend, const std::string& label) {
  // Turns the recorded scripts back into callback and message pairs. The backend's script list
  // keeps growing, so a second call returns the earlier dispatches again, and tests compare
  // running totals. An unknown label gives an empty list.
  std::vector<Json> out;
  auto window = backend.window(label);
  if (!window) return out;
  const std::string prefix = "window.__VOSTREL_IPC__&&window.__VOSTREL_IPC__.dispatch(";
  for (const auto& script : window->evaluated_scripts) {
    if (!script.starts_with(prefix) || !script.ends_with(");")) continue;
    // The 2 removes the closing ");". A script ending in "dispatch(11,{...});" leaves "11,{...}"
    // here.
    std::string inner = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    // Only the first comma separates the two arguments, as the callback is a plain number and the
    // message may contain commas of its own.
    auto comma = inner.find(',');
    out.push_back(
        Json{{"callback", std::stoul(inner.substr(0, comma))}, {"message", Json::parse(inner.substr(comma + 1))}});
  }
  return out;
}

// Follows two subscriptions, callbacks 11 and 12, through emits from a worker and from the loop
// thread, then ends one by unlisten and the other by a new page load.
TEST(IpcEvents, ListenersReceiveEmitsUntilUnlistenOrANewPage) {
  IpcFixture f;
  f.start();
  auto listen = [&](const char* event, int handler) {
    return reply_of(
        f.backend->invoke("bootstrap", "plugin:event|listen", Json{{"event", event}, {"handler", handler}}));
  };
  // The reply is kept because its "value" is the subscription id, which comes back in each
  // delivered message and is needed to unlisten.
  Json progress_listener = listen("vostrel:component-progress", 11);
  ASSERT_TRUE(progress_listener["ok"].get<bool>());
  ASSERT_TRUE(listen("vostrel:component-waiting", 12)["ok"].get<bool>());
  EXPECT_EQ(listen("bad name!", 13), err(invalid_argument_text("plugin:event|listen", "event")));
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:event|listen", Json{{"event", "x"}, {"handler", -1}})),
            err(invalid_argument_text("plugin:event|listen", "handler")));

  // From a worker thread, through the loop; only the listening window and the named event.
  std::thread worker([&] {
    f.app->emit_to("bootstrap", "vostrel:component-progress", Json{{"id", "python"}, {"received", 10}});
    f.app->emit_to("wizard", "vostrel:component-progress", Json{{"id", "python"}});
  });
  worker.join();
  // Delivers what the worker emitted, before the emits below add theirs. That keeps callback 11
  // ahead of callback 12 in the recorded scripts.
  f.backend->pump();
  f.app->emit("vostrel:component-waiting", Json{{"id", "node"}});
  f.app->emit("vostrel:other", Json(1));

  auto bootstrap = dispatched(*f.backend, "bootstrap");
  // Four emits give two dispatches: "wizard" has no listener for the progress event, and nobody
  // listens to "vostrel:other".
  ASSERT_EQ(bootstrap.size(), 2u);
  EXPECT_EQ(bootstrap[0]["callback"], 11);
  EXPECT_EQ(bootstrap[0]["message"], (Json{{"event", "vostrel:component-progress"},
                                           {"id", progress_listener["value"]},
                                           {"payload", {{"id", "python"}, {"received", 10}}}}));
  EXPECT_EQ(bootstrap[1]["callback"], 12);
  EXPECT_EQ(bootstrap[1]["message"]["payload"], (Json{{"id", "node"}}));
  EXPECT_TRUE(dispatched(*f.backend, "wizard").empty());

  // A page may emit to another window once granted, and unlisten ends the subscription.
  EXPECT_EQ(reply_of(f.backend->invoke(
                "bootstrap", "plugin:event|emit_to",
                Json{{"target", "bootstrap"}, {"event", "vostrel:component-progress"}, {"payload", 2}})),
            ok(Json(nullptr)));
  // The total goes from two to three with the page's own emit, and it must stay at three for the
  // rest of the test.
  EXPECT_EQ(dispatched(*f.backend, "bootstrap").size(), 3u);
  EXPECT_EQ(reply_of(f.backend->invoke(
                "bootstrap", "plugin:event|unlisten",
                Json{{"event", "vostrel:component-progress"}, {"eventId", progress_listener["value"]}})),
            ok(Json(nullptr)));
  f.app->emit("vostrel:component-progress", Json(3));
  EXPECT_EQ(dispatched(*f.backend, "bootstrap").size(), 3u);

  // A new document starts without the old one's listeners.
  f.backend->report_page_load("bootstrap", own_page_url("bootstrap.html"), PageLoadPhase::started);
  // The listener with callback 12 was not unlistened, so only the start of the new page can
  // explain why this emit adds nothing.
  f.app->emit("vostrel:component-waiting", Json(4));
  EXPECT_EQ(dispatched(*f.backend, "bootstrap").size(), 3u);
}

// Sends a payload with a closing script tag, a Unicode line separator, quote characters and an
// invalid byte, and checks both the script text and the value parsed back from it.
TEST(IpcEvents, PayloadsBecomeSafeScriptText) {
  IpcFixture f;
  f.start();
  ASSERT_TRUE(
      reply_of(f.backend->invoke("bootstrap", "plugin:event|listen", Json{{"event", "e"}, {"handler", 1}}))["ok"]
          .get<bool>());
  const std::string hostile = "</script>\u2028\");alert(1);//\xff";
  f.app->emit_to("bootstrap", "e", Json(hostile));
  auto scripts = f.backend->window("bootstrap")->evaluated_scripts;
  ASSERT_EQ(scripts.size(), 1u);
  // Reading the bytes as unsigned char matters: with a signed char, bytes from 0x80 up would be
  // negative and pass the comparison.
  for (unsigned char c : scripts[0]) EXPECT_LT(c, 0x80);
  auto events = dispatched(*f.backend, "bootstrap");
  ASSERT_EQ(events.size(), 1u);
  // The text survives unchanged except for the lone 0xFF byte, which is not valid UTF-8 and
  // arrives as U+FFFD.
  EXPECT_EQ(events[0]["message"]["payload"], Json("</script>\u2028\");alert(1);//\uFFFD"));
}

// ---- Channels and resources

struct Update {
  std::string version;
};
// A second type beside Update, so that a lookup with a valid id but the wrong type can be tested.
struct DownloadedBytes {
  std::string bytes;
};

// Sends five messages and then the answer from one worker, and expects the page to get the
// messages in sending order under the callback number of its channel argument.
TEST(IpcChannels, MessagesArriveInOrderAsDispatches) {
  IpcFixture f;
  std::vector<std::thread> workers;
  AppBuilder builder;
  builder.invoke_handler([&](App& app, Invoke& invoke) {
    // A missing "onEvent" becomes null and takes the same rejection path as a value of the wrong
    // shape.
    auto channel = Channel::from_arg(app, invoke.webview_label, invoke.args.value("onEvent", Json()));
    if (!channel) {
      invoke.responder.reject(invalid_argument_text(invoke.full_command, "onEvent"));
      return true;
    }
    // Channel and responder are copied because the thread outlives this handler call. Rejected
    // calls return earlier and start no thread, so a single worker exists when the test joins.
    workers.emplace_back([channel = *channel, responder = invoke.responder] {
      channel.send(Json{{"event", "Started"}, {"data", {{"contentLength", 3}}}});
      for (int i = 0; i < 3; ++i) channel.send(Json{{"event", "Progress"}, {"data", {{"chunkLength", i}}}});
      channel.send(Json{{"event", "Finished"}});
      responder.resolve(Json(nullptr));
    });
    return true;
  });
  f.start(std::move(builder));
  // Accepted is an object whose only member is a numeric channel id. A bare number, an id given as
  // a string and an object with an extra member are each refused.
  for (const Json& bad : {Json(5), Json{{"__vostrelChannel", "5"}}, Json{{"__vostrelChannel", 5}, {"x", 1}}}) {
    EXPECT_EQ(reply_of(f.backend->invoke("wizard", "download", Json{{"onEvent", bad}})),
              err(invalid_argument_text("download", "onEvent")));
  }
  auto answer = f.backend->invoke("wizard", "download", Json{{"onEvent", {{"__vostrelChannel", 42}}}});
  for (auto& w : workers) w.join();
  f.backend->pump();
  EXPECT_EQ(reply_of(std::move(answer)), ok(Json(nullptr)));
  auto events = dispatched(*f.backend, "wizard");
  ASSERT_EQ(events.size(), 5u);
  std::vector<std::string> names;
  for (const auto& e : events) {
    EXPECT_EQ(e["callback"], 42);
    // Progress messages get their chunk number appended, giving "Progress0" to "Progress2", so a
    // swap among them shows up. "Started" has data without a chunk length and "Finished" has no
    // data, so both keep their plain names.
    names.push_back(e["message"]["event"].get<std::string>() +
                    (e["message"].contains("data") && e["message"]["data"].contains("chunkLength")
                         ? std::to_string(e["message"]["data"]["chunkLength"].get<int>())
                         : ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Started", "Progress0", "Progress1", "Progress2", "Finished"}));
}

// Walks a resource table through adding, typed lookup, closing from the page and the end of its
// web view.
TEST(IpcResources, PerWebViewIdsKindsAndClosing) {
  IpcFixture f;
  f.start();
  auto bootstrap = f.app->resources("bootstrap");
  auto wizard = f.app->resources("wizard");
  ASSERT_TRUE(bootstrap && wizard);
  EXPECT_EQ(f.app->resources("absent"), nullptr);
  auto update_rid = bootstrap->add(std::make_shared<Update>(Update{"0.2.0"}), "updater::Update");
  auto bytes_rid =
      bootstrap->add(std::make_shared<DownloadedBytes>(DownloadedBytes{"abc"}), "updater::DownloadedBytes");
  EXPECT_NE(update_rid, bytes_rid);
  ASSERT_NE(bootstrap->get<Update>(update_rid), nullptr);
  EXPECT_EQ(bootstrap->get<Update>(update_rid)->version, "0.2.0");
  // The id exists, but a lookup succeeds only if the requested type matches the stored one;
  // otherwise it gives null, just as an id unknown to the table does.
  EXPECT_EQ(bootstrap->get<DownloadedBytes>(update_rid), nullptr);  // another kind
  EXPECT_EQ(wizard->get<Update>(update_rid), nullptr);              // another web view
  EXPECT_EQ(bootstrap->type_name(bytes_rid), "updater::DownloadedBytes");

  // Closing from the page: only in its own table, ids are never reused.
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:resources|close", Json{{"rid", bytes_rid}})),
            ok(Json(nullptr)));
  // The same id again: the first call removed the entry, so this one reports an unknown id. An id
  // of the wrong JSON type, as in the next call, is an argument error instead.
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:resources|close", Json{{"rid", bytes_rid}})),
            err(std::string(kUnknownResourceId)));
  EXPECT_EQ(reply_of(f.backend->invoke("bootstrap", "plugin:resources|close", Json{{"rid", "1"}})),
            err(invalid_argument_text("plugin:resources|close", "rid")));
  // The closed id was the highest one given out, so a table that reused free ids would hand it out
  // again here and fail the comparison.
  EXPECT_GT(bootstrap->add(std::make_shared<Update>(), "updater::Update"), bytes_rid);
  // Two remain: the first update and the one just added. The downloaded bytes were closed.
  EXPECT_EQ(bootstrap->size(), 2u);

  // The table ends with its web view: what it held is let go.
  std::weak_ptr<Update> held = bootstrap->get<Update>(update_rid);
  ASSERT_TRUE(f.app->window("bootstrap")->destroy());
  EXPECT_EQ(f.app->resources("bootstrap"), nullptr);
  // The test's own handle still reaches the table after the window is gone, so the table must have
  // been emptied and not merely released. The expired weak pointer confirms that nothing else kept
  // the update alive.
  EXPECT_EQ(bootstrap->size(), 0u);
  EXPECT_TRUE(held.expired());
}

// ---- The bridge script, run by Node as a page would

class NodeTransportBackend : public HeadlessBackend {
 public:
  // Gives the bridge script a transport that calls a global function defined by the Node harness,
  // which stands in for the web view's message channel.
  std::string ipc_transport_script() const override {
    return "function (text) { return globalThis.__transport(text); }";
  }
};

// Runs the generated script outside a browser and checks what a page can do with the global
// object. The app is built but not started and has no windows, since only its script text is
// needed.
TEST(IpcBridge, PageSideInvokeCallbacksAndReadOnlyGlobal) {
  if (test::run_shell("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  auto backend = std::make_shared<NodeTransportBackend>();
  auto app = AppBuilder().build(backend);
  ASSERT_TRUE(app);
  test::TempDir dir;
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Node reads it. The same holds for the harness below.
  std::ofstream(dir / "bridge.js") << app->ipc_bridge_script();
  // The order of the calls matters: "dropped", "ok" and "fail" are sent as entries 0, 1 and 2, and
  // the default arguments are read from entry 2 because "fail" is invoked without any. The 20 ms
  // timer gives the dropped call time to settle wrongly before the flag is read.
  std::ofstream(dir / "harness.js") << R"JS(
const fs = require("fs");
globalThis.window = globalThis;
const sent = [];
globalThis.__transport = (text) => {
  const call = JSON.parse(text);
  sent.push(call);
  if (call.cmd === "ok") return Promise.resolve(JSON.stringify({ ok: true, value: call.args }));
  if (call.cmd === "fail") return Promise.resolve(JSON.stringify({ ok: false, error: "nope" }));
  return Promise.resolve("");  // dropped
};
eval(fs.readFileSync(process.argv[2], "utf8"));
eval(fs.readFileSync(process.argv[2], "utf8"));  // a second run changes nothing
const ipc = window.__VOSTREL_IPC__;
const out = {};
window.__VOSTREL_IPC__ = null;
out.stillThere = window.__VOSTREL_IPC__ === ipc;
out.frozen = Object.isFrozen(ipc);
let got = null;
const id = ipc.callback((p) => { got = p; });
ipc.dispatch(id, { n: 1 });
out.callback = got;
ipc.uncallback(id);
ipc.dispatch(id, { n: 2 });
out.afterUncallback = got;
let settled = false;
ipc.invoke("dropped", {}).then(() => { settled = true; }, () => { settled = true; });
Promise.all([ipc.invoke("ok", { a: 1 }), ipc.invoke("fail").catch((e) => "rejected " + e)]).then(([a, b]) => {
  setTimeout(() => {
    out.ok = a; out.fail = b; out.droppedSettled = settled;
    out.keys = sent.map((c) => c.key);
    out.defaultArgs = sent[2].args;
    console.log(JSON.stringify(out));
  }, 20);
});
)JS";
  std::string output;
  ASSERT_EQ(test::run_shell("node " + (dir / "harness.js").string() + " " + (dir / "bridge.js").string(), &output), 0)
      << output;
  Json result = Json::parse(output);
  EXPECT_EQ(result["stillThere"], true);
  EXPECT_EQ(result["frozen"], true);
  EXPECT_EQ(result["callback"], (Json{{"n", 1}}));
  // Still the first payload: the dispatch with n = 2 came after uncallback and did not reach the
  // function.
  EXPECT_EQ(result["afterUncallback"], (Json{{"n", 1}}));
  EXPECT_EQ(result["ok"], (Json{{"a", 1}}));
  EXPECT_EQ(result["fail"], "rejected nope");
  // A dropped call leaves the page's promise pending; it is neither resolved nor rejected.
  EXPECT_EQ(result["droppedSettled"], false);
  EXPECT_EQ(result["defaultArgs"], Json::object());
  // The page's side holds no key: the backend's side adds one, where the page cannot read it.
  ASSERT_EQ(result["keys"].size(), 3u);
  // JSON.stringify writes an undefined array element as null, so null here means that the page's
  // message had no key member.
  for (const auto& key : result["keys"]) EXPECT_TRUE(key.is_null()) << key;
  std::string script = app->ipc_bridge_script();
  EXPECT_EQ(script.find(app->run_key()), std::string::npos);
  EXPECT_EQ(script.find(app->remote_key()), std::string::npos);
}

}  // namespace
}  // namespace vostrel::platform::app
