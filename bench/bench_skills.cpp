// Icon choice and skill reloads, each beside its small case so the figures read as ratios:
// a long description against a short title, 500 user skill files against none.
#include <benchmark/benchmark.h>

#include "skills/catalogue.hpp"
#include "skills/icons.hpp"
#include "skills/user_skills.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::skills {
namespace {

// Builds the large case: a full title, a two-sentence description and twelve copies of one long
// rule; the reload benchmark writes this same draft to every skill file.
Draft long_draft() {
  Draft d;
  d.title = "Relancer un client pour une facture";
  d.description =
      "Relance polie mais ferme pour une facture impayée depuis plus d'un mois, avec le numéro, "
      "le montant et la date d'échéance rappelés clairement.";
  for (int i = 0; i < 12; ++i) {
    d.rules.push_back(
        "Rester court et courtois, vouvoyer le destinataire, rappeler la référence du dossier, "
        "proposer un échéancier si besoin, ne jamais menacer, finir par une formule de politesse "
        "simple et une signature.");
  }
  return d;
}

void BM_ChooseIcons(benchmark::State& state) {
  Draft draft;
  // Arg 0 is the small case (a one-word title and one short rule, no description); any other value
  // uses the long draft.
  if (state.range(0) == 0) {
    draft.title = "Résumer";
    draft.rules = {"Court"};
  } else {
    draft = long_draft();
  }
  for (auto _ : state) benchmark::DoNotOptimize(choose_icons(draft));
}
BENCHMARK(BM_ChooseIcons)->Arg(0)->Arg(1)->ArgName("long")->Unit(benchmark::kMicrosecond);

void BM_ReloadSkills(benchmark::State& state) {
  testing::TempDir dir;
  SkillRegistry registry(dir.path());
  auto valid = validate_draft(long_draft());
  // A draft that fails validation cannot be written as a file, so the run is skipped with the
  // validator's own message.
  if (!valid) {
    state.SkipWithError(valid.error().c_str());
    return;
  }
  const std::string text = write_skill_file(*valid);
  // Writes range(0) identical files named skill-0.json, skill-1.json and so on; with 0 the reload
  // reads an empty folder.
  for (int i = 0; i < state.range(0); ++i) {
    testing::write_file(registry.skills_dir() / ("skill-" + std::to_string(i) + ".json"), text);
  }
  for (auto _ : state) registry.reload_skills();
  // Reports the count held after the last reload, so a reader can check how many of the written
  // files were taken in.
  state.counters["skills"] = static_cast<double>(registry.skill_registry()->size());
}
BENCHMARK(BM_ReloadSkills)->Arg(0)->Arg(500)->ArgName("files")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvel::skills
