/* A C host of the shared library: the header compiles as C99 and the calls link. */
#include <stdio.h>
#include <string.h>

#include "kavro.h"

/* Failed checks add up here rather than aborting, so one run reports them all; a nonzero count
   makes the exit status 1. */
static int failures = 0;
/* The do-while wrapper makes the macro a single statement, so it needs a semicolon and fits an
   unbraced if. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

int main(void) {
  KavroLogParam log;
  intptr_t handle = 12345;
  memset(&log, 0, sizeof log);
  log.gEnableNetErr = 1;
  KavroInitLog(&log);
  CHECK(KavroInit() == 1);
  CHECK(KavroGetLastError() == 0);
  CHECK(KavroStartDownloadRecord(&handle, 1, "x") == 0);
  KavroStopDownloadRecord(&handle);
  CHECK(handle == 12345);
  CHECK(KavroPausePreview((void*)0) == -1);
  CHECK(KavroRelease() == 0);
  /* The first release balanced the one init, so a second has nothing to undo. */
  CHECK(KavroRelease() == -1);
  printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
  return failures ? 1 : 0;
}
