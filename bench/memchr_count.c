/* Baseline for the XML reader benchmarks: reads a file in 8192-byte chunks with read() and
 * counts its '<' bytes with memchr. Prints the count.
 *
 *     cc -O2 -o memchr_count bench/memchr_count.c && ./memchr_count FILE
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  static char buf[8192];
  unsigned long long count = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("read");
      return 1;
    }
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while ((p = memchr(p, '<', (size_t)(end - p))) != NULL) {
      ++count;
      ++p;
    }
  }
  close(fd);
  printf("%llu\n", count);
  return 0;
}
