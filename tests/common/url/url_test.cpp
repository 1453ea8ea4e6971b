// The URL reader against Node's URL and URLSearchParams (run once over the whole table), plus the
// parts Node has no say in: origins, default ports and the refusals we make on purpose.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using namespace std::string_literals;

struct UrlCase {
  std::string input;
  std::optional<std::string> base;
};

const std::vector<UrlCase>& url_cases() {
  static const std::vector<UrlCase> cases = {
      // Schemes, case and default ports.
      {"http://example.com", {}},
      {"HTTP://EXAMPLE.COM/A", {}},
      {"HtTpS://Example.COM:443/", {}},
      {"http://example.com:80/", {}},
      {"https://example.com:80/", {}},
      {"http://example.com:8080/path", {}},
      {"http://example.com:/", {}},
      {"http://example.com:0/", {}},
      {"http://example.com:0080/", {}},
      {"http://example.com:65535/", {}},
      {"http://example.com:65536/", {}},
      {"http://example.com:99999999999999999999/", {}},
      {"http://example.com:8a/", {}},
      {"http://example.com:-1/", {}},
      {"http://example.com: 80/", {}},
      {"ws://example.com:80/", {}},
      {"wss://example.com:443/chat", {}},
      {"ftp://example.com:21/file", {}},
      {"ftp://example.com:22/file", {}},
      // Slashes, backslashes and missing authorities.
      {"http:\\\\example.com\\a\\b", {}},
      {"http://example.com\\a\\b?c\\d#e\\f", {}},
      {"https:example.com/x", {}},
      {"http:/example.com/", {}},
      {"http:///example.com/", {}},
      {"http://", {}},
      {"http:///", {}},
      {"http://?x", {}},
      {"http://#x", {}},
      // User info.
      {"http://@example.com/", {}},
      {"http://user@example.com/", {}},
      {"http://user:pass@example.com:8080/p?q#f", {}},
      {"http://user:pa:ss@example.com/", {}},
      {"http://us er:p@ss@example.com/", {}},
      {"http://:pass@example.com/", {}},
      {"http://user:@example.com/", {}},
      {"http://a@b@c/", {}},
      {"http://user@/", {}},
      {"http://us%40er:p%3Ass@h/", {}},
      {"http://u{}\"<>;=[]|^`@h/", {}},
      {"http://ü:ö@h/", {}},
      // Domains.
      {"http://%41%42.example/", {}},
      {"http://EXAMPLE.com./", {}},
      {"http://ex ample.com/", {}},
      {"http://ex%20ample.com/", {}},
      {"http://ex<ample.com/", {}},
      {"http://ex^ample.com/", {}},
      {"http://ex|ample.com/", {}},
      {"http://ex%ample.com/", {}},
      {"http://ex%25ample.com/", {}},
      {"http://ex%00ample.com/", {}},
      {"http://a..b/", {}},
      {"http://.example/", {}},
      {"http://./", {}},
      {"http://xn--9ca.com/", {}},
      {"http://xn--a.com/", {}},
      {"http://xn--/", {}},
      {"http://ab--cd.com/", {}},
      {"http://a_b.com/", {}},
      {"http://a$b.com/", {}},
      {"http://a*b/", {}},
      {"http://a'b/", {}},
      // International names: mapped, checked and written as ASCII by UTS #46, from the platform's
      // URL test cases and their neighbours.
      {"https://b\u00fccher.example/", {}},
      {"https://xn--nxasmq6b.com/", {}},
      {"http://XN--9CA.com/", {}},
      {"http://www.foo\u3002bar.com/", {}},
      {"http://\uff27\uff4f.com/", {}},
      {"http://\u4f60\u597d\u4f60\u597d/", {}},
      {"https://fa\u00df.ExAmPlE/", {}},
      {"sc://fa\u00df.ExAmPlE/", {}},
      {"http://\u00c9XAMPLE.com/", {}},
      {"http://\u00e9./", {}},
      {"http://ex%C3%A9.com/", {}},
      {"https://%e2%98%83/", {}},
      {"ftp://%e2%98%83/", {}},
      {"http://GOO\u200b\u2060\ufeffgoo.com/", {}},
      {"http://ex\u00adample.com/", {}},
      {"http://\u221a.com/", {}},
      {"http://a\u2020--/", {}},
      {"http://x\u0300/", {}},
      {"http://\u0915\u094d\u200d\u0937/", {}},
      {"http://\u0644\u0661\u0660/", {}},
      {"http://xn--ls8h.la/", {}},
      {"http://XN--LS8H.la/", {}},
      {"http://xn--zca.de/", {}},
      {"https://xn--zca.\u00df/", {}},
      {"https://xn--nxa.xn--nxa/", {}},
      {"http://ab--c.xn--zca/", {}},
      {"http://www.xn--bcher-kva.example/x", {}},
      {"ws://xn--9ca.example:8080/", {}},
      {"http://\uff11\uff12\uff17.0.0.1/", {}},
      {"http://\uff10\uff38\uff17\uff26.1/", {}},
      {"http://\u00fc.\u00fc/", {}},
      // Refused by both: invalid Punycode, disallowed or joined wrongly, mapped into a forbidden
      // code point, or nothing left.
      {"http://a.b.c.xn--pokxncvks/", {}},
      {"http://10.0.0.xn--pokxncvks/", {}},
      {"http://a.b.c.XN--pokxncvks/", {}},
      {"http://xn--3ba.test/", {}},
      {"https://xn--a.xn--nxa/", {}},
      {"https://xn--a.\u03b2/", {}},
      {"http://xn--ls8h=/", {}},
      {"http://\uff05\uff14\uff11.com/", {}},
      {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com/", {}},
      {"http://\uff05\uff10\uff10.com/", {}},
      {"http://\ufdd0zyx.com/", {}},
      {"http://%ef%b7%90zyx.com/", {}},
      {"https://\u00ad/", {}},
      {"http://\u0300x/", {}},
      {"http://a.\u0300/", {}},
      {"http://a\u200db/", {}},
      {"http://xn--ab-m1t/", {}},
      {"http://\xff/", {}},
      {"http://ex\u00e9%00.com/", {}},
      // IPv4 in its many spellings.
      {"http://127.0.0.1/", {}},
      {"http://0x7f.1/", {}},
      {"http://0X7F.0.0.1/", {}},
      {"http://127.1/", {}},
      {"http://2130706433/", {}},
      {"http://017700000001/", {}},
      {"http://0177.0.0.1/", {}},
      {"http://0x7f000001/", {}},
      {"http://127.0.0.1./", {}},
      {"http://127.0.0.1../", {}},
      {"http://256.0.0.1/", {}},
      {"http://1.2.3.256/", {}},
      {"http://1.2.65535/", {}},
      {"http://1.2.65536/", {}},
      {"http://4294967295/", {}},
      {"http://4294967296/", {}},
      {"http://0x100000000/", {}},
      {"http://999999999999999999999/", {}},
      {"http://1.2.3.4.5/", {}},
      {"http://1.2.3.4.5.example/", {}},
      {"http://09.1/", {}},
      {"http://08/", {}},
      {"http://0x/", {}},
      {"http://0xg/", {}},
      {"http://1.0x/", {}},
      {"http://foo.09/", {}},
      {"http://foo.0x1/", {}},
      {"http://0.0.0.0/", {}},
      {"http://%30x7f.1/", {}},
      // IPv6.
      {"http://[::1]/", {}},
      {"http://[::1]:8080/", {}},
      {"http://[0:0:0:0:0:0:0:1]/", {}},
      {"http://[2001:DB8::1]/", {}},
      {"http://[2001:db8:0:0:1:0:0:1]/", {}},
      {"http://[1:0:0:2:0:0:0:3]/", {}},
      {"http://[1:0:0:0:2:0:0:3]/", {}},
      {"http://[1:0:2:3:4:5:6:7]/", {}},
      {"http://[::]/", {}},
      {"http://[::ffff:192.168.0.1]/", {}},
      {"http://[::1.2.3.4]/", {}},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", {}},
      {"http://[1:2:3:4:5:6:7::]/", {}},
      {"http://[::2:3:4:5:6:7:8]/", {}},
      {"http://[0001:0db8::0]/", {}},
      {"http://[1::2::3]/", {}},
      {"http://[1:2:3:4:5:6:7:8:9]/", {}},
      {"http://[::1/", {}},
      {"http://[12345::]/", {}},
      {"http://[::1.2.3]/", {}},
      {"http://[::1.2.3.256]/", {}},
      {"http://[::01.2.3.4]/", {}},
      {"http://[:1]/", {}},
      {"http://[1:]/", {}},
      {"http://[fe80::1%25eth0]/", {}},
      {"http://[::1]x/", {}},
      {"http://[::1.2.3.4x]/", {}},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", {}},
      // Paths: dot segments and percent-encoding.
      {"http://a/b/c/./../../g", {}},
      {"http://a/b/c/%2e%2E/d", {}},
      {"http://a/b/c/.%2e/d", {}},
      {"http://a/b/c/%2e/d", {}},
      {"http://a/../../x", {}},
      {"http://a/b/..", {}},
      {"http://a/b/.", {}},
      {"http://a/b/..?q", {}},
      {"http://a/b/...", {}},
      {"http://a/{}|`^\"<> /", {}},
      {"http://a/?{}|`^\"<>'", {}},
      {"foo://a/?{}'\"", {}},
      {"http://a/#{}|`^\"<> ", {}},
      {"http://a/%zz/%41/%", {}},
      {"http://a/ünï/", {}},
      {"http://a/\x01\x7f/", {}},
      {"http://a/b//c", {}},
      {"http://a/b;c=d/e", {}},
      {"http://a/b?c?d", {}},
      {"http://a/?", {}},
      {"http://a/#", {}},
      {"http://a/?#", {}},
      {"http://a?x", {}},
      {"http://a#x", {}},
      {"http://a/\xff\xfe", {}},
      {"http://a/?\xc3", {}},
      // White space and controls.
      {"  http://a/ b  ", {}},
      {"\x1f http://a/\x1f"s, {}},
      {"\x00http://a/\x00"s, {}},
      {"ht\ttp://a/b\nc\r/", {}},
      {"http://a\t.com/", {}},
      {"http://a/b\tc?d\ne#f\rg", {}},
      {"http://a/b\x00c"s, {}},
      // Opaque paths and other non-special schemes.
      {"about:blank", {}},
      {"ABOUT:BLANK", {}},
      {"about:blank?x#y", {}},
      {"about:blank#", {}},
      {"about:blank?", {}},
      {"about:a b", {}},
      {"about:\x01", {}},
      {"mailto:User@Example.COM", {}},
      {"javascript:alert(1)", {}},
      {"data:text/plain,hi there", {}},
      {"urn:isbn:0451450523", {}},
      {"sc:", {}},
      {"sc:/", {}},
      {"sc://", {}},
      {"sc:///", {}},
      {"sc:////x", {}},
      {"sc://x/", {}},
      {"sc://X/", {}},
      {"sc://x y/", {}},
      {"sc://%41/", {}},
      {"sc://ñ/", {}},
      {"sc://[::1]/", {}},
      {"sc://[1::2::3]/", {}},
      {"sc://a:99/", {}},
      {"sc://a:/", {}},
      {"sc://a:b/", {}},
      {"sc://@/", {}},
      {"sc://u:p@h/", {}},
      {"sc:/.//p", {}},
      {"sc:/a/../..//p", {}},
      {"sc:/%2e%2e/x", {}},
      {"sc://h/a/../b", {}},
      {"sc://h\\a\\b", {}},
      {"sc:\\a\\b", {}},
      {"sc://h?q#f", {}},
      {"vostr://localhost/x", {}},
      {"vostr://localhost/index.html?p=1#top", {}},
      {"VOSTR://LOCALHOST/X", {}},
      {"vostr://localhost", {}},
      {"vostr://localhost:1420/x", {}},
      {"vostr:/x", {}},
      {"vostr:x", {}},
      {"web+demo://h/p", {}},
      {"a1+-.b:c", {}},
      {"1abc:x", {}},
      {"-a:x", {}},
      {":foo", {}},
      {"", {}},
      {"   ", {}},
      {"//a/b", {}},
      {"/x", {}},
      {"x", {}},
      {"?x", {}},
      {"#x", {}},
      // file:
      {"file:///etc/passwd", {}},
      {"file://localhost/etc/", {}},
      {"file://LOCALHOST/x", {}},
      {"file://host.example/share/x", {}},
      {"file:/x", {}},
      {"file:x", {}},
      {"file:///C|/x", {}},
      {"file:///c:/x/../../..", {}},
      {"file:C:/x", {}},
      {"file://C:/x", {}},
      {"FILE:///X?q#f", {}},
      {"file:\\\\server\\share", {}},
      {"file://[::1]/x", {}},
      {"file://a b/", {}},
      // Relative references.
      {"g", "http://a/b/c/d;p?q"},
      {"./g", "http://a/b/c/d;p?q"},
      {"g/", "http://a/b/c/d;p?q"},
      {"/g", "http://a/b/c/d;p?q"},
      {"//g", "http://a/b/c/d;p?q"},
      {"?y", "http://a/b/c/d;p?q"},
      {"g?y", "http://a/b/c/d;p?q"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/d;p?q"},
      {"g?y#s", "http://a/b/c/d;p?q"},
      {";x", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q#f"},
      {".", "http://a/b/c/d;p?q"},
      {"./", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/c/d;p?q"},
      {"../", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/c/d;p?q"},
      {"../..", "http://a/b/c/d;p?q"},
      {"../../../g", "http://a/b/c/d;p?q"},
      {"/./g", "http://a/b/c/d;p?q"},
      {"/../g", "http://a/b/c/d;p?q"},
      {"g.", "http://a/b/c/d;p?q"},
      {"..g", "http://a/b/c/d;p?q"},
      {"g?y/./x", "http://a/b/c/d;p?q"},
      {"g#s/../x", "http://a/b/c/d;p?q"},
      {"http:g", "http://a/b/c/d;p?q"},
      {"https:g", "http://a/b/c/d;p?q"},
      {"\\\\x\\y", "http://a/b/c"},
      {"\\x", "http://a/b/c"},
      {"//user@h:1/p", "http://u:p@a:8080/b"},
      {"?q", "http://u:p@a:8080/b"},
      {"HTTP://other/", "http://a/b"},
      {"mailto:x", "http://a/b"},
      {"  \t", "http://a/b?c#d"},
      {"#frag", "about:blank"},
      {"x", "about:blank"},
      {"?q", "sc:opaque"},
      {"x", "sc://h/a/b"},
      {"../x", "sc://h/a/b"},
      {"x", "sc:/a/b"},
      {"//h2/x", "sc://h/a"},
      {"x", "sc:/.//p/q"},
      {"\\x", "sc://h/a/b"},
      {"x", "file:///C:/a/b"},
      {"/x", "file:///C:/a/b"},
      {"..", "file:///C:/"},
      {"d:/x", "file:///C:/a"},
      {"?q", "file:///a/b"},
      {"//host/x", "file:///a"},
      {"x", "vostr://localhost/app/index.html"},
      {"/assets/a.js?v=1", "vostr://localhost/index.html"},
      {"#top", "vostr://localhost/index.html?p"},
      {"../../x", "vostr://localhost/a/b/c"},
  };
  return cases;
}

const std::vector<std::string>& query_cases() {
  static const std::vector<std::string> cases = {
      "a=1&b=2",
      "a=1&&b=2&",
      "a",
      "a=",
      "=b",
      "=",
      "&",
      "",
      "a+b=c+d",
      "a%20b=%2",
      "%zz=%4",
      "a=b=c",
      "%C3%A9=%E2%82%AC",
      "%FF=%C3",
      "\xff\xfe=\xe9",
      "a=%2B+",
      "q=%26%3D",
      "x=1&x=2",
      "%00=%0a",
      "?a=1",
      "a%3Db=c",
      "é=ü",
      "%F0%9F%92%A9=%F0%9F%92",
      "a=%ED%A0%80",
      "#=;",
      "a=1;b=2",
  };
  return cases;
}

struct Oracle {
  Json urls;
  Json queries;
};

// One run of Node over a batch of URLs and queries.
Oracle ask_node(const std::vector<UrlCase>& urls, const std::vector<std::string>& queries) {
  test::TempDir dir("url-oracle");
  Json request = {{"urls", Json::array()}, {"queries", Json::array()}};
  for (const auto& c : urls) {
    request["urls"].push_back(
        {{"input", to_hex_lower(c.input)}, {"base", c.base ? Json(to_hex_lower(*c.base)) : Json(nullptr)}});
  }
  for (const auto& q : queries) request["queries"].push_back(to_hex_lower(q));
  auto path = dir / "request.json";
  if (!write_file(path, write_json_compact(request))) throw std::runtime_error("cannot write the request");
  std::string out;
  int rc = test::run_shell("node " VOSTREL_URL_ORACLE " " + path.string(), &out);
  if (rc != 0) throw std::runtime_error("node failed: " + std::to_string(rc));
  auto json = read_json_strict(out);
  if (!json) throw std::runtime_error("node's answer is not JSON: " + json.error());
  return Oracle{(*json)["urls"], (*json)["queries"]};
}

// The table's answers are asked for once and kept for every test below.
const Oracle& oracle() {
  static const Oracle answers = ask_node(url_cases(), query_cases());
  return answers;
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The Node in use drops the path of a non-special URL when a final ".." empties it ("sc://h/.."
// gives "sc://h"); the rules keep one empty segment, "/". Only that exact difference is let pass.
bool node_dropped_emptied_path(const Url& url, const Json& node) {
  if (url.pathname != "/" || node["pathname"] != "") return false;
  std::string suffix = (url.has_query ? "?" + url.query() : "") + (url.has_fragment ? "#" + url.fragment() : "");
  std::string tail = "/" + suffix;
  if (url.href.size() < tail.size() || url.href.compare(url.href.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  return node["href"] == url.href.substr(0, url.href.size() - tail.size()) + suffix;
}

void expect_same_as_node(const std::vector<UrlCase>& cases, const Json& answers, bool allow_emptied_path = false) {
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Json& node = answers[i];
    SCOPED_TRACE("input \"" + printable(c.input) + "\" base \"" + printable(c.base.value_or("(none)")) + "\"");
    std::optional<Url> base;
    if (c.base) {
      auto parsed = parse_url(*c.base);
      ASSERT_TRUE(parsed) << parsed.error();
      base = *parsed;
    }
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (node.contains("invalid")) {
      EXPECT_FALSE(url) << "accepted as " << printable(url->href);
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "refused: " << url.error() << "; node: " << printable(node["href"].get<std::string>());
      continue;
    }
    if (allow_emptied_path && node_dropped_emptied_path(*url, node)) continue;
    EXPECT_EQ(url->href, node["href"]);
    EXPECT_EQ(url->protocol, node["protocol"]);
    EXPECT_EQ(url->username, node["username"]);
    EXPECT_EQ(url->password, node["password"]);
    EXPECT_EQ(url->hostname, node["hostname"]);
    EXPECT_EQ(url->port, node["port"]);
    EXPECT_EQ(url->pathname, node["pathname"]);
    EXPECT_EQ(url->search, node["search"]);
    EXPECT_EQ(url->hash, node["hash"]);
    // What the reader writes must read back as itself.
    auto again = parse_url(url->href);
    EXPECT_TRUE(again && again->href == url->href) << printable(url->href);
  }
}

// Inputs where the Node in use breaks the URL rules (".." after a segment holding ":" in a file
// path, a final ".." in a path without a host, dot segments after non-ASCII ones), with the
// answer the rules give. When the combined-parts test below lands on a new one, check it by hand
// against the rules before adding it here.
struct Departure {
  std::string input;
  std::optional<std::string> base;
  std::string href;
};

const std::vector<Departure>& node_departures() {
  static const std::vector<Departure> list = {
      {"file:///u:p@x/../c|/", {}, "file:///c:/"},
      {"file:///u:p@[1::2::3]/../%2E%2e/c|\\?a=b#a#b", {}, "file:///c:/?a=b#a#b"},
      {"file:u:p@C:\\./..\\\xc3\xbc?#x y", "http://u:p@h:8/a/b?q#f", "file:///%C3%BC?#x%20y"},
      {"vostr:/u42/../..?a", {}, "vostr:/?a"},
      {"sc://h/..", {}, "sc://h/"},
      {"vostr://localhost/%2e%2E#top", {}, "vostr://localhost/#top"},
      {"vostr:/u@4294967296\\\xff/../..?a=b#`{}", {}, "vostr:/?a=b#%60{}"},
      {"sc:///0/\xc3\xbc/%2E%2e/../%2E%2e?#x y", "http://u:p@h:8/a/b?q#f", "sc:///?#x%20y"},
  };
  return list;
}

// International names the rules refuse and the Node in use takes: an "xn--" label whose decoded
// text is plain ASCII, or itself begins with "xn--"; names that break the rule for right-to-left
// text (a label that begins with a digit, or a left-to-right label holding a right-to-left letter,
// in a name with a right-to-left label).
const std::vector<std::string>& node_takes_refused_names() {
  static const std::vector<std::string> list = {
      "http://xn--abc-/",
      "http://xn--9ca-/",
      "http://xn--nxasmq6b--.com/",
      "http://xn--xn---epa.test/",
      "http://xn--xn---epa.xn--xn---epa/",
      "http://0a.\u05d0/",
      "http://1.xn--4gbrim/",
      "http://a\u05d0.com/",
      "http://xn--a-0hc.com/",
  };
  return list;
}

TEST(UrlReader, FollowsTheRulesWhereNodeDeparts) {
  for (const auto& d : node_departures()) {
    std::optional<Url> base;
    if (d.base) base = *parse_url(*d.base);
    auto url = parse_url(d.input, base ? &*base : nullptr);
    ASSERT_TRUE(url) << printable(d.input) << ": " << url.error();
    EXPECT_EQ(url->href, d.href) << printable(d.input);
  }
}

TEST(UrlReader, MatchesNodeFieldByField) { expect_same_as_node(url_cases(), oracle().urls); }

TEST(UrlReader, RefusesInternationalNamesTheRulesRefuseWhereNodeDeparts) {
  for (const auto& input : node_takes_refused_names()) {
    auto url = parse_url(input);
    ASSERT_FALSE(url) << printable(input) << " taken as " << url->href;
    EXPECT_NE(url.error().find("domain"), std::string::npos) << url.error();
  }
}

// URLs put together from parts that each touch a rule, in combinations no table would list. The
// seed is fixed, so a failure comes back on every run.
TEST(UrlReader, MatchesNodeOnCombinedParts) {
  const std::vector<std::string> schemes = {
      "http:", "HTTPS:", "ws:", "wss:", "ftp:", "file:", "sc:", "vostr:", "about:", "", "Http:", "1x:"};
  const std::vector<std::string> slashes = {"", "/", "//", "\\\\", "/\\", "///", "\\"};
  const std::vector<std::string> userinfo = {"", "", "", "u@", "u:p@", "@", ":@", "a@b@", "%40:x@", "u s:{}@"};
  const std::vector<std::string> hosts = {"example.com",
                                          "EXAMPLE.com",
                                          "0x7f.1",
                                          "127.1",
                                          "1.2.3.4.5",
                                          "[::1]",
                                          "[1:2::3]",
                                          "[::ffff:1.2.3.4]",
                                          "a%2Eb",
                                          "xn--9ca",
                                          "",
                                          "localhost",
                                          "0",
                                          "09",
                                          "255.255.255.255",
                                          "a b",
                                          "%41",
                                          "C:",
                                          "4294967296",
                                          "0x",
                                          "a.b.",
                                          "[1::2::3]",
                                          "a^b",
                                          "h%00",
                                          "b\u00fccher",
                                          "FA\u00df.de",
                                          "xn--nxasmq6b",
                                          "\uff27\uff4f",
                                          "%C3%A9"};
  const std::vector<std::string> ports = {"", "", "", ":", ":80", ":443", ":0", ":65536", ":21", ":x", ":8080"};
  const std::vector<std::string> segments = {"a", ".",  "..", "%2e", "%2E%2e",   "{}",  "C:",  "c|",
                                             "",  "^`", " ",  "\t",  "\xc3\xbc", "b.c", "%zz", "\xff"};
  const std::vector<std::string> separators = {"/", "/", "\\"};
  const std::vector<std::string> queries = {"", "", "?", "?a=b", "?{'}", "?a b&c", "?\"<>`"};
  const std::vector<std::string> fragments = {"", "", "#", "#x y", "#`{}", "#a#b"};
  const std::vector<std::optional<std::string>> bases = {
      std::nullopt, std::nullopt, "http://u:p@h:8/a/b?q#f",          "file:///C:/d/e",
      "sc://h/a/b", "sc:/a",      "vostr://localhost/app/index.html"};

  std::mt19937 random(20261217);
  auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  std::vector<UrlCase> cases;
  for (int i = 0; i < 3000; ++i) {
    std::string input = pick(schemes);
    input += pick(slashes);
    input += pick(userinfo);
    input += pick(hosts);
    input += pick(ports);
    for (int n = static_cast<int>(random() % 5); n > 0; --n) {
      input += pick(separators);
      input += pick(segments);
    }
    input += pick(queries);
    input += pick(fragments);
    UrlCase c{input, pick(bases)};
    bool departs = false;
    for (const auto& known : node_departures()) departs |= known.input == c.input && known.base == c.base;
    if (!departs) cases.push_back(std::move(c));
  }
  expect_same_as_node(cases, ask_node(cases, {}).urls, /*allow_emptied_path=*/true);
}

TEST(UrlReader, QueryPairsMatchUrlSearchParams) {
  const auto& cases = query_cases();
  const Json& answers = oracle().queries;
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("query \"" + printable(cases[i]) + "\"");
    auto pairs = parse_query_pairs(cases[i]);
    ASSERT_EQ(pairs.size(), answers[i].size());
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      EXPECT_EQ(pairs[j].first, answers[i][j][0]);
      EXPECT_EQ(pairs[j].second, answers[i][j][1]);
    }
  }
}

TEST(UrlReader, OriginsAndPorts) {
  struct Case {
    const char* input;
    const char* origin;
    std::optional<std::uint16_t> port;
    const char* host;
  } cases[] = {
      {"http://a:80/x", "http://a", 80, "a"},
      {"https://A.com:8443/", "https://a.com:8443", 8443, "a.com:8443"},
      {"https://a.com/", "https://a.com", 443, "a.com"},
      {"ws://h:81", "ws://h:81", 81, "h:81"},
      {"http://[::1]:8080/", "http://[::1]:8080", 8080, "[::1]:8080"},
      {"vostr://localhost/x", "vostr://localhost", std::nullopt, "localhost"},
      {"vostr://localhost:1420/", "vostr://localhost:1420", 1420, "localhost:1420"},
      {"vostr:/x", "null", std::nullopt, ""},
      {"vostr:x", "null", std::nullopt, ""},
      {"about:blank", "null", std::nullopt, ""},
      {"file:///x", "null", std::nullopt, ""},
      {"sc://h:5/", "null", 5, "h:5"},
      {"sc://h/", "null", std::nullopt, "h"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    EXPECT_EQ(url->port_or_default(), c.port) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
  }
}

TEST(UrlReader, EmptyQueryAndFragmentAreKeptApartFromAbsentOnes) {
  struct Case {
    const char* input;
    bool has_query;
    bool has_fragment;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"http://a/?#", true, true, "", ""},
      {"http://a/", false, false, "", ""},
      {"http://a/?x=1#top", true, true, "x=1", "top"},
      {"about:blank#", false, true, "", ""},
      {"vostr://localhost/p?", true, false, "", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->has_query, c.has_query) << c.input;
    EXPECT_EQ(url->has_fragment, c.has_fragment) << c.input;
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    EXPECT_EQ(url->href, c.input);
  }
  auto own = parse_url("VOSTR://localhost/x");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->scheme(), "vostr");
}

// Where the reader refuses on purpose or names the failure; Node has no opinion on our texts.
TEST(UrlReader, RefusalsNameTheFailure) {
  struct Case {
    const char* input;
    const char* base;
    const char* names;
  } cases[] = {
      {"x", nullptr, "base"},
      {"x", "about:blank", "base"},
      {"http://a:65536/", nullptr, "port"},
      {"http://a:8x/", nullptr, "port"},
      {"http://256.1/", nullptr, "IPv4"},
      {"http://[1::2::3]/", nullptr, "IPv6"},
      {"http://a b/", nullptr, "forbidden"},
      {"sc://a<b/", nullptr, "forbidden"},
      {"http://user@/", nullptr, "host"},
      {"http://xn--a/", nullptr, "domain"},
      {"http://a.b.c.xn--pokxncvks", nullptr, "domain"},
      {"http://\xef\xb7\x90zyx.com/", nullptr, "domain"},
      {"http://\xff/", nullptr, "domain"},
      {"https://\xc2\xad/", nullptr, "domain"},
      // Mapped into a code point no host may hold.
      {"http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/", nullptr, "forbidden"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base) base = *parse_url(c.base);
    auto url = parse_url(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(url) << c.input << " accepted as " << url->href;
    EXPECT_NE(url.error().find(c.names), std::string::npos) << c.input << ": " << url.error();
    EXPECT_EQ(url.error().rfind("invalid URL", 0), 0u) << url.error();
  }
  // Labels far longer than any real name: an international one is refused rather than worked
  // on (Punycode takes time quadratic in a label's length); a long plain label is no trouble.
  std::string accented;
  for (int i = 0; i < 50000; ++i) accented += "\xc3\xa9";
  for (const std::string& label :
       {"xn--" + std::string(100000, 'a'), "xn--" + std::string(100000, '9') + "a", accented}) {
    auto url = parse_url("http://" + label + ".example/");
    ASSERT_FALSE(url) << url->href.substr(0, 40);
    EXPECT_NE(url.error().find("domain"), std::string::npos);
  }
  auto plain = parse_url("http://" + std::string(100000, 'a') + ".example/");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->hostname.size(), 100008u);
}

TEST(UrlReader, BaseThatIsNotAUrlIsRefused) {
  Url made_up;
  made_up.href = "no scheme here";
  auto url = parse_url("x", &made_up);
  ASSERT_FALSE(url);
  EXPECT_NE(url.error().find("base"), std::string::npos);
}

TEST(UrlReader, OutputIsValidUtf8WhateverTheInput) {
  const std::string inputs[] = {"http://a/\xff?\xfe#\xc0\xaf", "sc://\xed\xa0\x80/\xf4\x90\x80\x80", "about:\xe2\x82",
                                "vostr://localhost/\x80?\xc3(#\xf0\x9f"};
  for (const auto& in : inputs) {
    auto url = parse_url(in);
    ASSERT_TRUE(url) << printable(in);
    EXPECT_TRUE(is_valid_utf8(url->href)) << printable(url->href);
  }
}

}  // namespace
}  // namespace vostrel::common
