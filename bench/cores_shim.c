// Preloaded by worker_memory.sh only: every process that loads it sees the
// number of processors KESTRIN_BENCH_CORES names (1 to 1024) in its
// affinity mask, whatever the machine has, so that what is sized by the
// core count can be measured for a larger machine than this one.
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  (void)pid;
  const char* text = getenv("KESTRIN_BENCH_CORES");
  long cores = text != NULL ? strtol(text, NULL, 10) : 0;
  if (cores < 1 || cores > 1024 || (size_t)cores > size * 8) {
    errno = EINVAL;
    return -1;
  }
  memset(set, 0, size);
  for (long i = 0; i < cores; ++i) CPU_SET_S((size_t)i, size, set);
  return 0;
}
