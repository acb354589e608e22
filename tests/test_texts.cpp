// Result texts: every table compared as bytes, the rules for the two status
// bytes, and the two functions' separate buffers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "rk512_client.h"

namespace {

// Compares the texts of rk_errortext and clinit_result with literal tables, character for
// character. The rk_errortext tests fill arrays of cases and hand them to one shared loop, while
// clinit_result takes a single code and has its own row type and loop. The last test keeps the
// returned pointers and calls both functions in turn, because each one returns the same buffer
// again on the next call. A text therefore has to be compared or copied before the next call of
// the same function.
struct ErrorTextCase {
  int code;
  int stat3964;
  int stat512;
  const char* expected;
};

// The returned char* is wrapped in std::string so that EXPECT_EQ compares characters; two bare
// pointers would be compared by address. EXPECT does not stop the loop, so one run reports every
// wrong row, and the streamed arguments tell which row it was.
void expect_error_texts(const ErrorTextCase* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const ErrorTextCase& row = rows[i];
    EXPECT_EQ(std::string(rk_errortext(row.code, row.stat3964, row.stat512)), row.expected)
        << "rk_errortext(" << row.code << ", " << row.stat3964 << ", " << row.stat512 << ")";
  }
}

// Both status values are 0 in these rows, so the three texts ending in "(*)" must come back with
// nothing appended. The run of blanks in "Poll-Daten fehlerhaft    (*)" is part of the expected
// text.
TEST(ErrorText, MainTextsByteForByte) {
  const ErrorTextCase rows[] = {
      {RK512_POLL_DATA, 0, 0, "Poll-Daten ohne Fehler gelesen"},
      {RK512_WRITE_DONE, 0, 0, "Write ohne Fehler beendet"},
      {RK512_FETCH_DONE, 0, 0, "Fetch ohne Fehler beendet"},
      {RK512_OK, 0, 0, "Auftrag laeuft noch"},
      {RK512_FETCH_FAILED, 0, 0, "Fetch mit Fehler beendet (*)"},
      {RK512_WRITE_FAILED, 0, 0, "Write mit Fehler beendet (*)"},
      {RK512_POLL_FAILED, 0, 0, "Poll-Daten fehlerhaft    (*)"},
      {RK512_BAD_DWTYP, 0, 0, "dwtyp falsch"},
      {RK512_BAD_DBNR, 0, 0, "dbnr falsch"},
      {RK512_BAD_DWNR, 0, 0, "dwnr ausser Bereich"},
      {RK512_BAD_DWANZ, 0, 0, "dwanz ausser Bereich"},
      {RK512_BAD_DWNR_DWANZ, 0, 0, "dwnr + dwanz ueberschreiten max. DB-Laenge"},
      {RK512_BAD_KMBIT, 0, 0, "kmbit falsch"},
      {RK512_BAD_CPU_NR, 0, 0, "cpu-nr falsch"},
      {RK512_BUFFER_TOO_SMALL, 0, 0, "Datenbereich auf server zu klein"},
      {RK512_BAD_BLOCK, 0, 0, "falsche Auftragsnummer"},
      {RK512_BLOCK_LOST, 0, 0, "Auftragbuffer nicht mehr zugeteilt zu aktueller PID"},
      {RK512_JOB_NOT_OPEN, 0, 0, "Auftragsnummer nicht geoeffnet"},
      {RK512_FETCH_NOT_ACTIVE, 0, 0, "Auftrag wurde fuer write angestossen, Fetch nicht aktiv"},
      {RK512_BAD_JOB_NR, 0, 0, "falsche Auftragsnummer auf client-Seite"},
      {RK512_STEP_ORDER, 0, 0, "falsche Schrittnummer: Bearbeitung asynchron"},
      {RK512_BAD_FUNKTION, 0, 0, "ungueltige Auftragsart ( kein Fetch/Write/Poll)"},
      {RK512_TIMEOUT, 0, 0, "timeout bei Client-Server-Kommunikation"},
      {RK512_SHUTDOWN, 0, 0, "server shutdown"},
      // Numbers between and around the table, also set-up codes.
      {4, 0, 0, "Unbekannte Fehlernummer"},
      {-19, 0, 0, "Unbekannte Fehlernummer"},
      {RK512_NO_FREE_ENTRY, 0, 0, "Unbekannte Fehlernummer"},
      {RK512_BAD_SERVER_NR, 0, 0, "Unbekannte Fehlernummer"},
      {-98, 0, 0, "Unbekannte Fehlernummer"},
      {-101, 0, 0, "Unbekannte Fehlernummer"},
      {INT_MIN, 0, 0, "Unbekannte Fehlernummer"},
      {INT_MAX, 0, 0, "Unbekannte Fehlernummer"},
  };
  // std::size takes the count from the array itself, so a new row is tested without changing a
  // number here.
  expect_error_texts(rows, std::size(rows));
}

// A status text follows the "(*)" of a failed fetch, write or poll. With 12 and 20 both set, only
// the 3964R text for 12 appears; the RK512 text for 20 (0x14) needs a first status of 0. The \344
// in the DB/DX row is the single byte 0xE4, a-umlaut in Latin-1. Saved as UTF-8, the letter would
// be two bytes and the comparison would fail.
TEST(ErrorText, StatusTextsByteForByte) {
  const ErrorTextCase rows[] = {
      // 3964R byte; the RK512 byte is not looked at once the 3964R byte is set.
      {RK512_WRITE_FAILED, 1, 0, "Write mit Fehler beendet (*) 3964R : Timeout beim Empfang"},
      {RK512_WRITE_FAILED, 12, 20, "Write mit Fehler beendet (*) 3964R : Timeout beim Senden"},
      {RK512_FETCH_FAILED, 7, 0,
       "Fetch mit Fehler beendet (*) 3964R : Daten- oder Protokoll-Fehler"},
      {RK512_POLL_FAILED, 255, 10,
       "Poll-Daten fehlerhaft    (*) 3964R : Daten- oder Protokoll-Fehler"},
      // RK512 byte, only with a 3964R byte of 0.
      {RK512_FETCH_FAILED, 0, 0x0A,
       "Fetch mit Fehler beendet (*) RK512 : Parametrierfehler oder Timeout"},
      {RK512_FETCH_FAILED, 0, 0x0C,
       "Fetch mit Fehler beendet (*) RK512 : Parametrierfehler oder Fehler im "
       "Befehlstelegramm"},
      {RK512_FETCH_FAILED, 0, 0x10, "Fetch mit Fehler beendet (*) RK512 : Kopfaufbaufehler"},
      {RK512_FETCH_FAILED, 0, 0x12,
       "Fetch mit Fehler beendet (*) RK512 : Systembefehl XM nicht erlaubt"},
      {RK512_FETCH_FAILED, 0, 0x14,
       "Fetch mit Fehler beendet (*) RK512 : DB/DX nicht vorhanden/unzul\344ssig"},
      {RK512_WRITE_FAILED, 0, 0x16, "Write mit Fehler beendet (*) RK512 : Fehler im 3.Befehlsbyte"},
      {RK512_WRITE_FAILED, 0, 0x2A, "Write mit Fehler beendet (*) RK512 : CPU in STOP"},
      {RK512_POLL_FAILED, 0, 0x32,
       "Poll-Daten fehlerhaft    (*) RK512 : DB/DX gesperrt durch K-Merker"},
      {RK512_POLL_FAILED, 0, 0x34, "Poll-Daten fehlerhaft    (*) RK512 : Fehler im Telegramm"},
      {RK512_POLL_FAILED, 0, 0x36, "Poll-Daten fehlerhaft    (*) RK512 : Fehler im Folgetelegramm"},
      {RK512_FETCH_FAILED, 0, 11, "Fetch mit Fehler beendet (*) RK512 : Unbekannte Fehlernummer"},
      {RK512_FETCH_FAILED, 0, 255, "Fetch mit Fehler beendet (*) RK512 : Unbekannte Fehlernummer"},
  };
  expect_error_texts(rows, std::size(rows));
}

// The first rows pass set status values with codes that are not line errors, and the plain text
// must stay as it is. The last rows would change if an int were cut to a byte: 257 would become 1
// and give "Timeout beim Empfang", 256 would become 0 and let the 20 through, and 276 would become
// 20 and give the DB/DX text.
TEST(ErrorText, StatusBytesCountOnlyForLineErrorsAndAsWholeInts) {
  const ErrorTextCase rows[] = {
      {RK512_FETCH_DONE, 12, 20, "Fetch ohne Fehler beendet"},
      {RK512_WRITE_DONE, 7, 0, "Write ohne Fehler beendet"},
      {RK512_OK, 0, 20, "Auftrag laeuft noch"},
      {RK512_BAD_DWTYP, 1, 0x14, "dwtyp falsch"},
      {RK512_FETCH_NOT_ACTIVE, 0, 0x2A, "Auftrag wurde fuer write angestossen, Fetch nicht aktiv"},
      {RK512_TIMEOUT, 12, 0, "timeout bei Client-Server-Kommunikation"},
      {RK512_SHUTDOWN, 0, 10, "server shutdown"},
      {4, 1, 20, "Unbekannte Fehlernummer"},
      {RK512_BAD_SERVER_NR, 0, 20, "Unbekannte Fehlernummer"},
      // Whole ints, not bytes: 256 + 1 is not 1, 256 is not 0, 256 + 20 is not 20.
      {RK512_FETCH_FAILED, 257, 0,
       "Fetch mit Fehler beendet (*) 3964R : Daten- oder Protokoll-Fehler"},
      {RK512_FETCH_FAILED, 256, 20,
       "Fetch mit Fehler beendet (*) 3964R : Daten- oder Protokoll-Fehler"},
      {RK512_FETCH_FAILED, -1, 20,
       "Fetch mit Fehler beendet (*) 3964R : Daten- oder Protokoll-Fehler"},
      {RK512_WRITE_FAILED, 0, 276, "Write mit Fehler beendet (*) RK512 : Unbekannte Fehlernummer"},
      {RK512_WRITE_FAILED, 0, 256, "Write mit Fehler beendet (*) RK512 : Unbekannte Fehlernummer"},
  };
  expect_error_texts(rows, std::size(rows));
}

// A code outside the table is printed as a signed decimal number. INT_MIN is the widest with
// eleven characters, yet its text is still shorter than the one for -4.
TEST(ClinitResult, TextsByteForByte) {
  struct Row {
    int code;
    const char* expected;
  };
  // By number, as an application that kept a code would look it up.
  const Row rows[] = {
      {0, "\n +++ rk512_Verbindung: fehlerfrei\n"},
      {-1, "\n +++ rk512_clinit:rc-File nicht gefunden\n"},
      {-2, "\n +++ rk512_clinit:Fehler bei Auswertung des rc-files\n"},
      {-4, "\n +++ rk512_clinit:keine Verbindung zu shared memory moeglich\n"},
      {-6, "\n +++ rk512_clinit: kein freier Auftragsblock\n"},
      {-7, "\n +++ rk512_clinit:kein Buffer ausreichender Groesse\n"},
      {-99, "\n +++ rk512_clinit:timeout beim Verbindungsaufbau\n"},
      {-100, "\n +++ rk512_clinit:rk512_server in shutdown\n"},
      // Not in the table: the code goes into the pattern.
      {-50, "\n +++ rk512_clinit: Fehlernummer -50 nicht bekannt\n"},
      {-20, "\n +++ rk512_clinit: Fehlernummer -20 nicht bekannt\n"},
      {-3, "\n +++ rk512_clinit: Fehlernummer -3 nicht bekannt\n"},
      {-5, "\n +++ rk512_clinit: Fehlernummer -5 nicht bekannt\n"},
      {1, "\n +++ rk512_clinit: Fehlernummer 1 nicht bekannt\n"},
      {INT_MIN, "\n +++ rk512_clinit: Fehlernummer -2147483648 nicht bekannt\n"},
      {INT_MAX, "\n +++ rk512_clinit: Fehlernummer 2147483647 nicht bekannt\n"},
  };
  // Each text is copied into a std::string within its own comparison, so the next pass may
  // overwrite the buffer.
  for (const Row& row : rows) {
    EXPECT_EQ(std::string(clinit_result(row.code)), row.expected)
        << "clinit_result(" << row.code << ")";
  }
}

TEST(TextBuffers, EachFunctionWritesOnlyItsOwnBuffer) {
  // No copy is made here: the later checks read through these two pointers to see what each call
  // did to the buffers.
  char* const first_msg = rk_errortext(RK512_FETCH_DONE, 0, 0);
  char* const first_meld = clinit_result(RK512_NO_SEGMENT);
  // With a shared buffer all later checks would be meaningless, so ASSERT ends the test here.
  ASSERT_NE(first_msg, first_meld);
  EXPECT_STREQ(first_msg, "Fetch ohne Fehler beendet") << "clinit_result wrote into msg";

  // The longest text of each, then short ones: no tail of the long one stays.
  EXPECT_EQ(rk_errortext(RK512_FETCH_FAILED, 0, 0x0C), first_msg);
  // 28 characters for "Fetch mit Fehler beendet (*)", 9 for " RK512 : " and 49 for the status text
  // make 86. The buffer needs one more byte for the terminating zero.
  EXPECT_EQ(std::strlen(first_msg), 86u);
  EXPECT_EQ(clinit_result(RK512_NO_SEGMENT), first_meld);
  // The 62 characters include the newline at each end. This text stays in the buffer while
  // rk_errortext is called again below.
  EXPECT_EQ(std::strlen(first_meld), 62u);

  // Comparing the returned pointer shows that the buffer is reused. The 15 characters of the new
  // text replace 86, so a missing terminator would leave the old tail visible in the next check.
  EXPECT_EQ(rk_errortext(RK512_SHUTDOWN, 0, 0), first_msg);
  EXPECT_STREQ(first_msg, "server shutdown") << "a second call overwrites the first text";
  EXPECT_STREQ(first_meld, "\n +++ rk512_clinit:keine Verbindung zu shared memory moeglich\n")
      << "rk_errortext wrote into meld";

  // The same two checks with the roles swapped: meld takes a shorter text while msg has to keep
  // "server shutdown".
  EXPECT_EQ(clinit_result(RK512_OK), first_meld);
  EXPECT_STREQ(first_meld, "\n +++ rk512_Verbindung: fehlerfrei\n");
  EXPECT_STREQ(first_msg, "server shutdown") << "clinit_result wrote into msg";
}

}  // namespace
