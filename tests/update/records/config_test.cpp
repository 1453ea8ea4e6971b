// The updater settings record: defaults, the other accepted names, the array form, the install
// mode's forms and the https rule, with the reader's messages byte for byte.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "record_reading.hpp"
#include "update/updater/config.hpp"

namespace vostrel::update::updater {
namespace {

using common::Json;

using test_records::parse;

// pubkey is the one field that must be given; {} is refused in ReaderMessages. A missing windows
// section stays missing and is not filled with a default one.
TEST(UpdaterConfig, OnlyPubkeyGivesTheDefaults) {
  auto config = updater_config_from_json(parse(R"({"pubkey":"KEY"})"));
  // gtest evaluates the text after << only when the check fails, so error() is not read on a good
  // result.
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->dangerousInsecureTransportProtocol);
  EXPECT_FALSE(config->dangerousAcceptInvalidCerts);
  EXPECT_FALSE(config->dangerousAcceptInvalidHostnames);
  EXPECT_TRUE(config->endpoints.empty());
  EXPECT_EQ(config->pubkey, "KEY");
  EXPECT_FALSE(config->windows.has_value());
}

// Mixes hyphenated and camelCase names in one object to show that both are read. The plain http
// endpoint is accepted only because the insecure transport flag is true, and the unknown key is
// skipped whatever it holds.
TEST(UpdaterConfig, ReadsEveryField) {
  auto config = updater_config_from_json(parse(R"({
    "dangerous-insecure-transport-protocol": true,
    "dangerousAcceptInvalidCerts": true,
    "dangerous-accept-invalid-hostnames": true,
    "endpoints": ["http://updates.example.net/u/{{target}}", "HTTPS://Updates.Example.NET:443/x"],
    "pubkey": "KEY",
    "windows": {"installer-args": ["/S", "/D=C:\\x"], "install-mode": "quiet"},
    "unknown": {"anything": [1, 2]}
  })"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->dangerousInsecureTransportProtocol);
  EXPECT_TRUE(config->dangerousAcceptInvalidCerts);
  EXPECT_TRUE(config->dangerousAcceptInvalidHostnames);
  ASSERT_EQ(config->endpoints.size(), 2u);
  // The address is stored in its normal form: scheme and host in lower case, and port 443 left out
  // because it is the default for https.
  EXPECT_EQ(config->endpoints[1].href, "https://updates.example.net/x");
  ASSERT_TRUE(config->windows);
  EXPECT_EQ(config->windows->installerArgs, (std::vector<std::string>{"/S", "/D=C:\\x"}));
  EXPECT_EQ(config->windows->installMode, WindowsUpdateInstallMode::quiet);
}

// Covers the different ways to write the same settings, above all when a windows section exists
// and which mode it gets.
TEST(UpdaterConfig, ValuesAndForms) {
  struct Case {
    const char* name;
    const char* json;
    bool reads;
    // On success: the install mode (or "none" for no windows section) and argument count.
    const char* mode;
    std::size_t args;
  };
  // A null windows gives no section, but an empty object or array gives one in passive mode. The
  // array form goes by position: three flags, endpoints, pubkey, windows. The capitalised key
  // holds null, which a flag would refuse, so reading without an error shows that key names are
  // matched by case.
  const Case cases[] = {
      {"windows null is no section", R"({"pubkey":"k","windows":null})", true, "none", 0},
      {"windows empty object", R"({"pubkey":"k","windows":{}})", true, "passive", 0},
      {"windows empty array", R"({"pubkey":"k","windows":[]})", true, "passive", 0},
      {"windows array of two", R"({"pubkey":"k","windows":[["/a"],"basicUi"]})", true, "basicUi", 1},
      {"mode as tagged object", R"({"pubkey":"k","windows":{"installMode":{"quiet":null}}})", true, "quiet", 0},
      {"mode basicUi", R"({"pubkey":"k","windows":{"installMode":"basicUi"}})", true, "basicUi", 0},
      {"empty endpoints", R"({"pubkey":"k","endpoints":[]})", true, "none", 0},
      {"flags false", R"({"pubkey":"k","dangerousAcceptInvalidCerts":false})", true, "none", 0},
      {"capitalised key skipped", R"({"pubkey":"k","DangerousAcceptInvalidCerts":null})", true, "none", 0},
      {"array form, all six", R"([false,false,false,[],"k",null])", true, "none", 0},
      {"array form, windows given", R"([true,false,false,[],"k",{"installMode":"quiet"}])", true, "quiet", 0},
  };
  for (const auto& c : cases) {
    auto config = updater_config_from_json(parse(c.json));
    // Names the case and adds the reader's message, which exists only when reading failed.
    ASSERT_EQ(config.has_value(), c.reads) << c.name << ": " << (config ? "" : config.error());
    if (!config) continue;
    // Turned into a std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(c.mode) == "none") {
      EXPECT_FALSE(config->windows) << c.name;
    } else {
      ASSERT_TRUE(config->windows) << c.name;
      EXPECT_STREQ(install_mode_name(config->windows->installMode), c.mode) << c.name;
      EXPECT_EQ(config->windows->installerArgs.size(), c.args) << c.name;
    }
  }
}

// The messages are compared as whole texts, so a change of wording, quoting or field name in the
// reader shows up here.
TEST(UpdaterConfig, ReaderMessages) {
  // Both spellings of a key count as one field, so giving both is a duplicate even when the values
  // agree, and the message uses the camelCase name. One bad endpoint refuses the list, even in
  // second place. An array must have its full length: five values fail although the missing one,
  // windows, may be left out of an object. Null is refused for flags, endpoints and installer
  // arguments, unlike for windows.
  const test_records::Refusal cases[] = {
      {"null", "null", "invalid type: null, expected struct Config"},
      {"text", R"("x")", "invalid type: string \"x\", expected struct Config"},
      {"number", "5", "invalid type: integer `5`, expected struct Config"},
      {"no pubkey", "{}", "missing field `pubkey`"},
      {"pubkey a number", R"({"pubkey":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {"flag null", R"({"pubkey":"k","dangerousAcceptInvalidCerts":null})", "invalid type: null, expected a boolean"},
      {"flag text", R"({"pubkey":"k","dangerousAcceptInvalidHostnames":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"duplicate by other name",
       R"({"pubkey":"k","dangerousAcceptInvalidCerts":true,"dangerous-accept-invalid-certs":true})",
       "duplicate field `dangerousAcceptInvalidCerts`"},
      {"duplicate insecure flag",
       R"({"pubkey":"k","dangerousInsecureTransportProtocol":true,"dangerous-insecure-transport-protocol":false})",
       "duplicate field `dangerousInsecureTransportProtocol`"},
      {"endpoints null", R"({"pubkey":"k","endpoints":null})", "invalid type: null, expected a sequence"},
      {"endpoint a number", R"({"pubkey":"k","endpoints":[3]})", "invalid type: integer `3`, expected a string"},
      {"endpoint over http", R"({"pubkey":"k","endpoints":["http://updates.example.net/x"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"second endpoint over ftp", R"({"pubkey":"k","endpoints":["https://a.example.net/x","ftp://a.example.net/x"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"array too short for pubkey", "[false,false]", "invalid length 2, expected struct Config with 6 elements"},
      {"array without windows", R"([false,false,false,[],"k"])",
       "invalid length 5, expected struct Config with 6 elements"},
      {"array too long", R"([false,false,false,[],"k",null,1])",
       "invalid length 7, expected struct Config with 6 elements"},
      {"windows a number", R"({"pubkey":"k","windows":1})", "invalid type: integer `1`, expected struct WindowsConfig"},
      {"windows array too long", R"({"pubkey":"k","windows":[[],"quiet",1]})",
       "invalid length 3, expected struct WindowsConfig with 2 elements"},
      {"installer args null", R"({"pubkey":"k","windows":{"installerArgs":null}})",
       "invalid type: null, expected a sequence"},
      {"installer arg a number", R"({"pubkey":"k","windows":{"installerArgs":["/S",2]}})",
       "invalid type: integer `2`, expected a string"},
      {"mode capitalised", R"({"pubkey":"k","windows":{"installMode":"Passive"}})",
       "unknown variant `Passive`, expected one of `basicUi`, `quiet`, `passive`"},
      {"mode both names", R"({"pubkey":"k","windows":{"installMode":"quiet","install-mode":"quiet"}})",
       "duplicate field `installMode`"},
      {"args both names", R"({"pubkey":"k","windows":{"installerArgs":[],"installer-args":[]}})",
       "duplicate field `installerArgs`"},
      {"mode a number", R"({"pubkey":"k","windows":{"installMode":1}})",
       "invalid type: integer `1`, expected enum WindowsUpdateInstallMode"},
      {"mode tagged with content", R"({"pubkey":"k","windows":{"installMode":{"quiet":1}}})",
       "invalid type: integer `1`, expected unit variant"},
      {"mode tagged, two keys", R"({"pubkey":"k","windows":{"installMode":{"quiet":null,"passive":null}}})",
       "invalid length 2, expected map with a single key"},
      {"mode tagged, no key", R"({"pubkey":"k","windows":{"installMode":{}}})",
       "invalid length 0, expected map with a single key"},
      {"mode tagged, unknown", R"({"pubkey":"k","windows":{"installMode":{"loud":null}}})",
       "unknown variant `loud`, expected one of `basicUi`, `quiet`, `passive`"},
  };
  // The reader is passed as a lambda because the shared helper does not know which record is being
  // read.
  test_records::expect_refusals(cases, [](const Json& json) { return updater_config_from_json(json); });
}

// The rule is checked in two places: through the settings reader, where the flag in the record
// decides, and by calling endpoints_use_https with the flag given directly.
TEST(UpdaterConfig, HttpsRule) {
  auto insecure = updater_config_from_json(parse(
      R"({"pubkey":"k","dangerousInsecureTransportProtocol":true,"endpoints":["http://updates.example.net/x"]})"));
  ASSERT_TRUE(insecure) << insecure.error();
  EXPECT_EQ(insecure->endpoints.at(0).scheme(), "http");
  // An upper-case scheme reads as https.
  EXPECT_TRUE(updater_config_from_json(parse(R"({"pubkey":"k","endpoints":["HTTPS://updates.example.net/x"]})")));
  // An empty list passes even with the flag off, since it holds no endpoint that breaks the rule.
  // This is why settings without endpoints can be read.
  EXPECT_TRUE(endpoints_use_https({}, false));
  // The same endpoint that was read above with the flag on is refused with it off, so the flag
  // alone makes the difference.
  auto refused = endpoints_use_https(insecure->endpoints, false);
  ASSERT_FALSE(refused);
  // Called directly, the rule gives an error with a kind to compare; the settings reader gives
  // only text.
  EXPECT_EQ(refused.error().kind, UpdaterErrorKind::InsecureEndpoint);
}

// The expected text is taken from parse_url and not written out, so the URL reader may change its
// wording without breaking this test. What is fixed is that the settings reader passes the message
// on unchanged.
TEST(UpdaterConfig, UnreadableEndpointGivesTheUrlReadersMessage) {
  auto url = common::parse_url("not a url");
  // Makes sure that the text really is no URL; without this there would be no error to compare
  // with.
  ASSERT_FALSE(url);
  auto config = updater_config_from_json(parse(R"({"pubkey":"k","endpoints":["not a url"]})"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), url.error());
}

// Defaults are written out, so one given field and one mode become a full record with camelCase
// names. The keys come in byte order, which puts installMode before installerArgs because capital
// M sorts before small e. The raw strings below join into one line of JSON.
TEST(UpdaterConfig, WrittenBackAsJson) {
  auto config = updater_config_from_json(parse(R"({"pubkey":"k","windows":{"installMode":"quiet"}})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(common::write_json_compact(config_to_json(*config)),
            R"({"dangerousAcceptInvalidCerts":false,"dangerousAcceptInvalidHostnames":false,)"
            R"("dangerousInsecureTransportProtocol":false,"endpoints":[],"pubkey":"k",)"
            R"("windows":{"installMode":"quiet","installerArgs":[]}})");
}

}  // namespace
}  // namespace vostrel::update::updater
