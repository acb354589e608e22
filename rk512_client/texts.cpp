// German display texts (ISO 8859-1) for transfer results and set-up codes.
// Each function owns its buffer; a text stays valid until its next call.
#include <cstddef>
#include <cstdio>

#include "client_internal.h"

namespace rk512::client {

namespace {

struct CodeText {
  int code;
  const char* text;
};

constexpr char kUnknownNumber[] = "Unbekannte Fehlernummer";

constexpr CodeText kMainTexts[] = {
    {RK512_POLL_DATA, "Poll-Daten ohne Fehler gelesen"},
    {RK512_WRITE_DONE, "Write ohne Fehler beendet"},
    {RK512_FETCH_DONE, "Fetch ohne Fehler beendet"},
    {RK512_OK, "Auftrag laeuft noch"},
    {RK512_FETCH_FAILED, "Fetch mit Fehler beendet (*)"},
    {RK512_WRITE_FAILED, "Write mit Fehler beendet (*)"},
    {RK512_POLL_FAILED, "Poll-Daten fehlerhaft    (*)"},
    {RK512_BAD_DWTYP, "dwtyp falsch"},
    {RK512_BAD_DBNR, "dbnr falsch"},
    {RK512_BAD_DWNR, "dwnr ausser Bereich"},
    {RK512_BAD_DWANZ, "dwanz ausser Bereich"},
    {RK512_BAD_DWNR_DWANZ, "dwnr + dwanz ueberschreiten max. DB-Laenge"},
    {RK512_BAD_KMBIT, "kmbit falsch"},
    {RK512_BAD_CPU_NR, "cpu-nr falsch"},
    {RK512_BUFFER_TOO_SMALL, "Datenbereich auf server zu klein"},
    {RK512_BAD_BLOCK, "falsche Auftragsnummer"},
    {RK512_BLOCK_LOST, "Auftragbuffer nicht mehr zugeteilt zu aktueller PID"},
    {RK512_JOB_NOT_OPEN, "Auftragsnummer nicht geoeffnet"},
    {RK512_FETCH_NOT_ACTIVE, "Auftrag wurde fuer write angestossen, Fetch nicht aktiv"},
    {RK512_BAD_JOB_NR, "falsche Auftragsnummer auf client-Seite"},
    {RK512_STEP_ORDER, "falsche Schrittnummer: Bearbeitung asynchron"},
    {RK512_BAD_FUNKTION, "ungueltige Auftragsart ( kein Fetch/Write/Poll)"},
    {RK512_TIMEOUT, "timeout bei Client-Server-Kommunikation"},
    {RK512_SHUTDOWN, "server shutdown"},
};

// 0 means "no 3964R error": it has no text of its own.
constexpr CodeText kLineTexts[] = {
    {0, ""},
    {1, "Timeout beim Empfang"},
    {12, "Timeout beim Senden"},
};
constexpr char kLineOtherText[] = "Daten- oder Protokoll-Fehler";

constexpr CodeText kRk512Texts[] = {
    {0, ""},
    {0x0A, "Parametrierfehler oder Timeout"},
    {0x0C, "Parametrierfehler oder Fehler im Befehlstelegramm"},
    {0x10, "Kopfaufbaufehler"},
    {0x12, "Systembefehl XM nicht erlaubt"},
    {0x14, "DB/DX nicht vorhanden/unzul\344ssig"},
    {0x16, "Fehler im 3.Befehlsbyte"},
    {0x2A, "CPU in STOP"},
    {0x32, "DB/DX gesperrt durch K-Merker"},
    {0x34, "Fehler im Telegramm"},
    {0x36, "Fehler im Folgetelegramm"},
};

constexpr CodeText kSetupTexts[] = {
    {RK512_RC_NOT_FOUND, "\n +++ rk512_clinit:rc-File nicht gefunden\n"},
    {RK512_RC_ERROR, "\n +++ rk512_clinit:Fehler bei Auswertung des rc-files\n"},
    {RK512_NO_SEGMENT, "\n +++ rk512_clinit:keine Verbindung zu shared memory moeglich\n"},
    {RK512_NO_FREE_BLOCK, "\n +++ rk512_clinit: kein freier Auftragsblock\n"},
    {RK512_NO_BUFFER, "\n +++ rk512_clinit:kein Buffer ausreichender Groesse\n"},
    {RK512_TIMEOUT, "\n +++ rk512_clinit:timeout beim Verbindungsaufbau\n"},
    {RK512_SHUTDOWN, "\n +++ rk512_clinit:rk512_server in shutdown\n"},
};

template <std::size_t N>
const char* text_for(const CodeText (&table)[N], int code, const char* otherwise) {
  for (const CodeText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return otherwise;
}

// Only the three results of a line error carry the status bytes; the RK512
// byte counts only when the 3964R byte reports no error of its own.
bool reports_line_error(int code) {
  return code == RK512_FETCH_FAILED || code == RK512_WRITE_FAILED || code == RK512_POLL_FAILED;
}

char msg[128];
char meld[127];

}  // namespace

}  // namespace rk512::client

extern "C" RK512_API char* rk_errortext(int code, int stat3964, int stat512) {
  using namespace rk512::client;
  const char* main_text = text_for(kMainTexts, code, kUnknownNumber);
  const char* line_text = "";
  const char* rk512_text = "";
  if (reports_line_error(code)) {
    line_text = text_for(kLineTexts, stat3964, kLineOtherText);
    if (stat3964 == 0) rk512_text = text_for(kRk512Texts, stat512, kUnknownNumber);
  }
  std::snprintf(msg, sizeof msg, "%s%s%s%s%s", main_text, line_text[0] != '\0' ? " 3964R : " : "",
                line_text, rk512_text[0] != '\0' ? " RK512 : " : "", rk512_text);
  return msg;
}

extern "C" RK512_API char* clinit_result(int code) {
  using namespace rk512::client;
  if (code == RK512_OK) {
    std::snprintf(meld, sizeof meld, "\n +++ %s: fehlerfrei\n", "rk512_Verbindung");
  } else if (const char* text = text_for(kSetupTexts, code, nullptr); text != nullptr) {
    std::snprintf(meld, sizeof meld, "%s", text);
  } else {
    std::snprintf(meld, sizeof meld, "\n +++ rk512_clinit: Fehlernummer %d nicht bekannt\n", code);
  }
  return meld;
}
