// Placeholders for the commands the router answers itself, until they are built.
#include "router/fetch_html.hpp"
#include "router/own_commands.hpp"
#include "router/test_invoke.hpp"

namespace pelm::router {
namespace {
// Every handler below ends here, so a caller gets an ordinary failed Result carrying the text
// "not_built", never a JSON value that could pass for an answer.
Result<json::Value> not_built() {
  return fail(std::string("not_built"));
}
}  // namespace

boost::asio::awaitable<Result<json::Value>> http_fetch_html(const json::Value&,
                                                            const service::DesktopServiceHandle&) {
  // co_return is what makes this a coroutine: the error is produced only once the caller awaits
  // it, not at the call.
  co_return not_built();
}
// Takes the payload and handle separately, so it can't be stored directly as a CommandArm pointer,
// which takes a CommandCall&.
Result<json::Value> debug_status(const json::Value&, const service::DesktopServiceHandle&) {
  return not_built();
}
Result<json::Value> debug_frontend_log(const json::Value&, const service::DesktopServiceHandle&) {
  return not_built();
}
Result<json::Value> sync_enqueue_command(const json::Value&, const service::DesktopServiceHandle&) {
  return not_built();
}
boost::asio::awaitable<Result<json::Value>> sync_flush_command(
    const json::Value&, const service::DesktopServiceHandle&) {
  co_return not_built();
}
Result<json::Value> auto_generation_status_command(const json::Value&,
                                                   const service::DesktopServiceHandle&) {
  return not_built();
}
Result<json::Value> scene_validate_command(const json::Value&,
                                           const service::DesktopServiceHandle&) {
  return not_built();
}
// The payload is never read, so a malformed one gets the same "not_built" error as a valid one,
// and nothing is applied.
Result<json::Value> scene_apply_command_command(const json::Value&,
                                                const service::DesktopServiceHandle&) {
  return not_built();
}
Result<json::Value> scene_build_render_plan_command(const json::Value&,
                                                    const service::DesktopServiceHandle&) {
  return not_built();
}
// The progress sink goes unused: the awaited error is the only thing a caller receives.
boost::asio::awaitable<Result<json::Value>> test_invoke_command(
    const json::Value&, const service::DesktopServiceHandle&, const ProgressSink&) {
  co_return not_built();
}

}  // namespace pelm::router
