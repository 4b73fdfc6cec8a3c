// An HTTP server for a test: on 127.0.0.1 and a free port, started.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "transport/http_server.h"

namespace korvo::test {

inline std::shared_ptr<transport::HttpServer> startLoopbackServer(
    net::asio::any_io_executor executor, transport::ServerHandler handler) {
  auto server = transport::HttpServer::create(std::move(executor), std::move(handler));
  if (auto bound = server->listen("127.0.0.1", 0); !bound) {
    ADD_FAILURE() << "listen on loopback: " << bound.error().message();
  }
  server->start();
  return server;
}

}  // namespace korvo::test
