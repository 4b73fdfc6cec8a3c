#include "base/logger.h"

#include <unistd.h>

#include <cerrno>

#include "base/json_writer.h"
#include "base/strings.h"

namespace korvo::log {
namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t len;
    const std::int32_t r = decodeRune(s.substr(i), len);
    if (r < 0 || r == 0x85 || !isPrintableRune(r)) return true;
    i += len;
  }
  return false;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* levelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> slot = std::make_shared<Logger>();
  return slot;
}
std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Attr::Attr(std::string_view k, double d) : key(k), value(formatJsonFloat(d)) {}

std::string logValue(std::string_view v) {
  return needsQuoting(v) ? quote(v) : std::string(v);
}

Logger::Logger()
    : Logger([](std::string_view line) { writeAll(STDOUT_FILENO, line); }) {}

Logger::Logger(Sink sink, Level min) : sink_(std::move(sink)), min_(min) {}

std::string Logger::format(const Time& t, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  std::string line = "time=" + formatLocalMillis(t) + " level=" + levelName(level) +
                     " msg=" + logValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += logValue(a.key);
    line += '=';
    line += logValue(a.value);
  }
  return line;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < min_) return;
  std::string line = format(Time::now(), level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  sink_(line);
}

std::shared_ptr<Logger> defaultLogger() {
  std::lock_guard lock(defaultMu());
  return defaultSlot();
}

void setDefaultLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(defaultMu());
  defaultSlot() = std::move(logger);
}

}  // namespace korvo::log
