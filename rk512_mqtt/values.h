// A point's words as JSON values and back, and the plan that merges the
// reads of points into jobs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace rk512::mqtt {

// The point's value from its words (point.words() of them): a number (hex:
// a string "0x1234") when it holds one value, a list otherwise. An f32 that
// is no finite number is null.
nlohmann::json decode(const Point& point, const std::uint16_t* words);

// The words a set payload writes, checked against the point's format, count
// and bounds; nullopt with the cause in *cause otherwise. The payload is a
// JSON value, an object {"value": ...}, or a plain number (hex also bare
// 0x1F).
std::optional<std::vector<std::uint16_t>> encode_payload(const Point& point,
                                                         const std::string& payload,
                                                         std::string* cause);

// Points of one data block and one raster, read by one job.
struct ReadGroup {
  char dwtyp = 'D';
  std::uint16_t dbnr = 0;
  int dw = 0;
  int words = 0;
  int raster_ms = 0;
  std::vector<std::size_t> points;  // indexes into the configuration's points
};

// Ranges of one block and raster are merged while their union spans at most
// max_words and each merge wastes at most max_gap words between them; a
// range that lies inside another always joins it, and a point larger than
// max_words is a job of its own otherwise.
inline constexpr int kMergeWords = 128;
inline constexpr int kMergeGap = 16;
std::vector<ReadGroup> plan_reads(const std::vector<Point>& points, int max_words = kMergeWords,
                                  int max_gap = kMergeGap);

// RFC 3339 in UTC with milliseconds: 2024-05-14T15:15:55.451Z.
std::string rfc3339_ms(std::int64_t unix_ms);
std::int64_t unix_ms_now();

}  // namespace rk512::mqtt
