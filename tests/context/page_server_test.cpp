// Serving the store on the own origin: paths and fallbacks, content types, the policy header
// with fresh nonces, and request paths that try to leave the store.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "common/own_origin.hpp"
#include "context/app_config.hpp"
#include "context/page_server.hpp"

namespace vostrel::context {
namespace {

// Uses ADD_FAILURE because an ASSERT cannot be used in a function that returns a value. The test
// is marked failed but runs on with an empty store.
AssetStore named(const char* name) {
  auto store = store_by_name(name);
  if (!store) ADD_FAILURE() << name << " is not linked in";
  return store.value_or(AssetStore{});
}

PageResponse serve(std::string_view url, const char* store = "fixture") {
  // Built on the first call and shared by every later one, hence const. Tests that need other
  // settings build their own AppConfig and call serve_page_request directly.
  static const AppConfig config = build_app_config();
  return serve_page_request(named(store), config, url, common::kOwnOrigin);
}

// A request can match the name itself, the name plus .html, or index.html inside a folder of that
// name: "/wizard" gives wizard.html and "/guides" gives guides/index.html. One trailing slash is
// ignored but not two, so "/wizard.html/" is found and "/wizard.html//" is not. Names are
// case-sensitive.
TEST(PageServing, PathsAndFallbacks) {
  const struct {
    std::string url;
    int status;
    std::string served;  // "" for none
  } cases[] = {
      {"/wizard.html", 200, "wizard.html"},
      {"/wizard", 200, "wizard.html"},
      {"/wizard.html/", 200, "wizard.html"},
      {"/Wizard.html", 500, ""},
      {"/", 500, ""},
      {"", 500, ""},
      {"/guides/", 200, "guides/index.html"},
      {"/guides", 200, "guides/index.html"},
      {"/guides/claude", 200, "guides/claude/index.html"},
      {"/loading.html?x=1#top", 200, "loading.html"},
      {"/loading.html#frag?x", 200, "loading.html"},
      {"/mic%5Findicator.html", 200, "mic_indicator.html"},
      {"/mic%5findicator.html", 200, "mic_indicator.html"},
      {"vostr://localhost/wizard.html", 200, "wizard.html"},
      {"http://vostr.localhost/guides/claude/", 200, "guides/claude/index.html"},
      {"vostr://localhost", 500, ""},
      {"/page.test.mjs", 200, "page.test.mjs"},
      {"/wizard.html//", 500, ""},
  };
  for (const auto& c : cases) {
    PageResponse r = serve(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    // The status alone cannot show which fallback answered; the served path can.
    EXPECT_EQ(r.served_path, c.served) << c.url;
  }
}

// This store has a root index.html, which turns every miss into a 200. "/docs/" also lands on the
// root page, although the store holds a file below docs.
TEST(PageServing, IndexFallbackServesTheRootPageForAnyMissingPath) {
  const struct {
    std::string url;
    std::string served;
  } cases[] = {
      {"/", "index.html"},
      {"/anything", "index.html"},
      {"/docs/site.css", "docs/site.css"},
      {"/docs/", "index.html"},
  };
  for (const auto& c : cases) {
    PageResponse r = serve(c.url, "fixture-index");
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.served_path, c.served) << c.url;
  }
}

// The error answer is plain text, so it has no policy header; header() gives an empty string for
// one that is absent.
TEST(PageServing, MissingPageIsPlainText500) {
  PageResponse r = serve("/nothing-here");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, kPageNotFoundBody);
  EXPECT_EQ(r.header("Content-Security-Policy"), "");
}

// An extension without a known type falls back to text/html, as README.md shows. That also makes
// such a file subject to the page policy.
TEST(PageServing, ContentTypes) {
  const struct {
    std::string url;
    std::string type;
  } cases[] = {
      {"/wizard.html", "text/html"},         {"/wizard.js", "text/javascript"},
      {"/page.test.mjs", "text/javascript"}, {"/wizard.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},        {"/image.png", "image/png"},
      {"/guide.pdf", "application/pdf"},     {"/assets/chakra-regular.ttf", "application/font-sfnt"},
      {"/notes.txt", "text/plain"},          {"/README.md", "text/html"},
  };
  for (const auto& c : cases) {
    PageResponse r = serve(c.url);
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.url;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), common::kOwnOrigin) << c.url;
  }
}

// Known leading bytes win over the extension, so a.txt starting with %PDF is a PDF. The exception
// is .svg, which keeps its type even with PNG content. Without a match the extension decides,
// regardless of case, and text/html is the last resort. The dot in "dir.d/file" belongs to the
// folder and does not count as an extension.
TEST(PageServing, SniffingByLeadingBytes) {
  const std::string png = "\x89PNG\r\n\x1a\n....";
  const std::string pdf = "%PDF-1.7";
  // The explicit length is required: the literal starts with a zero byte, so converting it as a C
  // string would give an empty one.
  const std::string ttf = std::string("\x00\x01\x00\x00", 4) + "rest";
  const struct {
    std::string path, content, type;
  } cases[] = {
      {"a.bin", png, "image/png"},
      {"a.txt", pdf, "application/pdf"},
      {"a.html", ttf, "application/font-sfnt"},
      {"a.svg", png, "image/svg+xml"},  // never sniffed
      {"a.txt", "hello", "text/plain"},
      {"a.unknown", "hello", "text/html"},
      {"noextension", "hello", "text/html"},
      {"dir.d/file", "hello", "text/html"},
      {"a.CSS", "x", "text/css"},
      {"a.webp", "RIFF....WEBPVP8 ", "image/webp"},
      {"a.txt", "XXXX....WEBPVP8 ", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.content), c.type) << c.path;
}

using Policy = std::map<std::string, std::vector<std::string>>;

// Splits a policy at the semicolons, taking the first word of each part as the directive and the
// rest as its sources. For example "default-src 'self'; frame-ancestors 'none'" gives two entries
// of one source each. Names keep their case, and a repeated directive would have its sources
// joined.
Policy read_policy(const std::string& text) {
  Policy p;
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream words(part);
    std::string name, source;
    // Skips parts that are empty or blank, such as the one between two semicolons.
    if (!(words >> name)) continue;
    auto& sources = p[name];
    while (words >> source) sources.push_back(source);
  }
  return p;
}

// The decimal numbers of the 'nonce-N' sources.
std::vector<std::string> nonces_in(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  const std::string head = "'nonce-";
  for (const auto& s : sources) {
    // The prefix has 7 characters and the closing quote adds one, so a source of 8 characters or
    // fewer holds no number and is passed over.
    if (!s.starts_with(head) || !s.ends_with("'") || s.size() <= head.size() + 1) continue;
    // For 'nonce-42' with its quotes, the size is 10, and 10 - 7 - 1 leaves the two characters
    // "42".
    std::string number = s.substr(head.size(), s.size() - head.size() - 1);
    if (number.find_first_not_of("0123456789") == std::string::npos) out.push_back(number);
  }
  return out;
}

// Compares the served header with the built-in policy, parsed the same way, and then matches its
// nonces and hashes against the served body and the store.
TEST(PageServing, HtmlGetsThePolicyWithFreshStyleNoncesAndTheScriptHashes) {
  PageResponse r = serve("/wizard.html");
  const std::string header = r.header("Content-Security-Policy");
  ASSERT_FALSE(header.empty());
  Policy p = read_policy(header);
  const Policy base = read_policy(std::string(kContentSecurityPolicy));
  // Every directive of the built-in policy is kept, its own sources first.
  for (const auto& [name, sources] : base) {
    // Presence is asserted before p[name] is used, because operator[] would silently insert an
    // absent directive.
    ASSERT_TRUE(p.count(name)) << name;
    // Also protects the next line, which takes that many elements from the front and would run
    // past the end of a shorter list.
    ASSERT_GE(p[name].size(), sources.size()) << name;
    EXPECT_EQ(std::vector<std::string>(p[name].begin(), p[name].begin() + sources.size()), sources) << name;
  }
  // One directive more: no other document may frame an own page.
  EXPECT_EQ(p.size(), base.size() + 1);
  // Looking up a name here can insert it, so the directive count has to be compared before this
  // line.
  EXPECT_EQ(p["frame-ancestors"], std::vector<std::string>{"'none'"});
  // Two style elements: two different nonces, each written into the page.
  auto style_nonces = nonces_in(p["style-src"]);
  // Must be an ASSERT, since both elements are indexed right after it.
  ASSERT_EQ(style_nonces.size(), 2u);
  EXPECT_NE(style_nonces[0], style_nonces[1]);
  for (const auto& n : style_nonces) EXPECT_NE(r.body.find("nonce=\"" + n + "\""), std::string::npos) << n;
  // The stored page holds this placeholder where a nonce belongs; one left over would mean a style
  // element the policy does not admit.
  EXPECT_EQ(r.body.find("__VOSTREL_STYLE_NONCE__"), std::string::npos);
  // No inline script: script-src gets the store's hashes and no nonce.
  auto hashes = csp_hashes(named("fixture"), "/wizard.html");
  const std::vector<std::string>& script_src = p["script-src"];
  EXPECT_TRUE(nonces_in(script_src).empty());
  ASSERT_FALSE(script_src.empty());
  // Skips the single source that the built-in policy has for scripts. What follows must be exactly
  // the store's hashes, in the same order and with nothing added.
  EXPECT_EQ(std::vector<std::string>(script_src.begin() + 1, script_src.end()), hashes);
  // Extending the policy must not leave an empty directive or a doubled space where the pieces are
  // joined.
  EXPECT_EQ(header.find(";;"), std::string::npos);
  EXPECT_EQ(header.find("  "), std::string::npos);
}

TEST(PageServing, InlineScriptGetsANonceAndItsHash) {
  PageResponse r = serve("/inline.html");
  Policy p = read_policy(r.header("Content-Security-Policy"));
  auto script_nonces = nonces_in(p["script-src"]);
  ASSERT_EQ(script_nonces.size(), 1u);
  // Searches for the complete opening tag, so the nonce must sit on the script element itself and
  // not merely somewhere in the page.
  EXPECT_NE(r.body.find("<script nonce=\"" + script_nonces[0] + "\">"), std::string::npos);
  const auto& src = p["script-src"];
  // The hashes are only looked for, not compared by position, because here the nonce shares the
  // list with them.
  for (const auto& h : csp_hashes(named("fixture"), "/inline.html"))
    EXPECT_NE(std::find(src.begin(), src.end(), h), src.end()) << h;
  // A page without style elements adds no style nonce.
  EXPECT_TRUE(nonces_in(p["style-src"]).empty());
}

TEST(PageServing, NoncesDifferOnEveryLoad) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Policy p = read_policy(serve("/wizard.html").header("Content-Security-Policy"));
    // insert() reports false for a value already in the set, so a repeat is caught both within one
    // page and between loads.
    for (const auto& n : nonces_in(p["style-src"])) EXPECT_TRUE(seen.insert(n).second) << n;
  }
  // 20 loads with two style elements each make 40. This also catches a load that yielded too few
  // nonces, which the loop alone would let pass.
  EXPECT_EQ(seen.size(), 40u);
}

// The content type decides, not the file name: README.md is served as text/html and gets the
// policy, while the plain-text error for a missing page does not.
TEST(PageServing, OnlyHtmlAnswersCarryThePolicy) {
  const struct {
    std::string url;
    bool policy;
  } cases[] = {
      {"/wizard.html", true}, {"/wizard", true},        {"/guides/", true},    {"/README.md", true},
      {"/wizard.css", false}, {"/wizard.js", false},    {"/image.png", false}, {"/notes.txt", false},
      {"/icon.svg", false},   {"/nothing-here", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!serve(c.url).header("Content-Security-Policy").empty(), c.policy) << c.url;
}

// With extending off, no nonces or hashes are added, but the framing rule still is.
TEST(PageServing, PolicyIsLeftAsWrittenButForFramingWhenExtendingIsOff) {
  AppConfig config = build_app_config();
  config.extend_page_csp = false;
  PageResponse r = serve_page_request(named("fixture"), config, "/wizard.html", common::kOwnOrigin);
  EXPECT_EQ(r.header("Content-Security-Policy"), std::string(kContentSecurityPolicy) + "; frame-ancestors 'none'");
  // A policy that names its framers keeps them; a policy of no directive gets only the one.
  const struct {
    // An existing frame-ancestors is recognised in any letter case and left alone. Otherwise the
    // rule is appended, with a separator only where one is needed: " ; " already ends in one, and
    // an empty policy needs none.
    std::string policy, served;
  } cases[] = {
      {"default-src 'self'; frame-ancestors 'self'", "default-src 'self'; frame-ancestors 'self'"},
      {"default-src 'self'; FRAME-ANCESTORS 'self'", "default-src 'self'; FRAME-ANCESTORS 'self'"},
      {" ; ", " ; frame-ancestors 'none'"},
      {"", "frame-ancestors 'none'"},
  };
  for (const auto& c : cases) {
    config.content_security_policy = c.policy;
    EXPECT_EQ(serve_page_request(named("fixture"), config, "/wizard.html", common::kOwnOrigin)
                  .header("Content-Security-Policy"),
              c.served)
        << c.policy;
  }
  // No policy at all differs from an empty one: the empty string above still gained the framing
  // rule, while an unset policy sends no header.
  config.content_security_policy.reset();
  r = serve_page_request(named("fixture"), config, "/wizard.html", common::kOwnOrigin);
  EXPECT_EQ(r.header("Content-Security-Policy"), "");
}

// Dot segments are not resolved, so "/guides/../wizard.css/.." is just a name the store does not
// hold.
TEST(PageServing, RequestPathsNeverLeaveTheStore) {
  // Nothing in the fixture matches any of these: each is a 500, never a crash or an outside file.
  const std::string cases[] = {
      "/../../etc/passwd",
      "/..%2f..%2fetc%2fpasswd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/guides/../wizard.css/..",
      "/wizard.html%00",
      "/wizard.html%00.png",
      "/%00",
      "/%ff%fe",
      "/\xff\xfe",
      "/%c0%ae%c0%ae/etc/passwd",
      "/%",
      "/%zz",
      "/%e2%82",
      std::string("/wizard.html\0x", 14),
      std::string(100000, '/') + "x",
      "/" + std::string(70000, 'a'),
  };
  // The case with a raw NUL is built with length 14: 12 characters of "/wizard.html", the NUL and
  // an "x". Code that stopped at the NUL would find the real page and answer 200, so the expected
  // 500 shows that the whole string is used.
  for (const auto& url : cases) {
    PageResponse r = serve(url);
    // The message is cut to 60 characters because the longest case has 100001.
    EXPECT_EQ(r.status, 500) << url.substr(0, 60);
    EXPECT_EQ(r.body, kPageNotFoundBody);
  }
  // A store with index.html answers that page, and nothing from outside.
  for (const auto& url : cases) EXPECT_EQ(serve(url, "fixture-index").served_path, "index.html") << url.substr(0, 60);
}

// Outer slashes are removed before percent-decoding, so "/%2F" keeps its decoded slash while "//"
// becomes empty and turns into index.html. An incomplete or non-hex escape stays as written. Bytes
// that are not valid UTF-8 become U+FFFD: one for the cut-off "%e2%82", but three for the encoded
// surrogate "%ed%a0%80". For a full URL, the scheme, host and port are dropped too.
TEST(PageServing, RequestPathDecoding) {
  const struct {
    std::string url, path;
  } cases[] = {
      {"/a/b/", "a/b"},
      {"a/b", "a/b"},
      {"//", "index.html"},
      {"/%41%42", "AB"},
      {"/%2F", "/"},
      {"/%2Fx", "/x"},
      {"/%ff", "\xEF\xBF\xBD"},
      {"/%e2%82", "\xEF\xBF\xBD"},
      {"/%e2%82%ac", "\xE2\x82\xAC"},
      {"/%C3%A9.html", "\xC3\xA9.html"},
      {"/%zz", "%zz"},
      {"/a%", "a%"},
      {"/%00", std::string("\0", 1)},
      {"/%ed%a0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%f0%9f%98%80", "\xF0\x9F\x98\x80"},
      {"/?q", "index.html"},
      {"http://vostr.localhost:5000/x?y", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.url), c.path) << c.url;
}

}  // namespace
}  // namespace vostrel::context
