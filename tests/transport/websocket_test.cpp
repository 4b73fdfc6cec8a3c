#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/io_thread.h"
#include "transport/http_client.h"
#include "transport/http_server.h"

namespace korvo::transport {
namespace {
TEST(Placeholder, Empty) {}
}  // namespace
}  // namespace korvo::transport
