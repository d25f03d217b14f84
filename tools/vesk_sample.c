/*
 * Sample host of libvesk (vesk.dll on Windows): logs in, then downloads or uploads one file while a second thread polls the
 * state, the sizes and the speed, as a desktop client does. Settings (control server host and port, log
 * folder) come from the environment; see README.md.
 *
 *   vesk_sample login ID PASSWORD
 *   vesk_sample download ID PASSWORD FOLDER NAME FILENO
 *   vesk_sample upload ID PASSWORD NAME PATH
 *   vesk_sample split TEXT
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/vesk.h"

static atomic_int g_running = 1;

static void* Poll(void* unused) {
  (void)unused;
  while (atomic_load(&g_running)) {
    fprintf(stderr, "state %d  down %lld  up %lld  speed %lld B/s  error %d\n", Vesk_GetState(),
            (long long)Vesk_GetDownloadSize(), (long long)Vesk_GetUploadSize(), (long long)Vesk_GetSpeed(),
            Vesk_GetError());
    sleep(1);
  }
  return NULL;
}

static int Login(const char* id, const char* password) {
  const int result = Vesk_Login(id, password);
  if (result == -1) {
    fprintf(stderr, "a newer library is required: %s\n", Vesk_GetNewVersionUrl());
  } else if (result != 1) {
    fprintf(stderr, "login failed\n");
  }
  return result == 1;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "split") == 0) {
    Vesk_TokenInit(NULL);
    Vesk_Split(argv[2]);
    for (int i = 0; i < Vesk_GetTokenCount(); ++i) printf("%d: [%s]\n", i, Vesk_GetToken(i));
    return 0;
  }
  if (argc < 4) {
    fprintf(stderr,
            "usage: %s login ID PASSWORD | download ID PASSWORD FOLDER NAME FILENO | upload ID PASSWORD NAME "
            "PATH | split TEXT\n",
            argv[0]);
    return 2;
  }
  Vesk_SetTempDir(NULL);
  if (!Login(argv[2], argv[3])) return 1;
  int status = 0;
  pthread_t poller;
  const int polling = pthread_create(&poller, NULL, Poll, NULL) == 0;
  if (!polling) fprintf(stderr, "no polling thread: the transfer runs without progress lines\n");
  if (strcmp(argv[1], "download") == 0 && argc >= 7) {
    const bool done = Vesk_Download(argv[4], argv[5], strtoll(argv[6], NULL, 10), 0);
    printf("download %s\n", done ? "complete" : "not complete");
    status = done ? 0 : 1;
  } else if (strcmp(argv[1], "upload") == 0 && argc >= 6) {
#if defined(_WIN32)
    struct __stat64 info; /* the plain stat of Windows has a 32-bit size */
    const long long size = _stat64(argv[5], &info) == 0 ? (long long)info.st_size : 0;
#else
    struct stat info;
    const long long size = stat(argv[5], &info) == 0 ? (long long)info.st_size : 0;
#endif
    const long long fileNo = (long long)Vesk_Upload(argv[4], argv[5], size);
    printf("upload file number %lld\n", fileNo);
    status = fileNo != 0 ? 0 : 1;
  } else if (strcmp(argv[1], "login") == 0) {
    printf("logged in\n");
  } else {
    fprintf(stderr, "unknown command %s\n", argv[1]);
    status = 2;
  }
  atomic_store(&g_running, 0);
  if (polling) pthread_join(poller, NULL);
  Vesk_Close();
  return status;
}
