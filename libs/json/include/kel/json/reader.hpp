#pragma once
// A pull reader over a byte buffer that produces the record reader's exact
// messages, each with the position at which reading stopped.
//
// Reading a value that was already parsed (a command's argument) goes
// through its compact text with Source::value: its messages are then those
// of reading values, without a position, and a list with more elements than
// its type takes fails with "invalid length N, expected fewer elements in
// array" (N its whole length) instead of text's "trailing characters".
//
// Positions: lines count from 1; the column is the number of bytes read on the
// current line (so 0 right after a line break). An error names either the
// position after the last byte read ("at" position) or, for errors about the
// next byte, the position just after that byte ("peek" position).
//
// Every read function returns false on failure and leaves the first error in
// the reader; once failed, a reader stays failed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kel::json {

using Value = nlohmann::ordered_json;

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;
  std::optional<Position> position;
  // The message followed by " at line L column C" when the position is known.
  std::string display() const;
};

// What a number literal turned out to be.
struct Number {
  enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;  // unsigned_int
  std::int64_t i = 0;   // signed_int (always negative)
  double f = 0;         // floating
  // "integer `5`" or "floating point `1.0`", as in the reader's messages.
  std::string describe() const;
};

class Reader {
 public:
  static constexpr int kDepthLimit = 128;  // 127 nested levels are accepted

  enum class Source { text, value };

  explicit Reader(std::string_view input, Source source = Source::text) : input_(input), source_(source) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }

  // --- bytes and positions
  // Skips white space; the next byte, or none at the end of input.
  std::optional<char> peek_ws();
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  Position position() const;       // after the last byte read
  Position peek_position() const;  // after the next byte

  // --- raising errors (always return false)
  bool fail(std::string message);       // at position()
  bool fail_peek(std::string message);  // at peek_position()
  // "invalid type: {found}, expected {expected}" for the value that starts at
  // the next byte, reading that value when it is a scalar.
  bool invalid_type(std::string_view expected);
  // The position-less errors of record readers, placed at position().
  bool fail_missing_field(std::string_view key);
  bool fail_duplicate_field(std::string_view key);
  bool fail_invalid_length(std::size_t length, std::string_view expected);

  // --- scalars (each expects the value to start at the next non-blank byte)
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expected);
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_f64(double& out);
  // "null", and nothing else ("unit" in the reader's words).
  bool read_unit();
  // After a peeked 'n': consumes "null" (errors: "expected ident", EOF).
  bool read_null_literal();

  // --- any value
  bool skip_value();
  bool read_any(Value& out);

  // --- containers
  // Consumes '[' or '{' and counts one nesting level.
  bool enter();
  void leave() { ++remaining_depth_; }

  struct SeqState {
    bool first = true;
    std::size_t count = 0;  // elements announced so far
  };
  // Whether another element follows (consumes the comma before it).
  bool seq_has_next(SeqState& state, bool& has);
  // Consumes ']' or fails with "trailing characters"/"trailing comma"/EOF
  // (a value: "invalid length N, expected fewer elements in array").
  bool end_seq(const SeqState& state);

  struct MapState {
    bool first = true;
  };
  // Reads the next key, or reports that the object ends (the '}' is not consumed).
  bool map_next_key(MapState& state, std::string& key, bool& has);
  bool map_colon();
  bool end_map();

  // At the top level: only white space may follow.
  bool end_input();

  // Reads a unit-variant enumeration: a string naming one of `names`, or a
  // one-member object {"name": null}. Gives the index of the name. (A value
  // that is neither: "invalid type: ..., expected string or map", and
  // "invalid value: map, expected map with a single key".)
  bool read_unit_variant(std::span<const std::string_view> names, std::size_t& index);
  // "unknown variant `x`, expected `a` or `b`" (or "one of ..." for more).
  static std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

 private:
  std::optional<char> peek() const {
    return index_ < input_.size() ? std::optional<char>(input_[index_]) : std::nullopt;
  }
  char peek_or_null() const { return index_ < input_.size() ? input_[index_] : '\0'; }
  Position position_of(std::size_t index) const;
  bool set_error(std::string message, Position pos);
  bool fail_longer_seq(std::size_t read);
  bool has_one_member();
  bool parse_ident(std::string_view rest);
  bool parse_string_body(std::string& out);
  bool skip_string_body(std::string& scratch);
  bool skip_any(std::string& scratch);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint32_t& out);
  bool parse_number_literal(bool positive, Number& out);
  bool parse_float_tail(std::size_t start, Number& out);

  std::string_view input_;
  Source source_;
  std::size_t index_ = 0;
  int remaining_depth_ = kDepthLimit;
  std::optional<Error> error_;
};

// Rust-style debug quoting of a string, as used in "invalid type: string \"x\"".
std::string debug_quote(std::string_view text);
// Shortest round-trip form of a double with a decimal point ("1.0", "1e20").
std::string format_f64(double value);

}  // namespace kel::json
