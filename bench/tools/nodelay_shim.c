// nodelay_shim: an LD_PRELOAD library that turns TCP_NODELAY on for every TCP socket a program
// connects or accepts, for comparing against programs that leave Nagle's algorithm on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Wraps connect, accept and accept4 so that TCP_NODELAY is set on the way through. Each wrapper
// finds the next definition of its own name with dlsym on first use, keeps it in a static pointer,
// and returns its result unchanged. The helper acts on IPv4 and IPv6 stream sockets and leaves
// others, such as Unix-domain ones, alone.
static void nodelay(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  // A failed accept arrives here as -1 and returns before a system call can overwrite its errno.
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
  struct sockaddr_storage addr;
  len = sizeof addr;
  if (getsockname(fd, (struct sockaddr*)&addr, &len) != 0) return;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  // Set before connecting, so it also covers a non-blocking connect that returns early.
  nodelay(fd);
  return real(fd, addr, len);
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  int c = real(fd, addr, len);
  nodelay(c);
  return c;
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  int c = real(fd, addr, len, flags);
  nodelay(c);
  return c;
}
