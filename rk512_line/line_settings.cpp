/*
 * Turns the text of one configuration setting into a checked value in LineSettings, and turns
 * finished settings into what the engine and the time calculations need. apply_line_setting picks
 * a setter by key, and the setter parses the value through a Checker, which holds the key and
 * value for the error message. The caller's settings change only when the whole value is accepted,
 * so a failed call leaves them as they were and explains itself in the error string.
 * apply_procedure_qvz belongs after the last setting and before engine_settings, which copies the
 * times.
 */
#include "line_settings.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "parse_numbers.h"

namespace rk512::line {

namespace {

// A whole unsigned decimal number within [low, high], of at most 9 digits.
// No sign, no blanks: the tokenizer has split those off already, and
// anything else is a typo.
bool parse_decimal(std::string_view text, long low, long high, long* value) {
  // Nine digits stay below 2^31, so the number fits a long even where long has 32 bits.
  return parse::decimal(text, 9, low, high, value);
}

// Folds only A to Z, independent of the locale, and is defined for negative char values, where
// std::tolower is not.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_any_case(std::string_view text, std::string_view word) {
  // The sizes are compared first because this form of std::equal reads as many characters from
  // word as text has.
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

std::string range_text(long low, long high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

// Keeps a view of the value and a pointer to the error string, so it must not outlive either.
class Checker {
 public:
  Checker(rc::Key key, std::string_view value, std::string* error)
      : key_(key), value_(value), error_(error) {}

  bool number(long low, long high, const char* what, long* result) const {
    if (parse_decimal(value_, low, high, result)) return true;
    return fail(std::string("is not ") + what + " from " + range_text(low, high));
  }

  // Returns false in every case, so that a setter can report and fail in one return statement.
  bool fail(const std::string& reason) const {
    *error_ = std::string(rc::key_name(key_)) + " " + printable(value_) + " " + reason;
    return false;
  }

 private:
  rc::Key key_;
  std::string_view value_;
  std::string* error_;
};

bool set_baud(const Checker& check, std::string_view value, LineSettings* s) {
  long rate = 0;
  // A number that is in range but not in the list ends in the same message as text that is no
  // number.
  if (parse_decimal(value, 1, 999999, &rate) &&
      std::find(std::begin(kStandardRates), std::end(kStandardRates), rate) !=
          std::end(kStandardRates)) {
    s->baud = static_cast<int>(rate);
    return true;
  }
  std::string list;
  for (const int r : kStandardRates) list += (list.empty() ? "" : ", ") + std::to_string(r);
  return check.fail("is not a standard rate: " + list);
}

bool set_parity(const Checker& check, std::string_view value, LineSettings* s) {
  if (equals_any_case(value, "e") || equals_any_case(value, "even")) {
    s->parity = Parity::kEven;
  } else if (equals_any_case(value, "o") || equals_any_case(value, "odd")) {
    s->parity = Parity::kOdd;
  } else if (equals_any_case(value, "n") || equals_any_case(value, "none")) {
    s->parity = Parity::kNone;
  } else {
    return check.fail("is not E, O, N, even, odd or none");
  }
  return true;
}

bool set_flow(const Checker& check, std::string_view value, LineSettings* s) {
  if (equals_any_case(value, "none")) {
    s->flow = Flow::kNone;
  } else if (equals_any_case(value, "rtscts")) {
    s->flow = Flow::kRtsCts;
  } else if (equals_any_case(value, "xonxoff")) {
    // XON and XOFF are 0x11 and 0x13, which occur in the data: the driver
    // would swallow them.
    return check.fail("cannot be used: 0x11 and 0x13 occur in the data; take none or rtscts");
  } else {
    return check.fail("is not none or rtscts");
  }
  return true;
}

bool set_priority(const Checker& check, std::string_view value, LineSettings* s) {
  if (equals_any_case(value, "low")) {
    s->priority = Priority::kLow;
  } else if (equals_any_case(value, "high")) {
    s->priority = Priority::kHigh;
  } else {
    return check.fail("is not low or high");
  }
  return true;
}

bool set_time(const Checker& check, std::chrono::milliseconds* target) {
  long ms = 0;
  if (!check.number(kMinTimeMs, kMaxTimeMs, "a number of milliseconds", &ms)) return false;
  *target = std::chrono::milliseconds(ms);
  return true;
}

// The cast to int loses nothing, since parse_decimal takes at most nine digits.
bool set_count(const Checker& check, long low, long high, const char* what, int* target) {
  long n = 0;
  if (!check.number(low, high, what, &n)) return false;
  *target = static_cast<int>(n);
  return true;
}

}  // namespace

// Without a default label, a compiler that checks switches over enums can point out a new key that
// is not sorted in here.
bool is_line_key(rc::Key key) {
  switch (key) {
    case rc::Key::kDebug:
    case rc::Key::kIoDebug:
    case rc::Key::kBaud:
    case rc::Key::kParity:
    case rc::Key::kFlow:
    case rc::Key::kZvz:
    case rc::Key::kQvz:
    case rc::Key::kBwz:
    case rc::Key::kMmode:
    case rc::Key::kTds:
    case rc::Key::kTdr:
    case rc::Key::kMaxtrans:
      return true;
    case rc::Key::kClientDebug:
    case rc::Key::kPort:
    case rc::Key::kShmName:
      return false;
  }
  return false;
}

bool apply_line_setting(rc::Key key, std::string_view value, LineSettings* settings,
                        std::string* error) {
  // Files written on other systems end their lines in CR LF.
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  // Built after the CR is cut off: the Checker copies the view, so an earlier one would still
  // parse and print the CR.
  const Checker check(key, value, error);
  // Tested before the empty value, so a key that does not belong here is reported as such even
  // when it has no value.
  if (!is_line_key(key)) return check.fail("is not a line setting");
  if (value.empty()) {
    *error = std::string(rc::key_name(key)) + " has no value";
    return false;
  }
  // The setters work on this copy, which is written back only if ok is true at the end.
  LineSettings s = *settings;
  bool ok = false;
  switch (key) {
    case rc::Key::kBaud:
      ok = set_baud(check, value, &s);
      break;
    case rc::Key::kParity:
      ok = set_parity(check, value, &s);
      break;
    case rc::Key::kFlow:
      ok = set_flow(check, value, &s);
      break;
    case rc::Key::kZvz:
      ok = set_time(check, &s.zvz);
      break;
    case rc::Key::kQvz:
      ok = set_time(check, &s.qvz);
      break;
    case rc::Key::kBwz:
      ok = set_time(check, &s.bwz);
      break;
    case rc::Key::kMmode:
      ok = set_priority(check, value, &s);
      break;
    case rc::Key::kTds:
      ok = set_count(check, kMinAttempts, kMaxAttempts, "a number of attempts", &s.setup_attempts);
      break;
    case rc::Key::kTdr:
      ok = set_count(check, kMinAttempts, kMaxAttempts, "a number of attempts",
                     &s.transmit_attempts);
      break;
    case rc::Key::kMaxtrans: {
      long n = 0;
      // Data go in whole words: an odd size would split one.
      if (parse_decimal(value, kMinMaxTrans, kMaxMaxTrans, &n) && n % 2 == 0) {
        s.max_data_bytes = static_cast<int>(n);
        ok = true;
      } else {
        ok = check.fail("is not an even number of bytes from " +
                        range_text(kMinMaxTrans, kMaxMaxTrans));
      }
      break;
    }
    case rc::Key::kDebug:
      ok = set_count(check, 0, kMaxDebugLevel, "a level", &s.debug);
      break;
    case rc::Key::kIoDebug:
      ok = set_count(check, 0, kMaxDebugLevel, "a level", &s.io_debug);
      break;
    // is_line_key has already turned these away; ok would stay false.
    case rc::Key::kClientDebug:
    case rc::Key::kPort:
    case rc::Key::kShmName:
      break;
  }
  if (ok) *settings = s;
  return ok;
}

// The casts check no range and rely on the limits set_time has enforced. Fields not assigned here
// keep the defaults of EngineSettings.
EngineSettings engine_settings(const LineSettings& s, Procedure procedure) {
  EngineSettings e;
  e.procedure = procedure;
  e.zvz_ms = static_cast<std::uint32_t>(s.zvz.count());
  e.qvz_ms = static_cast<std::uint32_t>(s.qvz.count());
  e.block_wait_ms = static_cast<std::uint32_t>(s.bwz.count());
  e.setup_attempts = s.setup_attempts;
  e.transmission_attempts = s.transmit_attempts;
  e.priority = s.priority;
  return e;
}

int bits_per_character(const LineSettings& s) {
  // A start bit, eight data bits and a stop bit make 10; parity adds one.
  return s.parity == Parity::kNone ? 10 : 11;
}

std::chrono::nanoseconds character_time(const LineSettings& s) {
  // At 9600 baud with parity this is 11000000000 / 9600 = 1145833 ns, rounded down. The product
  // exceeds 32 bits, hence the LL; baud must not be 0.
  return std::chrono::nanoseconds(1000000000LL * bits_per_character(s) / s.baud);
}

void apply_procedure_qvz(Procedure procedure, bool qvz_given, LineSettings* settings) {
  // A qvz that was set explicitly is kept, as is the one of any other procedure.
  if (procedure == Procedure::k3964 && !qvz_given)
    settings->qvz = std::chrono::milliseconds(kQvz3964Ms);
}

// The backslash is escaped too, so an escape in the output can't be confused with the same
// characters typed in the value: a tab gives \x09, a backslash \x5C.
std::string printable(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Where char is signed, a byte such as 0xC3 would be negative and print as FFFFFFC3.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      // Backslash, x, two digits and the terminating null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

const char* parity_name(Parity parity) {
  switch (parity) {
    case Parity::kNone:
      return "none";
    case Parity::kEven:
      return "even";
    case Parity::kOdd:
      return "odd";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// Gives a word that set_flow accepts, so the output can be used as a setting again.
const char* flow_name(Flow flow) {
  return flow == Flow::kRtsCts ? "rtscts" : "none";
}

const char* priority_name(Priority priority) {
  return priority == Priority::kHigh ? "high" : "low";
}

}  // namespace rk512::line
