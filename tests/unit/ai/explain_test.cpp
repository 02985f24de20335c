/*
 * Covers AI explanations from the choice of folders to the stored answers, and the follow-up
 * questions asked about them. The tests follow that path: collecting facts, building the prompt,
 * parsing the reply, retrying and caching, then the follow-up prompt, its answer and the saved
 * turns. No provider is contacted, because the retry tests replace the shared provider function
 * with a stub that gives prepared replies. Tests that use the cache reset the shared slots first,
 * so entries from other tests cannot change which folders are asked about. Prompts are compared
 * with exact English text, so any change of wording must be made here too.
 */
#include "core/ai/explain.h"

#include <gtest/gtest.h>

#include "core/ai/followup.h"
#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace {

using namespace kv::ai;
using kv::Explanation;
using kv::Level;
using kv::NodeId;
using kv::Tree;

// A missing path throws, which gtest reports as a failure, so a mistyped fixture path cannot pass
// as some other node.
NodeId id_of(const Tree& t, const std::string& path) {
  auto id = kv::find_by_path(t, path);
  if (!id) throw std::runtime_error("no node " + path);
  return *id;
}

// Keeps the order of the facts, since the tests check the ranking as well as the choice.
std::vector<std::string> asked_paths(const ExplainAsk& a) {
  std::vector<std::string> out;
  for (const auto& f : a.facts) out.push_back(f.path);
  return out;
}

const auto nothing_explained = [](NodeId) { return false; };

TEST(ExplainAskSet, SiblingsByBytesStableAndCapped) {
  kvtest::TempEnv env;
  // The cache is shared by the whole process, and a leftover answer for one of these paths would
  // drop that sibling from the list.
  reset_ai_slots();
  kvtest::TreeBuilder b("/data");
  b.file("click/x.bin", 1);
  // Twelve unexplained siblings; s03 and s04 share a size and keep listing order.
  const uint64_t sizes[] = {50, 120, 70, 70, 10, 200, 30, 90, 60, 40, 20, 80};
  // The names run from s01 to s12, one ahead of the index, so the size 200 at index 5 belongs to
  // s06.
  for (int i = 0; i < 12; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%02d", i + 1);
    b.file(std::string(name) + "/f.dat", sizes[i]);
  }
  b.file("loose.txt", 5000);                                // a file sibling: never asked
  // At 999 bytes this folder would lead the siblings if removed folders were counted.
  b.file("gone/f", 999, {}).dir("gone", {.kind = 0xF000});  // removed folder
  Tree t = b.build();

  auto ask = prepare_explain(t, id_of(t, "/data/click"), nothing_explained, {});
  ASSERT_TRUE(ask);
  // The clicked folder comes first whatever its size, then nine siblings from 200 bytes down to
  // 40, ten in all. The cap leaves out s07, s11 and s05 with 30, 20 and 10 bytes.
  EXPECT_EQ(
      asked_paths(*ask),
      (std::vector<std::string>{"/data/click", "/data/s06", "/data/s02", "/data/s08", "/data/s12",
                                "/data/s03", "/data/s04", "/data/s09", "/data/s01", "/data/s10"}));

  // Siblings with a rule or a cached answer are passed over; the next ones are taken.
  {
    auto& slot = cache_slot();
    // The lock ends with this block, before prepare_explain is called again and consults the same
    // cache.
    std::lock_guard lock(slot.mu);
    Explanation e;
    e.matched = "/data/s02";
    // Stored under cache_key, the form in which cached paths are looked up, and not under the raw
    // path.
    slot.get().map[cache_key("/data/s02")] = e;
  }
  auto ask2 = prepare_explain(t, id_of(t, "/data/click"),
                              [&](NodeId n) { return n == id_of(t, "/data/s06"); }, {});
  ASSERT_TRUE(ask2);
  auto p2 = asked_paths(*ask2);
  EXPECT_EQ(p2.size(), 10u);
  EXPECT_EQ(p2[1], "/data/s08");
  // Without s06 and s02 there is room for s07 and s11, so the list ends at 20 bytes and only s05,
  // with 10, is left out.
  EXPECT_EQ(p2.back(), "/data/s11");

  // The scan root has no siblings.
  auto root = prepare_explain(t, 0, nothing_explained, {});
  ASSERT_TRUE(root);
  EXPECT_EQ(asked_paths(*root), std::vector<std::string>{"/data"});
  reset_ai_slots();
}

TEST(ExplainAskSet, OtherPeoplesHomesStayOnTheMachine) {
  Tree t = kvtest::TreeBuilder("/home")
               .file("me/proj/a.c", 10)
               .file("me/junk/b", 5)
               .file("ann/secret/c", 100)
               .file("ann/d", 3)
               .build();
  const std::vector<std::string> homes = {"/home/ann"};
  // A click inside another person's home is refused outright, with an error of its own, instead of
  // giving a shorter list.
  auto clicked = prepare_explain(t, id_of(t, "/home/ann/secret"), nothing_explained, homes);
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error(), kv::translate("ai.e.otherHome"));

  auto me = prepare_explain(t, id_of(t, "/home/me"), nothing_explained, homes);
  ASSERT_TRUE(me);
  // The folder ann holds 103 bytes against 15 in me and would be asked about as a sibling, were it
  // not listed as another home.
  EXPECT_EQ(asked_paths(*me), std::vector<std::string>{"/home/me"});
  auto top = folder_facts(t, 0, homes);
  // Facts about the parent folder must not reveal the name of the other home either.
  EXPECT_EQ(top.subfolders, std::vector<std::string>{"me"});
  EXPECT_TRUE(in_other_home("/home/ann", homes));
  // The match ends at a whole path component, so a longer name with the same beginning is not
  // taken for that home.
  EXPECT_FALSE(in_other_home("/home/anna", homes));
}

TEST(ExplainPrompt, GoldenForAFixtureTree) {
  kv::set_current_language(kv::Language::En);
  Tree t = kvtest::TreeBuilder("/srv")
               .file("cache/a.tmp", 3000)
               .file("cache/b.TMP", 1000)
               .file("cache/noext", 700)
               .file("cache/sub/z.log", 50)
               .file("cache/\"q\\/k.log", 20)
               .build();
  // The sizes add up to 3000 + 1000 + 700 + 50 + 20 = 4770. The endings tmp and TMP are merged
  // into 4000 bytes, the file without an ending goes under an empty type, and the two logs give
  // 70. Subfolders are listed by size, so sub with 50 bytes precedes the one with 20.
  FolderFacts f = folder_facts(t, id_of(t, "/srv/cache"));
  // A single file has a size but zero counts and empty lists, and still gets the same fields in
  // the prompt.
  FolderFacts file = folder_facts(t, id_of(t, "/srv/cache/a.tmp"));
  EXPECT_TRUE(file.types.empty());
  EXPECT_TRUE(file.subfolders.empty());
  const std::string prompt = build_explain_prompt({f, file});
  // The folder name with a quote and a backslash is there to show that names are escaped as JSON
  // strings before they enter the prompt.
  const std::string list = R"([
  {
    "path": "/srv/cache",
    "sizeBytes": 4770,
    "files": 5,
    "folders": 2,
    "types": [
      [
        "tmp",
        4000
      ],
      [
        "",
        700
      ],
      [
        "log",
        70
      ]
    ],
    "subfolders": [
      "sub",
      "\"q\\"
    ]
  },
  {
    "path": "/srv/cache/a.tmp",
    "sizeBytes": 3000,
    "files": 0,
    "folders": 0,
    "types": [],
    "subfolders": []
  }
])";
  const std::string head =
      "You are a Linux disk cleanup assistant. Your answers are read by ordinary people who are "
      "not good with computers (plain English, one sentence per field).\n";
  EXPECT_EQ(prompt.substr(0, head.size()), head);
  EXPECT_NE(prompt.find("(look in the software manager or the list of installed packages)"),
            std::string::npos);
  // The 3 stands for the two line breaks before the list and the one after it, so the list must be
  // the very last thing in the prompt.
  EXPECT_EQ(prompt.substr(prompt.size() - list.size() - 3), "\n\n" + list + "\n");
}

// Builds a reply with one complete answer, so that a test can spoil a single field while the
// others stay valid.
std::string answers_json(const std::string& path, const std::string& after = "a",
                         const std::string& title = "T", const std::string& risk = "review") {
  kv::json el = {{"path", path},  {"title", title}, {"purpose", "p"},
                 {"delete", "d"}, {"after", after}, {"risk", risk}};
  // The array is built explicitly so that the single answer remains an element of a list.
  return kv::json{{"answers", kv::json::array({el})}}.dump();
}

TEST(ExplainAnswers, AcceptsOnlyWellFormedAnswersAboutAskedFolders) {
  // The second path holds accented letters, to show that the exact comparison also applies beyond
  // ASCII: a lowercase first letter is a different folder.
  const std::vector<std::string> asked = {"/d/Cache", "/d/\xc3\x89t\xc3\xa9"};
  // A field of 600 letters is accepted and one of 601 is not. The case with control characters has
  // 300 + 150 + 1 + 148 = 599 characters once decoded, but far more in its escaped JSON form, so
  // the limit applies to the decoded text. An answer may also be a row of six values in fixed
  // order; a row of five is refused, as is an object without its risk or with a number for a
  // title.
  struct Case {
    std::string text;
    bool ok;
    const char* matched;
  } cases[] = {
      {answers_json("/d/Cache"), true, "/d/Cache"},
      {answers_json("  /d/Cache \t"), true, "/d/Cache"},
      {answers_json("/d/cache"), false, nullptr},  // names are case-sensitive here
      {answers_json("/d/\xc3\xa9t\xc3\xa9"), false, nullptr},
      {answers_json("/d/\xc3\x89t\xc3\xa9"), true, "/d/\xc3\x89t\xc3\xa9"},
      {answers_json("/d/Cache", std::string(600, 'x')), true, "/d/Cache"},
      {answers_json("/d/Cache", std::string(601, 'x')), false, nullptr},
      {answers_json("/d/Cache", std::string(300, 'x') + std::string(150, '\x01') + "\xc3\xa9" +
                                    std::string(148, 'x')),
       true, "/d/Cache"},
      {answers_json("/d/Cache", "a", "   "), false, nullptr},
      {R"({"answers":[["/d/Cache","t","p","d","a","keep"]]})", true, "/d/Cache"},
      {R"({"answers":[["/d/Cache","t","p","d","a"]]})", false, nullptr},
      {R"({"answers":[{"path":"/d/Cache","title":"t","purpose":"p","delete":"d","after":"a"}]})",
       false, nullptr},
      {R"({"answers":[{"path":"/d/Cache","title":1,"purpose":"p","delete":"d","after":"a","risk":"keep"}]})",
       false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_explain_answers(c.text, asked, AiProvider::Gemini);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 120);
    if (r && c.matched) {
      EXPECT_EQ(r->front().matched, c.matched);
      EXPECT_EQ(r->front().source, "gemini");
    }
    // Replies that are valid JSON but hold no acceptable answer share one error, whatever was
    // wrong with the answer.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), kv::translate("ai.e.none"));
    }
  }
  // Letter case of the risk word; anything but keep is review, never safe.
  for (auto [word, level] : {std::pair{"Keep", Level::Keep},
                             {" KEEP ", Level::Keep},
                             {"safe", Level::Review},
                             {"review", Level::Review}}) {
    // The words with capitals or spaces around them show that the risk is trimmed and compared
    // without regard to case.
    auto r =
        parse_explain_answers(answers_json("/d/Cache", "a", "T", word), asked, AiProvider::Claude);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->front().risk, level) << word;
  }
  // Three kinds of bad reply are told apart: text that is not JSON, a top level that is not an
  // object, and answers that is not a list. The last two share the format error.
  EXPECT_TRUE(parse_explain_answers("nope", asked, AiProvider::Claude)
                  .error()
                  .starts_with("The AI's answer is not valid JSON: "));
  EXPECT_EQ(parse_explain_answers("[]", asked, AiProvider::Claude).error(),
            kv::translate("ai.e.format"));
  EXPECT_EQ(parse_explain_answers(R"({"answers":{}})", asked, AiProvider::Claude).error(),
            kv::translate("ai.e.format"));
}

// Replaces the process-wide provider function for as long as the object lives and records every
// prompt and follow-up flag. The installed function holds a pointer to this object, so the stub
// must stay where it was created and outlive the calls.
class ProviderStub {
 public:
  // The old function is copied in the initializer list, before the body overwrites it, so that the
  // destructor can put it back.
  explicit ProviderStub(std::vector<std::expected<std::string, std::string>> replies)
      : replies_(std::move(replies)), saved_(provider_fn()) {
    provider_fn() = [this](AiProvider, const std::string& prompt, bool followup) {
      prompts.push_back(prompt);
      flags.push_back(followup);
      // Once the prepared replies run out, the last one is repeated, so a single reply serves both
      // attempts. The call count keeps rising past the end of the list. At least one reply is
      // needed, since at() throws on an empty list.
      auto r = replies_.at(std::min(calls++, replies_.size() - 1));
      return r;
    };
  }
  ~ProviderStub() { provider_fn() = saved_; }
  size_t calls = 0;
  std::vector<std::string> prompts;
  std::vector<bool> flags;

 private:
  std::vector<std::expected<std::string, std::string>> replies_;
  ProviderFn saved_;
};

TEST(ExplainRetry, OneRetryOnNoUsableAnswerWithItsLogLine) {
  kv::set_current_language(kv::Language::En);
  const std::string none = kv::translate("ai.noAnswerRetry");
  const std::vector<std::string> asked = {"/d/x"};
  {
    // The first reply is the error that allows a retry and the second is usable, so exactly two
    // calls are expected.
    ProviderStub stub({std::unexpected(none), answers_json("/d/x")});
    testing::internal::CaptureStderr();
    auto r = explain_with_retry(AiProvider::Codex, "prompt", asked);
    // The capture ends before any ASSERT, because an early return would leave stderr redirected
    // for the tests that follow.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(stub.calls, 2u);
    EXPECT_NE(log.find("[ai] Codex first answer attempt 1 failed: " + none + "; retry\n"),
              std::string::npos)
        << log;
    // The second attempt succeeded, and only failed attempts are logged.
    EXPECT_EQ(log.find("attempt 2"), std::string::npos);
  }
  {
    // An empty answer list parses without trouble but holds nothing usable, so it counts as a
    // failed attempt and is tried again.
    ProviderStub stub({std::string("{\"answers\":[]}")});
    testing::internal::CaptureStderr();
    auto r = explain_with_retry(AiProvider::Gemini, "prompt", asked);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    // The caller gets the general retry message, while the log line keeps the specific reason of
    // the last attempt.
    EXPECT_EQ(r.error(), none);
    EXPECT_NE(
        log.find("Gemini first answer attempt 2 failed: " + kv::translate("ai.e.none") + "\n"),
        std::string::npos)
        << log;
  }
  {
    const std::string nokey = kv::translate("ai.noKey", {{"p", "Claude"}});
    ProviderStub stub({std::unexpected(nokey)});
    auto r = explain_with_retry(AiProvider::Claude, "prompt", asked);
    EXPECT_EQ(r.error(), nokey);
    // A missing key would fail the same way again, so the error is returned after one call.
    EXPECT_EQ(stub.calls, 1u);
  }
}

TEST(ExplainStore, SiblingAnswersAreCachedEvenWithoutTheClickedOne) {
  kvtest::TempEnv env;
  reset_ai_slots();
  ExplainAsk ask;
  ask.facts = {FolderFacts{.path = "/d/click"}, FolderFacts{.path = "/d/sib"},
               FolderFacts{.path = "/d/\xef\xbf\xbd"
                                   "bad"}};
  // Runs parallel to the facts by index. The third path contains the replacement character U+FFFD,
  // so it is marked as not to be cached.
  ask.cacheable = {true, true, false};
  Explanation sib;
  sib.matched = "/d/sib";
  Explanation bad;
  bad.matched =
      "/d/\xef\xbf\xbd"
      "bad";
  auto r = store_answers(ask, {sib, bad});
  // The clicked folder, first in the facts, has no answer here, so the call reports an error even
  // though the sibling's answer is kept.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kv::translate("ai.noAnswer"));
  // With the slots cleared, whatever the load finds must have been stored by store_answers and not
  // merely left in memory.
  reset_ai_slots();
  auto c = load_ai_cache();
  // Only the sibling is there: the clicked folder had no answer and the third path was not
  // cacheable.
  EXPECT_EQ(c.map.size(), 1u);
  EXPECT_TRUE(c.map.count("/d/sib"));
}

// ---- follow-up questions ----------------------------------------------------------------

Explanation verdict(const std::string& source, Level risk) {
  Explanation e;
  e.source = source;
  e.title = "Title";
  e.purpose = "Purpose";
  e.del = "Delete?";
  e.after = "After";
  e.risk = risk;
  return e;
}

TEST(FollowupPrompt, LimitsAndParts) {
  kv::set_current_language(kv::Language::En);
  FolderFacts f{.path = "/d/x", .size = 1};
  auto rule = verdict("rule", Level::Review);
  // Nine earlier turns still allow one more question, while ten reach the limit.
  std::vector<Turn> nine(9, Turn{" q ", " a "});
  std::vector<Turn> ten(10, Turn{"q", "a"});
  const std::string q500(500, 'x');
  std::string q500wide;
  // These 500 characters take 2000 bytes in UTF-8 and 1000 units in UTF-16, yet the question is
  // accepted, so the limit counts code points.
  for (int i = 0; i < 500; ++i) q500wide += "\xf0\x9f\x98\x80";  // beyond the BMP: one each

  struct Case {
    std::vector<Turn> turns;
    std::string question;
    const char* error;
  } cases[] = {
      {{}, q500, nullptr},          {{}, q500wide, nullptr}, {{}, q500 + "y", "ai.e.long"},
      {{}, "   \t ", "ai.e.empty"}, {nine, "why?", nullptr}, {ten, "why?", "fu.limit"},
  };
  for (const auto& c : cases) {
    auto p = build_followup_prompt(f, rule, std::nullopt, c.turns, c.question);
    if (!c.error) {
      EXPECT_TRUE(p) << c.question.size();
    } else {
      ASSERT_FALSE(p);
      // The length error needs its maximum filled in, so it cannot be translated by key alone like
      // the others. Wrapping the literal in std::string compares the text and not the pointers.
      const std::string want = std::string(c.error) == "ai.e.long"
                                   ? kv::translate("ai.e.long", {{"max", "500"}})
                                   : kv::translate(c.error);
      EXPECT_EQ(p.error(), want);
    }
  }
  // Comparing two translations would still pass if both lacked the number, so the text itself is
  // checked for it once.
  EXPECT_NE(kv::translate("ai.e.long", {{"max", "500"}}).find("500"), std::string::npos);

  auto none = build_followup_prompt(f, rule, std::nullopt, {}, " Is it safe? ");
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("Current verdict:\nSource: local rules (authoritative answer, do not "
                       "overturn)\nName: Title\n"),
            std::string::npos);
  // The level is followed directly by the blank line, because an empty evidence field and an
  // absent block reason add no lines. The question appears trimmed.
  EXPECT_NE(none->find("Level: Take a look first\n\nEarlier conversation:\n(none)\n\nThe user's "
                       "new question: Is it safe?\n"),
            std::string::npos)
      << *none;
  // A review level without a block triggers neither the extra warning nor the delete check line.
  EXPECT_EQ(none->find("This item is one of those cases."), std::string::npos);
  EXPECT_EQ(none->find("Delete check:"), std::string::npos);

  // A verdict that did not come from the rules is labelled as reference only, and the earlier
  // turns are trimmed and written out in order.
  auto turns = build_followup_prompt(f, verdict("gemini", Level::Review), std::nullopt,
                                     {{" q1 ", " a1 "}, {"q2", "a2"}}, "q3");
  ASSERT_TRUE(turns);
  EXPECT_NE(turns->find("Source: an earlier AI explanation (for reference only)\n"),
            std::string::npos);
  EXPECT_NE(turns->find("Earlier conversation:\nUser: q1\nAssistant: a1\nUser: q2\nAssistant: "
                        "a2\n\nThe user's new question: q3\n"),
            std::string::npos);

  // The keep level alone adds the warning, with no block reason given.
  auto keep = build_followup_prompt(f, verdict("rule", Level::Keep), std::nullopt, {}, "q");
  ASSERT_TRUE(keep);
  EXPECT_NE(keep->find("never suggest deleting it. This item is one of those cases.\n"),
            std::string::npos);

  auto ev = verdict("rule", Level::Safe);
  ev.evidence = "rule X";
  // A block reason adds the same warning even though the level says that the item can be deleted,
  // so either condition is enough.
  auto blocked = build_followup_prompt(f, ev, std::string("system folder"), {}, "q");
  ASSERT_TRUE(blocked);
  EXPECT_NE(blocked->find("Level: Can delete\nHow it was recognized: rule X\nDelete check: "
                          "deleting this item is blocked (system folder)\n\n"),
            std::string::npos);
  EXPECT_NE(blocked->find("This item is one of those cases."), std::string::npos);
}

TEST(FollowupPrompt, GoldenWhole) {
  kv::set_current_language(kv::Language::En);
  FolderFacts f{.path = "/d/x",
                .size = 7,
                .files = 2,
                .folders = 1,
                .types = {{"log", 5}},
                .subfolders = {"sub"}};
  auto v = verdict("rule", Level::Keep);
  v.evidence = "rule R";
  // Uses every optional part at once: evidence, a block reason and an earlier turn, with spaces
  // around the question.
  auto p = build_followup_prompt(f, v, std::string("system folder"), {{"q1", "a1"}}, "  Why?  ");
  ASSERT_TRUE(p);
  const std::string want =
      "You are a Linux disk cleanup assistant answering an ordinary user's follow-up question "
      "about one item.\n"
      "Answer rules:\n"
      "- Put the answer for the user in the answer field: plain English, plain text of at most "
      "100 words, no code blocks.\n"
      "- You only see the name, path and statistics, not file contents; do not pretend you have "
      "seen the contents.\n"
      "- Never say \"you can delete it directly\" or promise that deleting is surely harmless.\n"
      "- If the \"Current verdict\" comes from the local rules, it is the authoritative answer; do "
      "not overturn it. When the local verdict is \"Do not delete\" or deleting would be blocked, "
      "never suggest deleting it. This item is one of those cases.\n"
      "- When unsure, tell the user how to check for themselves, for example: open the folder and "
      "look at its contents, look for the program in the software manager or the list of "
      "installed packages, or find out which program writes here.\n"
      "\n"
      "Item information (names and statistics only):\n"
      "{\n"
      "  \"path\": \"/d/x\",\n"
      "  \"sizeBytes\": 7,\n"
      "  \"files\": 2,\n"
      "  \"folders\": 1,\n"
      "  \"types\": [\n"
      "    [\n"
      "      \"log\",\n"
      "      5\n"
      "    ]\n"
      "  ],\n"
      "  \"subfolders\": [\n"
      "    \"sub\"\n"
      "  ]\n"
      "}\n"
      "\n"
      "Current verdict:\n"
      "Source: local rules (authoritative answer, do not overturn)\n"
      "Name: Title\n"
      "What it is: Purpose\n"
      "Can it be deleted: Delete?\n"
      "What happens if deleted: After\n"
      "Level: Do not delete\n"
      "How it was recognized: rule R\n"
      "Delete check: deleting this item is blocked (system folder)\n"
      "\n"
      "Earlier conversation:\n"
      "User: q1\n"
      "Assistant: a1\n"
      "\n"
      "The user's new question: Why?\n";
  // Comparing the whole text also fixes the order of the sections and the blank lines between
  // them, which the partial searches above cannot do.
  EXPECT_EQ(*p, want);
}

TEST(FollowupAnswer, FencesCutAndNoAnswer) {
  kv::set_current_language(kv::Language::En);
  const std::string none = kv::translate("ai.noAnswerRetry");
  auto ans = [](const std::string& s) { return kv::json{{"answer", s}}.dump(); };
  std::string long2001;
  // Each letter takes two bytes, so a cut that counted bytes would stop at half the expected
  // length.
  for (int i = 0; i < 2001; ++i) long2001 += "\xc3\xa9";
  std::string first2000;
  for (int i = 0; i < 2000; ++i) first2000 += "\xc3\xa9";
  // Code fences are removed before the check for emptiness, so a reply that is nothing but a fence
  // counts as no answer. Exactly 2000 characters pass unchanged, while 2001 are cut to 2000 and an
  // ellipsis is added. A missing field, a value that is not a string, a list and plain text all
  // fail.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {ans("  Hello  "), "Hello"},       {ans("```text\nHello\n```"), "Hello"},
      {ans("```"), std::nullopt},        {ans("```json"), std::nullopt},
      {ans("Hello ```  "), "Hello"},     {ans(long2001), first2000 + "\xE2\x80\xA6"},
      {ans(first2000), first2000},       {R"({"other":"x"})", std::nullopt},
      {R"({"answer":3})", std::nullopt}, {"[\"answer\"]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_followup_answer(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text.substr(0, 60);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 60);
      // Every failure gives the message that allows a retry, which the stubbed run below depends
      // on.
      EXPECT_EQ(r.error(), none);
    }
  }

  // The first reply is valid JSON without an answer field, so it fails in parsing and not in the
  // provider call, and still leads to a second attempt.
  ProviderStub stub({std::string(R"({"other":1})"), ans("Fine")});
  testing::internal::CaptureStderr();
  auto r = followup_with_retry(AiProvider::ClaudeCode, "p");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Fine");
  // The provider must be told that this is a follow-up, because the two kinds of question expect
  // different answer shapes.
  EXPECT_TRUE(stub.flags.at(0));
  EXPECT_NE(log.find("[ai] Claude Code follow-up attempt 1 failed: " + none + "; retry\n"),
            std::string::npos)
      << log;
}

TEST(FollowupTurns, ReadsObjectsAndPairsOnly) {
  using kv::json;
  // A turn may be an object, whose extra fields are ignored, or a pair of question and answer;
  // both forms may be mixed in one list.
  EXPECT_EQ(
      turns_from_json(json::parse(R"([{"question":"q","answer":"a","x":1},["q2","a2"]])"))->size(),
      2u);
  // One malformed turn rejects the whole list instead of being skipped. The cases are a top level
  // that is not a list, a missing answer, a question that is not a string, rows of one and three
  // values, and a bare string.
  for (const char* bad : {R"({})", R"([{"question":"q"}])", R"([{"question":1,"answer":"a"}])",
                          R"([["q"]])", R"([["q","a","b"]])", R"(["q"])"})
    EXPECT_FALSE(turns_from_json(json::parse(bad))) << bad;
}

}  // namespace
