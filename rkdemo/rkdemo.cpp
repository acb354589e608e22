// rkdemo: console demo of the client library. It attaches to the server's
// segment, opens a job and runs three test parts of 20 cycles each on data
// block 100, words 0 to 9: blocking fetch and write; started fetch and write
// followed by status queries; a poll job with started writes. Every cycle
// shifts the ten words up by one place and increments word 0, so that the
// data block works as a shift register fed by a counter.
//
// All texts are German in ISO 8859-1; the letters outside ASCII are written
// as octal escapes (\344 ä, \366 ö, \374 ü, \334 Ü, \337 ß).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rk512_client.h"

namespace {

constexpr int kServer = 0;
constexpr int kCycles = 20;
constexpr int kWords = 10;
constexpr char kDefaultRcFile[] = "./rk512.rc";
constexpr int kLinkTimeout = 60;
constexpr int kOpenTimeout = 40;
constexpr int kGeneralBufsize = 512;
constexpr int kPollBufsize = 256;
constexpr int kReleaseTimeout = 600;
constexpr int kDetachTimeout = 4;
constexpr int kQueryWaitMs = 100;
constexpr int kMaxQueries = 600;
constexpr int kPollRaster = 1000;

// The data address of every transfer.
constexpr char kDwtyp = 'D';
constexpr unsigned short kDbnr = 100;
constexpr int kDwnr = 0;
constexpr unsigned char kNoKmbyte = 255;
constexpr unsigned char kNoKmbit = 15;
constexpr unsigned char kCpu = 15;
constexpr int kTransferTimeout = 600;

char rcfilename[127];
std::uint16_t buffer[256];
signed char auftr_nr;
signed char poll_auftr_nr;
unsigned char auftrstat;
unsigned char stat512;
unsigned char funktion;
int i;
int j;
int k;
int n_max;

// Shift the words up by one place and feed the counter into word 0.
void shift_words() {
  for (k = kWords - 1; k >= 1; k--) buffer[k] = buffer[k - 1];
  buffer[0] = static_cast<std::uint16_t>(buffer[0] + 1);
}

// Queries the job until it reports something other than "running", at most
// kMaxQueries times, printing one progress character per "running".
void follow_job(signed char job, char progress) {
  n_max = 0;
  while (n_max < kMaxQueries) {
    j = rkm_control(kServer, static_cast<unsigned char>(job), &funktion, &auftrstat, &stat512,
                    kQueryWaitMs);
    if (j != RK512_OK) break;
    n_max++;
    std::printf("%c", progress);
    std::fflush(stdout);
  }
}

int fetch_blocking() {
  return rkm_fetch(kServer, static_cast<unsigned char>(auftr_nr), buffer, kDwtyp, kDbnr, kDwnr,
                   kWords, kNoKmbyte, kNoKmbit, kCpu, kTransferTimeout, &auftrstat, &stat512);
}

int write_blocking() {
  return rkm_write(kServer, static_cast<unsigned char>(auftr_nr), buffer, kDwtyp, kDbnr, kDwnr,
                   kWords, kNoKmbyte, kNoKmbit, kCpu, kTransferTimeout, &auftrstat, &stat512);
}

int fetch_started() {
  return rkm_fetch_strt(kServer, static_cast<unsigned char>(auftr_nr), buffer, kDwtyp, kDbnr, kDwnr,
                        kWords, kNoKmbyte, kNoKmbit, kCpu, kTransferTimeout, &auftrstat, &stat512);
}

int write_started() {
  return rkm_write_strt(kServer, static_cast<unsigned char>(auftr_nr), buffer, kDwtyp, kDbnr, kDwnr,
                        kWords, kNoKmbyte, kNoKmbit, kCpu, kTransferTimeout, &auftrstat, &stat512);
}

int start_poll() {
  return rkm_poll(kServer, static_cast<unsigned char>(poll_auftr_nr), buffer, kDwtyp, kDbnr, kDwnr,
                  kWords, kNoKmbyte, kNoKmbit, kCpu, kTransferTimeout, &auftrstat, &stat512,
                  kPollRaster);
}

void print_started_intro() {
  std::printf("Diese Funktionen sto\337en die \334bertragung an und kehren sofort\n");
  std::printf("zum aufrufenden Programm zur\374ck.\n");
  std::printf("Die Funktion rk_control dient zur Statusabfrage der angesto\337enen Auftr\344ge.\n");
}

// Test part 1: blocking fetch and write.
int Up1() {
  std::printf("\n\n=====================================================\n");
  std::printf("Teil 1: Verarbeitung mit rk_fetch und rk_write.\n");
  std::printf("Diese Funktionen kehren erst zum aufrufenden Programm zur\374ck,\n");
  std::printf("wenn die \334bertragung beendet ist.\n");
  std::printf("Vorteil: Es ist jeweils nur ein Aufruf erforderlich.\n");
  std::printf("Der Zyklus wird %d mal durchlaufen.\n", kCycles);
  for (i = 0; i < kCycles; i++) {
    std::printf("FETCH...  ");
    std::fflush(stdout);
    j = fetch_blocking();
    if (j < 0) {
      std::printf("\n FETCH beendet mit Returncode %d.\n", j);
      break;
    }
    std::printf("DW0 = %4.4X  ---> ", buffer[0]);
    shift_words();
    std::printf("DW0 = %4.4X", buffer[0]);
    std::printf("  SEND..");
    std::fflush(stdout);
    j = write_blocking();
    if (j < 0) {
      std::printf(" SEND beendet mit Returncode %d.\n", j);
      break;
    }
    std::printf("\n");
  }
  return j;
}

// The second half of a cycle of test parts 2 and 3: show the words, shift
// them, write them back with a started write on the general job and follow
// it to its end. False when the cycles are to end (j then holds the code).
bool shift_and_write_back(const char* write_text) {
  std::printf("\tDW0 = %4.4X  ---> ", buffer[0]);
  shift_words();
  std::printf("DW0 = %4.4X%s", buffer[0], write_text);
  std::fflush(stdout);
  j = write_started();
  if (j < 0) return false;
  follow_job(auftr_nr, 's');
  std::printf("\n");
  return j >= 0;
}

// Test part 2: started fetch and write, followed by status queries.
int Up2() {
  std::printf("\n\n==================================================\n");
  std::printf("Teil 2: Verarbeitung mit rk_fetch_strt und rk_write_strt.\n");
  print_started_intro();
  std::printf(
      "Vorteil: W\344hrend eine \334bertragung l\344uft, k\366nnen noch andere Dinge erledigt\n");
  std::printf("werden, z.B. die Ausgabe von Statusmeldungen.\n");
  std::printf("Der Zyklus wird %d mal durchlaufen.\n", kCycles);
  for (i = 0; i < kCycles; i++) {
    std::printf("FETCH_STRT...");
    std::fflush(stdout);
    j = fetch_started();
    if (j < 0) break;
    follow_job(auftr_nr, 'f');
    if (j < 0) break;
    if (!shift_and_write_back(" WRITE_STRT.. ")) break;
  }
  return j;
}

// Test part 3: a poll job delivers the words, started writes send them back.
int Up3() {
  std::printf("\n\n=======================================\n");
  std::printf(" Daten senden mit Transfer-Ansto\337\n");
  std::printf(" Daten holen per POLL-Auftrag\n");
  std::printf("\n\n==================================================\n");
  std::printf("Teil 3: Verarbeitung mit rk_poll und rk_write_strt.\n");
  print_started_intro();
  std::printf("Vorteil von rk_poll: Daten werden in einem festen Zeitraster geholt.\n");
  std::printf("Der Zyklus wird %d mal durchlaufen.\n", kCycles);
  std::printf("Auftrag f\374r polling oeffnen  ...\n");
  poll_auftr_nr = static_cast<signed char>(rk512m_open_auftr(kServer, kPollBufsize, kOpenTimeout));
  if (poll_auftr_nr < 0) return poll_auftr_nr;
  std::printf("Auftragsnummer %i erhalten.\n", poll_auftr_nr);
  j = start_poll();
  if (j < 0) return j;  // the final detach releases the poll job
  std::printf("POLL-Auftrag an Server \374bergeben, Raster %d ms ...\n", kPollRaster);
  for (i = 0; i < kCycles; i++) {
    std::printf("CONTROL ");
    follow_job(poll_auftr_nr, 'p');
    if (j < 0) break;
    if (!shift_and_write_back("    WRITE_STRT.. ")) break;
  }
  return rk512m_close_auftr(kServer, poll_auftr_nr, kReleaseTimeout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "rkdemo";
  std::printf("\033[H\033[J");
  std::printf("RK512-Client '%s' gestartet.\n\n", program);

  const char* path = argc == 2 ? argv[1] : kDefaultRcFile;
  if (std::strlen(path) >= sizeof rcfilename) {
    std::printf("Name des rc-files zu lang (hoechstens %d Zeichen).\n",
                static_cast<int>(sizeof rcfilename - 1));
    std::exit(1);
  }
  std::strcpy(rcfilename, path);

  std::printf("verbindung zu shared memory oeffnen ...\n");
  i = rk512m_open_shm(kServer, rcfilename, kLinkTimeout);
  if (i != RK512_OK) {
    std::printf("%s\n", clinit_result(i));
    std::exit(1);
  }

  std::printf("Auftrag f\374r allgemeine Zwecke oeffnen  ...\n");
  auftr_nr = static_cast<signed char>(rk512m_open_auftr(kServer, kGeneralBufsize, kOpenTimeout));
  if (auftr_nr < 0) {
    std::printf("Fehler %d in rk512_open_auftr\n", auftr_nr);
    rk512m_close_shm(kServer, kOpenTimeout);
    std::exit(2);
  }
  std::printf("Auftragsnummer %i erhalten.\n", auftr_nr);

  j = Up1();
  if (j >= 0) j = Up2();
  if (j >= 0) j = Up3();
  if (j < 0) std::printf("\n\nFehler beim Datentransfer.\n");

  rk512m_close_auftr(kServer, static_cast<unsigned char>(auftr_nr), kReleaseTimeout);
  rk512m_close_shm(kServer, kDetachTimeout);
  std::printf("\n%s beendet.\n", program);
  return std::fflush(stdout);
}
