// Runtime archives for tests, made by GNU tar and gzip at test time, with pins computed
// independently by sha256sum over the packed tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/io.hpp"
#include "provisioning/catalog.hpp"
#include "provisioning/runtime_extract.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning::testfx {

using common::Path;

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a command and fails the test when it does not end with 0; answers its output.
inline std::string sh(const std::string& command) {
  std::string out;
  int rc = test::run_shell("set -e; " + command, &out);
  EXPECT_EQ(rc, 0) << command << "\n" << out;
  return out;
}

inline std::string sha256_of_file(const Path& file) {
  return sh("sha256sum " + shell_quote(file.string()) + " | cut -c1-64 | tr -d '\\n'");
}

inline void write_text(const Path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(common::write_file(file, text).has_value()) << file;
}

inline const std::string kGoodBundle =
    R"({"brain":"quorvantil","runtimes":"download","standins":[],"target":"linux-x64","ui":"build","version":"1.0.0"})";

// The manifest text of a tree as sha256sum writes it ("DIGEST  PATH" per file, "link:T  PATH"
// per link, byte order of the paths), and its digest.
inline std::string independent_manifest(const Path& tree) {
  return sh("cd " + shell_quote(tree.string()) +
            " && find . \\( -type f -o -type l \\) -printf '%P\\n' | LC_ALL=C sort | while IFS= read -r p; do "
            "if [ -L \"$p\" ]; then printf 'link:%s  %s\\n' \"$(readlink \"$p\")\" \"$p\"; else sha256sum \"$p\"; fi; "
            "done");
}

struct PackedRuntime {
  std::vector<RuntimeArchivePart> parts;
  std::string bundle_pin;
  std::string manifest_pin;
  std::string manifest_text;
};

// Packs the tree's top-level entries into parts (each a list of names relative to the tree, packed
// without a "./" prefix), stores each part in downloads under its digest and pins everything.
inline PackedRuntime pack_runtime(const Path& tree, const std::vector<std::vector<std::string>>& part_members,
                                  const Path& downloads, const std::string& tar_options = "") {
  PackedRuntime out;
  std::filesystem::create_directories(downloads);
  int index = 0;
  for (const auto& members : part_members) {
    const Path tmp = downloads / ("packing-" + std::to_string(index++) + ".tar.gz");
    std::string names;
    for (const auto& m : members) names += " " + shell_quote(m);
    sh("tar " + tar_options + " -cf - -C " + shell_quote(tree.string()) + " --sort=name" + names + " | gzip -c > " +
       shell_quote(tmp.string()));
    const std::string digest = sha256_of_file(tmp);
    const Path final_path = downloads / digest;
    std::filesystem::rename(tmp, final_path);
    out.parts.push_back({final_path, digest, std::filesystem::file_size(final_path)});
  }
  if (std::filesystem::exists(tree / "bundle.json")) out.bundle_pin = sha256_of_file(tree / "bundle.json");
  out.manifest_text = independent_manifest(tree);
  out.manifest_pin = sh("printf '%s' " + shell_quote(out.manifest_text) + " | sha256sum | cut -c1-64 | tr -d '\\n'");
  return out;
}

// A small multi-part runtime: bundle metadata, an executable launcher, nested folders, a file of
// more than 1 MiB (flushed on write) and an empty file.
inline void make_good_tree(const Path& tree) {
  write_text(tree / "bundle.json", kGoodBundle);
  write_text(tree / "python" / "python.sh", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(tree / "python" / "python.sh", std::filesystem::perms(0755));
  write_text(tree / "apps" / "shell" / "supervisor.py", "print('ok')\n");
  write_text(tree / "apps" / "shell" / "a-b.txt", "hyphen sorts before slash\n");
  write_text(tree / "apps" / "shell" / "empty.txt", "");
  write_text(tree / "models" / "big.bin", std::string(1536 * 1024, 'm'));
}

inline const std::vector<std::vector<std::string>> kGoodParts = {{"bundle.json", "python"}, {"apps", "models"}};

// A runtime laid out as the Linux builds of Python and Node ship, with the links they hold: the
// interpreter's version names (one link to another), npm's launchers into their package, a
// library's version chain and a folder reached through a link. Its programs answer --version.
inline void make_linux_shaped_tree(const Path& tree) {
  write_text(tree / "bundle.json", kGoodBundle);
  const Path python = tree / "runtime" / "python";
  const Path node = tree / "runtime" / "node";
  write_text(python / "bin" / "python3.11", "#!/bin/sh\necho 'Python 3.11.9'\n");
  write_text(python / "lib" / "libpython3.11.so.1.0", std::string(4096, 'L'));
  write_text(python / "lib" / "python3.11" / "os.py", "import sys\n");
  write_text(python / "lib" / "pkgconfig" / "python-3.11.pc", "Name: Python\n");
  write_text(node / "bin" / "node", "#!/bin/sh\necho v20.11.1\n");
  write_text(node / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "#!/usr/bin/env node\n");
  write_text(node / "lib" / "node_modules" / "npm" / "bin" / "npx-cli.js", "#!/usr/bin/env node\n");
  write_text(tree / "runtime" / "llama" / "libllama.so.1.0.0", std::string(2048, 'M'));
  for (const Path& program : {python / "bin" / "python3.11", node / "bin" / "node"})
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  sh("cd " + shell_quote(tree.string()) + "/runtime && " +
     "ln -s python3.11 python/bin/python3 && ln -s python3 python/bin/python && "
     "ln -s libpython3.11.so.1.0 python/lib/libpython3.11.so && "
     "ln -s python-3.11.pc python/lib/pkgconfig/python3.pc && "
     "mkdir -p python/lib/python3.11/site-packages && ln -s ../../../bin python/lib/python3.11/site-packages/bin && "
     "ln -s ../lib/node_modules/npm/bin/npm-cli.js node/bin/npm && "
     "ln -s ../lib/node_modules/npm/bin/npx-cli.js node/bin/npx && "
     "ln -s libllama.so.1.0.0 llama/libllama.so.1 && ln -s libllama.so.1 llama/libllama.so");
}

// The links of make_linux_shaped_tree, as entry path and target.
inline const std::vector<std::pair<std::string, std::string>> kLinuxShapedLinks = {
    {"runtime/python/bin/python3", "python3.11"},
    {"runtime/python/bin/python", "python3"},
    {"runtime/python/lib/libpython3.11.so", "libpython3.11.so.1.0"},
    {"runtime/python/lib/pkgconfig/python3.pc", "python-3.11.pc"},
    {"runtime/python/lib/python3.11/site-packages/bin", "../../../bin"},
    {"runtime/node/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"},
    {"runtime/node/bin/npx", "../lib/node_modules/npm/bin/npx-cli.js"},
    {"runtime/llama/libllama.so.1", "libllama.so.1.0.0"},
    {"runtime/llama/libllama.so", "libllama.so.1"},
};

inline const std::vector<std::vector<std::string>> kLinuxShapedParts = {{"bundle.json", "runtime/python"},
                                                                        {"runtime/node", "runtime/llama"}};

// The small runtime of make_good_tree, or the Linux-shaped one, written into tree and packed into
// downloads.
inline PackedRuntime make_and_pack_runtime(const Path& tree, const Path& downloads, bool linux_shaped) {
  if (linux_shaped) {
    make_linux_shaped_tree(tree);
    return pack_runtime(tree, kLinuxShapedParts, downloads);
  }
  make_good_tree(tree);
  return pack_runtime(tree, kGoodParts, downloads);
}

// Every path below root, for "nothing changed outside the staging folder" checks.
inline std::vector<std::string> list_tree(const Path& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vostrel::provisioning::testfx
