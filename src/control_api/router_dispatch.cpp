// The program's control API: commands go to the service router, assets to the service runtime.

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "control_api/server.hpp"
#include "router/progress_sink.hpp"
#include "router/router.hpp"
#include "service/asset_operations.hpp"
#include "service/runtime.hpp"

namespace pelm::control_api {
namespace {

// Takes its arguments by value, so the coroutine owns them across each suspension. Without a
// stream target the command simply yields its result; with one, progress frames go out through the
// sink while the command runs, and the final result is still returned to the caller.
boost::asio::awaitable<Result<json::Value>> route_command(service::DesktopServiceHandle handle,
                                                          records::DesktopIpcRequest request,
                                                          std::optional<StreamTarget> stream) {
  if (!stream) {
    co_return co_await router::invoke_ipc_command(std::move(request.command),
                                                  std::move(request.payload), std::move(handle),
                                                  std::move(request.idempotency_key));
  }
  // The sink holds a sending end of its own until the dispatch ends.
  auto sink = router::stream_progress_sink(
      [frames = stream->frames](json::Value frame) { frames.send(frame); },
      std::move(stream->request_id));
  co_return co_await router::dispatch_ipc_command(
      std::move(request.command), std::move(request.payload), std::move(handle), std::move(sink),
      std::move(request.idempotency_key));
}

}  // namespace

Dispatcher service_router_dispatcher(service::DesktopServiceHandle handle) {
  return [handle = std::move(handle)](records::DesktopIpcRequest request,
                                      std::optional<StreamTarget> stream) {
    // The handle is copied for each request, because the dispatcher keeps its own for later calls;
    // the request and stream are used once and moved.
    return route_command(handle, std::move(request), std::move(stream));
  };
}

DirectDispatcher service_router_direct(service::DesktopServiceHandle handle) {
  // The request is taken by reference and nothing is moved out of it here, unlike in the
  // dispatcher above, which consumes its request.
  return [handle = std::move(handle)](records::DesktopIpcRequest& request) {
    return router::answer_direct_command(request.command, request.payload, handle);
  };
}

AssetResolver service_asset_resolver(service::DesktopServiceHandle handle) {
  // Keeps only the runtime from the handle, as the lookup needs nothing else of it.
  return [runtime = std::move(handle.runtime)](std::string_view asset_id) -> Result<ResolvedAsset> {
    auto file = service::resolve_asset_file(*runtime, asset_id);
    // A failed lookup is passed on as the resolver's own failure, so the path and type are read
    // only from a file that was found.
    if (!file) return fail_from(file);
    return ResolvedAsset{std::move(file->path), std::move(file->mime)};
  };
}

boost::asio::awaitable<Result<void>> serve_control_api(ControlApiConfig config,
                                                       service::DesktopServiceHandle handle) {
  ServerOptions options;
  options.dispatcher = service_router_dispatcher(handle);
  options.direct = service_router_direct(handle);
  // The handle is moved into the last of the three; the two calls before it copy, so this one has
  // to stay last.
  options.assets = service_asset_resolver(std::move(handle));
  // Picks the overload that takes ServerOptions, so this is not a recursive call.
  co_return co_await serve_control_api(std::move(config), std::move(options));
}

}  // namespace pelm::control_api
