// The RUST_LOG directive parser over any text. Never a crash; and:
//   - each notice is "ignoring `<piece>`: <reason>" for one of the non-empty
//     comma-separated pieces, in input order, with one of the known reasons;
//   - when every piece was refused, the default (INFO for every target) holds;
//   - no target is shown a level above max_level(), and a target shown a
//     level is shown every less verbose level too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "log/filter.hpp"

namespace {

namespace log = quorvex::log;
using log::Level;

constexpr std::string_view invalid_directive = "invalid filter directive";
constexpr std::string_view invalid_level =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";
constexpr std::string_view invalid_field = "invalid field filter: error parsing regex `";
constexpr std::array<std::string_view, 7> regex_errors = {
    "incomplete escape sequence", "unopened group", "unclosed character class",
    "repetition operator missing expression", "unclosed counted repetition", "invalid counted repetition",
    "unclosed group"};

std::vector<std::string_view> pieces_of(std::string_view directives) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    if (comma > start) pieces.push_back(directives.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

// The lengths (line end included) of every known reason for `piece` that
// `rest` may begin with; a regular expression reason quotes part of the piece,
// which may itself look like the end of a reason, so there can be several.
std::vector<std::size_t> reason_lengths(std::string_view rest, std::string_view piece) {
  std::vector<std::size_t> lengths;
  for (const std::string_view fixed : {invalid_directive, invalid_level}) {
    if (rest.starts_with(fixed) && rest.substr(fixed.size()).starts_with('\n')) lengths.push_back(fixed.size() + 1);
  }
  if (!rest.starts_with(invalid_field)) return lengths;
  // "...regex `<value>`: <error>\n" where the value is a part of the piece.
  const std::string_view after = rest.substr(invalid_field.size());
  for (std::size_t value_end = 0; value_end <= piece.size() && value_end < after.size(); ++value_end) {
    if (piece.find(after.substr(0, value_end)) == std::string_view::npos) break;
    const std::string_view tail = after.substr(value_end);
    for (const std::string_view error : regex_errors) {
      const std::string ending = "`: " + std::string(error) + "\n";
      if (tail.starts_with(ending)) lengths.push_back(invalid_field.size() + value_end + ending.size());
    }
  }
  return lengths;
}

// Whether `notices` is exactly a notice for some of `pieces`, in their order;
// `refused` is then how many pieces have one.
bool notices_match(std::string_view notices, std::span<const std::string_view> pieces, std::size_t& refused) {
  if (pieces.empty()) return notices.empty();
  const std::string_view piece = pieces.front();
  const std::string head = "ignoring `" + std::string(piece) + "`: ";
  if (notices.starts_with(head)) {
    for (const std::size_t length : reason_lengths(notices.substr(head.size()), piece)) {
      std::size_t later = 0;
      if (notices_match(notices.substr(head.size() + length), pieces.subspan(1), later)) {
        refused = later + 1;
        return true;
      }
    }
  }
  return notices_match(notices, pieces.subspan(1), refused);
}

constexpr std::array<Level, 5> levels = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view directives(reinterpret_cast<const char*>(data), size);
  const std::string note = "\n  RUST_LOG: " + fuzz::shown(directives);
  std::string notices;
  const log::Filter filter = log::Filter::parse(directives, notices);
  const std::string notes = note + "\n  notices: " + fuzz::shown(notices);

  // Every notice names a piece, in order, and gives a known reason.
  const std::vector<std::string_view> pieces = pieces_of(directives);
  std::size_t refused = 0;
  FUZZ_CHECK(notices_match(notices, pieces, refused), "every notice belongs to a piece of the input" + notes);

  const std::vector<std::string> targets = {"quorvex",
                                            "quorvex::quorvex_client",
                                            "quorvex::quorvex_server",
                                            "quorvex::aggregator",
                                            "quorvex::output",
                                            "",
                                            std::string(directives.substr(0, directives.find_first_of(",=[")))};
  if (refused == pieces.size()) {
    FUZZ_CHECK(filter.max_level() == Level::Info, "without directives the filter is INFO" + notes);
    for (const std::string& target : targets) {
      FUZZ_CHECK(filter.target_enabled(Level::Info, target), "INFO shown by default" + notes);
      FUZZ_CHECK(!filter.target_enabled(Level::Debug, target), "DEBUG hidden by default" + notes);
    }
  }
  for (const std::string& target : targets) {
    bool shown_so_far = true;
    for (const Level level : levels) {
      const bool shown = filter.target_enabled(level, target);
      if (shown) {
        FUZZ_CHECK(level <= filter.max_level(), "nothing shown above max_level" + notes + "\n  target: " + target);
        FUZZ_CHECK(shown_so_far, "a shown level implies every less verbose one" + notes + "\n  target: " + target);
      }
      shown_so_far = shown;
    }
  }
  return 0;
}
