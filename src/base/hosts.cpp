#include "base/hosts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/strings.h"

namespace korvo {

namespace {

bool equalsFoldedASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
           return lx == y;
         });
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (equalsFoldedASCII(host, "localhost")) return true;
  // inet_pton needs a terminated string; an embedded NUL must not cut the
  // text short and turn garbage into an address.
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) return v6[12] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(v6, kLoopback6, sizeof kLoopback6) == 0;
}

bool isPrivateIPHost(std::string_view host) {
  host = trimSpace(host);
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  unsigned char v6[16];
  unsigned char v4[4];
  bool isV4 = inet_pton(AF_INET, text.c_str(), v4) == 1;
  if (!isV4) {
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      std::memcpy(v4, v6 + 12, 4);
      isV4 = true;
    }
  }
  if (isV4) {
    return v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
           (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254);
  }
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(v6, kLoopback6, sizeof kLoopback6) == 0 || (v6[0] & 0xfe) == 0xfc ||
         (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80);
}

}  // namespace korvo
