// RK512 telegrams as the payload of 3964R blocks: pure build and parse.
// The byte layout of the headers lives here and nowhere else.
//
//   command     00 00 CMD AREA DBNR DWNR CNT_HI CNT_LO KMBYTE CPU<<4|KMBIT [data]
//               (byte 10: FF without flag and CPU, CPU<<4|F without a flag,
//               0<<4|KMBIT without a CPU)
//   continuation FF 00 CMD AREA [data]           (bytes 3 and 4 of the first)
//   reaction    00 00 00 EE [data]               EE: the partner's error number
//   continuation reaction FF 00 00 EE [data]
//
// CMD 'A' SEND (also 'O' for SEND to DX on some partners), 'E' FETCH; AREA
// 'D' data block DB, 'X' data block DX; CNT the word count of the whole job.
// Data words go high byte first. A reaction is told from a command by its
// third byte: 0 in a reaction, the command letter in a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data_address.h"
#include "rk512_error_numbers.h"

namespace rk512::line {

namespace rk512_header {
// Offsets of the header bytes (0-based; the protocol counts from 1).
inline constexpr std::size_t kMarker = 0;   // 0x00 first telegram, 0xFF continuation
inline constexpr std::size_t kZero = 1;     // always 0x00
inline constexpr std::size_t kCommand = 2;  // command letter; 0x00 in a reaction
inline constexpr std::size_t kArea = 3;     // area letter; the error number in a reaction
inline constexpr std::size_t kError = 3;
inline constexpr std::size_t kDbnr = 4;
inline constexpr std::size_t kDwnr = 5;
inline constexpr std::size_t kCountHigh = 6;
inline constexpr std::size_t kCountLow = 7;
inline constexpr std::size_t kKmByte = 8;
inline constexpr std::size_t kCpuKmBit = 9;

inline constexpr std::size_t kCommandSize = 10;  // header of a first command telegram
inline constexpr std::size_t kShortSize = 4;     // header of reactions and continuations

inline constexpr std::uint8_t kFirst = 0x00;
inline constexpr std::uint8_t kContinuation = 0xFF;
}  // namespace rk512_header

inline constexpr std::uint8_t kCmdSend = 'A';
inline constexpr std::uint8_t kCmdSendDx = 'O';  // SEND to DX on some partners
inline constexpr std::uint8_t kCmdFetch = 'E';
inline constexpr std::uint8_t kAreaDb = 'D';
inline constexpr std::uint8_t kAreaDx = 'X';

// Most data bytes one telegram may carry.
inline constexpr std::size_t kMaxTelegramData = 128;

// Words a telegram of a job carries when `words_left` of it are still to
// go, by the protocol's rule: full telegrams, the last one the rest.
constexpr std::size_t full_telegram_words(std::size_t words_left) {
  return words_left < kMaxTelegramData / 2 ? words_left : kMaxTelegramData / 2;
}

// RK512 error numbers this side uses in its reactions.
using error_numbers::kRk512BadCommand;
using error_numbers::kRk512BadContinuation;
using error_numbers::kRk512BadLength;
using error_numbers::kRk512HeaderError;
using error_numbers::kRk512NoSuchBlock;
using error_numbers::kRk512Ok;
using error_numbers::kRk512RequestError;

// How a SEND to DX is written; the first is the default. Partners that want
// 'O' differ in the area byte that goes with it.
enum class DxSendForm : std::uint8_t {
  kAX,  // 'A' 'X'
  kOX,  // 'O' 'X'
  kOD,  // 'O' 'D'
};

// The two letters a command's bytes 3 and 4 hold.
struct CommandLetters {
  std::uint8_t command;
  std::uint8_t area;
};
CommandLetters command_letters(bool fetch, std::uint8_t area, DxSendForm dx_form);

// A first command telegram: the header, and for a SEND (kind kWrite; any
// other kind is a FETCH) the first words. The address is one the header
// carries: dbnr and dwnr go in one byte each, dwanz as the count of the
// whole job, kmbit and cpu_nr as the nibbles of byte 10.
std::vector<std::uint8_t> build_command(JobKind kind, const DataAddress& address,
                                        std::span<const std::uint16_t> words,
                                        DxSendForm dx_form = DxSendForm::kAX);
// A continuation: FF 00, the first telegram's command and area letters, words.
std::vector<std::uint8_t> build_continuation(CommandLetters letters,
                                             std::span<const std::uint16_t> words);
// A reaction (or continuation reaction) with the error number and words.
std::vector<std::uint8_t> build_reaction(std::uint8_t error, std::span<const std::uint16_t> words,
                                         bool continuation = false);

enum class TelegramKind : std::uint8_t {
  kCommand,               // 00 00 CMD ...
  kContinuation,          // FF 00 CMD AREA ...
  kReaction,              // 00 00 00 EE ...
  kContinuationReaction,  // FF 00 00 EE ...
};

enum class TelegramError : std::uint8_t {
  kNone,
  kBadHeader,          // byte 1 neither 00 nor FF, or byte 2 not 00
  kShortCommand,       // a command with fewer than 10 header bytes
  kShortReaction,      // a reaction with fewer than 4 bytes
  kShortContinuation,  // a continuation with fewer than 4 bytes
  kLengthMismatch,     // data that do not fit the header (odd, missing, too many)
};

const char* telegram_error_text(TelegramError error);

struct Telegram {
  TelegramKind kind = TelegramKind::kReaction;
  // Commands and continuations.
  std::uint8_t command = 0;  // byte 3
  std::uint8_t area = 0;     // byte 4
  // First command telegrams.
  std::uint8_t dbnr = 0;
  std::uint8_t dwnr = 0;
  std::uint16_t count = 0;
  std::uint8_t kmbyte = 0xFF;
  std::uint8_t cpu_kmbit = 0xFF;
  // Reactions.
  std::uint8_t error = 0;
  std::vector<std::uint16_t> words;  // the data, whatever the kind

  bool is_reaction() const {
    return kind == TelegramKind::kReaction || kind == TelegramKind::kContinuationReaction;
  }
  bool is_fetch() const { return command == kCmdFetch; }
  bool is_send() const { return command == kCmdSend || command == kCmdSendDx; }
  // 'O' names a DX whatever the area byte says.
  bool is_dx() const { return area == kAreaDx || command == kCmdSendDx; }
  // Byte 9 0xFF or flag bit 0xF: no flag. CPU nibble 0 or 0xF: no CPU.
  bool has_flag() const { return kmbyte != 0xFF && (cpu_kmbit & 0x0F) != 0x0F; }
  int cpu() const {
    const int nibble = cpu_kmbit >> 4;
    return nibble == 0 || nibble == 0x0F ? -1 : nibble;
  }
  // A first command's data address: 'X' for a DX (an 'O' command's too),
  // else the area letter; no flag as kmbyte 255 and kmbit 15, no CPU as 15.
  DataAddress address() const;
};

// A received block read once, for everyone who looks at it: the job, the
// responder, the trace and the log.
struct ParsedTelegram {
  TelegramError error = TelegramError::kNone;
  Telegram telegram;     // as far as it could be read; kind set even on an error when known
  std::size_t size = 0;  // of the block, in bytes
  bool ok() const { return error == TelegramError::kNone; }
};

// Reads a block's payload as a telegram: the fixed header first, then what
// follows from it. A SEND carries at least one and at most `count` words, a
// FETCH none; reaction data must be whole words.
ParsedTelegram parse_telegram(std::span<const std::uint8_t> block);

// One line for the trace and the log: "FETCH DB100 DW0 10 words", "SEND DX3
// DW1 2 words + 4 bytes", "continuation FETCH DB", "reaction 0x00 + 20
// bytes", or the telegram error and the length.
std::string describe_telegram(const ParsedTelegram& parsed);
// Likewise for a block not parsed yet.
std::string describe_telegram(std::span<const std::uint8_t> block);

}  // namespace rk512::line
