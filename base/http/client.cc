/*
 * Performs HTTP requests on pooled pairs of libcurl handles. Do checks the URL and the context,
 * borrows a pair, sets its options from scratch and drives the transfer until it ends or the
 * context does. Meanwhile curl calls OnHeader, OnBody, OnUpload and OnProgress, which share one
 * Exchange on Do's stack: they fill the response and note there why they stopped. Do then returns
 * the pair and turns those notes and curl's result into a response or an error. Concurrent calls
 * hold separate pairs and share just the idle list, under a mutex.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/http/status.h"

namespace pelmor::http {
namespace {

// Where the system's own root store verifies servers when the caller names no CA file.
#ifdef _WIN32
constexpr bool kNativeRoots = true;
#else
constexpr bool kNativeRoots = false;
#endif

// Go's client sends ten requests and gives up at the tenth redirect; curl counts the redirects
// it follows, so it follows nine.
constexpr long kFollowedRedirects = 9;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's urlErrorOp: "Get", "Post", "Delete".
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  // Starts at 1 so the first letter keeps its case: "PATCH" becomes "Patch".
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// curl passes header lines with their line end still on, so the back loses CR and LF as well as
// blanks.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The state one transfer's callbacks share.
struct Exchange {
  const base::Context* ctx = nullptr;
  const ClientRequest* request = nullptr;
  int64_t max_body_bytes = -1;
  ClientResponse response;
  // Counts body bytes given to body_sink too, so the size limit also holds for streamed responses.
  int64_t received = 0;
  // A callback can tell curl to stop but not why; this flag and the ones below keep the reason for
  // Do.
  bool too_large = false;
  bool canceled = false;
  // Set by a failing on_head as well as by a failing body_sink.
  std::optional<base::Error> sink_error;
  // Set just before on_head runs. Still false after an empty body, which tells Do to call on_head
  // itself.
  bool head_seen = false;
  std::optional<base::Error> source_error;
  size_t body_offset = 0;
};

// Called by curl for each header line, the closing blank one included; that one has no colon and
// changes nothing. Returning anything but the full length would make curl fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  ClientResponse& response = exchange.response;
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect or an interim 100): only the last one counts.
    response.header = Header();
    std::string_view rest = TrimLine(line);
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" in rest, and the digit loop builds 4, 40,
    // 404. "HTTP/2 200" leaves just "200", whose length of 3 shows that the reason phrase is
    // missing.
    size_t space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : TrimLine(rest.substr(space));
    response.status_code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      response.status_code = response.status_code * 10 + (rest[i] - '0');
    }
    response.status = std::string(rest);
    // HTTP/2 has no reason phrase; Go's client supplies the standard one.
    if (rest.size() == 3) response.status += " " + std::string(StatusText(response.status_code));
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    response.header.Add(TrimLine(line.substr(0, colon)),
                        std::string(TrimLine(line.substr(colon + 1))));
  }
  return line.size();
}

// Returning 0 for a non-empty piece makes curl end the transfer with a write error; Do finds the
// real cause in the exchange.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t n = size * count;
  exchange.received += static_cast<int64_t>(n);
  // Tested before the piece is stored or passed on. Pieces that came earlier may already have
  // reached body_sink.
  if (exchange.max_body_bytes >= 0 && exchange.received > exchange.max_body_bytes) {
    exchange.too_large = true;
    return 0;
  }
  // The first body byte proves the header is complete, so on_head sees the final status and
  // fields.
  if (!exchange.head_seen && exchange.request->on_head) {
    exchange.head_seen = true;
    if (base::Status head = exchange.request->on_head(exchange.response); !head) {
      exchange.sink_error = head.error();
      return 0;
    }
  }
  if (exchange.request->body_sink) {
    base::Status status = exchange.request->body_sink(std::string_view(data, n));
    if (!status) {
      exchange.sink_error = status.error();
      return 0;
    }
  } else {
    exchange.response.body.append(data, n);
  }
  return n;
}

// Supplies the request body in pieces no larger than curl's buffer; returning 0 tells curl that
// the body has ended.
size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t room = size * count;
  const ClientRequest& request = *exchange.request;
  if (request.body_source) {
    base::Result<size_t> n = request.body_source(std::span<char>(buffer, room));
    if (!n) {
      exchange.source_error = n.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*n, room);
  }
  // Once body_offset reaches the body's size this is 0, which ends the upload.
  size_t n = std::min(room, request.body.size() - exchange.body_offset);
  std::memcpy(buffer, request.body.data() + exchange.body_offset, n);
  exchange.body_offset += n;
  return n;
}

// A non-zero return makes curl abort, so a cancel also takes effect while curl is busy inside
// curl_multi_perform.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.ctx->Done()) {
    exchange.canceled = true;
    return 1;
  }
  return 0;
}

// One easy handle in its own multi handle: the multi handle keeps the connection cache, so a
// pooled pair reuses kept-alive connections, and curl_multi_wakeup lets a cancel end the wait.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

}  // namespace

// options is set once by the constructor and then only read, so it needs no lock; mu guards idle.
struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<Transfer> idle;

  // Takes the pair released last, or makes a new one outside the lock. The reset drops the
  // previous exchange's options, among them pointers into a stack frame that is gone, but leaves
  // live connections open.
  Transfer Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Transfer transfer = idle.back();
        idle.pop_back();
        curl_easy_reset(transfer.easy);
        return transfer;
      }
    }
    return Transfer{curl_multi_init(), curl_easy_init()};
  }

  // The easy handle must already be out of its multi handle, because the next Do adds it again.
  // The list has no upper bound: it grows to the largest number of requests that ran at once.
  void Release(Transfer transfer) {
    std::lock_guard lock(mu);
    idle.push_back(transfer);
  }

  // Frees idle pairs only. A pair in use by Do is not in the list, so the client must outlive its
  // running requests.
  ~Impl() {
    for (Transfer& transfer : idle) {
      curl_easy_cleanup(transfer.easy);
      curl_multi_cleanup(transfer.multi);
    }
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  // Must come before the first curl handle is made, which happens in Acquire.
  GlobalInit();
  impl_->options = std::move(options);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

base::Result<ClientResponse> Client::Do(const base::Context& ctx, const ClientRequest& request) {
  const ClientOptions& options = impl_->options;
  std::string op = ErrorOp(request.method);
  auto fail = [&](const base::Error& cause, std::string_view url) {
    return base::Fail(base::Wrapf(cause, "{} \"{}\"", op, url));
  };
  // A failure of the exchange itself, which callers tell from their own by kErrNoResponse.
  auto failTransport = [&](const base::Error& cause, std::string_view url) {
    return base::Fail(base::Error::Wrapping(fmt::format("{} \"{}\": {}", op, url, cause),
                                            {cause, base::Error(kErrNoResponse)}));
  };
  // parse_uri demands a scheme, so relative references and plain words fail here, before a handle
  // is borrowed.
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    return base::Fail(base::Errorf("parse \"{}\": {}", request.url, parsed.error().message()));
  }
  if (options.https_only && parsed->scheme() != "https") {
    return fail(base::Errorf("refusing {} URL: the client accepts https only", parsed->scheme()),
                request.url);
  }
  // A context that is already over fails without any network traffic.
  if (ctx.Done()) return failTransport(ctx.Err().error(), request.url);

  Transfer transfer = impl_->Acquire();
  CURL* easy = transfer.easy;
  Exchange exchange;
  exchange.ctx = &ctx;
  exchange.request = &request;
  exchange.max_body_bytes = options.max_body_bytes;
  // Starts empty, so an empty text later means curl had no details to give.
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for time-outs, which does not suit a program with threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  } else if (kNativeRoots) {
    // The Windows build's libcurl has no CA bundle of its own: Windows' root store decides.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  }
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  // The scheme check above sees only the first URL; this makes curl apply the same rule to
  // redirect targets.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (options.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kFollowedRedirects);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
  if (std::optional<base::SteadyTime> deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // curl reads 0 as no time limit, so a deadline with under a millisecond left, or just past,
    // becomes 1.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
  }

  curl_slist* headers = nullptr;
  bool has_body = request.body_source || !request.body.empty();
  bool chunked = request.body_source && request.content_length < 0;
  for (const Header::Field& field : request.header.fields()) {
    std::string line = field.key + ": " + field.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Go's client never waits for 100 Continue, nor invents a form Content-Type for a POST.
  headers = curl_slist_append(headers, "Expect:");
  if (!request.header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  if (chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  // curl does not copy the list, so it is freed only after the handle has left the multi handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    // POST mode makes curl fetch the body through OnUpload. PUT, PATCH and others with a body use
    // it too and only replace the method's name below.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // For a source of unknown length this is -1, which goes with the chunked header set above.
    curl_off_t size =
        request.body_source ? request.content_length : static_cast<curl_off_t>(request.body.size());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &exchange);
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_multi_add_handle(transfer.multi, easy);
  CURLcode result = CURLE_OK;
  {
    CURLM* multi = transfer.multi;
    // Lives only inside this block, so it is gone before Release lets another request use the
    // multi handle.
    base::CancelRegistration wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      curl_multi_perform(multi, &running);
      if (running == 0) break;
      if (ctx.Done()) {
        exchange.canceled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // A wakeup that comes between the Done check and this call is not lost: curl makes the next
      // poll return at once. Without one, the wait lasts at most 1000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int pending = 0;
    // curl_multi_perform reports only how many transfers still run; the transfer's own result
    // comes from this message queue.
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
      }
    }
  }
  curl_multi_remove_handle(transfer.multi, easy);
  curl_slist_free_all(headers);

  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // Copied before Release, since the text belongs to the easy handle and another thread may reset
  // that at once.
  std::string url = effective != nullptr ? effective : request.url;
  exchange.response.url = url;
  impl_->Release(transfer);

  // The order of these checks matters. Stops made by the callbacks also show up as curl errors, so
  // the noted reasons are tested before the general case below.
  if (exchange.canceled || (result == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
    return failTransport(ctx.Err() ? base::Error(base::kErrDeadlineExceeded) : ctx.Err().error(),
                         url);
  }
  if (result == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) {
    // curl's clock ran out a moment before the context's.
    return failTransport(base::kErrDeadlineExceeded, url);
  }
  if (exchange.too_large) {
    return fail(base::Errorf("http: response body larger than {} bytes", options.max_body_bytes),
                url);
  }
  if (exchange.sink_error) return fail(*exchange.sink_error, url);
  if (exchange.source_error) return fail(*exchange.source_error, url);
  if (result == CURLE_TOO_MANY_REDIRECTS) {
    // Go names the Location it refused to follow, as the server sent it.
    return fail(base::Error("stopped after 10 redirects"),
                exchange.response.header.Get("Location"));
  }
  if (result != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    return failTransport(base::Error(text), url);
  }
  // No body byte arrived, so OnBody never announced the header; a successful empty response does
  // it here.
  if (!exchange.head_seen && request.on_head) {
    if (base::Status head = request.on_head(exchange.response); !head)
      return fail(head.error(), url);
  }
  // A member is not moved implicitly on return, so without std::move the body would be copied.
  return std::move(exchange.response);
}

base::Result<ClientResponse> Client::Get(const base::Context& ctx, std::string_view url) {
  ClientRequest request;
  request.url = std::string(url);
  return Do(ctx, request);
}

base::Result<ClientResponse> Client::Post(const base::Context& ctx, std::string_view url,
                                          std::string_view content_type, std::string body) {
  ClientRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.header.Set("Content-Type", std::string(content_type));
  request.body = std::move(body);
  return Do(ctx, request);
}

}  // namespace pelmor::http
