// Pure pieces of the local engine: the status objects, the server's command line, the model
// file descriptors.

#include <gtest/gtest.h>

#include <set>

#include "base/json.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"
#include "llm/server.hpp"

namespace sorvel::llm {
namespace {

// Each variant writes "state" first, then its own fields in a fixed order; totals above 2^31 come
// out as plain integers.
TEST(EngineStatus, SerialisesWithTheStateFirstAndItsKeysInOrder) {
  struct Case {
    EngineStatus status;
    std::string json;
  };
  const Case cases[] = {
      {{EngineStatus::Missing{3'349'516'256}}, R"({"state":"missing","total":3349516256})"},
      {{EngineStatus::Downloading{1'048'576, 3'906'884'320}},
       R"({"state":"downloading","downloaded":1048576,"total":3906884320})"},
      {{EngineStatus::Starting{}}, R"({"state":"starting"})"},
      {{EngineStatus::Ready{}}, R"({"state":"ready"})"},
      {{EngineStatus::Error{"L'IA locale met trop de temps à démarrer."}},
       R"({"state":"error","message":"L'IA locale met trop de temps à démarrer."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(c.status.serialize()), c.json);
}

// The options keep a fixed order; a projector adds "--mmproj" and its path as the last two
// entries, with spaces and accents kept in one argument. No key option appears.
TEST(ServerArguments, InTheServersOrderWithTheProjectorLastAndNoKey) {
  const std::vector<std::string> base = {
      "--model",    "/m/gemma.gguf", "--host",     "/run/s/llama-1-1.sock",
      "--ctx-size", "4096",          "--parallel", "1",         "--threads", "6",
      "--jinja",    "--no-webui",    "--swa-full", "--cache-ram", "512"};
  EXPECT_EQ(server_arguments("/m/gemma.gguf", "/run/s/llama-1-1.sock", 6, std::nullopt), base);
  auto with_projector = base;
  with_projector.push_back("--mmproj");
  with_projector.push_back("/m/audio/mmproj dictée.gguf");
  EXPECT_EQ(server_arguments("/m/gemma.gguf", "/run/s/llama-1-1.sock", 6,
                             "/m/audio/mmproj dictée.gguf"),
            with_projector);
}

// Physical cores are used when known and non-zero; otherwise the count of logical processors is
// used.
TEST(ServerThreadCount, PhysicalCoresElseLogicalProcessors) {
  EXPECT_EQ(server_thread_count(4, 8), 4u);
  EXPECT_EQ(server_thread_count(std::nullopt, 8), 8u);
  EXPECT_EQ(server_thread_count(0, 8), 8u);
}

// Eight keys, each of 48 lower-case hex characters, and all distinct.
TEST(ApiKey, FreshFortyEightHexCharactersEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto key = new_api_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 48u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 8u);
}

// part_path appends ".part" to the whole file name, extension included.
TEST(ModelFiles, DescriptorsAndPartialNames) {
  EXPECT_EQ(MAIN_MODEL.size + AUDIO_PROJECTOR.size, 3'906'884'320u);
  EXPECT_TRUE(MAIN_MODEL.url.ends_with(
      "/google/gemma-4-E2B-it-qat-q4_0-gguf/resolve/main/gemma-4-E2B_q4_0-it.gguf"));
  EXPECT_EQ(part_path("/d/models/gemma-4-E2B_q4_0-it.gguf"),
            "/d/models/gemma-4-E2B_q4_0-it.gguf.part");
  EXPECT_EQ(part_path("/d/x"), "/d/x.part");
}

}  // namespace
}  // namespace sorvel::llm
