// The icon table and the choice of eight icons for a skill.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "skills/icons.hpp"

namespace sorvel::skills {
namespace {

// Pins the icon table and the scoring that choose_icons uses to fill a draft's eight icons.
// icon_words cuts text into short stems. IconStems holds each entry's stems and the number of
// entries holding a stem, score_icon sums over the skill's stems, and sort_icon_scores orders the
// scores. The worked examples show the final list: valid proposed icons first, then matching
// entries by score, then kDefaultIcons to fill the rest.
std::vector<std::string> ids(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The table holds 324 entries with distinct ids. Each entry has one to four comma-separated
// keyword parts and at least one stem, and every default icon exists. Some entries are pinned by
// index because the worked examples and the tie order rest on them.
TEST(IconTable, IdentifiersKeywordsAndDefaults) {
  auto table = icon_table();
  ASSERT_EQ(table.size(), 324u);
  std::set<std::string_view> seen;
  for (const IconEntry& e : table) {
    SCOPED_TRACE(std::string(e.id));
    EXPECT_TRUE(seen.insert(e.id).second) << "identifier twice";
    // One to four comma-separated words or phrases, none empty.
    std::size_t parts = std::count(e.keywords.begin(), e.keywords.end(), ',') + 1;
    EXPECT_GE(parts, 1u);
    EXPECT_LE(parts, 4u);
    EXPECT_EQ(e.keywords.find(",,"), std::string_view::npos);
    // An entry whose keywords give no stem could never score above zero.
    EXPECT_FALSE(icon_words(e.keywords).empty()) << "keywords that can never match";
  }
  for (std::string_view id : kDefaultIcons) EXPECT_TRUE(is_icon_id(id)) << id;

  const std::vector<std::tuple<std::size_t, std::string_view, std::string_view>> given = {
      {0, "email", "email, courrier, message"},
      {1, "reply", "répondre à un email"},
      {2, "chat", "discussion, commentaire, message court"},
      {6, "send", "envoyer, relancer"},
      {11, "document", "document, résumé, synthèse"},
      {12, "edit", "réécrire, reformuler, modifier"},
      {15, "list", "liste, points clés, notes"},
      {18, "translate", "traduire, langue étrangère"},
      {19, "spellcheck", "orthographe, grammaire, relecture"},
      {31, "invoice", "facture, devis, note de frais"},
      {48, "user", "personne, client, contact"},
      {89, "check", "corriger, valider, vérifier"},
      {93, "idea", "idée, suggestion, brainstorming"},
      {119, "customer-service", "service client, réclamation client"},
      {132, "short-text", "texte court, message bref"},
      {211, "customer", "client, relation client"},
  };
  for (const auto& [index, id, keywords] : given) {
    EXPECT_EQ(table[index].id, id);
    EXPECT_EQ(table[index].keywords, keywords);
  }
  EXPECT_EQ(table.front().id, "email");
  EXPECT_EQ(table.back().id, "adjust");
}

// The scores of the worked examples depend on which entries hold these stems.
TEST(IconTable, DocumentFrequenciesOfTheWorkedExamples) {
  IconStems stems;
  // Lists the entries that hold the stem, marking ×n when one holds it n times. It also checks
  // that document_frequency counts entries rather than occurrences.
  auto holders = [&](std::string_view stem) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < icon_table().size(); ++i) {
      const auto& s = stems.stems(i);
      auto n = std::count(s.begin(), s.end(), stem);
      if (n > 0) out.push_back(std::string(icon_table()[i].id) + (n > 1 ? "×" + std::to_string(n) : ""));
    }
    EXPECT_EQ(stems.document_frequency(stem), out.size()) << stem;
    return out;
  };
  EXPECT_EQ(holders("court"), ids({"chat", "short-text"}));
  EXPECT_EQ(holders("factur"), ids({"invoice", "invoice-check", "utilities"}));
  auto client = holders("client");
  EXPECT_EQ(client.size(), 7u);
  // customer-service and customer each hold client twice, which doubles their sums in the scores
  // below.
  EXPECT_EQ(std::count(client.begin(), client.end(), "customer-service×2"), 1);
  EXPECT_EQ(std::count(client.begin(), client.end(), "customer×2"), 1);
  EXPECT_EQ(std::count_if(client.begin(), client.end(),
                          [](const std::string& h) { return h.find("×") != std::string::npos; }),
            2);
  auto relanc = holders("relanc");
  ASSERT_EQ(relanc.size(), 4u);
  EXPECT_EQ(relanc.front(), "send");
  EXPECT_EQ(holders("tradui"), ids({"translate"}));
  // These stems come from the worked example's title and rules but belong to no entry, so they add
  // nothing to any score.
  for (const char* absent : {"anglai", "garder", "polie", "pour", "impaye", "rester", "vouvoy"}) {
    EXPECT_EQ(holders(absent), std::vector<std::string>{}) << absent;
  }
}

// Words are split at spaces, punctuation and apostrophes, lowercased and stripped of accents.
// Words of three characters or fewer are dropped, and longer words are cut to six characters
// counted as code points, Cyrillic included. œ is kept as it is, and a repeated word stays
// repeated.
TEST(IconWords, Stems) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Répondre à un email, poliment !", ids({"repond", "email", "polime"})},
      {"Traduire en anglais Garder le ton", ids({"tradui", "anglai", "garder"})},
      {"Xyz abc", {}},
      {"ÉTÉ 2024 œuvres l'équipe", ids({"2024", "œuvres", "equipe"})},
      {"Привет мир 12345678", ids({"привет", "123456"})},
      {"relance, relance", ids({"relanc", "relanc"})},
      {"", {}},
  };
  for (const auto& [text, stems] : cases) EXPECT_EQ(icon_words(text), stems) << text;
}

TEST(IconScores, SinglePrecisionSumsAndOrder) {
  IconStems stems;
  std::vector<std::string> skill = {"client", "court"};
  auto index_of = [](std::string_view id) {
    auto t = icon_table();
    return static_cast<std::size_t>(
        std::find_if(t.begin(), t.end(), [&](const IconEntry& e) { return e.id == id; }) - t.begin());
  };
  // Each occurrence of a skill stem in the entry adds 1/df, summed in float. client has df 7 and
  // appears twice in customer-service, giving 2/7. court has df 2 and appears once in chat, giving
  // 0.5. email holds neither stem.
  EXPECT_EQ(score_icon(stems, index_of("customer-service"), skill), 1.0f / 7.0f + 1.0f / 7.0f);
  EXPECT_EQ(score_icon(stems, index_of("chat"), skill), 0.5f);
  EXPECT_EQ(score_icon(stems, index_of("email"), skill), 0.0f);

  // Scores are sorted from highest to lowest, and equal scores keep the lower table index first.
  // The 0.5 at index 2 comes before the 0.5 at 132, then 1/3, 2/7 and 0.25 follow.
  std::vector<IconScore> scores = {{0.25f, 6}, {0.5f, 132}, {0.5f, 2}, {2.0f / 7.0f, 211},
                                   {1.0f / 3.0f, 31}};
  sort_icon_scores(scores);
  std::vector<std::size_t> order;
  for (const auto& s : scores) order.push_back(s.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 132, 31, 211, 6}));
}

TEST(ChooseIcons, WorkedExamples) {
  struct Case {
    const char* name;
    Draft draft;
    std::vector<std::string> icons;
  };
  auto draft = [](std::string icon, std::vector<std::string> icons, std::string title,
                  std::string description, std::vector<std::string> rules) {
    Draft d;
    d.icon = std::move(icon);
    d.icons = std::move(icons);
    d.title = std::move(title);
    d.description = std::move(description);
    d.rules = std::move(rules);
    return d;
  };
  // A valid icone goes first and known proposals follow in order, with unknown, empty and repeated
  // names dropped and the list cut to eight. Defaults fill the rest, and an id already present is
  // skipped.
  const std::vector<Case> cases = {
      {"proposals kept, no scoring",
       draft("rocket", ids({"email", "chat", "phone", "send", "blog", "share", "pen", "book"}),
             "Traduire", "", {"relancer"}),
       ids({"rocket", "email", "chat", "phone", "send", "blog", "share", "pen"})},
      {"unknown and repeated dropped",
       draft("inconnue", ids({"email", "email", "zzz", "translate", ""}), "Traduire en anglais", "",
             {"Garder le ton"}),
       ids({"email", "translate", "document", "edit", "chat", "list", "check", "idea"})},
      {"translate then defaults", draft("", {}, "Traduire en anglais", "", {"Garder le ton"}),
       ids({"translate", "document", "edit", "email", "chat", "list", "check", "idea"})},
      {"scores and ties",
       draft("", {}, "Relancer un client", "Relance polie pour une facture impayée",
             {"Rester court", "Vouvoyer"}),
       ids({"chat", "short-text", "invoice", "invoice-check", "utilities", "customer-service",
            "customer", "send"})},
      {"three-letter words never count", draft("", {}, "Xyz", "", {"abc"}),
       ids({"document", "edit", "email", "chat", "list", "check", "idea", "user"})},
      {"proposal first, defaults after a match", draft("idea", {}, "Facture", "", {"x"}),
       ids({"idea", "invoice", "invoice-check", "utilities", "document", "edit", "email", "chat"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Draft chosen = choose_icons(c.draft);
    EXPECT_EQ(chosen.icons, c.icons);
    EXPECT_EQ(chosen.icon, c.icons.front());
    // Restoring the original icon fields must give back the input draft, so choose_icons changes
    // nothing but icon and icons.
    Draft rest = chosen;
    rest.icon = c.draft.icon;
    rest.icons = c.draft.icons;
    EXPECT_EQ(rest, c.draft) << "only the icons change";
  }
}

}  // namespace
}  // namespace sorvel::skills
