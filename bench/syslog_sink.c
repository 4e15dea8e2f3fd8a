/* A syslog listener that costs next to nothing: binds a datagram socket at the path given and
 * reads and drops every record, so the benchmark measures the service and not its log daemon.
 * It counts the records and prints the count on SIGTERM or SIGINT.
 *
 *   cc -O2 -o syslog_sink bench/syslog_sink.c
 *   ./syslog_sink /dev/log &
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void onSignal(int sig) {
  (void)sig;
  stopping = 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET-PATH\n", argv[0]);
    return 2;
  }
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof address.sun_path) {
    fprintf(stderr, "syslog_sink: path too long\n");
    return 2;
  }
  strcpy(address.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("syslog_sink: bind");
    return 1;
  }
  chmod(argv[1], 0666);
  /* A large receive buffer: bursts from many threads must not block the senders. */
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  /* No SA_RESTART: the signal must interrupt the blocking recv. */
  struct sigaction action = {.sa_handler = onSignal};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  static char buffer[1 << 16];
  unsigned long long records = 0;
  while (!stopping) {
    if (recv(fd, buffer, sizeof buffer, 0) >= 0) ++records;
  }
  printf("%llu\n", records);
  return 0;
}
