// The page store as the generator packs it: lookups, shared streams, hash lists, the nonce
// placeholders in HTML, and every stream checked against the source file with Debian's brotli.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/io.hpp"
#include "context/asset_store.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::context {
namespace {

namespace fs = std::filesystem;
using vostrel::test::TempDir;

const fs::path kFixture = VOSTREL_FIXTURE_PAGES;

// A missing store is recorded as a failure and replaced by an empty one, so callers always get
// something they can query.
AssetStore fixture() {
  auto store = store_by_name("fixture");
  if (!store) ADD_FAILURE() << "the fixture store is not linked in";
  return store.value_or(AssetStore{});
}

std::string source(const std::string& key) {
  // The leading slash has to go: joining a path with an absolute one would discard kFixture and
  // read from the root of the file system.
  auto text = common::read_file(kFixture / key.substr(1));
  EXPECT_TRUE(text.has_value()) << key;
  return text.value_or("");
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Keys are relative paths with forward slashes and a slash in front. The store's order is checked
// on the vector, because putting the keys in a set would sort them and hide a wrong order.
TEST(PageStore, HoldsEveryFixtureFileUnderItsSlashKeyInByteOrder) {
  std::set<std::string> expected;
  for (auto& e : fs::recursive_directory_iterator(kFixture))
    if (e.is_regular_file()) expected.insert("/" + fs::relative(e.path(), kFixture).generic_string());
  std::vector<std::string> keys;
  for (const auto& [key, stream] : iterate(fixture())) keys.emplace_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
  // The set comparison cannot see a key stored twice; comparing the sizes does.
  EXPECT_EQ(keys.size(), expected.size());
}

TEST(PageStore, NonHtmlFilesComeBackByteForByte) {
  for (const auto& [key, stream] : iterate(fixture())) {
    std::string k(key);
    // HTML is left out because the nonce placeholders make the stored page differ from its source.
    if (k.ends_with(".html")) continue;
    auto plain = get(fixture(), k);
    ASSERT_TRUE(plain.has_value()) << k;
    EXPECT_EQ(*plain, source(k)) << k;
    EXPECT_EQ(find_entry(fixture(), k)->plain_size, plain->size()) << k;
  }
}

// One missing leading slash is forgiven, and nothing else: case, a trailing slash, a doubled
// slash, a missing extension and dot segments all miss. The key with an explicit length of 13 is
// the 12 characters of /wizard.html plus a NUL, so a lookup that stopped at the NUL would wrongly
// find the page.
TEST(PageStore, LookupsAreExactByteForByte) {
  struct Case {
    std::string key;
    bool present;
  };
  const Case cases[] = {
      {"/wizard.html", true},
      {"wizard.html", true},
      {"/Wizard.html", false},
      {"/wizard.html/", false},
      {"//wizard.html", false},
      {"/wizard", false},
      {"", false},
      {"/", false},
      {"/guides/claude/index.html", true},
      {"/../wizard.html", false},
      {std::string("/wizard.html\0", 13), false},
      {"/page.test.mjs", true},
  };
  for (const auto& c : cases) EXPECT_EQ(get(fixture(), c.key).has_value(), c.present) << "key " << c.key;
}

TEST(PageStore, IdenticalFilesShareOneStream) {
  const StoreEntry* a = find_entry(fixture(), "/assets/chakra-regular.ttf");
  const StoreEntry* b = find_entry(fixture(), "/guides/assets/chakra-regular.ttf");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Equal addresses, not just equal bytes, show that the two keys point at one stored stream.
  EXPECT_EQ(a->stream, b->stream);
  EXPECT_EQ(get(fixture(), a->key), get(fixture(), b->key));
  // Files that differ never share.
  std::map<const std::uint8_t*, std::set<std::string>> by_stream;
  // Groups the decoded contents by stream address. A group with two different contents would mean
  // a stream shared by mistake, and having fewer addresses than keys shows that sharing does take
  // place.
  for (const auto& [key, stream] : iterate(fixture())) by_stream[stream.data()].insert(*get(fixture(), key));
  for (const auto& [stream, contents] : by_stream) EXPECT_EQ(contents.size(), 1u);
  EXPECT_LT(by_stream.size(), iterate(fixture()).size());
}

// A second, independent decoder guards against the program's packing and unpacking being wrong in
// the same way. Files are numbered because the keys contain slashes.
TEST(PageStore, EveryStreamDecodesWithTheBrotliToolToItsSource) {
  TempDir dir;
  int n = 0;
  for (const auto& [key, stream] : iterate(fixture())) {
    const fs::path packed = dir / ("s" + std::to_string(n) + ".br");
    // The counter moves on here, after the packed name has used it, so both files of a stream
    // carry the same number.
    const fs::path plain = dir / ("s" + std::to_string(n++));
    ASSERT_TRUE(
        common::write_file(packed, std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size())));
    ASSERT_EQ(vostrel::test::run_shell("brotli -d -f -o '" + plain.string() + "' '" + packed.string() + "'"), 0) << key;
    auto decoded = common::read_file(plain);
    ASSERT_TRUE(decoded.has_value());
    std::string k(key);
    if (k.ends_with(".html")) {
      // Pages differ from their source only by the nonce placeholders the build adds.
      std::string undone = *decoded;
      // Each attribute is removed along with the space before it, so a tag that held nothing else
      // goes back to its plain form. The search restarts after each removal until none is left.
      for (std::string_view attr : {std::string_view(" nonce=\"__VOSTREL_STYLE_NONCE__\""),
                                    std::string_view(" nonce=\"__VOSTREL_SCRIPT_NONCE__\"")})
        for (size_t p; (p = undone.find(attr)) != std::string::npos;) undone.erase(p, attr.size());
      EXPECT_EQ(undone, source(k)) << k;
    } else {
      EXPECT_EQ(*decoded, source(k)) << k;
    }
    // The program's own decoder has to give the same bytes as the tool, placeholders included.
    EXPECT_EQ(*decoded, get(fixture(), k).value_or("")) << k;
  }
}

// The placeholder goes after the attributes already present, and the tag keeps the case it was
// written in.
TEST(PageStore, StyleElementsCarryThePlaceholderAndOtherMarkupStays) {
  std::string wizard = *get(fixture(), "/wizard.html");
  EXPECT_EQ(count(wizard, "<style nonce=\"__VOSTREL_STYLE_NONCE__\">"), 1u);
  EXPECT_EQ(count(wizard, "<STYLE media=\"screen\" nonce=\"__VOSTREL_STYLE_NONCE__\">"), 1u);
  // Exactly two in the whole page, the two tags above, so the one in the comment got none.
  EXPECT_EQ(count(wizard, "__VOSTREL_STYLE_NONCE__"), 2u);
  EXPECT_EQ(count(wizard, "<!-- a <style> in a comment is left alone -->"), 1u);
  EXPECT_EQ(count(wizard, "<script src=\"/wizard.js\" defer></script>"), 1u);
  // A script loaded through src gets no placeholder.
  EXPECT_EQ(count(wizard, "SCRIPT_NONCE"), 0u);
}

TEST(PageStore, HtmlScannerHonoursQuotesNamesAndRawText) {
  std::string page = *get(fixture(), "/tricky.html");
  // A ">" inside a quoted attribute does not end the tag.
  EXPECT_EQ(count(page, "<style title=\"a>b\" nonce=\"__VOSTREL_STYLE_NONCE__\">"), 1u);
  // A nonce the author wrote stays as written.
  EXPECT_EQ(count(page, "<style nonce=\"kept\">"), 1u);
  // Markup inside a script's text is script text, not an element.
  EXPECT_EQ(count(page, "<script nonce=\"__VOSTREL_SCRIPT_NONCE__\">const markup = \"<style>x{}</style>\";</script>"),
            1u);
  // Elements whose names only begin with "style" or "script" are left alone.
  EXPECT_EQ(count(page, "<stylesheet-list></stylesheet-list><scripted-thing></scripted-thing>"), 1u);
  // The totals show that neither the author's own nonce, the style inside the script text nor the
  // longer element names gained a placeholder.
  EXPECT_EQ(count(page, "__VOSTREL_STYLE_NONCE__"), 1u);
  EXPECT_EQ(count(page, "__VOSTREL_SCRIPT_NONCE__"), 1u);
}

// The generator on folders that must not become a store.
TEST(PageStoreGenerator, RefusesLinksAndUnclosedElements) {
  const struct {
    std::string name;
    std::string setup;  // shell commands run inside the folder
  } cases[] = {
      {"link to a file", "echo x > real.txt && ln -s real.txt link.txt"},
      {"link to a folder", "mkdir d && ln -s /etc d/etc"},
      {"unclosed style", "printf '<style>p{}' > a.html"},
      {"unclosed script", "printf '<script>let a = 1;' > a.html"},
      {"unclosed tag", "printf '<style media=\"x' > a.html"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path pages = dir / "pages";
    fs::create_directories(pages);
    // The folder must be set up without error first, or a refusal below could come from an empty
    // or half-made folder.
    ASSERT_EQ(vostrel::test::run_shell("cd '" + pages.string() + "' && " + c.setup), 0) << c.name;
    // Standard error is dropped because these runs are expected to complain.
    const std::string run = "'" + test::built_file(VOSTREL_STOREGEN) + "' pages '" + (dir / "out.cpp").string() +
                            "' data '" + pages.string() + "' 2>/dev/null";
    EXPECT_NE(vostrel::test::run_shell(run), 0) << c.name;
    // A refusal must also leave no output file behind, so a later build step cannot pick up a
    // partial store.
    EXPECT_FALSE(fs::exists(dir / "out.cpp")) << c.name;
  }
  // The same folder without the fault packs.
  TempDir dir;
  // Without a run that succeeds, a wrong command line or a missing generator would also give a
  // nonzero status and no file, and every refusal above would pass for the wrong reason.
  fs::create_directories(dir / "pages");
  ASSERT_EQ(vostrel::test::run_shell("cd '" + (dir / "pages").string() + "' && printf '<style>p{}</style>' > a.html"),
            0);
  EXPECT_EQ(vostrel::test::run_shell("'" + test::built_file(VOSTREL_STOREGEN) + "' pages '" +
                                     (dir / "out.cpp").string() + "' data '" + (dir / "pages").string() + "'"),
            0);
  EXPECT_TRUE(fs::exists(dir / "out.cpp"));
}

// Builds the quoted form a content security policy uses for a script hash. The text goes through a
// file so that the shell cannot alter its bytes, and -w0 keeps the base64 on one line.
std::string csp_hash_of(std::string_view text) {
  // Digest and base64 by the system's own tools.
  std::string out;
  TempDir dir;
  EXPECT_TRUE(common::write_file(dir / "in", text));
  EXPECT_EQ(vostrel::test::run_shell("openssl dgst -sha256 -binary '" + (dir / "in").string() + "' | base64 -w0", &out),
            0);
  return "'sha256-" + out + "'";
}

// The expected hashes come from the source files, not from the store's own output. They are sorted
// as text, which is the order the store's list must have too.
TEST(PageStore, ScriptFilesAndInlineScriptsAreHashed) {
  const AssetStore store = fixture();
  std::vector<std::string> expected;
  for (const auto& [key, stream] : iterate(store)) {
    std::string k(key);
    if (k.ends_with(".js") || k.ends_with(".mjs")) expected.push_back(csp_hash_of(source(k)));
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> script_hashes(store.data->script_hashes.begin(), store.data->script_hashes.end());
  EXPECT_EQ(script_hashes, expected);
  // A 32-byte digest takes 44 base64 characters; the opening quote with sha256- adds 8 and the
  // closing quote 1, making 53.
  for (const auto& h : script_hashes) EXPECT_EQ(h.size(), 53u);

  // A page without inline scripts adds nothing; the inline one adds the hash of its text and
  // carries the script placeholder; other files get the store's list alone.
  EXPECT_EQ(csp_hashes(store, "/wizard.html"), expected);
  EXPECT_EQ(csp_hashes(store, "wizard.css"), expected);
  auto inline_list = csp_hashes(store, "/inline.html");
  ASSERT_EQ(inline_list.size(), expected.size() + 1);
  // The inline hash comes last, after the sorted list. It covers only the text between the tags,
  // so adding the nonce to the tag does not change it.
  EXPECT_EQ(inline_list.back(), csp_hash_of("window.inlineRan = true;"));
  std::string page = *get(store, "/inline.html");
  EXPECT_EQ(count(page, "<script nonce=\"__VOSTREL_SCRIPT_NONCE__\">window.inlineRan"), 1u);
  EXPECT_EQ(count(page, "<script type=\"module\" src=\"/page.test.mjs\"></script>"), 1u);
}

// The stream has to end exactly where the input ends: one byte too few and one byte too many are
// both refused, as is input that is no brotli stream.
TEST(PageStore, BrokenStreamsCountAsAbsent) {
  std::string good = *get(fixture(), "/wizard.js");
  const StoreEntry* e = find_entry(fixture(), "/wizard.js");
  std::span<const std::uint8_t> stream(e->stream, e->stored_size);
  EXPECT_EQ(brotli_decode(stream, 0), good);
  EXPECT_FALSE(brotli_decode(stream.first(stream.size() - 1), 0).has_value());
  // Copied into a vector because the span only views the store's memory and cannot grow.
  std::vector<std::uint8_t> extra(stream.begin(), stream.end());
  extra.push_back(0);
  EXPECT_FALSE(brotli_decode(extra, 0).has_value());
  std::vector<std::uint8_t> garbage(64, 0xff);
  EXPECT_FALSE(brotli_decode(garbage, 0).has_value());
}

// A default AssetStore is what the helpers here fall back to when a name is unknown, so every
// query must cope with it and come back empty.
TEST(PageStore, EmptyStoreAnswersNothing) {
  AssetStore none;
  EXPECT_FALSE(get(none, "/wizard.html").has_value());
  EXPECT_TRUE(iterate(none).empty());
  EXPECT_TRUE(csp_hashes(none, "/wizard.html").empty());
}

TEST(PageStore, ProgramStoreHoldsTheUiFolder) {
  // ui/ and the files the build adds to it (fonts, guide pictures and PDFs, the program's icon).
  size_t files = 0;
  // A folder that does not exist is skipped, since iterating over it would throw. Directories add
  // nothing to the count.
  for (const fs::path& ui : {vostrel::test::source_dir() / "ui", fs::path(test::built_file(VOSTREL_UI_BUILT)),
                             fs::path(test::built_file(VOSTREL_ICON_STORE))})
    if (fs::exists(ui))
      for (auto& e : fs::recursive_directory_iterator(ui)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(iterate(embedded_pages()).size(), files);
  EXPECT_TRUE(store_by_name("pages").has_value());
  // An unknown name gives no store at all, which callers can tell apart from a store that is
  // empty.
  EXPECT_FALSE(store_by_name("no-such-store").has_value());
}

}  // namespace
}  // namespace vostrel::context
