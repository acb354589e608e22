// A small strict JSON reader for the tests of what the programs print:
// objects, arrays, strings (escapes \" \\ \/ \b \f \n \r \t \uXXXX below
// 0x10000), numbers, true, false, null. parse() fails on anything else,
// on trailing text and on a duplicate key.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rk512::test::json {

// One node of the parsed tree. type tells which of the other members counts; the rest keep their
// defaults, and the parser relies on a new Value being null and false.
struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;

  bool is_null() const { return type == Type::kNull; }
  // A member of an object; a null value when there is none.
  const Value& operator[](const std::string& key) const {
    // One shared null stands in for every missing member, so lookups chain: v["a"]["b"] is null
    // when "a" is missing or is no object. has() tells a missing member from one that is null.
    static const Value none;
    const auto it = object.find(key);
    return it == object.end() ? none : it->second;
  }
  bool has(const std::string& key) const { return object.count(key) != 0; }
  // Cuts the fraction off, so 2.9 gives 2; a value that is no number gives 0.
  long integer() const { return static_cast<long>(number); }
};

// Recursive descent over one cursor, at_. A method starts at the first character of its item and
// on success leaves at_ just behind it. After a failure the cursor and the output may be half
// done, so callers give up at once; literal() alone leaves at_ in place and lets the next form be
// tried.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  std::optional<Value> document() {
    Value v;
    if (!value(&v)) return std::nullopt;
    blanks();
    // Anything but blanks behind the first value fails the whole text, so "1 2" is no document.
    if (at_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  bool literal(const char* word) {
    const std::string w = word;
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool value(Value* v) {
    blanks();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v->type = Value::Type::kString;
      return string(&v->string);
    }
    if (literal("true")) {
      v->type = Value::Type::kBool;
      v->boolean = true;
      return true;
    }
    // boolean is already false in a new Value, as type is already null for the literal below; both
    // therefore need a fresh v.
    if (literal("false")) {
      v->type = Value::Type::kBool;
      return true;
    }
    if (literal("null")) return true;
    // Whatever fits no other form ends here, and number() refuses it unless it starts with a digit
    // or a minus and a digit.
    return number(v);
  }
  bool number(Value* v) {
    const std::size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    // Keeps out forms that strtod() would take but JSON does not have, such as "inf", "nan" or
    // ".5".
    if (at_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[at_]))) return false;
    if (s_[at_] == '0' && at_ + 1 < s_.size() &&
        std::isdigit(static_cast<unsigned char>(s_[at_ + 1])))
      return false;  // no leading zeros
    while (at_ < s_.size() &&
           (std::isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' || s_[at_] == 'e' ||
            s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
      ++at_;
    const std::string text = s_.substr(start, at_ - start);
    char* end = nullptr;
    v->number = std::strtod(text.c_str(), &end);
    v->type = Value::Type::kNumber;
    // The loop above gathers characters without regard to their order; strtod() has to use them
    // all. For "1-2" it stops after the 1, so the text is refused.
    return end == text.c_str() + text.size();
  }
  bool string(std::string* out) {
    ++at_;  // the quote
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      // Raw control characters must be escaped. The cast matters where char is signed: UTF-8 bytes
      // from 0x80 up would otherwise be negative and be refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          if (at_ + 4 > s_.size()) return false;
          const std::string hex = s_.substr(at_, 4);
          // strtoul() would also accept blanks, a sign or "0x", so each of the four characters is
          // checked first.
          for (const char h : hex)
            if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
          at_ += 4;
          const unsigned cp = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
          if (cp < 0x80) {
            *out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool array(Value* v) {
    v->type = Value::Type::kArray;
    ++at_;
    blanks();
    // The empty array is settled here, because the loop demands a value each time round. That also
    // refuses "[1,]": after the comma value() meets the bracket and fails.
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    for (;;) {
      Value item;
      if (!value(&item)) return false;
      v->array.push_back(std::move(item));
      blanks();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ']') return ++at_, true;
      if (s_[at_++] != ',') return false;
    }
  }
  bool object(Value* v) {
    v->type = Value::Type::kObject;
    ++at_;
    blanks();
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    for (;;) {
      blanks();
      std::string key;
      // A key must follow the opening brace or a comma, so a trailing comma fails here.
      if (at_ >= s_.size() || s_[at_] != '"' || !string(&key)) return false;
      blanks();
      if (at_ >= s_.size() || s_[at_++] != ':') return false;
      Value item;
      // Without the count() check emplace() would quietly keep the first of two equal keys.
      if (!value(&item) || v->object.count(key) != 0) return false;
      v->object.emplace(key, std::move(item));
      blanks();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == '}') return ++at_, true;
      if (s_[at_++] != ',') return false;
    }
  }

  // Only a reference: the text must outlive the parser, as it does within parse().
  const std::string& s_;
  std::size_t at_ = 0;
};

inline std::optional<Value> parse(const std::string& text) {
  return Parser(text).document();
}

}  // namespace rk512::test::json
