/*
 * Tests that parse_page_message accepts invocations and paint reports and refuses malformed
 * messages. Also checks that answer and event scripts carry their values as JSON literals.
 */
#include "app/bridge_message.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(BridgeMessage, ParsesInvocationsAndRejectsOthers) {
  auto m = parse_page_message(
      R"({"id":7,"cmd":"set_overlay_stealth","args":{"hidden":true},"origin":"norvane://localhost"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, PageMessage::Kind::kInvoke);
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->cmd, "set_overlay_stealth");
  EXPECT_EQ(m->args, nlohmann::json({{"hidden", true}}));
  EXPECT_EQ(m->origin, "norvane://localhost");

  auto painted = parse_page_message(R"({"kind":"painted"})");
  ASSERT_TRUE(painted);
  EXPECT_EQ(painted->kind, PageMessage::Kind::kPainted);

  // Empty text, non-JSON, a non-object, a missing or negative id, a non-string cmd, a missing
  // origin and an unknown kind are each refused.
  for (const char* bad :
       {"", "not json", "[]", R"({"cmd":"quit_app","origin":"x"})",
        R"({"id":-1,"cmd":"quit_app","origin":"x"})", R"({"id":1,"cmd":5,"origin":"x"})",
        R"({"id":1,"cmd":"quit_app"})", R"({"kind":"other"})"})
    EXPECT_FALSE(parse_page_message(bad)) << bad;
}

TEST(BridgeMessage, ScriptsCarryValuesAsSafeLiterals) {
  // An ordered_json keeps insertion order, so running stays ahead of error in the text.
  EXPECT_EQ(answer_script(3, nlohmann::ordered_json({{"running", false}, {"error", nullptr}})),
            R"(window.__NORVANE__.__answer(3, true, {"running":false,"error":null});)");
  // An error text travels as a string literal; line separators cannot break the script.
  EXPECT_EQ(answer_script(4, Error{"Command x\");alert(1);// not found \u2028"}),
            "window.__NORVANE__.__answer(4, false, \"Command x\\\");alert(1);// not found "
            "\\u2028\");");
  EXPECT_EQ(
      event_script("transcript", {{"role", "candidate"}, {"text", "Grüße"}}),
      R"(window.__NORVANE__.__event("transcript", {"role":"candidate","text":"Gr\u00fc\u00dfe"});)");
}

}  // namespace
}  // namespace norvane
