// RK512 telegrams as tables of bytes: the headers of FETCH and SEND for DB
// and DX with and without coordination flag and CPU, reactions, and the
// telegram errors. Expected bytes are written out, never built by the codec.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "line_test_support.h"
#include "rk512_telegram.h"

namespace {

using rk512::line::build_command;
using rk512::line::build_continuation;
using rk512::line::build_reaction;
using rk512::line::DxSendForm;
using rk512::line::parse_telegram;
using rk512::line::TelegramError;
using rk512::line::TelegramKind;
using rk512::test::Bytes;
using rk512::test::hex;

// What a first command telegram is built from.
struct Command {
  // kFetch or kWrite; with the area and the DX form it settles the third and fourth bytes.
  rk512::JobKind kind;
  rk512::DataAddress address;
};

// The defaults 255, 15 and 15 stand for no flag byte, no flag bit and no CPU, so a row that leaves
// them out expects FF FF as its last two header bytes.
Command fields(bool fetch, char area, std::uint8_t dbnr, std::uint8_t dwnr, std::uint16_t count,
               std::uint8_t kmbyte = 255, std::uint8_t kmbit = 15, std::uint8_t cpu_nr = 15) {
  Command c{fetch ? rk512::JobKind::kFetch : rk512::JobKind::kWrite, {}};
  c.address.dwtyp = area;
  c.address.dbnr = dbnr;
  c.address.dwnr = dwnr;
  c.address.dwanz = count;
  c.address.kmbyte = kmbyte;
  c.address.kmbit = kmbit;
  c.address.cpu_nr = cpu_nr;
  return c;
}

TEST(Rk512Telegram, CommandHeaders) {
  // The ten header bytes are 00 00, the command letter, the area letter, block number, first word,
  // the count with its high byte first, the flag byte, and a byte with the CPU in its high nibble
  // and the flag bit in its low one. For example, 300 words are 01 2C, and flag 7.0 with CPU 1 is
  // 07 10.
  struct Row {
    const char* name;
    Command fields;
    // Data words of a SEND, which follow the header high byte first; a FETCH leaves them empty.
    std::vector<std::uint16_t> words;
    // This matters for a SEND to DX alone, which goes out as A X, O X or O D. The rows that give
    // an O form to a FETCH or to a DB check that it is ignored there.
    DxSendForm form;
    // The last byte depends on flag and CPU together. With a flag and no CPU the high nibble is 0
    // (flag 10.3 gives 0A 03); with neither it is F (FF FF). With a CPU and half a flag the bit
    // nibble is forced to F, so byte 255 with bit 3 and CPU 2 gives FF 2F.
    Bytes expected;
  };
  // clang-format off
  const Row rows[] = {
      {"FETCH DB10 DW0 4 words", fields(true, 'D', 10, 0, 4), {}, DxSendForm::kAX,
       {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF}},
      {"FETCH DX20 DW5 300 words", fields(true, 'X', 20, 5, 300), {}, DxSendForm::kAX,
       {0x00, 0x00, 0x45, 0x58, 0x14, 0x05, 0x01, 0x2C, 0xFF, 0xFF}},
      {"FETCH DX with the O form stays E X", fields(true, 'X', 20, 5, 1), {}, DxSendForm::kOX,
       {0x00, 0x00, 0x45, 0x58, 0x14, 0x05, 0x00, 0x01, 0xFF, 0xFF}},
      {"FETCH DB255 DW255 2048 words", fields(true, 'D', 255, 255, 2048), {}, DxSendForm::kAX,
       {0x00, 0x00, 0x45, 0x44, 0xFF, 0xFF, 0x08, 0x00, 0xFF, 0xFF}},
      {"FETCH with flag 10.3, no CPU: CPU nibble 0", fields(true, 'D', 100, 0, 10, 10, 3, 15), {},
       DxSendForm::kAX, {0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0x0A, 0x03}},
      {"FETCH with flag 10.3, CPU 0 (none)", fields(true, 'D', 100, 0, 10, 10, 3, 0), {},
       DxSendForm::kAX, {0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0x0A, 0x03}},
      {"FETCH with CPU 2, no flag: bit nibble F", fields(true, 'D', 100, 0, 10, 255, 15, 2), {},
       DxSendForm::kAX, {0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0xFF, 0x2F}},
      {"FETCH with CPU 2, flag byte 255 with bit 3: no flag", fields(true, 'D', 100, 0, 10, 255, 3, 2), {},
       DxSendForm::kAX, {0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0xFF, 0x2F}},
      {"FETCH with CPU 2, flag bit 15 under byte 10: no flag", fields(true, 'D', 100, 0, 10, 10, 15, 2), {},
       DxSendForm::kAX, {0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0x0A, 0x2F}},
      {"FETCH with bit 3 under flag byte 255, no CPU: neither", fields(true, 'D', 100, 0, 10, 255, 3, 15), {},
       DxSendForm::kAX, {0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0xFF, 0xFF}},
      {"FETCH with CPU 0, no flag: neither", fields(true, 'D', 100, 0, 10, 255, 15, 0), {},
       DxSendForm::kAX, {0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0xFF, 0xFF}},
      {"FETCH DX with flag 7.0 and CPU 1", fields(true, 'X', 16, 16, 16, 7, 0, 1), {}, DxSendForm::kAX,
       {0x00, 0x00, 0x45, 0x58, 0x10, 0x10, 0x00, 0x10, 0x07, 0x10}},
      {"SEND DB10 DW64 2 words", fields(false, 'D', 10, 64, 2), {0x1234, 0xABCD}, DxSendForm::kAX,
       {0x00, 0x00, 0x41, 0x44, 0x0A, 0x40, 0x00, 0x02, 0xFF, 0xFF, 0x12, 0x34, 0xAB, 0xCD}},
      {"SEND DB with the O form stays A D", fields(false, 'D', 10, 0, 1), {0x0001}, DxSendForm::kOD,
       {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01}},
      {"SEND DX as A X", fields(false, 'X', 3, 1, 1), {0x1010}, DxSendForm::kAX,
       {0x00, 0x00, 0x41, 0x58, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x10, 0x10}},
      {"SEND DX as O X", fields(false, 'X', 3, 1, 1), {0x0210}, DxSendForm::kOX,
       {0x00, 0x00, 0x4F, 0x58, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x02, 0x10}},
      {"SEND DX as O D", fields(false, 'X', 3, 1, 1), {0xFFFF}, DxSendForm::kOD,
       {0x00, 0x00, 0x4F, 0x44, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"SEND DX with flag 0.7, CPU 15 (none)", fields(false, 'X', 3, 1, 1, 0, 7, 15), {0x0000}, DxSendForm::kAX,
       {0x00, 0x00, 0x41, 0x58, 0x03, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compared as hex text, so a failing row prints both telegrams in a readable form.
    EXPECT_EQ(hex(build_command(row.fields.kind, row.fields.address, row.words, row.form)),
              hex(row.expected));
    // A receiver reads the flag and the CPU the fields name.
    const auto back = parse_telegram(row.expected);
    // The parser is fed the written-out bytes, not the built ones, so an error shared by builder
    // and parser cannot cancel itself out.
    const rk512::DataAddress& f = row.fields.address;
    // A flag needs both halves: byte 10 with bit 15 is none, and neither is byte 255 with bit 3.
    EXPECT_EQ(back.telegram.has_flag(), f.kmbyte != 255 && f.kmbit != 15);
    // 0 and 15 both mean no CPU in the fields, and the parser reports both as -1.
    EXPECT_EQ(back.telegram.cpu(), f.cpu_nr == 0 || f.cpu_nr == 15 ? -1 : f.cpu_nr);
  }
}

TEST(Rk512Telegram, ContinuationsAndReactions) {
  // A continuation starts with FF and repeats just the command and area letters. It has no address
  // or count, so data begins at the fifth byte.
  EXPECT_EQ(hex(build_continuation({'A', 'D'}, std::vector<std::uint16_t>{0x1234})),
            "FF 00 41 44 12 34");
  // A FETCH continuation asks for more and carries no words, so it is always these four bytes.
  EXPECT_EQ(hex(build_continuation({'E', 'X'}, {})), "FF 00 45 58");
  // The data byte 10 appears once. The doubling of DLE that 3964R does on the wire is not part of
  // these telegrams.
  EXPECT_EQ(hex(build_continuation({'O', 'X'}, std::vector<std::uint16_t>{0x0010})),
            "FF 00 4F 58 00 10");
  // A reaction is four bytes with the error number in the last; the words of a FETCH reply follow
  // directly after it.
  EXPECT_EQ(hex(build_reaction(0x00, {})), "00 00 00 00");
  EXPECT_EQ(hex(build_reaction(0x14, {})), "00 00 00 14");
  EXPECT_EQ(hex(build_reaction(0x00, std::vector<std::uint16_t>{0x1234, 0x0010})),
            "00 00 00 00 12 34 00 10");
  // The third argument makes it the reaction to a continuation, which changes the first byte from
  // 00 to FF and nothing else.
  EXPECT_EQ(hex(build_reaction(0x36, {}, true)), "FF 00 00 36");
  EXPECT_EQ(hex(build_reaction(0x00, std::vector<std::uint16_t>{0xBEEF}, true)),
            "FF 00 00 00 BE EF");
}

// The SEND with a count of 65 and a single word has to parse: a first telegram may hold fewer
// words than it announces, the rest coming in continuations. More words than the count is an
// error, as the error table below shows.
TEST(Rk512Telegram, ParsesEveryForm) {
  struct Row {
    const char* name;
    Bytes bytes;
    TelegramKind kind;
    // dx is true for O D as well, although its area letter is D: the O command alone makes it a
    // DX.
    bool fetch, send, dx;
    std::uint8_t dbnr, dwnr;
    std::uint16_t count;
    bool flag;
    // Says whether both halves of a flag are there. 05 2F has a flag byte but bit F, so it counts
    // as no flag while its CPU 2 still holds.
    int cpu;
    std::uint8_t error;
    std::vector<std::uint16_t> words;
  };
  // clang-format off
  const Row rows[] = {
      {"FETCH DB10", {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF},
       TelegramKind::kCommand, true, false, false, 10, 0, 4, false, -1, 0, {}},
      {"FETCH DX with flag, CPU nibble 0", {0x00, 0x00, 0x45, 0x58, 0x01, 0x02, 0x01, 0x00, 0x05, 0x03},
       TelegramKind::kCommand, true, false, true, 1, 2, 256, true, -1, 0, {}},
      {"FETCH with CPU 2, flag bit F", {0x00, 0x00, 0x45, 0x44, 0x01, 0x02, 0x00, 0x01, 0x05, 0x2F},
       TelegramKind::kCommand, true, false, false, 1, 2, 1, false, 2, 0, {}},
      {"SEND A D", {0x00, 0x00, 0x41, 0x44, 0x0A, 0x40, 0x00, 0x02, 0xFF, 0xFF, 0x12, 0x34, 0xAB, 0xCD},
       TelegramKind::kCommand, false, true, false, 10, 64, 2, false, -1, 0, {0x1234, 0xABCD}},
      {"SEND A X", {0x00, 0x00, 0x41, 0x58, 0x03, 0x01, 0x00, 0x01, 0x07, 0x10, 0x10, 0x10},
       TelegramKind::kCommand, false, true, true, 3, 1, 1, true, 1, 0, {0x1010}},
      {"SEND O X", {0x00, 0x00, 0x4F, 0x58, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x02, 0x10},
       TelegramKind::kCommand, false, true, true, 3, 1, 1, false, -1, 0, {0x0210}},
      {"SEND O D is a DX too", {0x00, 0x00, 0x4F, 0x44, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01},
       TelegramKind::kCommand, false, true, true, 3, 1, 1, false, -1, 0, {0x0001}},
      {"SEND of fewer words than the count", {0x00, 0x00, 0x41, 0x44, 0x03, 0x01, 0x00, 0x41, 0xFF, 0xFF, 0x00, 0x01},
       TelegramKind::kCommand, false, true, false, 3, 1, 65, false, -1, 0, {0x0001}},
      {"continuation SEND", {0xFF, 0x00, 0x41, 0x44, 0x12, 0x34},
       TelegramKind::kContinuation, false, true, false, 0, 0, 0, false, -1, 0, {0x1234}},
      {"continuation FETCH DX", {0xFF, 0x00, 0x45, 0x58},
       TelegramKind::kContinuation, true, false, true, 0, 0, 0, false, -1, 0, {}},
      {"reaction, no error", {0x00, 0x00, 0x00, 0x00},
       TelegramKind::kReaction, false, false, false, 0, 0, 0, false, -1, 0, {}},
      {"reaction, error 0x32", {0x00, 0x00, 0x00, 0x32},
       TelegramKind::kReaction, false, false, false, 0, 0, 0, false, -1, 0x32, {}},
      {"FETCH reply", {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10},
       TelegramKind::kReaction, false, false, false, 0, 0, 0, false, -1, 0, {0x1234, 0x0010}},
      {"continuation reaction with data", {0xFF, 0x00, 0x00, 0x00, 0xBE, 0xEF},
       TelegramKind::kContinuationReaction, false, false, false, 0, 0, 0, false, -1, 0, {0xBEEF}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = parse_telegram(row.bytes);
    // On a parse error the fields below mean nothing, so the test stops here; later rows are then
    // not run.
    ASSERT_TRUE(r.ok()) << rk512::line::telegram_error_text(r.error);
    const auto& t = r.telegram;
    EXPECT_EQ(t.kind, row.kind);
    EXPECT_EQ(t.is_fetch(), row.fetch);
    EXPECT_EQ(t.is_send(), row.send);
    // A reaction has no area letter, so is_dx is compared just for telegrams with a command.
    if (row.fetch || row.send) {
      EXPECT_EQ(t.is_dx(), row.dx);
    }
    // Telegrams without an address must leave these three at 0, not at some part of their data.
    EXPECT_EQ(t.dbnr, row.dbnr);
    EXPECT_EQ(t.dwnr, row.dwnr);
    EXPECT_EQ(t.count, row.count);
    // Flag and CPU come from the ninth and tenth bytes, which a first command alone has. In a
    // continuation those places hold data or nothing.
    if (t.kind == TelegramKind::kCommand) {
      EXPECT_EQ(t.has_flag(), row.flag);
      EXPECT_EQ(t.cpu(), row.cpu);
    }
    // The error number is set by reactions; for commands and continuations it has to stay 0.
    EXPECT_EQ(t.error, row.error);
    // Words are put together high byte first, 12 34 giving 0x1234, and come out in the order
    // received.
    EXPECT_EQ(t.words, row.words);
  }
}

// The address a controller's own command names, as a job of ours would
// name it: an 'O' command is a DX whatever its area byte, and a flag or a
// CPU that byte 10 leaves out reads as none.
TEST(Rk512Telegram, AFirstCommandNamesItsDataAddress) {
  struct Row {
    const char* name;
    Bytes bytes;
    // An area letter that is neither D nor X is passed on as it came: 4D gives 'M' and is no parse
    // error, so whoever uses the address has to check it.
    char dwtyp;
    std::uint16_t dbnr;
    std::int32_t dwnr, dwanz;
    // Values for "none" are brought to one form, 255, 15 and 15, whatever mix the telegram used.
    std::uint8_t kmbyte, kmbit, cpu_nr;
  };
  // clang-format off
  const Row rows[] = {
      {"FETCH DB, neither", {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF},
       'D', 10, 0, 4, 255, 15, 15},
      {"FETCH DX, flag 5.3, CPU nibble 0", {0x00, 0x00, 0x45, 0x58, 0xFF, 0xFF, 0x08, 0x00, 0x05, 0x03},
       'X', 255, 255, 2048, 5, 3, 15},
      {"CPU 2, flag bit F under byte 5", {0x00, 0x00, 0x45, 0x44, 0x01, 0x02, 0x00, 0x01, 0x05, 0x2F},
       'D', 1, 2, 1, 255, 15, 2},
      {"flag bit 3 under byte FF, CPU 14", {0x00, 0x00, 0x45, 0x44, 0x01, 0x02, 0x00, 0x01, 0xFF, 0xE3},
       'D', 1, 2, 1, 255, 15, 14},
      {"SEND O D", {0x00, 0x00, 0x4F, 0x44, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01},
       'X', 3, 1, 1, 255, 15, 15},
      {"unknown area: its letter", {0x00, 0x00, 0x45, 0x4D, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF},
       'M', 3, 1, 1, 255, 15, 15},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = parse_telegram(row.bytes);
    ASSERT_TRUE(r.ok()) << rk512::line::telegram_error_text(r.error);
    // Built from the parsed header, so it has to follow a successful parse of a first command.
    const rk512::DataAddress a = r.telegram.address();
    EXPECT_EQ(a.dwtyp, row.dwtyp);
    EXPECT_EQ(a.dbnr, row.dbnr);
    EXPECT_EQ(a.dwnr, row.dwnr);
    EXPECT_EQ(a.dwanz, row.dwanz);
    // Byte and bit go to "none" together. From 05 2F the byte reads 255 although 05 was sent, and
    // from FF E3 the bit reads 15 although 3 was sent.
    EXPECT_EQ(a.kmbyte, row.kmbyte);
    EXPECT_EQ(a.kmbit, row.kmbit);
    // A CPU nibble of 0 reads as 15, so after a parse the two ways of naming no CPU can no longer
    // be told apart.
    EXPECT_EQ(a.cpu_nr, row.cpu_nr);
  }
}

// The shortest valid lengths are 4 bytes for reactions and continuations and 10 for a first
// command. Past those, the data must be whole words and suit the command: none for a FETCH, at
// least one for a SEND, and in a first SEND no more than its count.
TEST(Rk512Telegram, TelegramErrors) {
  struct Row {
    const char* name;
    Bytes bytes;
    TelegramError error;
    // The kind is expected on a failure too. It follows from the first and third bytes: a third
    // byte of 00 is a reaction, another value a command, and a leading FF makes either a
    // continuation. An empty telegram counts as a reaction, and so does 01 00 00 00 despite its
    // bad first byte.
    TelegramKind kind;
  };
  // clang-format off
  const Row rows[] = {
      {"empty", {}, TelegramError::kShortReaction, TelegramKind::kReaction},
      {"reaction of 3 bytes", {0x00, 0x00, 0x00}, TelegramError::kShortReaction, TelegramKind::kReaction},
      {"continuation reaction of 3 bytes", {0xFF, 0x00, 0x00}, TelegramError::kShortContinuation,
       TelegramKind::kContinuationReaction},
      {"continuation of 3 bytes", {0xFF, 0x00, 0x41}, TelegramError::kShortContinuation,
       TelegramKind::kContinuation},
      {"command of 3 bytes", {0x00, 0x00, 0x45}, TelegramError::kShortCommand, TelegramKind::kCommand},
      {"command of 9 bytes", {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF},
       TelegramError::kShortCommand, TelegramKind::kCommand},
      {"reaction with half a word", {0x00, 0x00, 0x00, 0x00, 0x12}, TelegramError::kLengthMismatch,
       TelegramKind::kReaction},
      {"FETCH with data", {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x01},
       TelegramError::kLengthMismatch, TelegramKind::kCommand},
      {"SEND of 1 word with 2", {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x02},
       TelegramError::kLengthMismatch, TelegramKind::kCommand},
      {"SEND without data", {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF},
       TelegramError::kLengthMismatch, TelegramKind::kCommand},
      {"SEND with half a word", {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00},
       TelegramError::kLengthMismatch, TelegramKind::kCommand},
      {"continuation FETCH with data", {0xFF, 0x00, 0x45, 0x44, 0x00, 0x01}, TelegramError::kLengthMismatch,
       TelegramKind::kContinuation},
      {"continuation SEND without data", {0xFF, 0x00, 0x41, 0x44}, TelegramError::kLengthMismatch,
       TelegramKind::kContinuation},
      {"first byte neither 00 nor FF", {0x01, 0x00, 0x00, 0x00}, TelegramError::kBadHeader,
       TelegramKind::kReaction},
      {"second byte not 00", {0x00, 0x07, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF},
       TelegramError::kBadHeader, TelegramKind::kCommand},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = parse_telegram(row.bytes);
    // These are EXPECTs, so a wrong error still lets the kind be compared and the remaining rows
    // run.
    EXPECT_EQ(r.error, row.error) << rk512::line::telegram_error_text(r.error);
    EXPECT_EQ(r.telegram.kind, row.kind);
  }
}

// The function takes raw bytes and parses them itself, so a telegram that does not parse still
// gets a line, with the error's text and the full length in bytes.
TEST(Rk512Telegram, DescribedForTheTrace) {
  struct Row {
    Bytes bytes;
    // The part after "+" counts data bytes, not words: two words give "+ 4 bytes". Letters the
    // codec does not know are shown in hex, as in "command 5A area 4D", and a count of 1 takes the
    // singular "word".
    const char* text;
  };
  // clang-format off
  const Row rows[] = {
      {{0x00, 0x00, 0x45, 0x44, 0x64, 0x00, 0x00, 0x0A, 0xFF, 0xFF}, "FETCH DB100 DW0 10 words"},
      {{0x00, 0x00, 0x45, 0x58, 0x64, 0x05, 0x00, 0x0A, 0x0A, 0x23}, "FETCH DX100 DW5 10 words flag 10.3 CPU 2"},
      {{0x00, 0x00, 0x41, 0x44, 0x0A, 0x40, 0x00, 0x02, 0xFF, 0xFF, 0x12, 0x34, 0xAB, 0xCD},
       "SEND DB10 DW64 2 words + 4 bytes"},
      {{0x00, 0x00, 0x4F, 0x44, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01}, "SEND (O) DX3 DW1 1 word + 2 bytes"},
      {{0x00, 0x00, 0x5A, 0x4D, 0x03, 0x01, 0x00, 0x01, 0xFF, 0xFF}, "command 5A area 4D 3 DW1 1 word"},
      {{0xFF, 0x00, 0x45, 0x58}, "continuation FETCH DX"},
      {{0xFF, 0x00, 0x41, 0x44, 0x00, 0x01}, "continuation SEND DB + 2 bytes"},
      {{0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10}, "reaction 0x00 + 4 bytes"},
      {{0x00, 0x00, 0x00, 0x14}, "reaction 0x14"},
      {{0xFF, 0x00, 0x00, 0x00, 0xBE, 0xEF}, "continuation reaction 0x00 + 2 bytes"},
      {{0x00, 0x00, 0x45, 0x44, 0x0A}, "bad telegram (command telegram shorter than 10 bytes), 5 bytes"},
  };
  // clang-format on
  for (const Row& row : rows) EXPECT_EQ(rk512::line::describe_telegram(row.bytes), row.text);
}

}  // namespace
