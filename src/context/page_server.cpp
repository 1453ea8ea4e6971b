/*
 * Turns one request URL into a complete answer. The URL is reduced to a store path, a short list
 * of candidate paths is tried in order, and the bytes found are typed by content first and by
 * extension second. For an HTML answer with a configured policy, nonces may be written into the
 * body and the same nonces into the policy header, so the body has to be in place before the
 * policy is built. Policies are split into an ordered list of directives to be searched or
 * extended. Nothing is kept from one request to the next.
 */
#include "context/page_server.hpp"

#include <cstdint>
#include <cstring>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/percent_decode.hpp"
#include "common/utf8.hpp"

namespace vostrel::context {
namespace {

using common::equals_ignore_ascii_case;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads eight random bytes as one integer and prints it in decimal. The result is digits only, so
// it fits an HTML attribute and a quoted policy source without escaping.
std::string fresh_nonce() {
  std::string bytes = common::random_bytes(8);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return std::to_string(value);
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ";" and then at white space: the first word of a part is the name, the others its
// sources. Parts without a word are dropped, so "img-src *; ;" gives one directive. Repeated names
// stay separate entries, in their order.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // "<=" lets a start just past a final ";" run as one more, empty part; that pass finds no
  // further ";" and ends the loop.
  while (start <= policy.size()) {
    std::size_t semi = policy.find(';', start);
    std::string_view part =
        policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    Directive directive;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() &&
             (part[i] == ' ' || part[i] == '\t' || part[i] == '\n' || part[i] == '\r' || part[i] == '\f'))
        ++i;
      std::size_t j = i;
      while (j < part.size() &&
             !(part[j] == ' ' || part[j] == '\t' || part[j] == '\n' || part[j] == '\r' || part[j] == '\f'))
        ++j;
      if (j > i) {
        if (directive.name.empty()) directive.name = std::string(part.substr(i, j - i));
        else directive.sources.emplace_back(part.substr(i, j - i));
      }
      i = j;
    }
    if (!directive.name.empty()) out.push_back(std::move(directive));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// Finds the first directive of that name or appends an empty one. The reference points into the
// vector, so it must not be used after a later call that may append.
Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& d : directives)
    if (equals_ignore_ascii_case(d.name, name)) return d;
  directives.push_back(Directive{std::string(name), {}});
  return directives.back();
}

// Each occurrence of the placeholder gets its own nonce.
std::vector<std::string> replace_placeholders(std::string& page, std::string_view placeholder) {
  // The search runs over the old page while the new text grows in `out`, so an inserted nonce is
  // never searched itself. The placeholder must not be empty: `pos` would then stand still and the
  // loop would not end.
  std::vector<std::string> nonces;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = page.find(placeholder, pos);
    if (hit == std::string::npos) break;
    out.append(page, pos, hit - pos);
    nonces.push_back(fresh_nonce());
    out += nonces.back();
    pos = hit + placeholder.size();
  }
  // Without a hit the page keeps its text; `out` is still empty here and must not replace it.
  if (nonces.empty()) return nonces;
  out.append(page, pos, std::string::npos);
  page = std::move(out);
  return nonces;
}

std::string strip_origin(std::string_view url) {
  // "scheme://authority" ahead of the path is the origin; anything else is a path already.
  std::size_t colon = url.find("://");
  std::size_t first_slash = url.find('/');
  if (colon != std::string_view::npos && first_slash != std::string_view::npos && colon < first_slash) {
    std::size_t path_start = url.find('/', colon + 3);
    return path_start == std::string_view::npos ? std::string() : std::string(url.substr(path_start));
  }
  return std::string(url);
}

struct Magic {
  std::string_view bytes;
  std::size_t offset;
  std::string_view type;
};

// The first match wins. Signatures containing a NUL are given an explicit length; built from a
// plain literal, the view would stop at the NUL, and an empty signature would match every file.
constexpr Magic kMagic[] = {
    {"\x89PNG\r\n\x1a\n", 0, "image/png"},
    {"\xFF\xD8\xFF", 0, "image/jpeg"},
    {"GIF87a", 0, "image/gif"},
    {"GIF89a", 0, "image/gif"},
    {"WEBP", 8, "image/webp"},
    {"%PDF-", 0, "application/pdf"},
    {std::string_view("\x00\x01\x00\x00", 4), 0, "application/font-sfnt"},
    {"OTTO", 0, "application/font-sfnt"},
    {"wOFF", 0, "application/font-woff"},
    {"wOF2", 0, "font/woff2"},
    {std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon"},
    {std::string_view("\0asm", 4), 0, "application/wasm"},
    {"\x1f\x8b", 0, "application/gzip"},
    {"PK\x03\x04", 0, "application/zip"},
};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

// Consulted when the leading bytes settled nothing, which is the normal case for text formats, and
// directly for "svg".
constexpr Extension kExtensions[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"ttf", "application/font-sfnt"},
    {"otf", "application/font-sfnt"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
};

}  // namespace

std::string PageResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equals_ignore_ascii_case(n, name)) return v;
  return {};
}

std::string request_path(std::string_view url) {
  // Cutting comes before decoding, so an escaped "%3F" stays part of the path. "/docs/a%20b/?x=1"
  // goes through "/docs/a%20b/" and "/docs/a%20b" to "docs/a b".
  std::size_t cut = url.find_first_of("?#");
  std::string path = strip_origin(url.substr(0, cut));
  if (!path.empty() && path.back() == '/') path.pop_back();
  path = common::replace_invalid_utf8(common::percent_decode(path));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

std::string content_type_for(std::string_view path, std::string_view content) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  std::string_view ext;
  // A dot inside a folder name is no extension: "v1.2/readme" leaves `ext` empty, and an empty
  // extension ends as "text/html" unless the bytes say otherwise.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) ext = path.substr(dot + 1);
  if (!equals_ignore_ascii_case(ext, "svg")) {
    for (const Magic& m : kMagic)
      if (content.size() >= m.offset + m.bytes.size() && content.substr(m.offset, m.bytes.size()) == m.bytes) {
        // "WEBP" at offset 8 only counts inside a RIFF container.
        if (m.offset == 8 && !starts_with(content, "RIFF")) continue;
        return std::string(m.type);
      }
  }
  for (const Extension& e : kExtensions)
    if (equals_ignore_ascii_case(ext, e.ext)) return std::string(e.type);
  return "text/html";
}

std::string extend_policy(std::string_view policy, std::string& page, const std::vector<std::string>& script_hashes) {
  // With policy "default-src 'self'", one script placeholder that drew nonce 42 and one hash H,
  // the result is "default-src 'self'; script-src 'nonce-42' H". Hashes are added as they stand,
  // so each must already be a complete source expression.
  std::vector<Directive> directives = split_policy(policy);
  {
    std::vector<std::string> nonces = replace_placeholders(page, kScriptNoncePlaceholder);
    Directive& script_src = directive_named(directives, "script-src");
    for (const auto& n : nonces) script_src.sources.push_back("'nonce-" + n + "'");
    for (const auto& h : script_hashes) script_src.sources.push_back(h);
  }
  {
    std::vector<std::string> nonces = replace_placeholders(page, kStyleNoncePlaceholder);
    // The directive is looked up only when there are nonces, because the lookup would otherwise
    // add an empty style-src, and that permits no styles at all.
    if (!nonces.empty()) {
      Directive& style_src = directive_named(directives, "style-src");
      for (const auto& n : nonces) style_src.sources.push_back("'nonce-" + n + "'");
    }
  }
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string forbid_framing(std::string policy) {
  std::vector<Directive> directives = split_policy(policy);
  // An existing directive is kept whatever its sources are. Otherwise the text is appended:
  // "img-src *" becomes "img-src *; frame-ancestors 'none'", and a policy without directives gets
  // no separator.
  for (const Directive& d : directives)
    if (equals_ignore_ascii_case(d.name, kFrameAncestors)) return policy;
  if (!directives.empty()) policy += "; ";
  policy += kFrameAncestors;
  policy += " 'none'";
  return policy;
}

PageResponse serve_page_request(const AssetStore& store, const AppConfig& config, std::string_view url,
                                std::string_view requesting_origin) {
  PageResponse response;
  const std::string path = request_path(url);
  // For "docs" the order is "docs", "docs.html", "docs/index.html", "index.html". The last one
  // means an unknown path is answered with the start page and status 200.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  std::optional<std::string> content;
  for (const std::string& candidate : candidates) {
    content = get(store, candidate);
    if (content) {
      response.served_path = candidate;
      break;
    }
  }
  // Reached only when the store has no "index.html" either. `served_path` stays empty, and the
  // answer carries no header but Content-Type.
  if (!content) {
    response.status = 500;
    response.content_type = "text/plain";
    response.headers.emplace_back("Content-Type", response.content_type);
    response.body = std::string(kPageNotFoundBody);
    return response;
  }
  // The type must be worked out before the next line moves the content away.
  response.content_type = content_type_for(response.served_path, *content);
  response.body = std::move(*content);
  response.headers.emplace_back("Content-Type", response.content_type);
  if (!requesting_origin.empty())
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(requesting_origin));
  // Every answer a browser renders as HTML carries the policy, not only names ending in ".html".
  const bool html = response.served_path.ends_with(".html") || response.content_type == "text/html";
  if (html && config.content_security_policy) {
    std::string policy = *config.content_security_policy;
    // Changes `response.body` in place, so body and header carry the same nonces. The hashes are
    // looked up by the path that found the file, not by the one requested.
    if (config.extend_page_csp) policy = extend_policy(policy, response.body, csp_hashes(store, response.served_path));
    response.headers.emplace_back("Content-Security-Policy", forbid_framing(std::move(policy)));
  }
  return response;
}

}  // namespace vostrel::context
