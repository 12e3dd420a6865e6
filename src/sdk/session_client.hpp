#pragma once
// The first steps of every call that works in the name of the signed-in session: the stored
// credential, a copy of the session state and a client for the state's base URL.
//
// Thread safety: a plain coroutine on a shared session; any number may run at once.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/error.hpp"
#include "net/blocking.hpp"
#include "records/session.hpp"
#include "sdk/client.hpp"

namespace pelm::sdk {

class SdkSession;

struct SignedInClient {
  std::string credential;
  records::PelmSessionState state;
  SdkClient client;
};

// require_authenticated, session_state_snapshot and session_sdk_client (with the state's base
// URL), in that order and in one trip to `blocking` (in place when null: the credential store
// and the proxy probe block); the client does its own blocking work on `blocking` too. The
// first failure is the answer, unchanged.
boost::asio::awaitable<Result<SignedInClient>> signed_in_client(const SdkSession& session,
                                                                net::BlockingPool* blocking);

}  // namespace pelm::sdk
