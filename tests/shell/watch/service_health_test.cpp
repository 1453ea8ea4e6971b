// The runtime's status answer turned into the tray's texts: settling, grace, summary, lock texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "shell/watch/service_health.hpp"
#include "sidecar/setup_service_state.hpp"

namespace vostrel::shell {
namespace {

using common::Json;

// A text that does not parse records a failure without stopping the test, and a default Json is
// handed back in its place.
Json parsed(const std::string& text) {
  auto value = common::read_json_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// Takes the summary flag out of what read_services_health returns. A text it handed back unchanged
// for want of a services object usually has no such member; at() then throws, and gtest counts
// that as a failure of the running test.
bool all_healthy_of(const std::string& health) { return parsed(health).at("all_healthy").get<bool>(); }

// ---- settle_status_text ----------------------------------------------------------------------

TEST(SettleStatusText, KeepsTheLastGoodAnswerForTwoFailedPassesThenClears) {
  // Good means usable here, not healthy: a JSON object whose "services" is an object. The second
  // text reports an unhealthy service and is still taken as a good answer below.
  const std::string good = R"({"services":{"a":{"healthy":true}}})";
  const std::string other = R"({"services":{"b":{"healthy":false}}})";
  StatusSettling settling;

  // Nothing good yet: an empty text, whatever failed.
  EXPECT_EQ(settle_status_text(std::nullopt, settling), "");
  // The miss is counted even with no earlier answer to fall back on.
  EXPECT_EQ(settling.misses, 1u);

  // A good answer is returned as it came, stored as last_good, and sets the count of misses back
  // from 1 to 0.
  EXPECT_EQ(settle_status_text(good, settling), good);
  EXPECT_EQ(settling.misses, 0u);
  EXPECT_EQ(settling.last_good, good);

  // Each kind of failed pass counts as one miss.
  EXPECT_EQ(settle_status_text(std::nullopt, settling), good);
  // Second miss in a row, the last one covered by the stored answer. The count runs 1 and 2 with
  // the good text still returned, then 3 and 4 with an empty one.
  EXPECT_EQ(settle_status_text(std::string("not json"), settling), good);
  EXPECT_EQ(settle_status_text(std::string(R"({"services":[]})"), settling), "");
  EXPECT_EQ(settle_status_text(std::string(R"({"other":1})"), settling), "");
  EXPECT_EQ(settling.misses, 4u);
  // The text was cleared by the count alone. last_good stays stored, so a non-empty last_good does
  // not mean that it is still being shown.
  EXPECT_EQ(settling.last_good, good) << "a failed pass never replaces the last good answer";

  // A new good answer starts afresh.
  EXPECT_EQ(settle_status_text(other, settling), other);
  // One miss after the new answer shows that both fields were renewed: with the old count of 4
  // this would be the fifth miss and the result empty.
  EXPECT_EQ(settle_status_text(std::nullopt, settling), other);
}

TEST(SettleStatusText, UnusableOutputsCountAsMisses) {
  // Empty output, JSON of the wrong shape at the top or under "services", and a usable object
  // followed by other text. The reading is strict, so the trailing word spoils the last one.
  for (const char* output : {"", "null", "[]", "{}", R"({"services":null})", R"({"services":"x"})",
                             R"({"services":[{"healthy":true}]})", R"({"services":{}} trailing)"}) {
    // Built anew for each output. Carried over, the count would reach 3 at the third output and
    // the stored answer would no longer come back.
    StatusSettling settling{.last_good = R"({"services":{}})", .misses = 0};
    EXPECT_EQ(settle_status_text(std::string(output), settling), R"({"services":{}})") << output;
    EXPECT_EQ(settling.misses, 1u) << output;
  }
}

TEST(SettleStatusText, MissesStopAtTheirLargestValue) {
  // A plain increment would wrap from 4294967295 to 0. The service would then look freshly
  // answered and the old text would be shown again, so the count has to stay at its maximum.
  StatusSettling settling{.last_good = R"({"services":{}})", .misses = std::numeric_limits<std::uint32_t>::max()};
  EXPECT_EQ(settle_status_text(std::nullopt, settling), "");
  EXPECT_EQ(settling.misses, std::numeric_limits<std::uint32_t>::max());
}

// ---- read_services_health --------------------------------------------------------------------

TEST(ReadServicesHealth, UnreadableTextsComeBackUnchanged) {
  ServiceGraceMap grace;
  // The last text lacks its closing brace. Handing such texts on unchanged is enough for the tray,
  // since services_summary_text turns an unreadable text into "Starting…".
  for (const char* raw : {"", "garbage", "[1,2]", R"({"services":[]})", R"({"x":1})", "{\"services\":{}"}) {
    EXPECT_EQ(read_services_health(raw, grace), raw);
  }
  // The map is shared by the whole loop: a text that cannot be read leaves no entry in it.
  EXPECT_TRUE(grace.empty());
}

TEST(ReadServicesHealth, WritesAllHealthyCompactlyAndKeepsOtherMembers) {
  ServiceGraceMap grace;
  // The incoming "all_healthy" is false while both services are healthy. It is worked out again
  // from the services and overwritten, not taken over.
  const std::string health = read_services_health(
      R"({ "update": {"state": "confirmed"}, "all_healthy": false, "services": {
            "b": {"healthy": true, "extra": [1, 2]}, "a": {"healthy": true, "optional": false} } })",
      grace);
  // Compared as text, so this also fixes the form: no spaces, and members in name order at each
  // level, with "a" before "b" and "extra" before "healthy".
  EXPECT_EQ(
      health,
      R"({"all_healthy":true,"services":{"a":{"healthy":true,"optional":false},"b":{"extra":[1,2],"healthy":true}},)"
      R"("update":{"state":"confirmed"}})");
  // A healthy report makes an entry even when it carries no pid, as here.
  EXPECT_EQ(grace.size(), 2u);
}

TEST(ReadServicesHealth, OptionalServicesAndAnEmptyListCountAsHealthy) {
  struct Case {
    const char* raw;
    bool all_healthy;
  };
  // A service is optional only if its "optional" is the JSON value true, so "yes" leaves it
  // required. An entry that is not an object, such as 5, counts as a required service that is not
  // healthy.
  const std::vector<Case> cases = {
      {R"({"services":{}})", true},
      {R"({"services":{"a":{"healthy":false,"optional":true}}})", true},
      {R"({"services":{"a":{"healthy":false,"optional":true},"b":{"healthy":true}}})", true},
      {R"({"services":{"a":{"healthy":false},"b":{"healthy":true}}})", false},
      // Only the JSON value true counts.
      {R"({"services":{"a":{"healthy":"true"}}})", false},
      {R"({"services":{"a":{"healthy":1}}})", false},
      {R"({"services":{"a":{"healthy":false,"optional":"yes"}}})", false},
      {R"({"services":{"a":{}}})", false},
      {R"({"services":{"a":5}})", false},
      {R"({"services":{"a":5,"b":{"optional":true}}})", false},
  };
  for (const auto& c : cases) {
    // A new map for each case, so no earlier healthy report can lend its grace to an unhealthy
    // entry.
    ServiceGraceMap grace;
    EXPECT_EQ(all_healthy_of(read_services_health(c.raw, grace)), c.all_healthy) << c.raw;
  }
}

// One service: healthy with some pid, then a run of passes that report it running but unhealthy.
struct GraceCase {
  const char* name;
  const char* healthy_entry;
  const char* later_entry;
  // Expected flag for each later pass. Its length also sets how many passes are run.
  std::vector<bool> all_healthy_later;
};

TEST(ReadServicesHealth, GraceSparesARunningServiceUnderTheSamePidForTwoPasses) {
  // Grace needs "running" to be true, a pid equal to the one last reported healthy, and no
  // violation. Only a whole number from 0 to 18446744073709551615 is a pid, so -1, 7.5 and "7"
  // earn nothing although they repeat exactly. A violation that is missing, null, false or an
  // empty list counts as none; an empty text or an empty object does count.
  const std::vector<GraceCase> cases = {
      {"same pid",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7})",
       {true, true, false, false}},
      {"new pid", R"({"healthy":true,"pid":7})", R"({"healthy":false,"running":true,"pid":8})", {false, false}},
      {"not running", R"({"healthy":true,"pid":7})", R"({"healthy":false,"running":false,"pid":7})", {false}},
      {"running missing", R"({"healthy":true,"pid":7})", R"({"healthy":false,"pid":7})", {false}},
      {"running not a bool", R"({"healthy":true,"pid":7})", R"({"healthy":false,"running":1,"pid":7})", {false}},
      {"no pid now", R"({"healthy":true,"pid":7})", R"({"healthy":false,"running":true})", {false}},
      {"no pid when healthy", R"({"healthy":true})", R"({"healthy":false,"running":true,"pid":7})", {false}},
      {"empty violation list",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7,"violation":[]})",
       {true, true, false}},
      {"null violation",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7,"violation":null})",
       {true}},
      {"false violation",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7,"violation":false})",
       {true}},
      {"violation list",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7,"violation":["x"]})",
       {false}},
      {"violation true",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7,"violation":true})",
       {false}},
      {"violation text",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7,"violation":""})",
       {false}},
      {"violation object",
       R"({"healthy":true,"pid":7})",
       R"({"healthy":false,"running":true,"pid":7,"violation":{}})",
       {false}},
      {"negative pid", R"({"healthy":true,"pid":-1})", R"({"healthy":false,"running":true,"pid":-1})", {false}},
      {"fractional pid", R"({"healthy":true,"pid":7.5})", R"({"healthy":false,"running":true,"pid":7.5})", {false}},
      {"pid as text", R"({"healthy":true,"pid":"7"})", R"({"healthy":false,"running":true,"pid":"7"})", {false}},
      {"large pid",
       R"({"healthy":true,"pid":18446744073709551615})",
       R"({"healthy":false,"running":true,"pid":18446744073709551615})",
       {true, true, false}},
  };
  for (const auto& c : cases) {
    // One map for the whole case: the healthy pass stores the pid in it and the later passes use
    // up the grace.
    ServiceGraceMap grace;
    const std::string healthy = std::string(R"({"services":{"svc":)") + c.healthy_entry + "}}";
    const std::string later = std::string(R"({"services":{"svc":)") + c.later_entry + "}}";
    EXPECT_TRUE(all_healthy_of(read_services_health(healthy, grace))) << c.name;
    for (std::size_t pass = 0; pass < c.all_healthy_later.size(); ++pass) {
      // The same raw text goes in each time and says "healthy": false, so a true in the result can
      // only come from the map. With pid 7 throughout, passes 0 and 1 are spared, and 2 and 3 are
      // not.
      const std::string health = read_services_health(later, grace);
      EXPECT_EQ(all_healthy_of(health), c.all_healthy_later[pass]) << c.name << ", later pass " << pass;
      // The grace shows in the service's own "healthy", which the wake-word label reads.
      EXPECT_EQ(parsed(health)["services"]["svc"]["healthy"].get<bool>(), c.all_healthy_later[pass]) << c.name;
    }
  }
}

TEST(ReadServicesHealth, OnlyTheServicesOwnHealthyReportResetsItsGrace) {
  ServiceGraceMap grace;
  // Service b stays healthy in all three texts, so "all_healthy" follows service a alone.
  const std::string healthy = R"({"services":{"a":{"healthy":true,"pid":7},"b":{"healthy":true,"pid":9}}})";
  const std::string a_sick =
      R"({"services":{"a":{"healthy":false,"running":true,"pid":7},"b":{"healthy":true,"pid":9}}})";
  const std::string a_down =
      R"({"services":{"a":{"healthy":false,"running":false,"pid":7},"b":{"healthy":true,"pid":9}}})";
  (void)read_services_health(healthy, grace);
  EXPECT_TRUE(all_healthy_of(read_services_health(a_sick, grace)));
  // A pass with the process not running changes nothing of the count.
  EXPECT_FALSE(all_healthy_of(read_services_health(a_down, grace)));
  // Still 1 from the first sick pass. The pass with the process down was not spared, but it
  // neither used up grace nor gave any back.
  EXPECT_EQ(grace["a"].grace_passes, 1u);
  EXPECT_TRUE(all_healthy_of(read_services_health(a_sick, grace)));
  // The count goes 2, then 3 on this pass, and the third is past the two that are spared.
  EXPECT_FALSE(all_healthy_of(read_services_health(a_sick, grace)));
  // Another service's healthy report does not reset it; its own does.
  EXPECT_EQ(grace["a"].grace_passes, 3u);
  (void)read_services_health(healthy, grace);
  EXPECT_EQ(grace["a"].grace_passes, 0u);
  // The pid is optional because a healthy report may come without one; such a service has nothing
  // to match later and gets no grace.
  EXPECT_EQ(grace["a"].healthy_pid, std::optional<std::uint64_t>(7));
  EXPECT_TRUE(all_healthy_of(read_services_health(a_sick, grace)));
}

// ---- service_port_status_text, services_summary_text -----------------------------------------

TEST(ServicesSummaryText, EveryTextExact) {
  struct Case {
    const char* health;
    // While this is set, unhealthy services read as "Starting…" instead of "Degraded".
    bool young;
    const char* text;
  };
  // The order of the checks shows in the cases: "all_healthy" true wins over the entries, then all
  // required services stopped gives "Stopped", then youth gives "Starting…", and only then are
  // names listed. An empty list of required services is not taken for all stopped.
  const std::vector<Case> cases = {
      {"", false, "Starting…"},
      {"not json", false, "Starting…"},
      {R"({"all_healthy":true})", false, "Running"},
      {R"({"all_healthy":true,"services":{"a":{"healthy":false}}})", false, "Running"},
      {R"({"all_healthy":false})", false, "Starting…"},
      {R"({"all_healthy":false,"services":[]})", false, "Starting…"},
      {"[]", false, "Starting…"},
      // Every required service stopped: also while young.
      {R"({"all_healthy":false,"services":{"a":{"stopped":true},"b":{"stopped":true},"o":{"optional":true}}})", true,
       "Stopped"},
      {R"({"all_healthy":false,"services":{"a":{"stopped":true},"b":{"stopped":false}}})", false, "Degraded: b down"},
      // Two unhealthy services, b before a in the text: name order.
      {R"({"all_healthy":false,"services":{"b":{"healthy":false},"a":{"healthy":false},"c":{"healthy":true}}})", false,
       "Degraded: a, b down"},
      {R"({"all_healthy":false,"services":{"b":{"healthy":false},"a":{"healthy":false}}})", true, "Starting…"},
      // Stopped services are settled; optional ones do not count.
      {R"({"all_healthy":false,"services":{"a":{"healthy":false,"stopped":true},"b":{"healthy":false},)"
       R"("z":{"healthy":false,"optional":true}}})",
       false, "Degraded: b down"},
      // No required service unsettled (all optional): nothing to name.
      {R"({"all_healthy":false,"services":{"a":{"healthy":false,"optional":true}}})", false, "Starting…"},
      {R"({"all_healthy":false,"services":{}})", false, "Starting…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services_summary_text(c.health, c.young), c.text) << c.health << " young=" << c.young;
    EXPECT_EQ(service_port_status_text(c.health, c.young, false), c.text) << c.health;
    // With the last argument true the port's text replaces any other, even "Running" and
    // "Stopped".
    EXPECT_EQ(service_port_status_text(c.health, c.young, true), "Vostrel can't confirm the service on its port");
  }
}

TEST(ServicesSummaryText, FollowsTheHealthTextOfRawAnswers) {
  // The whole road of a pass from a raw answer: the grace decides "all_healthy" first.
  ServiceGraceMap grace;
  const std::string healthy = R"({"services":{"api":{"healthy":true,"pid":3},"db":{"healthy":true,"pid":4}}})";
  // The two fail differently: api still runs under pid 3 and is spared, while db reports neither
  // "running" nor a pid and is down at once.
  const std::string sick = R"({"services":{"api":{"healthy":false,"running":true,"pid":3},"db":{"healthy":false}}})";
  EXPECT_EQ(services_summary_text(read_services_health(healthy, grace), false), "Running");
  EXPECT_EQ(services_summary_text(read_services_health(sick, grace), false), "Degraded: db down");
  EXPECT_EQ(services_summary_text(read_services_health(sick, grace), false), "Degraded: db down");
  // Third sick pass: the grace of api is used up, so it joins db in the text. The calls must stay
  // in this order, as each one moves the count in the shared map.
  EXPECT_EQ(services_summary_text(read_services_health(sick, grace), false), "Degraded: api, db down");
}

TEST(RequiredServices, NameOrderAndTheOptionalFlag) {
  // Only b is left out. A missing or false "optional" means required, and so does an entry that is
  // not an object, like d.
  const Json services = parsed(R"({"c":{"optional":false},"a":{},"b":{"optional":true},"d":7})");
  const ServiceList required = required_services(services);
  std::vector<std::string> names;
  for (const auto& [name, entry] : required) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
  // No entry says that it is healthy or stopped, so each required one is unsettled.
  EXPECT_EQ(unsettled_service_names(required), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(required_services(parsed("[]")).empty());
}

// ---- account_status_text ---------------------------------------------------------------------

TEST(AccountStatusText, TheLockCodeDecides) {
  // The third text shows that a locked or background account hides even the warning about the
  // port.
  for (const std::string text : {"Running", "Degraded: a down", "Vostrel can't confirm the service on its port"}) {
    EXPECT_EQ(account_status_text(text, sidecar::kLockNone), text);
    EXPECT_EQ(account_status_text(text, sidecar::kLockOpen), text);
    EXPECT_EQ(account_status_text(text, sidecar::kLockLocked), "Locked. Sign in to use Vostrel");
    EXPECT_EQ(account_status_text(text, sidecar::kLockBackground), "Running in the background");
    // A code without a text of its own, such as 4 or 255, leaves the status text as it is.
    EXPECT_EQ(account_status_text(text, 4), text);
    EXPECT_EQ(account_status_text(text, 255), text);
  }
}

TEST(ServiceReportsHealthy, OnlyTheJsonValueTrue) {
  EXPECT_TRUE(service_reports_healthy(parsed(R"({"services":{"ui-gateway":{"healthy":true}}})"), "ui-gateway"));
  // The shape is wrong at a different depth each time: the flag, the entry, the service's name,
  // the list, the whole answer. Each must give false and not throw.
  for (const char* text : {R"({"services":{"ui-gateway":{"healthy":1}}})", R"({"services":{"ui-gateway":{}}})",
                           R"({"services":{"other":{"healthy":true}}})", R"({"services":[]})", "null", "[]"}) {
    EXPECT_FALSE(service_reports_healthy(parsed(text), "ui-gateway")) << text;
  }
}

}  // namespace
}  // namespace vostrel::shell
