/* The floor: a bench tool, not a product. It answers keep-alive GETs with the per-request I/O that
 * tolvane's design requires and nothing else, so that bench/run.sh can show how far tolvane's CPU
 * per request and throughput lie above what that I/O alone costs. See bench/floor/README.md.
 *
 * Per request, on the thread that owns the connection (one thread per core, each with its own
 * epoll set and its own SO_REUSEPORT listener):
 *   1. read the request; only the end of the head ("\r\n\r\n") is looked for, nothing is parsed;
 *   2. send one UDP MX query for a fixed name to the name server of /etc/resolv.conf on a socket
 *      the thread keeps connected (as tolvane's resolver does), and wait for the answer without
 *      blocking the thread; answers are matched to requests by their query id;
 *   3. open, read and close the template file;
 *   4. open a datagram socket, connect it to the log socket, send one record of tolvane's size,
 *      close it;
 *   5. write a fixed reply, the bytes of a reply captured from tolvane (same size).
 * No time-outs, no retries, no error replies: a lost DNS answer leaves its connection waiting (wrk
 * then counts a time-out), a full log socket drops the record (counted, printed at the end).
 *
 *   floor --port 8082 --reply reply.bin --template templates/config-v1.1.xml.template \
 *         --name bench.example [--log /dev/log] [--threads N]
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

enum {
  kRequestBytes = 8192,     /* one connection's unread request bytes */
  kTemplateBytes = 1 << 20, /* the largest template read, as tolvane's limit */
  kEvents = 256,            /* events taken per epoll_wait */
  kAnswers = 32,            /* DNS answers taken per recvmmsg */
  kAnswerBytes = 512,       /* a UDP DNS answer without EDNS */
  kQueryIds = 65536,
};

/* The epoll tags of the two kinds of descriptor that are not connections. */
#define TAG_LISTENER ((void*)1)
#define TAG_DNS ((void*)2)

struct Conn {
  int fd;
  int waiting; /* a query for this connection's request is out */
  uint16_t queryId;
  size_t have;         /* request bytes held */
  const char* pending; /* the rest of a reply that the socket did not take at once */
  size_t pendingBytes;
  char buf[kRequestBytes];
};

static int port = 8082;
static const char* replyPath;
static const char* templatePath;
static const char* queryName;
static const char* logPath = "/dev/log";
static int threads;
static char* reply;
static size_t replyBytes;
static char query[512];
static size_t queryBytes;
static char logRecord[256];
static size_t logRecordBytes;
static struct sockaddr_in nameServer;
static struct sockaddr_un logAddress;
static volatile unsigned long long logDropped;

static void die(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* The first "nameserver" of /etc/resolv.conf, IPv4 only (the bench's NSD is on 127.0.0.1). */
static void readNameServer(void) {
  FILE* f = fopen("/etc/resolv.conf", "r");
  if (!f) die("/etc/resolv.conf");
  char line[256], address[64];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) {
    found = sscanf(line, " nameserver %63s", address) == 1;
  }
  fclose(f);
  nameServer.sin_family = AF_INET;
  nameServer.sin_port = htons(53);
  if (!found || inet_pton(AF_INET, address, &nameServer.sin_addr) != 1) {
    fprintf(stderr, "floor: no IPv4 nameserver in /etc/resolv.conf\n");
    exit(1);
  }
}

/* An MX query for queryName, recursion desired, id 0 (set per query). */
static void buildQuery(void) {
  static const unsigned char head[12] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(query, head, sizeof head);
  size_t at = sizeof head;
  const char* label = queryName;
  while (*label) {
    const char* dot = strchr(label, '.');
    size_t n = dot ? (size_t)(dot - label) : strlen(label);
    if (n == 0 || n > 63 || at + n + 6 > sizeof query) {
      fprintf(stderr, "floor: bad name %s\n", queryName);
      exit(1);
    }
    query[at++] = (char)n;
    memcpy(query + at, label, n);
    at += n;
    label += n + (dot ? 1 : 0);
  }
  query[at++] = 0;
  query[at++] = 0, query[at++] = 15; /* MX */
  query[at++] = 0, query[at++] = 1;  /* IN */
  queryBytes = at;
}

static void readReply(void) {
  int fd = open(replyPath, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die(replyPath);
  replyBytes = (size_t)st.st_size;
  reply = malloc(replyBytes);
  if (!reply || read(fd, reply, replyBytes) != (ssize_t)replyBytes) die(replyPath);
  close(fd);
}

/* A record shaped like tolvane's success line, of about its length. */
static void buildLogRecord(void) {
  int n = snprintf(logRecord, sizeof logRecord,
                   "<6>Dec 16 13:08:00 floor[%d]: 127.0.0.1:54321 GET 127.0.0.1:8080 "
                   "/config-v1.1.xml?emailaddress=alice%%40bench.example 200 :-) %s\n",
                   (int)getpid(), "/srv/tolvane/templates/");
  logRecordBytes = (size_t)n;
  logAddress.sun_family = AF_UNIX;
  if (strlen(logPath) >= sizeof logAddress.sun_path) {
    fprintf(stderr, "floor: log path too long\n");
    exit(1);
  }
  strcpy(logAddress.sun_path, logPath);
}

static int listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0) die("socket");
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) die("bind");
  if (listen(fd, 1024) != 0) die("listen");
  return fd;
}

/* Writes what is left of the connection's reply; 0 when all went, -1 when the connection failed. */
static int flush(int epoll, struct Conn* c) {
  while (c->pendingBytes) {
    ssize_t n = send(c->fd, c->pending, c->pendingBytes, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.ptr = c};
      epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &ev);
      return 0;
    }
    c->pending += n;
    c->pendingBytes -= (size_t)n;
  }
  return 0;
}

static void closeConn(struct Conn** byId, struct Conn* c) {
  if (c->waiting && byId[c->queryId] == c) byId[c->queryId] = NULL;
  close(c->fd);
  free(c);
}

/* The rest of a request once its MX answer is in: template, log record, reply. */
static int finish(int epoll, struct Conn* c, char* templateBuf) {
  int fd = open(templatePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, templateBuf, kTemplateBytes) < 0) perror("floor: read template");
    close(fd);
  }
  int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (log >= 0) {
    if (connect(log, (struct sockaddr*)&logAddress, sizeof logAddress) != 0 ||
        send(log, logRecord, logRecordBytes, MSG_NOSIGNAL) < 0) {
      __atomic_add_fetch(&logDropped, 1, __ATOMIC_RELAXED);
    }
    close(log);
  }
  c->pending = reply;
  c->pendingBytes = replyBytes;
  return flush(epoll, c);
}

/* Starts the request at the front of the connection's buffer when its head is complete. */
static __thread char threadQuery[sizeof query];

static int startRequest(int dns, struct Conn** byId, uint16_t* nextId, struct Conn* c) {
  if (c->waiting || c->pendingBytes) return 0;
  char* end = memmem(c->buf, c->have, "\r\n\r\n", 4);
  if (!end) return c->have == sizeof c->buf ? -1 : 0;
  size_t used = (size_t)(end + 4 - c->buf);
  memmove(c->buf, c->buf + used, c->have - used);
  c->have -= used;
  uint16_t id = (*nextId)++;
  while (byId[id]) id = (*nextId)++;
  threadQuery[0] = (char)(id >> 8);
  threadQuery[1] = (char)id;
  if (send(dns, threadQuery, queryBytes, 0) < 0) return -1;
  byId[id] = c;
  c->queryId = id;
  c->waiting = 1;
  return 0;
}

static void* serve(void* unused) {
  (void)unused;
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int listen = listener();
  int dns = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (epoll < 0 || dns < 0) die("socket");
  if (connect(dns, (struct sockaddr*)&nameServer, sizeof nameServer) != 0) die("connect");
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = TAG_LISTENER};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listen, &ev);
  ev.data.ptr = TAG_DNS;
  epoll_ctl(epoll, EPOLL_CTL_ADD, dns, &ev);
  memcpy(threadQuery, query, queryBytes);
  struct Conn** byId = calloc(kQueryIds, sizeof *byId);
  char* templateBuf = malloc(kTemplateBytes);
  static __thread char answers[kAnswers][kAnswerBytes];
  struct mmsghdr messages[kAnswers];
  struct iovec vectors[kAnswers];
  uint16_t nextId = (uint16_t)((uintptr_t)byId >> 4);
  if (!byId || !templateBuf) die("malloc");
  struct epoll_event events[kEvents];
  for (;;) {
    int n = epoll_wait(epoll, events, kEvents, -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; i++) {
      void* tag = events[i].data.ptr;
      if (tag == TAG_LISTENER) {
        for (;;) {
          int fd = accept4(listen, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct Conn* c = calloc(1, sizeof *c);
          if (!c) die("calloc");
          c->fd = fd;
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &cev);
        }
      } else if (tag == TAG_DNS) {
        /* Every answer that is there in one call. */
        for (int k = 0; k < kAnswers; k++) {
          vectors[k] = (struct iovec){answers[k], kAnswerBytes};
          messages[k].msg_hdr = (struct msghdr){.msg_iov = &vectors[k], .msg_iovlen = 1};
        }
        int got = recvmmsg(dns, messages, kAnswers, MSG_DONTWAIT, NULL);
        for (int k = 0; k < got; k++) {
          const unsigned char* a = (const unsigned char*)answers[k];
          if (messages[k].msg_len < 12) continue;
          uint16_t id = (uint16_t)(a[0] << 8 | a[1]);
          struct Conn* c = byId[id];
          /* An answer with no MX record would be a refusal in tolvane; here it is the bench's
           * setup that is wrong. */
          if (!c || (a[6] | a[7]) == 0) continue;
          byId[id] = NULL;
          c->waiting = 0;
          if (finish(epoll, c, templateBuf) != 0 || startRequest(dns, byId, &nextId, c) != 0) {
            closeConn(byId, c);
          }
        }
      } else {
        struct Conn* c = tag;
        if (events[i].events & EPOLLOUT) {
          if (flush(epoll, c) != 0) {
            closeConn(byId, c);
            continue;
          }
          if (c->pendingBytes) continue;
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &cev);
          /* A request that came while the reply was stuck. */
          if (startRequest(dns, byId, &nextId, c) != 0) {
            closeConn(byId, c);
            continue;
          }
        }
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          if (c->have == sizeof c->buf) {
            /* Nothing can be read until the request in hand is answered. */
            if (startRequest(dns, byId, &nextId, c) != 0) closeConn(byId, c);
            continue;
          }
          ssize_t got = recv(c->fd, c->buf + c->have, sizeof c->buf - c->have, 0);
          if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            closeConn(byId, c);
            continue;
          }
          c->have += (size_t)got;
          if (startRequest(dns, byId, &nextId, c) != 0) closeConn(byId, c);
        }
      }
    }
  }
  return NULL;
}

static void onSignal(int sig) {
  (void)sig;
  char line[64];
  int n = snprintf(line, sizeof line, "log records dropped: %llu\n", logDropped);
  if (write(2, line, (size_t)n) < 0) _exit(1);
  _exit(0);
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port"))
      port = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--reply"))
      replyPath = argv[i + 1];
    else if (!strcmp(argv[i], "--template"))
      templatePath = argv[i + 1];
    else if (!strcmp(argv[i], "--name"))
      queryName = argv[i + 1];
    else if (!strcmp(argv[i], "--log"))
      logPath = argv[i + 1];
    else if (!strcmp(argv[i], "--threads"))
      threads = atoi(argv[i + 1]);
    else {
      fprintf(stderr, "floor: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!replyPath || !templatePath || !queryName || argc % 2 == 0) {
    fprintf(stderr,
            "usage: floor --port P --reply FILE --template FILE --name DOMAIN [--log PATH] "
            "[--threads N]\n");
    return 2;
  }
  if (threads <= 0) threads = (int)sysconf(_SC_NPROCESSORS_ONLN);
  readNameServer();
  buildQuery();
  readReply();
  buildLogRecord();
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  signal(SIGPIPE, SIG_IGN);
  pthread_t ids[256];
  if (threads > 256) threads = 256;
  for (int i = 0; i < threads; i++) {
    if (pthread_create(&ids[i], NULL, serve, NULL) != 0) die("pthread_create");
  }
  for (int i = 0; i < threads; i++) pthread_join(ids[i], NULL);
  return 0;
}
