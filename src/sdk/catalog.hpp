#pragma once
// The records of the service's model catalog and contracts, and of media inputs, as the client
// names them. They are shared records (the session keeps them in its own documents); the four
// catalog records keep the members they do not list in `extra` and write them back.
//
// Thread safety: plain values; a record may be read from any number of threads at once.

#include "records/invocation.hpp"
#include "records/session.hpp"

namespace pelm::sdk {

using records::CredentialKind;
using records::PelmAsyncStatus;
using records::PelmMediaInput;
using records::PelmModel;
using records::PelmModelContract;
using records::PelmOperation;

}  // namespace pelm::sdk
