/*
 * Puts the credential read, the state copy and the client's construction into one lambda, so the
 * same code can run on a pool thread or directly on the caller's.
 */
#include "sdk/session_client.hpp"

#include <utility>

#include "net/runtime.hpp"
#include "sdk/session.hpp"

namespace pelm::sdk {

boost::asio::awaitable<Result<SignedInClient>> signed_in_client(const SdkSession& session,
                                                                net::BlockingPool* blocking) {
  // The session is captured by reference, so it must stay alive until the coroutine has finished.
  auto steps = [&session, blocking]() -> Result<SignedInClient> {
    auto credential = require_authenticated(session);
    if (!credential) return fail_from(credential);
    records::PelmSessionState state = session_state_snapshot(session);
    auto client = session_sdk_client(session, state.base_url, *credential);
    if (!client) return fail_from(client);
    client->blocking = blocking;
    return SignedInClient{std::move(*credential), std::move(state), std::move(*client)};
  };
  if (blocking == nullptr) co_return steps();
  co_return co_await net::run_blocking(*blocking, std::move(steps));
}

}  // namespace pelm::sdk
