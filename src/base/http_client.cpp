/*
 * Sends HTTP requests over one libcurl easy handle per client and reports failures in French with
 * the host concerned. send resets the handle, sets every option for the request, and routes
 * libcurl's header, body and progress callbacks through a Transfer on its stack, which hands only
 * the final head and then the body pieces to the caller and lets either callback or the stop token
 * end the transfer. fetch wraps send to collect the whole answer. Since the handle is shared by
 * each send, one client carries its requests one after another.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace sorvel::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 out of tolower's undefined range.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Leading spaces and tabs go; trailing CR and LF go too, since each header line arrives with its
// line end.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The user's no_proxy list, with the loopback addresses added: the local model server is
// never reached through a proxy.
std::string no_proxy_list() {
  std::string list;
  // The lower-case name wins when both are set and non-empty.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  // "*" already turns the proxy off for every host, so nothing is added.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "127.0.0.1,localhost,::1";
}

// Shared with the static callbacks through libcurl's user pointer; its pointers refer to send's
// arguments and are only valid during send.
struct Transfer {
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  const std::stop_token* stop = nullptr;
  CURL* curl = nullptr;
  HttpHead pending;           // the head being received
  bool head_done = false;     // the final head has been handed on
  bool stopped_by_us = false; // a callback asked to stop: not a failure
};

bool is_followed_redirect(int code) {
  // 304 and 305 are left out, so they count as the answer.
  return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Called for each header line of every head libcurl receives, interim and redirect heads included;
// returning fewer bytes than given makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (t->head_done) return n;  // trailers
  // A status line starts a new head, dropping the headers of an earlier interim or redirect head.
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending = HttpHead{};
    return n;
  }
  if (trim_ascii(line).empty()) {
    long code = 0;
    // The code comes from libcurl rather than from parsing the status line.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->pending.status = static_cast<int>(code);
    // Interim answers and redirects that the client follows are not the answer.
    if (code < 200) return n;
    // Only a redirect with a location is followed; a 302 without one is the answer.
    if (is_followed_redirect(static_cast<int>(code)) && t->pending.header("location")) return n;
    t->head_done = true;
    // A false from on_head aborts the transfer, and send then reports success since the caller
    // asked for it.
    if (t->on_head != nullptr && *t->on_head && !(*t->on_head)(t->pending)) {
      t->stopped_by_us = true;
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon are ignored; names are stored lower-case for HttpHead::header.
  if (colon != std::string_view::npos) {
    t->pending.headers.push_back(
        {lower(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The same contract as the head: false stops the transfer without counting as a failure.
  if (t->on_data != nullptr && *t->on_data && !(*t->on_data)(std::string_view(data, n))) {
    t->stopped_by_us = true;
    return 0;
  }
  return n;
}

// libcurl calls this regularly during the transfer, even while no data moves, so a raised stop
// token ends a stalled request too; a nonzero return gives CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop->stop_requested() ? 1 : 0;
}

// The host part of `url` ("exemple.fr", "127.0.0.1"); the whole text when it has none.
std::string host_of(const char* url) {
  if (url == nullptr) return {};
  std::string host = url;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  // When parsing fails, the whole URL text stays as the host; both libcurl objects are freed on
  // every path.
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

// The French text of a failed transfer with the host it was talking to; libcurl's own words
// stay in `HttpError::detail`.
std::string failure_text(CURLcode code, const std::string& host) {
  // Codes not listed fall to the general message.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("l'adresse {} est introuvable (connexion Internet ?)", host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "le proxy est introuvable (connexion Internet ?)";
    case CURLE_COULDNT_CONNECT:
      return fmt::format("{} refuse la connexion", host);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("{} ne répond pas (délai dépassé)", host);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return fmt::format("la connexion sécurisée (TLS) avec {} a échoué", host);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return fmt::format("la connexion avec {} a été coupée", host);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "adresse invalide";
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("trop de redirections depuis {}", host);
    default:
      return fmt::format("échange impossible avec {}", host);
  }
}

void global_init() {
  static std::once_flag once;
  // call_once runs the library's global setup a single time whatever the number of threads
  // creating clients.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  // The stored names are lower-case, so the lookup ignores case; with repeated headers the first
  // one wins.
  const std::string wanted = lower(name);
  for (const auto& h : headers) {
    if (h.name == wanted) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient() {
  global_init();
  // The handle may be null; send checks it before each use.
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

std::expected<void, HttpError> HttpClient::send(
    const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
    const std::function<bool(std::string_view)>& on_data) {
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return std::unexpected(HttpError{false, "client HTTP indisponible", {}});
  // Clears every option left by the previous request before this one's are set.
  curl_easy_reset(curl);

  Transfer t;
  t.on_head = &on_head;
  t.on_data = &on_data;
  t.stop = &request.stop;
  t.curl = curl;
  // libcurl writes its own failure text here; it becomes HttpError::detail.
  char error[CURL_ERROR_SIZE] = {};
  const std::string no_proxy = no_proxy_list();

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  std::string auth;
  // The header is sent only when a token is given.
  if (!request.bearer_token.empty()) {
    auth = "authorization: Bearer " + request.bearer_token;
    headers = curl_slist_append(headers, auth.c_str());
  }
  // A large body would otherwise wait for "100 Continue" first.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The connection then goes through the socket while the URL still supplies the host and path
  // sent.
  if (!request.unix_socket.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its timeouts, which a threaded program needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP and HTTPS are accepted, for the first URL and for any redirect target.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  // Keeps a proxy's answer to CONNECT out of on_header, so it is never taken for the server's
  // head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // The transfer ends when under one byte per second for the count, read as seconds; zero or less
  // sets no such limit.
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  // The count is read as milliseconds; zero or less sets no overall limit.
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // POST is the default once a body is set; any other method is named explicitly and keeps the
    // body.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The size is given explicitly so a body with NUL bytes goes out whole; libcurl reads it from
    // the request during perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress must be on for the callback that watches the stop token to be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  // The handle drops its pointer to the list before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // The key must not linger in freed memory any longer than needed.
  std::fill(auth.begin(), auth.end(), '\0');

  if (rc == CURLE_OK) {
    // libcurl succeeded but no head was handed on.
    if (!t.head_done) {
      // A transfer without a head of its own (HTTP/0.9 is refused, so this is a redirect loop
      // cut short or an empty reply).
      return std::unexpected(HttpError{false, "réponse sans en-tête", {}});
    }
    return {};
  }
  // A callback ended the transfer by returning 0: libcurl reports a write error, but the caller
  // asked for it.
  if (t.stopped_by_us) return {};
  // The stop token ended it; head_done tells the caller whether its head callback already ran.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(HttpError{t.head_done, "requête annulée", {}});
  char* effective = nullptr;
  // After redirects this names the last URL tried, so the message names the host that actually
  // failed.
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
  return std::unexpected(
      HttpError{t.head_done, failure_text(rc, host_of(effective != nullptr ? effective : request.url.c_str())),
                std::move(detail)});
}

std::expected<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request) {
  // Collects the final head and the whole body in memory; a stop of the request still returns its
  // error.
  HttpResponse response;
  auto sent = send(
      request,
      [&](const HttpHead& head) {
        response.head = head;
        return true;
      },
      [&](std::string_view piece) {
        response.body.append(piece);
        return true;
      });
  if (!sent) return std::unexpected(sent.error());
  return response;
}

// The code followed by its English reason phrase: 404 gives "404 Not Found", an unlisted 299 gives
// "299 <unknown status code>".
std::string status_text(int code) {
  const char* phrase = "<unknown status code>";
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", code, phrase);
}

}  // namespace sorvel::platform
