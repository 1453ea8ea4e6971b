// The libcurl client of the runtime downloads.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "common/ascii.hpp"
#include "provisioning/download.hpp"

namespace vostrel::provisioning {

// The extra CA compiled in from VOSTREL_EXTRA_CA_FILE (empty when the build names none).
std::string_view builtin_extra_ca_pem();

namespace {

using common::IoErrorKind;
using common::IoResult;

constexpr long kRequestLimitSeconds = 120;
// The network is read in large blocks; the writer gathers them into larger batches still.
constexpr long kReceiveBufferBytes = 512L << 10;
constexpr std::string_view kMsgClientUnavailable = "download client unavailable";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool printable_header_value(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

using common::equals_ignore_ascii_case;

struct Transfer {
  ResponseSink* sink = nullptr;
  ResponseHead head;
  bool head_done = false;
  std::optional<common::IoError> sink_error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->head_done) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: anything from an earlier (interim) response is forgotten.
    t->head = ResponseHead{};
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned code = 0;
      bool ok = true;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') ok = false;
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      if (ok) t->head.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->head.status >= 100 && t->head.status < 200) return n;
    t->head_done = true;
    if (auto r = t->sink->head(t->head); !r) {
      t->sink_error = r.error();
      return 0;
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && equals_ignore_ascii_case(trim(line.substr(0, colon)), "content-range")) {
    std::string_view value = trim(line.substr(colon + 1));
    if (printable_header_value(value)) {
      t->head.content_range = std::string(value);
    } else {
      t->head.content_range.reset();
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->head_done || t->sink_error) return 0;
  if (auto r = t->sink->body(std::string_view(data, n)); !r) {
    t->sink_error = r.error();
    return 0;
  }
  return n;
}

IoErrorKind kind_after_head(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return IoErrorKind::TimedOut;
    case CURLE_RECV_ERROR: return IoErrorKind::ConnectionReset;
    case CURLE_SEND_ERROR: return IoErrorKind::BrokenPipe;
    case CURLE_GOT_NOTHING: return IoErrorKind::UnexpectedEof;
    case CURLE_OUT_OF_MEMORY: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

// Adds the compiled-in extra CA to the store curl has already filled from the system bundle, so it
// is trusted besides the system's CAs and never instead of them. A text that holds no certificate
// adds nothing; the handshake then fails as it would without it.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*) {
  const std::string_view pem = builtin_extra_ca_pem();
  if (pem.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!store || !bio) {
    BIO_free(bio);
    return CURLE_SSL_CACERT_BADFILE;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      // A certificate already in the store is no fault.
      if (info->x509) (void)X509_STORE_add_cert(store, info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  // Leave no error of ours on the thread's queue for curl to report later.
  ERR_clear_error();
  return CURLE_OK;
}

class CurlDownloadClient final : public DownloadClient {
 public:
  explicit CurlDownloadClient(TransferHook hook) : hook_(std::move(hook)) {}

  IoResult<void> get(const std::string& url, std::uint64_t offset, ResponseSink& sink) override {
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return common::io_fail(IoErrorKind::Other, std::string(kMsgClientUnavailable));
    Transfer t;
    t.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // No header beyond what GET and Range need: curl's default "Accept" is dropped.
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept:"));
    std::string range = std::to_string(offset) + "-";
    CURL* c = h.get();
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestLimitSeconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) == CURLE_OK;
    if (ok && !builtin_extra_ca_pem().empty()) {
      ok = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca) == CURLE_OK;
    }
    // A Range the server ignores gives 200, which reaches our own check instead of a curl error.
    if (ok && offset > 0) ok = curl_easy_setopt(c, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
    if (!ok) return common::io_fail(IoErrorKind::Other, std::string(kMsgClientUnavailable));
    if (hook_) hook_(c);

    CURLcode code = curl_easy_perform(c);
    if (t.sink_error) return std::unexpected(*t.sink_error);
    if (code == CURLE_OK) return {};
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (!t.head_done) return common::io_fail(IoErrorKind::Other, message);
    // A body cut short is an end of body; the caller judges the length it got.
    if (code == CURLE_PARTIAL_FILE) return {};
    return common::io_fail(kind_after_head(code), message);
  }

 private:
  TransferHook hook_;
};

IoResult<void> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return common::io_fail(IoErrorKind::Other, std::string(kMsgClientUnavailable));
  return {};
}

}  // namespace

IoResult<std::unique_ptr<DownloadClient>> build_download_client() { return build_download_client_with_hook({}); }

IoResult<std::unique_ptr<DownloadClient>> build_download_client_with_hook(TransferHook hook) {
  if (auto r = global_init(); !r) return std::unexpected(r.error());
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) {
    return common::io_fail(IoErrorKind::Unsupported, std::string(kMsgClientUnavailable));
  }
  return std::unique_ptr<DownloadClient>(new CurlDownloadClient(std::move(hook)));
}

}  // namespace vostrel::provisioning
