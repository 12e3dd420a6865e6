/*
 * Pins the whole error text, covering the default apiVersion, the declared member order and the
 * escaping of quotes in the message.
 */
#include "records/control_api.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace pelm::records {
namespace {

TEST(ControlApiErrorBody, WritesCompactTextInDeclaredOrder) {
  EXPECT_EQ(write_control_api_error("command_not_allowed", "command \"x\" is not open"),
            R"({"apiVersion":"pelm.control-api.v1","error":{"code":"command_not_allowed",)"
            R"("message":"command \"x\" is not open"}})");
}

}  // namespace
}  // namespace pelm::records
