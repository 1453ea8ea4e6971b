// The shell's vetting of the updater settings: the URL rules over a table of endpoints (their
// normalisation checked against Node's URL), the host and secret-word predicates, the flags,
// and the refused key id against keys made by minisign itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "support/temp_dir.hpp"
#include "update/settings_vetting.hpp"

namespace vostrel::update {
namespace {

using common::Json;
using vostrel::test::run_shell;
using vostrel::test::TempDir;

// A row with allowed false covers two outcomes that the rule test does not tell apart: the text
// does not parse as a URL, or it parses and a rule refuses it.
struct UrlCase {
  const char* url;
  bool allowed;
};

// Both the rule test and the Node comparison walk this table, so a new row is checked for its
// verdict and for its normal form. Near pairs fix the limits: a host label of 21 letters passes,
// one of 24 letters is refused, and so is one of 21 characters that ends in a digit. Three labels
// of 12 letters are refused together although each is short.
const UrlCase kUrlCases[] = {
    // Accepted.
    {"https://updates.example.net/updates/{{target}}/{{arch}}/{{current_version}}", true},
    {"https://updates.example.net/updates/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", true},
    {"https://updates.example.net/updates/win/x64/latest", true},
    {"HTTPS://updates.example.net/updates/{{target}}", true},
    {"https://updates.example.net:443/updates/{{target}}", true},
    {"https://Updates.Example.NET/latest.json", true},
    {"https://updates.example.net:8443/latest.json", true},
    {"https://keystone.example.net/x", true},
    {"https://abcdefghijklmnopqrstu.example.net/x", true},
    {"https://a-b-c.example.net/x", true},
    {"https://dl.example.net/api/authz", true},
    {"https://dl.example.net/release-2024/app.zip", true},
    {"https://dl.example.net/", true},
    {"https://dl.example.net/a//b", true},
    {"https://xn--bcher-kva.example.net/x", true},
    // International names are judged in their ASCII form.
    {"https://b\u00fccher.example.net/x", true},
    {"https://\uff55\uff50\uff44\uff41\uff54\uff45\uff53.example.net/x", true},
    {"https://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/x", false},
    {"https://updates.\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com/x", false},
    {"https://\uff11\uff10.0.0.1/x", false},
    {"https://updates.example.net/updates/{{target}}/{{arch}}/{{current_version}}/app.tar.gz", true},
    // Scheme, user information, query and fragment.
    {"http://updates.example.net/updates/{{target}}", false},
    {"ftp://updates.example.net/x", false},
    {"https://user@updates.example.net/x", false},
    {"https://user:pw@updates.example.net/x", false},
    {"https://:pw@updates.example.net/x", false},
    {"https://updates.example.net/x?v=1", false},
    {"https://updates.example.net/x?", false},
    {"https://updates.example.net/x#top", false},
    {"https://updates.example.net/x?v={{current_version}}", false},
    // Hosts.
    {"https://localhost/x", false},
    {"https://updates.corp/x", false},
    {"https://host.local/x", false},
    {"https://10.0.0.1/x", false},
    {"https://[::1]/x", false},
    {"https://0x7f.1/x", false},
    {"https://updates.example.net./x", false},
    {"https://example.com/x", false},
    {"https://a.example.com/x", false},
    {"https://updates/x", false},
    {"https://app.localhost/x", false},
    {"https://updates.internal/x", false},
    {"https://svc.home.arpa/x", false},
    {"https://tokens.example.net/x", false},
    {"https://api-key.example.net/x", false},
    {"https://abcdefghijklmnopqrstuvwx.example.net/x", false},
    {"https://abcdefghijklmnopqrst1.example.net/x", false},
    {"https://abcdefghijkl.abcdefghijkl.abcdefghijkl.example.net/x", false},
    {"https://under_score.example.net/x", false},
    {"https://-lead.example.net/x", false},
    // Paths.
    {"https://updates.example.net/a%20b", false},
    {"https://updates.example.net/a;b", false},
    {"https://updates.example.net/a@b", false},
    {"https://updates.example.net/a\\b", false},
    {"https://updates.example.net/a/../b", false},
    {"https://updates.example.net/a/./b", false},
    {"https://updates.example.net/download/signatures/x", false},
    {"https://updates.example.net/0123456789abcdef0123456789abcdef", false},
    {"https://updates.example.net/01234567-89ab-cdef-0123-456789abcdef", false},
    {"https://updates.example.net/u/{{os}}/x", false},
    {"https://updates.example.net/u/{target}/x", false},
    {"https://updates.example.net/api/key/x", false},
    {"https://updates.example.net/my-secret/x", false},
    {"https://updates.example.net/v/abcdefghij0123456789", false},
    {"https://updates.example.net/x.jwt", false},
    // Not URLs at all.
    {"updates.example.net/x", false},
    {"https://updates.example.net", false},
    {"https:///x", false},
};

// The rule gets the raw text as well as the parsed URL because parsing removes evidence: "/a/./b"
// becomes "/a/b", so the parsed form alone could not show the dot segment that this table expects
// to be refused.
TEST(UpdateUrlRules, EndpointTable) {
  for (const auto& c : kUrlCases) {
    auto url = common::parse_url(c.url);
    // The test on url comes first, so a text that does not parse counts as refused and the empty
    // result is not dereferenced.
    bool allowed = url && update_url_allowed(c.url, *url);
    EXPECT_EQ(allowed, c.allowed) << c.url;
  }
}

// Step 7 compares the reader's text with the record's; both must be what a browser makes of
// the URL, or the comparison means nothing.
TEST(UpdateUrlRules, NormalisationMatchesNodeUrl) {
  TempDir dir;
  Json texts = Json::array();
  // The texts go out in table order, and the answers are matched to their rows by index alone.
  for (const auto& c : kUrlCases) texts.push_back(c.url);
  ASSERT_TRUE(common::write_file(dir / "urls.json", common::write_json_compact(texts)));
  // argv[0] is node and argv[1] the script, so the list's path is argv[2]. A text that Node
  // rejects becomes null instead of being left out, which keeps the answers in step with the
  // table.
  const char* script =
      "const t=JSON.parse(require('fs').readFileSync(process.argv[2],'utf8'));"
      "process.stdout.write(JSON.stringify(t.map(u=>{try{return new URL(u).href}catch(e){return null}})));";
  ASSERT_TRUE(common::write_file(dir / "oracle.js", script));
  std::string out;
  ASSERT_EQ(run_shell("node " + (dir / "oracle.js").string() + " " + (dir / "urls.json").string(), &out), 0) << out;
  auto expected = common::read_json_strict(out);
  ASSERT_TRUE(expected) << out;
  // Equal lengths are required before the loop, since it reads the answer at each table index.
  ASSERT_EQ(expected->size(), std::size(kUrlCases));
  for (std::size_t i = 0; i < std::size(kUrlCases); ++i) {
    auto url = common::parse_url(kUrlCases[i].url);
    const Json& want = (*expected)[i];
    if (want.is_null()) {
      EXPECT_FALSE(url) << kUrlCases[i].url;
    } else {
      // This has to be fatal, because the next check dereferences url.
      ASSERT_TRUE(url) << kUrlCases[i].url;
      EXPECT_EQ(url->href, want.get<std::string>()) << kUrlCases[i].url;
    }
  }
}

// Here the two arguments come from different texts: the release's top-level location is judged
// against the URL already chosen, so passing the endpoint rules is not enough, it must also
// normalise to that same URL.
TEST(UpdateUrlRules, ReleaseLocationMustReadAsTheChosenUrl) {
  auto chosen = common::parse_url("https://dl.example.net/app/1.2.3/app.zip");
  ASSERT_TRUE(chosen);
  struct Case {
    const char* top_level;
    bool allowed;
  };
  // Letter case in scheme and host and the default port 443 vanish in normalisation, so those rows
  // match. The "./app.zip" row would normalise to the chosen URL as well, yet it is refused:
  // equality does not excuse a dot segment in the raw text.
  const Case cases[] = {
      {"https://dl.example.net/app/1.2.3/app.zip", true},     {"HTTPS://dl.example.net/app/1.2.3/app.zip", true},
      {"https://dl.example.net:443/app/1.2.3/app.zip", true}, {"https://DL.EXAMPLE.NET/app/1.2.3/app.zip", true},
      {"https://dl.example.net/app/1.2.3/other.zip", false},  {"https://mirror.example.net/app/1.2.3/app.zip", false},
      {"https://dl.example.net/app/1.2.3/./app.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_url_allowed(c.top_level, *chosen), c.allowed) << c.top_level;
}

TEST(UpdateUrlRules, Predicates) {
  struct SecretCase {
    const char* text;
    bool secret;
  };
  // Near misses show that a secret word must stand as a word: "api-key" counts but "keystone" does
  // not, "SAS" counts but "sast" does not. Length matters too: 19 letters pass, while 19 letters
  // and a digit, 20 characters in all, are taken for a secret. A UUID counts, but not with its
  // last digit missing.
  const SecretCase secrets[] = {
      {"keystone", false},
      {"api-key", true},
      {"x-auth-y", true},
      {"authz", false},
      {"AccessToken", true},
      {"my_Passwd", true},
      {"release-2024", false},
      {"SAS", true},
      {"sast", false},
      {"pwd", true},
      {"bearer", true},
      {"", false},
      {"0123456789abcdef0123456789abcdef", true},
      {"01234567-89ab-cdef-0123-456789abcde", false},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"abcdefghijklmnopqrs1", true},
      {"abcdefghijklmnopqrs", false},
      {"abcdefghijklmnopqrstuvwxyzabcdef", true},
  };
  for (const auto& c : secrets) EXPECT_EQ(has_secret_word(c.text), c.secret) << "'" << c.text << "'";

  EXPECT_TRUE(any_segment_has_secret_word("/a/b/signature"));
  EXPECT_FALSE(any_segment_has_secret_word("/updates/target/arch/current-version"));
  EXPECT_TRUE(has_private_host_suffix("x.localdomain"));
  EXPECT_TRUE(has_private_host_suffix("svc.home"));
  // The suffix is compared by whole labels at the end of the name, so "homes" at the front is no
  // match for "home".
  EXPECT_FALSE(has_private_host_suffix("homes.example.net"));
  EXPECT_FALSE(has_private_host_suffix("localhost"));
  // The name arrives already split at its dots; the empty label in the next check is what "a..net"
  // would give.
  EXPECT_TRUE(is_public_dns_name({"a", "example", "net"}));
  EXPECT_FALSE(is_public_dns_name({"a", "", "net"}));
  EXPECT_FALSE(is_public_dns_name({"a-", "net"}));
  // A DNS label holds at most 63 characters, so 64 and 63 test both sides of the limit.
  EXPECT_FALSE(is_public_dns_name({std::string(64, 'a'), "net"}));
  EXPECT_TRUE(is_public_dns_name({std::string(63, 'a'), "net"}));
}

TEST(UpdaterSettingsVetting, Base64IsStrict) {
  EXPECT_EQ(base64_decode_strict("aGk="), "hi");
  // Empty input is a successful decode to an empty text, distinct from the empty optional that
  // reports a failure.
  EXPECT_EQ(base64_decode_strict(""), "");
  EXPECT_FALSE(base64_decode_strict("aGk"));     // padding missing
  // In "aGk=" the k has value 36, binary 100100, and its last two bits are spare zeros. The l is
  // 37, binary 100101, which sets a spare bit; a lenient decoder would drop it and read "hi" from
  // both texts.
  EXPECT_FALSE(base64_decode_strict("aGl="));    // bits after the data
  EXPECT_FALSE(base64_decode_strict("aG k="));   // white space inside
  EXPECT_FALSE(base64_decode_strict("aGk=\n"));  // trailing line feed
  EXPECT_FALSE(base64_decode_strict("aGk-"));    // the URL alphabet
}

TEST(UpdaterSettingsVetting, RefusedKeyIdForms) {
  auto id = refused_key_id_from_hex("42CC72BA40365BF4");
  ASSERT_TRUE(id);
  // The hex form is written most significant byte first and the bytes are stored the other way
  // round: the leading 42 ends up last and the trailing F4 first.
  EXPECT_EQ(id->bytes, (std::array<std::uint8_t, 8>{0xF4, 0x5B, 0x36, 0x40, 0xBA, 0x72, 0xCC, 0x42}));
  // Exactly 16 upper-case hex digits are accepted: this text fails on its case, the next on its
  // length of 15, the third on the letter G.
  EXPECT_FALSE(refused_key_id_from_hex("42cc72ba40365bf4"));
  EXPECT_FALSE(refused_key_id_from_hex("42CC72BA40365BF"));
  EXPECT_FALSE(refused_key_id_from_hex("42CC72BA40365BFG"));
  EXPECT_EQ(builtin_refused_key_id().hex.size(), 16u);
}

// A key made by minisign: the file text, its base64, and its id as minisign printed it.
struct MadeKey {
  std::string file_text;
  std::string pubkey;
  // Stays empty when the key line does not decode to 42 bytes; the conversion to a refused id then
  // fails in the test that uses it.
  std::string id_hex;
};

// The checks in here are the non-fatal kind because GoogleTest's fatal ones need a function
// returning void. After a failure the function goes on and returns a key with empty or partial
// fields.
MadeKey make_minisign_key(const TempDir& dir, const std::string& name) {
  std::string out;
  std::string pub = (dir / (name + ".pub")).string();
  std::string sec = (dir / (name + ".key")).string();
  // With -W the secret key gets no password, so minisign does not stop to ask for one. Its error
  // output is folded into out and so appears in the failure message.
  EXPECT_EQ(run_shell("minisign -G -W -p " + pub + " -s " + sec + " 2>&1", &out), 0) << out;
  auto text = common::read_file(pub);
  EXPECT_TRUE(text);
  MadeKey key;
  key.file_text = text ? *text : "";
  std::string b64;
  // Without -w0 the tool would wrap its output at 76 characters, and the strict decoder takes no
  // line feeds.
  EXPECT_EQ(run_shell("base64 -w0 " + pub, &b64), 0);
  key.pubkey = b64;
  // The id from the key line (bytes 2-9, least significant first), as 16 upper-case hex digits: the
  // comment minisign writes drops leading zeros.
  const auto line_start = key.file_text.find('\n') + 1;
  auto raw = base64_decode_strict(key.file_text.substr(line_start, key.file_text.find('\n', line_start) - line_start));
  // A minisign public key decodes to 2 algorithm bytes, 8 id bytes and 32 key bytes, 42 in all.
  EXPECT_TRUE(raw && raw->size() == 42) << key.file_text;
  // The size is tested again because the check above does not stop the function, and the loop
  // reads up to index 9.
  if (raw && raw->size() == 42) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 9; i >= 2; --i) {
      // The cast to an unsigned byte matters where char is signed: 0xF4 would otherwise be
      // negative, and its shifted value would index before the start of kHex.
      const auto byte = static_cast<std::uint8_t>((*raw)[static_cast<std::size_t>(i)]);
      // High half first, then low half, so a byte of 0x0A gives "0A" and the id keeps its full 16
      // digits.
      key.id_hex += kHex[byte >> 4];
      key.id_hex += kHex[byte & 0xF];
    }
  }
  return key;
}

// The endpoint is one the URL rules accept, so the verdict on these settings depends on the key
// alone.
Json settings_with(const std::string& pubkey) {
  return Json{{"pubkey", pubkey},
              {"endpoints", {"https://updates.example.net/updates/{{target}}/{{arch}}/{{current_version}}"}}};
}

// Of two fresh keys, the second one's id is handed to the vetting as the refused id, so both the
// refused and the accepted side run on real key files.
TEST(UpdaterSettingsVetting, MinisignKeysAndTheRefusedId) {
  TempDir dir;
  MadeKey good = make_minisign_key(dir, "good");
  MadeKey bad = make_minisign_key(dir, "bad");
  ASSERT_EQ(good.pubkey.size(), 152u) << "a two-line minisign public-key file as base64";
  auto refused = refused_key_id_from_hex(bad.id_hex);
  ASSERT_TRUE(refused) << bad.id_hex;

  // The key line carries the id least significant byte first.
  std::string key_line = bad.file_text.substr(bad.file_text.find('\n') + 1);
  auto raw = base64_decode_strict(std::string(key_line.substr(0, key_line.find('\n'))));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 42u);
  // The offset of 2 skips the algorithm bytes, so the 8 bytes of the refused id are compared with
  // bytes 2 to 9 of the key. The size check above keeps that range inside the data.
  EXPECT_TRUE(
      std::equal(refused->bytes.begin(), refused->bytes.end(), reinterpret_cast<const std::uint8_t*>(raw->data()) + 2));

  // The refused key without its comment, so that only the key line can give it away.
  std::string bad_key_line_only = "untrusted comment: some key\r\n\r\n" + key_line;
  // The text being encoded has CRLF line ends and a blank line before the key, so the vetting has
  // to find the key line whatever the line ends and its position.
  std::string bad_key_line_only_b64;
  {
    ASSERT_TRUE(common::write_file(dir / "line.txt", bad_key_line_only));
    ASSERT_EQ(run_shell("base64 -w0 " + (dir / "line.txt").string(), &bad_key_line_only_b64), 0);
  }
  // This pairs the good key's own key line with a comment that carries the refused id; the mention
  // alone is enough for a refusal.
  std::string comment_names_id =
      "untrusted comment: replaces " + refused->hex + "\n" + good.file_text.substr(good.file_text.find('\n') + 1);
  std::string comment_names_id_b64;
  {
    ASSERT_TRUE(common::write_file(dir / "comment.txt", comment_names_id));
    ASSERT_EQ(run_shell("base64 -w0 " + (dir / "comment.txt").string(), &comment_names_id_b64), 0);
  }

  struct Case {
    const char* name;
    std::string pubkey;
    bool available;
  };
  // The key check looks for the refused id and does not validate the key's form, so "not a key"
  // passes. An empty key is refused all the same.
  const Case cases[] = {
      {"a well-formed other key", good.pubkey, true},
      {"the same key with white space around", "  " + good.pubkey + "\n", true},
      {"the refused key", bad.pubkey, false},
      {"the refused key's file text, not base64", bad.file_text, false},
      {"the refused key line without the id in its comment", bad_key_line_only_b64, false},
      {"a comment naming the refused id", comment_names_id_b64, false},
      {"not base64 at all", "not a key", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // The false leaves the key check on; the last check of this test passes true with the refused
    // key and gets the settings accepted.
    auto vetted = read_updater_config(settings_with(c.pubkey), false, *refused);
    EXPECT_EQ(vetted.has_value(), c.available) << c.name;
    if (vetted) {
      // For the row with white space around the key, this means the spaces and the line feed come
      // back too: trimming may serve the check but must not change the result.
      EXPECT_EQ(*vetted, c.pubkey) << c.name << ": the key is given as configured";
    }
  }
  // The key check can be skipped; nothing in the shell does.
  EXPECT_TRUE(read_updater_config(settings_with(bad.pubkey), true, *refused));
}

TEST(UpdaterSettingsVetting, FlagsAndEndpoints) {
  const std::string key = "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto refused = refused_key_id_from_hex("0123456789ABCDEF");
  ASSERT_TRUE(refused);
  struct Case {
    const char* name;
    Json settings;
    bool available;
  };
  const std::string ok = "https://updates.example.net/updates/{{target}}/{{arch}}/{{current_version}}";
  // Rows 0 and 1 are used again by index below, so they must stay first. A flag refuses the
  // settings only as a JSON true, not as false or as the text "true". One refused endpoint refuses
  // the whole list, even after an accepted one.
  const Case cases[] = {
      {"plain", Json{{"pubkey", key}, {"endpoints", {ok}}}, true},
      {"certs flag true", Json{{"pubkey", key}, {"endpoints", {ok}}, {"dangerousAcceptInvalidCerts", true}}, false},
      {"hostnames flag true", Json{{"pubkey", key}, {"endpoints", {ok}}, {"dangerousAcceptInvalidHostnames", true}},
       false},
      {"certs flag false", Json{{"pubkey", key}, {"endpoints", {ok}}, {"dangerousAcceptInvalidCerts", false}}, true},
      {"certs flag a text", Json{{"pubkey", key}, {"endpoints", {ok}}, {"dangerousAcceptInvalidCerts", "true"}}, true},
      {"hyphenated flag is not looked at",
       Json{{"pubkey", key}, {"endpoints", {ok}}, {"dangerous-accept-invalid-certs", true}}, true},
      {"insecure transport not looked at",
       Json{{"pubkey", key}, {"endpoints", {ok}}, {"dangerousInsecureTransportProtocol", true}}, true},
      {"endpoints empty", Json{{"pubkey", key}, {"endpoints", Json::array()}}, false},
      {"endpoints missing", Json{{"pubkey", key}}, false},
      {"endpoints not an array", Json{{"pubkey", key}, {"endpoints", ok}}, false},
      {"endpoint a number", Json{{"pubkey", key}, {"endpoints", {1}}}, false},
      {"second endpoint refused", Json{{"pubkey", key}, {"endpoints", {ok, "http://updates.example.net/x"}}}, false},
      {"pubkey a number", Json{{"pubkey", 5}, {"endpoints", {ok}}}, false},
      {"settings not an object", Json::array(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_updater_config(c.settings, false, *refused).has_value(), c.available) << c.name;

  Json plugin_settings = {{"updater", cases[0].settings}};
  EXPECT_EQ(updater_config_from_plugin_settings(plugin_settings, *refused), key);
  // The plug-in name is matched with its exact case, so settings under "Updater" count as absent.
  EXPECT_FALSE(updater_config_from_plugin_settings(Json{{"Updater", cases[0].settings}}, *refused));
  EXPECT_FALSE(updater_config_from_plugin_settings(Json::object(), *refused));
  // The application configuration keeps its plug-in settings as a map of names.
  std::map<std::string, Json> by_name = {{"updater", cases[0].settings}};
  // The map form must give the same answer as the JSON object holding the same settings.
  EXPECT_EQ(updater_config_from_plugin_settings(by_name, *refused), key);
  // Putting the row with the certificate flag under the same name shows that the map form runs the
  // full vetting and does not merely fetch the key.
  by_name["updater"] = cases[1].settings;
  EXPECT_FALSE(updater_config_from_plugin_settings(by_name, *refused));
  EXPECT_FALSE(updater_config_from_plugin_settings(std::map<std::string, Json>{}, *refused));
}

}  // namespace
}  // namespace vostrel::update
