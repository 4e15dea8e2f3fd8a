/*
 * Turns an errno value into lower-case wording for error messages. errnoText looks in a fixed
 * table first and returns its text on a match. Other values go to the C library, whose text gets
 * its first letter lowered, and a value the library does not know either comes out as its number.
 */
#include "platform/base/errno_text.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/base/ascii.hpp"

namespace tolvane::base {
namespace {

struct ErrnoName {
  int Err;
  // Views a string literal, which lives for the whole run, so the table can be constexpr and owns
  // no memory.
  std::string_view Text;
};

// The common cases spelled out, so the wording does not depend on the C library's locale tables.
constexpr ErrnoName kNames[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {EBADF, "bad file descriptor"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {ENAMETOOLONG, "file name too long"},
    {ENOSYS, "function not implemented"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {EPROTO, "protocol error"},
};

}  // namespace

std::string errnoText(int err) {
  // The first match wins. Where two errno names share a value, as EAGAIN and EWOULDBLOCK do on
  // Linux, one entry answers for both.
  for (const ErrnoName& name : kNames) {
    if (name.Err == err) return std::string(name.Text);
  }
  // On the stack, so threads calling at the same time do not share a buffer.
  char buffer[256];
  // The GNU strerror_r returns the text, which need not live in the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  std::string out = text != nullptr ? text : "";
  // glibc words an unknown value as "Unknown error 99999", which becomes "errno 99999" here. The
  // empty check also covers a null text and ensures that out[0] below is a real character.
  if (out.empty() || out.starts_with("Unknown error")) return "errno " + std::to_string(err);
  out[0] = toLower(out[0]);
  return out;
}

}  // namespace tolvane::base
