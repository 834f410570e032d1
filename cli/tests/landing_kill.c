// Preloaded by the tests that kill a program at the moment a received file
// is put in place: a rename whose source is a landing file (".kssync-", 12
// lower-case hex digits, ".part") onto the file's own name.
//
// KESTRIN_LANDING_KILL names the control file, one line the test writes
// when it wants the kill: "<program> <before|after> <n>". The program named
// is killed with SIGKILL just before, or just after, its nth such rename
// since the line was written. The control file is renamed to its name with
// ".fired" added first, so that the test knows, and so that the program
// started again runs as it would. Every other process that loads this, and
// the program while no control file is there, runs as it would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

static long seen;

static int is_landing(const char* path) {
  const char* name = strrchr(path, '/');
  name = name == NULL ? path : name + 1;
  static const char head[] = ".kssync-";
  static const char tail[] = ".part";
  if (strlen(name) != strlen(head) + 12 + strlen(tail)) return 0;
  if (strncmp(name, head, strlen(head)) != 0) return 0;
  if (strcmp(name + strlen(head) + 12, tail) != 0) return 0;
  for (size_t i = strlen(head); i < strlen(head) + 12; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return 1;
}

// 1: kill before this rename, 2: after it, 0: let it be.
static int when_to_kill(const char* from) {
  const char* control = getenv("KESTRIN_LANDING_KILL");
  if (control == NULL || !is_landing(from)) return 0;
  char line[256] = {0};
  const int fd = open(control, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    seen = 0;
    return 0;
  }
  const ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) return 0;
  char program[128];
  char when[16];
  long nth = 0;
  if (sscanf(line, "%127s %15s %ld", program, when, &nth) != 3) return 0;
  if (strcmp(program, program_invocation_short_name) != 0) return 0;
  if (++seen != nth) return 0;
  char fired[4096];
  snprintf(fired, sizeof fired, "%s.fired", control);
  rename(control, fired);
  return strcmp(when, "before") == 0 ? 1 : 2;
}

static void die(void) {
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

int rename(const char* from, const char* to) {
  static rename_fn real;
  if (real == NULL) real = (rename_fn)dlsym(RTLD_NEXT, "rename");
  const int kill_at = when_to_kill(from);
  if (kill_at == 1) die();
  const int r = real(from, to);
  if (kill_at == 2 && r == 0) die();
  return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static renameat_fn real;
  if (real == NULL) real = (renameat_fn)dlsym(RTLD_NEXT, "renameat");
  const int kill_at = when_to_kill(from);
  if (kill_at == 1) die();
  const int r = real(from_dir, from, to_dir, to);
  if (kill_at == 2 && r == 0) die();
  return r;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static renameat2_fn real;
  if (real == NULL) real = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
  const int kill_at = when_to_kill(from);
  if (kill_at == 1) die();
  const int r = real(from_dir, from, to_dir, to, flags);
  if (kill_at == 2 && r == 0) die();
  return r;
}
