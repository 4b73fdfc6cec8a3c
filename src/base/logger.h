// The structured text logger: one line of key=value pairs per record on
// standard output, `time` in local time with milliseconds, then `level`,
// `msg` and the attributes in the order given. Records below INFO are
// dropped. Messages are fixed texts; data goes into attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/times.h"

namespace korvo::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, Duration d) : key(k), value(formatDuration(d)) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  Attr(std::string_view k, double d);
  template <typename I>
    requires std::is_integral_v<I>
  Attr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // A logger writing whole lines to standard output.
  Logger();
  explicit Logger(Sink sink, Level min = Level::kInfo);

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kInfo, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kWarn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kError, msg, attrs);
  }

  // The line a record becomes, without the trailing newline.
  static std::string format(const Time& t, Level level, std::string_view msg,
                            std::initializer_list<Attr> attrs);

 private:
  std::mutex mu_;
  Sink sink_;
  Level min_;
};

// The process-wide logger; standard output until replaced.
std::shared_ptr<Logger> defaultLogger();
void setDefaultLogger(std::shared_ptr<Logger> logger);

inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  defaultLogger()->info(msg, attrs);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  defaultLogger()->warn(msg, attrs);
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  defaultLogger()->error(msg, attrs);
}

// A value as the log writes it: as it is, or quoted when it is empty or
// holds blanks, "=", quotes or characters that are not printable.
std::string logValue(std::string_view v);

}  // namespace korvo::log
