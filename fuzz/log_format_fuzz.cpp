// Text and JSON log lines of arbitrary events: any time, level, target,
// message and fields (strings, numbers, display values), invalid UTF-8
// included. Checked against oracles written independently of the formatter:
//   - the timestamp is the UTC time of the event (gmtime_r);
//   - a text line is exactly timestamp, level, target, message and fields, with
//     only BEL, BS, FF, ESC, DEL and the C1 controls of the message escaped
//     (tab, line feed and the other C0 controls stay as they are, by design);
//   - a string field is in the debug form: no raw control character, and
//     undoing its escapes gives the (lossily decoded) value back;
//   - colours add SGR sequences and nothing else;
//   - a JSON line is one line that parses, holding exactly the keys
//     timestamp, level, message, the fields in order, target, with the values
//     given.
#include <fuzzer/FuzzedDataProvider.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "log/format.hpp"

namespace {

namespace log = quorvex::log;
using log::Level;
using Clock = std::chrono::system_clock;

std::string expected_timestamp(Clock::time_point time) {
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  const time_t as_time_t = seconds;
  struct tm parts{};
  gmtime_r(&as_time_t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, rest / 1000);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    default: return "TRACE";
  }
}

// The message as a text line shows it.
std::string expected_message(std::string_view message) {
  std::string out;
  for (std::size_t pos = 0; pos < message.size();) {
    const fuzz::CodePoint point = fuzz::read_code_point(message, pos);
    const char32_t code = point.code;
    if (code == 0x07 || code == 0x08 || code == 0x0C || code == 0x1B || code == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
    } else if (code >= 0x80 && code <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(code));
    } else {
      fuzz::append_utf8(out, code);
    }
    pos += point.length;
  }
  return out;
}

// Checks the debug form of `value` and gives the text it stands for.
void check_debug_quoted(std::string_view quoted, std::string_view value) {
  const std::string note = "\n  value: " + fuzz::shown(value) + "\n  quoted: " + fuzz::shown(quoted);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "between double quotes" + note);
  FUZZ_CHECK(fuzz::valid_utf8(quoted), "the debug form is valid UTF-8" + note);
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string unescaped;
  for (std::size_t pos = 0; pos < inner.size();) {
    const fuzz::CodePoint point = fuzz::read_code_point(inner, pos);
    const char32_t code = point.code;
    pos += point.length;
    FUZZ_CHECK(code >= 0x20 && code != 0x7F && !(code >= 0x80 && code <= 0x9F) && code != '"',
               "no raw control character or quote" + note);
    if (code != '\\') {
      fuzz::append_utf8(unescaped, code);
      continue;
    }
    FUZZ_CHECK(pos < inner.size(), "an escape is complete" + note);
    const char kind = inner[pos++];
    switch (kind) {
      case '0': unescaped += '\0'; break;
      case 't': unescaped += '\t'; break;
      case 'r': unescaped += '\r'; break;
      case 'n': unescaped += '\n'; break;
      case '"': unescaped += '"'; break;
      case '\\': unescaped += '\\'; break;
      case 'u': {
        FUZZ_CHECK(pos < inner.size() && inner[pos] == '{', "\\u{ opens the code" + note);
        const std::size_t close = inner.find('}', pos);
        FUZZ_CHECK(close != std::string_view::npos, "\\u{ is closed" + note);
        const std::string_view hex = inner.substr(pos + 1, close - pos - 1);
        FUZZ_CHECK(!hex.empty() && hex.size() <= 6 && hex.front() != '0', "minimal hexadecimal digits" + note);
        char32_t escaped = 0;
        for (const char digit : hex) {
          const bool decimal = digit >= '0' && digit <= '9';
          FUZZ_CHECK(decimal || (digit >= 'a' && digit <= 'f'), "lower-case hexadecimal" + note);
          escaped = escaped * 16 + static_cast<char32_t>(decimal ? digit - '0' : digit - 'a' + 10);
        }
        fuzz::append_utf8(unescaped, escaped);
        pos = close + 1;
        break;
      }
      default:
        FUZZ_CHECK(false, "a known escape" + note);
    }
  }
  FUZZ_CHECK(unescaped == fuzz::lossy(value), "undoing the escapes gives the value" + note);
}

// The top-level keys and values of one JSON object, in order; anything nested
// or malformed is a failure.
using JsonValue = std::variant<std::string, std::uint64_t>;
struct JsonPair {
  std::string key;
  JsonValue value;
  bool operator==(const JsonPair&) const = default;
};

class TopLevelPairs : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<JsonPair> pairs;
  bool malformed = false;

  bool null() override { return unexpected(); }
  bool boolean(bool) override { return unexpected(); }
  bool number_integer(number_integer_t) override { return unexpected(); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t, const string_t&) override { return unexpected(); }
  bool string(string_t& value) override { return add(value); }
  bool binary(binary_t&) override { return unexpected(); }
  bool start_object(std::size_t) override { return ++depth_ == 1 || unexpected(); }
  bool key(string_t& key) override {
    key_ = key;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return unexpected(); }
  bool end_array() override { return unexpected(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return unexpected();
  }

 private:
  bool unexpected() {
    malformed = true;
    return false;
  }
  bool add(JsonValue value) {
    if (depth_ != 1) return unexpected();
    pairs.push_back({key_, std::move(value)});
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

struct FieldInput {
  std::string name;
  int kind;  // 0 string, 1 number, 2 display
  std::string text;
  std::uint64_t number;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Clock::time_point time{std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>()))};
  const Level level = input.PickValueInArray({Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace});
  const std::string target = input.ConsumeRandomLengthString(40);
  const bool has_message = input.ConsumeBool();
  const std::string message = input.ConsumeRandomLengthString(400);
  std::vector<FieldInput> inputs(input.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (FieldInput& field : inputs) {
    field.name = input.ConsumeRandomLengthString(20);
    field.kind = input.ConsumeIntegralInRange(0, 2);
    field.text = input.ConsumeRandomLengthString(100);
    field.number = input.ConsumeIntegral<std::uint64_t>();
  }

  std::vector<log::Field> fields;
  for (const FieldInput& field : inputs) {
    log::Value value = std::string_view(field.text);
    if (field.kind == 1) value = field.number;
    if (field.kind == 2) value = log::Display{field.text};
    fields.push_back({field.name, value});
  }
  const log::Event event{level, target, has_message ? std::optional<std::string_view>(message) : std::nullopt,
                         fields};
  const std::string timestamp = expected_timestamp(time);

  // Text line, without colours: built piece by piece from the oracle.
  log::Buffer text_line;
  log::format_text_line(text_line, time, false, event);
  const std::string text = fmt::to_string(text_line);
  std::string expected = timestamp + " ";
  expected += level == Level::Info ? " INFO" : level == Level::Warn ? " WARN" : std::string(level_name(level));
  expected += " " + target + ": ";
  bool first = true;
  if (has_message) {
    expected += expected_message(message);
    first = false;
  }
  bool raw_escape_given = target.find('\x1b') != std::string::npos;
  for (const FieldInput& field : inputs) {
    if (!first) expected += ' ';
    first = false;
    expected += field.name + "=";
    raw_escape_given |= field.name.find('\x1b') != std::string::npos;
    if (field.kind == 0) {
      const std::string quoted = log::debug_quoted(field.text);
      check_debug_quoted(quoted, field.text);
      expected += quoted;
    } else if (field.kind == 1) {
      expected += std::to_string(field.number);
    } else {
      expected += field.text;
      raw_escape_given |= field.text.find('\x1b') != std::string::npos;
    }
  }
  expected += '\n';
  FUZZ_CHECK(text == expected, "text line\n  got:      " + fuzz::shown(text) + "\n  expected: " + fuzz::shown(expected));

  // Text line with colours: the same line plus SGR sequences.
  if (!raw_escape_given) {
    log::Buffer coloured;
    log::format_text_line(coloured, time, true, event);
    const std::string coloured_text = fmt::to_string(coloured);
    FUZZ_CHECK(fuzz::without_sgr(coloured_text) == text,
               "coloured text line\n  got: " + fuzz::shown(coloured_text) + "\n  plain: " + fuzz::shown(text));
  }

  // JSON line: one line, one object, exactly the keys and values given.
  log::Buffer json_line;
  log::format_json_line(json_line, time, event);
  const std::string json = fmt::to_string(json_line);
  const std::string json_note = "\n  line: " + fuzz::shown(json);
  FUZZ_CHECK(json.ends_with('\n') && json.find('\n') == json.size() - 1, "one JSON line" + json_note);
  TopLevelPairs parsed;
  const bool ok = nlohmann::json::sax_parse(json.substr(0, json.size() - 1), &parsed);
  FUZZ_CHECK(ok && !parsed.malformed, "the JSON line parses as one flat object" + json_note);
  std::vector<JsonPair> expected_pairs = {{"timestamp", timestamp}, {"level", std::string(level_name(level))}};
  if (has_message) expected_pairs.push_back({"message", fuzz::lossy(message)});
  for (const FieldInput& field : inputs) {
    JsonValue value = fuzz::lossy(field.text);
    if (field.kind == 1) value = field.number;
    expected_pairs.push_back({fuzz::lossy(field.name), value});
  }
  expected_pairs.push_back({"target", fuzz::lossy(target)});
  FUZZ_CHECK(parsed.pairs == expected_pairs, "the JSON object holds exactly the event" + json_note);
  return 0;
}
