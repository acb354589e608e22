/*
 * Goes through the text once, line by line, and appends each broken rule to one string, so a
 * single call can report many faults. HELP and TYPE lines fill helped and type_of; sample lines
 * are split into name, labels and value and checked against both. current and closed track which
 * family's samples are running and which have ended, and series holds the samples seen. The naming
 * rules run last, over type_of, so they also reach families without samples.
 */
#include "prometheus_check.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace rk512::test {

std::string prometheus_faults(const std::string& text, const std::string& line) {
  std::string faults;
  const auto fault = [&](const std::string& where, const std::string& what) {
    faults += where + ": " + what + "\n";
  };
  if (text.empty() || text.back() != '\n') fault("end", "the text does not end with a newline");
  const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  const std::regex label_name_re("[a-zA-Z_][a-zA-Z0-9_]*");
  const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
  std::map<std::string, std::string> type_of;
  std::set<std::string> helped, closed, series;
  std::string current;  // the family whose samples come now
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l.back() == ' ' || l.back() == '\t') {
      fault(l, "an empty line or trailing blank");
      continue;
    }
    if (l[0] == '#') {
      std::istringstream words(l);
      std::string hash, keyword, name, rest;
      words >> hash >> keyword >> name;
      // rest keeps the blank before the text: "# HELP x y" leaves " y". So a size under 2 means no
      // text, and the type is taken from position 1.
      std::getline(words, rest);
      if (hash != "#" || (keyword != "HELP" && keyword != "TYPE")) continue;  // a comment
      if (!std::regex_match(name, name_re)) fault(l, "bad metric name");
      if (type_of.count(name) && keyword == "TYPE") fault(l, "a second TYPE");
      if (helped.count(name) && keyword == "HELP") fault(l, "a second HELP");
      // current is tested as well as closed, because a family enters closed only when the samples
      // of another one begin.
      if (closed.count(name) || current == name) fault(l, "HELP or TYPE after samples");
      if (keyword == "HELP") {
        helped.insert(name);
        if (rest.size() < 2) fault(l, "HELP without a text");
      } else {
        const std::string type = rest.empty() ? "" : rest.substr(1);
        if (!types.count(type)) fault(l, "unknown type '" + type + "'");
        type_of[name] = type;
      }
      continue;
    }
    // name{labels} value
    const std::size_t brace = l.find('{');
    // The last blank is taken because label values may contain blanks. Without a brace, npos is
    // the largest value, so min picks the blank.
    const std::size_t space = l.rfind(' ');
    const std::string name = l.substr(0, std::min(brace, space));
    if (!std::regex_match(name, name_re)) {
      fault(l, "bad sample name");
      continue;
    }
    std::map<std::string, std::string> labels;
    std::size_t at = name.size();
    if (brace != std::string::npos && brace == name.size()) {
      at = brace + 1;
      // Each round takes one name="value" pair and leaves at behind its closing quote and comma. A
      // comma right before the closing brace passes.
      while (at < l.size() && l[at] != '}') {
        const std::size_t eq = l.find('=', at);
        if (eq == std::string::npos || eq + 1 >= l.size() || l[eq + 1] != '"') {
          fault(l, "a label without =\"");
          break;
        }
        const std::string label = l.substr(at, eq - at);
        // Prometheus reserves label names that begin with two underscores for internal use.
        if (!std::regex_match(label, label_name_re) || label.rfind("__", 0) == 0)
          fault(l, "bad label name '" + label + "'");
        std::string value;
        std::size_t i = eq + 2;
        for (; i < l.size() && l[i] != '"'; ++i) {
          if (l[i] != '\\') {
            value += l[i];
            continue;
          }
          // Steps onto the character after the backslash, so an escaped quote does not end the
          // value. A backslash at the end of the line yields '\0' and counts as a bad escape.
          const char escaped = ++i < l.size() ? l[i] : '\0';
          if (escaped == 'n')
            value += '\n';
          else if (escaped == '\\' || escaped == '"')
            value += escaped;
          else
            fault(l, "a bad escape in a label value");
        }
        if (i >= l.size()) {
          fault(l, "an unclosed label value");
          break;
        }
        if (labels.count(label)) fault(l, "label '" + label + "' twice");
        labels[label] = value;
        at = i + 1;
        if (at < l.size() && l[at] == ',') ++at;
      }
      // After a break above, at still points at the start of the faulty label, so such a line gets
      // this second fault and its value is not checked.
      if (at >= l.size() || l[at] != '}') {
        fault(l, "labels not closed");
        continue;
      }
      ++at;
    }
    if (at >= l.size() || l[at] != ' ') {
      fault(l, "no blank before the value");
      continue;
    }
    const std::string value = l.substr(at + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // strtod accepts "nan" and "inf", and for an empty string it stops at the terminator, so these
    // cases need their own tests. In "1 170" it stops at the blank, so a timestamp after the value
    // is a fault.
    if (value.empty() || *end != '\0' || std::isnan(number) || std::isinf(number))
      fault(l, "value '" + value + "' is no finite number");
    if (!type_of.count(name) || !helped.count(name))
      fault(l, "a sample before its family's HELP and TYPE");
    if (name != current) {
      // For samples a, a, b, a: b closes a, and the last a closes b and is then found in closed
      // itself.
      if (!current.empty()) closed.insert(current);
      if (closed.count(name)) fault(l, "samples of the family apart");
      current = name;
    }
    std::string key = name;
    // The map sorts the labels, so x{b="1",a="2"} and x{a="2",b="1"} both give the key
    // "x,a=2,b=1".
    for (const auto& [k, v] : labels) key += "," + k + "=" + v;
    if (!series.insert(key).second) fault(l, "the same series twice");
    if (labels.count("line") == 0 || labels.at("line") != line)
      fault(l, "not labelled with line=\"" + line + "\"");
  }
  for (const auto& [name, type] : type_of) {
    const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    if (type == "counter" && !total) fault(name, "a counter whose name does not end in _total");
    if (type != "counter" && total) fault(name, "not a counter, but named _total");
    if (name.rfind("rk512_", 0) != 0) fault(name, "not under rk512_");
    // The unit must stand between underscores or at the end: rk512_wait_ms_total matches,
    // rk512_items does not.
    if (std::regex_search(name, std::regex("_(ms|us|milliseconds|microseconds|minutes)(_|$)")))
      fault(name, "a time in another unit than seconds");
    // Looks for the words anywhere in the name: rk512_uptime contains "time" and is a fault,
    // rk512_busy_seconds_total passes.
    if (std::regex_search(name, std::regex("(time|jitter|busy|since)")) &&
        !std::regex_search(name, std::regex("_seconds(_total)?$")))
      fault(name, "a time without _seconds");
  }
  return faults;
}

}  // namespace rk512::test
