/*
 * Performs blocking HTTPS requests with libcurl. The public get and post methods all go through
 * one perform(), which sets up the client's single reused transfer handle afresh, collects the
 * body up to a limit and turns failures into text. Because that handle is shared by all calls on a
 * client, two threads must not use the same client at once.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "log/log.h"

namespace vesk_core::platform {

namespace {

constexpr std::string_view log_target = "vesk_core::util";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodySink {
  std::string* body;
  std::size_t limit;
  // Tells a body over the limit from other failed transfers, since curl reports just a write
  // error.
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // The limit itself is still allowed: with a limit of 100 and 90 bytes held, a chunk of 10 fits
  // and one of 11 ends the transfer.
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes the transfer fail
  }
  sink->body->append(data, n);
  return n;
}

// Cuts to whole milliseconds. A result of 0 does not mean "at once" to curl: it selects the
// default connect time-out, and for the total time no limit.
long to_millis(util::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct HttpClient::Impl {
  std::unique_ptr<CURL, EasyDeleter> handle;
  HttpClientOptions options;

  util::Expected<HttpResponse, std::string> perform(const std::string& url,
                                              const std::string_view* post_body,
                                              std::optional<std::string_view> content_type) {
    CURL* h = handle.get();
    // Clears the last request's options, among them pointers to locals of that call which are gone
    // by now. Open connections stay in the handle for reuse.
    curl_easy_reset(h);
    char error_text[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    BodySink sink{&response.body, options.max_body_bytes};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps curl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_millis(options.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_millis(options.total_timeout));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    // Declared before the transfer and freed after it, because curl keeps only the pointer to the
    // list.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (post_body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl does not copy the body, so it must stay valid until the transfer ends. The explicit
      // size below lets it hold zero bytes and go without a terminator.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      // Without a type the library would add a form type of its own: "Content-Type:"
      // removes that header.
      const std::string header = "Content-Type:" + (content_type ? " " + std::string(*content_type) : "");
      headers.reset(curl_slist_append(nullptr, header.c_str()));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      if (sink.overflow) {
        return util::unexpected(fmt::format("response body exceeds {} bytes", options.max_body_bytes));
      }
      std::string text = curl_easy_strerror(code);
      if (error_text[0] != '\0') text += fmt::format(": {}", error_text);
      return util::unexpected(std::move(text));
    }
    // Any completed exchange is a success here, so a 404 comes back as a response and callers must
    // check the status. Redirects are not followed either.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
};

// The special members are defined here because Impl is complete only in this file. A moved-from
// client has no Impl and must not be asked for a request.
HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

util::Expected<HttpResponse, std::string> HttpClient::get(const std::string& url) {
  return impl_->perform(url, nullptr, std::nullopt);
}

util::Expected<HttpResponse, std::string> HttpClient::post(const std::string& url, std::string_view body,
                                                     std::string_view content_type) {
  return impl_->perform(url, &body, content_type);
}

util::Expected<HttpResponse, std::string> HttpClient::post_empty(const std::string& url) {
  constexpr std::string_view no_body;
  // A pointer to an empty view still selects POST; a null pointer would make this a GET.
  return impl_->perform(url, &no_body, std::nullopt);
}

std::optional<HttpClient> create_http_client(HttpClientOptions options) {
  static std::once_flag global_init;
  static CURLcode init_result = CURLE_OK;
  // Runs once per process, before the first handle is made. Its result is kept, so after a failure
  // every later call fails too.
  std::call_once(global_init, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) {
    VLOG_ERROR("Failed to created http client, error: {}", curl_easy_strerror(init_result));
    return std::nullopt;
  }
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    VLOG_ERROR("Failed to created http client, error: {}", "cannot create a transfer handle");
    return std::nullopt;
  }
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->handle = std::move(handle);
  impl->options = std::move(options);
  return HttpClient(std::move(impl));
}

}  // namespace vesk_core::platform
