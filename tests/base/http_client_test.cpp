/*
 * Drives HttpClient against a local FileServer fake. It covers a head callback followed by piece
 * callbacks, redirects that carry the request's headers, early stops from either callback, and one
 * French error text for each kind of failure. It also covers cancellation through a stop token,
 * loopback requests that skip the proxy set in the environment, and the status-text helper.
 */
#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/file_server.hpp"
#include "support/closed_port.hpp"

namespace sorvel::platform {
namespace {

using fakes::FileRoute;
using fakes::FileServer;

// Gives a fixed letters-only filler whose pattern shifts every 251 bytes, for example 'a' at 0 and
// 'h' at 1, so a misplaced or repeated piece changes the content.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}


// The head callback must run exactly once, before any piece arrives. A 200,000-byte body must come
// in more than one piece.
TEST(HttpClient, StreamsTheBodyPieceByPieceAfterItsHead) {
  FileServer server;
  const std::string body = pattern(200'000);
  server.route("/file", {.body = body});
  HttpClient client;
  int heads = 0;
  std::string got;
  int pieces = 0;
  auto sent = client.send(
      {.url = server.url("/file")},
      [&](const HttpHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(got.empty());
        return true;
      },
      [&](std::string_view piece) {
        got.append(piece);
        ++pieces;
        return true;
      });
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, body);
  EXPECT_GT(pieces, 1);
}

// The range header survives the redirect, so the second request gets 206 and the body from offset
// 2. The bearer token is checked only on the first request.
TEST(HttpClient, FollowsRedirectsAndSendsTheBearerAndHeaders) {
  FileServer server;
  server.route("/file", {.body = "contenu"});
  server.route("/moved", {.redirect_to = "/file"});
  HttpClient client;
  HttpRequest request{.url = server.url("/moved")};
  request.headers = {{"range", "bytes=2-"}};
  request.bearer_token = "jeton";
  auto response = client.fetch(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->head.status, 206);
  EXPECT_EQ(response->body, "ntenu");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/file");
  EXPECT_EQ(requests[1].range, "bytes=2-");
  EXPECT_EQ(requests[0].authorization, "Bearer jeton");
}

// A piece callback that returns false ends the read early, yet send still succeeds with fewer
// bytes than the body.
TEST(HttpClient, ACallbackCanStopReadingWithoutAFailure) {
  FileServer server;
  server.route("/file", {.body = pattern(500'000)});
  HttpClient client;
  std::size_t received = 0;
  auto sent = client.send(
      {.url = server.url("/file")}, [](const HttpHead&) { return true; },
      [&](std::string_view piece) {
        received += piece.size();
        return false;
      });
  EXPECT_TRUE(sent);
  EXPECT_LT(received, 500'000u);

  // A head callback that returns false means no piece is ever delivered, and that is not a failure
  // either.
  bool body_seen = false;
  auto head_only = client.send(
      {.url = server.url("/file")}, [](const HttpHead&) { return false; },
      [&](std::string_view) { return body_seen = true; });
  EXPECT_TRUE(head_only);
  EXPECT_FALSE(body_seen);
}

// Each failure says in French what went wrong and with which host; libcurl's words are kept
// apart for a diagnostic line.
TEST(HttpClient, TellsAPeerNeverReachedFromAnAnswerThatBrokeOffInFrench) {
  FileServer server;
  server.route("/cut", {.body = pattern(100'000), .cut_after = 40'000});
  server.route("/stall", {.body = "x", .stall = true});
  struct Case {
    std::string url;
    bool head_received;
    std::string text;
  };
  // Nothing listens on this port, so a connection to it is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  const Case cases[] = {
      {closed, false, "127.0.0.1 refuse la connexion"},
      {"http://nonexistent.invalid/", false, "l'adresse nonexistent.invalid est introuvable (connexion Internet ?)"},
      {"pas une adresse", false, "adresse invalide"},
      // A plain HTTP peer answering a TLS handshake.
      {"https" + server.url("/cut").substr(4), false, "la connexion sécurisée (TLS) avec 127.0.0.1 a échoué"},
      {server.url("/cut"), true, "la connexion avec 127.0.0.1 a été coupée"},
      // A peer that stops sending fails the request instead of holding it forever.
      {server.url("/stall"), true, "127.0.0.1 ne répond pas (délai dépassé)"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::size_t kept = 0;
    HttpRequest request{.url = c.url};
    // A one-second stall timeout keeps the /stall case short.
    request.stall_timeout = std::chrono::seconds(1);
    auto sent = client.send(request, {}, [&](std::string_view piece) {
      kept += piece.size();
      return true;
    });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().head_received, c.head_received);
    EXPECT_EQ(sent.error().text, c.text);
    // libcurl's own words must always be kept in detail, apart from the French text.
    EXPECT_FALSE(sent.error().detail.empty());
    // For the cut route, the 40,000 bytes sent before the cut still reach the piece callback.
    if (c.url == server.url("/cut")) {
      EXPECT_EQ(kept, 40'000u);
    }
  }
}

TEST(HttpClient, ARaisedStopAbandonsTheRequest) {
  FileServer server;
  server.route("/stall", {.body = "x", .stall = true});
  std::stop_source source;
  // The stop is raised before the call, so the stalling route is abandoned with "requête annulée"
  // instead of timing out.
  source.request_stop();
  HttpClient client;
  auto sent = client.fetch({.url = server.url("/stall"), .stop = source.get_token()});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "requête annulée");
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  FileServer server;
  server.route("/file", {.body = "direct"});
  // http_proxy points at a dead port and no_proxy does not name loopback, so the request succeeds
  // only if loopback bypasses the proxy.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("no_proxy", "example.org", 1);
  HttpClient client;
  auto response = client.fetch({.url = server.url("/file")});
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "direct");
}

TEST(StatusText, CodeAndStandardPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(206), "206 Partial Content");
  // A code with no standard phrase gets "<unknown status code>".
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace sorvel::platform
