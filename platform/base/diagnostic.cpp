#include "platform/base/diagnostic.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/limits.hpp"
#include "platform/base/line_frame.hpp"

namespace tolvane::base {
namespace {

// "YYYY/MM/DD hh:mm:ss ": the head of every entry.
constexpr std::size_t kStampBytes = 20;

// Where standard error leads, and the descriptor written without waiting. A pipe, FIFO or
// terminal gets a descriptor of its own, opened anew through /proc, so it can be non-blocking
// without changing descriptor 2 for every process that shares it; a socket takes MSG_DONTWAIT; a
// file never waits on a reader. Where the reopening is refused (a pipe owned by another user, as
// under a supervisor that drops privileges; no /proc), writes may block: `Blocks`, and then only
// the writer thread writes, holding no lock.
struct Sink {
  dev_t Device = 0;
  ino_t Inode = 0;
  mode_t Mode = 0;
  int Fd = -1;
  bool Own = false;
  bool Socket = false;
  bool Blocks = false;
};

// Entries on their way to standard error, oldest first; the first may be partly written. One
// process has one standard error, so this is the one state shared by every thread; it is never
// destroyed, so a line written during exit finds it still there.
struct Queue {
  std::mutex Lock;
  std::condition_variable Pending;  // the writer thread waits for entries standard error refused
  std::condition_variable Emptied;
  std::deque<std::string> Entries;
  std::size_t Written = 0;  // bytes of the first entry already out
  std::size_t Bytes = 0;
  std::uint64_t Dropped = 0;
  bool WriterStarted = false;
  bool Writing = false;  // the writer thread is out of the lock with an entry (counted in Bytes)
  Sink Out;
};

// Every line dropped since the start, for metrics; Queue::Dropped is only those not yet reported.
std::atomic<std::uint64_t> droppedLines{0};

void flushAtExit() {
  flushDiagnostics(limits::kStandardErrorExitFlush);
}

Queue& queue() {
  static Queue* const q = [] {
    auto* made = new Queue;
    std::atexit(flushAtExit);
    return made;
  }();
  return *q;
}

// The sink for standard error as it is now; reopened when descriptor 2 leads somewhere new.
Sink& currentSink(Queue& q) {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) {
    if (q.Out.Own) ::close(q.Out.Fd);
    q.Out = Sink{};
    return q.Out;
  }
  if (q.Out.Fd >= 0 && q.Out.Device == st.st_dev && q.Out.Inode == st.st_ino &&
      q.Out.Mode == st.st_mode) {
    return q.Out;
  }
  if (q.Out.Own) ::close(q.Out.Fd);
  Sink sink{.Device = st.st_dev, .Inode = st.st_ino, .Mode = st.st_mode};
  sink.Fd = STDERR_FILENO;
  if (S_ISSOCK(st.st_mode)) {
    sink.Socket = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    if (int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      sink.Fd = fd;
      sink.Own = true;
    } else {
      sink.Blocks = true;
    }
  }
  q.Out = sink;
  return q.Out;
}

ssize_t writeSome(const Sink& sink, std::string_view bytes) {
  for (;;) {
    const ssize_t n = sink.Socket
                          ? ::send(sink.Fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(sink.Fd, bytes.data(), bytes.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string stamped(std::string_view framedLine) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(framedLine);
  out.push_back('\n');
  return out;
}

// Standard error takes lines again: say how many it missed, once.
void queueDroppedCount(Queue& q) {
  q.Entries.push_back(stamped("log: " + std::to_string(q.Dropped) +
                              " lines dropped: standard error did not take them"));
  q.Bytes += q.Entries.back().size();
  q.Dropped = 0;
}

void dropWaiting(Queue& q) {
  q.Dropped += q.Entries.size();
  droppedLines.fetch_add(q.Entries.size(), std::memory_order_relaxed);
  q.Entries.clear();
  q.Bytes = 0;
  q.Written = 0;
}

// Writes what standard error takes now, with the lock held; false when it would block and
// entries are left, or when only the writer thread may write. A failed write (a reader gone for
// good) drops every waiting entry.
bool pump(Queue& q) {
  bool wrote = false;
  for (;;) {
    if (q.Entries.empty()) {
      if (q.Dropped == 0 || !wrote) break;
      queueDroppedCount(q);
    }
    const Sink& sink = currentSink(q);
    if (sink.Fd < 0) {
      dropWaiting(q);
      break;
    }
    if (sink.Blocks) return false;
    const std::string& first = q.Entries.front();
    const ssize_t n = writeSome(sink, std::string_view(first).substr(q.Written));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      dropWaiting(q);
      break;
    }
    wrote = true;
    q.Written += static_cast<std::size_t>(n);
    if (q.Written == first.size()) {
      q.Bytes -= first.size();
      q.Entries.pop_front();
      q.Written = 0;
    }
  }
  q.Emptied.notify_all();
  return true;
}

// Writes the first entry to a standard error that may block, with the lock given up meanwhile,
// so a stalled reader stalls this thread alone: callers keep queueing (and past the bound,
// dropping and counting) without waiting.
void writeBlocking(Queue& q, std::unique_lock<std::mutex>& lock, int fd) {
  const std::string entry = std::move(q.Entries.front());
  std::string_view rest = std::string_view(entry).substr(q.Written);
  q.Entries.pop_front();
  q.Written = 0;
  q.Writing = true;
  lock.unlock();
  bool failed = false;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  lock.lock();
  q.Writing = false;
  q.Bytes -= entry.size();
  if (failed) {
    ++q.Dropped;
    droppedLines.fetch_add(1, std::memory_order_relaxed);
    dropWaiting(q);
  } else if (q.Entries.empty() && q.Dropped > 0) {
    queueDroppedCount(q);
  }
  q.Emptied.notify_all();
}

// The writer thread: waits until standard error can take more, then writes. Only entries that
// standard error refused at once come here (or every entry, where writing may block), so it
// idles while the reader keeps up.
void writeWhenWritable() {
  Queue& q = queue();
  std::unique_lock lock(q.Lock);
  for (;;) {
    q.Pending.wait(lock, [&] { return !q.Entries.empty(); });
    const Sink sink = currentSink(q);
    if (sink.Blocks) {
      writeBlocking(q, lock, sink.Fd);
      continue;
    }
    lock.unlock();
    pollfd ready{.fd = sink.Fd, .events = POLLOUT, .revents = 0};
    // A bounded wait, so a descriptor 2 pointed elsewhere meanwhile is noticed.
    ::poll(&ready, 1, 100);
    lock.lock();
    pump(q);
  }
}

void enqueue(std::string entry) {
  Queue& q = queue();
  std::lock_guard lock(q.Lock);
  if (q.Bytes + entry.size() > limits::kStandardErrorQueueBytes) {
    ++q.Dropped;
    droppedLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  q.Bytes += entry.size();
  q.Entries.push_back(std::move(entry));
  // Written at once when standard error takes it; behind others, it waits its turn.
  if (q.Entries.size() == 1 && !q.Writing && pump(q)) return;
  if (!q.WriterStarted) {
    q.WriterStarted = true;
    std::thread(writeWhenWritable).detach();
  }
  q.Pending.notify_one();
}

}  // namespace

void diagnostic(std::string_view line) {
  enqueue(stamped(framed(line, limits::kLineBytes - kStampBytes - 1)));
}

void diagnosticFramed(std::string_view framedLine) {
  std::string cut;
  appendBounded(cut, framedLine, limits::kLineBytes - kStampBytes - 1, false);
  enqueue(stamped(cut));
}

std::uint64_t droppedDiagnostics() {
  return droppedLines.load(std::memory_order_relaxed);
}

bool flushDiagnostics(std::chrono::milliseconds most) {
  Queue& q = queue();
  std::unique_lock lock(q.Lock);
  return q.Emptied.wait_for(lock, most, [&] { return q.Entries.empty() && !q.Writing; });
}

}  // namespace tolvane::base
