// A fault in one rename, for tests that run a whole host process: preloaded
// into it (LD_PRELOAD), this library stands in for the C library's
// `rename`, and makes the first rename that matches what the environment
// asks for kill the process (SIGKILL, before the rename) or fail with an
// error number; every other rename, and every one after, is the C
// library's. Only a test preloads it; nothing of the engine knows of it.
//
// Read once, when the library is loaded:
//   TESSARON_RENAME_FAULT_TARGET   the last component of the destination
//                                  ("application_info.json"); unset: no fault
//   TESSARON_RENAME_FAULT_HOLDING  a text the file being renamed must hold
//                                  (its first 4 MiB are read); unset: any file
//   TESSARON_RENAME_FAULT_ACTION   "kill", or an error number ("5" for EIO)
//
// Thread rule: any thread may rename; the fault is spent once, atomically.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*rename_function)(const char*, const char*);

static char* target;
static char* holding;
static int kill_instead;
static int error_number;
static int spent;

static char* copy_of(const char* name) {
  const char* value = getenv(name);
  return value != NULL && value[0] != '\0' ? strdup(value) : NULL;
}

__attribute__((constructor)) static void read_settings(void) {
  target = copy_of("TESSARON_RENAME_FAULT_TARGET");
  holding = copy_of("TESSARON_RENAME_FAULT_HOLDING");
  const char* action = getenv("TESSARON_RENAME_FAULT_ACTION");
  if (action == NULL) action = "";
  kill_instead = strcmp(action, "kill") == 0;
  error_number = kill_instead ? 0 : atoi(action);
  if (!kill_instead && error_number <= 0) target = NULL;
}

// Whether the file at `path` holds `needle` within its first 4 MiB.
static int file_holds(const char* path, const char* needle) {
  enum { kLimit = 4 << 20 };
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char* bytes = malloc(kLimit);
  size_t size = 0;
  if (bytes != NULL) {
    for (ssize_t got; size < kLimit && (got = read(fd, bytes + size, kLimit - size)) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      size += (size_t)got;
    }
  }
  close(fd);
  const int found = bytes != NULL && memmem(bytes, size, needle, strlen(needle)) != NULL;
  free(bytes);
  return found;
}

static int matches(const char* from, const char* to) {
  if (target == NULL || __atomic_load_n(&spent, __ATOMIC_ACQUIRE)) return 0;
  const char* slash = strrchr(to, '/');
  if (strcmp(slash != NULL ? slash + 1 : to, target) != 0) return 0;
  return holding == NULL || file_holds(from, holding);
}

int rename(const char* from, const char* to) {
  static rename_function real;
  if (real == NULL) {
    // POSIX's way from dlsym's pointer to a function's, which ISO C lacks.
    union {
      void* object;
      rename_function function;
    } next = {dlsym(RTLD_NEXT, "rename")};
    real = next.function;
  }
  if (matches(from, to) && !__atomic_exchange_n(&spent, 1, __ATOMIC_ACQ_REL)) {
    if (kill_instead) kill(getpid(), SIGKILL);
    errno = error_number;
    return -1;
  }
  return real(from, to);
}
