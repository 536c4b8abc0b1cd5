// LD_PRELOAD library for analyser clients built on libserialport 0.1.1 (sigrok-cli, PulseView):
// lets them open a Linux pseudo-terminal such as the simulated board's serial port.
//
// libserialport refuses a pty in two places, and this library answers exactly those:
//  - it looks up the port in sysfs with `__lxstat` and `readlink` on /sys/class/tty/<name after /dev/>,
//    which does not exist for /dev/pts/N: for an existing /dev/pts/N the entry is reported as a symlink
//    into the virtual tty devices (a native port, neither USB nor Bluetooth);
//  - it reads and sets the modem lines with TIOCMGET/TIOCMBIS/TIOCMBIC/TIOCMSET, which a pty rejects
//    with ENOTTY: on a pty only, those calls succeed against a per-descriptor set of modem bits.
// And on a pty the client opened as its serial port (the one whose modem lines it asked), a write
// first discards the client's input still unread: a SUMP client never wants bytes from before its own
// command, and bytes left from a run it stopped without a word (PulseView's Stop) would otherwise be
// read as the next run's.
// Every other call, and every call on a real serial port, goes to the C library unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

namespace {

constexpr char kSysPts[] = "/sys/class/tty/pts/";
constexpr std::size_t kSysPtsLen = sizeof kSysPts - 1;

// Unix98 pty slaves (/dev/pts/N) use majors 136-143; the master multiplexer /dev/ptmx is 5:2
// (Linux Documentation/admin-guide/devices.txt).
constexpr unsigned kPtsMajorFirst = 136;
constexpr unsigned kPtsMajorLast = 143;
constexpr unsigned kTtyAuxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

// Modem bits a pty reports before any TIOCMBIS/BIC/SET: a cable with the far end present.
constexpr int kDefaultModemBits = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
constexpr int kMaxFds = 1024;
std::atomic<int> modem_bits[kMaxFds];
std::atomic<bool> modem_bits_set[kMaxFds];
std::atomic<bool> serial_pty[kMaxFds];  // a pty the client uses as its serial port

template <typename Fn>
Fn next_symbol(const char *name, const char *version = nullptr) {
  void *sym = version ? dlvsym(RTLD_NEXT, name, version) : nullptr;
  if (!sym) sym = dlsym(RTLD_NEXT, name);
  return reinterpret_cast<Fn>(sym);
}

// The /dev/pts/N behind a /sys/class/tty/pts/N path into `dev` (size `len`), if that pty exists now.
bool pts_device_for(const char *sys_path, char *dev, std::size_t len) {
  if (!sys_path || strncmp(sys_path, kSysPts, kSysPtsLen) != 0) return false;
  const char *num = sys_path + kSysPtsLen;
  if (*num == '\0') return false;
  for (const char *p = num; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  int n = snprintf(dev, len, "/dev/pts/%s", num);
  if (n <= 0 || static_cast<std::size_t>(n) >= len) return false;
  struct stat st;
  if (::stat(dev, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned maj = major(st.st_rdev);
  return maj >= kPtsMajorFirst && maj <= kPtsMajorLast;
}

// True if `fd` is either end of a pseudo-terminal.
bool is_pty(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned maj = major(st.st_rdev);
  if (maj >= kPtsMajorFirst && maj <= kPtsMajorLast) return true;
  return maj == kTtyAuxMajor && minor(st.st_rdev) == kPtmxMinor;
}

// The emulated modem-line ioctls on a pty; false if `request` is not one of them.
bool modem_ioctl(int fd, unsigned long request, int *arg, int *result) {
  if (request != TIOCMGET && request != TIOCMBIS && request != TIOCMBIC && request != TIOCMSET) return false;
  if (fd < 0 || fd >= kMaxFds || !arg) {
    errno = EINVAL;
    *result = -1;
    return true;
  }
  if (!modem_bits_set[fd].exchange(true)) modem_bits[fd] = kDefaultModemBits;
  switch (request) {
    case TIOCMGET: *arg = modem_bits[fd]; break;
    case TIOCMBIS: modem_bits[fd] |= *arg; break;
    case TIOCMBIC: modem_bits[fd] &= ~*arg; break;
    default: modem_bits[fd] = *arg; break;
  }
  *result = 0;
  return true;
}

}  // namespace

extern "C" {

// lstat() as libserialport 0.1.1 imports it: a /sys/class/tty/pts/N of an existing pty is a symlink.
int __lxstat(int ver, const char *path, struct stat *buf) __THROW {
  char dev[64];
  if (buf && pts_device_for(path, dev, sizeof dev)) {
    memset(buf, 0, sizeof *buf);
    buf->st_mode = S_IFLNK | 0777;
    buf->st_nlink = 1;
    return 0;
  }
  using Fn = int (*)(int, const char *, struct stat *);
  static Fn real = next_symbol<Fn>("__lxstat", "GLIBC_2.2.5");
  if (real) return real(ver, path, buf);
  return lstat(path, buf);
}

// readlink(): /sys/class/tty/pts/N[/device] of an existing pty points into the virtual tty devices.
ssize_t readlink(const char *path, char *buf, size_t size) __THROW {
  char copy[128];
  char dev[64];
  // libserialport passes the same buffer as path and result: work on a copy of the path.
  if (strlen(path) < sizeof copy) {
    strcpy(copy, path);
    std::size_t len = strlen(copy);
    constexpr char kDeviceSuffix[] = "/device";
    constexpr std::size_t kSuffixLen = sizeof kDeviceSuffix - 1;
    if (len > kSuffixLen && strcmp(copy + len - kSuffixLen, kDeviceSuffix) == 0) copy[len - kSuffixLen] = '\0';
    if (pts_device_for(copy, dev, sizeof dev)) {
      char target[128];
      int n = snprintf(target, sizeof target, "../../devices/virtual/tty/%s", dev + 5);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
      }
      std::size_t out = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size;
      memcpy(buf, target, out);  // readlink does not terminate the result
      return static_cast<ssize_t>(out);
    }
  }
  using Fn = ssize_t (*)(const char *, char *, size_t);
  static Fn real = next_symbol<Fn>("readlink");
  return real(path, buf, size);
}

// ioctl(): the real call first; modem-line requests a pty rejects succeed on a pty only.
int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  using Fn = int (*)(int, unsigned long, ...);
  static Fn real = next_symbol<Fn>("ioctl");
  int rc = real(fd, request, arg);
  if (rc == 0 || (errno != ENOTTY && errno != EINVAL)) return rc;
  int saved = errno;
  int result = 0;
  if (is_pty(fd) && modem_ioctl(fd, request, static_cast<int *>(arg), &result)) {
    if (fd >= 0 && fd < kMaxFds) serial_pty[fd] = true;
    return result;
  }
  errno = saved;
  return rc;
}

// write(): on the client's serial pty, its unread input is discarded before the command goes out.
ssize_t write(int fd, const void *buf, size_t count) {
  using Fn = ssize_t (*)(int, const void *, size_t);
  static Fn real = next_symbol<Fn>("write");
  if (fd >= 0 && fd < kMaxFds && serial_pty[fd] && is_pty(fd)) {
    const int saved = errno;
    tcflush(fd, TCIFLUSH);
    errno = saved;
  }
  return real(fd, buf, count);
}

// close(): a descriptor number used again is no longer the serial port.
int close(int fd) {
  using Fn = int (*)(int);
  static Fn real = next_symbol<Fn>("close");
  if (fd >= 0 && fd < kMaxFds) {
    serial_pty[fd] = false;
    modem_bits_set[fd] = false;
  }
  return real(fd);
}

}  // extern "C"
