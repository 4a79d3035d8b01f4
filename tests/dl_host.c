/* A C host that unloads libkavro.so after KavroRelease and loads it again:
 * each round opens the library, starts it, logs in to the test device by host
 * name, stops the connection, releases the library and closes it. The process
 * must hold no thread of the library after a release, and the second round
 * must work like the first.
 *
 * usage: kavro_dl_host <libkavro.so> <kavro-testdevice> */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kavro.h"

typedef int32_t (*init_fn)(void);
typedef void* (*start_fn)(const KavroLoginParam*);
typedef void (*stop_fn)(void**);

static volatile int logged_in = 0;

static void on_status(uint32_t code, uintptr_t user) {
  (void)user;
  if (code == 101) logged_in = 1;
}

static int thread_count(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  struct dirent* e;
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* Starts the test device and reads the TCP port it printed; 0 on failure. */
static unsigned start_device(const char* program, pid_t* pid) {
  int fds[2];
  FILE* out;
  char line[64];
  unsigned port = 0;
  if (pipe(fds) != 0) return 0;
  *pid = fork();
  if (*pid < 0) return 0;
  if (*pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(program, program, "--password", "pw", (char*)NULL);
    _exit(127);
  }
  close(fds[1]);
  out = fdopen(fds[0], "r");
  if (out == NULL) return 0;
  while (fgets(line, sizeof line, out) != NULL) {
    if (sscanf(line, "tcp-port %u", &port) == 1) break;
  }
  fclose(out);
  return port;
}

static int round_trip(const char* library, unsigned port, int round) {
  void* lib;
  init_fn init, release;
  start_fn start;
  stop_fn stop;
  KavroLoginParam p;
  void* handle;
  int i, before = thread_count();

  lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "round %d: dlopen: %s\n", round, dlerror());
    return 0;
  }
  *(void**)&init = dlsym(lib, "KavroInit");
  *(void**)&release = dlsym(lib, "KavroRelease");
  *(void**)&start = dlsym(lib, "KavroConnectionStartV1");
  *(void**)&stop = dlsym(lib, "KavroConnectionStop");
  if (!init || !release || !start || !stop) {
    fprintf(stderr, "round %d: missing export\n", round);
    return 0;
  }
  if (init() != 1) {
    fprintf(stderr, "round %d: KavroInit failed\n", round);
    return 0;
  }
  memset(&p, 0, sizeof p);
  p.address = "localhost";
  p.port = port;
  p.user_name = "admin";
  p.password = "pw";
  p.status_callback = on_status;
  p.protocol = 1;
  p.has_real_protocol = 1;
  logged_in = 0;
  handle = start(&p);
  for (i = 0; i < 1000 && !logged_in; ++i) sleep_ms(10);
  stop(&handle);
  if (release() != 0) {
    fprintf(stderr, "round %d: KavroRelease failed\n", round);
    return 0;
  }
  if (!logged_in) {
    fprintf(stderr, "round %d: no login\n", round);
    return 0;
  }
  if (thread_count() != before) {
    fprintf(stderr, "round %d: %d threads before KavroInit, %d after KavroRelease\n", round, before, thread_count());
    return 0;
  }
  if (dlclose(lib) != 0) {
    fprintf(stderr, "round %d: dlclose: %s\n", round, dlerror());
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  pid_t device = 0;
  unsigned port;
  int ok;
  if (argc != 3) {
    fprintf(stderr, "usage: %s <libkavro.so> <kavro-testdevice>\n", argv[0]);
    return 2;
  }
  port = start_device(argv[2], &device);
  if (port == 0) {
    fprintf(stderr, "the test device did not start\n");
    return 1;
  }
  ok = round_trip(argv[1], port, 1) && round_trip(argv[1], port, 2);
  kill(device, SIGTERM);
  waitpid(device, NULL, 0);
  printf("%s\n", ok ? "passed" : "failed");
  return ok ? 0 : 1;
}
