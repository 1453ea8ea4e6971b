/*
 * Answers the page commands "check", "download", "install" and "download_and_install", each on an
 * application thread of its own. A check stores the update it finds in the resource table of the
 * calling webview and returns its id; a download takes that id and stores the verified bytes under
 * a second one; an install takes both ids. The combined command runs the last two steps without
 * storing the bytes. Arguments are read before resources or the network are touched, and the
 * outcome goes to the page through the invoke's responder.
 */
#include "update_app/commands.hpp"

#include <utility>
#include <variant>

#include "common/rfc3339.hpp"
#include "common/semver.hpp"
#include "update/check_download.hpp"
#include "update/installer_launch.hpp"
#include "update/minisign.hpp"
#include "update/release_check.hpp"
#include "update/update_http.hpp"

namespace vostrel::update_app {

using namespace update;
using namespace update::updater;

namespace {

using common::Json;
using platform::app::App;
using platform::app::Channel;
using platform::app::Invoke;
using platform::app::ResourceTable;

// An argument that failed to read: the framework's invalid-arguments text names it.
struct BadArgument {
  std::string name;
};

// Three outcomes: an error for a value of the wrong kind, an empty optional for an argument left
// out or null, or the value. After the error test, `if (*timeout)` therefore asks whether the page
// gave one.
template <class T>
using Arg = std::expected<std::optional<T>, BadArgument>;

// The pointer refers into args and lives no longer than they do. On JSON that is not an object
// find returns end(), so each argument then counts as left out.
const Json* member(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

Arg<std::string> text_arg(const Json& args, const char* name) {
  const Json* v = member(args, name);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(BadArgument{name});
  return std::optional<std::string>(v->get<std::string>());
}

Arg<bool> bool_arg(const Json& args, const char* name) {
  const Json* v = member(args, name);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(BadArgument{name});
  return std::optional<bool>(v->get<bool>());
}

Arg<std::uint64_t> unsigned_arg(const Json& args, const char* name, std::uint64_t max) {
  const Json* v = member(args, name);
  if (!v) return std::optional<std::uint64_t>{};
  // A non-negative number may be stored as signed or unsigned, depending on how the JSON was made,
  // so both are accepted. Negative numbers and floating-point ones such as 5000.0 are refused.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return std::unexpected(BadArgument{name});
  auto n = v->get<std::uint64_t>();
  // With max set to UINT32_MAX, as for resource ids, 4294967295 passes and 4294967296 is refused,
  // so the later cast to Rid starts from a checked range.
  if (n > max) return std::unexpected(BadArgument{name});
  return std::optional<std::uint64_t>(n);
}

// Headers come as an array of [name, value] pairs, not as an object, so their order and repeated
// names survive. Only the shape is checked here; checked_headers looks at the characters.
Arg<HeaderMap> headers_arg(const Json& args) {
  const Json* v = member(args, "headers");
  if (!v) return std::optional<HeaderMap>{};
  if (!v->is_array()) return std::unexpected(BadArgument{"headers"});
  HeaderMap out;
  for (const Json& pair : *v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::unexpected(BadArgument{"headers"});
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return std::optional<HeaderMap>(std::move(out));
}

// A page's time limit in milliseconds. Limits are compared on a nanosecond clock, so one longer
// than that clock can count is the longest it can (a larger number would wrap into a limit that
// has already passed).
std::chrono::milliseconds page_time_limit(std::uint64_t ms) {
  // With a 64-bit count the nanosecond maximum is 9223372036854775807, which this cast cuts to
  // 9223372036854 ms. The comparison below is made unsigned, before the signed cast, because
  // UINT64_MAX cast first would turn into -1 ms.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  constexpr auto longest_count = static_cast<std::uint64_t>(longest.count());
  return ms > longest_count ? longest : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Accepts the characters HTTP allows in a token. Spaces, colons and line breaks fall outside it,
// so a name can't run into its value or the next header.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the test against 0x20,
    // refusing UTF-8 text. Carriage return and line feed are refused because they would start a
    // new header line; a tab and an empty value pass.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The headers of a page command, each checked; the error kinds differ between the two commands.
std::expected<HeaderMap, UpdaterError> checked_headers(const HeaderMap& headers, bool split_kinds) {
  for (const auto& [name, value] : headers) {
    // The check command passes split_kinds as false and gets HttpRequest with a text; the download
    // passes true and gets a kind of its own for a bad name and a bad value. The first bad header
    // ends the loop.
    if (!valid_header_name(name))
      return std::unexpected(split_kinds ? make_error(UpdaterErrorKind::InvalidHeaderName)
                                         : make_error(UpdaterErrorKind::HttpRequest, "invalid HTTP header name"));
    if (!valid_header_value(value))
      return std::unexpected(split_kinds ? make_error(UpdaterErrorKind::InvalidHeaderValue)
                                         : make_error(UpdaterErrorKind::HttpRequest, "failed to parse header value"));
  }
  return headers;
}

// An application can manage its own UpdateNetwork to change how requests are made; otherwise a
// default one is used.
UpdateNetwork network_of(const App& app) {
  auto network = app.try_state<UpdateNetwork>();
  return network ? *network : UpdateNetwork{};
}

// Where and how an installer starts: the platform's way unless the application manages another.
LaunchEnvironment launch_environment_of(const App& app) {
  auto environment = app.try_state<LaunchEnvironment>();
  return environment ? *environment : LaunchEnvironment{};
}

// Both helpers return void, so a command can answer and leave in one statement, `return
// reject(...)`.
void reject(const Invoke& invoke, const UpdaterError& error) { invoke.responder.reject(updater_error_text(error)); }
void reject_argument(const Invoke& invoke, const BadArgument& bad) {
  invoke.responder.reject(platform::app::invalid_argument_text(invoke.full_command, bad.name));
}

UpdaterError unknown_resource() {
  return make_error(UpdaterErrorKind::Framework, std::string(platform::app::kUnknownResourceId));
}

// The id is looked up only in the table of the calling webview. A missing table and a missing
// value give the same error, and the shared pointer keeps the value alive for the command even if
// its entry is removed meanwhile.
template <class T>
std::expected<std::shared_ptr<T>, UpdaterError> resource(const App& app, const Invoke& invoke, std::uint64_t rid) {
  auto table = app.resources(invoke.webview_label);
  std::shared_ptr<T> value = table ? table->get<T>(static_cast<ResourceTable::Rid>(rid)) : nullptr;
  if (!value) return std::unexpected(unknown_resource());
  return value;
}

void run_check_command(App app, Invoke invoke) {
  auto headers = headers_arg(invoke.args);
  if (!headers) return reject_argument(invoke, headers.error());
  auto timeout = unsigned_arg(invoke.args, "timeout", UINT64_MAX);
  if (!timeout) return reject_argument(invoke, timeout.error());
  auto proxy = text_arg(invoke.args, "proxy");
  if (!proxy) return reject_argument(invoke, proxy.error());
  auto target = text_arg(invoke.args, "target");
  if (!target) return reject_argument(invoke, target.error());
  auto downgrades = bool_arg(invoke.args, "allowDowngrades");
  if (!downgrades) return reject_argument(invoke, downgrades.error());

  // Host and state are tested separately because the plug-in's set-up stores the host in the
  // application before updater_setup runs on it.
  auto host = app.try_state<UpdaterHost>();
  if (!host || !host->state->get())
    return reject(invoke, make_error(UpdaterErrorKind::Framework, "state not managed for the type `UpdaterState`"));
  // The page's arguments are applied to this local value, on top of what the state supplies.
  UpdaterOptions options = updater_options_from_state(*host);
  if (*headers) {
    auto checked = checked_headers(**headers, false);
    if (!checked) return reject(invoke, checked.error());
    // The page's headers are added after those already in the options, whereas in a download they
    // replace the update's headers.
    options.headers.insert(options.headers.end(), checked->begin(), checked->end());
  }
  if (*timeout) options.timeout = page_time_limit(**timeout);
  if (*proxy) {
    auto url = common::parse_url(**proxy);
    if (!url) return reject(invoke, make_error(UpdaterErrorKind::Url, url.error()));
    set_updater_proxy(options, *url);
  }
  if (*target) options.target = **target;
  // With downgrades allowed, a release is accepted when it differs from the running version in
  // either direction: running 2.0.0, both 1.9.0 and 2.1.0 are offered, 2.0.0 is not. Left out or
  // false, the comparator in the options stays as it was.
  if (downgrades->value_or(false)) {
    options.version_comparator =
        std::make_shared<const std::function<bool(const common::SemVersion&, const RemoteRelease&)>>(
            [](const common::SemVersion& running, const RemoteRelease& release) {
              return common::semver_compare(running, release.version) != 0;
            });
  }
  auto updater = build_updater(options, host->current_exe);
  if (!updater) return reject(invoke, updater.error());
  auto found = check_for_release(*updater, network_of(app));
  if (!found) return reject(invoke, found.error());
  // No update is a success with null; a failed check is a rejection, so the page can tell them
  // apart.
  if (std::holds_alternative<NoUpdate>(*found)) return invoke.responder.resolve(Json(nullptr));
  auto& update = std::get<FoundUpdate>(*found).update;
  std::optional<std::string> date;
  // The date is written before the update enters the table, so a date that can't be formatted
  // leaves no entry behind.
  if (update.date) {
    auto written = common::format_rfc3339(*update.date);
    if (!written) return reject(invoke, make_error(UpdaterErrorKind::FormatDate));
    date = *written;
  }
  auto table = app.resources(invoke.webview_label);
  if (!table) return reject(invoke, unknown_resource());
  // Filled before the next line moves the update away, as its fields can't be relied on
  // afterwards. The 0 only holds the place of the id that add returns.
  UpdateMetadata metadata{0, update.current_version, update.version, date, update.notes, update.raw_json};
  metadata.rid = table->add(std::make_shared<Update>(std::move(update)), kUpdateResourceType);
  invoke.responder.resolve(Json::parse(update_metadata_json(metadata)));
}

// Collects the package in memory for the page command, sending the download events. The size cap
// of the shell's own check applies here too.
class EventSink final : public HttpSink {
 public:
  // Without a channel the events are dropped and the bytes are still collected.
  EventSink(std::optional<Channel> channel) : channel_(std::move(channel)) {}
  std::expected<bool, UpdaterError> head(const HttpHead& head) override {
    if (head.status < 200 || head.status > 299) return std::unexpected(download_status_error(head.status));
    content_length_ = head.content_length;
    // Set only after the status was accepted, so an error for a refused status keeps its kind in
    // download_verified.
    headed_ = true;
    return true;
  }
  std::expected<void, UpdaterError> body(std::string_view piece) override {
    // Written as a subtraction so that no sum can overflow. It can't go below zero, since each
    // stored piece passed this test: were the cap 100 with 90 bytes held, a piece of 10 would fit
    // and one of 11 be refused.
    if (piece.size() > kPackageSizeCap - bytes_.size())
      return std::unexpected(make_error(UpdaterErrorKind::Io, kPackageTooLarge));
    // Started goes out with the first piece and not with the head, so an answer whose body brings
    // no piece sends Finished alone.
    if (!started_) {
      started_ = true;
      send({DownloadEventKind::Started, content_length_, 0});
    }
    // Carries the length of this piece, not a running total; the page adds them up.
    send({DownloadEventKind::Progress, std::nullopt, piece.size()});
    bytes_.append(piece);
    return {};
  }
  void finished() { send({DownloadEventKind::Finished, std::nullopt, 0}); }
  bool headed() const { return headed_; }
  // Moves the bytes out, so it is called once, after the transfer has ended.
  std::string take() { return std::move(bytes_); }

 private:
  void send(const DownloadEvent& event) {
    if (channel_) (void)channel_->send(download_event_value(event));  // a failed send changes nothing
  }
  std::optional<Channel> channel_;
  std::optional<std::uint64_t> content_length_;
  bool headed_ = false;
  bool started_ = false;
  std::string bytes_;
};

// What the fetch of "download" leaves: the update as the page's call changed its copy, and the
// verified bytes.
struct VerifiedDownload {
  Update update;
  std::string bytes;
};

// The fetch of "download": its arguments read, the package downloaded with its progress events and
// its signature verified. The verified bytes, or none when the call has been answered already.
std::optional<VerifiedDownload> download_verified(const App& app, const Invoke& invoke) {
  // The id is required, so leaving it out is answered just like a value of the wrong kind.
  auto rid = unsigned_arg(invoke.args, "rid", UINT32_MAX);
  if (!rid || !*rid) {
    reject_argument(invoke, BadArgument{"rid"});
    return std::nullopt;
  }
  // This has to follow the rid test: value() throws on JSON that is not an object, and such
  // arguments have no rid and were turned away above.
  auto channel = Channel::from_arg(app, invoke.webview_label, invoke.args.value("onEvent", Json()));
  if (!channel) {
    reject_argument(invoke, BadArgument{"onEvent"});
    return std::nullopt;
  }
  auto headers = headers_arg(invoke.args);
  if (!headers) {
    reject_argument(invoke, headers.error());
    return std::nullopt;
  }
  auto timeout = unsigned_arg(invoke.args, "timeout", UINT64_MAX);
  if (!timeout) {
    reject_argument(invoke, timeout.error());
    return std::nullopt;
  }
  auto stored = resource<Update>(app, invoke, **rid);
  if (!stored) {
    reject(invoke, stored.error());
    return std::nullopt;
  }
  Update update = **stored;  // a copy: the stored update stays as it is
  if (*headers) {
    auto checked = checked_headers(**headers, true);
    if (!checked) {
      reject(invoke, checked.error());
      return std::nullopt;
    }
    // The page's headers replace those of the copy, and the copy is returned with the bytes, so
    // run_download_and_install_command passes the changed update on to the installer.
    update.headers = std::move(*checked);
  }
  if (*timeout) update.timeout = page_time_limit(**timeout);

  const HeaderMap request_headers = with_accept_header(update.headers, "application/octet-stream");
  const HttpClientBuilder builder =
      update_client_builder(update.settings, update.timeout, update.proxy, update.no_proxy, update.client_step);
  EventSink sink(channel);
  auto got = update_http_get(update.download_url.href, request_headers, builder, network_of(app), sink);
  if (!got) {
    UpdaterError error = got.error();
    // A failure once the answer had come is a failure of reading its body.
    if (sink.headed() && error.kind == UpdaterErrorKind::HttpRequest) error.kind = UpdaterErrorKind::HttpClient;
    reject(invoke, error);
    return std::nullopt;
  }
  // Sent before the signature is checked: Finished tells the page that the bytes have arrived, and
  // the command can still be rejected after it.
  sink.finished();
  std::string bytes = sink.take();
  // Bytes leave this function only past this check, so what run_download_command stores has been
  // verified against the key in the update's settings.
  if (auto verified = verify_update_signature(bytes, update.settings.pubkey, update.signature); !verified) {
    reject(invoke, verified.error());
    return std::nullopt;
  }
  return VerifiedDownload{std::move(update), std::move(bytes)};
}

void run_download_command(App app, Invoke invoke) {
  auto downloaded = download_verified(app, invoke);
  // An empty result means the page has its answer already; answering here would be a second one.
  if (!downloaded) return;
  // Fetched only now because the download may take long, and the webview's table may be gone by
  // the time it ends.
  auto table = app.resources(invoke.webview_label);
  if (!table) return reject(invoke, unknown_resource());
  auto rid =
      table->add(std::make_shared<DownloadedBytes>(DownloadedBytes{std::move(downloaded->bytes)}), kBytesResourceType);
  invoke.responder.resolve(Json(rid));
}

void run_install_command(App app, Invoke invoke) {
  auto update_rid = unsigned_arg(invoke.args, "updateRid", UINT32_MAX);
  if (!update_rid || !*update_rid) return reject_argument(invoke, BadArgument{"updateRid"});
  auto bytes_rid = unsigned_arg(invoke.args, "bytesRid", UINT32_MAX);
  if (!bytes_rid || !*bytes_rid) return reject_argument(invoke, BadArgument{"bytesRid"});
  auto update = resource<Update>(app, invoke, **update_rid);
  if (!update) return reject(invoke, update.error());
  auto bytes = resource<DownloadedBytes>(app, invoke, **bytes_rid);
  if (!bytes) return reject(invoke, bytes.error());
  auto launched = run_update_installer(**update, (*bytes)->bytes, launch_environment_of(app));
  // After a failed launch the bytes stay in the table, so the page can call install again with the
  // same ids.
  if (!launched) return reject(invoke, launched.error());
  // Reached only when the launch did not end the process (a test's environment).
  if (auto table = app.resources(invoke.webview_label)) table->remove(static_cast<ResourceTable::Rid>(**bytes_rid));
  invoke.responder.resolve(Json(nullptr));
}

// The bytes never enter the resource table, so there is no id to hand out or remove; they are
// freed when the command returns.
void run_download_and_install_command(App app, Invoke invoke) {
  auto downloaded = download_verified(app, invoke);
  if (!downloaded) return;
  auto launched = run_update_installer(downloaded->update, downloaded->bytes, launch_environment_of(app));
  if (!launched) return reject(invoke, launched.error());
  invoke.responder.resolve(Json(nullptr));
}

}  // namespace

// Uses ordered_json so that the members keep the order written here. A missing date or body is
// written as null and not left out.
std::string update_metadata_json(const UpdateMetadata& m) {
  nlohmann::ordered_json out;
  out["rid"] = m.rid;
  out["currentVersion"] = m.current_version;
  out["version"] = m.version;
  out["date"] = m.date ? nlohmann::ordered_json(*m.date) : nlohmann::ordered_json(nullptr);
  out["body"] = m.body ? nlohmann::ordered_json(*m.body) : nlohmann::ordered_json(nullptr);
  // Goes through text to get from one JSON type to the other, so that rawJson is nested as a value
  // and not as a quoted string.
  out["rawJson"] = nlohmann::ordered_json::parse(common::write_json_compact(m.raw_json));
  return out.dump();
}

Json download_event_value(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEventKind::Started:
      // contentLength is null when the answer named no length, so a page can't count on knowing
      // the total.
      return Json{{"event", "Started"},
                  {"data", {{"contentLength", event.content_length ? Json(*event.content_length) : Json(nullptr)}}}};
    case DownloadEventKind::Progress:
      return Json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    // Leaves the switch for the return below it, so every path gives a value. Finished has no data
    // member.
    case DownloadEventKind::Finished: break;
  }
  return Json{{"event", "Finished"}};
}

// The same event as text, rebuilt member by member so that "event" comes before "data".
std::string download_event_json(const DownloadEvent& event) {
  Json value = download_event_value(event);
  nlohmann::ordered_json out;
  out["event"] = value["event"];
  if (value.contains("data")) out["data"] = nlohmann::ordered_json::parse(value["data"].dump());
  return out.dump();
}

// False means the command is none of these four and has not been answered. The thread takes its
// own copy of invoke, since the reference may not outlive this call, and holds the application
// weakly until it starts work.
bool updater_invoke_handler(App& app, Invoke& invoke) {
  void (*body)(App, Invoke) = nullptr;
  if (invoke.command == "check") body = run_check_command;
  if (invoke.command == "download") body = run_download_command;
  if (invoke.command == "install") body = run_install_command;
  if (invoke.command == "download_and_install") body = run_download_and_install_command;
  if (!body) return false;
  // A thread of the application: it has the application for the command's length only, and the
  // end of the application's loop waits for it.
  auto started =
      app.start_thread("updater-command", [body, weak = platform::app::WeakApp(app), invoke](std::stop_token) {
        if (auto held = weak.lock()) body(*held, invoke);
      });
  // A thread that can't start is answered with a rejection; the result is still true, because the
  // command was recognised.
  if (!started) invoke.responder.reject(started.error());
  return true;
}

}  // namespace vostrel::update_app
