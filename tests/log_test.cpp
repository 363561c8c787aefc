/*
 * Checks that debug_quoted wraps text in double quotes and escapes quotes, backslashes, control
 * and invisible characters, running a table of input and expected output pairs through one loop.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "log.hpp"

namespace {

using quorvex::log::debug_quoted;
using namespace std::string_view_literals;

struct QuotedCase {
  std::string_view text;
  std::string_view expected;
};

TEST(DebugQuoted, EscapesLikeTheDebugFormOfAString) {
  // The case holding a NUL uses the sv suffix so the view keeps the bytes after it; a plain
  // literal would end there.
  const QuotedCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"mpsc bounded channel requires buffer > 0", R"("mpsc bounded channel requires buffer > 0")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"it's", R"("it's")"},
      {"tab\tcr\rlf\nnul\0end"sv, R"("tab\tcr\rlf\nnul\0end")"},
      {"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
      {"c1\xC2\x85\xC2\x9F", R"("c1\u{85}\u{9f}")"},
      {"nbsp\xC2\xA0zwsp\xE2\x80\x8B", R"("nbsp\u{a0}zwsp\u{200b}")"},
      {"\xEF\xBB\xBF\xE2\x80\xA8", R"("\u{feff}\u{2028}")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
      {"\xCD\xB8\xEE\x80\x80", R"("\u{378}\u{e000}")"},
      {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets every case run even after one fails, and the streamed input names which one
    // it was.
    EXPECT_EQ(debug_quoted(c.text), c.expected) << "input: " << c.text;
  }
}

}  // namespace
