// A host for the end-to-end tests that need a second host process: it downloads one file through the public
// interface and writes nothing itself, so that whatever appears on its standard output or standard error came
// from the library. The control server and the logs come from the environment, as for every host.
//
//   vesk_quiet_host WORKFOLDER ID PASSWORD FOLDER NAME FILENO [pause]
//
// With "pause" the download is paused once its first bytes have arrived and then taken up again. Exit status:
// 0 the file is complete (after the pause when one was asked for), 1 it is not, 2 bad arguments or login.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vesk/vesk.h"

namespace {

constexpr int kComplete = 0;
constexpr int kIncomplete = 1;
constexpr int kUsage = 2;

// Pauses the download once bytes have arrived (bounded wait); set done when it was paused.
void PauseWhenBytesArrive(std::atomic<bool>* done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Vesk_GetDownloadSize() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Vesk_SetState(4);
  *done = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return kUsage;
  const bool pause = argc > 7 && std::strcmp(argv[7], "pause") == 0;
  Vesk_SetTempDir(argv[1]);
  if (Vesk_Login(argv[2], argv[3]) != 1) return kUsage;
  const int64_t fileNo = std::strtoll(argv[6], nullptr, 10);
  bool complete = false;
  if (pause) {
    std::atomic<bool> paused{false};
    std::thread pauser(PauseWhenBytesArrive, &paused);
    const bool first = Vesk_Download(argv[4], argv[5], fileNo, 0);
    pauser.join();
    complete = !first && paused && Vesk_Download(argv[4], argv[5], fileNo, 0);
  } else {
    complete = Vesk_Download(argv[4], argv[5], fileNo, 0);
  }
  Vesk_Close();
  return complete ? kComplete : kIncomplete;
}
