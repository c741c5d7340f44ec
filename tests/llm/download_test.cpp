#include "llm/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/crypto.hpp"
#include "fakes/file_server.hpp"
#include "support/closed_port.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using fakes::FileRoute;
using fakes::FileServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t kSize = 100'000;  // several of the file server's 16 KiB chunks

std::string content() {
  std::string out(kSize, '\0');
  // The i/977 term shifts the 256-byte cycle of i*31 every 977 bytes; for example, byte 977 is
  // (977*31 + 1) & 0xff = 0x50.
  for (std::size_t i = 0; i < kSize; ++i) out[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
  return out;
}

std::string sha256_of(const std::string& bytes) {
  platform::Sha256 sha;
  sha.update(bytes);
  return platform::to_hex(sha.finish());
}

struct Download : ::testing::Test {
  TempDir dir;
  FileServer server;
  const std::string bytes = content();
  fs::path folder = dir / "models";
  // The digest comes from content(), so it matches bytes and a correct download verifies.
  ModelFile model{"Essai", "m.gguf", server.url("/m.gguf"), sha256_of(content()), kSize};
  std::vector<std::uint64_t> counts;

  fs::path destination() const { return folder / "m.gguf"; }
  fs::path part() const { return folder / "m.gguf.part"; }

  // Cleared for each run, so a test can inspect one run's progress by itself.
  Status run() {
    counts.clear();
    return download_model(model, folder, [&](std::uint64_t n) { counts.push_back(n); });
  }
  // Returns nullopt when the server saw no request i; requests accumulate over a whole test, so
  // index 1 is the second run's request.
  std::optional<std::string> asked_range(std::size_t i = 0) {
    auto requests = server.requests();
    if (i >= requests.size()) return std::nullopt;
    return requests[i].range;
  }
};

TEST_F(Download, FreshDownloadAsksFromByteZeroAndInstallsTheVerifiedFile) {
  server.route("/m.gguf", {.body = bytes});
  ASSERT_TRUE(run());
  EXPECT_EQ(asked_range(), "bytes=0-");
  EXPECT_EQ(read_file(destination()), bytes);
  EXPECT_FALSE(fs::exists(part()));
  // 100 000 bytes in 16 KiB chunks take seven chunks, plus the final report.
  ASSERT_GE(counts.size(), 3u);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  // One call per chunk, then one more with the final count.
  EXPECT_EQ(counts[counts.size() - 1], kSize);
  EXPECT_EQ(counts[counts.size() - 2], kSize);
}

TEST_F(Download, ResumesAPartialFileWhereItEnds) {
  server.route("/m.gguf", {.body = bytes});
  // A 1000-byte prefix of the right content, which a correct resume extends into the full file.
  write_file(part(), bytes.substr(0, 1000));
  ASSERT_TRUE(run());
  EXPECT_EQ(asked_range(), "bytes=1000-");
  // Counts include the bytes already in the partial file.
  EXPECT_GT(counts.front(), 1000u);
  EXPECT_EQ(read_file(destination()), bytes);
}

TEST_F(Download, AWholeFileAnswerReplacesThePartialFile) {
  struct Case {
    const char* name;
    FileRoute route;
  };
  // A server that ignores the range, and one whose range does not start at the asked byte:
  // both send the file from its start, which must not be appended to the partial file.
  const Case cases[] = {
      {"200 instead of 206", {.body = bytes, .honour_range = false}},
      {"206 from byte 0", {.body = bytes, .range_from = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed so that each case downloads and installs anew.
    fs::remove(destination());
    server.route("/m.gguf", c.route);
    write_file(part(), std::string(1000, 'x'));
    ASSERT_TRUE(run());
    // Had the body been appended to the 1000 bytes, the first count would exceed 1000; a count no
    // larger than one chunk shows the partial file was replaced.
    EXPECT_LE(counts.front(), 16u * 1024);  // the count restarted from the first chunk
    EXPECT_EQ(read_file(destination()), bytes);
  }
}

TEST_F(Download, APartialFileOfTheFullSizeOrMoreIsJudgedByItsDigestAlone) {
  server.route("/m.gguf", {.body = bytes});
  // A partial file that is already full size is verified and installed with no request, with one
  // count of kSize.
  write_file(part(), bytes);
  ASSERT_TRUE(run());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(counts, std::vector<std::uint64_t>{kSize});
  EXPECT_EQ(read_file(destination()), bytes);

  // Ten extra bytes: the digest fails, the partial file is deleted, no request is made, and the
  // reported count is capped at kSize.
  write_file(part(), bytes + "0123456789");
  auto longer = run();
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "Le fichier téléchargé est corrompu, recommence.");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(counts, std::vector<std::uint64_t>{kSize});  // never past the model's size
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(read_file(destination()), bytes);  // the installed file was not touched
}

TEST_F(Download, ARefusalKeepsThePartialFileAsItWas) {
  // A 404 fails with the status line and leaves the 1000-byte partial file byte for byte.
  server.route("/m.gguf", {.body = "introuvable", .status = 404});
  write_file(part(), bytes.substr(0, 1000));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Téléchargement refusé : 404 Not Found");
  EXPECT_EQ(read_file(part()), bytes.substr(0, 1000));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(Download, ABrokenBodyKeepsItsBytesForTheNextAttempt) {
  // The body is cut after 40 000 bytes; those bytes remain in the partial file, and the second
  // run's request (index 1) resumes from them.
  server.route("/m.gguf", {.body = bytes, .cut_after = 40'000});
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Téléchargement interrompu : la connexion avec 127.0.0.1 a été coupée");
  EXPECT_EQ(read_file(part()), bytes.substr(0, 40'000));

  server.route("/m.gguf", {.body = bytes});
  ASSERT_TRUE(run());
  EXPECT_EQ(asked_range(1), "bytes=40000-");
  EXPECT_EQ(read_file(destination()), bytes);
}

TEST_F(Download, AnAnswerWithoutBytesNeverTruncatesThePartialFile) {
  // The server ignores the range and sends no bytes; a whole-file answer would replace the partial
  // file, but with nothing received the partial file must stay.
  server.route("/m.gguf", {.body = bytes, .honour_range = false, .empty = true});
  write_file(part(), bytes.substr(0, 1000));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Téléchargement interrompu : ")) << result.error();
  EXPECT_EQ(read_file(part()), bytes.substr(0, 1000));
}

TEST_F(Download, ADigestMismatchDeletesThePartialFileAndTheNextAttemptStartsOver) {
  server.route("/m.gguf", {.body = bytes});
  // A digest of other content makes every attempt fail; the second run's Range shows that the
  // deleted partial file forced a restart from byte 0.
  model.sha256 = sha256_of("autre chose");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Le fichier téléchargé est corrompu, recommence.");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(destination()));
  ASSERT_FALSE(run());
  EXPECT_EQ(asked_range(1), "bytes=0-");
}

// The user reads why in French, with the host; libcurl's words go to the diagnostic line.
TEST_F(Download, AnUnreachableServerIsSaidInFrenchWithItsHost) {
  struct Case {
    std::string url, error, diagnostic;
  };
  // A closed local port gives a refused connection, and the reserved .invalid name never resolves;
  // each case has its own French message.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/m.gguf",
       "Téléchargement impossible : 127.0.0.1 refuse la connexion", "Téléchargement : Failed to connect"},
      {"http://nonexistent.invalid/m.gguf",
       "Téléchargement impossible : l'adresse nonexistent.invalid est introuvable (connexion Internet ?)",
       "Téléchargement : Could not resolve host: nonexistent.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    model.url = c.url;
    ::testing::internal::CaptureStderr();
    auto result = run();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_NE(lines.find(c.diagnostic), std::string::npos) << lines;
  }
}

TEST_F(Download, NothingPastTheKnownSizeIsWrittenAndTheFileIsCorrupted) {
  // A file declared at 100,000 bytes whose server sends three times that, announced or not.
  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "announced by content-length" : "chunked");
    server.route("/m.gguf", {.body = bytes + bytes + bytes, .announce_length = announced});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Le fichier téléchargé est corrompu, recommence.");
    for (auto n : counts) EXPECT_LE(n, kSize);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(destination()));
  }
  // A shorter answer whose length is announced is read to its end and judged by its digest.
  server.route("/m.gguf", {.body = bytes.substr(0, 500), .announce_length = true});
  auto shorter = run();
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "Le fichier téléchargé est corrompu, recommence.");
  EXPECT_EQ(counts.back(), 500u);
}

// Two calls for one file, the second made while the first receives: the first holds its first
// progress report until the second has reported a count of its own, and the second holds that
// report until the first has returned, so every later count and the outcome wait for it at once.
struct Overlap {
  Status first, second;
  std::vector<std::uint64_t> second_counts;
  void run(const ModelFile& model, const fs::path& folder) {
    std::promise<void> second_reported, first_returned;
    std::shared_future<void> first_done = first_returned.get_future().share();
    // exchange returns the previous value, so only the first callback of each call sets up the
    // hand-offs.
    std::atomic<bool> once_first{false}, once_second{false};
    std::thread b;
    std::thread a([&] {
      first = download_model(model, folder, [&](std::uint64_t) {
        if (once_first.exchange(true)) return;
        // The second call starts from inside the first call's first progress report, so it begins
        // while the first is receiving.
        b = std::thread([&] {
          second = download_model(model, folder, [&](std::uint64_t n) {
            second_counts.push_back(n);
            if (once_second.exchange(true)) return;
            second_reported.set_value();
            first_done.wait();
          });
          // Covers a second call that returns without reporting, so that the first's wait still
          // ends; the flag keeps the promise from being set twice.
          if (!once_second.exchange(true)) second_reported.set_value();
        });
        second_reported.get_future().wait();
      });
      // Set only after download_model has returned, which releases the second call's held report.
      first_returned.set_value();
    });
    a.join();
    b.join();
  }
};

TEST_F(Download, ASecondCallerForTheSameFileWaitsForTheFirstAndTakesItsOutcome) {
  server.route("/m.gguf", {.body = bytes});
  Overlap ok;
  ok.run(model, folder);
  EXPECT_TRUE(ok.first) << ok.first.error();
  EXPECT_TRUE(ok.second) << ok.second.error();
  // One request in all: the second caller fetched nothing itself.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_file(destination()), bytes);
  ASSERT_FALSE(ok.second_counts.empty());
  EXPECT_EQ(ok.second_counts.back(), kSize);  // the first download's progress, to its end

  // A failure is shared the same way, and a later call starts a download of its own.
  fs::remove(destination());
  server.route("/m.gguf", {.body = bytes, .cut_after = 40'000});
  Overlap cut;
  cut.run(model, folder);
  ASSERT_FALSE(cut.first);
  ASSERT_FALSE(cut.second);
  EXPECT_EQ(cut.second.error(), cut.first.error());
  ASSERT_FALSE(cut.second_counts.empty());
  EXPECT_EQ(cut.second_counts.back(), 40'000u);  // as far as the first one came
  // Two requests in total, one per round; the second caller of the cut round made none.
  EXPECT_EQ(server.requests().size(), 2u);
  server.route("/m.gguf", {.body = bytes});
  ASSERT_TRUE(run());
  // The third request resumes from the 40 000 bytes that the shared failure left behind.
  EXPECT_EQ(asked_range(2), "bytes=40000-");
}

TEST_F(Download, AFolderThatCannotBeCreatedGivesTheSystemsText) {
  // A regular file stands where a parent folder is needed, so creating the folder fails with the
  // system's own text.
  write_file(dir / "file", "");
  folder = dir / "file" / "models";
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory");
}

TEST_F(Download, InstallingDeletesOnlyOtherModelFilesBesideIt) {
  server.route("/m.gguf", {.body = bytes});
  // Only old.gguf is expected to go: removal takes regular files directly in the folder whose
  // names end in lower-case ".gguf" after a non-empty stem, and it spares subfolders and their
  // contents.
  for (const char* name : {"old.gguf", "notes.txt", "x.GGUF", ".gguf", "y.gguf.part"}) {
    write_file(folder / name, "x");
  }
  write_file(folder / "audio" / "mmproj.gguf", "x");
  fs::create_directories(folder / "folder.gguf");
  ASSERT_TRUE(run());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"m.gguf", "notes.txt", "x.GGUF", ".gguf", "y.gguf.part",
                                         "audio", "folder.gguf"}));
  EXPECT_TRUE(fs::exists(folder / "audio" / "mmproj.gguf"));
}

TEST(Sha256File, ReadsTheWholeFileThroughItsBuffer) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // 3 MiB plus 5 bytes with a 253-byte cycle, so the file spans several buffers and ends on a
  // short read.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  write_file(dir / "big", big);
  EXPECT_EQ(sha256_file(dir / "big"), sha256_of(big));
  auto missing = sha256_file(dir / "absent");
  ASSERT_FALSE(missing);
  // A missing file yields the system's error text.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ModelPaths, LieInTheApplicationDataFolder) {
  TempDir dir;
  dir.use_as_xdg_home();
  // After use_as_xdg_home, both paths are expected under dir/data/io.sorvel.desktop/models.
  const fs::path models = dir / "data" / "io.sorvel.desktop" / "models";
  EXPECT_EQ(model_path(), models / "gemma-4-E2B_q4_0-it.gguf");
  EXPECT_EQ(audio_projector_path(), models / "audio" / "mmproj-gemma-4-E2B-it-Q8_0.gguf");
  // Computing the paths creates no directory.
  EXPECT_FALSE(fs::exists(models));  // nothing created
}

}  // namespace
}  // namespace sorvel::llm
