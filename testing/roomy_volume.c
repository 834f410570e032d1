// Preloaded into every test program and each program a test starts. The volume
// under the test's folders always reports half of one TiB free, so no test
// depends on how full the build machine's disk is: a vault pauses capture when
// its volume runs low, and a test of that pause sets the vault's reserve itself.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/statvfs.h>

#define ROOMY_TOTAL (1ull << 40)

#define ROOMY(s)                                      \
  do {                                                \
    if ((s)->f_frsize == 0) (s)->f_frsize = 4096;     \
    (s)->f_blocks = ROOMY_TOTAL / (s)->f_frsize;      \
    (s)->f_bfree = (s)->f_bavail = (s)->f_blocks / 2; \
  } while (0)

#define WRAP(name, arg_t, buf_t)                                       \
  int name(arg_t where, buf_t* buf) {                                  \
    static int (*real)(arg_t, buf_t*);                                 \
    if (!real) real = (int (*)(arg_t, buf_t*))dlsym(RTLD_NEXT, #name); \
    if (!real) return -1;                                              \
    const int rc = real(where, buf);                                   \
    if (rc == 0) ROOMY(buf);                                           \
    return rc;                                                         \
  }

WRAP(statvfs, const char*, struct statvfs)
WRAP(statvfs64, const char*, struct statvfs64)
WRAP(fstatvfs, int, struct statvfs)
WRAP(fstatvfs64, int, struct statvfs64)
