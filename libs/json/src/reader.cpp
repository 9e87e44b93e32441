/*
 * Reads JSON straight from a byte view with one cursor, index_, and no token stage: a read
 * function peeks at the next byte, picks a branch by it and moves the cursor on. A container is
 * driven in a fixed order: enter, then seq_has_next or map_next_key before each element or member
 * until none follows, then leave, then end_seq or end_map. The first failure is kept in error_ and
 * later ones do not replace it. Line and column are worked out from the cursor only when an error
 * is raised, so where the cursor stands at that moment decides the position reported.
 */
#include "kel/json/reader.hpp"

#include "kel/base/utf8.hpp"
#include "kel/json/object_builder.hpp"

#include "integer_range.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kel::json {

namespace {

// JSON knows just these four blanks; std::isspace would also take form feed and vertical tab and
// would depend on the locale.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Error::display() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Picks plain or exponent notation by the size of the number. The sign is taken off first with
// signbit, so negative zero comes out as "-0.0".
std::string format_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string sign = std::signbit(value) ? "-" : "";
  double a = std::fabs(value);
  if (a == 0) return sign + "0.0";
  // Shortest digits and decimal exponent.
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. 12.5 gives "1.25e+01", from which follow digits "125", exp10 1, kk 2 and k -1.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // value = 0.digits * 10^kk
  int k = kk - n;      // value = digits * 10^k
  std::string out;
  // Whole numbers of up to 16 digits are padded with zeros: 1e15 has kk 16 and is written out in
  // full, while 1e16 has kk 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: "125" with kk 2 gives "12.5".
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get at most four zeros after the point: 0.00001 has kk -4 and stays plain,
    // 0.000001 has kk -5 and becomes "1e-6".
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (n == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    // The exponent counts from the first digit, hence kk - 1: digits "15" with kk 301 give
    // "1.5e300".
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::unsigned_int: return fmt::format("integer `{}`", u);
    case Kind::signed_int: return fmt::format("integer `{}`", i);
    case Kind::floating: return fmt::format("floating point `{}`", format_f64(f));
  }
  return {};
}

// ---------------------------------------------------------------- positions

Position Reader::position_of(std::size_t i) const {
  // peek_position asks for one byte past the cursor, which at the end of input lies outside the
  // buffer. The clamp makes both positions the same there.
  i = std::min(i, input_.size());
  std::string_view before = input_.substr(0, i);
  std::size_t last_nl = before.rfind('\n');
  std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return Position{1 + lines, i - line_start};
}

Position Reader::position() const { return position_of(index_); }
Position Reader::peek_position() const { return position_of(index_ + 1); }

// Returns false so that callers can write `return fail(...)`. Keeping the first error means that a
// caller failing again on the way out does not hide the cause.
bool Reader::set_error(std::string message, Position pos) {
  // A value read through its text has no position of its own to name.
  if (!error_) error_ = Error{std::move(message), source_ == Source::text ? std::optional(pos) : std::nullopt};
  return false;
}

bool Reader::fail(std::string message) { return set_error(std::move(message), position()); }
bool Reader::fail_peek(std::string message) { return set_error(std::move(message), peek_position()); }

bool Reader::fail_missing_field(std::string_view key) { return fail(fmt::format("missing field `{}`", key)); }
bool Reader::fail_duplicate_field(std::string_view key) { return fail(fmt::format("duplicate field `{}`", key)); }
bool Reader::fail_invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

// Consumes the blanks but not the byte it returns, so a fail_peek right after it names that byte.
std::optional<char> Reader::peek_ws() {
  while (index_ < input_.size() && is_ws(input_[index_])) ++index_;
  return peek();
}

// ---------------------------------------------------------------- literals

bool Reader::parse_ident(std::string_view rest) {
  // A wrong byte is consumed before the failure, so the position includes it: "nulx" fails at
  // column 4. What follows the word is not looked at; in "nullx" the x is left for the next read
  // to refuse.
  for (char expected : rest) {
    if (index_ >= input_.size()) return fail("EOF while parsing a value");
    char c = input_[index_++];
    if (c != expected) return fail("expected ident");
  }
  return true;
}

bool Reader::read_null_literal() {
  // The byte is not checked here, so the caller must have seen the 'n' already.
  eat();
  return parse_ident("ull");
}

// The cursor must already be past any blanks, since none are skipped here. A scalar is read to its
// end, so a malformed one reports its own syntax error and a good one places the error behind it:
// `12` read as a string fails at column 2. A list or object is left unread, and the error stands
// before its bracket.
bool Reader::invalid_type(std::string_view expected) {
  if (failed()) return false;
  // The end of input shows up as '\0' and ends in the default branch with "expected value"; the
  // read functions test for the end themselves before they come here.
  char c = peek_or_null();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      bool positive = c != '-';
      // parse_number_literal finds the start of a negative literal one byte back, so the minus has
      // to be consumed first.
      if (!positive) eat();
      if (!parse_number_literal(positive, n)) return false;
      found = n.describe();
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_string_body(s)) return false;
      found = "string " + debug_quote(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek("expected value");
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------- strings

bool Reader::parse_hex4(std::uint32_t& out) {
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return fail("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(input_[index_++]);
    if (d < 0) return fail("invalid escape");
    // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0, 0, 0xE and ends as
    // 0xE9.
    out = out << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (index_ >= input_.size()) return fail("EOF while parsing a string");
  char c = input_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  std::uint32_t n;
  if (!parse_hex4(n)) return false;
  // A trailing surrogate may not come first; on its own it is no character and has no UTF-8 form.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  // Outside the surrogate range one escape is a whole character, so no second one is looked for.
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (index_ >= input_.size()) return fail("EOF while parsing a string");
  if (input_[index_] != '\\') {
    // The offending byte is consumed so that the position from fail includes it.
    eat();
    return fail("unexpected end of hex escape");
  }
  eat();
  if (index_ >= input_.size()) return fail("EOF while parsing a string");
  if (input_[index_] != 'u') {
    eat();
    return fail("unexpected end of hex escape");
  }
  eat();
  std::uint32_t n2;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
  push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// After the opening quote: reads to the closing quote, decoding escapes.
bool Reader::parse_string_body(std::string& out) {
  // Clearing lets callers reuse one buffer for many strings, also after its text has been moved
  // out, as read_any does with its key.
  out.clear();
  for (;;) {
    std::size_t start = index_;
    // Plain bytes are gathered as a run and appended at once; a quote, a backslash or a control
    // byte ends the run.
    while (index_ < input_.size()) {
      unsigned char c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(input_.substr(start, index_ - start));
    if (index_ >= input_.size()) return fail("EOF while parsing a string");
    char c = input_[index_++];
    // The UTF-8 check comes only after the closing quote, so a missing quote, a bad escape or a
    // control character is reported ahead of invalid bytes.
    if (c == '"') break;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Raw bytes must be UTF-8: they end up in paths and in written JSON.
  if (!is_valid_utf8(out)) return fail("invalid unicode code point");
  return true;
}

// parse_string_body without keeping the text: escapes decode into `scratch`
// one at a time. Raw runs are checked as UTF-8 one by one, which equals the
// check of the whole text since an escape always decodes to whole characters.
bool Reader::skip_string_body(std::string& scratch) {
  // Bad UTF-8 is only noted here and reported after the closing quote. Failing at once would put
  // it ahead of a later escape or control character error and break the match with
  // parse_string_body.
  bool valid = true;
  for (;;) {
    std::size_t start = index_;
    while (index_ < input_.size()) {
      unsigned char c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    valid = valid && is_valid_utf8(input_.substr(start, index_ - start));
    if (index_ >= input_.size()) return fail("EOF while parsing a string");
    char c = input_[index_++];
    if (c == '"') break;
    if (c == '\\') {
      // Whatever the buffer held, such as the key of the member being skipped, is lost here. Each
      // escape starts from an empty buffer, so a long string full of escapes does not make it
      // grow.
      scratch.clear();
      if (!parse_escape(scratch)) return false;
      continue;
    }
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
  if (!valid) return fail("invalid unicode code point");
  return true;
}

// `expected` only words the type error. A string that breaks off halfway leaves the part already
// decoded in `out`.
bool Reader::read_string(std::string& out, std::string_view expected) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a value");
  if (*c != '"') return invalid_type(expected);
  eat();
  return parse_string_body(out);
}

// ---------------------------------------------------------------- numbers

namespace {

// The decimal order of a JSON number literal: the value is 0.d... times ten
// to this power, d being its first significant digit.
long decimal_order(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  // Counts the integer digits from the first one that is not zero: "123.4e5" has order 3 + 5 = 8,
  // as it equals 0.1234 times ten to the eighth.
  long order = 0;
  bool significant = false;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    significant = significant || literal[i] != '0';
    if (significant) ++order;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      // Only zeros ahead of the first significant digit lower the order: "0.001" has two of them
      // and order -2.
      if (significant) continue;
      if (literal[i] == '0') --order;
      else significant = true;
    }
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    long exponent = 0;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      exponent = std::min<long>(exponent * 10 + (literal[i] - '0'), 1'000'000'000L);
    }
    order += negative ? -exponent : exponent;
  }
  return order;
}

// The nearest double to a JSON number literal, read the same under every
// process locale (strtod would take the locale's decimal separator).
// Infinity when it is too large; zero when it is too small.
double literal_to_double(std::string_view literal) {
  double value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // The error code alone does not tell too large from too small, but the order does: 1e400 has
  // order 401 and becomes infinity, 1e-400 has order -399 and becomes zero. Numbers within range
  // do not get here, so comparing with zero is enough.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow alike.
    double magnitude = decimal_order(literal) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return literal.starts_with('-') ? -magnitude : magnitude;
  }
  return value;
}

}  // namespace

// `start` is the first byte of the literal, its minus included. The digits are only checked here;
// the value comes from converting the whole text at once, which rounds a single time.
bool Reader::parse_float_tail(std::size_t start, Number& out) {
  // index_ is at '.', 'e' or 'E'.
  if (peek_or_null() == '.') {
    eat();
    bool digit = false;
    while (is_digit(peek_or_null())) {
      eat();
      digit = true;
    }
    // A point needs at least one digit after it: "1." at the end of input is reported as EOF,
    // "1.x" as an invalid number at the x.
    if (!digit) {
      if (index_ < input_.size()) return fail_peek("invalid number");
      return fail_peek("EOF while parsing a value");
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    if (index_ >= input_.size()) return fail("EOF while parsing a value");
    if (!is_digit(input_[index_])) {
      // Consuming the bad byte makes fail name it, just as fail_peek would have done before.
      eat();
      return fail("invalid number");
    }
    while (is_digit(peek_or_null())) eat();
  }
  double v = literal_to_double(input_.substr(start, index_ - start));
  // Only numbers that are too large are refused; one that is too small, such as 1e-400, has become
  // zero and passes.
  if (std::isinf(v)) return fail("number out of range");
  out.kind = Number::Kind::floating;
  out.f = v;
  return true;
}

// The sign, when any, has been consumed; index_ is at the first digit.
bool Reader::parse_number_literal(bool positive, Number& out) {
  // The minus belongs to the text that is converted later, so `start` steps back over it.
  std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= input_.size()) return fail("EOF while parsing a value");
  char first = input_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero stands alone: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
    if (is_digit(peek_or_null())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_or_null())) {
      auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
      // Tests before multiplying whether significand * 10 + digit still fits. For
      // 18446744073709551615 the last step compares 1844674407370955161 with an equal bound and
      // fits; with a final 6 the bound is one lower and overflow is set. The remaining digits are
      // still consumed, so that the whole literal can be converted as text.
      if (!overflow && (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)) overflow = true;
      eat();
      if (!overflow) significand = significand * 10 + digit;
    }
  } else {
    return fail("invalid number");
  }
  char next = peek_or_null();
  if (overflow || next == '.' || next == 'e' || next == 'E') {
    // An integer past the unsigned 64-bit range becomes floating point, so an integer field
    // refuses 18446744073709551616 as the wrong type and not as the wrong value.
    if (overflow && next != '.' && next != 'e' && next != 'E') {
      double v = literal_to_double(input_.substr(start, index_ - start));
      if (std::isinf(v)) return fail("number out of range");
      out.kind = Number::Kind::floating;
      out.f = v;
      return true;
    }
    return parse_float_tail(start, out);
  }
  if (positive) {
    out.kind = Number::Kind::unsigned_int;
    out.u = significand;
    return true;
  }
  // "-0" and magnitudes past the signed range are floating point.
  if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    out.kind = Number::Kind::floating;
    // "-0" becomes -0.0, as an integer would lose the sign; integer fields therefore refuse it as
    // floating point.
    out.f = -static_cast<double>(significand);
    if (significand > 0) out.f = literal_to_double(input_.substr(start, index_ - start));
    return true;
  }
  out.kind = Number::Kind::signed_int;
  // The subtraction is done unsigned because the magnitude 9223372036854775808 has no positive
  // int64_t form; it wraps and converts to the lowest int64_t.
  out.i = static_cast<std::int64_t>(0 - significand);
  return true;
}

bool Reader::read_number(Number& out, std::string_view expected) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a value");
  // A minus settles that a number is meant: "-x" fails as an invalid number and not with a type
  // error that uses `expected`.
  if (*c == '-') {
    eat();
    return parse_number_literal(false, out);
  }
  if (is_digit(*c)) return parse_number_literal(true, out);
  return invalid_type(expected);
}

namespace {
// The literal is consumed in full before the range is tested, so a range error stands behind it:
// 4294967296 read as u32 fails at column 10. `out` is written only when the number fits.
template <class T>
bool read_integer(Reader& r, T& out, std::string_view expected) {
  Number n;
  if (!r.read_number(n, expected)) return false;
  auto in_range = integer_from(n, out, expected);
  if (!in_range) return r.fail(std::move(in_range.error()));
  return true;
}
}  // namespace

bool Reader::read_i64(std::int64_t& out) { return read_integer(*this, out, "i64"); }
bool Reader::read_u64(std::uint64_t& out) { return read_integer(*this, out, "u64"); }
bool Reader::read_u32(std::uint32_t& out) { return read_integer(*this, out, "u32"); }

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    // Integers are accepted for a floating field. Those past 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992.
    case Number::Kind::unsigned_int: out = static_cast<double>(n.u); break;
    case Number::Kind::signed_int: out = static_cast<double>(n.i); break;
    case Number::Kind::floating: out = n.f; break;
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a value");
  if (*c == 't') {
    eat();
    // `out` is written only once the whole word has matched, so "trux" leaves it as it was.
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (*c == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return invalid_type("a boolean");
}

bool Reader::read_unit() {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a value");
  if (*c == 'n') return read_null_literal();
  return invalid_type("unit");
}

// ---------------------------------------------------------------- containers

bool Reader::enter() {
  // The counter starts at 128, so the 127th open level leaves 1 and the next one reaches 0 and is
  // refused. The count is then put back and the bracket stays unread, so the error names it. Each
  // successful enter needs a leave when its container ends, or later siblings would run into the
  // limit.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_peek("recursion limit exceeded");
  }
  eat();
  return true;
}

bool Reader::seq_has_next(SeqState& state, bool& has) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a list");
  // The bracket is left for end_seq, so asking again at the end of a list gives the same answer.
  if (*c == ']') {
    has = false;
    return true;
  }
  if (state.first) {
    state.first = false;
    has = true;
    // Counted when the element is announced, before it is read; end_seq relies on this number for
    // the length it reports.
    ++state.count;
    return true;
  }
  if (*c != ',') return fail_peek("expected `,` or `]`");
  eat();
  auto d = peek_ws();
  if (!d) return fail_peek("EOF while parsing a value");
  // After a comma an element must follow, so "[1,]" is refused here, before an element reader sees
  // the bracket.
  if (*d == ']') return fail_peek("trailing comma");
  has = true;
  ++state.count;
  return true;
}

// The elements after the `read` ones are skipped to learn the whole length.
bool Reader::fail_longer_seq(std::size_t read) {
  // Starts at the comma after the elements already read: for two fields and the list [1,2,3,4] it
  // begins at 2, skips two more and reports length 4.
  std::size_t length = read;
  while (peek_ws() == ',') {
    eat();
    if (!skip_value()) return false;
    ++length;
  }
  return fail_invalid_length(length, "fewer elements in array");
}

bool Reader::end_seq(const SeqState& state) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a list");
  if (*c == ']') {
    eat();
    return true;
  }
  // The comma must still be unread here, because fail_longer_seq counts one element for each comma
  // it meets.
  if (source_ == Source::value && *c == ',') return fail_longer_seq(state.count);
  if (*c == ',') {
    eat();
    // One more look tells "[1,]" from "[1,2]" when a single element is wanted: the first is a
    // trailing comma, the second trailing characters, with the position at the byte after the
    // comma and any blanks.
    auto d = peek_ws();
    if (d && *d == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  return fail_peek("trailing characters");
}

bool Reader::map_next_key(MapState& state, std::string& key, bool& has) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing an object");
  if (*c == '}') {
    has = false;
    return true;
  }
  // A comma counts as a separator only after the first member. In "{,": the second branch is
  // taken, the comma stays, and it fails below as a key that is not a string.
  if (*c == ',' && !state.first) {
    eat();
    c = peek_ws();
  } else if (state.first) {
    state.first = false;
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (!c) return fail_peek("EOF while parsing a value");
  // An empty object has returned above, so a '}' at this point can only follow a comma.
  if (*c == '}') return fail_peek("trailing comma");
  if (*c != '"') return fail_peek("key must be a string");
  eat();
  if (!parse_string_body(key)) return false;
  has = true;
  return true;
}

bool Reader::map_colon() {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing an object");
  if (*c != ':') return fail_peek("expected `:`");
  eat();
  return true;
}

bool Reader::end_map() {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing an object");
  if (*c == '}') {
    eat();
    return true;
  }
  if (*c == ',') return fail_peek("trailing comma");
  return fail_peek("trailing characters");
}

bool Reader::end_input() {
  if (failed()) return false;
  // The value readers stop right after their value: "1 2" reads as 1, and it is this call that
  // refuses the 2.
  if (peek_ws()) return fail_peek("trailing characters");
  return true;
}

// ---------------------------------------------------------------- any value

// Checks a value as read_any does (same errors, same positions) without
// building it, so that an unknown key's value costs no memory however large
// it is. `scratch` holds keys and escapes, one buffer for all levels.
bool Reader::skip_value() {
  std::string scratch;
  return skip_any(scratch);
}

bool Reader::skip_any(std::string& scratch) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a value");
  switch (*c) {
    case 'n': return read_null_literal();
    case 't':
    case 'f': {
      // The value is dropped, but the word is still checked in full.
      bool b;
      return read_bool(b);
    }
    case '"': eat(); return skip_string_body(scratch);
    case '[': {
      // enter also bounds the recursion, so deeply nested input fails with an error before it can
      // use up the stack.
      if (!enter()) return false;
      SeqState st;
      bool has;
      while (seq_has_next(st, has) && has) {
        if (!skip_any(scratch)) return false;
      }
      if (failed()) return false;
      leave();
      return end_seq(st);
    }
    case '{': {
      if (!enter()) return false;
      MapState st;
      bool has;
      // The key shares the buffer with everything inside its value and is overwritten there;
      // nothing needs it once it has been checked.
      while (map_next_key(st, scratch, has) && has) {
        if (!map_colon() || !skip_any(scratch)) return false;
      }
      if (failed()) return false;
      leave();
      return end_map();
    }
    default: {
      if (*c == '-' || is_digit(*c)) {
        // The number is converted although it is dropped, so an out-of-range literal such as 1e400
        // fails even under an unknown key.
        Number n;
        return read_number(n, "any value");
      }
      return fail_peek("expected value");
    }
  }
}

bool Reader::read_any(Value& out) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      if (!read_null_literal()) return false;
      out = nullptr;
      return true;
    case 't':
    case 'f': {
      bool b;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case '"': {
      std::string s;
      eat();
      if (!parse_string_body(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      // A list is built in place, so a failure further on leaves the elements read so far in
      // `out`; an object is assigned only when it is complete.
      out = Value::array();
      SeqState st;
      bool has;
      while (seq_has_next(st, has) && has) {
        Value element;
        if (!read_any(element)) return false;
        out.push_back(std::move(element));
      }
      if (failed()) return false;
      leave();
      return end_seq(st);
    }
    case '{': {
      if (!enter()) return false;
      // Duplicate keys are not an error here: {"a":1,"b":2,"a":3} gives a = 3 followed by b = 2.
      // Records refuse them instead.
      ObjectBuilder members;
      MapState st;
      bool has;
      std::string key;
      while (map_next_key(st, key, has) && has) {
        Value v;
        if (!map_colon() || !read_any(v)) return false;
        members.set(std::move(key), std::move(v));
      }
      if (failed()) return false;
      leave();
      if (!end_map()) return false;
      out = std::move(members).take();
      return true;
    }
    default: {
      if (*c == '-' || is_digit(*c)) {
        Number n;
        if (!read_number(n, "any value")) return false;
        // Each kind keeps its own storage type, which lets number_of in held.cpp recover it and
        // word its errors alike.
        switch (n.kind) {
          case Number::Kind::unsigned_int: out = n.u; break;
          case Number::Kind::signed_int: out = n.i; break;
          case Number::Kind::floating: out = n.f; break;
        }
        return true;
      }
      return fail_peek("expected value");
    }
  }
}

// ---------------------------------------------------------------- enums

std::string Reader::unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    // Three or more names are joined by commas alone: "one of `a`, `b`, `c`".
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

// Whether the object at the next byte has exactly one member: reads ahead
// and comes back. Only for values, whose text is well-formed.
bool Reader::has_one_member() {
  const std::size_t start = index_;
  // The brace is consumed without enter, so this look-ahead leaves the nesting count alone for the
  // enter that follows in read_unit_variant.
  eat();
  bool one = false;
  if (peek_ws() == '"') {
    eat();
    std::string key;
    one = parse_string_body(key) && map_colon() && skip_value() && peek_ws() == '}';
  }
  // Only the cursor goes back. An error raised on the way would stay in the reader, which is why
  // the text has to be well-formed.
  index_ = start;
  return one;
}

bool Reader::read_unit_variant(std::span<const std::string_view> names, std::size_t& index) {
  if (failed()) return false;
  auto c = peek_ws();
  if (!c) return fail_peek("EOF while parsing a value");
  // Writes index as soon as the name matches; in the object form a later failure, such as a member
  // value other than null, leaves it changed.
  auto lookup = [&](const std::string& text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return true;
      }
    }
    return fail(unknown_variant_message(text, names));
  };
  if (*c == '"') {
    eat();
    std::string text;
    if (!parse_string_body(text)) return false;
    return lookup(text);
  }
  if (source_ == Source::value) {
    if (*c != '{') return invalid_type("string or map");
    // The member count is tested before the name, so an object with two members gets this message
    // even when its first key is unknown.
    if (!has_one_member()) return fail("invalid value: map, expected map with a single key");
  }
  if (*c != '{') return fail_peek("expected value");
  if (!enter()) return false;
  auto k = peek_ws();
  if (!k) return fail_peek("EOF while parsing a value");
  if (*k != '"') return fail_peek("expected value");
  eat();
  std::string text;
  if (!parse_string_body(text) || !lookup(text)) return false;
  // Only null may stand under the name: {"a": 1} fails with an invalid type that expects unit.
  if (!map_colon() || !read_unit()) return false;
  leave();
  auto e = peek_ws();
  if (!e) return fail("EOF while parsing an object");
  // A second member ends here when reading text: {"a":null,"b":null} fails with "expected value"
  // just after the comma.
  if (*e != '}') {
    eat();
    return fail("expected value");
  }
  eat();
  return true;
}

}  // namespace kel::json
