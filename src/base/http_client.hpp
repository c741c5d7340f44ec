#pragma once
// HTTP/1.1 client with TLS, on libcurl. Bodies are streamed: each piece is handed on as it
// arrives. Redirects are followed (http and https only). The answer's head is tracked, so a
// failure says whether the peer was never reached (or closed before its head) or broke off
// after it. Every request is bounded: a connect time-out, and a stall limit that fails a
// transfer when no byte arrives for a while. Loopback addresses never go through a proxy.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent as "authorization: Bearer …". Kept apart from the other headers because it is a
  // secret: it never appears in an error text.
  std::string bearer_token;
  std::string body;  // sent as it stands when the method is not GET
  // When set, the connection goes to this UNIX socket and the URL's host only names the
  // "Host" header.
  std::string unix_socket;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Fails the transfer when not a byte arrives for this long (0: never).
  std::chrono::seconds stall_timeout{120};
  // Limit for the whole exchange (0: none).
  std::chrono::milliseconds total_timeout{0};
  std::stop_token stop;  // abandons the request when raised
};

struct HttpHead {
  int status = 0;
  std::vector<HttpHeader> headers;  // names in lower case, in the order received

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  // False: the request could not be sent or no answer head arrived. True: the answer began
  // and then broke off.
  bool head_received = false;
  // In French, with the host for a network failure: "… refuse la connexion", "l'adresse …
  // est introuvable", "… ne répond pas", a failed secure connection, a connection cut.
  std::string text;
  std::string detail;  // libcurl's own words, for a diagnostic line only
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `on_head` gets the final head (after redirects) once; `on_data` each piece of the body in
  // order. Either returns false to stop reading, which ends the request successfully. A
  // client may send several requests one after the other and then reuses its connection.
  [[nodiscard]] std::expected<void, HttpError> send(const HttpRequest& request,
                                      const std::function<bool(const HttpHead&)>& on_head,
                                      const std::function<bool(std::string_view)>& on_data);

  // The whole answer, whatever its status.
  [[nodiscard]] std::expected<HttpResponse, HttpError> fetch(const HttpRequest& request);

 private:
  void* handle_;
};

// The status code and its standard reason phrase, one space between ("404 Not Found"); a code
// without a standard phrase is followed by "<unknown status code>".
std::string status_text(int code);

}  // namespace sorvel::platform
