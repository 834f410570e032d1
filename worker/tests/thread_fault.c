// Preloaded by the tests that make a thread start fail in a program they
// run: pthread_create answers EAGAIN, as under a process or task limit, at
// the start the test names. Only the program named in the control file is
// touched; every other process that loads this runs as it would.
//
// KESTRIN_THREAD_FAULT names the control file, one line the test rewrites
// between its cases: "<program> <arm> <n> [<where>]". Each new <arm> (any
// word) starts a fresh count of the program's thread starts, and the <n>th
// of them fails (0: none fails; "*": every one fails, until the line
// changes). After every start counted the count since the arm is written
// to the control file's name with ".seen" added, so that a test can learn
// how many starts a step makes.
//
// With <where>, only the starts of a std::thread whose callable's type name
// holds that text are counted and failed; every other start goes through.
// The type of a lambda is named after the function it is written in, so
// "start_listener" picks the thread that function starts whatever else
// the program starts meanwhile. (A std::thread's start routine is
// libstdc++'s own, and its argument the thread's state object, whose
// dynamic type holds the callable; starts of other kinds never match.)
//
// With "from=<name>[,<name>...]" as <where>, only the starts of one piece of
// work are counted and failed, whatever else the program starts meanwhile:
// those made by a thread that goes by one of the names (thread names as the
// program sets them, at most 15 characters), and those made by a thread
// that such a start began, at any depth, as long as the arm stays the same.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char armed[64];
static long count;
// The arm under which this thread was started by a start counted through
// "from=" ("" for none): its own starts count under that arm as well.
static __thread char lineage[64];

// What becomes of one start.
enum verdict { PASS, COUNTED, FAIL };

// What the Itanium C++ ABI lays out for a std::type_info: its virtual table
// pointer, then its mangled name.
struct type_info_layout {
  const void* vtable;
  const char* name;
};

// The mangled name of the callable's type when this is the start of a
// std::thread; none otherwise.
static const char* thread_type_name(void* (*start)(void*), void* arg) {
  Dl_info info;
  if (arg == NULL || dladdr((void*)start, &info) == 0 || info.dli_fname == NULL) return NULL;
  if (strstr(info.dli_fname, "libstdc++") == NULL) return NULL;
  // The state object is polymorphic: its type_info sits just before its
  // virtual table.
  const void* const* vtable = *(const void* const* const*)arg;
  if (vtable == NULL) return NULL;
  const struct type_info_layout* type = (const struct type_info_layout*)vtable[-1];
  return type != NULL ? type->name : NULL;
}

// Whether `name` is one of the comma-separated `names`.
static int named(const char* names, const char* name) {
  const size_t len = strlen(name);
  for (const char* at = names; *at != '\0';) {
    const char* comma = strchr(at, ',');
    const size_t n = comma != NULL ? (size_t)(comma - at) : strlen(at);
    if (n == len && n > 0 && strncmp(at, name, n) == 0) return 1;
    if (comma == NULL) break;
    at = comma + 1;
  }
  return 0;
}

// Whether the calling thread's start belongs to the work "from=" names.
static int from_named(const char* names, const char* arm) {
  if (lineage[0] != '\0' && strcmp(lineage, arm) == 0) return 1;
  char name[16] = {0};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return 0;
  return named(names, name);
}

// Counts this start when the control file counts it; `arm_out` receives the
// arm when the started thread's own starts are to count as well.
static enum verdict judge(const char* control, void* (*start)(void*), void* arg, char* arm_out,
                          size_t arm_size) {
  char line[512] = {0};
  const int fd = open(control, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PASS;
  const ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) return PASS;
  char program[128];
  char arm[64];
  char nth_text[32];
  char where[256] = {0};
  if (sscanf(line, "%127s %63s %31s %255s", program, arm, nth_text, where) < 3) return PASS;
  if (strcmp(program, program_invocation_short_name) != 0) return PASS;
  const int every = strcmp(nth_text, "*") == 0;
  const long nth = every ? 0 : strtol(nth_text, NULL, 10);
  const char* names = strncmp(where, "from=", 5) == 0 ? where + 5 : NULL;
  if (names != NULL) {
    if (!from_named(names, arm)) return PASS;
  } else if (where[0] != '\0') {
    const char* type = thread_type_name(start, arg);
    if (type == NULL || strstr(type, where) == NULL) return PASS;
  }
  if (strcmp(arm, armed) != 0) {
    snprintf(armed, sizeof armed, "%s", arm);
    count = 0;
  }
  ++count;
  char seen_path[4096];
  snprintf(seen_path, sizeof seen_path, "%s.seen", control);
  char tmp_path[4200];
  snprintf(tmp_path, sizeof tmp_path, "%s.%ld", seen_path, (long)getpid());
  const int out = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    char text[32];
    const int len = snprintf(text, sizeof text, "%ld\n", count);
    (void)!write(out, text, (size_t)len);
    close(out);
    rename(tmp_path, seen_path);
  }
  if (every || count == nth) return FAIL;
  if (names != NULL) snprintf(arm_out, arm_size, "%s", arm);
  return COUNTED;
}

// A thread begun by a start counted through "from=": it carries the arm
// into its own starts.
struct begun {
  void* (*start)(void*);
  void* arg;
  char arm[64];
};

static void* begin(void* raw) {
  struct begun b = *(struct begun*)raw;
  free(raw);
  memcpy(lineage, b.arm, sizeof lineage);
  return b.start(b.arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static create_fn real;
  if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  if (real == NULL) return EAGAIN;
  const char* control = getenv("KESTRIN_THREAD_FAULT");
  if (control == NULL || *control == '\0') return real(thread, attr, start, arg);
  char arm[64] = {0};
  pthread_mutex_lock(&lock);
  const enum verdict v = judge(control, start, arg, arm, sizeof arm);
  pthread_mutex_unlock(&lock);
  if (v == FAIL) return EAGAIN;
  if (arm[0] == '\0') return real(thread, attr, start, arg);
  // Without room to carry the arm, the thread starts all the same; its own
  // starts are then not counted.
  struct begun* b = malloc(sizeof *b);
  if (b == NULL) return real(thread, attr, start, arg);
  b->start = start;
  b->arg = arg;
  memcpy(b->arm, arm, sizeof b->arm);
  const int rc = real(thread, attr, begin, b);
  if (rc != 0) free(b);
  return rc;
}
