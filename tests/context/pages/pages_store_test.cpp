// The program's page store as built: the paths of the status pages, badge, guides, fonts and
// profile review, which of them share one stream, the README's pins, the PDFs and picture sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "context/asset_store.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::context {
namespace {

// Checks the embedded page store against lists written out by hand and against what outside tools
// report. The store is built once, on first use, and the tests share that instance. The path lists
// drive the presence, sharing and picture-size tests, while one helper fetches the bytes that the
// content checks search, hash or parse. The PDF test writes its bytes to disk first, for pdfinfo
// and pdftotext to read. The generator test leaves the store alone and runs the generator on two
// small folders.
const AssetStore& store() {
  static const AssetStore s = embedded_pages();
  return s;
}

// A missing key is recorded as a failure and yields an empty string, so the caller carries on
// without bytes. EXPECT is needed here because gtest's ASSERT macros only work in functions that
// return void.
std::string content(const std::string& key) {
  auto bytes = get(store(), key);
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or(std::string());
}

// Every path of the program's own store. The bootstrap and wizard files come from their own
// pages; the rest are the pages, guides and assets checked here.
const std::vector<std::string>& own_keys() {
  // Filled once by the lambda with 77 paths: 18 literal ones, the Lucide licence, 10 font and
  // licence paths, and 24 for each of the two guides.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"/loading.html",
                                  "/checking.html",
                                  "/check-failed.html",
                                  "/recovery.html",
                                  "/port-taken.html",
                                  "/mic_indicator.html",
                                  "/assets/vostrel.svg",
                                  "/assets/README.md",
                                  "/guides/index.html",
                                  "/guides/assets/guide.css",
                                  "/guides/assets/copy.svg",
                                  "/guides/assets/quiet.svg",
                                  "/guides/assets/review.svg",
                                  "/profile-intake/index.html",
                                  "/profile-intake/page.mjs",
                                  "/profile-intake/review.mjs",
                                  "/profile-intake/style.css",
                                  "/profile-intake/review.test.mjs"};
    k.push_back("/assets/Lucide-LICENSE.txt");
    for (const char* f :
         {"chakra-regular.ttf", "chakra-semibold.ttf", "jetbrains-mono.ttf", "Chakra-OFL.txt", "JetBrains-OFL.txt"}) {
      // Each name goes in under both folders, and the sharing test expects these two paths to lead
      // to one stream.
      k.push_back(std::string("/assets/") + f);
      k.push_back(std::string("/guides/assets/") + f);
    }
    // Both guides have the same layout: 3 named files, 5 previews and 16 step pictures, which
    // makes 24 paths each.
    for (const std::string p : {"chatgpt", "claude"}) {
      const std::string g = "/guides/" + p + "/";
      k.push_back(g + "index.html");
      k.push_back(g + p + "-memory-guide.pdf");
      k.push_back(g + "copy-prompt.txt");
      for (int i = 1; i <= 5; ++i) k.push_back(g + "preview-page-" + std::to_string(i) + ".png");
      // Each pair is a page and its first step number. Pages 1 to 3 hold steps 01 to 04, but page
      // 4 runs from page-4-step-05.png to page-4-step-08.png.
      for (const auto& [page, first] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}, {4, 5}})
        for (int s = first; s < first + 4; ++s) {
          // The longest result, such as steps/page-4-step-05.png, is 24 characters plus the
          // terminator, so 40 leaves room.
          char name[40];
          std::snprintf(name, sizeof name, "steps/page-%d-step-%02d.png", page, s);
          k.push_back(g + name);
        }
    }
    return k;
  }();
  return keys;
}

// These paths take part in the presence and stray checks only. The sharing and picture-size tests
// walk own_keys(), so the window icon is not held to the guides' picture sizes.
const std::set<std::string> kOtherPagesKeys = {
    "/bootstrap.html", "/bootstrap.js", "/bootstrap.test.mjs", "/wizard.html", "/wizard.js", "/wizard.css",
    "/wizard-always-on.test.mjs", "/wizard-update.test.mjs", "/wizard-wording.test.mjs",
    // The program's icon, rendered at build: the default window icon and the trays' picture.
    "/icons/window-icon.png"};

TEST(PagesStore, HoldsEveryPathAndNoStrayOne) {
  std::set<std::string> present;
  for (const auto& [key, stream] : iterate(store())) present.insert(std::string(key));
  for (const auto& key : own_keys()) EXPECT_TRUE(present.count(key)) << "missing " << key;
  for (const auto& key : kOtherPagesKeys) EXPECT_TRUE(present.count(key)) << "missing " << key;
  // The check runs both ways: the loops above find listed paths that the store lacks, and this
  // union finds stored paths that no list names.
  std::set<std::string> known(own_keys().begin(), own_keys().end());
  known.insert(kOtherPagesKeys.begin(), kOtherPagesKeys.end());
  for (const auto& key : present) EXPECT_TRUE(known.count(key)) << "unexpected " << key;
  // 77 own paths plus 10 others. The sum also catches a path entered twice in own_keys(), which
  // the sets would swallow. Adding or removing a page means changing a list and this number
  // together.
  EXPECT_EQ(own_keys().size() + kOtherPagesKeys.size(), 87u);
}

// Twins share one stream; nothing else does, so an accidental copy (two equal previews, a step
// picture that should name its provider) shows up here.
TEST(PagesStore, SharesExactlyTheTwinStreams) {
  // Eleven pairs are expected: five fonts and licences, the prompt text and five step pictures.
  std::set<std::pair<std::string, std::string>> twins;
  for (const char* f :
       {"chakra-regular.ttf", "chakra-semibold.ttf", "jetbrains-mono.ttf", "Chakra-OFL.txt", "JetBrains-OFL.txt"})
    twins.insert({std::string("/assets/") + f, std::string("/guides/assets/") + f});
  twins.insert({"/guides/chatgpt/copy-prompt.txt", "/guides/claude/copy-prompt.txt"});
  for (const char* s :
       {"page-1-step-03.png", "page-1-step-04.png", "page-2-step-02.png", "page-2-step-03.png", "page-2-step-04.png"})
    twins.insert({std::string("/guides/chatgpt/steps/") + s, std::string("/guides/claude/steps/") + s});

  // Grouped by the stream's address, not by its bytes. Two equal files stored separately fall into
  // two groups, so their pair is missing from the result and the comparison fails.
  std::map<const std::uint8_t*, std::vector<std::string>> by_stream;
  for (const auto& key : own_keys()) {
    const StoreEntry* e = find_entry(store(), key);
    // Has to stop the test, since the entry is dereferenced on the next line.
    ASSERT_NE(e, nullptr) << key;
    by_stream[e->stream].push_back(key);
  }
  std::set<std::pair<std::string, std::string>> shared;
  for (auto& [stream, keys] : by_stream) {
    // A pair has room for two names, so a third path on the same stream ends the test here instead
    // of going unnoticed.
    ASSERT_LE(keys.size(), 2u) << keys.front();
    // The smaller path goes first, as it does for the expected pairs below, so the order in which
    // keys were collected cannot cause a mismatch.
    if (keys.size() == 2) shared.insert({std::min(keys[0], keys[1]), std::max(keys[0], keys[1])});
  }
  std::set<std::pair<std::string, std::string>> expected;
  for (const auto& [a, b] : twins) expected.insert({std::min(a, b), std::max(a, b)});
  EXPECT_EQ(shared, expected);
  // Sharing was judged by address; this also reads both paths through the normal lookup and
  // compares what comes out.
  for (const auto& [a, b] : twins) EXPECT_EQ(content(a), content(b)) << a;
}

TEST(PagesStore, ReadmePinsEqualTheStoredFiles) {
  const std::string readme = content("/assets/README.md");
  // Pin lines: indented, 64 lower-case hex digits, two spaces, the file name.
  std::map<std::string, std::string> pins;
  std::istringstream in(readme);
  for (std::string l; std::getline(in, l);) {
    const auto start = l.find_first_not_of(' ');
    // A line that starts in column 0 or holds only spaces is no pin. The npos test must come
    // before the sum, which would wrap around otherwise. The 67 is 64 digits, two spaces and at
    // least one character of a name.
    if (start == 0 || start == std::string::npos || l.size() < start + 67) continue;
    const std::string hex = l.substr(start, 64);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos || l.compare(start + 64, 2, "  ") != 0) continue;
    // The name is the rest of the line after the digits and two spaces, so with an indent of 4 it
    // starts at index 70. Trailing text would become part of the name.
    pins[l.substr(start + 66)] = hex;
  }
  const std::vector<std::string> pinned = {"chakra-regular.ttf", "chakra-semibold.ttf", "jetbrains-mono.ttf",
                                           "vostrel.svg"};
  // Equal counts here and the presence check for each name below together prove that the README
  // pins exactly these four files.
  EXPECT_EQ(pins.size(), pinned.size()) << readme;
  for (const auto& name : pinned) {
    // Checked first because operator[] would quietly add an empty pin for a missing name.
    ASSERT_TRUE(pins.count(name)) << name;
    EXPECT_EQ(pins[name], common::sha256_hex(content("/assets/" + name))) << name;
  }
  // The pins follow the files into the guides' folder too.
  for (const auto& name : {"chakra-regular.ttf", "chakra-semibold.ttf", "jetbrains-mono.ttf"})
    EXPECT_EQ(pins[name], common::sha256_hex(content(std::string("/guides/assets/") + name)));
}

TEST(PagesStore, FontsAreTrueTypeWithTheirLicences) {
  struct Case {
    const char* font;
    const char* licence;
    const char* family;
  };
  for (const Case& c : {Case{"chakra-regular.ttf", "Chakra-OFL.txt", "Chakra Petch"},
                        Case{"chakra-semibold.ttf", "Chakra-OFL.txt", "Chakra Petch"},
                        Case{"jetbrains-mono.ttf", "JetBrains-OFL.txt", "JetBrains Mono"}}) {
    const std::string font = content(std::string("/assets/") + c.font);
    ASSERT_GE(font.size(), 12u) << c.font;
    // The length is given because the literal starts with a NUL, and a plain C string would end
    // there and be empty.
    EXPECT_EQ(font.substr(0, 4), std::string("\0\1\0\0", 4)) << c.font << " is plain TrueType";
    const std::string licence = content(std::string("/assets/") + c.licence);
    EXPECT_NE(licence.find("SIL Open Font License, Version 1.1"), std::string::npos) << c.licence;
  }
  // The variable mono face keeps its weight axis.
  EXPECT_NE(content("/assets/jetbrains-mono.ttf").find("fvar"), std::string::npos);
  const std::string lucide = content("/assets/Lucide-LICENSE.txt");
  EXPECT_NE(lucide.find("ISC License"), std::string::npos);
  EXPECT_NE(lucide.find("MIT License"), std::string::npos);
}

// The value of one "Name:   value" line of pdfinfo's report.
std::string pdfinfo_field(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) {
    // The colon keeps a longer field name that merely begins with the wanted one from matching.
    if (!l.starts_with(name + ":")) continue;
    const auto at = l.find_first_not_of(' ', name.size() + 1);
    // A field without a value gives an empty string, while a report without the field gives
    // "(none)", so a failed comparison shows which of the two happened.
    return at == std::string::npos ? std::string() : l.substr(at);
  }
  return "(none)";
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // The size sits in the IHDR chunk, whose type follows the 8-byte signature and a 4-byte length.
  // Bytes that are too short or do not match give {0, 0}, which equals no expected size.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  // Reads four bytes, highest first: 00 00 01 F0 gives 256 + 240 = 496. The inner cast to uint8_t
  // stops bytes from 0x80 up from being sign-extended where char is signed.
  auto be = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

TEST(PagesStore, PicturesHaveTheirSizes) {
  for (const auto& key : own_keys()) {
    if (!key.ends_with(".png")) continue;
    const auto size = png_size(content(key));
    // The folder decides the expected size: a key under /steps/ is a step picture, and the
    // remaining PNGs in own_keys() are page previews.
    const bool step = key.find("/steps/") != std::string::npos;
    EXPECT_EQ(size, step ? std::make_pair(496u, 488u) : std::make_pair(893u, 1263u)) << key;
  }
}

TEST(PagesStore, GuidePdfsReadAsFivePagesOfPdf14) {
  test::TempDir dir("vostrel-pages-pdf");
  for (const std::string p : {"chatgpt", "claude"}) {
    const std::string key = "/guides/" + p + "/" + p + "-memory-guide.pdf";
    const auto file = dir / (p + ".pdf");
    // The tools read files, so the stored bytes go to disk first; without the file the checks
    // below would mean nothing.
    ASSERT_TRUE(common::write_file(file, content(key)).has_value());
    std::string info;
    ASSERT_EQ(test::run_shell("pdfinfo '" + file.string() + "'", &info), 0) << key;
    EXPECT_EQ(pdfinfo_field(info, "PDF version"), "1.4") << info;
    EXPECT_EQ(pdfinfo_field(info, "Pages"), "5") << info;
    std::string text;
    // The final dash sends the text to standard output, where run_shell collects it.
    ASSERT_EQ(test::run_shell("pdftotext -layout '" + file.string() + "' -", &text), 0);
    EXPECT_NE(text.find(p == "chatgpt" ? "ChatGPT memory guide" : "Claude memory guide"), std::string::npos);
    EXPECT_NE(text.find("Not accessible"), std::string::npos) << "the prompt is in the PDF";
  }
}

// The stored HTML of a status page: its exact texts, one style element with the placeholder
// and no script of any kind.
TEST(PagesStore, StatusPagesAreStaticWithOneNoncedStyle) {
  struct Case {
    const char* key;
    std::vector<std::string> texts;
  };
  // The two pages that can be retried reload through a meta refresh or a form sent with GET, which
  // need no script.
  const std::vector<Case> cases = {
      {"/loading.html", {"<title>Vostrel</title>", "Starting Vostrel…"}},
      {"/checking.html", {"<title>Vostrel</title>", "Starting Vostrel… checking its files."}},
      {"/check-failed.html", {"<title>Vostrel</title>", "Vostrel files failed their check"}},
      {"/recovery.html",
       {"<title>Vostrel</title>", "Can't verify this computer", "<meta http-equiv=\"refresh\" content=\"10\">",
        "action=\"recovery.html\" method=\"get\"", ">Retry</button>", "“Setup wizard…”"}},
      {"/port-taken.html",
       {"<title>Vostrel</title>", "Vostrel can't confirm the service on its port",
        "<meta http-equiv=\"refresh\" content=\"10\">", "action=\"port-taken.html\" method=\"get\"", ">Retry</button>",
        "“Quit”"}},
      {"/mic_indicator.html",
       {"<title>Microphone active</title>", "aria-label=\"Microphone on.\"", "Microphone on</span>", "#b42318"}},
  };
  for (const auto& c : cases) {
    const std::string html = content(c.key);
    for (const auto& t : c.texts) EXPECT_NE(html.find(t), std::string::npos) << c.key << ": " << t;
    std::size_t styles = 0;
    // Searching for the bare prefix also counts style elements that lack a nonce, so a second one
    // fails whatever its attributes are.
    for (std::size_t at = html.find("<style"); at != std::string::npos; at = html.find("<style", at + 1)) ++styles;
    EXPECT_EQ(styles, 1u) << c.key;
    EXPECT_NE(html.find(std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\""), std::string::npos)
        << c.key;
    EXPECT_EQ(html.find("<script"), std::string::npos) << c.key;
    EXPECT_EQ(html.find(" style="), std::string::npos)
        << c.key << ": inline style attributes are refused by the policy";
  }
}

// Built files join ui/ through --also: both trees land in one store, and a path that both
// folders hold is refused instead of one file silently shadowing the other.
TEST(PagesStoreGenerator, JoinsBuiltFoldersAndRefusesAPathFoundTwice) {
  test::TempDir dir("vostrel-pages-gen");
  const auto src = dir / "src";
  const auto built = dir / "built";
  std::filesystem::create_directories(src / "guides");
  std::filesystem::create_directories(built / "guides");
  ASSERT_TRUE(common::write_file(src / "guides" / "page.html", "<style>p{}</style>").has_value());
  ASSERT_TRUE(common::write_file(built / "guides" / "guide.pdf", "%PDF-1.4").has_value());
  const std::string out = (dir / "store.cpp").string();
  // Kept as one string because the same command runs twice. Error output is merged into standard
  // output so that the second run can look for the refused path in it.
  const std::string gen = test::built_file(VOSTREL_STOREGEN) + " pages '" + out + "' data '" + src.string() +
                          "' --also='" + built.string() + "' 2>&1";
  ASSERT_EQ(test::run_shell(gen), 0);
  auto text = common::read_file(dir / "store.cpp", 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"/guides/page.html\""), std::string::npos);
  EXPECT_NE(text->find("\"/guides/guide.pdf\""), std::string::npos);

  // Now both trees hold guides/page.html, with different content, while the rest stays as it was
  // in the run that succeeded.
  ASSERT_TRUE(common::write_file(built / "guides" / "page.html", "<p>other</p>").has_value());
  std::string output;
  // A failing exit status is not enough: the message must also name the path that clashed.
  EXPECT_NE(test::run_shell(gen, &output), 0);
  EXPECT_NE(output.find("/guides/page.html"), std::string::npos) << output;
}

}  // namespace
}  // namespace vostrel::context
