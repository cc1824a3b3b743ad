#include "view/result_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "output/result_file.hpp"

namespace speaker_levels::view {
namespace {

// The silence marker as a number, taken from the writer's own text for it so the two cannot drift.
long long silencevalue() {
  static const long long value = [] {
    const std::string_view text = output::silencetext;
    long long parsed = 0;
    std::from_chars(text.data(), text.data() + text.size(), parsed);
    return parsed;
  }();
  return value;
}

// Builds the speakers' lists straight from the parser's events, so a 3-hour file never exists a
// second time as a DOM, and so whole numbers (the silence marker) stay apart from decimals.
class resulthandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit resulthandler(std::vector<levels>& speakers) : speakers_(speakers) {}

  std::string error;

  bool null() override { return notanumber("null"); }
  bool boolean(bool) override { return notanumber("true/false"); }
  bool string(string_t&) override { return notanumber("a string"); }
  bool binary(binary_t&) override { return notanumber("binary data"); }

  bool number_integer(number_integer_t value) override { return wholenumber(std::to_string(value), value); }
  bool number_unsigned(number_unsigned_t value) override { return wholenumber(std::to_string(value), 1); }

  bool number_float(number_float_t value, const string_t& text) override {
    if (depth_ != 2) return notanumber("a number");
    if (!std::isfinite(value)) return fail(where() + " (" + text + ") is out of range");
    speakers_.back().push_back(value);
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return notanumber("an object");
  }

  bool key(string_t& key) override {
    const std::string expected = output::speakerkey(static_cast<long long>(speakers_.size()) + 1);
    if (key != expected)
      return fail("key \"" + key + "\" found where \"" + expected +
                  "\" was expected (keys must be speaker1info, speaker2info, ... in order)");
    speakers_.emplace_back();
    key_ = key;
    expectlist_ = true;
    return true;
  }

  bool end_object() override {
    depth_ = 0;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 1 && expectlist_) {
      depth_ = 2;
      expectlist_ = false;
      return true;
    }
    return notanumber("a list");
  }

  bool end_array() override {
    depth_ = 1;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's message starts with its own error code in brackets, which tells a reader
    // of the file nothing; the byte offset and the description after it do.
    std::string message = ex.what();
    if (const auto close = message.find("] "); message.starts_with("[") && close != std::string::npos)
      message.erase(0, close + 2);
    return fail("invalid JSON at byte " + std::to_string(position) + ": " + message);
  }

 private:
  std::vector<levels>& speakers_;
  std::string key_;
  int depth_ = 0;  // 0 outside everything, 1 inside the object, 2 inside a speaker's list
  bool expectlist_ = false;

  bool fail(std::string reason) {
    if (error.empty()) error = std::move(reason);
    return false;
  }

  std::string where() const { return "reading " + std::to_string(speakers_.back().size()) + " of \"" + key_ + "\""; }

  // A value of the wrong kind; what it should have been depends on where it stands.
  bool notanumber(const std::string& found) {
    if (depth_ == 0) return fail("the top level is " + found + ", not an object");
    if (depth_ == 1) return fail("the value of \"" + key_ + "\" is " + found + ", not a list");
    return fail(where() + " is " + found + ", not a number");
  }

  bool wholenumber(const std::string& text, long long value) {
    if (depth_ != 2) return notanumber("a number");
    if (value != silencevalue())
      return fail(where() + " is the whole number " + text + "; only the silence marker " +
                  std::string(output::silencetext) + " is written without a decimal point");
    speakers_.back().push_back(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
};

}  // namespace

std::vector<levels> parseresult(std::string_view text) {
  std::vector<levels> speakers;
  resulthandler handler(speakers);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
  if (!ok) throw malformedresult(handler.error.empty() ? "invalid JSON" : handler.error);
  return speakers;  // empty for "{}", which the tool writes for a speaker count of 0 or less
}

std::vector<levels> readresultfile(const std::string& path) {
  // A folder opens as a stream that merely reads nothing, which would pass for an empty file.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    throw fileerror("cannot open the result file", path, std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fileerror("cannot open the result file", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw fileerror("cannot read the result file", path, std::strerror(errno));
  try {
    return parseresult(text.str());  // str(), not view(): macOS's libc++ lacks the latter
  } catch (const malformedresult& e) {
    throw fileerror("malformed result file", path, e.what());
  }
}

}  // namespace speaker_levels::view
