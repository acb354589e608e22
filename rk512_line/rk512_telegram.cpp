#include "rk512_telegram.h"

#include <cstdio>

namespace rk512::line {

namespace h = rk512_header;

namespace {

void put_words(std::vector<std::uint8_t>* out, std::span<const std::uint16_t> words) {
  for (std::uint16_t w : words) {
    out->push_back(static_cast<std::uint8_t>(w >> 8));  // high byte first on the wire
    out->push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
}

// Data after the header as words; false if the bytes are not whole words.
bool take_words(std::span<const std::uint8_t> data, std::vector<std::uint16_t>* words) {
  if (data.size() % 2 != 0) return false;
  words->reserve(data.size() / 2);
  for (std::size_t i = 0; i < data.size(); i += 2)
    words->push_back(static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]));
  return true;
}

// Data that fit the command: none for a FETCH, whole words for a SEND,
// at least one and (in a first telegram) at most the job's count.
bool data_fit(const Telegram& t, std::size_t data_bytes, bool first) {
  if (t.is_fetch()) return data_bytes == 0;
  if (t.is_send()) {
    if (data_bytes == 0) return false;
    if (first && data_bytes > 2u * t.count) return false;
  }
  return true;  // an unknown command is refused by its letter, not its length
}

// Byte 10 in the form the protocol documents: the flag bit low, the CPU
// high; a flag without a CPU has CPU nibble 0, a CPU without a flag bit
// nibble F, neither is FF. Receivers take 0 and F alike for "no CPU".
std::uint8_t cpu_kmbit_byte(const DataAddress& a) {
  const unsigned bit = a.kmbit & 0x0Fu;
  const unsigned cpu = a.cpu_nr & 0x0Fu;
  const bool flag = a.kmbyte != 0xFF && bit != 0x0F;
  const bool has_cpu = cpu != 0 && cpu != 0x0F;
  if (!flag && !has_cpu) return 0xFF;
  return static_cast<std::uint8_t>((has_cpu ? cpu << 4 : 0u) | (flag ? bit : 0x0Fu));
}

}  // namespace

CommandLetters command_letters(bool fetch, std::uint8_t area, DxSendForm dx_form) {
  if (fetch) return {kCmdFetch, area};
  if (area != kAreaDx) return {kCmdSend, area};
  switch (dx_form) {
    case DxSendForm::kAX:
      return {kCmdSend, kAreaDx};
    case DxSendForm::kOX:
      return {kCmdSendDx, kAreaDx};
    case DxSendForm::kOD:
      return {kCmdSendDx, kAreaDb};
  }
  return {kCmdSend, kAreaDx};
}

std::vector<std::uint8_t> build_command(JobKind kind, const DataAddress& a,
                                        std::span<const std::uint16_t> words, DxSendForm dx_form) {
  const bool fetch = kind != JobKind::kWrite;
  const auto count = static_cast<std::uint16_t>(a.dwanz);
  const CommandLetters letters =
      command_letters(fetch, static_cast<std::uint8_t>(a.dwtyp), dx_form);
  std::vector<std::uint8_t> t(h::kCommandSize);
  t[h::kMarker] = h::kFirst;
  t[h::kZero] = 0x00;
  t[h::kCommand] = letters.command;
  t[h::kArea] = letters.area;
  t[h::kDbnr] = static_cast<std::uint8_t>(a.dbnr);
  t[h::kDwnr] = static_cast<std::uint8_t>(a.dwnr);
  t[h::kCountHigh] = static_cast<std::uint8_t>(count >> 8);
  t[h::kCountLow] = static_cast<std::uint8_t>(count & 0xFF);
  t[h::kKmByte] = a.kmbyte;
  t[h::kCpuKmBit] = cpu_kmbit_byte(a);
  if (!fetch) put_words(&t, words);
  return t;
}

std::vector<std::uint8_t> build_continuation(CommandLetters letters,
                                             std::span<const std::uint16_t> words) {
  std::vector<std::uint8_t> t = {h::kContinuation, 0x00, letters.command, letters.area};
  put_words(&t, words);
  return t;
}

std::vector<std::uint8_t> build_reaction(std::uint8_t error, std::span<const std::uint16_t> words,
                                         bool continuation) {
  std::vector<std::uint8_t> t = {continuation ? h::kContinuation : h::kFirst, 0x00, 0x00, error};
  put_words(&t, words);
  return t;
}

const char* telegram_error_text(TelegramError error) {
  switch (error) {
    case TelegramError::kNone:
      return "no error";
    case TelegramError::kBadHeader:
      return "header bytes 1-2 neither 00 00 nor FF 00";
    case TelegramError::kShortCommand:
      return "command telegram shorter than 10 bytes";
    case TelegramError::kShortReaction:
      return "reaction telegram shorter than 4 bytes";
    case TelegramError::kShortContinuation:
      return "continuation telegram shorter than 4 bytes";
    case TelegramError::kLengthMismatch:
      return "telegram length does not match its header";
  }
  return "?";
}

DataAddress Telegram::address() const {
  DataAddress a;
  a.dwtyp = is_dx() ? 'X' : static_cast<char>(area);
  a.dbnr = dbnr;
  a.dwnr = dwnr;
  a.dwanz = count;
  if (has_flag()) {
    a.kmbyte = kmbyte;
    a.kmbit = cpu_kmbit & 0x0F;
  }
  if (cpu() >= 0) a.cpu_nr = static_cast<std::uint8_t>(cpu());
  return a;
}

ParsedTelegram parse_telegram(std::span<const std::uint8_t> b) {
  ParsedTelegram r;
  r.size = b.size();
  Telegram& t = r.telegram;
  const bool continuation = !b.empty() && b[h::kMarker] == h::kContinuation;
  const bool command = b.size() > h::kCommand && b[h::kCommand] != 0x00;
  if (command)
    t.kind = continuation ? TelegramKind::kContinuation : TelegramKind::kCommand;
  else
    t.kind = continuation ? TelegramKind::kContinuationReaction : TelegramKind::kReaction;

  if (!b.empty() && b[h::kMarker] != h::kFirst && !continuation) {
    r.error = TelegramError::kBadHeader;
    return r;
  }
  if (b.size() > h::kZero && b[h::kZero] != 0x00) {
    r.error = TelegramError::kBadHeader;
    return r;
  }
  if (b.size() < h::kShortSize) {
    if (continuation)
      r.error = TelegramError::kShortContinuation;
    else
      r.error = command ? TelegramError::kShortCommand : TelegramError::kShortReaction;
    return r;
  }

  if (!command) {
    t.error = b[h::kError];
    if (!take_words(b.subspan(h::kShortSize), &t.words)) r.error = TelegramError::kLengthMismatch;
    return r;
  }

  t.command = b[h::kCommand];
  t.area = b[h::kArea];
  if (continuation) {
    const auto data = b.subspan(h::kShortSize);
    if (!take_words(data, &t.words) || !data_fit(t, data.size(), false))
      r.error = TelegramError::kLengthMismatch;
    return r;
  }
  if (b.size() < h::kCommandSize) {
    r.error = TelegramError::kShortCommand;
    return r;
  }
  t.dbnr = b[h::kDbnr];
  t.dwnr = b[h::kDwnr];
  t.count = static_cast<std::uint16_t>((b[h::kCountHigh] << 8) | b[h::kCountLow]);
  t.kmbyte = b[h::kKmByte];
  t.cpu_kmbit = b[h::kCpuKmBit];
  const auto data = b.subspan(h::kCommandSize);
  if (!take_words(data, &t.words) || !data_fit(t, data.size(), true))
    r.error = TelegramError::kLengthMismatch;
  return r;
}

std::string describe_telegram(std::span<const std::uint8_t> block) {
  return describe_telegram(parse_telegram(block));
}

std::string describe_telegram(const ParsedTelegram& r) {
  const Telegram& t = r.telegram;
  char text[160];
  if (!r.ok()) {
    std::snprintf(text, sizeof text, "bad telegram (%s), %zu bytes", telegram_error_text(r.error),
                  r.size);
    return text;
  }
  const std::size_t data_bytes = t.words.size() * 2;
  char data[32] = "";
  if (data_bytes > 0) std::snprintf(data, sizeof data, " + %zu bytes", data_bytes);
  if (t.is_reaction()) {
    std::snprintf(text, sizeof text, "%sreaction 0x%02X%s",
                  t.kind == TelegramKind::kContinuationReaction ? "continuation " : "", t.error,
                  data);
    return text;
  }
  char what[24];
  if (t.is_fetch())
    std::snprintf(what, sizeof what, "FETCH");
  else if (t.command == kCmdSendDx)
    std::snprintf(what, sizeof what, "SEND (O)");
  else if (t.is_send())
    std::snprintf(what, sizeof what, "SEND");
  else
    std::snprintf(what, sizeof what, "command %02X", t.command);
  char area[12];
  if (t.is_dx())
    std::snprintf(area, sizeof area, "DX");
  else if (t.area == kAreaDb)
    std::snprintf(area, sizeof area, "DB");
  else
    std::snprintf(area, sizeof area, "area %02X ", t.area);
  if (t.kind == TelegramKind::kContinuation) {
    std::snprintf(text, sizeof text, "continuation %s %s%s", what, area, data);
    return text;
  }
  char extra[40] = "";
  int n = 0;
  if (t.has_flag())
    n = std::snprintf(extra, sizeof extra, " flag %u.%u", unsigned{t.kmbyte}, t.cpu_kmbit & 0x0Fu);
  if (t.cpu() >= 0)
    std::snprintf(extra + n, sizeof extra - static_cast<std::size_t>(n), " CPU %d", t.cpu());
  std::snprintf(text, sizeof text, "%s %s%u DW%u %u %s%s%s", what, area, unsigned{t.dbnr},
                unsigned{t.dwnr}, unsigned{t.count}, t.count == 1 ? "word" : "words", extra, data);
  return text;
}

}  // namespace rk512::line
