// The floor of taking the phones' traffic: a bare blocking receive loop on
// the voice port that reads each datagram and looks at nothing in it. The
// output-path benchmark (bench/e2e/output_floor.py) runs it beside a plain
// playback client as what the program's network side cannot go below.
//
//     tw-recv-floor [PORT]     (default 50505; runs until killed)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 50505;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  static unsigned char datagram[65536];
  unsigned long long bytes = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
    if (n > 0) bytes += static_cast<unsigned long long>(n);
  }
}
