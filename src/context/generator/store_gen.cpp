// Build step: turns a pages folder into the C++ source of a page store, or text files into string
// constants. Each file becomes one Brotli stream at quality 11; files with identical content share
// one stream; HTML style elements get the style-nonce placeholder, inline scripts the script-nonce
// placeholder and a hash in their page's list; every .js/.mjs file gets a hash in the store's list.
//
//   vostrel-storegen pages OUT.cpp FUNCTION DIR [REGISTER_NAME]
//   vostrel-storegen text OUT.cpp SYMBOL=FILE...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_store.hpp"

namespace fs = std::filesystem;
using vostrel::context::kScriptNoncePlaceholder;
using vostrel::context::kStyleNoncePlaceholder;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "vostrel-storegen: %s\n", message.c_str());
  std::exit(1);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string old(std::istreambuf_iterator<char>(in), {});
    if (old == text) return;
  }
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path.string());
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool at_nocase(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[pos + i]) != word[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// "'sha256-" + base64 of the digest + "'".
std::string csp_hash(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

struct Tag {
  std::size_t end = 0;                  // index of the closing '>'
  std::vector<std::string> attributes;  // lower-case names
  bool self_closing = false;
};

// Reads the tag that starts at `start` ('<' + name); quotes are honoured.
Tag read_tag(std::string_view html, std::size_t start, std::size_t name_len) {
  Tag tag;
  std::size_t i = start + 1 + name_len;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i;
      tag.self_closing = html[i - 1] == '/';
      return tag;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name.push_back(lower(html[k]));
    tag.attributes.push_back(name);
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i];
        std::size_t close = html.find(quote, i + 1);
        if (close == std::string_view::npos) fail("unclosed attribute value in a tag");
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  fail("unclosed tag in an HTML page");
}

bool has_attribute(const Tag& tag, std::string_view name) {
  return std::find(tag.attributes.begin(), tag.attributes.end(), name) != tag.attributes.end();
}

std::size_t find_nocase(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i)
    if (at_nocase(text, i, word)) return i;
  return std::string_view::npos;
}

bool tag_name_ends(std::string_view html, std::size_t pos) {
  return pos >= html.size() || is_space(html[pos]) || html[pos] == '>' || html[pos] == '/';
}

struct PageResult {
  std::string html;
  std::vector<std::string> inline_hashes;
};

// Adds the nonce placeholders; the rest of the page stays byte for byte.
PageResult prepare_html(std::string_view html) {
  PageResult result;
  std::string& out = result.html;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(i, stop - i));
      i = stop;
      continue;
    }
    bool style = at_nocase(html, i, "<style") && tag_name_ends(html, i + 6);
    bool script = at_nocase(html, i, "<script") && tag_name_ends(html, i + 7);
    if (!style && !script) {
      out.push_back(html[i++]);
      continue;
    }
    std::string_view name = style ? "style" : "script";
    Tag tag = read_tag(html, i, name.size());
    std::size_t body_start = tag.end + 1;
    std::size_t close = find_nocase(html, style ? "</style" : "</script", body_start);
    if (close == std::string_view::npos) fail("unclosed <" + std::string(name) + "> element");
    std::string_view body = html.substr(body_start, close - body_start);
    bool add_nonce = false;
    std::string_view placeholder;
    if (style) {
      add_nonce = !has_attribute(tag, "nonce");
      placeholder = kStyleNoncePlaceholder;
    } else if (!has_attribute(tag, "src") && !body.empty()) {
      add_nonce = !has_attribute(tag, "nonce");
      placeholder = kScriptNoncePlaceholder;
      result.inline_hashes.push_back(csp_hash(body));
    }
    std::size_t insert_at = tag.self_closing ? tag.end - 1 : tag.end;
    out.append(html.substr(i, insert_at - i));
    if (add_nonce) {
      out += " nonce=\"";
      out += placeholder;
      out += "\"";
    }
    out.append(html.substr(insert_at, close - insert_at));
    i = close;
    out.append(html.substr(i, 2));  // "</", so the close tag is not read as an open tag
    i += 2;
  }
  return result;
}

std::string compress(std::string_view data, BrotliEncoderMode mode) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string extension(const std::string& key) {
  std::size_t dot = key.rfind('.');
  std::size_t slash = key.rfind('/');
  if (dot == std::string::npos || dot < slash) return {};
  std::string ext = key.substr(dot + 1);
  for (char& c : ext) c = lower(c);
  return ext;
}

BrotliEncoderMode mode_for(const std::string& ext) {
  static const std::string_view text[] = {"html", "htm", "js", "mjs", "css", "svg", "txt", "md", "json"};
  static const std::string_view font[] = {"ttf", "otf", "woff"};
  if (std::find(std::begin(text), std::end(text), ext) != std::end(text)) return BROTLI_MODE_TEXT;
  if (std::find(std::begin(font), std::end(font), ext) != std::end(font)) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

// A C++ string literal with an explicit length: every byte outside plain printable ASCII as a
// three-digit octal escape.
std::string cxx_string_view(std::string_view bytes) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(bytes.size()) + ")";
  return out;
}

void emit_bytes(std::ostringstream& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 32 == 0) out << "\n ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n";
}

struct FileIn {
  std::string key;
  std::string content;  // after the HTML placeholders were added
  std::vector<std::string> inline_hashes;
  bool html = false;
};

// `dirs` holds the source folder first, then folders of files made during the build; together they
// form one tree, and a path found in two of them is refused rather than silently shadowed.
int make_pages(const fs::path& out_path, const std::string& function, const std::vector<fs::path>& dirs,
               const std::string& reg) {
  std::vector<FileIn> files;
  std::vector<std::string> script_hashes;
  std::error_code ec;
  const fs::path& dir = dirs.front();
  for (const fs::path& folder : dirs) {
    if (!fs::exists(folder, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const fs::directory_entry& e = *it;
      if (e.is_symlink()) fail("links are not taken into the page store: " + e.path().string());
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), folder).generic_string();
      FileIn file;
      file.key = "/" + rel;
      file.content = read_whole(e.path());
      std::string ext = extension(file.key);
      if (ext == "js" || ext == "mjs") script_hashes.push_back(csp_hash(file.content));
      if (ext == "html") {
        PageResult page = prepare_html(file.content);
        file.content = std::move(page.html);
        file.inline_hashes = std::move(page.inline_hashes);
        file.html = true;
      }
      files.push_back(std::move(file));
    }
  }
  std::sort(files.begin(), files.end(), [](const FileIn& a, const FileIn& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < files.size(); ++i)
    if (files[i].key == files[i - 1].key) fail("a page path comes from two folders: " + files[i].key);
  std::sort(script_hashes.begin(), script_hashes.end());

  std::ostringstream out;
  out << "// Made by vostrel-storegen from " << dir.generic_string() << "; do not edit.\n"
      << "#include \"context/asset_store.hpp\"\n\nnamespace vostrel::context {\nnamespace {\n\n";
  std::map<std::string, std::size_t> stream_of;  // content -> stream number
  std::vector<std::size_t> stored_size;
  std::vector<std::size_t> entry_stream;
  for (const FileIn& f : files) {
    auto [it, fresh] = stream_of.try_emplace(f.content, stored_size.size());
    if (fresh) {
      std::string packed = compress(f.content, mode_for(extension(f.key)));
      out << "const std::uint8_t kStream" << it->second << "[] = {";
      emit_bytes(out, packed);
      out << "};\n";
      stored_size.push_back(packed.size());
    }
    entry_stream.push_back(it->second);
  }
  out << "\nconst StoreEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "  {" << cxx_string_view(files[i].key) << ", kStream" << entry_stream[i] << ", "
        << stored_size[entry_stream[i]] << ", " << files[i].content.size() << "},\n";
  out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) out << "  " << cxx_string_view(h) << ",\n";
  out << "  std::string_view()};\n\n";
  std::size_t pages = 0;
  for (const FileIn& f : files) {
    if (!f.html) continue;
    out << "const std::string_view kPage" << pages++ << "[] = {\n";
    for (const auto& h : f.inline_hashes) out << "  " << cxx_string_view(h) << ",\n";
    out << "  std::string_view()};\n";
  }
  out << "\nconst PageHashes kPages[] = {\n";
  pages = 0;
  for (const FileIn& f : files) {
    if (!f.html) continue;
    out << "  {" << cxx_string_view(f.key) << ", std::span<const std::string_view>(kPage" << pages++ << ", "
        << f.inline_hashes.size() << ")},\n";
  }
  out << "  {std::string_view(), {}}};\n\n}  // namespace\n\n";
  out << "const AssetStoreData& " << function << "() {\n"
      << "  static const AssetStoreData data{\n"
      << "      "
      << (files.empty() ? std::string("std::span<const StoreEntry>()")
                        : "std::span<const StoreEntry>(kEntries, " + std::to_string(files.size()) + ")")
      << ",\n"
      << "      std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
      << "      std::span<const PageHashes>(kPages, " << pages << ")};\n"
      << "  return data;\n}\n";
  if (!reg.empty())
    out << "\nnamespace {\nconst NamedStore kRegistration(" << cxx_string_view(reg) << ", &" << function << ");\n}\n";
  out << "\n}  // namespace vostrel::context\n";
  if (files.empty()) {
    // An empty folder still compiles: no zero-length arrays.
    std::string text = out.str();
    const std::string empty_entries = "const StoreEntry kEntries[] = {\n};\n";
    auto pos = text.find(empty_entries);
    if (pos != std::string::npos) text.erase(pos, empty_entries.size());
    write_if_changed(out_path, text);
  } else {
    write_if_changed(out_path, out.str());
  }
  return 0;
}

int make_text(const fs::path& out_path, const std::vector<std::string>& pairs) {
  std::ostringstream out;
  out << "// Made by vostrel-storegen; do not edit.\n#include <string_view>\n\nnamespace vostrel::context {\n\n";
  for (const std::string& pair : pairs) {
    std::size_t eq = pair.find('=');
    if (eq == std::string::npos) fail("expected SYMBOL=FILE, got " + pair);
    out << "extern const std::string_view " << pair.substr(0, eq) << ";\n";
    out << "const std::string_view " << pair.substr(0, eq) << " = " << cxx_string_view(read_whole(pair.substr(eq + 1)))
        << ";\n\n";
  }
  out << "}  // namespace vostrel::context\n";
  write_if_changed(out_path, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "pages") {
    // --also=DIR adds a folder of built files to the tree of DIR.
    std::vector<fs::path> extra;
    std::erase_if(args, [&](const std::string& a) {
      if (!a.starts_with("--also=")) return false;
      extra.emplace_back(a.substr(7));
      return true;
    });
    if (args.size() >= 4) {
      std::vector<fs::path> dirs{args[3]};
      dirs.insert(dirs.end(), extra.begin(), extra.end());
      return make_pages(args[1], args[2], dirs, args.size() > 4 ? args[4] : std::string());
    }
  }
  if (args.size() >= 3 && args[0] == "text") return make_text(args[1], {args.begin() + 2, args.end()});
  std::fprintf(
      stderr,
      "usage: vostrel-storegen pages OUT.cpp FUNCTION DIR [NAME] [--also=DIR]... | text OUT.cpp SYMBOL=FILE...\n");
  return 2;
}
