// The causes of the status bytes: one table in the code, every number the
// line gives in it, and its copies (the Python module's, the docs page) the
// same row for row.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "line_status.h"
#include "status_causes.h"
#include "test_support.h"

#ifndef RK512_SOURCE_DIR
#error "RK512_SOURCE_DIR must be defined by the build"
#endif

namespace {

using rk512::causes::NumberCause;
using Rows = std::map<unsigned, std::string>;

Rows rows_of(std::span<const NumberCause> table) {
  Rows rows;
  for (const NumberCause& row : table) rows[row.number] = row.text;
  return rows;
}

// Lines after the one that starts with start, up to the next that starts
// with end (an empty end: up to the next empty line).
std::vector<std::string> lines_between(const std::string& text, const std::string& start,
                                       const std::string& end) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line.rfind(start, 0) == 0;
      continue;
    }
    if (end.empty() ? line.empty() : line.rfind(end, 0) == 0) break;
    lines.push_back(line);
  }
  return lines;
}

// The rows of a table: each line that candidate finds must match row, with
// group 1 the number (decimal or 0x hex) and group 2 the text; those that
// do not, or repeat a number, go to *odd.
Rows parse_rows(const std::vector<std::string>& lines, const std::regex& candidate,
                const std::regex& row, std::string* odd) {
  Rows rows;
  for (const std::string& line : lines) {
    if (!std::regex_search(line, candidate)) continue;
    std::smatch m;
    if (!std::regex_match(line, m, row)) {
      *odd += line + "\n";
      continue;
    }
    const unsigned number = static_cast<unsigned>(std::stoul(m[1].str(), nullptr, 0));
    if (rows.count(number)) *odd += "twice: " + line + "\n";
    rows[number] = m[2].str();
  }
  return rows;
}

TEST(StatusCauses, EveryLineStatusHasACause) {
  // Every cause in line_status's table, whatever its enumerators: a value
  // outside the table reads "unknown line cause".
  int causes = 0;
  for (int c = 0; c <= 255; ++c) {
    const auto cause = static_cast<rk512::line::LineCause>(c);
    if (std::string(rk512::line::cause_text(cause)) == "unknown line cause") continue;
    ++causes;
    const unsigned number = rk512::line::stat3964_for(cause);
    if (cause == rk512::line::LineCause::kNone) {
      EXPECT_EQ(number, 0u);
      continue;
    }
    EXPECT_NE(rk512::causes::stat3964_cause(number), nullptr)
        << "stat3964 " << number << " (" << rk512::line::cause_text(cause)
        << ") has no row in rk512_common/status_causes.cpp";
  }
  EXPECT_GT(causes, 20);
  // And no row for a number the line never gives.
  for (const NumberCause& row : rk512::causes::stat3964_causes()) {
    bool given = false;
    for (int c = 0; c <= 255; ++c) {
      const auto cause = static_cast<rk512::line::LineCause>(c);
      given = given || (std::string(rk512::line::cause_text(cause)) != "unknown line cause" &&
                        rk512::line::stat3964_for(cause) == row.number);
    }
    EXPECT_TRUE(given) << "stat3964 " << unsigned{row.number} << " is given by no line cause";
  }
}

TEST(StatusCauses, TablesRiseAndTheJobCauseReadsAsTheLibraryTexts) {
  for (const auto table : {rk512::causes::stat3964_causes(), rk512::causes::rk512_causes()}) {
    unsigned last = 0;
    for (const NumberCause& row : table) {
      EXPECT_GT(row.number, last) << row.text;
      EXPECT_GT(std::string(row.text).size(), 10u) << unsigned{row.number};
      last = row.number;
    }
  }
  struct Case {
    unsigned stat3964, stat512;
    std::string cause;
  };
  const Case cases[] = {
      {0, 0, ""},
      {17, 0, rk512::causes::stat3964_cause(17)},
      {0, 0x14, "data block does not exist in the controller, or is not allowed"},
      // The line status wins: the RK512 byte means nothing beside it.
      {12, 0x14, rk512::causes::stat3964_cause(12)},
      {0, 0x0C, rk512::causes::rk512_cause(0x0C)},
      {200, 0, "3964R status 200, unknown to this program"},
      {0, 0x0B, "RK512 error number 0x0B, unknown to this program"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rk512::causes::job_cause(c.stat3964, c.stat512), c.cause)
        << c.stat3964 << "/" << c.stat512;
}

TEST(StatusCauses, ThePythonModulesCopyIsTheSame) {
  const std::string text = rk512::test::read_file(RK512_SOURCE_DIR "/python/rk512/_causes.py");
  ASSERT_FALSE(text.empty());
  const std::regex candidate("^ +[0-9]");
  const std::regex row(R"re(    ((?:0x[0-9A-F]{2})|[0-9]+): "([^"\\]*)",)re");
  std::string odd;
  const Rows stat3964 = parse_rows(lines_between(text, "STAT3964 = {", "}"), candidate, row, &odd);
  const Rows rk512 = parse_rows(lines_between(text, "RK512 = {", "}"), candidate, row, &odd);
  EXPECT_EQ(odd, "");
  EXPECT_EQ(stat3964, rows_of(rk512::causes::stat3964_causes()));
  EXPECT_EQ(rk512, rows_of(rk512::causes::rk512_causes()));
}

TEST(StatusCauses, TheDocsPageShowsEveryNumberAndItsCause) {
  const std::string page = rk512::test::read_file(RK512_SOURCE_DIR "/docs/line-status.md");
  ASSERT_FALSE(page.empty());
  std::string odd;
  const std::vector<std::string> section = lines_between(page, "## Causes as", "## ");
  const Rows stat3964 = parse_rows(section, std::regex(R"(^\| [0-9]+ \|)"),
                                   std::regex(R"(\| ([0-9]+) \| (.*) \|)"), &odd);
  const Rows rk512 =
      parse_rows(section, std::regex(R"(^\| 0x)"),
                 std::regex(R"re(\| (0x[0-9A-F]{2}) \([0-9]+\) \| "[^"]*" \| (.*) \|)re"), &odd);
  EXPECT_EQ(odd, "");
  EXPECT_EQ(stat3964, rows_of(rk512::causes::stat3964_causes()));
  EXPECT_EQ(rk512, rows_of(rk512::causes::rk512_causes()));
  for (const auto& [number, text] : rk512) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", number);
    bool decimal_right = false;
    for (const std::string& line : section)
      decimal_right =
          decimal_right ||
          line.rfind(std::string("| ") + hex + " (" + std::to_string(number) + ") |", 0) == 0;
    EXPECT_TRUE(decimal_right) << hex;
  }

  // The page's first table, of the line's numbers and the library's texts,
  // has a row for each number too, and 0.
  const Rows first =
      parse_rows(lines_between(page, "| `stat3964` | cause | client text |", ""),
                 std::regex(R"(^\| [0-9])"), std::regex(R"(\| ([0-9]+) \| (.*) \|.*)"), &odd);
  Rows expected = rows_of(rk512::causes::stat3964_causes());
  expected[0] = "";
  ASSERT_EQ(first.size(), expected.size());
  for (const auto& [number, text] : expected) EXPECT_EQ(first.count(number), 1u) << number;
}

}  // namespace
