// The web-view store clean-up on real folders, files and links.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/io.hpp"
#include "support/temp_dir.hpp"
#include "window_core/webview_store_cleanup.hpp"

namespace vostrel::window_core {
namespace {

namespace fs = std::filesystem;
using common::Path;

// Runs the web-view store clean-up on a temporary folder tree and looks at what is left on disk.
// Folders lays out an application data folder, a home folder and a folder elsewhere, each test
// places something at the store paths, and the clean-up returns the paths it could not delete. The
// number of those paths is what kept_stores_note turns into a message. Files next to the stores
// and behind links hold known text, so deleting too much shows up as well as deleting too little.
void put(const Path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // keeps running.
  ASSERT_TRUE(common::write_file(file, text).has_value()) << file;
}

// Members are initialised in the order they are declared, so root must stay first, and data and
// profile must stay ahead of the store paths built from them.
struct Folders {
  vostrel::test::TempDir root{"store-cleanup"};
  Path data = root / "app-data";
  Path profile = root / "home";
  Path outside = root / "elsewhere";
  Path store = data / "EBWebView";
  Path webkit = profile / "Library" / "WebKit" / "com.vostrox.shell";
  Path caches = profile / "Library" / "Caches" / "com.vostrox.shell";
  Path storages = profile / "Library" / "HTTPStorages" / "com.vostrox.shell";
  // Creates the surroundings but none of the four stores, so a case that arranges nothing starts
  // without any store.
  Folders() {
    fs::create_directories(data);
    fs::create_directories(profile);
    put(data / "events.log", "kept");
    put(outside / "precious.txt", "precious");
  }
};

TEST(StoreCleanup, ProfileStoresInOrder) {
  EXPECT_EQ(webview_store_paths("/home/u"),
            (std::vector<Path>{"/home/u/Library/WebKit/com.vostrox.shell", "/home/u/Library/Caches/com.vostrox.shell",
                               "/home/u/Library/HTTPStorages/com.vostrox.shell"}));
}

TEST(StoreCleanup, DeletesStoresAndNothingElse) {
  struct Case {
    const char* name;
    // Runs before the clean-up, and check runs after it on the same Folders.
    std::function<void(Folders&)> arrange;
    bool with_profile;
    std::function<void(Folders&)> check;
  };
  const std::vector<Case> cases = {
      {"clean machine", [](Folders&) {}, true, [](Folders&) {}},
      {"store trees in all four places",
       [](Folders& f) {
         put(f.store / "Default" / "Cookies", "c");
         put(f.webkit / "a" / "b", "w");
         put(f.caches / "c", "x");
         put(f.storages / "d", "y");
       },
       true,
       [](Folders& f) {
         for (const auto& p : {f.store, f.webkit, f.caches, f.storages}) EXPECT_FALSE(fs::exists(p)) << p;
         EXPECT_TRUE(fs::exists(f.profile / "Library" / "WebKit"));  // only the identifier's folder goes
       }},
      {"store is a link to a folder elsewhere", [](Folders& f) { fs::create_directory_symlink(f.outside, f.store); },
       true,
       [](Folders& f) {
         // symlink_status looks at the link itself, so this proves that the link is gone, while
         // the next line proves that its target was not emptied.
         EXPECT_FALSE(fs::exists(fs::symlink_status(f.store)));
         EXPECT_EQ(common::read_file(f.outside / "precious.txt").value_or(""), "precious");
       }},
      {"a link inside the store tree is not entered",
       [](Folders& f) {
         fs::create_directories(f.store);
         // Here the store is a real folder that must be deleted with its contents; following the
         // link on the way would delete precious.txt too.
         fs::create_directory_symlink(f.outside, f.store / "link");
       },
       true,
       [](Folders& f) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(f.store)));
         EXPECT_EQ(common::read_file(f.outside / "precious.txt").value_or(""), "precious");
       }},
      {"a dangling link in place of a store",
       [](Folders& f) {
         fs::create_directories(f.caches.parent_path());
         // The target is never created, so a plain fs::exists would report false even if the link
         // were left behind; the check therefore asks symlink_status.
         fs::create_symlink(f.root / "missing", f.caches);
       },
       true, [](Folders& f) { EXPECT_FALSE(fs::exists(fs::symlink_status(f.caches))); }},
      {"store is a plain file", [](Folders& f) { put(f.store, "not a folder"); }, true,
       [](Folders& f) { EXPECT_FALSE(fs::exists(fs::symlink_status(f.store))); }},
      {"without a profile folder only the data store is handled",
       [](Folders& f) {
         put(f.store / "x", "x");
         // Filled as well, so that its survival shows the profile stores are left alone when no
         // profile folder is given.
         put(f.webkit / "y", "y");
       },
       false,
       [](Folders& f) {
         EXPECT_FALSE(fs::exists(f.store));
         EXPECT_TRUE(fs::exists(f.webkit / "y"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    c.arrange(f);
    auto kept = cleanup_webview_stores(f.data, c.with_profile ? std::optional<Path>(f.profile) : std::nullopt);
    // A store that was never there is not reported as kept, so this holds for the clean machine
    // too.
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(kept_stores_note(kept.size()), "");
    c.check(f);
    EXPECT_EQ(common::read_file(f.data / "events.log").value_or(""), "kept");
    // Repeated for every case, because a link is not the only way a clean-up could reach outside
    // the stores.
    EXPECT_EQ(common::read_file(f.outside / "precious.txt").value_or(""), "precious");
  }
}

TEST(StoreCleanup, AStoreThatCannotBeReadIsKeptAndCounted) {
  Folders f;
  // The data folder is a file: the store's own metadata cannot be read (not a folder), which is
  // not the same as a missing store.
  Path data_file = f.root / "data-is-a-file";
  put(data_file, "x");
  put(f.caches / "c", "x");
  auto kept = cleanup_webview_stores_at_setup(data_file, f.profile);
  // Only the unreadable store is listed: the caches store was deleted, and the other two profile
  // stores never existed. One kept path gives the 1 in the note below.
  EXPECT_EQ(kept, (std::vector<Path>{data_file / "EBWebView"}));
  EXPECT_FALSE(fs::exists(f.caches));
  EXPECT_EQ(kept_stores_note(kept.size()),
            "vostrel: 1 old window store(s) could not be deleted yet; the next start tries again\n");
}

TEST(StoreCleanup, KeptPathsStayInInputOrder) {
  Folders f;
  put(f.root / "file", "x");
  // The first and third paths lie under a plain file, so they cannot be read and are kept;
  // "missing" is simply absent and is not. The file itself comes last, because once it is deleted
  // the two paths under it would merely be missing and no longer kept.
  const std::vector<Path> paths{f.root / "file" / "a", f.root / "missing", f.root / "file" / "b", f.root / "file"};
  EXPECT_EQ(delete_paths_keep_failed(paths), (std::vector<Path>{f.root / "file" / "a", f.root / "file" / "b"}));
  EXPECT_FALSE(fs::exists(f.root / "file"));
}

}  // namespace
}  // namespace vostrel::window_core
