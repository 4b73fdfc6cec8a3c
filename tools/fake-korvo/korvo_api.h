// A stand-in for the Korvo application's loopback HTTP API: configuration
// keys with a schema, LLM channels, groups, models and routes with IDs,
// plugin and application settings and switches, and skill switches, all in
// memory. Every request is recorded so tests can check the exact sequence
// the agent sent.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/http_server.h"
#include "transport/io_runtime.h"

namespace korvo::sim {

struct KorvoCall {
  std::string method;
  std::string target;  // path and query as sent, percent-encoding kept
  std::string body;
  bool operator==(const KorvoCall&) const = default;
};

class FakeKorvoAPI {
 public:
  // Listens on 127.0.0.1, on `port` or a free one.
  explicit FakeKorvoAPI(std::uint16_t port = 0);
  ~FakeKorvoAPI();
  FakeKorvoAPI(const FakeKorvoAPI&) = delete;
  FakeKorvoAPI& operator=(const FakeKorvoAPI&) = delete;

  std::string target() const;  // "127.0.0.1:PORT"

  // Configuration keys. A schema field without default is listed with its
  // key only.
  void addSchemaField(const std::string& key, std::optional<boost::json::value> def);
  void setConfig(const std::string& key, boost::json::value v);
  std::optional<boost::json::value> config(const std::string& key) const;
  // Older builds answer DELETE /api/config/{key} with 405.
  void refuseConfigDelete(bool refuse);

  // Collections. An object without "id" gets the next free integer ID;
  // one with an "id" keeps it (of whatever JSON number type it is).
  boost::json::value addChannel(boost::json::object channel);
  boost::json::value addGroup(boost::json::object group);
  boost::json::value addModel(std::int64_t channelID, boost::json::object model);
  void addRoute(boost::json::object route);
  boost::json::array channels() const;
  boost::json::array groups() const;
  boost::json::array models() const;
  boost::json::array routes() const;

  // The last action posted to "plugins/ID", "applications/ID" or
  // "skills/ID" ("enable", "deactivate", ...), and the last configuration
  // body PUT to "plugins/ID" or "applications/ID".
  std::optional<std::string> switchState(const std::string& extension) const;
  std::optional<std::string> configBody(const std::string& extension) const;

  // Answers METHOD on the exact target (path and query) with this status,
  // body and, when given, Location header instead of the simulated
  // behaviour.
  void override(const std::string& method, const std::string& target, int status, std::string body,
                std::string location = "");

  std::vector<KorvoCall> calls() const;
  void clearCalls();

 private:
  struct Answer {
    int status;
    std::string body;
    std::string location;
  };
  Answer handle(const std::string& method, const std::string& target, const std::string& body);
  Answer collection(boost::json::array& items, const std::string& method,
                    const std::vector<std::string>& rest, const std::string& body);

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::optional<boost::json::value>>> schema_;
  std::map<std::string, boost::json::value> config_;
  bool refuseDelete_ = false;
  boost::json::array channels_, groups_, models_, routes_;
  std::int64_t nextID_ = 1;
  std::map<std::string, std::string> switches_, configs_;
  std::map<std::string, Answer> overrides_;
  std::vector<KorvoCall> calls_;

  transport::IoRuntime io_;
  std::shared_ptr<transport::HttpServer> server_;
};

}  // namespace korvo::sim
