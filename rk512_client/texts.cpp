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
    {3, "Poll-Daten ohne Fehler gelesen"},
    {2, "Write ohne Fehler beendet"},
    {1, "Fetch ohne Fehler beendet"},
    {0, "Auftrag laeuft noch"},
    {-1, "Fetch mit Fehler beendet (*)"},
    {-2, "Write mit Fehler beendet (*)"},
    {-3, "Poll-Daten fehlerhaft    (*)"},
    {-4, "dwtyp falsch"},
    {-5, "dbnr falsch"},
    {-6, "dwnr ausser Bereich"},
    {-7, "dwanz ausser Bereich"},
    {-8, "dwnr + dwanz ueberschreiten max. DB-Laenge"},
    {-9, "kmbit falsch"},
    {-10, "cpu-nr falsch"},
    {-11, "Datenbereich auf server zu klein"},
    {-12, "falsche Auftragsnummer"},
    {-13, "Auftragbuffer nicht mehr zugeteilt zu aktueller PID"},
    {-14, "Auftragsnummer nicht geoeffnet"},
    {-15, "Auftrag wurde fuer write angestossen, Fetch nicht aktiv"},
    {-16, "falsche Auftragsnummer auf client-Seite"},
    {-17, "falsche Schrittnummer: Bearbeitung asynchron"},
    {-18, "ungueltige Auftragsart ( kein Fetch/Write/Poll)"},
    {-99, "timeout bei Client-Server-Kommunikation"},
    {-100, "server shutdown"},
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
    {-1, "\n +++ rk512_clinit:rc-File nicht gefunden\n"},
    {-2, "\n +++ rk512_clinit:Fehler bei Auswertung des rc-files\n"},
    {-4, "\n +++ rk512_clinit:keine Verbindung zu shared memory moeglich\n"},
    {-6, "\n +++ rk512_clinit: kein freier Auftragsblock\n"},
    {-7, "\n +++ rk512_clinit:kein Buffer ausreichender Groesse\n"},
    {-99, "\n +++ rk512_clinit:timeout beim Verbindungsaufbau\n"},
    {-100, "\n +++ rk512_clinit:rk512_server in shutdown\n"},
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
bool reports_line_error(int code) { return code == -1 || code == -2 || code == -3; }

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
  std::snprintf(msg, sizeof msg, "%s%s%s%s%s", main_text,
                line_text[0] != '\0' ? " 3964R : " : "", line_text,
                rk512_text[0] != '\0' ? " RK512 : " : "", rk512_text);
  return msg;
}

extern "C" RK512_API char* clinit_result(int code) {
  using namespace rk512::client;
  if (code == 0) {
    std::snprintf(meld, sizeof meld, "\n +++ %s: fehlerfrei\n", "rk512_Verbindung");
  } else if (const char* text = text_for(kSetupTexts, code, nullptr); text != nullptr) {
    std::snprintf(meld, sizeof meld, "%s", text);
  } else {
    std::snprintf(meld, sizeof meld, "\n +++ rk512_clinit: Fehlernummer %d nicht bekannt\n",
                  code);
  }
  return meld;
}
